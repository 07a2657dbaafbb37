#include "HarrisPlaylistEntry.h"

#include <cstring>

#include "KelErr.h"

namespace {

const int32_t kFps = 30;
const int32_t kPlainSize = LouthPlainRecordSize;
const int32_t kExtendedHead = 3;
const int32_t kExtendedBase = kExtendedHead + kPlainSize;   // 107

enum ExtensionRow { RowTwoBlocks, RowOneBlock, RowThreeBlocks, RowNone };

ExtensionRow RowOf(unsigned kind)
{
    switch (kind)
    {
    case 0x0000: case 0x0080: case 0x0085: case 0x00A0: case 0x00A4:
    case 0x00A5: case 0x00B0: case 0x00B1: case 0x00B5: case 0x00E0:
        return RowTwoBlocks;
    case 0x0100: case 0x0180: case 0x0185: case 0x01A0:
        return RowOneBlock;
    case 0x0200: case 0x0280:
        return RowThreeBlocks;
    default:
        return RowNone;
    }
}

inline unsigned U16(const unsigned char* p) { return unsigned(p[0]) | (unsigned(p[1]) << 8); }

inline int32_t Bcd(unsigned char b) { return (b >> 4) * 10 + (b & 0x0F); }

// At most n bytes, ended early by a zero byte; trailing blanks of the field cut, the
// scan from the field's last byte stopping at the first byte that is not a blank.  The
// text's length; its characters are the field's first ones.
size_t FixedLength(const unsigned char* field, size_t n)
{
    const void* zero = std::memchr(field, 0, n);
    size_t len = zero ? (size_t)(static_cast<const unsigned char*>(zero) - field) : n;
    size_t end = n;
    while (end > 0 && field[end - 1] == ' ')
        --end;
    return end < len ? end : len;
}

// FixedLength for the fixed fields (N a multiple of 8): the zero byte found a word at a
// time.  In a word loaded little-endian, the lowest byte flagged by the test is the
// first zero byte (a false flag only ever lies above a true one).
template <size_t N>
inline size_t FieldLength(const unsigned char* field)
{
    size_t len = N;
    for (size_t i = 0; i < N; i += 8)
    {
        uint64_t w;
        std::memcpy(&w, field + i, 8);
        const uint64_t zero = (w - 0x0101010101010101ull) & ~w & 0x8080808080808080ull;
        if (zero)
        {
            len = i + (size_t)(__builtin_ctzll(zero) >> 3);
            break;
        }
    }
    size_t end = N;
    while (end > 0 && field[end - 1] == ' ')
        --end;
    return end < len ? end : len;
}

inline const char* Chars(const unsigned char* p) { return reinterpret_cast<const char*>(p); }

const TimeStamp kWindow(0, 2, 0, 0, kFps);
const TimeStamp kNextDayAfter(22, 0, 0, 0, kFps);
const TimeStamp kOneDay(24, 0, 0, 0, kFps);

// A stamp whose parts are all in range, as a count of frames; false when a part is out
// of range or the day number so large that the stamp arithmetic would wrap.
inline bool Frames(const TimeStamp& t, int64_t& frames)
{
    if (t.framesPerSecond() != kFps || (unsigned)t.hour() > 23u || (unsigned)t.minute() > 59u
        || (unsigned)t.second() > 59u || (unsigned)t.frame() >= (unsigned)kFps
        || t.dayNumber() > (1 << 28) || t.dayNumber() < -(1 << 28))
        return false;
    frames = (((int64_t)t.dayNumber() * 24 + t.hour()) * 60 + t.minute()) * 60 + t.second();
    frames = frames * kFps + t.frame();
    return true;
}

} // namespace

int64_t OnAirFrames(const TimeStamp& t)
{
    int64_t frames;
    return Frames(t, frames) ? frames : OnAirFramesUnknown;
}

// On normalized stamps the stamp ordering is that of their frame counts, so the window
// is two subtractions; other stamps take the stamp arithmetic.
bool InsideWindow(const TimeStamp& stored, const TimeStamp& wanted)
{
    int64_t s, w;
    if (Frames(stored, s) && Frames(wanted, w))
    {
        const int64_t window = 2 * 60 * kFps;
        return s - window < w && w < s + window;
    }
    TimeStamp low(stored);
    low -= kWindow;
    TimeStamp high(stored);
    high += kWindow;
    return low < wanted && wanted < high;
}

