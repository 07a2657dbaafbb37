// TarvoLine.h : the rules of one schedule line, apart from the entry made of it, so
// that a host reading the same file can tell which lines the loader refuses.
#pragma once

#include <cstddef>

// Buffers of the split: 51 characters for fields 1 to 5, 19 for a title word.
enum
{
    TarvoFieldMax = 51,
    TarvoTitleWordMax = 19,
    TarvoFieldCount = 5,
    TarvoTitleWords = 3
};

struct TarvoLineFields
{
    char field[TarvoFieldCount][TarvoFieldMax + 1];
    char title[TarvoTitleWords][TarvoTitleWordMax + 1];
    int count;  // fields found, 0 to 8 (fields after the eighth are not looked at)
};

// Splits text (length bytes; a zero byte ends it, as for the C string view) at
// runs of white space.  Returns false when one of fields 1 to 5 is longer than
// its buffer: no identifier, type, time, segment or duration is that long, so
// the line is refused rather than cut.  A title word longer than its buffer
// keeps its first TarvoTitleWordMax characters: a few letters of a title are
// lost instead of an event.  Fields that are missing are left empty.  A pure
// function over its buffer.
bool TarvoSplitLine(const char* text, size_t length, TarvoLineFields& out);

// Reads "h:m:s" as scanf's "%d:%d:%d" does: three decimal numbers, each with an
// optional sign, separated by ':', and whatever follows the third ignored (so
// frames "14:30:00:12" or a fraction "14:30:00.5" are accepted).  False when the
// text does not give three numbers, or hour is not 0-23 or minute or second not 0-59.
bool TarvoParseTimeOfDay(const char* text, int* hour, int* minute, int* second);

// The loader's rules for an event line: fields 1 to 5 within their buffers and all
// present, a numeric identifier, a type starting with C, M or P and an on-air time
// of three numbers in range. False when the line is refused (a blank line among them);
// otherwise the fields and the time are filled in.
bool TarvoReadEventLine(const char* text, size_t length, TarvoLineFields& fields, int* hour, int* minute, int* second);
