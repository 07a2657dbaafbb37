// HarrisEntryStore.h : the entries a Louth playlist currently shows, filed by entry
// number.  The store owns one reference to each filed entry.
#pragma once

#include <cstdint>

#include "HarrisPlaylistEntry.h"
#include "TLookupList.h"

class HarrisEntryStore
{
public:
    HarrisEntryStore();
    virtual ~HarrisEntryStore();

    // The entry filed under number; VunException when there is none.
    HarrisPlaylistEntry* GetEntry(int32_t number);
    // -1 nothing filed; 0 the filed entry IsEqual to entry; -2 otherwise.
    int32_t CompareEntry(int32_t number, HarrisPlaylistEntry* entry);
    // False (output untouched) when nothing is filed; else the filed entry's GetStatus.
    bool GetEntryStatus(int32_t number, __TR_Status* status);
    // Files entry under number, taking over the caller's reference; VunException when
    // the number is taken.
    int32_t Update(int32_t number, HarrisPlaylistEntry* entry);
    // Releases and unfiles the entry under number; nothing when there is none.
    int32_t Remove(int32_t number);
    // Files entry under number in place of the entry filed there, which is released;
    // false (nothing taken) when nothing is filed.  Allocates nothing, so a changed
    // entry never leaves its number empty.
    bool Replace(int32_t number, HarrisPlaylistEntry* entry);

    int32_t Count() const { return m_entries.count(); }
    bool Contains(int32_t number) const { return m_entries.contains(number); }

private:
    HarrisPlaylistEntry* Find(int32_t number);

    HarrisEntryStore(const HarrisEntryStore&) = delete;
    HarrisEntryStore& operator=(const HarrisEntryStore&) = delete;

    TLookupList<int32_t, HarrisPlaylistEntry*> m_entries;
};
