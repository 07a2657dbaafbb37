// The Windows build of APILIB32: exports as its .def gives them, and a program
// linked with its import library imports ordinals 2 to 6 by ordinal.
#include "APILIB32.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <set>
#include <string>

namespace {

// Inspects modules as the loader has mapped them, by adding relative addresses from the PE headers
// to the module base. The first test compares the export table of the DLL, and what GetProcAddress
// finds, with the functions this program is linked to; the second walks this program's own import
// table. The references to the functions in the first test are also what makes the linker import
// them for the second.
template <typename T>
const T* at(HMODULE m, DWORD rva)
{
    return reinterpret_cast<const T*>(reinterpret_cast<const BYTE*>(m) + rva);
}

// The DOS header gives the offset of the NT headers, whose data directory is indexed by the
// IMAGE_DIRECTORY_ENTRY constants.
const IMAGE_DATA_DIRECTORY& directory(HMODULE m, int which)
{
    auto dos = at<IMAGE_DOS_HEADER>(m, 0);
    auto nt = at<IMAGE_NT_HEADERS>(m, dos->e_lfanew);
    return nt->OptionalHeader.DataDirectory[which];
}

TEST(ApiExports, LouthConnectByNameAndTheRestByOrdinalOnly)
{
    HMODULE m = LoadLibraryA("APILIB32.dll");
    ASSERT_NE(m, nullptr);
    auto exp = at<IMAGE_EXPORT_DIRECTORY>(m, directory(m, IMAGE_DIRECTORY_ENTRY_EXPORT).VirtualAddress);
    EXPECT_EQ(exp->Base, 1u);
    EXPECT_EQ(exp->NumberOfFunctions, 6u);
    ASSERT_EQ(exp->NumberOfNames, 1u);
    auto names = at<DWORD>(m, exp->AddressOfNames);
    // These entries are indexes into the function table without the base: index 0 plus base 1 is
    // ordinal 1.
    auto ordinals = at<WORD>(m, exp->AddressOfNameOrdinals);
    EXPECT_STREQ(at<char>(m, names[0]), "LouthConnect");
    EXPECT_EQ(ordinals[0] + exp->Base, 1u);

    EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(m, "LouthConnect")),
              reinterpret_cast<void*>(&LouthConnect));
    EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(m, MAKEINTRESOURCEA(1))),
              reinterpret_cast<void*>(&LouthConnect));
    // Listed in ordinal order from 2, hence the index ord - 2 below.
    const void* byOrdinal[] = {reinterpret_cast<void*>(&LouthSendRequest),
                               reinterpret_cast<void*>(&LouthReceiveReply),
                               reinterpret_cast<void*>(&LouthClose),
                               reinterpret_cast<void*>(&LouthReadStatus),
                               reinterpret_cast<void*>(&LouthStatusResult)};
    for (int ord = 2; ord <= 6; ++ord)
        EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(m, MAKEINTRESOURCEA(ord))), byOrdinal[ord - 2])
            << "ordinal " << ord;
    EXPECT_EQ(GetProcAddress(m, "LouthReadStatus"), nullptr) << "no names beyond LouthConnect";
    FreeLibrary(m);
}

TEST(ApiExports, ThisProgramImportsTwoToSixByOrdinal)
{
    HMODULE self = GetModuleHandleA(nullptr);
    const IMAGE_DATA_DIRECTORY& dir = directory(self, IMAGE_DIRECTORY_ENTRY_IMPORT);
    ASSERT_NE(dir.VirtualAddress, 0u);
    std::set<unsigned> ordinals;
    bool byName = false, found = false;
    // The descriptor array has no count; an entry with a zero Name ends it.
    for (auto d = at<IMAGE_IMPORT_DESCRIPTOR>(self, dir.VirtualAddress); d->Name; ++d) {
        if (lstrcmpiA(at<char>(self, d->Name), "APILIB32.dll") != 0)
            continue;
        found = true;
        // Reads OriginalFirstThunk because the loader overwrites the other table with addresses.
        // The 32-bit types step by four bytes, so this needs a 32-bit program.
        for (auto t = at<IMAGE_THUNK_DATA32>(self, d->OriginalFirstThunk); t->u1.AddressOfData; ++t) {
            // The top bit marks an import by ordinal; otherwise the value is the relative address
            // of a name.
            if (IMAGE_SNAP_BY_ORDINAL32(t->u1.Ordinal))
                ordinals.insert(IMAGE_ORDINAL32(t->u1.Ordinal));
            else {
                auto name = at<IMAGE_IMPORT_BY_NAME>(self, t->u1.AddressOfData);
                if (std::string(reinterpret_cast<const char*>(name->Name)) != "LouthConnect")
                    byName = true;
            }
        }
    }
    ASSERT_TRUE(found);
    EXPECT_FALSE(byName);
    for (unsigned ord = 2; ord <= 6; ++ord)
        EXPECT_EQ(ordinals.count(ord), 1u) << "ordinal " << ord;
}

} // namespace
