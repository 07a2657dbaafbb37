// LeanLouth.h : the lean reference of bench_louth, a measuring stick kept apart from
// the product.  It does, leanly, the work a host sees from the update cycle and the
// bookkeeping that the cycle's rules ask for:
//   - the same vendor calls from the same buffers (status, list table, one event request
//     and reply per list whose change bytes moved);
//   - every record decoded into the fields a host reads: identifier and title (the fixed
//     fields cut at a zero byte and trailing blanks), segment, status, type, on-air time
//     code, duration and air date, the on-air moment placed on now's day or the next one
//     for a time more than 22 hours before now;
//   - for every record its key text ("identifier-title-segment-HH:MM:SS.FF" of the
//     duration) written out, and a hash of it;
//   - the record's entry number found by the cycle's rules: the first pair of this
//     reading's table with an equal key (a repeat shares its number, and the pair of the
//     last reading it may also match stays where it is), else the first pair left in the
//     last reading's table with an equal key (it moves to this reading's table with the
//     record's on-air moment), else a new number; equal keys are equal texts and an
//     on-air moment strictly inside the stored one's +/- 0:02:00.00;
//   - numbers handed out growing and never reused, each pair keeping its number and the
//     entry filed under it, compared whole with the record's fields;
//   - the sink told at the cycle's points: EntryOnAir when a matched entry turns Running
//     with a segment, then EntryChanged; EntryAdded for a new number; EntryRemoved, in
//     the last table's order, for each pair of it that nothing matched.
// What it does not do: no reference counting or interface queries (the entries live in
// the list's fixed pool of pairs, so a host may not keep one), no locks, no traces, no
// allocation failures to survive (nothing is allocated).  It handles plain 104-byte
// records only and refuses a reading with any other; it is not a product.
#pragma once

#include <cstdint>
#include <cstring>

#include "KelAtmnContract.h"
#include "LouthApi.h"

