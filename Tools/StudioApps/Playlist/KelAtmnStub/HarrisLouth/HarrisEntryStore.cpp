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

int32_t HarrisEntryStore::CompareEntry(int32_t number, HarrisPlaylistEntry* entry)
{
    if (!m_entries.contains(number))
        return -1;
    return entry->IsEqual(*m_entries.lookup(number)) ? 0 : -2;
}

bool HarrisEntryStore::GetEntryStatus(int32_t number, __TR_Status* status)
{
    if (!m_entries.contains(number))
        return false;
    m_entries.lookup(number)->GetStatus(status);
    return true;
}

int32_t HarrisEntryStore::Update(int32_t number, HarrisPlaylistEntry* entry)
{
    m_entries.insert(number, entry);
    return 0;
}

int32_t HarrisEntryStore::Remove(int32_t number)
{
    if (!m_entries.contains(number))
        return 0;
    HarrisPlaylistEntry* entry = m_entries.lookup(number);
    m_entries.remove(number);
    entry->Release();
    return 0;
}
