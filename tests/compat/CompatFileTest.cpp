// FindFirstFileA / FindNextFileA / FindClose on Windows-style paths.
// Portable except the exact time stamp case; the Windows build runs them against Wine.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#endif

namespace fs = std::filesystem;

namespace {

// Keeps copies of the fields under test, because each FindNextFileA call overwrites the one
// WIN32_FIND_DATAA buffer.
struct Found
{
    std::string name;
    DWORD attributes;
    DWORD sizeLow;
    FILETIME lastWrite;
};

// Every entry of one search, in delivery order.
std::vector<Found> findAll(const std::string& pattern, DWORD* firstError = nullptr)
{
    std::vector<Found> out;
    WIN32_FIND_DATAA data;
    // Cleared so that an error code read below comes from this search and not from an earlier
    // call.
    SetLastError(0);
    HANDLE h = FindFirstFileA(pattern.c_str(), &data);
    if (h == INVALID_HANDLE_VALUE)
    {
        // Written only when the search cannot start; after a success the caller's variable keeps
        // its old value.
        if (firstError != nullptr)
            *firstError = GetLastError();
        return out;
    }
    // FindFirstFileA has already delivered an entry, so the body must run before the first
    // FindNextFileA or that entry is lost.
    do
        out.push_back({data.cFileName, data.dwFileAttributes, data.nFileSizeLow, data.ftLastWriteTime});
    while (FindNextFileA(h, &data));
    // Tells a normal end from a broken-off search, and must come before FindClose, which may
    // change the last error.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
    EXPECT_TRUE(FindClose(h));
    return out;
}

// A fresh folder with two files and a subfolder, named Windows-style.
class CompatFind : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // Test name and process ID keep tests that run at the same time out of each other's
        // folders; remove_all clears what an interrupted run left under the same name.
        dir_ = fs::temp_directory_path() / (std::string("kelcompat_find_") + info->name() + "_" +
                                            std::to_string(GetCurrentProcessId()));
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "sub");
        write("a.txt", "hello");
        write("B.dat", "0123456789");
        // Only this copy gets backslashes; dir_ stays in native form for std::filesystem and
        // fopen.
        winDir_ = dir_.string();
        for (char& c : winDir_)
            if (c == '/')
                c = '\\';
    }
    void TearDown() override { fs::remove_all(dir_); }

    void write(const char* name, const char* text)
    {
        // Binary mode writes the text byte for byte, so the sizes are 5 and 10 as the size checks
        // expect.
        FILE* f = fopen((dir_ / name).string().c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fputs(text, f);
        fclose(f);
    }

    fs::path dir_;
    std::string winDir_;  // with '\' separators
};

