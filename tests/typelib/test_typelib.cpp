// The type library bound into KelAtmnStub.dll as TYPELIB 1, checked against the C++
// declarations the module is compiled against: library attributes, every interface's
// methods by name, slot and parameter count, the records, enumerations and classes.
// A method moved in the IDL alone changes its slot there and fails this test.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "KelAtmnContract.h"

namespace {

// Itanium C++ ABI (GCC, also for MinGW): a pointer to a virtual member function
// holds 1 + the function's offset in the vtable, in bytes.
template <class PMF>
int VtblSlot(PMF pmf)
{
    // The layout has two words, function word and this adjustment. A compiler with another layout
    // fails to build here rather than giving wrong slot numbers later.
    static_assert(sizeof(PMF) == 2 * sizeof(void*), "Itanium pointer-to-member layout");
    uintptr_t words[2];
    std::memcpy(words, &pmf, sizeof words);
    // Bit 0 marks a virtual function; when it is clear, words[0] is a plain code address and has
    // no slot.
    if ((words[0] & 1) == 0)
        return -1;   // not virtual
    // With 4-byte pointers, the fourth function sits at offset 12, is stored as 13, and (13 - 1) /
    // 4 gives slot 3.
    return (int)((words[0] - 1) / sizeof(void*));
}

// The argument serves only to deduce the pack A and is never called through. Neither the this
// pointer nor the return value is counted, which matches what FUNCDESC::cParams holds.
template <class C, class R, class... A>
int Arity(R (STDMETHODCALLTYPE C::*)(A...))
{
    return (int)sizeof...(A);
}

// What the C++ side says about one method, in the same units the type library reports.
struct Method
{
    std::string name;
    // Zero-based index in the vtable, IUnknown's three functions included; -1 for a function that
    // is not virtual.
    int slot;
    int params;
};

// Name, slot and arity come from one token, so the table cannot name one method and measure
// another, and a method renamed in the header stops the build.
#define KEL_M(I, m) Method{#m, VtblSlot(&I::m), Arity(&I::m)}

struct Interface
{
    const char* name;
    // Key of the lookup in the library; the name is then compared with what that lookup finds.
    const IID* iid;
    const char* help;
    // The interface's own methods in vtable order, without those of IUnknown.
    // CppSlotsFollowIUnknown depends on the order, since it expects entry i in slot 3 + i.
    std::vector<Method> methods;
};

const std::vector<Interface>& Contract()
{
    static const std::vector<Interface> table = {
        {"ILouth", &IID_ILouth, "ILouth Interface", {}},
        {"IKelEventSource", &IID_IKelEventSource, "IKelEventSource Interface",
         {KEL_M(IKelEventSource, AdviseSink), KEL_M(IKelEventSource, Unadvise)}},
        {"IKelEventSink", &IID_IKelEventSink, "IKelEventSink Interface",
         {KEL_M(IKelEventSink, Fire_Connect), KEL_M(IKelEventSink, Fire_Disconnect), KEL_M(IKelEventSink, Fire_Error)}},
        {"IKelAtmn", &IID_IKelAtmn, "IKelAtmn Interface",
         {KEL_M(IKelAtmn, Connect), KEL_M(IKelAtmn, Disconnect), KEL_M(IKelAtmn, IsConnected),
          KEL_M(IKelAtmn, GetSystemTime), KEL_M(IKelAtmn, GetPlaylist)}},
        {"IKelEnumAtmnPlaylist", &IID_IKelEnumAtmnPlaylist, "IKelEnumAtmnPlaylist Interface",
         {KEL_M(IKelEnumAtmnPlaylist, Clone), KEL_M(IKelEnumAtmnPlaylist, Next), KEL_M(IKelEnumAtmnPlaylist, Reset),
          KEL_M(IKelEnumAtmnPlaylist, Skip)}},
        {"IKelAtmnPlaylist", &IID_IKelAtmnPlaylist, "IKelAtmnPlaylist Interface",
         {KEL_M(IKelAtmnPlaylist, GetId), KEL_M(IKelAtmnPlaylist, GetName), KEL_M(IKelAtmnPlaylist, GetAlias),
          KEL_M(IKelAtmnPlaylist, GetEntries)}},
        {"IKelEnumAtmnEntry", &IID_IKelEnumAtmnEntry, "IKelEnumAtmnEntry Interface",
         {KEL_M(IKelEnumAtmnEntry, Clone), KEL_M(IKelEnumAtmnEntry, Next), KEL_M(IKelEnumAtmnEntry, Reset),
          KEL_M(IKelEnumAtmnEntry, Skip)}},
        // Its help string reads "IKelAtmn Interface", as declared.
        {"IKelAtmnEntry", &IID_IKelAtmnEntry, "IKelAtmn Interface",
         {KEL_M(IKelAtmnEntry, GetId), KEL_M(IKelAtmnEntry, GetTitle), KEL_M(IKelAtmnEntry, GetSegmentNumber),
          KEL_M(IKelAtmnEntry, GetStatus), KEL_M(IKelAtmnEntry, GetType), KEL_M(IKelAtmnEntry, GetOnAirTimeCode),
          KEL_M(IKelAtmnEntry, GetOnAirDuration), KEL_M(IKelAtmnEntry, GetDateToAir)}},
        {"IKelLouthReadings", &IID_IKelLouthReadings, "IKelLouthReadings Interface",
         {KEL_M(IKelLouthReadings, GetEventReadings), KEL_M(IKelLouthReadings, GetStatusReadings)}},
    };
    return table;
}

// Takes ownership of b and frees it, so the caller must not use it again. A null BSTR gives an
// empty string. Each character is cut to its low byte, which is enough for the ASCII names
// compared here.
std::string Narrow(BSTR b)
{
    std::string s;
    if (b)
        for (UINT i = 0; i < SysStringLen(b); ++i)
            s += (char)b[i];
    SysFreeString(b);
    return s;
}

// With the default id this describes the type itself, with a memid one of its members. On failure
// it returns an empty string and leaves help untouched, so a comparison with an expected name
// fails.
std::string NameOf(ITypeInfo* ti, MEMBERID id = MEMBERID_NIL, std::string* help = nullptr)
{
    BSTR name = nullptr, doc = nullptr;
    if (FAILED(ti->GetDocumentation(id, &name, &doc, nullptr, nullptr)))
        return std::string();
    // Converted even when help is null, because Narrow is also what frees the BSTR.
    std::string d = Narrow(doc);
    if (help)
        *help = d;
    return Narrow(name);
}

// typedef struct X {...} X (and enums alike) arrive as an alias: replaces ti and ta by
// the type the alias names.
bool FollowAlias(ITypeInfo*& ti, TYPEATTR*& ta)
{
    // A type that is not an alias passes through unchanged, so callers need not know which form
    // the library holds.
    if (ta->typekind != TKIND_ALIAS)
        return true;
    // Read before the release, since ta is memory that belongs to ti.
    HREFTYPE ref = ta->tdescAlias.hreftype;
    ti->ReleaseTypeAttr(ta);
    // If a later step fails, the caller is left with null instead of a pointer to released
    // attributes.
    ta = nullptr;
    ITypeInfo* named = nullptr;
    if (FAILED(ti->GetRefTypeInfo(ref, &named)))
        return false;
    // The alias is given up only once its target is in hand. From here the caller's single
    // reference is to the named type, and its usual Release covers that.
    ti->Release();
    ti = named;
    return SUCCEEDED(ti->GetTypeAttr(&ta));
}

// Loads the library once for the whole suite; the tests share it through s_lib and only read from
// it.
class TypeLibrary : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        CoInitialize(nullptr);
        wchar_t path[MAX_PATH];
        DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
        std::wstring dll(path, n);
        // Keeps the test program's directory with its last separator and puts the module's name
        // after it. If no separator is found, npos + 1 wraps to 0 and the bare file name remains.
        dll = dll.substr(0, dll.find_last_of(L"\\/") + 1) + L"KelAtmnStub.dll";
        // REGKIND_NONE loads the library without registering it, so the test run leaves the
        // registry alone.
        HRESULT hr = LoadTypeLibEx(dll.c_str(), REGKIND_NONE, &s_lib);
        ASSERT_EQ(S_OK, hr) << "LoadTypeLibEx of the module";
    }
    static void TearDownTestSuite()
    {
        if (s_lib)
            s_lib->Release();
        // The library has to be released before CoUninitialize, while COM is still up on this
        // thread.
        s_lib = nullptr;
        CoUninitialize();
    }

    // The type info named name, or null.
    static ITypeInfo* Find(const char* name)
    {
        // Linear search by name, used for the records and enumerations; interfaces and classes are
        // looked up by GUID instead.
        UINT count = s_lib->GetTypeInfoCount();
        for (UINT i = 0; i < count; ++i)
        {
            BSTR n = nullptr;
            s_lib->GetDocumentation((INT)i, &n, nullptr, nullptr, nullptr);
            if (Narrow(n) == name)
            {
                ITypeInfo* ti = nullptr;
                // The reference passes to the caller, who must release it.
                if (SUCCEEDED(s_lib->GetTypeInfo(i, &ti)))
                    return ti;
            }
        }
        return nullptr;
    }

    static ITypeLib* s_lib;
};

