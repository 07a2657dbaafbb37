// TarvoLine.cpp : splitting a schedule line and the rules that refuse one.
#include "TarvoLine.h"

#include <cstring>

namespace
{
bool IsBlank(char c)
{
    // The white space of the C library's %s, without locale.
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
}

bool TarvoSplitLine(const char* text, size_t length, TarvoLineFields& out)
{
    std::memset(&out, 0, sizeof(out));
    if (!text)
        return true;
    size_t i = 0;
    while (out.count < TarvoFieldCount + TarvoTitleWords)
    {
        while (i < length && text[i] && IsBlank(text[i]))
            ++i;
        if (i >= length || !text[i])
            break;
        size_t start = i;
        while (i < length && text[i] && !IsBlank(text[i]))
            ++i;
        size_t n = i - start;
        int index = out.count;
        char* dest = index < TarvoFieldCount ? out.field[index] : out.title[index - TarvoFieldCount];
        size_t max = index < TarvoFieldCount ? (size_t)TarvoFieldMax : (size_t)TarvoTitleWordMax;
        if (n > max)
        {
            if (index < TarvoFieldCount)
                return false;
            n = max;
        }
        std::memcpy(dest, text + start, n);
        dest[n] = '\0';
        ++out.count;
    }
    return true;
}

bool TarvoParseTimeOfDay(const char* text, int* hour, int* minute, int* second)
{
    if (!text)
        return false;
    int parts[3] = {0, 0, 0};
    const char* p = text;
    for (int k = 0; k < 3; ++k)
    {
        if (k > 0)
        {
            if (*p != ':')
                return false;
            ++p;
        }
        // %d: leading white space, an optional sign, at least one digit.
        while (IsBlank(*p))
            ++p;
        bool negative = false;
        if (*p == '+' || *p == '-')
        {
            negative = *p == '-';
            ++p;
        }
        int digits = 0;
        int value = 0;
        while (*p >= '0' && *p <= '9')
        {
            ++digits;
            // Capped so that a long run of digits cannot overflow; it is out of range anyway.
            value = value >= 1000 ? 1000 : value * 10 + (*p - '0');
            ++p;
        }
        if (digits == 0)
            return false;
        parts[k] = negative ? -value : value;
    }
    // Whatever follows the seconds (frames, a fraction) is not read.
    if (parts[0] < 0 || parts[0] > 23 || parts[1] < 0 || parts[1] > 59 || parts[2] < 0 || parts[2] > 59)
        return false;
    *hour = parts[0];
    *minute = parts[1];
    *second = parts[2];
    return true;
}

bool TarvoReadEventLine(const char* text, size_t length, TarvoLineFields& f, int* hour, int* minute, int* second)
{
    // Refused: one of fields 1 to 5 longer than its buffer, or fewer than five
    // fields (an empty line among them), whose missing buffers would otherwise be read.
    if (!TarvoSplitLine(text, length, f) || f.count < TarvoFieldCount)
        return false;
    // A numeric identifier.
    const char* id = f.field[0];
    if (!*id)
        return false;
    for (const char* p = id; *p; ++p)
        if (*p < '0' || *p > '9')
            return false;
    // A type of C, M or P.
    const char type = f.field[1][0];
    if (type != 'C' && type != 'M' && type != 'P')
        return false;
    // Refused: a time that is not three numbers in range; converting whatever
    // a partial read left would place the event at a made-up time.
    return TarvoParseTimeOfDay(f.field[2], hour, minute, second);
}
