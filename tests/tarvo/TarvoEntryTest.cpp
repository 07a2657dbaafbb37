// Schedule line parsing and the on-air window, in the zone the test run is given
// (TZ, with TARVO_ZONE naming the case: utc, east, west, dst).
#include <cstdlib>
#include <string>

#include "TarvoPlaylistEntry.h"
#include "TarvoTestSupport.h"


using namespace tarvotest;

namespace
{
std::string Zone()
{
    const char* z = std::getenv("TARVO_ZONE");
    return z ? z : "";
}

// Minutes east of UTC for the fixed-offset cases; false for others.
bool ZoneOffset(int* minutes)
{
    std::string z = Zone();
    if (z == "utc")
        *minutes = 0;
    else if (z == "east")
        *minutes = 60;
    else if (z == "west")
        *minutes = -300;
    else
        return false;
    return true;
}

struct Parsed
{
    TarvoPlaylistEntry* e;
    bool ok;
    Parsed(const std::string& line, const TarvoClock& clock) : e(new TarvoPlaylistEntry()), ok(e->ParseLine(line.c_str(), clock)) {}
    ~Parsed() { EXPECT_EQ(e->Release(), 0u); }
};

std::string Text(HRESULT (STDMETHODCALLTYPE IKelAtmnEntry::*getter)(BSTR*), IKelAtmnEntry* e)
{
    BSTR b = nullptr;
    EXPECT_EQ((e->*getter)(&b), KEL_S_OK);
    std::string s = KelAnsiFromBstr(b);
    SysFreeString(b);
    return s;
}

class TarvoLine : public ::testing::Test
{
protected:
    void SetUp() override { clock.SetLocal(MakeTime(2026, 1, 15, 12, 0, 0)); }
    TestClock clock;
};
}

TEST_F(TarvoLine, EveningNewsInTheRunsZone)
{
    int offset = 0;
    if (!ZoneOffset(&offset))
        GTEST_SKIP() << "fixed-offset zones only";
    Parsed p("1001 P 14:30:00 SEG02 03:30 Evening News Live", clock);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(Text(&IKelAtmnEntry::GetId, p.e), "1001");
    EXPECT_EQ(Text(&IKelAtmnEntry::GetTitle, p.e), "Evening News Live");
    __TR_EventType type = SecondaryEvent;
    EXPECT_EQ(p.e->GetType(&type), KEL_S_OK);
    EXPECT_EQ(type, PrimaryEvent);
    LONG seg = 0;
    EXPECT_EQ(p.e->GetSegmentNumber(&seg), KEL_S_OK);
    EXPECT_EQ(seg, 2);
    __TR_Status status = Unknown;
    EXPECT_EQ(p.e->GetStatus(&status), KEL_S_OK);
    EXPECT_EQ(status, Pending);

    // 14:30 local is 14:30 minus the zone's offset in UTC, on the same date here.
    int utcMinutes = 14 * 60 + 30 - offset;
    __TR_TimeCode tc = {-1, -1, -1, -1};
    EXPECT_EQ(p.e->GetOnAirTimeCode(&tc), KEL_S_OK);
    EXPECT_EQ(tc.m_lHour, utcMinutes / 60);
    EXPECT_EQ(tc.m_lMinute, utcMinutes % 60);
    EXPECT_EQ(tc.m_lSecond, 0);
    EXPECT_EQ(tc.m_lFrame, 0);
    __TR_TimeCode dur = {-1, -1, -1, -1};
    EXPECT_EQ(p.e->GetOnAirDuration(&dur), KEL_S_OK);
    EXPECT_EQ(dur.m_lHour, 0);
    EXPECT_EQ(dur.m_lMinute, 3);
    EXPECT_EQ(dur.m_lSecond, 30);
    EXPECT_EQ(dur.m_lFrame, 0);
    __TR_Date date = {0, 0, 0};
    EXPECT_EQ(p.e->GetDateToAir(&date), KEL_S_OK);
    EXPECT_EQ(date.m_nYear, 2026);
    EXPECT_EQ(date.m_nMonth, 1);
    EXPECT_EQ(date.m_nDay, 15);
}

