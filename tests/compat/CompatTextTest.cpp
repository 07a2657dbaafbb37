// BSTRs, code page conversions and the MSVCRT printf conventions.
// Portable: the Windows build runs the same cases against Wine.
#include <windows.h>
#include <oleauto.h>

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <string>

namespace {

// A BSTR keeps its byte length in front of the characters and also carries a terminator after
// them. The cases check both, since the terminator is not part of the reported length. Each string
// is released with SysFreeString before the variable is used again.
TEST(CompatBstr, LengthsComeFromThePrefix)
{
    BSTR s = SysAllocString(L"abc");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(SysStringLen(s), 3u);
    EXPECT_EQ(SysStringByteLen(s), 3u * sizeof(OLECHAR));
    EXPECT_EQ(s[3], L'\0');
    SysFreeString(s);

    // An embedded null counts; the length is not wcslen.
    const OLECHAR withNull[] = {L'a', L'\0', L'b'};
    s = SysAllocStringLen(withNull, 3);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(SysStringLen(s), 3u);
    EXPECT_EQ(s[2], L'b');
    EXPECT_EQ(s[3], L'\0');
    SysFreeString(s);

    // No source: room for the characters, terminated.
    s = SysAllocStringLen(nullptr, 5);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(SysStringLen(s), 5u);
    EXPECT_EQ(s[5], L'\0');
    SysFreeString(s);

    s = SysAllocStringLen(L"", 0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(SysStringLen(s), 0u);
    EXPECT_EQ(s[0], L'\0');
    SysFreeString(s);
}

TEST(CompatBstr, ByteLengthIsKeptExactly)
{
    BSTR s = SysAllocStringByteLen("abcde", 5);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(SysStringByteLen(s), 5u);
    // Five bytes are not a whole number of characters, so the division rounds down: 2 characters
    // where OLECHAR has two bytes, 1 where it has four. The byte length alone keeps the odd
    // remainder.
    EXPECT_EQ(SysStringLen(s), 5u / sizeof(OLECHAR));
    EXPECT_EQ(memcmp(s, "abcde", 5), 0);
    SysFreeString(s);
}

TEST(CompatBstr, NullIsAnEmptyString)
{
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    EXPECT_EQ(SysStringByteLen(nullptr), 0u);
    SysFreeString(nullptr);  // must be harmless
}

// ---- Code pages ----

std::wstring toWide(UINT cp, const char* text, int length = -1)
{
    // A null buffer of size 0 makes this call only measure. The result is in wide characters and,
    // for a length of -1, includes the terminator, so even an empty string gives 1 and a result of
    // 0 means failure.
    const int n = MultiByteToWideChar(cp, 0, text, length, nullptr, 0);
    if (n <= 0)
        return L"<fail>";
    std::wstring out(static_cast<size_t>(n), L'\0');
    // The converting call must report the same count as the measuring one. For "abc" with length
    // -1 both give 4, and the resize below cuts the string back to 3 characters.
    EXPECT_EQ(MultiByteToWideChar(cp, 0, text, length, &out[0], n), n);
    if (length == -1)
        out.resize(static_cast<size_t>(n) - 1);  // drop the counted terminator
    return out;
}

// Measures, converts and drops the terminator in the same way as toWide, but always reads up to
// the first null. Windows rejects a non-null usedDefault for CP_UTF8, so only the CP_ACP callers
// pass one.
std::string toNarrow(UINT cp, const wchar_t* text, BOOL* usedDefault = nullptr)
{
    const int n = WideCharToMultiByte(cp, 0, text, -1, nullptr, 0, nullptr, usedDefault);
    if (n <= 0)
        return "<fail>";
    std::string out(static_cast<size_t>(n), '\0');
    EXPECT_EQ(WideCharToMultiByte(cp, 0, text, -1, &out[0], n, nullptr, usedDefault), n);
    out.resize(static_cast<size_t>(n) - 1);
    return out;
}

// One text in both encodings. Each row is converted in both directions, so it must be free of
// characters that map only one way.
struct ConversionCase
{
    UINT codePage;
    const char* narrow;
    const wchar_t* wide;
};

TEST(CompatCodePage, RoundTrips)
{
    // The CP_ACP rows expect code page 1252. It agrees with Latin-1 for \xE9, but gives characters
    // to bytes such as \x80, the euro sign, where Latin-1 has control codes. The empty row checks
    // that a lone terminator counts as success.
    const ConversionCase cases[] = {
        {CP_ACP, "plain ASCII", L"plain ASCII"},
        {CP_ACP, "caf\xE9 \xC4\xD6", L"caf\u00E9 \u00C4\u00D6"},          // Latin-1 range
        {CP_ACP, "\x80 \x85 \x93q\x94 \x9F", L"\u20AC \u2026 \u201Cq\u201D \u0178"},  // 1252 specials
        {CP_UTF8, "\xE2\x82\xAC caf\xC3\xA9", L"\u20AC caf\u00E9"},
        {CP_UTF8, "", L""},
    };
    for (const ConversionCase& c : cases)
    {
        SCOPED_TRACE(c.narrow);
        EXPECT_EQ(toWide(c.codePage, c.narrow), std::wstring(c.wide));
        EXPECT_EQ(toNarrow(c.codePage, c.wide), std::string(c.narrow));
    }
}

TEST(CompatCodePage, SizesFollowTheLengthArgument)
{
    // -1: the terminator is converted and counted.
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", -1, nullptr, 0), 4);
    // An explicit length: exactly those bytes, no terminator.
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", 3, nullptr, 0), 3);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "\xE2\x82\xAC", 3, nullptr, 0), 1);
    // The euro sign takes three bytes in UTF-8, and the terminator makes four. In code page 1252
    // it is a single byte, and the explicit length of 1 on the next line leaves the terminator
    // out.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, L"\u20AC", -1, nullptr, 0, nullptr, nullptr), 4);
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, L"\u20AC", 1, nullptr, 0, nullptr, nullptr), 1);

