// Record parsing, EntryKey and the entry store over byte records built here.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "HarrisEntryStore.h"
#include "HarrisPlaylistEntry.h"
#include "KelErrCapture.h"
#include "KelModuleLock.h"
#include "LouthTestSupport.h"

using namespace louthtest;

namespace {

// Takes year, month, day in reading order and reorders them for the TimeStamp constructor, which
// wants month, day, year. The rate is fixed at 30 frames a second, so frames here run from 0 to
// 29.
TimeStamp At(int y, int mo, int d, int h, int mi, int s = 0, int f = 0)
{
    return TimeStamp(mo, d, y, h, mi, s, f, 30);
}

// Holds the one reference that new gives and releases it when the test leaves the scope. The entry
// is declared before the size because members are initialised in declaration order and the size
// comes from calling Parse on that entry.
struct Parsed
{
    HarrisPlaylistEntry* e;
    int32_t size;
    explicit Parsed(const std::vector<unsigned char>& r, const TimeStamp& now = At(2002, 11, 14, 12, 0))
        : e(new HarrisPlaylistEntry), size(e->Parse(r.data(), r.size(), now)) {}
    ~Parsed() { e->Release(); }
    // The getter hands over a BSTR that the caller must free, so the text is copied into a
    // std::string before SysFreeString.
    std::string Id() { BSTR b; e->GetId(&b); std::string s = Narrow(b); SysFreeString(b); return s; }
    std::string Title() { BSTR b; e->GetTitle(&b); std::string s = Narrow(b); SysFreeString(b); return s; }
};

} // namespace

TEST(LouthRecord, PlainRecordFieldsAndLeapDay)
{
    KelErrCapture log;
    Event ev;
    ev.hour = 23; ev.minute = 59; ev.second = 59; ev.frame = 29;
    ev.segment = 12;
    ev.status = 0x0040;
    // The date of the result comes from the moment passed as now: 23:59:59.29 lies less than an
    // hour after 23:00, so it stays on 29 February.
    Parsed p(PlainRecord(ev), At(2004, 2, 29, 23, 0));
    EXPECT_EQ(104, p.size);
    __TR_Date d{};
    p.e->GetDateToAir(&d);
    EXPECT_EQ(2004, d.m_nYear); EXPECT_EQ(2, d.m_nMonth); EXPECT_EQ(29, d.m_nDay);
    __TR_TimeCode t{};
    p.e->GetOnAirTimeCode(&t);
    EXPECT_EQ(23, t.m_lHour); EXPECT_EQ(59, t.m_lMinute); EXPECT_EQ(59, t.m_lSecond); EXPECT_EQ(29, t.m_lFrame);
    LONG seg = 0;
    p.e->GetSegmentNumber(&seg);
    EXPECT_EQ(12, seg);
    EXPECT_EQ("A1", p.Id());
    EXPECT_EQ("NEWS", p.Title());
    // The log writes the status word in decimal, so 0x0040 reads 64, and one parse leaves this
    // line once.
    EXPECT_EQ(1u, log.CountLines("EventTitle: NEWS Id: A1 Status: 64\n"));
}

TEST(LouthRecord, MidnightRule)
{
    KelErrCapture log;
    // With now at 23:50, a time of 0:10 lies 23 h 40 min back and moves to the next day. 1:50 lies
    // exactly 22 h back and stays, which pins the comparison as strictly greater.
    struct { int h, m; int dayShift; } cases[] = {
        {0, 10, 1},    // more than 22 hours before now: next day
        {1, 50, 0},    // exactly 22 hours: current date
        {23, 55, 0},   // later than now
    };
    const TimeStamp now = At(2002, 11, 14, 23, 50);
    for (auto c : cases)
    {
        Event ev; ev.hour = c.h; ev.minute = c.m;
        Parsed p(PlainRecord(ev), now);
        EXPECT_EQ(now.dayNumber() + c.dayShift, p.e->OnAir().dayNumber()) << c.h << ":" << c.m;
    }
}