namespace lean
{
const int kRecord = 104;
const int kMaxRecords = 44;
const int kLists = 16;
const int64_t kFps = 30;
const int64_t kDayFrames = 24 * 3600 * kFps;
const int64_t kWindow = 2 * 60 * kFps;
const int32_t kJulianOf1900 = 2415021;   // 1900-01-01, the day the status date counts from

// Packed BCD bytes decoded by a table of all 256 (nibbles above 9 count as they are).
struct BcdTable
{
    uint8_t value[256];
    constexpr BcdTable() : value()
    {
        for (int b = 0; b < 256; ++b)
            value[b] = (uint8_t)((b >> 4) * 10 + (b & 15));
    }
};
constexpr BcdTable kBcd;
inline int32_t Bcd(unsigned char b) { return kBcd.value[b]; }

inline uint64_t Load8(const void* p)
{
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

// The length of the fixed text field of n bytes (8 or 16) at f: up to its first zero
// byte, and not past its trailing blanks (counted back from the field's end, stopping
// at the first byte that is not a blank).
inline uint8_t FieldLength(const unsigned char* f, int n)
{
    int len = n;
    for (int i = 0; i < n; i += 8)
    {
        const uint64_t w = Load8(f + i);
        const uint64_t zero = (w - 0x0101010101010101ull) & ~w & 0x8080808080808080ull;
        if (zero)
        {
            len = i + (__builtin_ctzll(zero) >> 3);
            break;
        }
    }
    int end = n;
    while (end > 0 && f[end - 1] == ' ')
        --end;
    return (uint8_t)(end < len ? end : len);
}

// The first len bytes of the eight at p, the rest zero.
inline uint64_t Masked(const unsigned char* p, int len)
{
    return len >= 8 ? Load8(p) : len <= 0 ? 0 : Load8(p) & ((uint64_t(1) << (8 * len)) - 1);
}

// One record's fields, decoded.  The texts' bytes past their lengths are zero, so equal
// texts are equal words.  The small fields share one word, made in a register and stored
// whole, and every field is a whole word: a comparison then loads each as it was stored.
struct Fields
{
    uint64_t id;
    uint64_t title[2];
    uint64_t small;      // identifier length, title length, type, segment byte, status word
    int64_t duration;    // frames
    int64_t onAir;       // frames from the start of Julian day 0
    uint64_t durationParts;   // hour, minute, second, frame as the record gives them, a byte each

    int IdLength() const { return (int)(small & 0xFF); }
    int TitleLength() const { return (int)((small >> 8) & 0xFF); }
    unsigned Type() const { return (unsigned)((small >> 16) & 0xFF); }
    int32_t Segment() const
    {
        const unsigned b = (unsigned)((small >> 24) & 0xFF);
        return b == 0xFF ? -1 : Bcd((unsigned char)b);
    }
    unsigned Status() const { return (unsigned)((small >> 32) & 0xFFFF); }
    int32_t DurationPart(int i) const { return (int32_t)((durationParts >> (8 * i)) & 0xFF); }

    void Decode(const unsigned char* r, int32_t julianDay, int64_t now)
    {
        const int idLength = FieldLength(r + 16, 8);
        const int titleLength = FieldLength(r + 24, 16);
        id = Masked(r + 16, idLength);
        title[0] = Masked(r + 24, titleLength);
        title[1] = Masked(r + 32, titleLength - 8);
        small = uint64_t(idLength) | uint64_t(titleLength) << 8 | uint64_t(r[0]) << 16 | uint64_t(r[50]) << 24
              | uint64_t(r[62] | (r[63] << 8)) << 32;
        const int32_t h = Bcd(r[47]), m = Bcd(r[46]), sec = Bcd(r[45]), fr = Bcd(r[44]);
        durationParts = uint64_t(h) | uint64_t(m) << 8 | uint64_t(sec) << 16 | uint64_t(fr) << 24;
        duration = ((h * 60 + m) * 60 + sec) * kFps + fr;
        onAir = julianDay * kDayFrames + ((Bcd(r[15]) * 60 + Bcd(r[14])) * 60 + Bcd(r[13])) * kFps + Bcd(r[12]);
        if (onAir < now && now - onAir > 22 * 3600 * kFps)
            onAir += kDayFrames;
    }
    // Every field equal.
    bool SameAs(const Fields& o) const
    {
        return small == o.small && onAir == o.onAir && duration == o.duration && id == o.id
            && title[0] == o.title[0] && title[1] == o.title[1];
    }
};

inline int32_t TwoDigits(int64_t frames, int64_t unit, int32_t range) { return (int32_t)(frames / unit % range); }

inline void PutTimeCode(int64_t frames, __TR_TimeCode* t)
{
    t->m_lHour = TwoDigits(frames, 3600 * kFps, 24);
    t->m_lMinute = TwoDigits(frames, 60 * kFps, 60);
    t->m_lSecond = TwoDigits(frames, kFps, 60);
    t->m_lFrame = (int32_t)(frames % kFps);
}

inline BSTR Text(const void* text, int n)
{
    const unsigned char* p = static_cast<const unsigned char*>(text);
    OLECHAR w[16];
    for (int i = 0; i < n; ++i)
        w[i] = p[i];
    return SysAllocStringLen(w, (UINT)n);
}

// An entry as the host is handed it.
class Entry : public IKelAtmnEntry
{
public:
    Fields f;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override { *ppv = nullptr; return E_NOINTERFACE; }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE GetId(BSTR* id) override { *id = Text(&f.id, f.IdLength()); return S_OK; }
    HRESULT STDMETHODCALLTYPE GetTitle(BSTR* title) override { *title = Text(f.title, f.TitleLength()); return S_OK; }
    HRESULT STDMETHODCALLTYPE GetSegmentNumber(LONG* seg) override { *seg = f.Segment(); return S_OK; }
    HRESULT STDMETHODCALLTYPE GetStatus(__TR_Status* status) override
    {
        const unsigned s = f.Status();
        if (s == 0)
            *status = Pending;
        else if (s & 0x0001)
            *status = Done;
        else if (s & 0x0002)
            *status = Running;
        else if (s & 0x0200)
            *status = Skipped;
        else if (s & 0x0080)
            *status = NotPlayed;
        else if (s & 0x0040)
            *status = Standby;
        else if (s == 0x0008)
            *status = Running;
        return S_OK;
    }
    bool IsRunning() const
    {
        // GetStatus's Running: bit 1 without bit 0, or the word 0x0008 alone.
        const unsigned s = f.Status();
        return !(s & 0x0001) && ((s & 0x0002) || s == 0x0008);
    }
    HRESULT STDMETHODCALLTYPE GetType(__TR_EventType* type) override { *type = PrimaryEvent; return S_OK; }
    HRESULT STDMETHODCALLTYPE GetOnAirTimeCode(__TR_TimeCode* t) override { PutTimeCode(f.onAir, t); return S_OK; }
    HRESULT STDMETHODCALLTYPE GetOnAirDuration(__TR_TimeCode* t) override { PutTimeCode(f.duration, t); return S_OK; }
    HRESULT STDMETHODCALLTYPE GetDateToAir(__TR_Date* d) override
    {
        // The civil date of the on-air day (days counted from 1970-01-01 here).
        int64_t z = f.onAir / kDayFrames - 2440588 + 719468;
        const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
        const int64_t doe = z - era * 146097;
        const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
        const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
        const int64_t mp = (5 * doy + 2) / 153;
        const int64_t month = mp < 10 ? mp + 3 : mp - 9;
        d->m_nYear = (int)(yoe + era * 400 + (month <= 2));
        d->m_nMonth = (int)month;
        d->m_nDay = (int)(doy - (153 * mp + 2) / 5 + 1);
        return S_OK;
    }
};

const char kDigits[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Room for a key text, a whole number of words: the longest is 8 + 16 characters of
// text, 3 of segment, 11 of duration and 4 separators.
const int kKeyWords = 6;

inline uint64_t TwoChars(int32_t v)
{
    uint16_t w;
    std::memcpy(&w, kDigits + 2 * v, 2);
    return w;
}

// The key text of f into words ("%s-%s-%d-%02d:%02d:%02d.%02d"), zero past its end to
// the room's end; its length.  Its last eight characters are the duration's
// "MM:SS.FF", whose word *tail is given.
inline int WriteKeyText(const Fields& f, uint64_t* words, uint64_t* tail)
{
    char* const out = reinterpret_cast<char*>(words);
    for (int i = 0; i < kKeyWords; ++i)
        words[i] = 0;
    char* p = out;
    // The texts as whole words: their bytes past the lengths are zero, and what follows
    // is written over them.
    std::memcpy(p, &f.id, 8);
    p += f.IdLength();
    *p++ = '-';
    std::memcpy(p, f.title, 16);
    p += f.TitleLength();
    *p++ = '-';
    const int32_t segment = f.Segment();
    if (segment < 0)
    {
        std::memcpy(p, "-1", 2);
        p += 2;
    }
    else if (segment < 10)
        *p++ = (char)('0' + segment);
    else if (segment < 100)
    {
        const uint16_t two = (uint16_t)TwoChars(segment);
        std::memcpy(p, &two, 2);
        p += 2;
    }
    else
    {
        *p++ = (char)('0' + segment / 100);
        const uint16_t two = (uint16_t)TwoChars(segment % 100);
        std::memcpy(p, &two, 2);
        p += 2;
    }
    *p++ = '-';
    // The duration's parts carried into range (the day left out), as the record gives
    // them when they are.
    int32_t parts[4] = {f.DurationPart(0), f.DurationPart(1), f.DurationPart(2), f.DurationPart(3)};
    if (parts[0] >= 24 || parts[1] >= 60 || parts[2] >= 60 || parts[3] >= kFps)
    {
        parts[0] = TwoDigits(f.duration, 3600 * kFps, 24);
        parts[1] = TwoDigits(f.duration, 60 * kFps, 60);
        parts[2] = TwoDigits(f.duration, kFps, 60);
        parts[3] = (int32_t)(f.duration % kFps);
    }
    const uint32_t hours = (uint32_t)TwoChars(parts[0]) | uint32_t(':') << 16;
    *tail = TwoChars(parts[1]) | uint64_t(':') << 16 | TwoChars(parts[2]) << 24 | uint64_t('.') << 40
          | TwoChars(parts[3]) << 48;
    std::memcpy(p, &hours, 4);   // "HH:" and a byte written over next
    std::memcpy(p + 3, tail, 8);
    return (int)(p + 11 - out);
}

// A hash of a key text from its length, its first eight characters and its last eight.
inline uint32_t KeyHash(uint64_t head, uint64_t tail, int n)
{
    uint64_t h = (head ^ 0x9E3779B97F4A7C15ull) * 0xFF51AFD7ED558CCDull;
    h ^= (tail + (uint64_t)n) * 0xC4CEB9FE1A85EC53ull;
    h ^= h >> 31;
    h *= 0xBF58476D1CE4E5B9ull;
    return (uint32_t)(h >> 32);
}

// A pair of a key table: the key (text, its hash and the on-air moment) and its entry
// number, with the entry filed under that number.
struct Pair
{
    uint64_t text[kKeyWords];   // zero past its length
    uint8_t length;
    uint32_t hash;
    int64_t onAir;
    int32_t number;
    Entry entry;

    // The stored key on the left: equal texts, and at strictly inside its window.
    bool Matches(const uint64_t* t, int n, uint32_t h, int64_t at) const
    {
        if (hash != h || length != n)
            return false;
        uint64_t differ = 0;
        for (int i = 0; i < kKeyWords; ++i)
            differ |= text[i] ^ t[i];
        return differ == 0 && onAir - kWindow < at && at < onAir + kWindow;
    }
};

const int kPairs = 2 * kMaxRecords;   // the last reading's pairs and this one's

struct List
{
    Pair pairs[kPairs];
    uint8_t table[2][kMaxRecords];   // the last reading's key table and this one's, as pair slots
    int count[2] = {0, 0};
    int current = 0;
    uint8_t freeSlots[kPairs];
    int freeCount = kPairs;
    int32_t nextNumber = 0;
    uint32_t changeBytes = 0xFFFFFFFFu;
    int index = 0;

    List()
    {
        for (int i = 0; i < kPairs; ++i)
            freeSlots[i] = (uint8_t)(kPairs - 1 - i);
    }
};

// The 16 lists polled as the cycle polls them; notices go to sink with each list's own
// address for its playlist (the sink tells lists apart by it).
class Poller
{
public:
    Poller(LouthApi& api, IKelAtmnEventSink* sink) : m_api(api), m_sink(sink)
    {
        for (int n = 0; n < kLists; ++n)
            m_lists[n].index = n;
    }

    // One poll: the status, then every list whose change bytes moved is read again.
    // Out of line, so that an instruction count finds it.
    __attribute__((noinline)) bool Poll()
    {
        if (m_api.ReadStatus(1, -1, m_system) != 0 || m_api.ReadStatus(1, 0, m_table) != 0 || m_api.StatusResult(1) != 1)
            return false;
        const int32_t date = m_system[12] | (m_system[13] << 8);
        m_day = kJulianOf1900 + date;
        m_now = m_day * kDayFrames + ((Bcd(m_system[5]) * 60 + Bcd(m_system[4])) * 60 + Bcd(m_system[3])) * kFps
              + Bcd(m_system[2]);
        for (int n = 0; n < kLists; ++n)
        {
            List& l = m_lists[n];
            const unsigned char* status = m_table + n * 51;
            const uint32_t bytes = status[1] | (status[2] << 8) | (status[41] << 16) | ((uint32_t)status[40] << 24);
            if (bytes == l.changeBytes)
                continue;
            if (!Read(l))
                return false;
            l.changeBytes = bytes;
        }
        return true;
    }

private:
    enum { SeenWords = 16 };

    bool Read(List& l)
    {
        unsigned char request[8] = {5, (unsigned char)(l.index + 1), (unsigned char)(l.index + 1), 0, 0, 0, kMaxRecords, 0};
        if (m_api.SendRequest(1, request, 8) != 0)
            return false;
        int32_t length = sizeof m_buffer;
        if (m_api.ReceiveReply(1, m_buffer, &length) != 0 || length < 8 || length > (int32_t)sizeof m_buffer)
            return false;
        const int count = m_buffer[6] | (m_buffer[7] << 8);
        if (count > kMaxRecords || 8 + count * kRecord > length)
            return false;
        for (int i = 0; i < count; ++i)
            if (m_buffer[8 + i * kRecord] == 1)
                return false;   // extended records are not read here
        const int last = l.current, next = l.current ^ 1;
        const uint8_t* old = l.table[last];
        uint8_t* now = l.table[next];
        const int oldCount = l.count[last];
        int nowCount = 0;
        bool matched[kMaxRecords] = {};
        int firstLeft = 0;   // the first pair of the last table that nothing matched yet
        // One bit per hash of the keys in this reading's table: a record whose bit is clear
        // repeats no earlier one, so the table is walked only for the others.
        uint64_t seen[SeenWords] = {};
        IKelAtmnPlaylist* list = reinterpret_cast<IKelAtmnPlaylist*>(&l);
        for (int i = 0; i < count; ++i)
        {
            const unsigned char* rec = m_buffer + 8 + i * kRecord;
            if (rec[0] != 0)
                continue;   // secondary events are not shown
            Fields f;
            f.Decode(rec, m_day, m_now);
            uint64_t text[kKeyWords], tail;
            const int n = WriteKeyText(f, text, &tail);
            // The first eight characters are the identifier's when it has eight.
            const uint32_t hash = KeyHash(f.IdLength() == 8 ? f.id : text[0], tail, n);
            uint64_t& word = seen[(hash >> 6) % SeenWords];
            const uint64_t bit = uint64_t(1) << (hash & 63);
            Pair* pair = nullptr;
            if (word & bit)
                for (int k = 0; k < nowCount && !pair; ++k)
                    if (l.pairs[now[k]].Matches(text, n, hash, f.onAir))
                        pair = &l.pairs[now[k]];
            if (!pair)
            {
                for (int k = firstLeft; k < oldCount; ++k)
                    if (!matched[k] && l.pairs[old[k]].Matches(text, n, hash, f.onAir))
                    {
                        matched[k] = true;
                        while (firstLeft < oldCount && matched[firstLeft])
                            ++firstLeft;
                        pair = &l.pairs[old[k]];
                        pair->onAir = f.onAir;
                        now[nowCount++] = old[k];
                        break;
                    }
                word |= bit;
            }
            if (!pair)
            {
                const uint8_t slot = l.freeSlots[--l.freeCount];
                Pair& p = l.pairs[slot];
                std::memcpy(p.text, text, sizeof text);
                p.length = (uint8_t)n;
                p.hash = hash;
                p.onAir = f.onAir;
                p.number = l.nextNumber++;
                p.entry.f = f;
                now[nowCount++] = slot;
                m_sink->Fire_EntryChange(list, &p.entry, EntryAdded);
                continue;
            }
            Entry& e = pair->entry;
            if (f.SameAs(e.f))
                continue;
            const bool wasRunning = e.IsRunning();
            e.f = f;
            if (e.IsRunning() && !wasRunning && f.Segment() != -1)
                m_sink->Fire_EntryOnAir(list, &e, f.Segment());
            m_sink->Fire_EntryChange(list, &e, EntryChanged);
        }
        for (int k = 0; k < oldCount; ++k)
            if (!matched[k])
            {
                m_sink->Fire_EntryChange(list, &l.pairs[old[k]].entry, EntryRemoved);
                l.freeSlots[l.freeCount++] = old[k];
            }
        l.count[next] = nowCount;
        l.current = next;
        return true;
    }

    LouthApi& m_api;
    IKelAtmnEventSink* m_sink;
    int64_t m_day = 0, m_now = 0;
    unsigned char m_system[132];
    unsigned char m_table[kLists * 51];
    unsigned char m_buffer[4584];
    List m_lists[kLists];
};

} // namespace lean
