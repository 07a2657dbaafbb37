// HarrisEntryStore.h : the entries a Louth playlist currently shows, filed by entry
// number.  The store owns one reference to each filed entry.
//
// The pairs are kept in an array sorted by number, searched by halving: a reading asks
// for every one of its records, and numbers are handed out growing, so a new one goes
// at the end.
#pragma once

#include <cstdint>
#include <vector>

#include "HarrisPlaylistEntry.h"
#include "VunException.h"

class HarrisEntryStore
{
public:
    HarrisEntryStore();
    virtual ~HarrisEntryStore();

    // The entry filed under number; VunException when there is none.
    HarrisPlaylistEntry* GetEntry(int32_t number);
    // -1 nothing filed; 0 the filed entry IsEqual to entry; -2 otherwise.
    int32_t CompareEntry(int32_t number, HarrisPlaylistEntry* entry);
    // The same for entry as it would be with texts taken (HarrisPlaylistEntry::SameAs).
    int32_t CompareEntry(int32_t number, const HarrisPlaylistEntry& entry, const RecordTexts& texts);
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

    // The entry filed under number, or null; the store keeps its reference.  A reading
    // asks for its records' numbers mostly in filing order: the pair of the last answer
    // and the one after it are looked at here, before any search.
    HarrisPlaylistEntry* FiledEntry(int32_t number)
    {
        const size_t n = m_entries.size();
        if (m_hint < n && m_entries[m_hint].number == number)
            return m_entries[m_hint].entry;
        if (m_hint + 1 < n && m_entries[m_hint + 1].number == number)
            return m_entries[++m_hint].entry;
        return Find(number);
    }

    int32_t Count() const { return (int32_t)m_entries.size(); }
    bool Contains(int32_t number) const;

private:
    struct Filed
    {
        int32_t number;
        HarrisPlaylistEntry* entry;
    };
    // The first pair whose number is not below number.
    std::vector<Filed>::iterator At(int32_t number);
    std::vector<Filed>::const_iterator At(int32_t number) const;
    HarrisPlaylistEntry* Find(int32_t number);

    HarrisEntryStore(const HarrisEntryStore&) = delete;
    HarrisEntryStore& operator=(const HarrisEntryStore&) = delete;

    std::vector<Filed> m_entries;
    size_t m_hint;   // where the last search ended
};