TEST(LouthRecord, SegmentDurationTypeAndTexts)
{
    KelErrCapture log;
    // 25 hours of duration normalize to one day and one hour, so the day number reads 1 and the
    // time code's hour reads 1, not 25.
    Event ev; ev.segment = -1; ev.dHour = 25; ev.dMinute = 0; ev.type = 2;
    // Three characters and 13 zero bytes make 16, the same width as the all-blank title further
    // down.
    ev.title = std::string("AB ") + std::string(13, '\0');
    Parsed p(PlainRecord(ev));
    LONG seg = 0;
    p.e->GetSegmentNumber(&seg);
    EXPECT_EQ(-1, seg);
    EXPECT_EQ(1, p.e->Duration().dayNumber());
    __TR_TimeCode t{};
    p.e->GetOnAirDuration(&t);
    EXPECT_EQ(1, t.m_lHour);
    // Preset to the other value, so a getter that wrote nothing would fail the check.
    __TR_EventType type = PrimaryEvent;
    p.e->GetType(&type);
    EXPECT_EQ(SecondaryEvent, type);
    EXPECT_FALSE(p.e->IsPrimary());
    EXPECT_EQ("AB ", p.Title());   // the zero byte stops the blank scan

    // With no zero byte in the field, the trailing blanks are stripped right down to an empty
    // title.
    Event blank; blank.title = std::string(16, ' ');
    Parsed q(PlainRecord(blank));
    EXPECT_EQ("", q.Title());
}

// Time and segment bytes are decoded as high nibble x 10 + low nibble, digits above 9
// included, and the on-air time carries as the stamp normalizes.
TEST(LouthRecord, BcdDigitsAboveNineAreSummed)
{
    KelErrCapture log;
    std::vector<unsigned char> r = PlainRecord(Event());
    // The on-air bytes run backwards: frame at 12, second at 13, minute at 14, hour at 15. 0x0A
    // gives 0 x 10 + 10.
    r[15] = 0x0A;                      // hour 10
    // 6 x 10 + 10 is 70 minutes, which carries one hour into the 10 above and leaves 10 minutes.
    r[14] = 0x6A;                      // minute 70: 11:10
    r[13] = 0x0F;                      // second 15
    r[12] = 0x00;
    r[50] = 0x1F;                      // segment 25
    // 10 x 10 + 0 is 100 minutes; the hour byte is zero, so the carry alone makes the 1 in 1:40.
    r[46] = 0xA0;                      // duration minute 100: 1:40
    Parsed p(r);
    __TR_TimeCode t{};
    p.e->GetOnAirTimeCode(&t);
    EXPECT_EQ(11, t.m_lHour); EXPECT_EQ(10, t.m_lMinute); EXPECT_EQ(15, t.m_lSecond);
    LONG seg = 0;
    p.e->GetSegmentNumber(&seg);
    EXPECT_EQ(25, seg);
    p.e->GetOnAirDuration(&t);
    EXPECT_EQ(1, t.m_lHour); EXPECT_EQ(40, t.m_lMinute);
}

TEST(LouthRecord, StatusMapping)
{
    KelErrCapture log;
    // Several words set more than one bit, so the order in which the bits are tested matters.
    // 0x0240 is Skipped, but with 0x0002 added, as in 0x0242, it is Running; 0x0040 alone is
    // Standby, but with 0x0080 added it is NotPlayed.
    struct { unsigned word; __TR_Status want; } cases[] = {
        {0x0003, Done}, {0x0242, Running}, {0x0240, Skipped}, {0x00C0, NotPlayed},
        {0x0040, Standby}, {0x0008, Running}, {0x0000, Pending}, {0x0010, Prerolled /* untouched */},
    };
    for (auto c : cases)
    {
        Event ev; ev.status = c.word;
        Parsed p(PlainRecord(ev));
        // Preset so that a word without a mapping can be told from Pending: for 0x0010 the call
        // still succeeds and this value must survive.
        __TR_Status s = Prerolled;
        EXPECT_EQ(KEL_S_OK, p.e->GetStatus(&s));
        EXPECT_EQ(c.want, s) << std::hex << c.word;
    }
}

