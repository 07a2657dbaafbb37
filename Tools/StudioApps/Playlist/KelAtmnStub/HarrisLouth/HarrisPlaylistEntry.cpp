#include "HarrisPlaylistEntry.h"

#include <cstring>

#include "KelErr.h"

namespace {

const int32_t kFps = 30;
const int32_t kPlainSize = 104;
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
// scan from the field's last byte stopping at the first byte that is not a blank.
KELString FixedText(const unsigned char* field, size_t n)
{
    size_t len = 0;
    while (len < n && field[len] != 0)
        ++len;
    size_t end = n;
    while (end > 0 && field[end - 1] == ' ')
        --end;
    if (end < len)
        len = end;
    return KELString(reinterpret_cast<const char*>(field), (int)len);
}

void Append(String& to, const KELString& text)
{
    to += text.c_str();
}

} // namespace

namespace {
uint32_t HashText(const char* p)
{
    uint32_t h = 2166136261u;   // FNV-1a
    for (; *p; ++p)
        h = (h ^ (unsigned char)*p) * 16777619u;
    return h;
}
} // namespace

EntryKey::EntryKey() : onAir(kFps), m_hash(HashText("")) {}

EntryKey::EntryKey(const KELString& t, const TimeStamp& a) : text(t), onAir(a), m_hash(HashText(t.c_str())) {}

bool operator==(const EntryKey& stored, const EntryKey& wanted)
{
    // The text decides most comparisons; the window is computed only for equal texts.
    if (stored.TextHash() != wanted.TextHash() || !(stored.text == wanted.text))
        return false;
    const TimeStamp window(0, 2, 0, 0, kFps);
    TimeStamp low(stored.onAir);
    low -= window;
    TimeStamp high(stored.onAir);
    high += window;
    return low < wanted.onAir && wanted.onAir < high;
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
    : m_onAir(kFps), m_duration(kFps), m_segment(-1), m_status(0), m_eventType(0)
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
    const bool extended = record[0] == 1;
    const unsigned char* r = extended ? record + kExtendedHead : record;
    int32_t size = extended ? kExtendedBase : kPlainSize;

    m_title = FixedText(r + 24, 16).c_str();
    m_idText = FixedText(r + 16, 8).c_str();

    int32_t year, month, day;
    calendarDate(now.dayNumber(), year, month, day);
    m_onAir = TimeStamp(month, day, year,
                        Bcd(r[15]), Bcd(r[14]), Bcd(r[13]), Bcd(r[12]), kFps);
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
            Append(m_idText, FixedText(record + 109, l1));
            unsigned l2 = U16(record + 109 + l1);
            Append(m_title, FixedText(record + 111 + l1, l2));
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

    // An on-air time more than 22 hours before now belongs to the next day.
    if (m_onAir < now && (now - m_onAir) > TimeStamp(22, 0, 0, 0, kFps))
        m_onAir += TimeStamp(24, 0, 0, 0, kFps);

    KEL_TRACE("EventTitle: %s Id: %s Status: %d\n", m_title.c_str(), m_idText.c_str(), (int)m_status);
    return size;
}

bool HarrisPlaylistEntry::IsPrimary() const { return m_eventType == 0; }

namespace {

// Decimal as printf's %d, or %02d with width 2.
void AppendNumber(std::string& out, long value, int width)
{
    char digits[24];
    int n = 0;
    unsigned long v = value < 0 ? 0ul - (unsigned long)value : (unsigned long)value;
    do
    {
        digits[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    if (value < 0)
        out += '-';
    for (int pad = n; pad < width; ++pad)
        out += '0';
    while (n)
        out += digits[--n];
}

} // namespace

EntryKey HarrisPlaylistEntry::MakeKey() const
{
    // The text of "%s-%s-%d-%02d:%02d:%02d.%02d" (identifier, title, segment, duration),
    // built by hand: this runs for every record of every reading.
    std::string text;
    text.reserve(64);
    text += m_idText.c_str();
    text += '-';
    text += m_title.c_str();
    text += '-';
    AppendNumber(text, (long)m_segment, 0);
    text += '-';
    AppendNumber(text, (long)m_duration.hour(), 2);
    text += ':';
    AppendNumber(text, (long)m_duration.minute(), 2);
    text += ':';
    AppendNumber(text, (long)m_duration.second(), 2);
    text += '.';
    AppendNumber(text, (long)m_duration.frame(), 2);
    return EntryKey(KELString(text.c_str(), (int)text.size()), m_onAir);
}

bool HarrisPlaylistEntry::IsEqual(const HarrisPlaylistEntry& other) const
{
    return m_title.Compare(other.m_title) == 0 && m_idText.Compare(other.m_idText) == 0
        && m_onAir == other.m_onAir && m_duration == other.m_duration
        && m_segment == other.m_segment && m_status == other.m_status
        && m_eventType == other.m_eventType;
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
