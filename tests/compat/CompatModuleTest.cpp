// LoadLibraryA's "X.dll" -> "libX.so" mapping, GetProcAddress, FreeLibrary and
// GetModuleFileNameA, against libKelCompatProbe.so built beside this program.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

namespace {

// This must match the signature of KelCompatProbeAnswer, because the cast in callProbe is
// unchecked and a mismatch would only show at run time.
typedef int (*ProbeFn)(int);

// Returns the folder of the running program, without a trailing slash. readlink does not terminate
// its result, so the string is built from the returned count. If the link can't be read the count
// is taken as 0 and the result is an empty string.
std::string exeFolder()
{
    char buffer[4096];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    std::string exe(buffer, n > 0 ? static_cast<size_t>(n) : 0);
    return exe.substr(0, exe.rfind('/'));
}

int callProbe(HMODULE module)
{
    FARPROC proc = GetProcAddress(module, "KelCompatProbeAnswer");
    if (proc == nullptr)
        return -1;
    // The pointer passes through the generic void (*)() type because a direct cast between unlike
    // function types draws warnings from some compilers. The argument 20 gives 20 * 2 + 1 = 41,
    // which can't be confused with the -1 for a missing export.
    return reinterpret_cast<ProbeFn>(reinterpret_cast<void (*)()>(proc))(20);
}

TEST(CompatModule, DllNamesMapToSharedObjects)
{
    std::string windowsFolder = exeFolder();
    for (char& c : windowsFolder)
        if (c == '/')
            c = '\\';
    const std::string names[] = {
        "KelCompatProbe.dll",
        "KelCompatProbe.DLL",                          // the suffix is matched case-insensitively
        windowsFolder + "\\KelCompatProbe.dll",        // a folder given Windows-style
        exeFolder() + "/libKelCompatProbe.so",         // any other name is opened as it is
    };
    for (const std::string& name : names)
    {
        SCOPED_TRACE(name);
        HMODULE module = LoadLibraryA(name.c_str());
        ASSERT_NE(module, nullptr);
        EXPECT_EQ(callProbe(module), 41);

        char path[4096];
        const DWORD n = GetModuleFileNameA(module, path, sizeof path);
        EXPECT_GT(n, 0u);
        const std::string loaded(path, n);
        // The real file name is expected whichever spelling was requested. If the path had no
        // slash, rfind would give npos, and npos + 1 wraps to 0, so the whole string would be
        // compared.
        EXPECT_EQ(loaded.substr(loaded.rfind('/') + 1), "libKelCompatProbe.so");
        EXPECT_TRUE(FreeLibrary(module));
    }
}

TEST(CompatModule, FailuresSetTheLastError)
{
    // Cleared first, so that the code read below can only come from the failing call.
    SetLastError(0);
    EXPECT_EQ(LoadLibraryA("NoSuchLibrary.dll"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    EXPECT_EQ(LoadLibraryA(""), nullptr);

    HMODULE module = LoadLibraryA("KelCompatProbe.dll");
    ASSERT_NE(module, nullptr);
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(module, "NoSuchExport"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    // An ordinal means nothing to a shared object: refused, never dereferenced.
    EXPECT_EQ(GetProcAddress(module, reinterpret_cast<LPCSTR>(static_cast<uintptr_t>(2))), nullptr);
    EXPECT_TRUE(FreeLibrary(module));
}

TEST(CompatModule, ModuleFileNameOfTheProgram)
{
    char buffer[4096];
    const DWORD n = GetModuleFileNameA(nullptr, buffer, sizeof buffer);
    ASSERT_GT(n, 0u);
    char real[4096];
    const ssize_t r = readlink("/proc/self/exe", real, sizeof real - 1);
    ASSERT_GT(r, 0);
    EXPECT_EQ(std::string(buffer, n), std::string(real, static_cast<size_t>(r)));

    // Too small: truncated, terminated, and the buffer size returned.
    char small[5];
    SetLastError(0);
    // Five bytes hold four characters and the terminator. For a program at /home/x/test the buffer
    // becomes "/hom", and the return value is 5 rather than 4, which is how a caller recognises
    // truncation.
    EXPECT_EQ(GetModuleFileNameA(nullptr, small, sizeof small), static_cast<DWORD>(sizeof small));
    EXPECT_EQ(small[4], '\0');
    EXPECT_EQ(std::string(small), std::string(real, 4));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

}  // namespace
