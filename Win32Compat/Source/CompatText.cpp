// CompatText.cpp : text of the Win32 subset: code page 1252 and UTF-8 conversions,
// the lstr functions, debug output and the MSVCRT printf and compare conventions.
#include <windows.h>

#include <climits>
#include <cstdio>
#include <string>

#include <strings.h>

namespace {

// ---------------------------------------------------------------------------
// Code page 1252: bytes 0x80..0x9F.  Unassigned bytes map to the C1 control of
// the same value, as Windows does.
const wchar_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

wchar_t cp1252ToUnicode(unsigned char c)
{
    // Byte 0x80 reads entry 0 and gives U+20AC. Bytes outside the table's range, such as 0xE9,
    // equal their code point.
    return c >= 0x80 && c <= 0x9F ? kCp1252High[c - 0x80] : static_cast<wchar_t>(c);
}

// -1 when the code point has no 1252 byte.
int unicodeToCp1252(uint32_t cp)
{
    // Code points 0x80 to 0x9F are left to the table search. U+0081 is found there and maps back
    // to 0x81, while U+0080 is absent and gives -1.
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF))
        return static_cast<int>(cp);
    // The inverse of cp1252ToUnicode: the index found is the offset from 0x80, so U+2122 at index
    // 25 becomes 0x99.
    for (int i = 0; i < 32; ++i)
        if (static_cast<uint32_t>(kCp1252High[i]) == cp)
            return 0x80 + i;
    return -1;
}

// All of these are converted with the 1252 table, whatever locale the process runs in.
bool isAnsiCodePage(UINT cp) { return cp == CP_ACP || cp == CP_OEMCP || cp == CP_THREAD_ACP || cp == 1252; }

// Decodes one UTF-8 sequence at s[0..n); returns its length, *cp U+FFFD and
// *bad true for a malformed one (which then counts one byte).
int decodeUtf8(const unsigned char* s, size_t n, uint32_t* cp, bool* bad)
{
    *bad = false;
    // Reads a byte without a check, so n must be at least 1; the loop in MultiByteToWideChar
    // ensures it.
    const unsigned char c = s[0];
    if (c < 0x80)
    {
        *cp = c;
        return 1;
    }
    int len;
    uint32_t value;
    uint32_t min;
    // Lead bytes 0xC0 and 0xC1 are left out because they could start nothing but overlong forms of
    // ASCII. Likewise, leads above 0xF4 would pass U+10FFFF.
    if (c >= 0xC2 && c <= 0xDF)
    {
        len = 2;
        value = c & 0x1F;
        // The smallest value that needs this length; a smaller result is an overlong form and is
        // rejected after the loop.
        min = 0x80;
    }
    else if (c >= 0xE0 && c <= 0xEF)
    {
        len = 3;
        value = c & 0x0F;
        min = 0x800;
    }
    else if (c >= 0xF0 && c <= 0xF4)
    {
        len = 4;
        value = c & 0x07;
        min = 0x10000;
    }
    else
        len = 0;
    // Tested before the continuation bytes are read, so a sequence cut off by the end of the input
    // never reads past n.
    if (len == 0 || static_cast<size_t>(len) > n)
    {
        *cp = 0xFFFD;
        *bad = true;
        return 1;
    }
    for (int i = 1; i < len; ++i)
    {
        // Just the lead byte is given up, so decoding resumes at the byte that did not fit: C3 41
        // yields U+FFFD and then 'A'.
        if ((s[i] & 0xC0) != 0x80)
        {
            *cp = 0xFFFD;
            *bad = true;
            return 1;
        }
        // Each continuation byte adds six bits. E2 82 AC starts with 2, grows to 0x82 and ends as
        // 0x20AC.
        value = (value << 6) | (s[i] & 0x3F);
    }
    // E0 80 80 decodes to 0, below min, and ED A0 80 to the surrogate 0xD800; both are malformed
    // in UTF-8.
    if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
    {
        *cp = 0xFFFD;
        *bad = true;
        return 1;
    }
    *cp = value;
    return len;
}

