// HarrisPlaylistEntry.h : one event of a Louth list, made from a vendor event record,
// and EntryKey, its identity from one reading of the list to the next.
//
// Event record layouts (little-endian, time parts packed BCD):
//   plain (first byte not 1): 104 bytes; type byte 0, on-air frame/sec/min/hour at
//     12..15, identifier 16 (8 bytes), title 24 (16), duration frame..hour 44..47,
//     segment 50 (0xFF none), status word 62.
//   extended (first byte 1): marker, 16-bit extension kind, a plain record at 3, then
//     blocks of a 16-bit length L and L bytes from offset 107:
//       0000 0080 0085 00A0 00A4 00A5 00B0 00B1 00B5 00E0: L1 at 107 (identifier
//         extension at 109), L2 at 109+L1 (title extension at 111+L1): 111+L1+L2.
//       0100 0180 0185 01A0: one block, not read: 109+L1.
//       0200 0280: the two blocks of the first row, then a 16-bit word that is not
//         read at 111+L1+L2, then L3 at 113+L1+L2 and L3 bytes: 115+L1+L2+L3.
//         (The size 113+L1+L3 once given for these kinds left L2 out, so the next
//         record was looked for inside this one.)
//       any other kind: no blocks, 107.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "KELString.h"
#include "KelAtmnEntry.h"
#include "TimeStamp.h"

// Hash of a key text (its length bytes); keys with equal texts have equal hashes.
uint32_t EntryKeyTextHash(const char* text, size_t length);

// A stamp as a count of frames from the start of day 0: known when its rate is 30
// frames a second, its parts are in range and its day is not so far out that the count
// would wrap; then the stamps' ordering is that of their counts.  OnAirFramesUnknown
// otherwise.
const int64_t OnAirFramesUnknown = INT64_MIN;
int64_t OnAirFrames(const TimeStamp& t);

// wanted strictly inside stored -/+ 0:02:00.00, by the stamp arithmetic.
bool InsideWindow(const TimeStamp& stored, const TimeStamp& wanted);
// The same, given the stamps' frame counts (OnAirFrames, or unknown): on known counts
// the window is two comparisons.
inline bool InsideWindow(const TimeStamp& stored, int64_t storedFrames, const TimeStamp& wanted,
                         int64_t wantedFrames)
{
    if (storedFrames != OnAirFramesUnknown && wantedFrames != OnAirFramesUnknown)
    {
        const int64_t window = 2 * 60 * 30;
        return storedFrames - window < wantedFrames && wantedFrames < storedFrames + window;
    }
    return InsideWindow(stored, wanted);
}

// The text is fixed once the key is made: a hash of it is kept so that the key
// tables' linear searches reject most keys without comparing texts.  The on-air
// moment's frame count is kept with it, so that the window test compares two counts.
class EntryKey
{
public:
    EntryKey();
    EntryKey(const KELString& text, const TimeStamp& onAir);
    // text's hash already known (EntryKeyTextHash of its characters).
    EntryKey(const KELString& text, const TimeStamp& onAir, uint32_t textHash);
    EntryKey(const EntryKey& other) = default;
    EntryKey& operator=(const EntryKey& other) = default;
    virtual ~EntryKey() {}

    KELString text;
    // Changed only through SetOnAir once the key is made, so that its count stays its own.
    TimeStamp onAir;

    uint32_t TextHash() const { return m_hash; }
    size_t TextLength() const { return m_length; }
    int64_t OnAirFrames() const { return m_onAirFrames; }
    // onAir becomes t (this key's rate kept, as the stamp's assignment keeps it); frames
    // is OnAirFrames(t), or unknown.
    void SetOnAir(const TimeStamp& t, int64_t frames)
    {
        onAir = t;
        m_onAirFrames = t.framesPerSecond() == onAir.framesPerSecond() ? frames : OnAirFramesUnknown;
    }

private:
    uint32_t m_hash;
    size_t m_length;   // text's, kept with its hash
    int64_t m_onAirFrames;
};

// Stored key on the left, the key looked for on the right: equal texts, and the right
// key's onAir strictly inside the left key's onAir +/- 0:02:00.00.
bool operator==(const EntryKey& stored, const EntryKey& wanted);

// A key looked for without being made: its text where it was written, its hash and
// its on-air time (with its frame count, when the maker has it at hand).
// Matches(stored, probe) is stored == (the key the probe stands for).
struct EntryKeyProbe
{
    const char* text;
    size_t length;
    uint32_t hash;
    TimeStamp onAir;
    int64_t onAirFrames = OnAirFramesUnknown;
};

inline bool Matches(const EntryKey& stored, const EntryKeyProbe& wanted)
{
    // Texts of different lengths may share a hash: the lengths first, so that the
    // bytes compared lie inside both texts.
    if (stored.TextHash() != wanted.hash || stored.TextLength() != wanted.length)
        return false;
    const char* const text = stored.text.c_str();
    if (text != wanted.text && std::memcmp(text, wanted.text, wanted.length) != 0)
        return false;
    return InsideWindow(stored.onAir, stored.OnAirFrames(), wanted.onAir, wanted.onAirFrames);
}

// Room for a key text written by HarrisPlaylistEntry::WriteKeyText: on the stack for
// the usual sizes, on the heap for the rare entry with long extension blocks.
class EntryKeyText
{
public:
    EntryKeyText() : m_text(m_local), m_length(0) {}
    char* Reserve(size_t length);   // room for length characters and a zero byte
    const char* Text() const { return m_text; }
    size_t Length() const { return m_length; }
    void SetLength(size_t length) { m_length = length; }

private:
    EntryKeyText(const EntryKeyText&) = delete;
    EntryKeyText& operator=(const EntryKeyText&) = delete;