ITypeLib* TypeLibrary::s_lib = nullptr;

TEST_F(TypeLibrary, LibraryAttributes)
{
    ASSERT_NE(nullptr, s_lib);
    TLIBATTR* attr = nullptr;
    ASSERT_EQ(S_OK, s_lib->GetLibAttr(&attr));
    EXPECT_TRUE(IsEqualGUID(attr->guid, LIBID_KELATMNSTUBLib));
    EXPECT_EQ(1, attr->wMajorVerNum);
    EXPECT_EQ(0, attr->wMinorVerNum);
    EXPECT_EQ(0x409u, (unsigned)attr->lcid);
    EXPECT_EQ(SYS_WIN32, attr->syskind);
    s_lib->ReleaseTLibAttr(attr);

    BSTR name = nullptr, doc = nullptr;
    // Index -1 asks for the documentation of the library itself rather than of one of its types.
    ASSERT_EQ(S_OK, s_lib->GetDocumentation(-1, &name, &doc, nullptr, nullptr));
    EXPECT_EQ("KELATMNSTUBLib", Narrow(name));
    EXPECT_EQ("KelAtmnStub 1.0 Type Library", Narrow(doc));
}

// Each interface is found by its IID, then each of its library functions is paired by name with
// the C++ entry. Swapping AdviseSink and Unadvise in the IDL alone would give library slots 4 and
// 3 against C++ slots 3 and 4.
TEST_F(TypeLibrary, InterfacesMatchTheCppDeclarationsSlotBySlot)
{
    ASSERT_NE(nullptr, s_lib);
    for (const Interface& want : Contract())
    {
        SCOPED_TRACE(want.name);
        ITypeInfo* ti = nullptr;
        ASSERT_EQ(S_OK, s_lib->GetTypeInfoOfGuid(*want.iid, &ti));
        std::string help;
        EXPECT_EQ(want.name, NameOf(ti, MEMBERID_NIL, &help));
        EXPECT_EQ(want.help, help);

        TYPEATTR* ta = nullptr;
        ASSERT_EQ(S_OK, ti->GetTypeAttr(&ta));
        EXPECT_EQ(TKIND_INTERFACE, ta->typekind);
        // The loop below starts from the library's functions, so a method that exists only in C++
        // shows up through this count.
        EXPECT_EQ(want.methods.size(), (size_t)ta->cFuncs);
        EXPECT_EQ(1, ta->cImplTypes);

        // Derived directly from IUnknown: its own methods start after slot 2.
        HREFTYPE base = 0;
        ITypeInfo* baseInfo = nullptr;
        if (SUCCEEDED(ti->GetRefTypeOfImplType(0, &base)) && SUCCEEDED(ti->GetRefTypeInfo(base, &baseInfo)))
        {
            EXPECT_EQ("IUnknown", NameOf(baseInfo));
            baseInfo->Release();
        }
        else
            ADD_FAILURE() << "no base interface";

        for (UINT i = 0; i < ta->cFuncs; ++i)
        {
            FUNCDESC* fd = nullptr;
            ASSERT_EQ(S_OK, ti->GetFuncDesc(i, &fd));
            std::string name = NameOf(ti, fd->memid);
            // oVft is an offset in bytes; dividing by the pointer size gives the same unit as
            // VtblSlot.
            int slot = fd->oVft / (int)sizeof(void*);
            const Method* cpp = nullptr;
            for (const Method& m : want.methods)
                if (m.name == name)
                    cpp = &m;
            // Not fatal, so the remaining functions are still compared and fd is still released.
            if (!cpp)
                ADD_FAILURE() << name << " is in the type library but not in the C++ interface";
            else
            {
                EXPECT_EQ(cpp->slot, slot) << name << ": C++ slot " << cpp->slot << ", type library slot " << slot;
                EXPECT_EQ(cpp->params, fd->cParams) << name << " parameter count";
            }
            EXPECT_EQ(FUNC_PUREVIRTUAL, fd->funckind);
            EXPECT_EQ(CC_STDCALL, fd->callconv);
            // The return type is checked on its own because the parameter count leaves it out.
            EXPECT_EQ(VT_HRESULT, fd->elemdescFunc.tdesc.vt);
            ti->ReleaseFuncDesc(fd);
        }
        ti->ReleaseTypeAttr(ta);
        ti->Release();
    }
}

