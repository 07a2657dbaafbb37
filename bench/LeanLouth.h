// LeanLouth.h : the lean reference of bench_louth, a measuring stick kept apart from
// the product.  It does, leanly, the work a host sees from the update cycle:
//   - the same vendor calls from the same buffers (status, list table, one event request
//     and reply per list whose change bytes moved);
//   - every record decoded into an entry holding the fields a host reads: identifier and
//     title (the fixed fields cut at a zero byte and trailing blanks), segment, status,
//     type, on-air time code, duration and air date, the on-air moment placed on now's
//     day or the next one for a time more than 22 hours before now;
//   - identity between readings by the cycle's key rules: the same identifier, title,
//     segment and duration, and an on-air moment strictly inside the last one's
//     +/- 0:02:00.00 (the record at the same position is tried first);
//   - the entries of the current reading kept per list, each compared whole with the one
//     it matches;
//   - the sink told at the cycle's points: EntryOnAir when a matched entry turns Running
//     with a segment, then EntryChanged; EntryAdded for an unmatched record; EntryRemoved
//     for an entry of the last reading that nothing matched.
// What it does not do: no reference counting or interface queries (the entries live in
// the list's two fixed arrays, this reading's and the last, so a host may not keep
// one), no key text (the fields are compared as they are), no shared entry for a record
// that repeats an earlier one of the same reading, no locks, no traces, no allocation
// failures to survive.  It handles plain 104-byte records only and refuses a reading
// with any other; it is not a product.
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

inline int32_t Bcd(unsigned char b) { return (b >> 4) * 10 + (b & 15); }

// A fixed text field's length: cut at a zero byte, then trailing blanks.
inline uint8_t FieldLength(const unsigned char* f, int n)
{
    int len = 0;
    while (len < n && f[len] != 0)
        ++len;
    while (len > 0 && f[len - 1] == ' ')
        --len;
    return (uint8_t)len;
}

// One record's fields, decoded.  The texts' bytes past their lengths are zero, so equal
// texts are equal arrays.
struct Fields
{
    unsigned char id[8];
    unsigned char title[16];
    uint8_t idLength, titleLength;
    uint8_t type;
    uint16_t status;
    int32_t segment;
    int32_t duration;   // frames
    int64_t onAir;      // frames from the start of Julian day 0

    void Decode(const unsigned char* r, int32_t julianDay, int64_t now)
    {
        idLength = FieldLength(r + 16, 8);
        titleLength = FieldLength(r + 24, 16);
        std::memset(id, 0, sizeof id);
        std::memset(title, 0, sizeof title);
        std::memcpy(id, r + 16, idLength);
        std::memcpy(title, r + 24, titleLength);
        type = r[0];
        status = (uint16_t)(r[62] | (r[63] << 8));
        segment = r[50] == 0xFF ? -1 : Bcd(r[50]);
        duration = (int32_t)(((Bcd(r[47]) * 60 + Bcd(r[46])) * 60 + Bcd(r[45])) * kFps + Bcd(r[44]));
        onAir = julianDay * kDayFrames + ((Bcd(r[15]) * 60 + Bcd(r[14])) * 60 + Bcd(r[13])) * kFps + Bcd(r[12]);
        if (onAir < now && now - onAir > 22 * 3600 * kFps)
            onAir += kDayFrames;
    }
    bool SameKey(const Fields& o) const
    {
        return idLength == o.idLength && titleLength == o.titleLength && segment == o.segment
            && duration == o.duration && std::memcmp(id, o.id, sizeof id) == 0
            && std::memcmp(title, o.title, sizeof title) == 0 && o.onAir - kWindow < onAir && onAir < o.onAir + kWindow;
    }
    bool SameAs(const Fields& o) const
    {
        return status == o.status && onAir == o.onAir && type == o.type && SameKey(o);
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

inline BSTR Text(const unsigned char* p, int n)
{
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
    HRESULT STDMETHODCALLTYPE GetId(BSTR* id) override { *id = Text(f.id, f.idLength); return S_OK; }
    HRESULT STDMETHODCALLTYPE GetTitle(BSTR* title) override { *title = Text(f.title, f.titleLength); return S_OK; }
    HRESULT STDMETHODCALLTYPE GetSegmentNumber(LONG* seg) override { *seg = f.segment; return S_OK; }
    HRESULT STDMETHODCALLTYPE GetStatus(__TR_Status* status) override
    {
        const unsigned s = f.status;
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
        const unsigned s = f.status;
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

struct List
{
    Entry entries[2][kMaxRecords];   // this reading's and the last
    int count[2] = {0, 0};
    int current = 0;
    uint32_t changeBytes = 0xFFFFFFFFu;
    int index = 0;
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
    bool Poll()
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
        Entry* old = l.entries[last];
        Entry* now = l.entries[next];
        const int oldCount = l.count[last];
        bool matched[kMaxRecords] = {};
        IKelAtmnPlaylist* list = reinterpret_cast<IKelAtmnPlaylist*>(&l);
        int kept = 0;
        for (int i = 0; i < count; ++i)
        {
            const unsigned char* rec = m_buffer + 8 + i * kRecord;
            if (rec[0] != 0)
                continue;   // secondary events are not shown
            Entry& e = now[kept++];
            e.f.Decode(rec, m_day, m_now);
            int j = -1;
            if (i < oldCount && !matched[i] && old[i].f.SameKey(e.f))
                j = i;
            for (int k = 0; j < 0 && k < oldCount; ++k)
                if (!matched[k] && old[k].f.SameKey(e.f))
                    j = k;
            if (j < 0)
            {
                m_sink->Fire_EntryChange(list, &e, EntryAdded);
                continue;
            }
            matched[j] = true;
            if (e.f.SameAs(old[j].f))
                continue;
            if (e.IsRunning() && !old[j].IsRunning() && e.f.segment != -1)
                m_sink->Fire_EntryOnAir(list, &e, e.f.segment);
            m_sink->Fire_EntryChange(list, &e, EntryChanged);
        }
        for (int k = 0; k < oldCount; ++k)
            if (!matched[k])
                m_sink->Fire_EntryChange(list, &old[k], EntryRemoved);
        l.count[next] = kept;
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
