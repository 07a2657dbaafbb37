#include "HarrisPlaylist.h"

#include <cstring>

#include "KelErr.h"

namespace {
typedef LookupPair<EntryKey, int32_t> KeyPair;

// A pair of a key table whose key equals the probed one (the table's key on the left).
struct KeyIs
{
    const EntryKeyProbe& probe;
    bool operator()(const KeyPair& pair) const { return Matches(pair.key, probe); }
};
}

HarrisPlaylist::HarrisPlaylist(int32_t listNumber, const String& name, const String& alias)
    : m_keys(new HarrisKeyTable), m_spareKeys(nullptr), m_packedChange(-1), m_nextEntry(0)
{
    m_id = listNumber;
    m_name = name;
    m_alias = alias;
}

HarrisPlaylist::~HarrisPlaylist()
{
    delete m_spareKeys;
    delete m_keys;
}

void HarrisPlaylist::Notify(IKelAtmnEventSink* sink, HarrisPlaylistEntry* entry, LONG change)
{
    if (!sink)
        return;
    KelComPtr<IKelAtmnPlaylist> playlist;
    KelComPtr<IKelAtmnEntry> item;
    KelComPtr<IKelAtmnPlaylist>::Query(this, IID_IKelAtmnPlaylist, playlist);
    KelComPtr<IKelAtmnEntry>::Query(entry, IID_IKelAtmnEntry, item);
    sink->Fire_EntryChange(playlist.Get(), item.Get(), change);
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

    // The new table is there before the old one is touched: a failed allocation here
    // leaves the playlist as it was.
    if (!m_spareKeys)
        m_spareKeys = new HarrisKeyTable;
    HarrisKeyTable& keys = *m_spareKeys;
    HarrisKeyTable& oldKeys = *m_keys;
    std::memset(m_seen, 0, sizeof m_seen);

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

    EntryKeyText text;
    // Records not parsed are not traced: with tracing on, every record is parsed.
    const bool quiet = !KelErrTraceWanted();
    const ReadingTime time(now);
    at = EventHeadSize;
    for (int i = 0; i < count; ++i)
    {
        if (!m_scratch)
            m_scratch = KelComPtr<HarrisPlaylistEntry>::Adopt(new HarrisPlaylistEntry);
        HarrisPlaylistEntry* const parsed = m_scratch.Get();
        const unsigned char* const record = buffer + at;
        // A list read as it was last time meets each record's pair at the head of the
        // last reading's table.  The entry filed under a pair's number always has the
        // pair's key text (it was filed from a record whose text equalled it), so when
        // that entry has this record's key parts the pair's text is this record's, and
        // the probe is made from it without writing the text.  When the record even
        // has the bytes that entry was parsed from (and its on-air moment), it is not
        // parsed at all unless it meets another pair: it would parse to that entry.
        HarrisKeyTable::Iterator first(oldKeys);
        HarrisPlaylistEntry* const headEntry = first.atEnd() ? nullptr : m_store.FiledEntry(first.iterator().value);
        const int32_t headNumber = headEntry ? first.iterator().value : -1;
        RecordTexts texts;
        EntryKeyProbe key;
        const bool asFiled = headEntry && quiet && headEntry->SameRecord(record, time);
        // The head pair's text and hash, with this record's on-air moment.
        auto headProbe = [&](const HarrisPlaylistEntry& entry) {
            const EntryKey& head = first.iterator().key;
            return EntryKeyProbe{head.text.c_str(), head.TextLength(), head.TextHash(), entry.OnAir(),
                                 entry.OnAirFrameCount()};
        };
        if (asFiled)
        {
            at += (size_t)LouthPlainRecordSize;
            key = headProbe(*headEntry);
        }
        else
        {
            at += (size_t)parsed->ParseFields(record, now, texts);
            if (!parsed->IsPrimary())
                continue;
            key = headEntry && parsed->SameKeyParts(*headEntry, texts) ? headProbe(*parsed)
                                                                       : parsed->WriteKeyText(texts, text);
        }
        int32_t number;
        KeyPair* found = Seen(key.hash) ? keys.findFirst(KeyIs{key}) : nullptr;
        if (found)
        {
            // A repeat within this reading shares the number of the first record.  A
            // pair of the last reading that it also matches keeps its place in the old
            // table: its number belongs to a different filed entry, which the removal
            // walk below must still report and unfile.
            number = found->value;
        }
        else if (KeyPair* moved = oldKeys.moveFirst(KeyIs{key}, keys))
        {
            // The pair of the last reading joins this one's, node and all, with this
            // record's on-air time: the table holds the key of this reading (equal
            // texts, so only the time differs).
            moved->key.SetOnAir(key.onAir, key.onAirFrames);
            number = moved->value;
            MarkSeen(key.hash);
        }
        else
        {
            number = m_nextEntry++;
            keys.append(KeyPair(EntryKey(KELString(key.text, (int)key.length), key.onAir, key.hash), number));
            MarkSeen(key.hash);
        }

        if (asFiled)
        {
            if (number == headNumber)
                continue;   // the filed entry's record, unchanged
            parsed->ParseFields(record, now, texts);   // compared as any other
        }
        const int32_t compared = m_store.CompareEntry(number, *parsed, texts);
        if (compared == 0)
            continue;   // nothing new: the entry is parsed into again, its texts never copied
        // Its texts before anyone sees it; a failed copy leaves the number as a failed
        // parse would (its entry, if any, still filed and reported by a later reading).
        parsed->TakeTexts(texts);
        parsed->KeepRecord(record);
        // New or changed: this entry goes to the store (or away), never back to
        // being parsed into, whatever the host does with it.
        KelComPtr<HarrisPlaylistEntry> entry(std::move(m_scratch));
        if (compared == -2)
        {
            __TR_Status oldStatus = Unknown;
            m_store.GetEntryStatus(number, &oldStatus);
            __TR_Status newStatus = Unknown;
            entry->GetStatus(&newStatus);
            if (newStatus == Running && oldStatus != Running)
            {
                LONG segment = entry->Segment();
                if (segment != -1 && sink)
                    sink->Fire_EntryOnAir(Interface(), entry->Interface(), segment);
            }
            Notify(sink, entry.Get(), EntryChanged);
            // In place of the filed entry: nothing allocated, so the number is never
            // left empty after the host was told of the change.
            if (m_store.Replace(number, entry.Get()))
                entry.Detach();
        }
        else
        {
            // Filed before the host hears of it: a failed filing tells nothing.
            m_store.Update(number, entry.Get());
            Notify(sink, entry.Detach(), EntryAdded);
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
    // The old table, emptied, is the next reading's.
    oldKeys.clear();
    m_spareKeys = m_keys;
    m_keys = &keys;
    return ReadingApplied;
}