TEST(LouthRecord, ExtendedKindsAndExtents)
{
    KelErrCapture log;
    Event ev;
    struct Case { unsigned kind; std::vector<std::string> blocks; int32_t size; const char* id; const char* title; };
    // Sizes add up as 107 bytes, plus a two-byte length and the text for each block: two blocks of
    // 2 and 3 give 107 + 4 + 5 = 116. With two or three blocks the first extends the id and the
    // second the title; a single block or a third one changes neither.
    Case cases[] = {
        {0x0000, {"XY", "abc"}, 116, "A1XY", "NEWSabc"},
        {0x00E0, {"", ""}, 111, "A1", "NEWS"},
        {0x0100, {"12345"}, 114, "A1", "NEWS"},
        {0x0300, {}, 107, "A1", "NEWS"},
        // Three blocks: 115 + L1 + L2 + L3, the word after the second block not read.
        {0x0200, {"XY", "abc", "zzzz"}, 115 + 2 + 3 + 4, "A1XY", "NEWSabc"},
        {0x0280, {"", "", ""}, 115, "A1", "NEWS"},
    };
    for (const Case& c : cases)
    {
        std::vector<unsigned char> r = ExtendedRecord(ev, c.kind, c.blocks);
        // Checks the builder first, since a record of the wrong length would make the parse
        // results below meaningless.
        ASSERT_EQ((size_t)c.size, r.size()) << std::hex << c.kind;
        Parsed p(r);
        EXPECT_EQ(c.size, p.size) << std::hex << c.kind;
        EXPECT_EQ(c.id, p.Id());
        EXPECT_EQ(c.title, p.Title());
        EXPECT_EQ(c.size, LouthRecordExtent(r.data(), r.size()));
        // One byte short anywhere up to the end: refused, nothing read past the end.
        for (size_t n = 0; n < r.size(); ++n)
        {
            // Each prefix gets its own buffer, so the bytes cut off are not lying behind it. At n
            // = 0 the vector is empty and data() may be null, and the answer must still be -1.
            std::vector<unsigned char> cut(r.begin(), r.begin() + n);
            EXPECT_EQ(-1, LouthRecordExtent(cut.data(), cut.size())) << std::hex << c.kind << " " << n;
        }
    }
}

TEST(LouthRecord, BoundedParseRefusesAndLeavesEntryAlone)
{
    KelErrCapture log;
    Event ev;
    std::vector<unsigned char> r = ExtendedRecord(ev, 0x0000, {"XY", "abc"});
    // Both bytes of the first length are set, giving 65535 in either byte order against a record
    // of 116 bytes.
    r[107] = 0xFF; r[108] = 0xFF;   // L1 runs far past the record
    HarrisPlaylistEntry* e = new HarrisPlaylistEntry;
    EXPECT_EQ(-1, e->Parse(r.data(), r.size(), At(2002, 11, 14, 12, 0)));
    EXPECT_EQ(-1, e->Segment());
    EXPECT_EQ(0u, log.Lines().size());
    e->Release();
}