// The test above compares the two sides only with each other, so the same reordering in both would
// pass it. This one ties the C++ slots to the order of the table: GetPlaylist, entry 4 of
// IKelAtmn, must be in slot 7.
TEST_F(TypeLibrary, CppSlotsFollowIUnknown)
{
    // The C++ side itself: each interface's own methods fill slots 3, 4, ... in order.
    for (const Interface& want : Contract())
        for (size_t i = 0; i < want.methods.size(); ++i)
            EXPECT_EQ((int)(3 + i), want.methods[i].slot) << want.name << "::" << want.methods[i].name;
}

TEST_F(TypeLibrary, ITarvoIsDualWithoutMethodsOfItsOwn)
{
    ITypeInfo* ti = nullptr;
    ASSERT_EQ(S_OK, s_lib->GetTypeInfoOfGuid(IID_ITarvo, &ti));
    std::string help;
    EXPECT_EQ("ITarvo", NameOf(ti, MEMBERID_NIL, &help));
    EXPECT_EQ("ITarvo Interface", help);
    TYPEATTR* ta = nullptr;
    ASSERT_EQ(S_OK, ti->GetTypeAttr(&ta));
    // A dual interface is described twice; the lookup by IID gives the dispatch half, marked with
    // TYPEFLAG_FDUAL.
    EXPECT_EQ(TKIND_DISPATCH, ta->typekind);
    EXPECT_TRUE(ta->wTypeFlags & TYPEFLAG_FDUAL);
    ti->ReleaseTypeAttr(ta);

    HREFTYPE ref = 0;
    ITypeInfo* vt = nullptr;
    // Index -1 leads from the dispatch half to the vtable half, where methods declared by ITarvo
    // itself would be counted.
    ASSERT_EQ(S_OK, ti->GetRefTypeOfImplType(-1, &ref));
    ASSERT_EQ(S_OK, ti->GetRefTypeInfo(ref, &vt));
    ASSERT_EQ(S_OK, vt->GetTypeAttr(&ta));
    EXPECT_EQ(TKIND_INTERFACE, ta->typekind);
    EXPECT_EQ(0, ta->cFuncs);
    vt->ReleaseTypeAttr(ta);
    vt->Release();
    ti->Release();
}