    char m_local[160];
    std::string m_heap;
    char* m_text;
    size_t m_length;
};

// Bytes that the record at record occupies, reading nothing at or past
// record + available; -1 when the record does not lie wholly inside those bytes.
int32_t LouthRecordExtent(const unsigned char* record, size_t available);
// The size of a plain record (first byte not 1).
const int32_t LouthPlainRecordSize = 104;

// Where the texts of a record parsed by HarrisPlaylistEntry::ParseFields lie in its
// bytes: identifier and title, each its fixed field's text and the text of an extension
// block (empty for a plain record).
struct RecordTexts
{
    struct Text
    {
        const char* field;
        size_t fieldLength;
        const char* extension;
        size_t extensionLength;
        size_t Length() const { return fieldLength + extensionLength; }
        // Equal to the whole of s.
        bool Equals(const std::string& s) const
        {
            return s.size() == fieldLength + extensionLength && std::memcmp(s.data(), field, fieldLength) == 0
                && (extensionLength == 0 || std::memcmp(s.data() + fieldLength, extension, extensionLength) == 0);
        }
        std::string Joined() const;
    };
    Text id;
    Text title;
};

// A reading's now, with what placing an on-air time against it needs, worked out once.
struct ReadingTime
{
    explicit ReadingTime(const TimeStamp& now);
    TimeStamp now;
    int32_t onAirDay;    // the day an on-air time is placed on before the next-day rule
    int64_t nowFrames;   // now as a count of frames, when inRange
    bool inRange;        // now's parts and the day in range for counting frames
};

class HarrisPlaylistEntry : public KelAtmnEntry
{
public:
    HarrisPlaylistEntry();
    ~HarrisPlaylistEntry() override;

    HRESULT STDMETHODCALLTYPE GetSegmentNumber(LONG* pSegNum) override;
    HRESULT STDMETHODCALLTYPE GetStatus(__TR_Status* status) override;
    HRESULT STDMETHODCALLTYPE GetType(__TR_EventType* type) override;
    HRESULT STDMETHODCALLTYPE GetOnAirTimeCode(__TR_TimeCode* pTime) override;
    HRESULT STDMETHODCALLTYPE GetOnAirDuration(__TR_TimeCode* pTime) override;
    HRESULT STDMETHODCALLTYPE GetDateToAir(__TR_Date* pDate) override;

    virtual bool IsEqual(const HarrisPlaylistEntry& other) const;
    virtual EntryKey MakeKey() const;
    // MakeKey's text, written into out; the probe for looking the key up.
    EntryKeyProbe WriteKeyText(EntryKeyText& out) const;
    // The same for the entry as it would be with texts as its identifier and title.
    EntryKeyProbe WriteKeyText(const RecordTexts& texts, EntryKeyText& out) const;
    virtual bool IsPrimary() const;
    // The record must lie wholly in memory the caller owns; returns its size.
    virtual int32_t Parse(const unsigned char* record, const TimeStamp& now);
    // Bounded: -1 (entry untouched) when the record does not lie wholly inside the
    // available bytes; otherwise Parse(record, now).
    int32_t Parse(const unsigned char* record, size_t available, const TimeStamp& now);
    // Parse without taking the texts: the entry's identifier and title stay as they were
    // and texts tells where the record's lie, for TakeTexts once the entry is kept.  The
    // record must stay in memory until then.  A reading parses every record so, and
    // copies the texts only of the new and changed ones.
    int32_t ParseFields(const unsigned char* record, const TimeStamp& now, RecordTexts& texts);
    void TakeTexts(const RecordTexts& texts);
    // IsEqual(filed) for the entry as it would be with texts taken.
    bool SameAs(const HarrisPlaylistEntry& filed, const RecordTexts& texts) const;
    // True when the entry with texts taken has filed's identifier, title, segment and
    // duration: the parts of the key text, so then both key texts are equal.
    bool SameKeyParts(const HarrisPlaylistEntry& filed, const RecordTexts& texts) const;
    // Keeps a plain record's bytes (the one just parsed, wholly in memory), so that a
    // later reading can tell by SameRecord that a record would parse to this entry;
    // an extended record keeps nothing.
    void KeepRecord(const unsigned char* record);
    // True when the plain record at record (wholly in memory) has the bytes kept by
    // KeepRecord and, placed against now, this entry's on-air moment: then it parses
    // to an entry IsEqual to this one.
    bool SameRecord(const unsigned char* record, const ReadingTime& time) const;

    const TimeStamp& OnAir() const { return m_onAir; }
    // OnAirFrames(OnAir()).
    int64_t OnAirFrameCount() const { return m_onAirFrames; }
    const TimeStamp& Duration() const { return m_duration; }
    int32_t Segment() const { return m_segment; }
    uint32_t StatusWord() const { return m_status; }
    uint32_t EventType() const { return m_eventType; }

private:
    TimeStamp m_onAir;
    int64_t m_onAirFrames;
    TimeStamp m_duration;
    int32_t m_segment;
    uint32_t m_status;
    uint32_t m_eventType;
    bool m_recordKept;               // m_record holds the plain record last taken
    // The kept record's on-air time of day as frames (its BCD parts in range), else -1.
    int32_t m_recordTimeOfDay;
    unsigned char m_record[LouthPlainRecordSize];
};