TEST_F(CompatFind, FolderSearchDeliversDotAndDotDotFirst)
{
    const std::vector<Found> found = findAll(winDir_ + "\\*");
    // Two dot entries plus a.txt, B.dat and sub make five.
    ASSERT_EQ(found.size(), 5u);
    EXPECT_EQ(found[0].name, ".");
    EXPECT_EQ(found[1].name, "..");
    EXPECT_TRUE(found[0].attributes & FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_TRUE(found[1].attributes & FILE_ATTRIBUTE_DIRECTORY);

    std::vector<std::string> rest;
    // The order after the dot entries is left open, so each entry is checked by its name.
    for (size_t i = 2; i < found.size(); ++i)
    {
        rest.push_back(found[i].name);
        const bool isDir = (found[i].attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        EXPECT_EQ(isDir, found[i].name == "sub") << found[i].name;
        if (found[i].name == "a.txt")
        {
            EXPECT_EQ(found[i].sizeLow, 5u);
        }
        if (found[i].name == "B.dat")
        {
            EXPECT_EQ(found[i].sizeLow, 10u);
        }
    }
    // Sorting goes by character code, which puts the capital B before the small a.
    std::sort(rest.begin(), rest.end());
    EXPECT_EQ(rest, (std::vector<std::string>{"B.dat", "a.txt", "sub"}));
}

TEST_F(CompatFind, PatternsAndSingleFiles)
{
    // "*.*" matches every name, "sub" (no dot) included.
    EXPECT_EQ(findAll(winDir_ + "\\*.*").size(), 5u);

    struct Case
    {
        const char* suffix;
        std::vector<std::string> names;
    };
    // Each pattern matches exactly one name, so delivery order plays no part; "\\sub" gives the
    // folder itself, not its contents.
    const Case cases[] = {
        {"\\a.txt", {"a.txt"}},  // a file's own path delivers that one file
        {"\\*.txt", {"a.txt"}},
        {"\\?.dat", {"B.dat"}},
        {"\\sub", {"sub"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.suffix);
        std::vector<std::string> names;
        for (const Found& f : findAll(winDir_ + c.suffix))
            names.push_back(f.name);
        EXPECT_EQ(names, c.names);
    }
}

TEST_F(CompatFind, MissingFilesAndFoldersFail)
{
    // Reset before each search, so that a code left by the previous one cannot satisfy the next
    // check. A missing name in an existing folder and a missing folder must give different codes.
    DWORD error = 0;
    EXPECT_TRUE(findAll(winDir_ + "\\missing.txt", &error).empty());
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    error = 0;
    EXPECT_TRUE(findAll(winDir_ + "\\*.none", &error).empty());
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    error = 0;
    EXPECT_TRUE(findAll(winDir_ + "\\nofolder\\*", &error).empty());
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    EXPECT_FALSE(FindClose(INVALID_HANDLE_VALUE));
}

TEST_F(CompatFind, LastWriteTimeIsCloseToNow)
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    const std::vector<Found> found = findAll(winDir_ + "\\a.txt");
    ASSERT_EQ(found.size(), 1u);
    ULARGE_INTEGER written, current;
    written.LowPart = found[0].lastWrite.dwLowDateTime;
    written.HighPart = found[0].lastWrite.dwHighDateTime;
    current.LowPart = now.dwLowDateTime;
    current.HighPart = now.dwHighDateTime;
    // FILETIME counts 100 ns ticks, so ten minutes are 6,000,000,000, too many for 32 bits.
    const ULONGLONG tenMinutes = 10ULL * 60 * 10000000ULL;
    // The values are unsigned, so the smaller is taken from the larger; otherwise a file time just
    // after now would wrap to a huge difference.
    EXPECT_LT(written.QuadPart > current.QuadPart ? written.QuadPart - current.QuadPart
                                                  : current.QuadPart - written.QuadPart,
              tenMinutes);
}

#ifndef _WIN32
TEST_F(CompatFind, LastWriteTimeIsTheModificationTime)
{
    // 2021-06-15 12:34:56.789 UTC.
    timespec times[2];
    times[0].tv_sec = 1623760496;
    times[0].tv_nsec = 789000000;
    // Index 0 is the access time and index 1 the modification time, the one this test is about.
    times[1] = times[0];
    ASSERT_EQ(utimensat(AT_FDCWD, (dir_ / "a.txt").c_str(), times, 0), 0);

    const std::vector<Found> found = findAll(winDir_ + "\\a.txt");
    ASSERT_EQ(found.size(), 1u);
    const ULONGLONG ticks =
        (static_cast<ULONGLONG>(found[0].lastWrite.dwHighDateTime) << 32) | found[0].lastWrite.dwLowDateTime;
    // FILETIME starts in 1601, 11644473600 s before the Unix epoch: 1623760496 + 11644473600 =
    // 13268234096 s, times 10,000,000, plus 7,890,000 ticks for the 789 ms.
    EXPECT_EQ(ticks, 132682340967890000ULL);
}

TEST(CompatPath, BackslashesBecomeSlashes)
{
    EXPECT_EQ(kelcompat_path("a\\b\\c.txt"), "a/b/c.txt");
    EXPECT_EQ(kelcompat_path("/x/y"), "/x/y");
    EXPECT_EQ(kelcompat_path(nullptr), "");
    // A writable array, since the in-place form changes the caller's characters; one character
    // replaces another, so the length stays the same.
    char path[] = "\\tmp\\x";
    EXPECT_STREQ(kelcompat_path_inplace(path), "/tmp/x");
}
#endif

}  // namespace
