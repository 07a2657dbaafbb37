#include "HarrisEntryStore.h"

#include <algorithm>


namespace {
template <class It>
It LowerBound(It first, It last, int32_t number)
{
    return std::lower_bound(first, last, number,
                            [](const auto& filed, int32_t n) { return filed.number < n; });
}
} // namespace

HarrisEntryStore::HarrisEntryStore() : m_hint(0) {}

HarrisEntryStore::~HarrisEntryStore()
{
    for (Filed& f : m_entries)
        f.entry->Release();
    m_entries.clear();
}

std::vector<HarrisEntryStore::Filed>::iterator HarrisEntryStore::At(int32_t number)
{
    // A reading asks for its records' numbers in turn, mostly in filing order, and
    // each several times: the place of the last answer and the one after it are
    // looked at before the halving.
    // The numbers are unique and sorted, so a pair holding the number is its place.
    const size_t n = m_entries.size();
    for (size_t i = m_hint; i < n && i <= m_hint + 1; ++i)
    {
        if (m_entries[i].number == number)
        {
            m_hint = i;
            return m_entries.begin() + (std::ptrdiff_t)i;
        }
    }
    auto it = LowerBound(m_entries.begin(), m_entries.end(), number);
    m_hint = (size_t)(it - m_entries.begin());
    return it;
}

std::vector<HarrisEntryStore::Filed>::const_iterator HarrisEntryStore::At(int32_t number) const
{
    return LowerBound(m_entries.begin(), m_entries.end(), number);
}

bool HarrisEntryStore::Contains(int32_t number) const
{
    auto it = At(number);
    return it != m_entries.end() && it->number == number;
}

// Absence is an ordinary answer here, never a failed lookup.
HarrisPlaylistEntry* HarrisEntryStore::Find(int32_t number)
{
    auto it = At(number);
    return it != m_entries.end() && it->number == number ? it->entry : nullptr;
}

// The pointer is lent without a new reference, so it may die once the number is removed or
// replaced.
HarrisPlaylistEntry* HarrisEntryStore::GetEntry(int32_t number)
{
    HarrisPlaylistEntry* filed = Find(number);
    if (!filed)
        throw VunException("lookup: key/value LookupPair not found");
    return filed;
}

int32_t HarrisEntryStore::CompareEntry(int32_t number, HarrisPlaylistEntry* entry)
{
    HarrisPlaylistEntry* filed = Find(number);
    if (!filed)
        return -1;
    return entry->IsEqual(*filed) ? 0 : -2;
}

int32_t HarrisEntryStore::CompareEntry(int32_t number, const HarrisPlaylistEntry& entry, const RecordTexts& texts)
{
    HarrisPlaylistEntry* filed = Find(number);
    if (!filed)
        return -1;
    return entry.SameAs(*filed, texts) ? 0 : -2;
}

bool HarrisEntryStore::GetEntryStatus(int32_t number, __TR_Status* status)
{
    HarrisPlaylistEntry* filed = Find(number);
    if (!filed)
        return false;
    filed->GetStatus(status);
    return true;
}

// Takes over the caller's reference, as no new one is added; if this throws, the caller still owns
// it.
int32_t HarrisEntryStore::Update(int32_t number, HarrisPlaylistEntry* entry)
{
    auto it = At(number);
    if (it != m_entries.end() && it->number == number)
        throw VunException("insert: key already exists in list");
    // A failed insertion (no memory) leaves the array as it was.
    m_entries.insert(it, Filed{number, entry});
    return 0;
}

int32_t HarrisEntryStore::Remove(int32_t number)
{
    auto it = At(number);
    if (it == m_entries.end() || it->number != number)
        return 0;
    // Copied out first, because the erase invalidates the iterator.
    HarrisPlaylistEntry* entry = it->entry;
    m_entries.erase(it);
    entry->Release();
    return 0;
}

// On false nothing was taken over, and the caller keeps its reference to the entry.
bool HarrisEntryStore::Replace(int32_t number, HarrisPlaylistEntry* entry)
{
    auto it = At(number);
    if (it == m_entries.end() || it->number != number)
        return false;
    HarrisPlaylistEntry* filed = it->entry;
    it->entry = entry;
    filed->Release();
    return true;
}