namespace {

// The day number that the calendar constructor gives now's date, converted once per day
// and thread: every record of a reading is placed on the same day.
struct Today
{
    int32_t dayNumber = 0;
    int32_t onAirDay = 0;
    bool known = false;
};

int32_t OnAirDayOf(int32_t nowDay)
{
    static thread_local Today today;
    if (!today.known || today.dayNumber != nowDay)
    {
        today.onAirDay = calendarDayNumber(nowDay);
        today.dayNumber = nowDay;
        today.known = true;
    }
    return today.onAirDay;
}

} // namespace

namespace {
// The hash of a key text from its first and last eight bytes (as loaded from memory)
// and its length.
inline uint32_t MixKeyWords(uint64_t head, uint64_t tail, size_t n)
{
    uint64_t h = (head ^ 0x9E3779B97F4A7C15ull) * 0xFF51AFD7ED558CCDull;
    h ^= (tail + n) * 0xC4CEB9FE1A85EC53ull;
    h ^= h >> 31;
    h *= 0xBF58476D1CE4E5B9ull;
    return (uint32_t)(h >> 32);
}
} // namespace

uint32_t EntryKeyTextHash(const char* p, size_t n)
{
    // It only has to tell apart the few dozen keys of one list, and equal texts always
    // agree: the length, the first eight bytes (the identifier) and the last eight (the
    // duration) are mixed, the rest is left to the comparison of the texts.  These
    // words are what a reading has at hand before the text is written, so that its
    // hash does not wait for the text's bytes to be stored and loaded again.
    uint64_t head = 0, tail = 0;
    if (n >= 8)
    {
        std::memcpy(&head, p, 8);
        std::memcpy(&tail, p + n - 8, 8);
    }
    else
        std::memcpy(&head, p, n);
    return MixKeyWords(head, tail, n);
}

namespace {
uint32_t HashText(const char* p)
{
    return EntryKeyTextHash(p, std::strlen(p));
}
} // namespace

EntryKey::EntryKey()
    : onAir(kFps), m_hash(HashText("")), m_length(0), m_onAirFrames(::OnAirFrames(onAir))
{
}

EntryKey::EntryKey(const KELString& t, const TimeStamp& a)
    : text(t), onAir(a), m_hash(HashText(t.c_str())), m_length((size_t)text.length()),
      m_onAirFrames(::OnAirFrames(onAir))
{
}

EntryKey::EntryKey(const KELString& t, const TimeStamp& a, uint32_t textHash)
    : text(t), onAir(a), m_hash(textHash), m_length((size_t)text.length()), m_onAirFrames(::OnAirFrames(onAir))
{
}

bool operator==(const EntryKey& stored, const EntryKey& wanted)
{
    // The text decides most comparisons; the window is computed only for equal texts.
    if (stored.TextHash() != wanted.TextHash() || !(stored.text == wanted.text))
        return false;
    return InsideWindow(stored.onAir, stored.OnAirFrames(), wanted.onAir, wanted.OnAirFrames());
}

char* EntryKeyText::Reserve(size_t length)
{
    if (length + 1 <= sizeof m_local)
        m_text = m_local;
    else
    {
        m_heap.assign(length + 1, '\0');
        m_text = &m_heap[0];
    }
    return m_text;
}

int32_t LouthRecordExtent(const unsigned char* record, size_t available)
{
    if (!record || available < 1)
        return -1;
    if (record[0] != 1)
        return available >= (size_t)kPlainSize ? kPlainSize : -1;
    if (available < (size_t)kExtendedBase)
        return -1;
    ExtensionRow row = RowOf(U16(record + 1));
    if (row == RowNone)
        return kExtendedBase;
    // Each block: its 16-bit length must be there before it is read, and its bytes
    // before the next length.  size_t arithmetic: no sum here can wrap.
    size_t at = kExtendedBase;
    int blocks = row == RowOneBlock ? 1 : 2;
    for (int i = 0; i < blocks; ++i)
    {
        if (available < at + 2)
            return -1;
        at += 2 + U16(record + at);
    }
    if (row == RowThreeBlocks)
    {
        at += 2;   // the word between the second block and L3
        if (available < at + 2)
            return -1;
        at += 2 + U16(record + at);
    }
    return at <= available ? (int32_t)at : -1;
}

