// HarrisPlaylist.h : one list of a Louth automation system, and the reading of its
// events into the entries the host is shown.
#pragma once

#include <cstddef>
#include <cstdint>

#include "HarrisEntryStore.h"
#include "HarrisPlaylistEntry.h"
#include "KelAtmnPlaylist.h"
#include "KelComPtr.h"
#include "TLookupList.h"

typedef TLookupList<EntryKey, int32_t> HarrisKeyTable;

class HarrisPlaylist : public KelAtmnPlaylist
{
public:
    // Size of the event buffer and of the event request.
    enum { EventBufferSize = 4584, EventHeadSize = 8, ListStatusSize = 51 };
    enum ReadingResult { ReadingApplied = 0, ReadingMalformed = -1 };

    HarrisPlaylist(int32_t listNumber, const String& name, const String& alias);
    ~HarrisPlaylist() override;

    // True when the four change bytes of the list's status record differ from the
    // counters of the last update.  Asked for every list on every poll: the four bytes
    // (at 1, 2, 41 and 40) are compared as one value.
    bool ChangeBytesMoved(const unsigned char* listStatus) const
    {
        return PackChangeBytes(listStatus) != m_packedChange;
    }
    void TakeChangeBytes(const unsigned char* listStatus) { m_packedChange = PackChangeBytes(listStatus); }
    // The four change bytes of a list status record as one value.
    static int64_t PackChangeBytes(const unsigned char* s)
    {
        return int64_t(s[1]) | (int64_t(s[2]) << 8) | (int64_t(s[41]) << 16) | (int64_t(s[40]) << 24);
    }
    // The list number, for the poll (GetId's value).
    int32_t ListNumber() const { return m_id; }

    // Applies one event buffer of length bytes (the bytes received): matches every
    // record to the last reading, files new and changed entries, removes vanished ones
    // and notifies sink (when not null).  A buffer whose records do not all lie
    // wholly inside length bytes is refused as a whole (ReadingMalformed): no
    // notification, key table and store unchanged.  A failure part-way through the
    // records (an allocation) passes to the caller with every filed entry's number
    // still in the key table, so a later reading reports what it no longer holds.
    ReadingResult ApplyReading(const unsigned char* buffer, size_t length, const TimeStamp& now,
                               IKelAtmnEventSink* sink);

    // The change byte at 1, 2, 41 or 40 (i from 0 to 3) as last taken; -1 before the first.
    int32_t ChangeCounter(int i) const
    {
        return m_packedChange < 0 ? -1 : int32_t((m_packedChange >> (8 * i)) & 0xFF);
    }
    int32_t NextEntryNumber() const { return m_nextEntry; }
    const HarrisKeyTable& KeyTable() const { return *m_keys; }
    HarrisEntryStore& Store() { return m_store; }

private:
    void Notify(IKelAtmnEventSink* sink, HarrisPlaylistEntry* entry, LONG change);

    // Texts hashes of the keys in the table being built, one bit each: a record whose bit
    // is clear cannot repeat an earlier record of the reading, so that table is walked
    // only for the few whose bit is set.
    enum { SeenBits = 1024 };
    bool Seen(uint32_t hash) const { return (m_seen[(hash / 64) % (SeenBits / 64)] >> (hash % 64)) & 1u; }
    void MarkSeen(uint32_t hash) { m_seen[(hash / 64) % (SeenBits / 64)] |= uint64_t(1) << (hash % 64); }

    HarrisKeyTable* m_keys;
    // The emptied table of the reading before last, kept for the next reading: its
    // table is there before anything changes, and no table is allocated per reading.
    HarrisKeyTable* m_spareKeys;
    HarrisEntryStore m_store;
    int64_t m_packedChange;   // the change bytes as PackChangeBytes packs them; -1 before the first
    int32_t m_nextEntry;
    // The entry the next record is parsed into.  It is handed to the store when the
    // record is new or changed; a record that changes nothing (or a secondary event)
    // leaves it here for the next one, so unchanged records allocate nothing.  It is
    // never shown to the host before it is handed on.
    KelComPtr<HarrisPlaylistEntry> m_scratch;
    uint64_t m_seen[SeenBits / 64];
};
