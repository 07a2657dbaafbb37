#include "HarrisPlaylist.h"

#include <memory>

#include "KelErr.h"

namespace {
typedef LookupPair<EntryKey, int32_t> KeyPair;

// The number stored with a key equal to key (the table's key on the left), or null:
// one walk where contains and lookup would make two.
int32_t* FindNumber(HarrisKeyTable& table, const EntryKey& key)
{
    HarrisKeyTable::Iterator it(table);
    for (; !it.atEnd(); it.Step())
        if (it.iterator().key == key)
            return &it.iterator().value;
    return nullptr;
}

// The reference with which a new entry is made, released unless handed on.
struct EntryHold
{
    HarrisPlaylistEntry* p;
    explicit EntryHold(HarrisPlaylistEntry* e) : p(e) {}
    ~EntryHold()
    {
        if (p)
            p->Release();
    }
    HarrisPlaylistEntry* Give()
    {
        HarrisPlaylistEntry* e = p;
        p = nullptr;
        return e;
    }
    EntryHold(const EntryHold&) = delete;
    EntryHold& operator=(const EntryHold&) = delete;
};

// Offsets of the four change bytes in the list status record, in comparison order.
const int kChangeOffsets[4] = {1, 2, 41, 40};
}

HarrisPlaylist::HarrisPlaylist(int32_t listNumber, const String& name, const String& alias)
    : m_keys(new HarrisKeyTable), m_nextEntry(0)
{
    m_id = listNumber;
    m_name = name;
    m_alias = alias;
    for (int i = 0; i < 4; ++i)
        m_change[i] = -1;
}

HarrisPlaylist::~HarrisPlaylist()
{
    delete m_keys;
}

bool HarrisPlaylist::ChangeBytesMoved(const unsigned char* listStatus) const
{
    for (int i = 0; i < 4; ++i)
        if (m_change[i] != listStatus[kChangeOffsets[i]])
            return true;
    return false;
}

void HarrisPlaylist::TakeChangeBytes(const unsigned char* listStatus)
{
    for (int i = 0; i < 4; ++i)
        m_change[i] = listStatus[kChangeOffsets[i]];
}

void HarrisPlaylist::Notify(IKelAtmnEventSink* sink, HarrisPlaylistEntry* entry, LONG change)
{
    if (!sink)
        return;
    IKelAtmnPlaylist* playlist = nullptr;
    IKelAtmnEntry* item = nullptr;
    QueryInterface(IID_IKelAtmnPlaylist, reinterpret_cast<void**>(&playlist));
    entry->QueryInterface(IID_IKelAtmnEntry, reinterpret_cast<void**>(&item));
    sink->Fire_EntryChange(playlist, item, change);
    if (item)
        item->Release();
    if (playlist)
        playlist->Release();
}

HarrisPlaylist::ReadingResult HarrisPlaylist::ApplyReading(const unsigned char* buffer, size_t length,
                                                           const TimeStamp& now, IKelAtmnEventSink* sink)
{
    if (length > EventBufferSize)
        length = EventBufferSize;
    if (length < EventHeadSize)
        return ReadingMalformed;
    const int16_t count = (int16_t)(buffer[6] | (buffer[7] << 8));

    // Every record must lie wholly inside the bytes received before any is used: a
    // reading cut short is not the list's picture, so it changes nothing.
    size_t at = EventHeadSize;
    for (int i = 0; i < count; ++i)
    {
        int32_t size = LouthRecordExtent(buffer + at, length - at);
        if (size < 0)
            return ReadingMalformed;
        at += (size_t)size;
    }

    // The new table is made before the old one is touched: a failed allocation here
    // leaves the playlist as it was.
    std::unique_ptr<HarrisKeyTable> fresh(new HarrisKeyTable);
    HarrisKeyTable& keys = *fresh;
    HarrisKeyTable& oldKeys = *m_keys;

    // Until the walk is through, a failure part-way (an allocation) puts the pairs of
    // this reading with those not yet matched, so every filed number stays in the
    // table and a later reading still reports it removed.  Moving the nodes
    // allocates nothing.
    struct KeepNumbers
    {
        HarrisKeyTable& table;
        HarrisKeyTable& reading;
        bool walked;
        ~KeepNumbers()
        {
            if (!walked)
                table.splice(reading);
        }
    } keep = {oldKeys, keys, false};

    at = EventHeadSize;
    for (int i = 0; i < count; ++i)
    {
        EntryHold entry(new HarrisPlaylistEntry);
        at += (size_t)entry.p->Parse(buffer + at, now);
        if (!entry.p->IsPrimary())
            continue;
        EntryKey key = entry.p->MakeKey();
        int32_t number;
        int32_t* found = FindNumber(keys, key);
        int32_t* old = found ? nullptr : FindNumber(oldKeys, key);
        if (found)
        {
            // A repeat within this reading shares the number of the first record.  A
            // pair of the last reading that it also matches keeps its place in the old
            // table: its number belongs to a different filed entry, which the removal
            // walk below must still report and unfile.
            number = *found;
        }
        else if (old)
        {
            number = *old;
            keys.append(KeyPair(key, number));   // absent: FindNumber just walked the table
            oldKeys.remove(key);
        }
        else
        {
            number = m_nextEntry++;
            keys.append(KeyPair(key, number));
        }

        switch (m_store.CompareEntry(number, entry.p))
        {
        case 0:
            break;
        case -2:
        {
            __TR_Status oldStatus = Unknown;
            m_store.GetEntryStatus(number, &oldStatus);
            __TR_Status newStatus = Unknown;
            entry.p->GetStatus(&newStatus);
            if (newStatus == Running && oldStatus != Running)
            {
                LONG segment = entry.p->Segment();
                if (segment != -1 && sink)
                    sink->Fire_EntryOnAir(Interface(), entry.p->Interface(), segment);
            }
            Notify(sink, entry.p, EntryChanged);
            // In place of the filed entry: nothing allocated, so the number is never
            // left empty after the host was told of the change.
            if (m_store.Replace(number, entry.p))
                entry.Give();
            break;
        }
        default:
            // Filed before the host hears of it: a failed filing tells nothing.
            m_store.Update(number, entry.p);
            Notify(sink, entry.Give(), EntryAdded);
            break;
        }
    }
    keep.walked = true;

    HarrisKeyTable::Iterator it(oldKeys);
    for (; !it.atEnd(); it.Step())
    {
        int32_t number = it.iterator().value;
        if (!m_store.Contains(number))
            continue;
        Notify(sink, m_store.GetEntry(number), EntryRemoved);
        m_store.Remove(number);
    }
    delete m_keys;
    m_keys = fresh.release();
    return ReadingApplied;
}
