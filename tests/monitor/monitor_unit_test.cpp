// The monitor's pieces without a component: options, parameter files, the sink,
// the model, JSON lines and the table.
#include "MonitorFakes.h"
#include "MonitorHost.h"
#include "MonitorJson.h"
#include "MonitorModel.h"
#include "MonitorOptions.h"
#include "MonitorScreen.h"
#include "MonitorSink.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif
#include <memory>
#include <thread>
#include <vector>

namespace {

// Checks the monitor's building blocks one at a time, mostly with tables of inputs and expected
// texts. Option and parameter tests run a command line or a temporary file through to the resolved
// parameters. Sink and model tests fire notifications with fake entries, take the queue, apply it
// to a model and then compare the fakes' reference counts, which must be back at 1 once events and
// model have let go. Screen, time and JSON tests compare the rendered characters, and the last
// part swaps stdout for a pipe to see what is really written.
bool Parse(std::vector<const char*> args, MonitorOptions& o, std::string& error)
{
    // The parser gets an argv like main's, with the program name first; the vector is a copy, so
    // the caller's list stays as it was.
    args.insert(args.begin(), "PlaylistMonitor");
    return ParseMonitorOptions(static_cast<int>(args.size()), args.data(), o, error);
}

// ---------------------------------------------------------------- options

TEST(MonitorOptions, LouthWithListsBuildsTheParameterDocument)
{
    MonitorOptions o;
    std::string error;
    // Repeated --list options add up and one option may hold several numbers: 1 and then 3,12 give
    // the three lists 1, 3 and 12.
    ASSERT_TRUE(Parse({"--louth", "127.0.0.1:5250", "--list", "1", "--list", "3,12", "--events", "--duration", "2.5"}, o, error))
        << error;
    EXPECT_EQ(o.cls, MonitorClass::Louth);
    EXPECT_EQ(o.lists, (std::vector<int>{1, 3, 12}));
    EXPECT_TRUE(o.events);
    EXPECT_DOUBLE_EQ(o.duration, 2.5);
    MonitorParams p;
    ASSERT_TRUE(ResolveMonitorParams(o, p, error));
    EXPECT_EQ(p.server, "127.0.0.1:5250");
    // The whole document is compared, so attribute order and the default client name count too.
    // Each list number becomes the name Play List followed by that number, without a space.
    EXPECT_EQ(p.xml,
              "<Connection><Params><Param name=\"server\" value=\"127.0.0.1:5250\"/><Param name=\"client\" "
              "value=\"PlaylistMonitor\"/></Params><Playlists><Playlist name=\"Play List1\" active=\"true\"/>"
              "<Playlist name=\"Play List3\" active=\"true\"/><Playlist name=\"Play List12\" active=\"true\"/>"
              "</Playlists></Connection>");
}

TEST(MonitorOptions, WithoutListsEveryListIsAskedFor)
{
    std::string xml = LouthParamsXml("h:1", "c", {});
    // The closing quote belongs to the search: without it, Play List1 would also be found inside
    // Play List16. An empty list of numbers stands for 1 to 16.
    EXPECT_NE(xml.find("\"Play List1\""), std::string::npos);
    EXPECT_NE(xml.find("\"Play List16\""), std::string::npos);
    EXPECT_EQ(xml.find("\"Play List17\""), std::string::npos);
}

TEST(MonitorOptions, ValuesAreEscapedInTheDocument)
{
    EXPECT_EQ(XmlAttribute("a&b<c>\"d'"), "a&amp;b&lt;c&gt;&quot;d&apos;");
    MonitorParams p;
    std::string error;
    // What the monitor writes parses back to the same value.
    ASSERT_TRUE(ReadParamsText(TarvoParamsXml("C:\\in & \"out\""), MonitorClass::None, p, error)) << error;
    EXPECT_EQ(p.cls, MonitorClass::Tarvo);
    // The backslash passes through unescaped, while the ampersand and the quotes are escaped on
    // writing and come back on reading. The class is worked out from the document, as None was
    // asked for.
    EXPECT_EQ(p.importPath, "C:\\in & \"out\"");
}

TEST(MonitorOptions, BadCommandLinesAreRefusedWithAReason)
{
    // Each row holds the arguments and a piece of the message they must bring, so a refusal for
    // the wrong reason fails as well. An empty item, as in 1,,2, is refused with the same range
    // message as 0 or 17.
    struct Case {
        std::vector<const char*> args;
        const char* says;
    } cases[] = {
        {{}, "nothing to monitor"},
        {{"--louth"}, "needs a value"},
        {{"--louth", ""}, "host:port"},
        {{"--louth", "127.0.0.1"}, "needs host:port, not '127.0.0.1'"},
        {{"--louth", "127.0.0.1:"}, "needs host:port"},
        {{"--louth", "h:1", "--tarvo", "/tmp"}, "not both"},
        {{"--louth", "h:1", "--list", "0"}, "1 to 16"},
        {{"--louth", "h:1", "--list", "17"}, "1 to 16"},
        {{"--louth", "h:1", "--list", "1,,2"}, "1 to 16"},
        {{"--louth", "h:1", "--list", "x"}, "1 to 16"},
        {{"--louth", "h:1", "--duration", "-1"}, "seconds"},
        {{"--louth", "h:1", "--duration", "soon"}, "seconds"},
        {{"--params", "a.xml", "--louth", "h:1"}, "either --params"},
        {{"--tarvo", "/tmp", "--list", "1"}, "--list goes with --louth"},
        {{"--louth", "h:1", "--register", "--no-registry"}, "either --register"},
        {{"--class", "harris", "--params", "a.xml"}, "louth or tarvo"},
        {{"--louth", "h:1", "--bogus"}, "unknown option"},
    };
    for (const Case& c : cases) {
        // Fresh options for each row, so that nothing parsed in one can make the next one fail or
        // pass.
        MonitorOptions o;
        std::string error;
        EXPECT_FALSE(Parse(c.args, o, error)) << c.says;
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
}

TEST(MonitorOptions, ServersAreSplitAndBadPortsRefused)
{
    // Without a colon the port is 3811. After a colon there must be plain digits from 1 to 65535:
    // a sign, a trailing letter, nothing at all or a number too long for an int is refused. The
    // --louth option is stricter than this function, since it refuses a host without a port.
    struct Case {
        const char* server;
        bool ok;
        const char* host;
        int port;
    } cases[] = {
        {"127.0.0.1:5250", true, "127.0.0.1", 5250},
        {"studio-a", true, "studio-a", 3811},
        {"h:65535", true, "h", 65535},
        {"h:1", true, "h", 1},
        {"h:0", false, "", 0},
        {"h:65536", false, "", 0},
        {"h:99999999999999999999", false, "", 0},
        {"h:-1", false, "", 0},
        {"h:+5", false, "", 0},
        {"h:", false, "", 0},
        {":3811", false, "", 0},
        {"h:38x", false, "", 0},
    };
    for (const Case& c : cases) {
        std::string host, error;
        int port = 0;
        EXPECT_EQ(SplitServer(c.server, host, port, error), c.ok) << c.server;
        // Host and port are compared on success only; after a refusal just the message is looked
        // at, so callers have no promise about the two values.
        if (c.ok) {
            EXPECT_EQ(host, c.host);
            EXPECT_EQ(port, c.port);
        } else {
            EXPECT_FALSE(error.empty()) << c.server;
        }
    }
}

// ---------------------------------------------------------------- parameter files

class ParamFiles : public ::testing::Test {
protected:
    // Puts a file into the test's temporary folder and returns its path, which is also remembered
    // for TearDown.
    std::string Write(const char* name, const std::string& text)
    {
        std::string path = ::testing::TempDir() + name;
        // Binary mode keeps the bytes as given, which the byte-order mark and line-end checks rely
        // on. The unnamed stream is closed at the end of the statement, so the file is complete
        // before it is read.
        std::ofstream(path, std::ios::binary) << text;
        m_paths.push_back(path);
        return path;
    }
    // Runs after a failed ASSERT too, so files do not stay behind when a test stops early.
    void TearDown() override
    {
        for (const std::string& p : m_paths)
            std::remove(p.c_str());
    }
    // Goes the same way as --params on a command line, without parsing one. With the class left at
    // None the file's own parameters decide; a forced class demands the parameter that belongs to
    // it.
    bool Resolve(const std::string& path, MonitorParams& p, std::string& error, MonitorClass forced = MonitorClass::None)
    {
        MonitorOptions o;
        o.paramsFile = path;
        o.cls = forced;
        return ResolveMonitorParams(o, p, error);
    }
    std::vector<std::string> m_paths;
};

TEST_F(ParamFiles, ALouthFileIsTakenAsItStands)
{
    const std::string text =
        "<?xml version=\"1.0\"?>\n<Connection><Params><Param name=\"server\" value=\"10.0.0.5:5250\"/>"
        "<Param name=\"client\" value=\"X\"/></Params><Playlists><Playlist name=\"Play List2\" active=\"true\"/>"
        "</Playlists></Connection>\n";
    MonitorParams p;
    std::string error;
    ASSERT_TRUE(Resolve(Write("louth.xml", "\xEF\xBB\xBF" + text), p, error)) << error;
    EXPECT_EQ(p.cls, MonitorClass::Louth);
    EXPECT_EQ(p.server, "10.0.0.5:5250");
    EXPECT_EQ(p.xml, text);   // the byte-order mark goes, nothing else changes
    EXPECT_EQ(p.lists, std::vector<int>{2});   // shown as absent until reported
}

TEST_F(ParamFiles, ATarvoFileNamesItsFolder)
{
    MonitorParams p;
    std::string error;
    // The folder is found by the parameter's name and not its position, as another parameter
    // stands before it. The root element here is C and not Connection, and the file is still
    // accepted.
    ASSERT_TRUE(Resolve(Write("tarvo.xml", "<C><Params><Param name=\"other\" value=\"1\"/><Param name=\"importPath\" "
                                           "value=\"/srv/import\"/></Params></C>"),
                        p, error))
        << error;
    EXPECT_EQ(p.cls, MonitorClass::Tarvo);
    EXPECT_EQ(p.importPath, "/srv/import");
}

TEST_F(ParamFiles, BadFilesAreRefusedWithAReason)
{
    // The forced class matters in the rows for one missing parameter: a file with only a server is
    // refused as Tarvo, and one with only an import path as Louth. With no class forced, a file
    // that has both parameters is refused, because the choice would be a guess.
    struct Case {
        const char* text;   // null: no such file
        MonitorClass forced;
        const char* says;
    } cases[] = {
        {nullptr, MonitorClass::None, "cannot read the parameter file"},
        {"", MonitorClass::None, "is not well-formed XML"},
        {"<Connection><Params>", MonitorClass::None, "is not well-formed XML"},
        {"server=127.0.0.1", MonitorClass::None, "is not well-formed XML"},
        {"<Connection/>", MonitorClass::None, "names neither"},
        {"<C><Params><Param name=\"server\" value=\"a\"/><Param name=\"importPath\" value=\"b\"/></Params></C>",
         MonitorClass::None, "say which"},
        {"<C><Params><Param name=\"server\" value=\"a\"/></Params></C>", MonitorClass::Tarvo, "no \"importPath\""},
        {"<Connection><Playlists><Playlist name=\"Play List1\"/></Playlists></Connection>", MonitorClass::None,
         "no \"server\" parameter"},
        {"<C><Params><Param name=\"importPath\" value=\"b\"/></Params></C>", MonitorClass::Louth, "no \"server\""},
    };
    // Numbers the files, so each row writes its own and TearDown removes them by name.
    int n = 0;
    for (const Case& c : cases) {
        std::string path = c.text ? Write(("bad" + std::to_string(n++) + ".xml").c_str(), c.text)
                                  : ::testing::TempDir() + "no-such-params.xml";
        MonitorParams p;
        std::string error;
        EXPECT_FALSE(Resolve(path, p, error, c.forced)) << (c.text ? c.text : "(missing)");
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        EXPECT_NE(error.find(path), std::string::npos) << "the message names the file: " << error;
    }
}

// ---------------------------------------------------------------- texts

TEST(MonitorText, BstrToUtf8JoinsPairsAndReplacesLoneSurrogates)
{
    // Eight UTF-16 units and a terminator that is not counted below. 0xD83D with 0xDE00 is one
    // character: (0x3D << 10) + 0x200 + 0x10000 = U+1F600, four bytes in UTF-8. 0xD800 has no low
    // half after it and 0xDC00 no high half before it, so each becomes U+FFFD.
    const OLECHAR text[] = {'A', 0xE9, 0x20AC, 0xD83D, 0xDE00, 0xD800, 'Z', 0xDC00, 0};
    BSTR b = SysAllocStringLen(text, 8);
    EXPECT_EQ(Utf8FromBstr(b), "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBDZ\xEF\xBF\xBD");
    SysFreeString(b);
    // A null BSTR is the usual form of an empty string in COM, so it must read as empty.
    EXPECT_EQ(Utf8FromBstr(nullptr), "");
}

TEST(MonitorText, Utf8ParametersReachTheComponentAsTheirCharacters)
{
    BSTR b = BstrFromText("caf\xC3\xA9");
    ASSERT_NE(b, nullptr);
    // Five bytes go in and four units come out: the two bytes of the last letter are one
    // character.
    ASSERT_EQ(SysStringLen(b), 4u);
    EXPECT_EQ(static_cast<unsigned>(b[3]), 0xE9u);
    SysFreeString(b);
    // Not UTF-8: read in the ANSI code page (1252), where 0xE9 is e-acute too.
    b = BstrFromText("caf\xE9");
    ASSERT_EQ(SysStringLen(b), 4u);
    EXPECT_EQ(static_cast<unsigned>(b[3]), 0xE9u);
    SysFreeString(b);
}

TEST(MonitorText, ATraceRecordIsOneLineWithItsControlBytesShown)
{
    // Newlines at either end are dropped, but one inside the text is written as \x0A, so a title
    // cannot start a line of its own. Tabs and printable UTF-8 stay. The two bytes C2 9B are the
    // control character U+009B, shown by its code as \x9B.
    const struct {
        std::string in, out;
    } cases[] = {
        {"\n\nUpdating playlist....", "Updating playlist...."},
        {"Failed to connect to Louth system\n", "Failed to connect to Louth system"},
        {"EventTitle: A\nfake line\r\x1B[2J\x07 Id: X\n", "EventTitle: A\\x0Afake line\\x0D\\x1B[2J\\x07 Id: X"},
        {"tab\tkept, \xC3\xA9 kept, C1 \xC2\x9B shown", "tab\tkept, \xC3\xA9 kept, C1 \\x9B shown"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
        {"\n", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TraceLine(c.in.data(), c.in.size()), c.out) << c.in;
}

TEST(MonitorText, JsonStringsAreEscaped)
{
    // Bytes that are not valid UTF-8 become U+FFFD one by one. The stray C3 gives one, FF gives
    // one, and ED A0 80, a surrogate written as UTF-8, gives three. Strings that hold a zero byte
    // are built with their length, since the literal alone would end there.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "\"plain\""},
        {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
        {"a\nb\tc\r", "\"a\\nb\\tc\\r\""},
        {std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
        {std::string("nul\0x", 5), "\"nul\\u0000x\""},
        {"\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
        {"bad \xC3 \xFF \xED\xA0\x80", "\"bad \xEF\xBF\xBD \xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(JsonString(c.in), c.out);
}

// ---------------------------------------------------------------- sink and model

TEST(MonitorSink, AnswersBothSinkInterfacesAndNothingElse)
{
    // Create hands over one reference, which the Release at the end of the test gives back.
    MonitorSink* sink = MonitorSink::Create();
    void* p = nullptr;
    ASSERT_EQ(sink->QueryInterface(IID_IKelAtmnEventSink, &p), S_OK);
    // The void pointer is cast to the very interface that was asked for before anything else. With
    // two interfaces on one object their addresses can differ, so a cast straight to IUnknown
    // might call through the wrong one.
    static_cast<IUnknown*>(static_cast<IKelAtmnEventSink*>(p))->Release();
    ASSERT_EQ(sink->QueryInterface(IID_IKelEventSink, &p), S_OK);
    static_cast<IKelEventSink*>(p)->Release();
    EXPECT_EQ(sink->QueryInterface(IID_IKelAtmn, &p), E_NOINTERFACE);
    // The pointer still held the last interface, so this shows that a refused query clears it.
    EXPECT_EQ(p, nullptr);
    // Two successful queries and two releases balance, and the refused one added nothing.
    EXPECT_EQ(sink->RefCount(), 1);
    EXPECT_EQ(sink->Release(), 0u);
}

TEST(MonitorSink, KeepsReferencesWhileQueuedAndModelledAndGivesThemBack)
{
    FakePlaylist list(2, L"Play List2");
    FakeEntry a(L"KIDS101", L"CARTOON HOUR", 1), b(L"AD101", L"SPOT TOYS");
    MonitorSink* sink = MonitorSink::Create();
    IKelAtmnEventSink* s = sink;
    s->Fire_EntryChange(&list, &a, EntryAdded);
    s->Fire_EntryChange(&list, &b, EntryAdded);
    EXPECT_EQ(a.refs, 2);   // the queued event's own reference
    // One reference is the fake's own and two belong to the queued events, which both name this
    // list.
    EXPECT_EQ(list.refs, 3);
    {
        MonitorModel model;
        // The events taken live until the loop ends and then drop their references. What is left
        // afterwards is held by the model alone.
        for (const MonitorEvent& e : sink->Take())
            model.Apply(e);
        EXPECT_EQ(a.refs, 2);   // now the model's row
        s->Fire_EntryChange(&list, &b, EntryRemoved);
        for (const MonitorEvent& e : sink->Take())
            model.Apply(e);
        // The removal took the row away, and the events that named b are gone as well, so only its
        // own reference is left.
        EXPECT_EQ(b.refs, 1);
        ASSERT_EQ(model.Playlists().at(2).rows.size(), 1u);
        EXPECT_EQ(model.Playlists().at(2).name, "Play List2");
        model.Clear();
        EXPECT_EQ(a.refs, 1);
        EXPECT_EQ(list.refs, 1);
    }
    EXPECT_EQ(sink->Release(), 0u);
}

TEST(MonitorModel, AChangeWithANewObjectReplacesTheRowOfTheSameEvent)
{
    FakePlaylist list(1, L"Play List1");
    // Both entries have the same id and title and differ in segment, which is what keeps them
    // apart as two rows.
    FakeEntry seg1(L"N1800", L"EVENING NEWS", 1), seg2(L"N1800", L"EVENING NEWS", 2);
    seg2.onAir = {18, 10, 0, 0};
    // A second object for segment 2 stands for the same event reported again, now running. The
    // model has to match it by its contents, since the pointer is new.
    FakeEntry seg2running(L"N1800", L"EVENING NEWS", 2);
    seg2running.onAir = seg2.onAir;
    seg2running.status = Running;
    MonitorSink* sink = MonitorSink::Create();
    sink->Fire_EntryChange(&list, &seg1, EntryAdded);
    sink->Fire_EntryChange(&list, &seg2, EntryAdded);
    sink->Fire_EntryOnAir(&list, &seg2running, 2);
    sink->Fire_EntryChange(&list, &seg2running, EntryChanged);
    MonitorModel model;
    for (const MonitorEvent& e : sink->Take())
        model.Apply(e);
    const MonitorPlaylist& p = model.Playlists().at(1);
    ASSERT_EQ(p.rows.size(), 2u);
    EXPECT_EQ(p.rows[0].snap.segment, 1);
    EXPECT_EQ(p.rows[1].snap.status, Running);
    EXPECT_EQ(p.rows[1].entry.get(), &seg2running);
    EXPECT_EQ(seg2.refs, 1);   // the replaced object was given back
    EXPECT_EQ(model.Count(MonitorKind::EntryOnAir), 1u);
    // Segment 2 was reported on air by a notice and also by a changed entry with status Running;
    // it counts as one event seen on air.
    EXPECT_EQ(model.OnAirSeen().size(), 1u);

    MonitorHeader header;
    header.source = "Louth at h:1";
    const std::string table = RenderTable(model, header);
    // The mark before the id points at the row that is running.
    EXPECT_NE(table.find(" > N1800"), std::string::npos) << table;
    EXPECT_NE(table.find("== Play List1 (list 1)  2 events"), std::string::npos) << table;
    const std::string summary = RenderSummary(model, 3);
    EXPECT_NE(summary.find("entries on air: 1 (list 1 N1800 seg 2)"), std::string::npos) << summary;

    sink->Fire_PlaylistChange(&list, PlaylistClosed);
    for (const MonitorEvent& e : sink->Take())
        model.Apply(e);
    // Closing gives back the entries of the rows, as the next two checks show, but the list itself
    // stays in the model and is marked closed.
    EXPECT_TRUE(model.Playlists().at(1).closed);
    EXPECT_EQ(seg1.refs, 1);
    EXPECT_EQ(seg2running.refs, 1);
    model.Clear();
    EXPECT_EQ(list.refs, 1);
    sink->Release();
}

TEST(MonitorJson, OneObjectPerNotificationWithTheEntrysFields)
{
    FakePlaylist list(3, L"Play List3");
    // The quote and the tab are there to show that an id and a title are escaped on their way into
    // the line.
    FakeEntry e(L"ID\"1", L"Tab\there", 4);
    e.status = Running;
    e.type = SecondaryEvent;
    e.onAir = {18, 30, 5, 29};
    e.duration = {1, 0, 0, 0};
    MonitorSink* sink = MonitorSink::Create();
    sink->Fire_EntryChange(&list, &e, EntryAdded);
    sink->Fire_PlaylistRefresh(&list, 0);
    // 9 is no change the monitor has a name for: the line then says EntryChange and carries the
    // number in a field of its own.
    sink->Fire_EntryChange(&list, &e, 9);
    sink->Fire_Error(static_cast<LONG>(0xCE030E00));
    std::deque<MonitorEvent> events = sink->Take();
    ASSERT_EQ(events.size(), 4u);
    JsonTimeline timeline;
    auto JsonEventLine = [&](const MonitorEvent& ev) {
        // The false leaves out the automation clock, so the event field follows straight after the
        // wall time.
        return JsonText(EventObject(ev, timeline.Stamp(ev.t, ev.wallMs, false, AutomationClock())));
    };
    std::string line = JsonEventLine(events[0]);
    EXPECT_NE(line.find(",\"wall\":\"20"), std::string::npos) << line;
    // The times at the front differ from run to run, so the exact comparison starts at the event
    // field. From there on, the order of the fields is checked too.
    EXPECT_EQ(line.substr(line.find(",\"event\"")),
              ",\"event\":\"EntryAdded\",\"playlist\":3,\"name\":\"Play List3\",\"id\":\"ID\\\"1\",\"title\":\"Tab\\there\","
              "\"segment\":4,\"status\":\"Running\",\"type\":\"Secondary\",\"onAir\":\"18:30:05.29\","
              "\"duration\":\"01:00:00.00\",\"date\":\"2002-11-14\"}");
    EXPECT_EQ(line.compare(0, 5, "{\"t\":"), 0);
    line = JsonEventLine(events[1]);
    EXPECT_NE(line.find("\"event\":\"PlaylistRefresh\",\"playlist\":3,\"name\":\"Play List3\"}"), std::string::npos) << line;
    line = JsonEventLine(events[2]);
    EXPECT_NE(line.find("\"event\":\"EntryChange\",\"playlist\":3,\"name\":\"Play List3\",\"change\":9,"), std::string::npos) << line;
    line = JsonEventLine(events[3]);
    // The code is a negative number as a LONG, but it is written as eight hexadecimal digits, and
    // no list is named.
    EXPECT_NE(line.find("\"event\":\"Error\",\"code\":\"0xCE030E00\"}"), std::string::npos) << line;
    // The events still hold the entry and the list; both counts can return to 1 only after this.
    events.clear();
    EXPECT_EQ(e.refs, 1);
    EXPECT_EQ(list.refs, 1);
    sink->Release();
}

// A notice into an empty queue sets the wake event given (the sink's own signal stays
// for sinks without one); notices queued behind it do not signal again until the queue
// has been taken, and the taker finds them all.
TEST(MonitorSinkThreads, OneSignalForAQueueThatWasEmpty)
{
    FakePlaylist list(1, L"Play List1");
    FakeEntry entry(L"1001", L"NEWS");
    // An auto-reset event, not set at the start: a wait that succeeds also clears it. That is why
    // a later wait of zero milliseconds can tell whether a new signal came.
    HANDLE wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(wake, nullptr);
    struct Case {
        const char* name;
        bool withWake;
    };
    for (const Case& c : {Case{"with a wake event", true}, Case{"without one", false}}) {
        SCOPED_TRACE(c.name);
        MonitorSink* sink = MonitorSink::Create(c.withWake ? wake : nullptr);
        // The handle that should be set in this case; the same checks then run on either one.
        const HANDLE set = c.withWake ? wake : sink->Signal();
        sink->Fire_EntryChange(&list, &entry, EntryChanged);
        // This wait uses up the signal, but the notice stays queued because nothing has taken it
        // yet.
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(set, 0));
        if (c.withWake) {
            EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(sink->Signal(), 0)) << "only the wake event is set";
        }
        sink->Fire_EntryChange(&list, &entry, EntryChanged);
        sink->Fire_EntryOnAir(&list, &entry, 0);
        EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(set, 0)) << "queued behind one not yet taken";
        // The first notice and the two that came without a signal. A taker must therefore empty
        // the whole queue each time it wakes, not one notice per signal.
        EXPECT_EQ(3u, sink->Take().size());
        sink->Fire_EntryChange(&list, &entry, EntryChanged);
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(set, 0)) << "the queue was taken: a signal again";
        EXPECT_EQ(1u, sink->Take().size());
        sink->Release();
    }
    // Closed only after both sinks are released, as the first one was given this handle.
    CloseHandle(wake);
    EXPECT_EQ(entry.refs, 1);
    EXPECT_EQ(list.refs, 1);
}

// Notifications from several worker threads at once while the main thread takes them:
// none is lost, and every reference taken is given back.
TEST(MonitorSinkThreads, ConcurrentNotificationsAreAllKept)
{
    FakePlaylist list(1, L"Play List1");
    FakeEntry entry(L"1001", L"NEWS");
    MonitorSink* sink = MonitorSink::Create();
    // 4 * 500 = 2000 notifications, all naming the same entry and list, so the reference counts
    // are contended as well as the queue.
    const int kThreads = 4, kEach = 500;
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t)
        workers.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                IKelAtmnEventSink* s = sink;
                // Each worker holds a reference of its own around the call, so the sink's count
                // changes from several threads too.
                s->AddRef();
                s->Fire_EntryChange(&list, &entry, EntryChanged);
                s->Release();
            }
        });
    size_t taken = 0;
    MonitorModel model;
    while (taken < static_cast<size_t>(kThreads * kEach)) {
        // The limit of 100 ms makes the loop look into the queue again even if no signal arrives.
        // The model is touched by this thread only and needs no lock here.
        WaitForSingleObject(sink->Signal(), 100);
        for (const MonitorEvent& e : sink->Take()) {
            model.Apply(e);
            ++taken;
        }
    }
    for (std::thread& w : workers)
        w.join();
    // With the workers finished nothing more can arrive. Anything found now would push the count
    // above 2000, so a notice delivered twice fails just as a lost one does.
    for (const MonitorEvent& e : sink->Take()) {
        model.Apply(e);
        ++taken;
    }
    EXPECT_EQ(taken, static_cast<size_t>(kThreads * kEach));
    EXPECT_EQ(model.Count(MonitorKind::EntryChanged), static_cast<unsigned long>(kThreads * kEach));
    model.Clear();
    EXPECT_EQ(entry.refs, 1);
    EXPECT_EQ(list.refs, 1);
    // The workers' AddRef and Release calls balance, and only the reference from Create is left.
    EXPECT_EQ(sink->RefCount(), 1);
    sink->Release();
}

} // namespace