    wchar_t wide[8];
    // The filler makes stray writes visible: a terminator added after the three characters would
    // overwrite the fourth '#'.
    wmemset(wide, L'#', 8);
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", 3, wide, 8), 3);
    EXPECT_EQ(wide[3], L'#');  // nothing written past the count
}

TEST(CompatCodePage, FailuresSetTheLastError)
{
    wchar_t wide[2];
    SetLastError(0);
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", -1, wide, 2), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

    SetLastError(0);
    // A length of 0 is an error and not an empty string; only -1 or a positive length is accepted.
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", 0, wide, 2), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    char narrow[2];
    SetLastError(0);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, L"\u20AC", -1, narrow, 2, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

    SetLastError(0);
    // The byte 0xFF can't occur in valid UTF-8. With this flag the call fails even when it is only
    // measuring, instead of substituting a character.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "a\xFF", 2, nullptr, 0), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
}

// The literal "a\xFF" "b" is split because a hex escape takes in every hex digit that follows, so
// b would otherwise become part of the escape.
TEST(CompatCodePage, UnmappableCharactersUseTheDefault)
{
    // Without MB_ERR_INVALID_CHARS a broken sequence becomes U+FFFD.
    EXPECT_EQ(toWide(CP_UTF8, "a\xFF" "b"), std::wstring(L"a\uFFFDb"));

    // A character with no 1252 byte (and no best fit) becomes '?'.
    BOOL usedDefault = FALSE;
    EXPECT_EQ(toNarrow(CP_ACP, L"x\u4E2Dy", &usedDefault), "x?y");
    EXPECT_TRUE(usedDefault);
    // Set to TRUE beforehand to prove that a clean conversion writes FALSE rather than leaving the
    // variable alone.
    usedDefault = TRUE;
    EXPECT_EQ(toNarrow(CP_ACP, L"\u00E9", &usedDefault), "\xE9");
    EXPECT_FALSE(usedDefault);

    char narrow[4] = {};
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, L"\u4E2D", 1, narrow, 4, "*", nullptr), 1);
    EXPECT_EQ(narrow[0], '*');
}

// ---- MSVCRT printf: -1 and no terminator when the text does not fit ----

int callVsnprintf(char* buffer, size_t count, const char* format, ...)
{
    // _vsnprintf takes a va_list, so this wrapper is needed to call it with ordinary arguments.
    // Every va_start must be paired with a va_end before the function returns.
    va_list args;
    va_start(args, format);
    const int n = _vsnprintf(buffer, count, format, args);
    va_end(args);
    return n;
}

struct PrintfCase
{
    const char* text;
    int result;
    const char* buffer;  // the 10 bytes afterwards, '#' where untouched
};

TEST(CompatPrintf, VsnprintfReturnsMinusOneWhenTheTextDoesNotFit)
{
    const PrintfCase cases[] = {
        {"abc", 3, "abc\0######"},
        {"abcdefg", 7, "abcdefg\0##"},
        {"abcdefgh", 8, "abcdefgh##"},   // exactly count characters: no terminator
        {"abcdefghij", -1, "abcdefgh##"},  // too long: count characters, no terminator
    };
    for (const PrintfCase& c : cases)
    {
        SCOPED_TRACE(c.text);
        // Both entry points, _vsnprintf through the wrapper and _snprintf directly, must behave
        // identically for each row.
        for (int viaSnprintf = 0; viaSnprintf < 2; ++viaSnprintf)
        {
            // The buffer is two bytes larger than the count of 8 passed below, so writing past the
            // count would destroy a '#'.
            char buffer[10];
            memset(buffer, '#', sizeof buffer);
            const int n = viaSnprintf ? _snprintf(buffer, 8, "%s", c.text) : callVsnprintf(buffer, 8, "%s", c.text);
            EXPECT_EQ(n, c.result);
            // All ten bytes are compared by explicit length. A C string comparison would stop at
            // the first null, and would run off the end of the rows that have no terminator.
            EXPECT_EQ(std::string(buffer, 10), std::string(c.buffer, 10));
        }
    }
}

TEST(CompatStrings, LstrFunctions)
{
    char buffer[8];
    // The count includes the terminator: 3 leaves room for two characters, so "hello" becomes
    // "he". Unlike the printf functions above, the result is terminated even when the text is cut.
    EXPECT_STREQ(lstrcpynA(buffer, "hello", 3), "he");
    EXPECT_STREQ(lstrcpynA(buffer, "hi", 8), "hi");
    EXPECT_EQ(lstrlenA("hello"), 5);
    EXPECT_EQ(lstrlenA(nullptr), 0);
}

}  // namespace
