// fuzz_louth_parse: arbitrary bytes as one event record, through the bounded Parse
// and the getters and key of the entry it made.
#include <cstddef>
#include <cstdint>

#include "HarrisPlaylistEntry.h"
#include "KelErr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool quiet = (KelErrSetSinks(false), true);
    (void)quiet;
    // The first four bytes pick "now" (date and time), the rest is the record.
    if (size < 4)
        return 0;
    TimeStamp now(1 + data[0] % 12, 1 + data[1] % 28, 1990 + data[2] % 60, data[3] % 24, data[3] % 60, 0, 0, 30);
    HarrisPlaylistEntry* e = new HarrisPlaylistEntry;
    int32_t n = e->Parse(data + 4, size - 4, now);
    if (n >= 0)
    {
        if ((size_t)n > size - 4)
            __builtin_trap();
        EntryKey k = e->MakeKey();
        bool same = k == k;
        (void)same;
        __TR_Status s = Unknown;
        e->GetStatus(&s);
        __TR_Date d;
        e->GetDateToAir(&d);
    }
    else if (LouthRecordExtent(data + 4, size - 4) >= 0)
        __builtin_trap();
    e->Release();
    return 0;
}
