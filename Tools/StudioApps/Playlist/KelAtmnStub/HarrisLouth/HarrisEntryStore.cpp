#include "HarrisEntryStore.h"

HarrisEntryStore::HarrisEntryStore() {}

HarrisEntryStore::~HarrisEntryStore()
{
    TLookupList<int32_t, HarrisPlaylistEntry*>::Iterator it(m_entries);
    for (; !it.atEnd(); it.Step())
        it.iterator().value->Release();
}

HarrisPlaylistEntry* HarrisEntryStore::GetEntry(int32_t number)
{
    return m_entries.lookup(number);
}

// One walk of the pairs: absence is an ordinary answer, never a failed lookup.
HarrisPlaylistEntry* HarrisEntryStore::Find(int32_t number)
{
    TLookupList<int32_t, HarrisPlaylistEntry*>::Iterator it(m_entries);
    for (; !it.atEnd(); it.Step())
        if (it.iterator().key == number)
            return it.iterator().value;
    return nullptr;
}

int32_t HarrisEntryStore::CompareEntry(int32_t number, HarrisPlaylistEntry* entry)
{
    HarrisPlaylistEntry* filed = Find(number);
    if (!filed)
        return -1;
    return entry->IsEqual(*filed) ? 0 : -2;
}

bool HarrisEntryStore::GetEntryStatus(int32_t number, __TR_Status* status)
{
    HarrisPlaylistEntry* filed = Find(number);
    if (!filed)
        return false;
    filed->GetStatus(status);
    return true;
}

int32_t HarrisEntryStore::Update(int32_t number, HarrisPlaylistEntry* entry)
{
    m_entries.insert(number, entry);
    return 0;
}

int32_t HarrisEntryStore::Remove(int32_t number)
{
    HarrisPlaylistEntry* entry = Find(number);
    if (!entry)
        return 0;
    m_entries.remove(number);
    entry->Release();
    return 0;
}

bool HarrisEntryStore::Replace(int32_t number, HarrisPlaylistEntry* entry)
{
    TLookupList<int32_t, HarrisPlaylistEntry*>::Iterator it(m_entries);
    for (; !it.atEnd(); it.Step())
    {
        if (it.iterator().key == number)
        {
            HarrisPlaylistEntry* filed = it.iterator().value;
            it.iterator().value = entry;
            filed->Release();
            return true;
        }
    }
    return false;
}