// The reverse of decodeUtf8. It does not check cp, so the caller must first replace surrogates and
// values above 0x10FFFF. No terminator is written. U+00E9 gives C3 A9.
int encodeUtf8(uint32_t cp, char out[4])
{
    if (cp < 0x80)
    {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800)
    {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000)
    {
        out[0] = static_cast<char>(0xE0 | (cp >> 12));
        out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

// Declared separately to carry the attribute, which lets the compiler check format strings. The 0
// says that the arguments come as a va_list and cannot be checked.
int printfMsvcrt(char* buffer, size_t count, const char* format, va_list args) __attribute__((format(printf, 3, 0)));

int printfMsvcrt(char* buffer, size_t count, const char* format, va_list args)
{
    va_list again;
    // The first vsnprintf uses up args, so the second pass needs its own copy, taken beforehand.
    va_copy(again, args);
    const int n = vsnprintf(buffer, count, format, args);
    if (n < 0)
    {
        va_end(again);
        return -1;
    }
    if (static_cast<size_t>(n) < count)
    {
        va_end(again);
        return n;
    }
    // Did not fit: vsnprintf wrote count-1 characters and a terminator where
    // MSVCRT writes count characters and none.
    if (count > 0)
    {
        // The whole text is formatted again into a temporary, because vsnprintf cannot leave out
        // its terminator.
        std::string full(static_cast<size_t>(n) + 1, '\0');
        vsnprintf(&full[0], full.size(), format, again);
        memcpy(buffer, full.data(), count);
    }
    va_end(again);
    // With count 3, "hello" leaves "hel" in the buffer and returns -1, while "abc" fills it and
    // returns 3. Neither is terminated, so callers must not treat a full buffer as a C string.
    return static_cast<size_t>(n) == count ? n : -1;
}

}  // namespace

extern "C" {

// ---- Code page conversion ----
int WINAPI MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR src, int srcLen, LPWSTR dst, int dstLen)
{
    const bool utf8 = codePage == CP_UTF8;
    // The one negative length accepted is -1. Source and destination may not start at the same
    // address, because the output would overwrite input not yet read.
    if ((!utf8 && !isAnsiCodePage(codePage)) || src == nullptr || srcLen == 0 || srcLen < -1 || dstLen < 0 ||
        (dstLen > 0 && dst == nullptr) || (dst != nullptr && static_cast<const void*>(dst) == src))
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // -1: the text and its terminator.
    const size_t n = srcLen == -1 ? strlen(src) + 1 : static_cast<size_t>(srcLen);
    const unsigned char* s = reinterpret_cast<const unsigned char*>(src);
    size_t written = 0;
    size_t i = 0;
    while (i < n)
    {
        uint32_t cp;
        if (utf8)
        {
            bool bad;
            i += static_cast<size_t>(decodeUtf8(s + i, n - i, &cp, &bad));
            // Without the flag, a malformed byte is not an error and comes out as U+FFFD.
            if (bad && (flags & MB_ERR_INVALID_CHARS))
            {
                SetLastError(ERROR_NO_UNICODE_TRANSLATION);
                return 0;
            }
        }
        else
            cp = static_cast<uint32_t>(cp1252ToUnicode(s[i++]));
        // A dstLen of 0 just counts, so a caller can ask for the size, allocate and call again
        // with the same text.
        if (dstLen > 0)
        {
            // On this failure, the characters converted so far stay in dst.
            if (written >= static_cast<size_t>(dstLen))
            {
                SetLastError(ERROR_INSUFFICIENT_BUFFER);
                return 0;
            }
            // One code point fills one element, even above U+FFFF; no surrogate pairs are made.
            dst[written] = static_cast<wchar_t>(cp);
        }
        ++written;
        if (written > INT_MAX)
        {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
    }
    // With srcLen -1 the terminator is counted too, so "abc" gives 4. With an explicit length, a
    // terminator is written just when the source range contains one.
    return static_cast<int>(written);
}

int WINAPI WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR src, int srcLen, LPSTR dst, int dstLen,
                               LPCSTR defaultChar, LPBOOL usedDefaultChar)
{
    const bool utf8 = codePage == CP_UTF8;
    // UTF-8 can encode any valid code point, so a default character has no role there and asking
    // for one is an error, as in Win32.
    if ((!utf8 && !isAnsiCodePage(codePage)) || src == nullptr || srcLen == 0 || srcLen < -1 || dstLen < 0 ||
        (dstLen > 0 && dst == nullptr) || (dst != nullptr && static_cast<const void*>(dst) == src) ||
        (utf8 && (defaultChar != nullptr || usedDefaultChar != nullptr)))
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const size_t n = srcLen == -1 ? wcslen(src) + 1 : static_cast<size_t>(srcLen);
    const char fallback = defaultChar != nullptr ? defaultChar[0] : '?';
    bool usedDefault = false;
    size_t written = 0;
    for (size_t i = 0; i < n; ++i)
    {
        const uint32_t cp = static_cast<uint32_t>(src[i]);
        char bytes[4];
        int count;
        if (utf8)
        {
            const bool invalid = cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF);
            if (invalid && (flags & WC_ERR_INVALID_CHARS))
            {
                SetLastError(ERROR_NO_UNICODE_TRANSLATION);
                return 0;
            }
            // A replaced code point takes the three bytes EF BF BD, which the size count must
            // include.
            count = encodeUtf8(invalid ? 0xFFFD : cp, bytes);
        }
        else
        {
            const int b = unicodeToCp1252(cp);
            if (b < 0)
            {
                // Just the first byte of defaultChar is used, so one input character always gives
                // one output byte in this branch.
                bytes[0] = fallback;
                usedDefault = true;
            }
            else
                bytes[0] = static_cast<char>(b);
            count = 1;
        }
        if (dstLen > 0)
        {
            // Tested for the whole sequence, so a multi-byte character is never split at the end
            // of the buffer.
            if (written + static_cast<size_t>(count) > static_cast<size_t>(dstLen))
            {
                SetLastError(ERROR_INSUFFICIENT_BUFFER);
                return 0;
            }
            memcpy(dst + written, bytes, static_cast<size_t>(count));
        }
        written += static_cast<size_t>(count);
        if (written > INT_MAX)
        {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
    }
    // Set on success alone, including a size query; the error returns above leave the caller's
    // flag untouched.
    if (usedDefaultChar != nullptr)
        *usedDefaultChar = usedDefault ? TRUE : FALSE;
    return static_cast<int>(written);
}

// ---- Strings ----
void WINAPI OutputDebugStringA(LPCSTR text)
{
    if (text != nullptr)
        fputs(text, stderr);
}

int WINAPI lstrlenA(LPCSTR s) { return s == nullptr ? 0 : static_cast<int>(strlen(s)); }

LPSTR WINAPI lstrcpynA(LPSTR dst, LPCSTR src, int maxLength)
{
    // With no room even for a terminator, nothing is written.
    if (dst == nullptr || maxLength <= 0)
        return dst;
    int i = 0;
    // maxLength includes the terminator: with 4, "hello" is stored as "hel". A null source gives
    // an empty string.
    if (src != nullptr)
        for (; i < maxLength - 1 && src[i] != '\0'; ++i)
            dst[i] = src[i];
    dst[i] = '\0';
    return dst;
}

int __cdecl _vsnprintf(char* buffer, size_t count, const char* format, va_list args)
{
    return printfMsvcrt(buffer, count, format, args);
}

int __cdecl _snprintf(char* buffer, size_t count, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // Goes through the same helper as _vsnprintf, so both follow the same rules for truncation and
    // termination.
    const int n = printfMsvcrt(buffer, count, format, args);
    va_end(args);
    return n;
}

// Callers may rely on the sign of the result, not on its size.
int __cdecl _stricmp(const char* a, const char* b) { return strcasecmp(a, b); }
int __cdecl _strnicmp(const char* a, const char* b, size_t n) { return strncasecmp(a, b, n); }

}  // extern "C"