TEST_F(TypeLibrary, HostSinkIsNotInTheLibrary)
{
    ITypeInfo* ti = nullptr;
    EXPECT_NE(S_OK, s_lib->GetTypeInfoOfGuid(IID_IKelAtmnEventSink, &ti));
}

TEST_F(TypeLibrary, Records)
{
    struct Field { const char* name; VARTYPE vt; };
    // size comes from sizeof in C++, so a record that grows on one side only is noticed.
    struct Record { const char* name; unsigned size; std::vector<Field> fields; };
    const Record records[] = {
        {"__TR_Date", sizeof(__TR_Date), {{"m_nYear", VT_INT}, {"m_nMonth", VT_INT}, {"m_nDay", VT_INT}}},
        {"__TR_TimeCode", sizeof(__TR_TimeCode),
         {{"m_lHour", VT_I4}, {"m_lMinute", VT_I4}, {"m_lSecond", VT_I4}, {"m_lFrame", VT_I4}}},
    };
    for (const Record& r : records)
    {
        SCOPED_TRACE(r.name);
        ITypeInfo* ti = Find(r.name);
        ASSERT_NE(nullptr, ti);
        TYPEATTR* ta = nullptr;
        ASSERT_EQ(S_OK, ti->GetTypeAttr(&ta));
        // May replace both ti and ta, so the checks and releases below act on the record and not
        // on its alias.
        ASSERT_TRUE(FollowAlias(ti, ta));
        EXPECT_EQ(TKIND_RECORD, ta->typekind);
        EXPECT_EQ(r.size, (unsigned)ta->cbSizeInstance);
        // Fatal because the loop indexes r.fields with the library's count.
        ASSERT_EQ(r.fields.size(), (size_t)ta->cVars);
        for (UINT i = 0; i < ta->cVars; ++i)
        {
            VARDESC* vd = nullptr;
            ASSERT_EQ(S_OK, ti->GetVarDesc(i, &vd));
            EXPECT_EQ(r.fields[i].name, NameOf(ti, vd->memid));
            // VT_INT and VT_I4 are both four bytes wide, so size and offset alone would not tell
            // them apart.
            EXPECT_EQ(r.fields[i].vt, vd->elemdescVar.tdesc.vt) << r.fields[i].name;
            // Every field listed is four bytes with no padding: m_nDay, field 2, must start at
            // byte 8.
            EXPECT_EQ(i * 4, (UINT)vd->oInst);
            ti->ReleaseVarDesc(vd);
        }
        ti->ReleaseTypeAttr(ta);
        ti->Release();
    }
}