TEST(LouthKey, TextIsTheFormatOfItsFields)
{
    // The key text must read exactly as "%s-%s-%d-%02d:%02d:%02d.%02d" would write it.
    KelErrCapture log;
    struct { const char* id; const char* title; int segment; int h, m, s, f; } cases[] = {
        {"A1", "NEWS", -1, 0, 30, 0, 0},   {"ID12345", "EVENING NEWS", 0, 0, 0, 0, 1},
        {"X", "", 12, 23, 59, 59, 29},     {"", "T", 99, 1, 2, 3, 4},
        {"N9", "A B", 7, 25, 0, 0, 0},     // a day of duration carries out of the hours
    };
    for (const auto& c : cases)
    {
        Event ev;
        ev.id = c.id;
        ev.title = c.title;
        ev.segment = c.segment;
        ev.dHour = c.h; ev.dMinute = c.m; ev.dSecond = c.s; ev.dFrame = c.f;
        Parsed p(PlainRecord(ev));
        __TR_TimeCode d;
        // The expected duration is read back from the entry rather than from the case, because 25
        // hours must appear in the key as 01: "N9-A B-7-01:00:00.00".
        p.e->GetOnAirDuration(&d);
        char want[256];
        std::snprintf(want, sizeof want, "%s-%s-%d-%02d:%02d:%02d.%02d", p.Id().c_str(), p.Title().c_str(),
                      c.segment, (int)d.m_lHour, (int)d.m_lMinute, (int)d.m_lSecond, (int)d.m_lFrame);
        EXPECT_STREQ(want, p.e->MakeKey().text.c_str());
    }
}

TEST(LouthKey, TextAndWindow)
{
    KelErrCapture log;
    Event ev;
    Parsed p(PlainRecord(ev));
    EntryKey k = p.e->MakeKey();
    EXPECT_STREQ("A1-NEWS--1-00:30:00.00", k.text.c_str());

    TimeStamp base = At(2002, 11, 14, 10, 0);
    // The window is open at both ends: 1 min 59 s 29 frames on either side of 10:00 matches, and
    // one frame more, exactly two minutes, does not.
    struct { TimeStamp other; const char* text; bool equal; } cases[] = {
        {At(2002, 11, 14, 10, 1, 59, 29), "A1-NEWS--1-00:30:00.00", true},
        {At(2002, 11, 14, 9, 58, 0, 1), "A1-NEWS--1-00:30:00.00", true},
        {At(2002, 11, 14, 10, 2, 0, 0), "A1-NEWS--1-00:30:00.00", false},
        {At(2002, 11, 14, 9, 58, 0, 0), "A1-NEWS--1-00:30:00.00", false},
        {base, "A1-NEWS--1-00:30:00.01", false},
        {base, "A1-NEWS--1-00:30:00.0", false},     // a text that is the start of the other
        {base, "A1-NEWS--1-00:30:00.000", false},
    };
    const EntryKey stored(KELString("A1-NEWS--1-00:30:00.00"), base);
    for (auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.text << " at " << c.other.hour() << ":" << c.other.minute());
        EXPECT_EQ(c.equal, stored == EntryKey(KELString(c.text), c.other));
        // The key looked for without being made gives the same answer, with its on-air
        // moment's frame count given and without.
        const EntryKeyProbe probe{c.text, std::strlen(c.text), EntryKeyTextHash(c.text, std::strlen(c.text)), c.other};
        EXPECT_EQ(c.equal, Matches(stored, probe));
        EntryKeyProbe counted = probe;
        counted.onAirFrames = OnAirFrames(c.other);
        // Makes sure the counted comparison is what runs next; an unknown count would quietly
        // repeat the check above.
        ASSERT_NE(OnAirFramesUnknown, counted.onAirFrames);
        EXPECT_EQ(c.equal, Matches(stored, counted));
    }

    // A key moved to another on-air moment is matched against that one, counted or not.
    EntryKey moved(KELString("A1-NEWS--1-00:30:00.00"), At(2002, 11, 14, 8, 0));
    moved.SetOnAir(base, OnAirFrames(base));
    EntryKey movedUncounted(KELString("A1-NEWS--1-00:30:00.00"), At(2002, 11, 14, 8, 0));
    movedUncounted.SetOnAir(base, OnAirFramesUnknown);
    for (auto& c : cases)
    {
        const EntryKeyProbe probe{c.text, std::strlen(c.text), EntryKeyTextHash(c.text, std::strlen(c.text)), c.other,
                                  OnAirFrames(c.other)};
        EXPECT_EQ(c.equal, Matches(moved, probe)) << c.text;
        EXPECT_EQ(c.equal, Matches(movedUncounted, probe)) << c.text;
    }

    // Stamps that cannot be counted take the stamp arithmetic: another frame rate, and a
    // day so far out that a count would wrap.
    EXPECT_EQ(OnAirFramesUnknown, OnAirFrames(TimeStamp(11, 14, 2002, 10, 0, 0, 0, 25)));
    TimeStamp farOut(30);
    // 720,000 hours are 30,000 days; 14 doublings multiply that by 16,384 to about 491 million
    // days, above the 1 << 28 (about 268 million) asserted below.
    farOut += TimeStamp(24 * 30000, 0, 0, 0, 30);   // 30,000 days of hours...
    for (int i = 0; i < 14; ++i)
        farOut += farOut;                           // ...doubled past any counted day
    ASSERT_GT(farOut.dayNumber(), 1 << 28);
    EXPECT_EQ(OnAirFramesUnknown, OnAirFrames(farOut));
    const EntryKey farKey(KELString("K"), farOut);
    // The fallback must keep the same window: one minute apart matches, two minutes apart does
    // not.
    TimeStamp nearFar(farOut);
    nearFar += TimeStamp(0, 1, 0, 0, 30);
    EXPECT_TRUE(Matches(farKey, EntryKeyProbe{"K", 1, EntryKeyTextHash("K", 1), nearFar, OnAirFrames(nearFar)}));
    TimeStamp pastFar(farOut);
    pastFar += TimeStamp(0, 2, 0, 0, 30);
    EXPECT_FALSE(Matches(farKey, EntryKeyProbe{"K", 1, EntryKeyTextHash("K", 1), pastFar, OnAirFrames(pastFar)}));

    // The window across midnight, both ways.
    const TimeStamp late = At(2002, 11, 14, 23, 59);
    // From 23:59 the first case is 1 min 59 s 29 frames later but on another date, so comparing
    // times of day without the day would get it wrong.
    struct { TimeStamp other; bool equal; } night[] = {
        {At(2002, 11, 15, 0, 0, 59, 29), true},
        {At(2002, 11, 15, 0, 1, 0, 0), false},
        {At(2002, 11, 14, 23, 57, 0, 1), true},
    };
    const EntryKey lateKey(KELString("K"), late);
    for (auto& c : night)
    {
        EXPECT_EQ(c.equal, lateKey == EntryKey(KELString("K"), c.other));
        EXPECT_EQ(c.equal, Matches(lateKey, EntryKeyProbe{"K", 1, EntryKeyTextHash("K", 1), c.other}));
        EXPECT_EQ(c.equal,
                  Matches(lateKey, EntryKeyProbe{"K", 1, EntryKeyTextHash("K", 1), c.other, OnAirFrames(c.other)}));
    }
}

