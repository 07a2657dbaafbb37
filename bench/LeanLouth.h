// LeanLouth.h : the lean reference of bench_louth, a measuring stick kept apart from
// the product.  The same vendor calls and the same notices from the same buffers as
// the update cycle, with nothing else: each list keeps its last reading's records as
// raw bytes, a record is matched by its key bytes (on-air time and identifier, which lie
// side by side in a plain record) at its own position first, compared whole with
// memcmp together with its on-air moment (now's day, or the next one for a time more
// than 22 hours before now, as the cycle places it, so an event that moves to the next
// day is a change as in the product), and told to the sink through an entry that
// decodes its fields only when asked.  No store, no key text, no entries kept for the host, no locks.  It handles
// the benchmark's plain 44-record buffers only; it is not a product.
#pragma once

#include <cstring>

#include "KelAtmnContract.h"
#include "LouthApi.h"

namespace lean
{
const int kRecord = 104;
const int kMaxRecords = 44;
const int kLists = 16;
const int kKeyAt = 12, kKeySize = 12;   // BCD on-air time, then the 8-byte identifier

inline int Bcd(unsigned char b) { return (b >> 4) * 10 + (b & 15); }

// An entry over one record's bytes.
class Entry : public IKelAtmnEntry
{
public:
    const unsigned char* rec = nullptr;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override { *ppv = nullptr; return E_NOINTERFACE; }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE GetId(BSTR* id) override
    {
        int n = 8;
        while (n > 0 && rec[16 + n - 1] == ' ')
            --n;
        OLECHAR w[8];
        for (int i = 0; i < n; ++i)
            w[i] = rec[16 + i];
        *id = SysAllocStringLen(w, (UINT)n);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTitle(BSTR* title) override { *title = nullptr; return S_OK; }
    HRESULT STDMETHODCALLTYPE GetSegmentNumber(LONG* seg) override
    {
        *seg = rec[50] == 0xFF ? -1 : Bcd(rec[50]);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetStatus(__TR_Status* status) override
    {
        const unsigned word = rec[62] | (rec[63] << 8);
        *status = (word & 0x0002) ? Running : Pending;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetType(__TR_EventType* type) override { *type = (__TR_EventType)0; return S_OK; }
    HRESULT STDMETHODCALLTYPE GetOnAirTimeCode(__TR_TimeCode* t) override
    {
        t->m_lHour = Bcd(rec[15]);
        t->m_lMinute = Bcd(rec[14]);
        t->m_lSecond = Bcd(rec[13]);
        t->m_lFrame = Bcd(rec[12]);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetOnAirDuration(__TR_TimeCode* t) override
    {
        t->m_lHour = Bcd(rec[47]);
        t->m_lMinute = Bcd(rec[46]);
        t->m_lSecond = Bcd(rec[45]);
        t->m_lFrame = Bcd(rec[44]);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDateToAir(__TR_Date* d) override
    {
        d->m_nYear = 2002;
        d->m_nMonth = 11;
        d->m_nDay = 14;
        return S_OK;
    }
};

struct List
{
    unsigned char records[2][kMaxRecords * kRecord];   // this reading and the last
    long long onAir[2][kMaxRecords];                    // their on-air moments, in frames
    int count[2] = {0, 0};
    int current = 0;
    Entry entries[kMaxRecords];
    unsigned char changeBytes[2] = {0, 0};
    int index = 0;
};

// The 16 lists polled as the cycle polls them; notices go to sink with a null playlist
// pointer per list replaced by the list's own address (the sink tells lists apart).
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
        // The clock, read whole by the host's thread from this copy.
        std::memcpy(m_clock, m_system + 2, 4);
        m_day = m_system[12] | (m_system[13] << 8);
        m_now = Frames(m_day, m_system[5], m_system[4], m_system[3], m_system[2]);
        for (int n = 0; n < kLists; ++n)
        {
            List& l = m_lists[n];
            const unsigned char* status = m_table + n * 51;
            if (status[1] == l.changeBytes[0] && status[2] == l.changeBytes[1])
                continue;
            if (!Read(l))
                return false;
            l.changeBytes[0] = status[1];
            l.changeBytes[1] = status[2];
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
        if (m_api.ReceiveReply(1, m_buffer, &length) != 0 || length < 8)
            return false;
        int count = m_buffer[6] | (m_buffer[7] << 8);
        if (count < 0 || count > kMaxRecords || 8 + count * kRecord > length)
            return false;
        const int last = l.current, next = l.current ^ 1;
        unsigned char* old = l.records[last];
        unsigned char* now = l.records[next];
        std::memcpy(now, m_buffer + 8, (size_t)count * kRecord);
        long long* oldOnAir = l.onAir[last];
        long long* nowOnAir = l.onAir[next];
        bool matched[kMaxRecords] = {};
        IKelAtmnPlaylist* list = reinterpret_cast<IKelAtmnPlaylist*>(&l);
        for (int i = 0; i < count; ++i)
        {
            const unsigned char* rec = now + i * kRecord;
            long long at = Frames(m_day, Bcd(rec[15]), Bcd(rec[14]), Bcd(rec[13]), Bcd(rec[12]));
            if (at < m_now && m_now - at > 22LL * 3600 * 30)
                at += 24LL * 3600 * 30;
            nowOnAir[i] = at;
            int j = -1;
            if (i < l.count[last] && !matched[i] && std::memcmp(old + i * kRecord + kKeyAt, rec + kKeyAt, kKeySize) == 0)
                j = i;
            for (int k = 0; j < 0 && k < l.count[last]; ++k)
                if (!matched[k] && std::memcmp(old + k * kRecord + kKeyAt, rec + kKeyAt, kKeySize) == 0)
                    j = k;
            l.entries[i].rec = rec;
            if (j < 0)
                m_sink->Fire_EntryChange(list, &l.entries[i], EntryAdded);
            else
            {
                matched[j] = true;
                if (oldOnAir[j] != at || std::memcmp(old + j * kRecord, rec, kRecord) != 0)
                    m_sink->Fire_EntryChange(list, &l.entries[i], EntryChanged);
            }
        }
        Entry gone;
        for (int k = 0; k < l.count[last]; ++k)
            if (!matched[k])
            {
                gone.rec = old + k * kRecord;
                m_sink->Fire_EntryChange(list, &gone, EntryRemoved);
            }
        l.count[next] = count;
        l.current = next;
        return true;
    }

    static long long Frames(long long day, int h, int m, int sec, int f)
    {
        return ((day * 24 + h) * 60 + m) * 60 * 30 + sec * 30LL + f;
    }

    LouthApi& m_api;
    IKelAtmnEventSink* m_sink;
    long long m_day = 0, m_now = 0;
    unsigned char m_system[132];
    unsigned char m_table[kLists * 51];
    unsigned char m_clock[4];
    unsigned char m_buffer[4584];
    List m_lists[kLists];
};

} // namespace lean