// The local date of parsing, converted to UTC, can be the day before or after.
TEST_F(TarvoLine, UtcDateCrossesMidnight)
{
    int offset = 0;
    if (!ZoneOffset(&offset))
        GTEST_SKIP() << "fixed-offset zones only";
    struct Case { const char* time; int day; int hour; int minute; };
    const Case utc[] = {{"23:30:00", 15, 23, 30}, {"00:30:00", 15, 0, 30}};
    const Case east[] = {{"23:30:00", 15, 22, 30}, {"00:30:00", 14, 23, 30}};
    const Case west[] = {{"23:30:00", 16, 4, 30}, {"00:30:00", 15, 5, 30}};
    const Case* cases = offset == 0 ? utc : offset > 0 ? east : west;
    for (int i = 0; i < 2; ++i)
    {
        Parsed p(std::string("7 C ") + cases[i].time + " - 00:10 Spot", clock);
        ASSERT_TRUE(p.ok) << cases[i].time;
        EXPECT_EQ(p.e->OnAir().wDay, cases[i].day) << cases[i].time;
        EXPECT_EQ(p.e->OnAir().wHour, cases[i].hour) << cases[i].time;
        EXPECT_EQ(p.e->OnAir().wMinute, cases[i].minute) << cases[i].time;
    }
}

// On the day clocks go forward, 12:00 local is 16:00 UTC by that day's rule;
// the platform's LocalFileTimeToFileTime applies the bias in effect NOW (the
// computer's real clock), not that of the event's date, and the product keeps
// that behaviour.
TEST_F(TarvoLine, DaylightSavingDateUsesTheCurrentBias)
{
    if (Zone() != "dst")
        GTEST_SKIP() << "America/New_York only";
    clock.SetLocal(MakeTime(2026, 3, 8, 12, 0, 0));
    SYSTEMTIME local;
    clock.LocalNow(&local);
    ASSERT_EQ(local.wDay, 8);
    // The bias in effect now, as the platform reports it.
    FILETIME nowUtc, nowLocal;
    GetSystemTimeAsFileTime(&nowUtc);
    FileTimeToLocalFileTime(&nowUtc, &nowLocal);
    long long biasMinutes = ((long long)Ticks(nowLocal) - (long long)Ticks(nowUtc)) / (60 * (long long)kSecond);
    ASSERT_TRUE(biasMinutes == -300 || biasMinutes == -240) << biasMinutes;

    Parsed p("1 P 12:00:00 S01 01:00 Noon", clock);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.e->OnAir().wDay, 8);
    EXPECT_EQ(p.e->OnAir().wHour * 60 + p.e->OnAir().wMinute, 12 * 60 - biasMinutes);

#ifndef _WIN32
    // Natively the platform's "now" can be moved: in winter the summer date's
    // event lands an hour late (17:00 UTC), in summer on time (16:00 UTC).
    struct Now { static ULONGLONG Winter() { return TicksOf(MakeTime(2026, 1, 10, 12, 0, 0)); }
                 static ULONGLONG Summer() { return TicksOf(MakeTime(2026, 7, 10, 12, 0, 0)); } };
    kelcompat_set_clock(&Now::Winter);
    SYSTEMTIME d = MakeTime(2026, 3, 8, 12, 0, 0);
    {
        struct Fixed : TarvoClock { SYSTEMTIME l; void UtcNow(SYSTEMTIME* n) const override { *n = l; }
                                    void LocalNow(SYSTEMTIME* n) const override { *n = l; } } fixed;
        fixed.l = d;
        Parsed winter("1 P 12:00:00 S01 01:00 Noon", fixed);
        kelcompat_set_clock(&Now::Summer);
        Parsed summer("1 P 12:00:00 S01 01:00 Noon", fixed);
        kelcompat_set_clock(nullptr);
        ASSERT_TRUE(winter.ok && summer.ok);
        EXPECT_EQ(winter.e->OnAir().wHour, 17);
        EXPECT_EQ(summer.e->OnAir().wHour, 16);
    }
#endif
}