TEST(LouthKey, IsEqualSeesEveryField)
{
    KelErrCapture log;
    Event a;
    Parsed p(PlainRecord(a)), q(PlainRecord(a));
    EXPECT_TRUE(p.e->IsEqual(*q.e));
    // The status is not part of the key text, yet IsEqual must see it. The one-frame shift below
    // likewise lies inside the key's two-minute window but still makes the entries unequal.
    Event b = a; b.status = 2;
    Parsed r(PlainRecord(b));
    EXPECT_FALSE(p.e->IsEqual(*r.e));
    Event c = a; c.frame = 1;
    Parsed s(PlainRecord(c));
    EXPECT_FALSE(p.e->IsEqual(*s.e));
}

TEST(LouthStore, CompareUpdateRemoveAndRelease)
{
    KelErrCapture log;
    // Taken before any entry exists; the inner block then ends the store's life before the count
    // is compared, so an entry left unreleased would show.
    LONG before = KelModuleLockCount();
    {
        HarrisEntryStore store;
        Event ev;
        HarrisPlaylistEntry* a = new HarrisPlaylistEntry;
        a->Parse(PlainRecord(ev).data(), At(2002, 11, 14, 12, 0));
        HarrisPlaylistEntry* same = new HarrisPlaylistEntry;
        same->Parse(PlainRecord(ev).data(), At(2002, 11, 14, 12, 0));
        ev.status = 0x0010;
        HarrisPlaylistEntry* other = new HarrisPlaylistEntry;
        other->Parse(PlainRecord(ev).data(), At(2002, 11, 14, 12, 0));

        // CompareEntry answers -1 for a number not filed, 0 for equal contents and -2 for
        // different ones.
        EXPECT_EQ(-1, store.CompareEntry(7, a));
        __TR_Status st = Prerolled;
        EXPECT_FALSE(store.GetEntryStatus(7, &st));
        EXPECT_EQ(0, store.Update(7, a));
        EXPECT_EQ(0, store.CompareEntry(7, same));
        EXPECT_EQ(-2, store.CompareEntry(7, other));
        // A number already filed is refused, and the entry stays the caller's: the same pointer is
        // filed under 1 further down.
        EXPECT_THROW(store.Update(7, same), VunException);
        EXPECT_THROW(store.GetEntry(8), VunException);

        // Update took over the reference from new without adding one. This makes two, Remove drops
        // it to one, and the Release below ends the entry.
        a->AddRef();
        EXPECT_EQ(0, store.Remove(7));
        EXPECT_EQ(1, a->RefCount());   // the store gave back its reference
        // Removing a number that is no longer there is not an error and returns 0 as well.
        EXPECT_EQ(0, store.Remove(7));
        a->Release();

        store.Update(1, same);
        store.Update(2, other);
        EXPECT_TRUE(store.GetEntryStatus(2, &st));
        EXPECT_EQ(Prerolled, st);      // 0x0010 has no mapping: output untouched
    }
    EXPECT_EQ(before, KelModuleLockCount());   // the destructor released both
}