HarrisPlaylistEntry::HarrisPlaylistEntry()
    : m_onAir(kFps), m_onAirFrames(OnAirFrames(m_onAir)), m_duration(kFps), m_segment(-1), m_status(0),
      m_eventType(0), m_recordKept(false), m_recordTimeOfDay(-1)
{
}

HarrisPlaylistEntry::~HarrisPlaylistEntry() {}

int32_t HarrisPlaylistEntry::Parse(const unsigned char* record, size_t available, const TimeStamp& now)
{
    if (LouthRecordExtent(record, available) < 0)
        return -1;
    return Parse(record, now);
}

int32_t HarrisPlaylistEntry::Parse(const unsigned char* record, const TimeStamp& now)
{
    RecordTexts texts;
    const int32_t size = ParseFields(record, now, texts);
    TakeTexts(texts);
    return size;
}

std::string RecordTexts::Text::Joined() const
{
    std::string s(field, fieldLength);
    s.append(extension, extensionLength);
    return s;
}

void HarrisPlaylistEntry::TakeTexts(const RecordTexts& texts)
{
    m_title.Assign(texts.title.field, texts.title.fieldLength);
    if (texts.title.extensionLength)
        m_title.Append(texts.title.extension, texts.title.extensionLength);
    m_idText.Assign(texts.id.field, texts.id.fieldLength);
    if (texts.id.extensionLength)
        m_idText.Append(texts.id.extension, texts.id.extensionLength);
}

namespace {
// Equal to the frame, day included.
inline bool SameStamp(const TimeStamp& a, const TimeStamp& b)
{
    return a.dayNumber() == b.dayNumber() && a.hour() == b.hour() && a.minute() == b.minute()
        && a.second() == b.second() && a.frame() == b.frame();
}

// The on-air moment of the plain record (or an extended record's plain part) at r, and
// its frame count (OnAirFrames) in frames.
TimeStamp OnAirOf(const unsigned char* r, const TimeStamp& now, int64_t& frames)
{
    // On now's date, as the calendar constructor would place it.
    TimeStamp onAir = TimeStamp::OnDay(OnAirDayOf(now.dayNumber()), Bcd(r[15]), Bcd(r[14]), Bcd(r[13]), Bcd(r[12]), kFps);
    // An on-air time more than 22 hours before now belongs to the next day.
    int64_t onAirFrames, nowFrames;
    if (Frames(onAir, onAirFrames) && Frames(now, nowFrames))
    {
        // Both stamps in range: their difference in frames orders as the stamps do.
        if (onAirFrames < nowFrames && nowFrames - onAirFrames > (int64_t)22 * 3600 * kFps)
        {
            onAir = TimeStamp::OnDay(onAir.dayNumber() + 1, onAir.hour(), onAir.minute(), onAir.second(),
                                     onAir.frame(), kFps);
            frames = OnAirFrames(onAir);   // the next day may lie past the counted days
        }
        else
            frames = onAirFrames;
        return onAir;
    }
    if (onAir < now && (now - onAir) > kNextDayAfter)
        onAir += kOneDay;
    frames = OnAirFrames(onAir);
    return onAir;
}
} // namespace

ReadingTime::ReadingTime(const TimeStamp& t) : now(t), onAirDay(OnAirDayOf(t.dayNumber())), nowFrames(0)
{
    inRange = Frames(now, nowFrames) && onAirDay <= (1 << 28) && onAirDay >= -(1 << 28);
}

