// CompatCom.cpp : the COM part of the subset: the well-known identifiers, COM start
// and end (nothing to do in one process), and BSTRs.
#include <windows.h>

#include <cstdlib>

// ---------------------------------------------------------------------------
// Well-known identifiers
extern "C" const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
extern "C" const IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
extern "C" const IID IID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
extern "C" const GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

namespace {

// ---------------------------------------------------------------------------
// BSTR layout: [DWORD byte length][characters][terminator].
struct BstrHeader
{
    // Bytes of character data, without the terminator.
    DWORD byteLength;
};
static_assert(sizeof(BstrHeader) == 4, "BSTR prefix is 32-bit");

// Returns a pointer to the characters, just past the prefix. With a 4-byte OLECHAR, 5 bytes take 2
// units plus a terminator, so 4 + 12 = 16 bytes are allocated while the prefix says 5.
BSTR allocBstr(const void* data, size_t bytes)
{
    // Keeps the length within the 32-bit prefix and the rounding below from overflowing.
    if (bytes > 0x7FFFFFF0u)
        return nullptr;
    // Round the characters up to whole OLECHARs and add a terminating one.
    const size_t units = (bytes + sizeof(OLECHAR) - 1) / sizeof(OLECHAR) + 1;
    const size_t total = sizeof(BstrHeader) + units * sizeof(OLECHAR);
    // OLECHAR is 4-aligned and so is the prefix; malloc aligns to 16.
    unsigned char* block = static_cast<unsigned char*>(malloc(total));
    if (block == nullptr)
        return nullptr;
    BstrHeader header{static_cast<DWORD>(bytes)};
    memcpy(block, &header, sizeof header);
    unsigned char* chars = block + sizeof(BstrHeader);
    // Zeroing supplies the terminator, pads a partial last unit and gives defined content when
    // data is null.
    memset(chars, 0, units * sizeof(OLECHAR));
    if (data != nullptr && bytes > 0)
        memcpy(chars, data, bytes);
    return reinterpret_cast<BSTR>(chars);
}

}  // namespace

extern "C" {

// No state is kept, so a repeated call also returns S_OK rather than S_FALSE.
HRESULT WINAPI CoInitialize(LPVOID) { return S_OK; }
HRESULT WINAPI CoInitializeEx(LPVOID, DWORD) { return S_OK; }
void WINAPI CoUninitialize(void) {}

// ---- BSTR ----
BSTR WINAPI SysAllocString(const OLECHAR* psz)
{
    if (psz == nullptr)
        return nullptr;
    return SysAllocStringLen(psz, static_cast<UINT>(wcslen(psz)));
}

BSTR WINAPI SysAllocStringLen(const OLECHAR* strIn, UINT ui)
{
    // Tested by division before the multiplication, so the byte count cannot overflow.
    if (ui > 0x7FFFFFF0u / sizeof(OLECHAR))
        return nullptr;
    return allocBstr(strIn, static_cast<size_t>(ui) * sizeof(OLECHAR));
}

BSTR WINAPI SysAllocStringByteLen(LPCSTR psz, UINT len) { return allocBstr(psz, len); }

INT WINAPI SysReAllocString(BSTR* pbstr, const OLECHAR* psz)
{
    if (pbstr == nullptr)
        return FALSE;
    // The copy is made before the old string is freed, so psz may point into *pbstr and a failed
    // allocation leaves the old string in place. A null psz stores null and succeeds.
    BSTR fresh = SysAllocString(psz);
    if (fresh == nullptr && psz != nullptr)
        return FALSE;
    SysFreeString(*pbstr);
    *pbstr = fresh;
    return TRUE;
}

// Steps back over the prefix to the address malloc returned, so only pointers made by allocBstr
// may be passed.
void WINAPI SysFreeString(BSTR bstr)
{
    if (bstr != nullptr)
        free(reinterpret_cast<unsigned char*>(bstr) - sizeof(BstrHeader));
}

UINT WINAPI SysStringByteLen(BSTR bstr)
{
    if (bstr == nullptr)
        return 0;
    BstrHeader header;
    memcpy(&header, reinterpret_cast<unsigned char*>(bstr) - sizeof(BstrHeader), sizeof header);
    return header.byteLength;
}

// The division drops a partial last character: 5 bytes count as 1 when OLECHAR has 4.
UINT WINAPI SysStringLen(BSTR bstr) { return SysStringByteLen(bstr) / sizeof(OLECHAR); }

}  // extern "C"