// Numbers filed, replaced and removed in any order are each found under their own
// number, whatever was asked for before.
TEST(LouthStore, NumbersInAnyOrder)
{
    KelErrCapture log;
    LONG before = KelModuleLockCount();
    {
        HarrisEntryStore store;
        // Holds bare pointers for comparison and owns no references; the store does once Update
        // has taken them.
        std::map<int32_t, HarrisPlaylistEntry*> filed;
        auto make = [](int32_t n) {
            Event ev;
            ev.id = "E" + std::to_string(n);
            HarrisPlaylistEntry* e = new HarrisPlaylistEntry;
            e->Parse(PlainRecord(ev).data(), At(2002, 11, 14, 12, 0));
            return e;
        };
        for (int32_t n : {5, 2, 9, 0, 7, 3, 8})
        {
            filed[n] = make(n);
            store.Update(n, filed[n]);
        }
        store.Remove(2);
        // Remove gave up the entry's last reference, so the pointer kept here must go too.
        filed.erase(2);
        HarrisPlaylistEntry* again = make(9);
        EXPECT_TRUE(store.Replace(9, again));
        filed[9] = again;
        // A failed Replace must not take a reference: this entry is already filed under 9 with its
        // single one.
        EXPECT_FALSE(store.Replace(4, again));
        // Just filed numbers may appear here, since operator[] on the map would add a null entry
        // for a missing one and upset the count checked at the end.
        for (int32_t n : {8, 0, 9, 9, 3, 5, 7, 0, 8})   // lookups out of order and repeated
            EXPECT_EQ(filed[n], store.GetEntry(n)) << n;
        // Covers both ends, the gaps between filed numbers, the removed 2 and the 4 that Replace
        // refused.
        for (int32_t n : {-1, 1, 2, 4, 6, 10})
        {
            EXPECT_FALSE(store.Contains(n)) << n;
            EXPECT_EQ(-1, store.CompareEntry(n, again)) << n;
        }
        // Seven filed less one removed leaves six; the replacement of 9 does not change the count.
        EXPECT_EQ((int32_t)filed.size(), store.Count());
    }
    EXPECT_EQ(before, KelModuleLockCount());
}
