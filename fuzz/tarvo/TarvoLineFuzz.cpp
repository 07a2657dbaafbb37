// Arbitrary bytes as one schedule line: the split, the time field and ParseLine,
// then the on-air window of whatever parsed.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "TarvoPlaylistEntry.h"

namespace
{
// Both clocks answer with the same fixed instant, so a crashing input takes the same path when it
// is run again.
class FixedClock : public TarvoClock
{
public:
    void UtcNow(SYSTEMTIME* now) const override { *now = At(); }
    void LocalNow(SYSTEMTIME* now) const override { *now = At(); }
    static SYSTEMTIME At()
    {
        SYSTEMTIME st;
        std::memset(&st, 0, sizeof(st));
        st.wYear = 2026;
        st.wMonth = 1;
        st.wDay = 31;
        st.wHour = 12;
        return st;
    }
};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const FixedClock clock;
    TarvoLineFields fields;
    bool split = TarvoSplitLine(reinterpret_cast<const char*>(data), size, fields);
    if (split)
    {
        // strlen also depends on the split having terminated every field, and the limits do not
        // count that terminator.
        for (int i = 0; i < TarvoFieldCount; ++i)
            if (std::strlen(fields.field[i]) > TarvoFieldMax)
                __builtin_trap();
        for (int i = 0; i < TarvoTitleWords; ++i)
            if (std::strlen(fields.title[i]) > TarvoTitleWordMax)
                __builtin_trap();
        int h, m, s;
        // h, m and s start unset, so the range test may read them only after the parser has
        // accepted the field.
        if (TarvoParseTimeOfDay(fields.field[2], &h, &m, &s) && (h < 0 || h > 23 || m < 0 || m > 59 || s < 0 || s > 59))
            __builtin_trap();
    }

    // The length is passed along because the input has no terminator and may hold zero bytes.
    std::string text(reinterpret_cast<const char*>(data), size);
    TarvoPlaylistEntry* entry = new TarvoPlaylistEntry();
    if (entry->ParseLine(String(text), clock))
    {
        SYSTEMTIME at = FixedClock::At();
        // Tries hours 0, 6, 12 and 18 of the clock's day, so the entry is judged before, at and
        // after the noon it was parsed at.
        for (int hour = 0; hour < 24; hour += 6)
        {
            at.wHour = (WORD)hour;
            LONG state = entry->AirState(at);
            if (state < -1 || state > 1)
                __builtin_trap();
        }
        __TR_TimeCode tc;
        entry->GetOnAirTimeCode(&tc);
        if (tc.m_lHour < 0 || tc.m_lHour > 23)
            __builtin_trap();
    }
    // Reached after a refused line too, so both paths give up the reference.
    entry->Release();
    return 0;
}