TEST_F(TarvoLine, AcceptedLines)
{
    struct Case { const char* line; const char* id; const char* title; __TR_EventType type; LONG segment; LONG minutes; LONG seconds; };
    const Case cases[] = {
        {"1002 C 14:33:30 - 00:30 Spot", "1002", "Spot  ", SecondaryEvent, -1, 0, 30},
        {"1004 PROMO 09:00:00 S7 00:20 Trailer", "1004", "Trailer  ", SecondaryEvent, -1, 0, 20},
        {"1005 M 9:5:7 X 02:30 Two Words", "1005", "Two Words ", SecondaryEvent, -1, 2, 30},
        {"1006 P 10:00:00 SEG12 15:00 One Two Three Four Five", "1006", "One Two Three", PrimaryEvent, 12, 15, 0},
        {"  \t1007\tP  10:00:00 7 10:00   Tabs \r\n", "1007", "Tabs  ", PrimaryEvent, 7, 10, 0},
        {"1008 P 10:00:00 SEG03 05:00", "1008", "  ", PrimaryEvent, 3, 5, 0},
        // Numbers are read as ToInt reads them, without range checks.
        {"1009 C 10:00:00 - xx:yy Odd", "1009", "Odd  ", SecondaryEvent, -1, 0, 0},
        {"1010 P 10:00:00 Sxx 5 Short", "1010", "Short  ", PrimaryEvent, 0, 5, 5},
        {"0 C 00:00:00 - 00:00 Zero", "0", "Zero  ", SecondaryEvent, -1, 0, 0},
        {"1012 C 007:30:00 - 00:10 Padded", "1012", "Padded  ", SecondaryEvent, -1, 0, 10},
        {"1011 C 23:59:59 - 99:99 Late", "1011", "Late  ", SecondaryEvent, -1, 99, 99},
    };
    for (const Case& c : cases)
    {
        Parsed p(c.line, clock);
        ASSERT_TRUE(p.ok) << c.line;
        EXPECT_EQ(Text(&IKelAtmnEntry::GetId, p.e), c.id) << c.line;
        EXPECT_EQ(Text(&IKelAtmnEntry::GetTitle, p.e), c.title) << c.line;
        __TR_EventType type = (__TR_EventType)-1;
        p.e->GetType(&type);
        EXPECT_EQ(type, c.type) << c.line;
        EXPECT_EQ(p.e->Segment(), c.segment) << c.line;
        EXPECT_EQ(p.e->Duration().m_lMinute, c.minutes) << c.line;
        EXPECT_EQ(p.e->Duration().m_lSecond, c.seconds) << c.line;
        EXPECT_EQ(p.e->Status(), Pending) << c.line;
    }
}

TEST_F(TarvoLine, FieldsAtTheirLimitsAreAccepted)
{
    std::string id51(51, '7');
    std::string word19(19, 'w');
    std::string seg51 = std::string(49, 'S') + "42";
    Parsed p(id51 + " P 10:00:00 " + seg51 + " 01:00 " + word19 + " " + word19 + " " + word19, clock);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(Text(&IKelAtmnEntry::GetId, p.e), id51);
    EXPECT_EQ(Text(&IKelAtmnEntry::GetTitle, p.e), word19 + " " + word19 + " " + word19);
    EXPECT_EQ(p.e->Segment(), 42);
}

TEST_F(TarvoLine, RefusedLines)
{
    const std::string long52(52, '7');
    const std::string word20(20, 'w');
    const std::string cases[] = {
        "", "   \t ", "\n",
        "1001 P 14:30:00 SEG02",                       // four fields
        "ABC P 14:30:00 SEG02 03:30 News",             // identifier not numeric
        "-1 P 14:30:00 SEG02 03:30 News",
        "1001 X 14:30:00 SEG02 03:30 News",            // type
        "1001 p 14:30:00 SEG02 03:30 News",
        long52 + " P 14:30:00 SEG02 03:30 News",       // a field longer than its buffer
        "1001 " + long52 + " 14:30:00 SEG02 03:30 News",
        "1001 P 14:30:00 " + long52 + " 03:30 News",
        "1001 P 14:30:00 SEG02 " + long52 + " News",
        // time fields that are not three numbers in range
        "1001 P 14:30 SEG02 03:30 News", "1001 P 14 SEG02 03:30 News",
        "1001 P 24:00:00 SEG02 03:30 News", "1001 P 14:60:00 SEG02 03:30 News",
        "1001 P 14:30:60 SEG02 03:30 News", "1001 P a:b:c SEG02 03:30 News",
        "1001 P -1:30:00 SEG02 03:30 News", "1001 P 14:-1:00 SEG02 03:30 News",
        "1001 P 14:30:-5 SEG02 03:30 News", "1001 P 123:00:00 SEG02 03:30 News",
        "1001 P 14::00 SEG02 03:30 News", "1001 P 14:30: SEG02 03:30 News",
        "1001 P 14:30:+ SEG02 03:30 News", "1001 P 14.30.00 SEG02 03:30 News",
        "1001 P :14:30:00 SEG02 03:30 News", "1001 P 99999999999:00:00 SEG02 03:30 News",
    };
    for (const std::string& line : cases)
    {
        Parsed p(line, clock);
        EXPECT_FALSE(p.ok) << "[" << line << "]";
    }
}