bool HarrisPlaylistEntry::SameRecord(const unsigned char* record, const ReadingTime& time) const
{
    // Every field but the on-air moment depends on the record's bytes alone.
    if (!m_recordKept || record[0] == 1 || std::memcmp(record, m_record, kPlainSize) != 0)
        return false;
    if (time.inRange && m_recordTimeOfDay >= 0 && m_onAirFrames != OnAirFramesUnknown)
    {
        // OnAirOf's counted branch, with now's part worked out once and the record's
        // time of day taken when it was kept.  The day placed is counted (inRange), so
        // equal counts are equal stamps.
        const int64_t frames = (int64_t)time.onAirDay * (24 * 3600 * kFps) + m_recordTimeOfDay;
        const bool nextDay = frames < time.nowFrames && time.nowFrames - frames > (int64_t)22 * 3600 * kFps;
        return m_onAirFrames == frames + (nextDay ? (int64_t)24 * 3600 * kFps : 0);
    }
    int64_t frames;
    return SameStamp(OnAirOf(record, time.now, frames), m_onAir);
}

void HarrisPlaylistEntry::KeepRecord(const unsigned char* record)
{
    if (record[0] == 1)
        m_recordKept = false;   // extended records are parsed every time
    else
    {
        std::memcpy(m_record, record, kPlainSize);
        m_recordKept = true;
        const int32_t h = Bcd(record[15]), m = Bcd(record[14]), s = Bcd(record[13]), f = Bcd(record[12]);
        m_recordTimeOfDay = h <= 23 && m <= 59 && s <= 59 && f < kFps ? ((h * 60 + m) * 60 + s) * kFps + f : -1;
    }
}

int32_t HarrisPlaylistEntry::ParseFields(const unsigned char* record, const TimeStamp& now, RecordTexts& texts)
{
    const bool extended = record[0] == 1;
    const unsigned char* r = extended ? record + kExtendedHead : record;
    int32_t size = extended ? kExtendedBase : kPlainSize;

    texts.title = RecordTexts::Text{Chars(r + 24), FieldLength<16>(r + 24), "", 0};
    texts.id = RecordTexts::Text{Chars(r + 16), FieldLength<8>(r + 16), "", 0};

    m_onAir = OnAirOf(r, now, m_onAirFrames);
    m_duration = TimeStamp(Bcd(r[47]), Bcd(r[46]), Bcd(r[45]), Bcd(r[44]), kFps);
    m_segment = r[50] == 0xFF ? -1 : Bcd(r[50]);
    m_status = U16(r + 62);
    m_eventType = r[0];

    if (extended)
    {
        ExtensionRow row = RowOf(U16(record + 1));
        if (row == RowTwoBlocks || row == RowThreeBlocks)
        {
            unsigned l1 = U16(record + 107);
            texts.id.extension = Chars(record + 109);
            texts.id.extensionLength = FixedLength(record + 109, l1);
            unsigned l2 = U16(record + 109 + l1);
            texts.title.extension = Chars(record + 111 + l1);
            texts.title.extensionLength = FixedLength(record + 111 + l1, l2);
            size = 111 + l1 + l2;
            if (row == RowThreeBlocks)
            {
                unsigned l3 = U16(record + 113 + l1 + l2);
                size = 115 + l1 + l2 + l3;
            }
        }
        else if (row == RowOneBlock)
        {
            size = 109 + U16(record + 107);
        }
    }

    KEL_TRACE("EventTitle: %s Id: %s Status: %d\n", texts.title.Joined().c_str(), texts.id.Joined().c_str(),
              (int)m_status);
    return size;
}

bool HarrisPlaylistEntry::IsPrimary() const { return m_eventType == 0; }