TEST_F(TypeLibrary, Enumerations)
{
    // The values are the C++ enumerators themselves, so renumbering one side only fails the test.
    struct Value { const char* name; int value; };
    struct Enum { const char* name; std::vector<Value> values; };
    const Enum enums[] = {
        {"__TR_Status", {{"Unknown", Unknown}, {"Done", Done}, {"Running", Running}, {"Prerolled", Prerolled},
                         {"Postrolled", Postrolled}, {"Standby", Standby}, {"NotPlayed", NotPlayed},
                         {"Skipped", Skipped}, {"Pending", Pending}}},
        {"__TR_EventType", {{"PrimaryEvent", PrimaryEvent}, {"SecondaryEvent", SecondaryEvent}}},
    };
    for (const Enum& e : enums)
    {
        SCOPED_TRACE(e.name);
        ITypeInfo* ti = Find(e.name);
        ASSERT_NE(nullptr, ti);
        TYPEATTR* ta = nullptr;
        ASSERT_EQ(S_OK, ti->GetTypeAttr(&ta));
        ASSERT_TRUE(FollowAlias(ti, ta));
        EXPECT_EQ(TKIND_ENUM, ta->typekind);
        ASSERT_EQ(e.values.size(), (size_t)ta->cVars);
        for (UINT i = 0; i < ta->cVars; ++i)
        {
            VARDESC* vd = nullptr;
            ASSERT_EQ(S_OK, ti->GetVarDesc(i, &vd));
            EXPECT_EQ(e.values[i].name, NameOf(ti, vd->memid));
            // Fatal because lpvarValue shares a union with oInst and is meaningful only for a
            // constant.
            ASSERT_EQ(VAR_CONST, vd->varkind);
            VARIANT v;
            VariantInit(&v);
            // Converted first so that lVal may be read whatever integer type the library stores
            // the constant in.
            ASSERT_EQ(S_OK, VariantChangeType(&v, vd->lpvarValue, 0, VT_I4));
            EXPECT_EQ(e.values[i].value, v.lVal) << e.values[i].name;
            ti->ReleaseVarDesc(vd);
        }
        ti->ReleaseTypeAttr(ta);
        ti->Release();
    }
}

TEST_F(TypeLibrary, Classes)
{
    struct Class { const char* name; const CLSID* clsid; const char* help; std::vector<std::string> ifaces; };
    const Class classes[] = {
        {"Louth", &CLSID_Louth, "Louth Class", {"ILouth", "IKelEventSource", "IKelAtmn", "IKelLouthReadings"}},
        {"Tarvo", &CLSID_Tarvo, "Tarvo Class", {"ITarvo", "IKelEventSource", "IKelAtmn"}},
    };
    for (const Class& c : classes)
    {
        SCOPED_TRACE(c.name);
        ITypeInfo* ti = nullptr;
        ASSERT_EQ(S_OK, s_lib->GetTypeInfoOfGuid(*c.clsid, &ti));
        std::string help;
        EXPECT_EQ(c.name, NameOf(ti, MEMBERID_NIL, &help));
        EXPECT_EQ(c.help, help);
        TYPEATTR* ta = nullptr;
        ASSERT_EQ(S_OK, ti->GetTypeAttr(&ta));
        EXPECT_EQ(TKIND_COCLASS, ta->typekind);
        EXPECT_TRUE(ta->wTypeFlags & TYPEFLAG_FCANCREATE);
        ASSERT_EQ(c.ifaces.size(), (size_t)ta->cImplTypes);
        for (UINT i = 0; i < ta->cImplTypes; ++i)
        {
            HREFTYPE ref = 0;
            ITypeInfo* it = nullptr;
            ASSERT_EQ(S_OK, ti->GetRefTypeOfImplType(i, &ref));
            ASSERT_EQ(S_OK, ti->GetRefTypeInfo(ref, &it));
            EXPECT_EQ(c.ifaces[i], NameOf(it));
            it->Release();
            INT flags = 0;
            ti->GetImplTypeFlags(i, &flags);
            EXPECT_EQ(i == 0, (flags & IMPLTYPEFLAG_FDEFAULT) != 0) << c.ifaces[i];
        }
        ti->ReleaseTypeAttr(ta);
        ti->Release();
    }
}

} // namespace