namespace {

// ---------------------------------------------------------------- running order, on air, link

struct Ev {
    MonitorKind kind;
    FakeEntry* entry;
};

// Sends the steps through a real sink and applies what it queued, so the model gets its events and
// references the way it does from a component. The sink is temporary: after its release only the
// model still holds the entries.
void Feed(MonitorModel& model, FakePlaylist& list, std::vector<Ev> events)
{
    MonitorSink* sink = MonitorSink::Create();
    for (const Ev& e : events) {
        // An on-air notice has its own call, here with the entry's segment as its last argument.
        // Of the other kinds, additions and removals keep their meaning and anything else is sent
        // as a change.
        if (e.kind == MonitorKind::EntryOnAir)
            sink->Fire_EntryOnAir(&list, e.entry, e.entry->segment);
        else
            sink->Fire_EntryChange(&list, e.entry,
                                   e.kind == MonitorKind::EntryAdded     ? EntryAdded
                                   : e.kind == MonitorKind::EntryRemoved ? EntryRemoved
                                                                         : EntryChanged);
    }
    for (const MonitorEvent& e : sink->Take())
        model.Apply(e);
    sink->Release();
}

// The ids of one list in row order, with a space between them, so that an order can be compared as
// one string. A list the model does not have makes at() throw.
std::string Ids(const MonitorModel& model, long list)
{
    std::string out;
    for (const MonitorRow& r : model.Playlists().at(list).rows)
        out += (out.empty() ? "" : " ") + r.snap.id;
    return out;
}

TEST(MonitorOrder, RowsStandInAirDateAndTimeOrderTiesInArrivalOrder)
{
    FakePlaylist list(1, L"Play List1");
    FakeEntry a(L"A", L"FIRST"), b(L"B", L"SECOND"), c(L"C", L"THIRD"), d(L"D", L"TIE"), e(L"E", L"NEXT DAY");
    a.onAir = {18, 0, 0, 0};
    b.onAir = {18, 10, 0, 0};
    c.onAir = {18, 5, 0, 0};    // added last, airs second
    d.onAir = {18, 10, 0, 0};   // same time as B, arrived after it
    e.onAir = {0, 5, 0, 0};
    e.date = {2002, 11, 15};    // after midnight: last, though its time is the smallest
    MonitorModel model;
    // Arrival order is E B A D C. By date and time A (18:00) and C (18:05) come first, then B and
    // D, both at 18:10 and in arrival order, and E on the next day.
    Feed(model, list, {{MonitorKind::EntryAdded, &e}, {MonitorKind::EntryAdded, &b}, {MonitorKind::EntryAdded, &a},
                       {MonitorKind::EntryAdded, &d}, {MonitorKind::EntryAdded, &c}});
    EXPECT_EQ(Ids(model, 1), "A C B D E");
    // A change of time moves the row; the same event keeps its arrival for ties.
    a.onAir = {18, 10, 0, 0};
    Feed(model, list, {{MonitorKind::EntryChanged, &a}});
    EXPECT_EQ(Ids(model, 1), "C B A D E");   // tied with B and D: between them by arrival
    b.onAir = {17, 0, 0, 0};
    // B moves to the front at 17:00 and D goes; C at 18:05 still stands before A at 18:10.
    Feed(model, list, {{MonitorKind::EntryChanged, &b}, {MonitorKind::EntryRemoved, &d}});
    EXPECT_EQ(Ids(model, 1), "B C A E");
    model.Clear();
}

TEST(MonitorOrder, TheEventOnAirIsTheRunningOneByStatusAndNextFollowsIt)
{
    // A, B and C air at 18:00, 18:10 and 18:20. With A running at 18:11, the remaining time is
    // 18:10 less 18:11, which is -60 s: an event that runs over counts below zero and stays the
    // current one. With nothing running at 18:12, B's time has passed, so C is next in 8 minutes.
    struct Case {
        const char* name;
        __TR_Status a, b, c;
        __TR_EventType typeB;
        AutomationClock now;
        const char* current;   // "" for none
        const char* next;
        long long remaining, until;   // seconds
    } cases[] = {
        {"first running", Running, Standby, Standby, PrimaryEvent, ClockAt(18, 2, 0), "A", "B", 8 * 60, 8 * 60},
        {"second running, first done", Done, Running, Standby, PrimaryEvent, ClockAt(18, 11, 0), "B", "C", 9 * 60, 9 * 60},
        {"status wins over the notice: A still running", Running, Running, Standby, SecondaryEvent, ClockAt(18, 11, 0),
         "A", "C", -60, 9 * 60},
        {"nothing running: next from the clock", Done, Standby, Standby, PrimaryEvent, ClockAt(18, 12, 0), "", "C", 0,
         8 * 60},
        {"nothing running before the hour", Standby, Standby, Standby, PrimaryEvent, ClockAt(17, 59, 0), "", "A", 0, 60},
        {"skipped is not next", Running, Skipped, Standby, PrimaryEvent, ClockAt(18, 1, 0), "A", "C", 9 * 60, 19 * 60},
        {"the last one running", Done, Done, Running, PrimaryEvent, ClockAt(18, 25, 0), "C", "", 5 * 60, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        FakePlaylist list(1, L"Play List1");
        FakeEntry a(L"A", L"FIRST"), b(L"B", L"SECOND"), c(L"C", L"THIRD");
        a.onAir = {18, 0, 0, 0};
        b.onAir = {18, 10, 0, 0};
        c.onAir = {18, 20, 0, 0};
        a.status = k.a;
        b.status = k.b;
        c.status = k.c;
        // Only the row with two running events makes B secondary; there A is current and C is
        // next, so B is neither.
        b.type = k.typeB;
        MonitorModel model;
        Feed(model, list, {{MonitorKind::EntryAdded, &a}, {MonitorKind::EntryAdded, &b}, {MonitorKind::EntryAdded, &c}});
        const OnAirView v = OnAirNow(model.Playlists().at(1), k.now);
        EXPECT_EQ(v.current ? v.current->snap.id : "", k.current);
        EXPECT_EQ(v.next ? v.next->snap.id : "", k.next);
        ASSERT_TRUE(v.timed);
        if (v.current)
        {
            // The view counts in frames at 30 a second, the table in seconds. The zeros in rows
            // without such an event are not compared.
            EXPECT_EQ(v.remaining, k.remaining * 30);
        }
        if (v.next)
        {
            EXPECT_EQ(v.until, k.until * 30);
        }
        model.Clear();
    }
}

TEST(MonitorLinkWatch, AClockStillForMoreThanASecondIsALostLinkAndItsMoveRestoresIt)
{
    // (t, clock second or -1 for a failed reading) -> the change it brings
    struct Step {
        double t;
        int second;
        const char* change;   // "", "lost", "restored"
    } steps[] = {
        {0.0, 0, ""},   {0.5, 1, ""},  {1.4, 1, ""},  {1.6, 1, "lost"}, {2.0, -1, ""},
        {3.0, 1, ""},   {3.1, 2, "restored"},       {3.5, 3, ""},     {4.6, -1, "lost"},
        {5.0, 3, ""},   {6.0, 9, "restored"},       {6.5, 10, ""},
    };
    LinkWatch w;
    for (const Step& s : steps) {
        AutomationClock c = ClockAt(18, 0, s.second < 0 ? 0 : s.second);
        // An unknown clock stands for a failed reading; its time of 18:00:00 must then not be
        // taken for a move.
        c.known = s.second >= 0;
        LinkChange change;
        // The result says whether the link changed with this reading, and only then is the change
        // looked at.
        const bool flipped = w.Observe(s.t, 1000000 + static_cast<long long>(s.t * 1000), c, change);
        const std::string got = !flipped ? "" : change.kind == LinkChange::Lost ? "lost" : "restored";
        EXPECT_EQ(got, s.change) << "at " << s.t;
        if (flipped && change.kind == LinkChange::Restored && s.t == 3.1) {
            // The outage is measured from the last move and not from when it was noticed: 3.1 -
            // 0.5 = 2.6 s, not 1.5.
            EXPECT_DOUBLE_EQ(change.sinceT, 0.5);
            EXPECT_NEAR(change.down, 2.6, 1e-9);
        }
    }
    EXPECT_EQ(w.LostCount(), 2u);
    EXPECT_EQ(w.RestoredCount(), 2u);
    // The second outage ran from 3.5 to 6.0, so the total is 2.6 + 2.5 = 5.1 s. The link is up at
    // 7, so nothing is added for the time since.
    EXPECT_NEAR(w.SecondsDown(7), 2.6 + 2.5, 1e-9);
    EXPECT_EQ(LinkStateText(w, 7, 0).rfind("link came back at ", 0), 0u);
    LinkWatch lost;
    LinkChange ch;
    lost.Observe(0, 0, ClockAt(18, 0, 0), ch);
    // 4.2 s without a move is one loss, reported on the first reading that shows it. The text
    // gives whole seconds, hence 4 s.
    ASSERT_TRUE(lost.Observe(4.2, 4200, ClockAt(18, 0, 0), ch));
    // Wall times in the computer's local time: the clock last moved at 00:00:00 UTC.
    EXPECT_EQ(LinkStateText(lost, 4.2, 90), "no reading from the automation system since 01:30:00 (4 s)");
    EXPECT_EQ(LinkStateText(lost, 4.2, -60), "no reading from the automation system since 23:00:00 (4 s)");
}

TEST(MonitorLinkState, EachChannelStateIsNamedAndItsSinceMovesOnlyOnAChange)
{
    // Three histories: no reading at all, a clock that moved, and one that stood still for 1.5 s.
    LinkWatch fresh, moving, stopped;
    LinkChange ch;
    moving.Observe(0, 0, ClockAt(18, 0, 0), ch);
    moving.Observe(0.5, 500, ClockAt(18, 0, 1), ch);
    stopped.Observe(0, 0, ClockAt(18, 0, 0), ch);
    stopped.Observe(1.5, 1500, ClockAt(18, 0, 0), ch);
    // An open Louth channel is up only once its clock has been seen to move; before any reading it
    // is still waiting. For a channel that is not Louth the clock is ignored, so the stopped watch
    // gives up as well.
    struct Case {
        bool open, failed, louth;
        const LinkWatch* watch;
        const char* name;
    } cases[] = {
        {false, false, true, &fresh, "waiting"},     {false, true, true, &fresh, "unreachable"},
        {true, false, true, &fresh, "waiting"},      {true, false, true, &moving, "up"},
        {true, false, true, &stopped, "stalled"},    {true, false, false, &stopped, "up"},
        {false, true, false, &fresh, "unreachable"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(LinkStateName(InferLinkState(c.open, c.failed, c.louth, *c.watch)), c.name)
            << c.open << c.failed << c.louth;
    EXPECT_STREQ(LinkStateName(LinkState::BadReplies), "bad replies");

    LinkStateClock clock;
    // The first Set counts as a change even though the state is Waiting, and it starts the time.
    EXPECT_TRUE(clock.Set(LinkState::Waiting, 100));
    EXPECT_FALSE(clock.Set(LinkState::Waiting, 200));
    EXPECT_EQ(clock.SinceWallMs(), 100);
    EXPECT_TRUE(clock.Set(LinkState::Up, 300));
    EXPECT_FALSE(clock.Set(LinkState::Up, 900));
    EXPECT_EQ(clock.State(), LinkState::Up);
    // Still 300, although Up was set again at 900: the time tells when the state began, not when
    // it was last confirmed.
    EXPECT_EQ(clock.SinceWallMs(), 300);
}

// ---------------------------------------------------------------- the screen

// Characters on a line (UTF-8 sequences counted once).
size_t Width(const std::string& s)
{
    size_t n = 0;
    // Continuation bytes have the form 10xxxxxx and are skipped. An ellipsis, three bytes long,
    // thus counts as one. The char must be unsigned for the mask to compare as meant.
    for (unsigned char c : s)
        n += (c & 0xC0) != 0x80;
    return n;
}

TEST(MonitorScreenLayout, TheHeaderStaysAndEachListShowsItsCurrentEventOnASmallScreen)
{
    std::vector<FakePlaylist> lists = {{1, L"Play List1"}, {2, L"Play List2"}};
    // The entries are allocated one by one because the model keeps pointers to them: their
    // addresses must not change as the vector grows. They are declared before the model and so
    // outlive it.
    std::vector<std::unique_ptr<FakeEntry>> entries;
    MonitorModel model;
    // Lists 3, 4 and 7 are expected but never fed, which brings the line that calls them absent,
    // with neighbours joined as 3-4.
    model.ExpectLists({1, 2, 3, 4, 7});
    for (int l = 0; l < 2; ++l) {
        std::vector<Ev> evs;
        for (int i = 0; i < 40; ++i) {
            std::wstring id = L"EV" + std::to_wstring(l) + L"_" + std::to_wstring(i);
            entries.emplace_back(new FakeEntry(id.c_str(), L"A TITLE LONGER THAN ANY COLUMN GIVES IT ON A SCREEN"));
            FakeEntry& e = *entries.back();
            // One event a minute: number 30 runs from 18:30:00 to 18:31:00. At the clock reading
            // of 18:30:20 that leaves 00:40, and number 31 is next.
            e.onAir = {18, i, 0, 0};
            e.duration = {0, 1, 0, 0};
            e.status = i < 30 ? Done : i == 30 ? Running : Standby;
            evs.push_back({MonitorKind::EntryAdded, &e});
        }
        Feed(model, lists[l], evs);
    }
    LinkChange ch;
    model.ObserveClock(0, 0, ClockAt(18, 30, 20), ch);
    MonitorHeader h;
    h.source = "Louth at 127.0.0.1:3811";
    for (int cols : {80, 160}) {
        const int rows = cols == 80 ? 24 : 50;
        SCOPED_TRACE(cols);
        std::vector<std::string> lines = RenderScreen(model, h, cols, rows);
        // One row of the screen stays free, and below one column of each line does too.
        ASSERT_LE(lines.size(), static_cast<size_t>(rows - 1));
        EXPECT_EQ(lines[0].rfind("PlaylistMonitor - Louth at 127.0.0.1:3811", 0), 0u);
        std::string all;
        for (const std::string& l : lines) {
            EXPECT_LE(Width(l), static_cast<size_t>(cols - 1)) << l;
            all += l + "\n";
        }
        // The running event is the 31st of its list, far below what a small screen can hold from
        // the top, so the rows shown must be chosen around it.
        EXPECT_NE(all.find(" > EV0_30 "), std::string::npos) << all;
        EXPECT_NE(all.find(" > EV1_30 "), std::string::npos) << all;
        EXPECT_NE(all.find("lists 3-4, 7: absent or not yet read"), std::string::npos) << all;
        EXPECT_NE(all.find("on air: EV0_30 A TITLE"), std::string::npos) << all;
        EXPECT_NE(all.find("00:40 left"), std::string::npos) << all;
        EXPECT_NE(all.find("next: EV0_31 A TITLE"), std::string::npos) << all;
        EXPECT_NE(all.find("\xE2\x80\xA6"), std::string::npos) << "long titles cut with an ellipsis";
        // The date column appears on the wide screen only.
        EXPECT_EQ(all.find("DATE") != std::string::npos, cols == 160) << all;
        EXPECT_NE(all.find(" shown"), std::string::npos) << all;
    }
    // A pipe gets every row.
    std::string table = RenderTable(model, h);
    EXPECT_NE(table.find("EV1_0 "), std::string::npos);
    EXPECT_NE(table.find("EV1_39 "), std::string::npos);
    model.Clear();
}

TEST(MonitorScreenLayout, SeveralChannelsEachKeepTheirLinkLineAndTheirListsOnAirLines)
{
    // Three channels of three lists of 40 events, the second one stalled.
    std::vector<std::unique_ptr<FakeEntry>> entries;
    std::vector<FakePlaylist> lists = {{1, L"News"}, {2, L"Kids"}, {3, L"Spots"}};
    MonitorModel models[3];
    MonitorHeader headers[3];
    for (int m = 0; m < 3; ++m) {
        for (FakePlaylist& list : lists) {
            std::vector<Ev> evs;
            for (int i = 0; i < 40; ++i) {
                std::wstring id = L"C" + std::to_wstring(m) + L"L" + std::to_wstring(list.id) + L"_" + std::to_wstring(i);
                entries.emplace_back(new FakeEntry(id.c_str(), L"TITLE"));
                FakeEntry& e = *entries.back();
                e.onAir = {18, i, 0, 0};
                e.duration = {0, 1, 0, 0};
                e.status = i < 30 ? Done : i == 30 ? Running : Standby;
                evs.push_back({MonitorKind::EntryAdded, &e});
            }
            Feed(models[m], list, evs);
        }
        LinkChange ch;
        models[m].ObserveClock(0, 0, ClockAt(18, 30, 20), ch);
        // Only the second channel gets another reading, 4.5 s later with the same clock, so its
        // line must read stalled for 4 s.
        if (m == 1)
            models[m].ObserveClock(4.5, 4500, ClockAt(18, 30, 20), ch);
        headers[m].label = "Channel " + std::to_string(m + 1);
        headers[m].elapsed = 4.5;
        // The header brings the state with it here, so it has to be set to match what the model's
        // clock shows.
        headers[m].linkKnown = true;
        headers[m].link = m == 1 ? LinkState::Stalled : LinkState::Up;
    }
    // Holds plain pointers to the models and headers above, which must stay in place while it is
    // used.
    std::vector<MonitorScreenChannel> channels;
    for (int m = 0; m < 3; ++m)
        channels.push_back(MonitorScreenChannel{&models[m], &headers[m]});
    // The small screen just fits: a title, three channel lines and nine lists of two lines are 22
    // of 23 usable lines. On the large one 49 - 22 = 27 lines are left, enough for rows around
    // each running event.
    for (int cols : {80, 160}) {
        const int rows = cols == 80 ? 24 : 50;
        SCOPED_TRACE(cols);
        const std::vector<std::string> lines = RenderChannels(channels, cols, rows);
        ASSERT_LE(lines.size(), static_cast<size_t>(rows - 1));
        std::string all;
        for (const std::string& l : lines) {
            EXPECT_LE(Width(l), static_cast<size_t>(cols - 1)) << l;
            all += l + "\n";
        }
        EXPECT_EQ(lines[0].rfind("PlaylistMonitor - 3 channels", 0), 0u) << all;
        EXPECT_EQ(lines[2].rfind("Channel 2: 2002-11-14 18:30:20.00 STALE  stalled 4 s", 0), 0u) << all;
        for (int m = 0; m < 3; ++m)
            for (int l = 1; l <= 3; ++l) {
                const std::string id = "C" + std::to_string(m) + "L" + std::to_string(l) + "_";
                EXPECT_NE(all.find("on air: " + id + "30 TITLE"), std::string::npos) << id << "\n" << all;
                EXPECT_NE(all.find("next: " + id + "31 TITLE"), std::string::npos) << id << "\n" << all;
                // Room to spare on the big screen: the rows around each event on air.
                if (cols == 160) {
                    EXPECT_NE(all.find(" > " + id + "30 "), std::string::npos) << id << "\n" << all;
                }
            }
        // The stalled channel's lists come first.
        EXPECT_LT(all.find("== Channel 2 / News"), all.find("== Channel 1 / News")) << all;
    }
    for (MonitorModel& m : models)
        m.Clear();
}

// More lists than the screen has rows for (a fleet): the title and every channel's line
// stay, the lists fill the rest in order, and what does not fit goes from the bottom.
TEST(MonitorScreenLayout, ListsBeyondTheScreenGoFromTheBottomAndTheChannelLinesStay)
{
    std::vector<std::unique_ptr<FakeEntry>> entries;
    std::vector<FakePlaylist> lists = {{1, L"News"}, {2, L"Kids"}, {3, L"Spots"}, {4, L"Films"}};
    const int n = 12;
    // Sized once at the start: the channels keep pointers to these elements, and a vector that
    // grew would move them.
    std::vector<MonitorModel> models(n);
    std::vector<MonitorHeader> headers(n);
    std::vector<MonitorScreenChannel> channels;
    for (int m = 0; m < n; ++m) {
        for (FakePlaylist& list : lists) {
            std::vector<Ev> evs;
            for (int i = 0; i < 3; ++i) {
                std::wstring id = L"C" + std::to_wstring(m) + L"L" + std::to_wstring(list.id) + L"_" + std::to_wstring(i);
                entries.emplace_back(new FakeEntry(id.c_str(), L"TITLE"));
                entries.back()->onAir = {18, i, 0, 0};
                entries.back()->status = i == 0 ? Running : Standby;
                evs.push_back({MonitorKind::EntryAdded, entries.back().get()});
            }
            Feed(models[m], list, evs);
        }
        headers[m].label = "Ch" + std::to_string(m);
        headers[m].linkKnown = true;
        headers[m].link = LinkState::Up;
        channels.push_back(MonitorScreenChannel{&models[m], &headers[m]});
    }
    // The title and twelve channel lines make 13, and these are shown even when the screen has
    // only 10 rows or 1. With 24 rows, 23 are used, which leaves ten lines for the first five
    // lists at two lines each.
    const struct {
        int rows;
        size_t lines;
    } screens[] = {{24, 23}, {10, 13}, {1, 13}};
    for (const auto& screen : screens) {
        SCOPED_TRACE(screen.rows);
        const std::vector<std::string> lines = RenderChannels(channels, 80, screen.rows);
        ASSERT_EQ(lines.size(), screen.lines);
        EXPECT_EQ(lines[0].rfind("PlaylistMonitor - 12 channels", 0), 0u);
        for (int m = 0; m < n; ++m)
            EXPECT_EQ(lines[1 + m].rfind("Ch" + std::to_string(m) + ": ", 0), 0u) << lines[1 + m];
        if (screen.lines > 13) {
            // The first lists' blocks, in order: a title line, then its on-air line.
            EXPECT_EQ(lines[13].rfind("== Ch0 / News (list 1)", 0), 0u) << lines[13];
            EXPECT_NE(lines[14].find("on air: C0L1_0 TITLE"), std::string::npos) << lines[14];
            EXPECT_EQ(lines[15].rfind("== Ch0 / Kids (list 2)", 0), 0u) << lines[15];
        }
    }
    const std::vector<std::string> all = RenderChannels(channels, 80, 0);
    // Thirteen lines at the top, 48 lists of two lines and 48 * 3 event rows: 13 + 96 + 144 = 253.
    // A row count of 0 means no limit.
    EXPECT_EQ(all.size(), 13u + 12u * 4u * 2u + 12u * 4u * 3u) << "without a screen size every row is shown";
    for (MonitorModel& m : models)
        m.Clear();
}

TEST(MonitorScreenLayout, ControlCharactersInTitlesCannotMoveTheCursor)
{
    // Each control character becomes one question mark, so the width still adds up: eight
    // characters fill the eight columns exactly.
    EXPECT_EQ(FitText("A\x1b[2JB\tC", 8), "A?[2JB?C");
    // Padding goes by characters and not bytes: four letters in five bytes get two spaces to fill
    // six columns.
    EXPECT_EQ(FitText("caf\xC3\xA9", 6), "caf\xC3\xA9  ");
    // The ellipsis takes the last column itself, so three letters are left of a text cut to four.
    EXPECT_EQ(FitText("ABCDEFGH", 4), "ABC\xE2\x80\xA6");
    EXPECT_EQ(FitText("\xC2\x9B" "1m", 4), "?1m ");   // C1 CSI
    // Spans are given in frames, 30 to the second. The hour appears only when there is one: 3725 s
    // is 1:02:05, without a leading zero. A negative span has its sign once, in front.
    EXPECT_EQ(FormatSpan(90 * 30), "01:30");
    EXPECT_EQ(FormatSpan(3725 * 30), "1:02:05");
    EXPECT_EQ(FormatSpan(-61 * 30), "-01:01");
}

// ---------------------------------------------------------------- time codes and dates

// The texts as printf's formats write them: the hand-written digits must give the same
// characters for every value a component or a broken reading can hand over.
TEST(MonitorTimeTexts, EqualThePrintfFormsOverEdgeValues)
{
    // The reference the hand-written digits are measured against. The width of two counts the
    // sign: 1 becomes 01, -1 stays as it is, and 123 is not cut.
    auto printfCode = [](long h, long m, long s, long f) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "%02ld:%02ld:%02ld.%02ld", h, m, s, f);
        return std::string(buf);
    };
    auto printfDate = [](int y, int m, int d) {
        char buf[72];
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, d);
        return std::string(buf);
    };
    // Values around each change in the number of digits, on both sides of zero, and the two ends
    // of a 32-bit LONG. The lowest is written as a subtraction, because its positive form does not
    // fit the type.
    const long fields[] = {0, 1, 9, 10, 29, 59, 99, 100, 123, 999, 12345, -1, -9, -10, -99, -100,
                           2147483647L, -2147483647L - 1};
    for (long v : fields) {
        const __TR_TimeCode t = {static_cast<LONG>(v), static_cast<LONG>(v), static_cast<LONG>(v), static_cast<LONG>(v)};
        EXPECT_EQ(FormatTimeCode(t), printfCode(t.m_lHour, t.m_lMinute, t.m_lSecond, t.m_lFrame)) << v;
        // One odd field between normal ones, so that a wide or negative value cannot spoil what
        // stands next to it.
        const __TR_TimeCode mixed = {23, static_cast<LONG>(v), 0, 7};
        EXPECT_EQ(FormatTimeCode(mixed), printfCode(23, mixed.m_lMinute, 0, 7)) << v;
    }
    // Years are padded to four places with the sign included: 5 gives 0005 and -5 gives -005.
    const int years[] = {0, 5, 99, 999, 1970, 2002, 9999, 10000, 32767, -1, -5, -999, -1000, -32768,
                         2147483647, -2147483647 - 1};
    for (int y : years)
        for (int md : {0, 1, 9, 12, 31, 99, 100, -1, -12}) {
            const __TR_Date d = {y, md, md};
            EXPECT_EQ(FormatDate(d), printfDate(y, md, md)) << y << " " << md;
        }
    AutomationClock c;
    // A clock that was not read has no text at all, not a row of zeros.
    EXPECT_EQ(FormatClock(c), "");
    c.known = true;
    c.date = {2002, 11, 14};
    c.time = {18, 0, 5, 29};
    EXPECT_EQ(FormatClock(c), "2002-11-14 18:00:05.29");

    // The sign is written once, before the whole code: -1 frame is -00:00:00.01. Hours do not wrap
    // at a day, so 2592000 frames are 24:00:00.00.
    auto printfFrames = [](long long frames) {
        const bool negative = frames < 0;
        const long long f = negative ? -frames : frames;
        char buf[96];
        std::snprintf(buf, sizeof buf, "%s%02lld:%02lld:%02lld.%02lld", negative ? "-" : "", f / (3600 * 30),
                      f / (60 * 30) % 60, f / 30 % 60, f % 30);
        return std::string(buf);
    };
    // The lowest value is one above the type's minimum, since that one has no positive counterpart
    // and the reference form negates its argument.
    const long long frames[] = {0, 1, 29, 30, 1799, 1800, 107999, 108000, 2591999, 2592000, 2999999,
                                3000000, -1, -30, -2592000, 1234567890123LL, 9223372036854775807LL,
                                -9223372036854775807LL};
    for (long long f : frames)
        EXPECT_EQ(FormatFrames(f), printfFrames(f)) << f;

    // Times before 1970 must round down and not towards zero: -1 is the last millisecond of 1969,
    // and -1001 is second 58 with 999 ms. The rows also cover a leap day, a fifth digit in the
    // year and a year below zero.
    const struct {
        long long wallMs;
        const char* text;
    } walls[] = {
        {0, "1970-01-01T00:00:00.000Z"},           {1, "1970-01-01T00:00:00.001Z"},
        {999, "1970-01-01T00:00:00.999Z"},         {1000, "1970-01-01T00:00:01.000Z"},
        {86399999, "1970-01-01T23:59:59.999Z"},    {86400000, "1970-01-02T00:00:00.000Z"},
        {951782400000LL, "2000-02-29T00:00:00.000Z"}, {1037296800123LL, "2002-11-14T18:00:00.123Z"},
        {1798761599999LL, "2026-12-31T23:59:59.999Z"}, {253402300799999LL, "9999-12-31T23:59:59.999Z"},
        {253402300800000LL, "10000-01-01T00:00:00.000Z"}, {-1, "1969-12-31T23:59:59.999Z"},
        {-999, "1969-12-31T23:59:59.001Z"},        {-1000, "1969-12-31T23:59:59.000Z"},
        {-1001, "1969-12-31T23:59:58.999Z"},       {-86400001LL, "1969-12-30T23:59:59.999Z"},
        {-62135596800000LL, "0001-01-01T00:00:00.000Z"}, {-62167219200001LL, "-001-12-31T23:59:59.999Z"},
    };
    for (const auto& w : walls)
        EXPECT_EQ(FormatWallIso(w.wallMs), w.text) << w.wallMs;
    EXPECT_EQ(FormatWallTimeOfDay(1037296800123LL, 0), "18:00:00");
    EXPECT_EQ(FormatWallTimeOfDay(1037296800123LL, 120), "20:00:00");
    // The offset is in minutes and may cross midnight: 18:00 less 18 hours and 1 minute is 23:59
    // of the day before, and only the time of day is shown.
    EXPECT_EQ(FormatWallTimeOfDay(1037296800123LL, -18 * 60 - 1), "23:59:00");
    EXPECT_EQ(FormatWallTimeOfDay(0, 0), "00:00:00");
}

// ---------------------------------------------------------------- JSON stamps

TEST(MonitorJsonStamps, TimeNeverGoesBackAndEveryObjectCarriesWallAndClock)
{
    JsonTimeline tl;
    AutomationClock c = ClockAt(18, 0, 5);
    EXPECT_DOUBLE_EQ(tl.Stamp(2.0, 0, true, c).t, 2.0);
    // The timeline remembers the largest time stamped so far and returns that for an earlier one.
    // It is one object's state, so the order of these calls matters.
    EXPECT_DOUBLE_EQ(tl.Stamp(1.5, 0, true, c).t, 2.0);   // a reading from an earlier moment
    EXPECT_DOUBLE_EQ(tl.Stamp(2.25, 0, true, c).t, 2.25);
    EXPECT_EQ(FormatWallIso(1037296800123LL), "2002-11-14T18:00:00.123Z");
    EXPECT_EQ(FormatWallIso(0), "1970-01-01T00:00:00.000Z");
    const JsonStamp s = tl.Stamp(3, 1037296800123LL, true, c);
    const std::string marker = JsonText(MarkerObject(s, "Connected", "Louth", "h:1"));
    // Whole seconds are still written with a decimal, as 3.0. The third argument of Stamp being
    // true is what puts the clock between wall and event.
    EXPECT_EQ(marker, "{\"t\":3.0,\"wall\":\"2002-11-14T18:00:00.123Z\",\"clock\":\"2002-11-14 18:00:05.00\","
                      "\"event\":\"Connected\",\"class\":\"Louth\",\"source\":\"h:1\"}");
    LinkChange back;
    back.kind = LinkChange::Restored;
    back.sinceWallMs = 1037296790000LL;
    // More digits than are written: the text stops at milliseconds, 10.123.
    back.down = 10.1234;
    // Both objects carry the same stamp, so the event field starts at the same position in each,
    // and the marker's offset can be used to cut the other.
    EXPECT_EQ(JsonText(LinkObject(back, s)).substr(marker.find(",\"event\"")),
              ",\"event\":\"LinkRestored\",\"since\":\"2002-11-14T17:59:50.000Z\",\"down\":10.123}");
    MonitorModel model;
    const std::string summary = JsonText(SummaryObject(model, s));
    // A model that has seen nothing still reports its link counts as zeros instead of leaving them
    // out.
    EXPECT_NE(summary.find("\"LinkLost\":0,\"LinkRestored\":0}"), std::string::npos) << summary;
    EXPECT_NE(summary.find("\"down\":0.0"), std::string::npos) << summary;
    // Tarvo objects have no automation clock field.
    EXPECT_EQ(JsonText(MarkerObject(tl.Stamp(4, 0, false, c), "Disconnected")).find("clock"), std::string::npos);
}

} // namespace