namespace {

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
const bool kLittleEndian = true;
#else
const bool kLittleEndian = false;
#endif

const char kTwoDigits[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Decimal as printf's %d, or %02d with width 2; returns the end of what it wrote.
char* PutNumber(char* out, long value, int width)
{
    if (value >= 0 && value < 100 && width <= 2)
    {
        // The parts of a duration and most segments.
        const char* two = kTwoDigits + 2 * value;
        if (value >= 10 || width == 2)
            *out++ = two[0];
        *out++ = two[1];
        return out;
    }
    char digits[24];
    int n = 0;
    unsigned long v = value < 0 ? 0ul - (unsigned long)value : (unsigned long)value;
    do
    {
        digits[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    if (value < 0)
        *out++ = '-';
    for (int pad = n; pad < width; ++pad)
        *out++ = '0';
    while (n)
        *out++ = digits[--n];
    return out;
}

char* PutText(char* out, const RecordTexts::Text& text)
{
    std::memcpy(out, text.field, text.fieldLength);
    out += text.fieldLength;
    if (text.extensionLength)
        std::memcpy(out, text.extension, text.extensionLength);
    return out + text.extensionLength;
}

// The parts of a time code in range, as %02d:%02d:%02d.%02d writes them.
inline char* PutTwo(char* out, int32_t value)
{
    if ((uint32_t)value < 100u)
    {
        std::memcpy(out, kTwoDigits + 2 * value, 2);
        return out + 2;
    }
    return PutNumber(out, (long)value, 2);
}

} // namespace

EntryKeyProbe HarrisPlaylistEntry::WriteKeyText(EntryKeyText& out) const
{
    const RecordTexts texts = {{m_idText.c_str(), (size_t)m_idText.Length(), "", 0},
                               {m_title.c_str(), (size_t)m_title.Length(), "", 0}};
    return WriteKeyText(texts, out);
}

EntryKeyProbe HarrisPlaylistEntry::WriteKeyText(const RecordTexts& texts, EntryKeyText& out) const
{
    // The text of "%s-%s-%d-%02d:%02d:%02d.%02d" (identifier, title, segment, duration),
    // written by hand: this runs for every record of every reading.  Room: both texts,
    // four separators, and at most 11 characters for each of the five numbers.
    char* p = out.Reserve(texts.id.Length() + texts.title.Length() + 4 + 5 * 11);
    char* const start = p;
    // The hash's words taken from where the text is made, where they can be: an
    // identifier field of eight characters is the head, and minutes, seconds and frames
    // of two digits each are the tail.  Little-endian loads, as the hash makes them.
    uint64_t head = 0;
    const bool headKnown = kLittleEndian && texts.id.fieldLength >= 8;
    if (headKnown)
        std::memcpy(&head, texts.id.field, 8);
    p = PutText(p, texts.id);
    *p++ = '-';
    p = PutText(p, texts.title);
    *p++ = '-';
    if ((uint32_t)m_segment < 10u)
        *p++ = (char)('0' + m_segment);
    else
        p = PutNumber(p, (long)m_segment, 0);
    *p++ = '-';
    p = PutTwo(p, m_duration.hour());
    *p++ = ':';
    uint64_t tail = 0;
    const bool tailKnown = kLittleEndian && (uint32_t)m_duration.minute() < 100u
                        && (uint32_t)m_duration.second() < 100u && (uint32_t)m_duration.frame() < 100u;
    if (tailKnown)
    {
        // "MM:SS.FF" as one word.
        uint16_t mm, ss, ff;
        std::memcpy(&mm, kTwoDigits + 2 * m_duration.minute(), 2);
        std::memcpy(&ss, kTwoDigits + 2 * m_duration.second(), 2);
        std::memcpy(&ff, kTwoDigits + 2 * m_duration.frame(), 2);
        tail = uint64_t(mm) | uint64_t(':') << 16 | uint64_t(ss) << 24 | uint64_t('.') << 40 | uint64_t(ff) << 48;
        std::memcpy(p, &tail, 8);
        p += 8;
    }
    else
    {
        p = PutTwo(p, m_duration.minute());
        *p++ = ':';
        p = PutTwo(p, m_duration.second());
        *p++ = '.';
        p = PutTwo(p, m_duration.frame());
    }
    *p = '\0';
    const size_t length = (size_t)(p - start);
    out.SetLength(length);
    const uint32_t hash = headKnown && tailKnown ? MixKeyWords(head, tail, length) : EntryKeyTextHash(start, length);
    return EntryKeyProbe{start, length, hash, m_onAir, m_onAirFrames};
}

EntryKey HarrisPlaylistEntry::MakeKey() const
{
    EntryKeyText text;
    EntryKeyProbe probe = WriteKeyText(text);
    return EntryKey(KELString(probe.text, (int)probe.length), m_onAir, probe.hash);
}

namespace {
// The string library's Compare giving 0, taking the short way for texts of equal bytes.
bool SameText(const String& a, const String& b)
{
    if (a.str() == b.str())
        return true;
    return a.Compare(b) == 0;
}
} // namespace

bool HarrisPlaylistEntry::SameAs(const HarrisPlaylistEntry& filed, const RecordTexts& texts) const
{
    // IsEqual's order, the texts compared where they lie in the record.
    return m_status == filed.m_status && m_segment == filed.m_segment && m_eventType == filed.m_eventType
        && SameStamp(m_onAir, filed.m_onAir) && SameStamp(m_duration, filed.m_duration)
        && texts.title.Equals(filed.m_title.str()) && texts.id.Equals(filed.m_idText.str());
}

bool HarrisPlaylistEntry::SameKeyParts(const HarrisPlaylistEntry& filed, const RecordTexts& texts) const
{
    // The duration's parts as the key text writes them (not its day).
    return m_segment == filed.m_segment && m_duration.hour() == filed.m_duration.hour()
        && m_duration.minute() == filed.m_duration.minute() && m_duration.second() == filed.m_duration.second()
        && m_duration.frame() == filed.m_duration.frame() && texts.id.Equals(filed.m_idText.str())
        && texts.title.Equals(filed.m_title.str());
}

bool HarrisPlaylistEntry::IsEqual(const HarrisPlaylistEntry& other) const
{
    // The numbers first, the texts last: a changed event mostly differs in its status.
    return m_status == other.m_status && m_segment == other.m_segment && m_eventType == other.m_eventType
        && m_onAir == other.m_onAir && m_duration == other.m_duration
        && SameText(m_title, other.m_title) && SameText(m_idText, other.m_idText);
}

HRESULT STDMETHODCALLTYPE HarrisPlaylistEntry::GetSegmentNumber(LONG* pSegNum)
{
    if (!pSegNum)
        return E_POINTER;
    *pSegNum = m_segment;
    return KEL_S_OK;
}

HRESULT STDMETHODCALLTYPE HarrisPlaylistEntry::GetStatus(__TR_Status* status)
{
    if (!status)
        return E_POINTER;
    const uint32_t s = m_status;
    if (s == 0)
        *status = Pending;
    else if (s & 0x0001)
        *status = Done;
    else if (s & 0x0002)
        *status = Running;
    else if (s & 0x0200)
        *status = Skipped;
    else if (s & 0x0080)
        *status = NotPlayed;
    else if (s & 0x0040)
        *status = Standby;
    else if (s == 0x0008)
        *status = Running;
    // Any other word has no mapping: the caller's variable stays as it was.
    return KEL_S_OK;
}

HRESULT STDMETHODCALLTYPE HarrisPlaylistEntry::GetType(__TR_EventType* type)
{
    if (!type)
        return E_POINTER;
    *type = IsPrimary() ? PrimaryEvent : SecondaryEvent;
    return KEL_S_OK;
}

HRESULT STDMETHODCALLTYPE HarrisPlaylistEntry::GetOnAirTimeCode(__TR_TimeCode* pTime)
{
    if (!pTime)
        return E_POINTER;
    pTime->m_lHour = m_onAir.hour();
    pTime->m_lMinute = m_onAir.minute();
    pTime->m_lSecond = m_onAir.second();
    pTime->m_lFrame = m_onAir.frame();
    return KEL_S_OK;
}

HRESULT STDMETHODCALLTYPE HarrisPlaylistEntry::GetOnAirDuration(__TR_TimeCode* pTime)
{
    if (!pTime)
        return E_POINTER;
    pTime->m_lHour = m_duration.hour();
    pTime->m_lMinute = m_duration.minute();
    pTime->m_lSecond = m_duration.second();
    pTime->m_lFrame = m_duration.frame();
    return KEL_S_OK;
}

HRESULT STDMETHODCALLTYPE HarrisPlaylistEntry::GetDateToAir(__TR_Date* pDate)
{
    if (!pDate)
        return E_POINTER;
    int32_t y, m, d;
    calendarDate(m_onAir.dayNumber(), y, m, d);
    pDate->m_nYear = y;
    pDate->m_nMonth = m;
    pDate->m_nDay = d;
    return KEL_S_OK;
}