// The time field is read as "%d:%d:%d" reads it: an optional sign per number,
// and whatever follows the seconds (frames, a fraction, any text) not read.
TEST_F(TarvoLine, TimeFieldTakesTheFirstThreeNumbers)
{
    struct Case { const char* time; WORD hour; WORD minute; WORD second; };
    const Case cases[] = {
        {"14:30:00:12", 14, 30, 0}, {"14:30:00.5", 14, 30, 0}, {"14:30:07x", 14, 30, 7},
        {"+9:+5:+7", 9, 5, 7},      {"-0:30:00", 0, 30, 0},    {"007:30:00", 7, 30, 0},
        {"23:59:59:29", 23, 59, 59}, {"0:0:0", 0, 0, 0},
    };
    for (const Case& c : cases)
    {
        int hour = -1, minute = -1, second = -1;
        ASSERT_TRUE(TarvoParseTimeOfDay(c.time, &hour, &minute, &second)) << c.time;
        EXPECT_EQ(hour, c.hour) << c.time;
        EXPECT_EQ(minute, c.minute) << c.time;
        EXPECT_EQ(second, c.second) << c.time;

        // The whole line is kept, placed at that local time.
        Parsed p(std::string("1001 P ") + c.time + " SEG02 03:30 News", clock);
        ASSERT_TRUE(p.ok) << c.time;
        FILETIME utc = FromTicks(TicksOf(p.e->OnAir())), localFt;
        FileTimeToLocalFileTime(&utc, &localFt);
        SYSTEMTIME local = TimeOf(Ticks(localFt));
        EXPECT_EQ(local.wHour, c.hour) << c.time;
        EXPECT_EQ(local.wMinute, c.minute) << c.time;
        EXPECT_EQ(local.wSecond, c.second) << c.time;
    }
}

// A title word longer than its buffer keeps its first 19 characters and the
// event stays; fields 1 to 5 of that length still refuse the line.
TEST_F(TarvoLine, LongTitleWordsAreCut)
{
    const std::string word19(19, 'w');
    const std::string long40 = word19 + std::string(21, 'x');
    struct Case { std::string words; std::string title; };
    const Case cases[] = {
        {long40, word19 + "  "},
        {"News " + long40, "News " + word19 + " "},
        {"News At " + long40, "News At " + word19},
        {long40 + " " + long40 + " " + long40 + " Tail", word19 + " " + word19 + " " + word19},
        {std::string(5000, 'y') + " After", std::string(19, 'y') + " After "},
    };
    for (const Case& c : cases)
    {
        Parsed p("1001 P 14:30:00 SEG02 03:30 " + c.words, clock);
        ASSERT_TRUE(p.ok) << c.words.substr(0, 60);
        EXPECT_EQ(Text(&IKelAtmnEntry::GetTitle, p.e), c.title) << c.words.substr(0, 60);
        EXPECT_EQ(p.e->Segment(), 2);
        EXPECT_EQ(p.e->Duration().m_lMinute, 3);
    }
}

// A ninth word and beyond are not looked at, whatever their length.
TEST_F(TarvoLine, FieldsAfterTheEighthAreIgnored)
{
    Parsed p("1 C 10:00:00 - 00:10 A B C " + std::string(500, 'z'), clock);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(Text(&IKelAtmnEntry::GetTitle, p.e), "A B C");
}

