// HarrisPlaylist.h : one list of a Louth automation system, and the reading of its
// events into the entries the host is shown.
#pragma once

#include <cstddef>
#include <cstdint>

#include "HarrisEntryStore.h"
#include "HarrisPlaylistEntry.h"
#include "KelAtmnPlaylist.h"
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
    // counters of the last update.
    bool ChangeBytesMoved(const unsigned char* listStatus) const;
    void TakeChangeBytes(const unsigned char* listStatus);

    // Applies one event buffer of length bytes (the bytes received): matches every
    // record to the last reading, files new and changed entries, removes vanished ones
    // and notifies sink (when not null).  A buffer whose records do not all lie
    // wholly inside length bytes is refused as a whole (ReadingMalformed): no
    // notification, key table and store unchanged.  A failure part-way through the
    // records (an allocation) passes to the caller with every filed entry's number
    // still in the key table, so a later reading reports what it no longer holds.
    ReadingResult ApplyReading(const unsigned char* buffer, size_t length, const TimeStamp& now,
                               IKelAtmnEventSink* sink);

    int32_t ChangeCounter(int i) const { return m_change[i]; }
    int32_t NextEntryNumber() const { return m_nextEntry; }
    const HarrisKeyTable& KeyTable() const { return *m_keys; }
    HarrisEntryStore& Store() { return m_store; }

private:
    void Notify(IKelAtmnEventSink* sink, HarrisPlaylistEntry* entry, LONG change);

    HarrisKeyTable* m_keys;
    HarrisEntryStore m_store;
    int32_t m_change[4];
    int32_t m_nextEntry;
};