// ---------------------------------------------------------------- stdout

namespace {

#ifdef _WIN32
const char* const kNewline = "\r\n";   // what the C runtime's text mode writes
// The pipe is binary, so the reader sees the carriage returns that text mode on stdout adds. Its
// size of 65536 bytes matters to the long line further down.
int MakeOutPipe(int fds[2]) { return _pipe(fds, 1 << 16, _O_BINARY); }
#else
const char* const kNewline = "\n";
int MakeOutPipe(int fds[2]) { return pipe(fds); }
#endif

// stdout sent into a pipe for the length of the object, read on a thread as it comes
// (a long write would fill the pipe), what came handed back at the end.
class StdoutPipe {
public:
    // Moves stdout over to the pipe and starts the reader. The thread keeps a pointer to this
    // object, which therefore must stay where it is, and Take must be called before the object
    // goes: destroying a thread that was not joined ends the program.
    StdoutPipe()
    {
        // What earlier output left in the buffer belongs to the real stdout and must leave before
        // the switch, or it would turn up in the captured text.
        std::fflush(stdout);
        m_saved = dup(fileno(stdout));
        // Without a pipe stdout stays as it was and no thread starts; Take recognises that by the
        // thread that cannot be joined.
        if (MakeOutPipe(m_fds) != 0)
            return;
        dup2(m_fds[1], fileno(stdout));
#ifdef _WIN32
        _setmode(fileno(stdout), _O_TEXT);   // as a program's stdout starts
#endif
        m_reader = std::thread([this] {
            char buf[4096];
            // Reads until the end of the pipe or an error, and the end comes only when each
            // writing descriptor is closed: m_fds[1] and the copy that serves as stdout.
            for (int n; (n = static_cast<int>(read(m_fds[0], buf, sizeof buf))) > 0;)
                m_got.append(buf, static_cast<size_t>(n));
        });
    }
    // Puts stdout back and returns what reached the pipe.
    std::string Take()
    {
        // Pushes what the stream still holds into the pipe while the reader is running and stdout
        // still points there.
        std::fflush(stdout);
        // Puts the real stdout back, which at the same time closes one of the pipe's two writing
        // ends.
        dup2(m_saved, fileno(stdout));
        close(m_saved);
        if (!m_reader.joinable())
            return "(no pipe)";
        close(m_fds[1]);   // the last writing end: the reader sees the end
        // After the join m_got belongs to this thread alone, so it can be read without a lock.
        m_reader.join();
        close(m_fds[0]);
        return m_got;
    }

private:
    int m_fds[2] = {-1, -1};
    int m_saved = -1;
    std::thread m_reader;
    // Filled by the reader thread and not to be touched elsewhere until that has been joined.
    std::string m_got;
};

} // namespace