TEST(TarvoSplit, ZeroByteEndsTheLineAndLengthBoundsIt)
{
    TarvoLineFields f;
    const char text[] = "1 C 10:00:00\0 - 00:10 A";
    ASSERT_TRUE(TarvoSplitLine(text, sizeof(text) - 1, f));
    EXPECT_EQ(f.count, 3);
    ASSERT_TRUE(TarvoSplitLine("1 C 10:00:00 - 00:10", 6, f));
    EXPECT_EQ(f.count, 3);
    EXPECT_STREQ(f.field[2], "10");
}

TEST_F(TarvoLine, AirStateWindowIncludesItsStartOnly)
{
    struct Case { const char* line; long long offsetSeconds; LONG state; };
    const Case cases[] = {
        {"1 P 14:30:00 S02 03:30 News", -1, -1}, {"1 P 14:30:00 S02 03:30 News", 0, 0},
        {"1 P 14:30:00 S02 03:30 News", 209, 0}, {"1 P 14:30:00 S02 03:30 News", 210, 1},
        {"2 C 10:50:00 - 15:00 Film", 899, 0},   {"2 C 10:50:00 - 15:00 Film", 900, 1},
        {"3 C 10:00:00 - 00:00 Flash", -1, -1},  {"3 C 10:00:00 - 00:00 Flash", 0, 1},
    };
    for (const Case& c : cases)
    {
        Parsed p(c.line, clock);
        ASSERT_TRUE(p.ok);
        SYSTEMTIME at = TimeOf(TicksOf(p.e->OnAir()) + (ULONGLONG)(c.offsetSeconds * (long long)kSecond));
        EXPECT_EQ(p.e->AirState(at), c.state) << c.line << " at " << c.offsetSeconds;
    }
    // The same window at wall-clock times, where the zone is UTC.
    if (Zone() == "utc")
    {
        Parsed p("1 P 14:30:00 S02 03:30 News", clock);
        EXPECT_EQ(p.e->AirState(MakeTime(2026, 1, 15, 14, 29, 59)), -1);
        EXPECT_EQ(p.e->AirState(MakeTime(2026, 1, 15, 14, 30, 0)), 0);
        EXPECT_EQ(p.e->AirState(MakeTime(2026, 1, 15, 14, 33, 29)), 0);
        EXPECT_EQ(p.e->AirState(MakeTime(2026, 1, 15, 14, 33, 30)), 1);
    }
}

// On air at 23:59:30 UTC on 31 January for one minute: ends 00:00:30 on 1 February.
TEST_F(TarvoLine, WindowEndCarriesIntoTheNextMonth)
{
    clock.SetUtc(MakeTime(2026, 1, 31, 23, 59, 30));
    SYSTEMTIME local;
    clock.LocalNow(&local);  // the same moment in this zone's local time
    char hms[32];
    std::snprintf(hms, sizeof(hms), "%02d:%02d:%02d", local.wHour, local.wMinute, local.wSecond);
    Parsed p(std::string("5 C ") + hms + " - 01:00 Midnight", clock);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.e->OnAir().wDay, 31);
    EXPECT_EQ(p.e->AirState(MakeTime(2026, 2, 1, 0, 0, 29)), 0);
    EXPECT_EQ(p.e->AirState(MakeTime(2026, 2, 1, 0, 0, 30)), 1);
}

TEST(TarvoEntry, UnparsedEntryIsPendingAndNotOnAir)
{
    TarvoPlaylistEntry* e = new TarvoPlaylistEntry();
    EXPECT_EQ(e->Status(), Pending);
    EXPECT_EQ(e->Segment(), -1);
    EXPECT_EQ(e->AirState(MakeTime(2026, 1, 1, 0, 0, 0)), -1);
    void* pl = reinterpret_cast<void*>(1);
    EXPECT_EQ(e->QueryInterface(IID_IKelAtmnPlaylist, &pl), KEL_E_NOTIMPL);
    EXPECT_EQ(pl, nullptr);
    EXPECT_EQ(e->Release(), 0u);
}