// The lines reach stdout whole, as the C stream would have written them, after what the
// stream still held; a stdout that changed between writes is followed.
TEST(MonitorStdout, LinesArriveWholeInOrderAsTheStreamWouldWriteThem)
{
    const std::string big(70000, 'x');   // more than the pipe takes at once
    struct Case {
        const char* name;
        std::vector<std::string> writes;
        std::string expected;
    };
    // In the expected texts each newline becomes what the platform's text mode makes of it: two
    // characters on Windows, one elsewhere. A write without a newline at its end gets none added.
    const std::string nl = kNewline;
    const Case cases[] = {
        {"one line", {"{\"event\":\"EntryAdded\"}\n"}, "{\"event\":\"EntryAdded\"}" + nl},
        {"lines in one write, one without its end", {"a\nb\n", "c"}, "a" + nl + "b" + nl + "c"},
        {"a line longer than the pipe", {big + "\n"}, big + nl},
        {"empty writes", {"", "z\n", ""}, "z" + nl},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StdoutPipe pipe;
        // If HostWrite went to the descriptor without flushing the stream first, this text would
        // arrive after the lines instead of before them.
        std::fputs("held ", stdout);   // buffered in the stream, not yet written
        for (const std::string& w : c.writes)
            HostWrite(w);
        // Take has put the real stdout back before the comparison is reported, so a failure
        // message does not vanish into the pipe.
        EXPECT_EQ("held " + c.expected, pipe.Take());
    }
}
