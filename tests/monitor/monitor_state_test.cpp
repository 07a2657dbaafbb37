// The changes the web rundown's stream sends: only what differs, and whole when the
// channels themselves differ, so a page that merges them ends with the same picture.
#include "MonitorFakes.h"
#include "MonitorState.h"
#include "WebOutput.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

MonitorJsonObject J(const char* text)
{
    return MonitorJsonObject::parse(text);
}

// The two channels cover both shapes a patch must handle: A is up with one list on air and one
// idle, B is still connecting, with a reason, a null clock and no lists. The cases below are full
// pictures that differ from this one in a few fields.
const char* const kBase = R"({"t":1,"wall":"w1","channels":[
  {"label":"A","link":"up","clock":"18:00:00.00","lists":[
     {"playlist":1,"name":"L1","onAir":0,"remaining":"00:01:00.00","entries":[{"id":"X","status":"Running"}]},
     {"playlist":2,"name":"L2","onAir":null,"remaining":null,"entries":[{"id":"Y","status":"Standby"}]}]},
  {"label":"B","link":"connecting","problem":"cannot reach","clock":null,"lists":[]}]})";

} // namespace

TEST(StatePatcher, SendsOnlyTheChannelsListsAndFieldsThatChanged)
{
    // A patch repeats "t" and "wall" even when they are unchanged, as the third case shows. A
    // changed channel is found by its label and a changed list by its playlist number, so those
    // keys go along unchanged too. Entries are sent as a whole array, a field that has gone
    // becomes null, and a list that has gone is named in "removedLists".
    const struct {
        const char* name;
        const char* next;
        const char* patch;   // nullptr: nothing to send
    } cases[] = {
        {"nothing changed", kBase, nullptr},
        {"the clocks move",
         R"({"t":2,"wall":"w2","channels":[
  {"label":"A","link":"up","clock":"18:00:01.00","lists":[
     {"playlist":1,"name":"L1","onAir":0,"remaining":"00:00:59.00","entries":[{"id":"X","status":"Running"}]},
     {"playlist":2,"name":"L2","onAir":null,"remaining":null,"entries":[{"id":"Y","status":"Standby"}]}]},
  {"label":"B","link":"connecting","problem":"cannot reach","clock":null,"lists":[]}]})",
         R"({"t":2,"wall":"w2","channels":[{"label":"A","clock":"18:00:01.00","lists":[{"playlist":1,"remaining":"00:00:59.00"}]}]})"},
        {"an entry of the second list goes on air",
         R"({"t":1,"wall":"w1","channels":[
  {"label":"A","link":"up","clock":"18:00:00.00","lists":[
     {"playlist":1,"name":"L1","onAir":0,"remaining":"00:01:00.00","entries":[{"id":"X","status":"Running"}]},
     {"playlist":2,"name":"L2","onAir":0,"remaining":"00:02:00.00","entries":[{"id":"Y","status":"Running"}]}]},
  {"label":"B","link":"connecting","problem":"cannot reach","clock":null,"lists":[]}]})",
         R"({"t":1,"wall":"w1","channels":[{"label":"A","lists":[{"playlist":2,"onAir":0,"remaining":"00:02:00.00","entries":[{"id":"Y","status":"Running"}]}]}]})"},
        {"a channel connects: its reason goes, a list comes, another list goes elsewhere",
         R"({"t":1,"wall":"w1","channels":[
  {"label":"A","link":"up","clock":"18:00:00.00","lists":[
     {"playlist":1,"name":"L1","onAir":0,"remaining":"00:01:00.00","entries":[{"id":"X","status":"Running"}]}]},
  {"label":"B","link":"up","clock":"10:00:00.00","lists":[{"playlist":3,"name":"L3","entries":[]}]}]})",
         R"({"t":1,"wall":"w1","channels":[{"label":"A","removedLists":[2]},
  {"label":"B","link":"up","clock":"10:00:00.00","problem":null,"lists":[{"playlist":3,"name":"L3","entries":[]}]}]})"},
    };
    for (const auto& k : cases) {
        // A patcher remembers the last picture it was given, so each case starts with a new one.
        StatePatcher p;
        const MonitorJsonObject first = p.Next(J(kBase));
        // The first picture has nothing to be measured from, so it goes out whole.
        ASSERT_TRUE(first.value("whole", false)) << k.name;
        EXPECT_EQ(first["channels"], J(kBase)["channels"]) << k.name;
        const MonitorJsonObject patch = p.Next(J(k.next));
        if (!k.patch) {
            EXPECT_TRUE(patch.is_null()) << k.name << ": " << patch.dump();
            continue;
        }
        // Both sides are read into nlohmann::json, whose objects compare without regard to key
        // order. The case then checks what is sent and not the order of its fields.
        EXPECT_EQ(nlohmann::json::parse(patch.dump()), nlohmann::json::parse(k.patch)) << k.name << ": " << patch.dump();
        // What was sent last is what the next change is measured from.
        EXPECT_TRUE(p.Next(J(k.next)).is_null()) << k.name;
    }
}

TEST(StatePatcher, ChannelsThatDifferSendThePictureWhole)
{
    StatePatcher p;
    p.Next(J(kBase));
    // The labels are the same two but in the other order. Lists that merely go would give
    // "removedLists" as above, so it is the order of the channels that makes this a whole picture.
    const MonitorJsonObject other = J(R"({"t":3,"wall":"w3","channels":[{"label":"B","lists":[]},{"label":"A","lists":[]}]})");
    const MonitorJsonObject patch = p.Next(other);
    EXPECT_TRUE(patch.value("whole", false));
    EXPECT_EQ(patch["channels"], other["channels"]);
}

namespace {

MonitorEvent Entry(MonitorKind kind, long list, const char* id, long status, int onAirMinute)
{
    MonitorEvent e;
    e.kind = kind;
    e.playlistId = list;
    e.playlistName = "L" + std::to_string(list);
    e.snap.id = id;
    e.snap.title = std::string("TITLE ") + id;
    e.snap.status = status;
    e.snap.onAir = {18, onAirMinute, 0, 0};
    e.snap.duration = {0, 5, 0, 0};
    e.snap.date = {2002, 11, 14};
    return e;
}

// What a page that merges the stream keeps (the page's own merge, in C++).
void Merge(MonitorJsonObject& kept, const MonitorJsonObject& p)
{
    if (p.value("whole", false)) {
        kept = p;
        kept.erase("whole");
        return;
    }
    for (const auto& pc : p["channels"])
        for (auto& ch : kept["channels"]) {
            if (ch["label"] != pc["label"])
                continue;
            for (auto it = pc.begin(); it != pc.end(); ++it)
                if (it.key() != "lists" && it.key() != "removedLists")
                    ch[it.key()] = it.value();
            if (pc.contains("lists"))
                for (const auto& pl : pc["lists"]) {
                    MonitorJsonObject* l = nullptr;
                    for (auto& x : ch["lists"])
                        if (x["playlist"] == pl["playlist"])
                            l = &x;
                    if (!l) {
                        ch["lists"].push_back(MonitorJsonObject{{"playlist", pl["playlist"]}});
                        l = &ch["lists"].back();
                    }
                    for (auto it = pl.begin(); it != pl.end(); ++it)
                        (*l)[it.key()] = it.value();
                }
            if (pc.contains("removedLists")) {
                MonitorJsonObject left = MonitorJsonObject::array();
                for (const auto& l : ch["lists"]) {
                    bool gone = false;
                    for (const auto& r : pc["removedLists"])
                        gone = gone || r == l["playlist"];
                    if (!gone)
                        left.push_back(l);
                }
                ch["lists"] = left;
            }
        }
}

// The channels without their fields that are null: a field that went comes as null.
MonitorJsonObject Shown(const MonitorJsonObject& channels)
{
    MonitorJsonObject out = MonitorJsonObject::array();
    for (const auto& ch : channels) {
        MonitorJsonObject c = MonitorJsonObject::object();
        for (auto it = ch.begin(); it != ch.end(); ++it)
            if (!it.value().is_null())
                c[it.key()] = it.value();
        out.push_back(c);
    }
    return out;
}

} // namespace

// The stream's patches are made from what changed in the picture (a list's change count,
// the fields of a channel), not by comparing whole pictures: they must still be what
// comparing would send, and leave a merging page with the picture as it is.
TEST(StateStream, PatchesFromThePicturesChangesAreWhatComparingPicturesWouldSend)
{
    MonitorPicture picture(GetTickCount(), 0, true);
    PictureChannel a, b;
    a.label = "A";
    a.source = "127.0.0.1:3811";
    b.label = "B";
    b.source = "127.0.0.1:3812";
    const size_t ca = picture.Add(std::move(a)), cb = picture.Add(std::move(b));
    picture.Opened(ca);
    picture.Failed(cb, "cannot reach");
    double t = 0;
    long long wall = 1766661903000LL;
    int second = 0;
    auto tick = [&] {
        t += 0.5;
        wall += 500;
        picture.ObserveClock(ca, t, wall, ClockAt(18, 0, ++second));
    };
    tick();
    picture.Apply(ca, Entry(MonitorKind::EntryAdded, 1, "X", Running, 0));
    picture.Apply(ca, Entry(MonitorKind::EntryAdded, 2, "Y", Standby, 10));

    const struct {
        const char* name;
        std::function<void()> change;
        bool sends;
    } steps[] = {
        {"nothing changed", [] {}, false},
        {"the clock moves: times left and countdowns", tick, true},
        {"an entry is added", [&] { picture.Apply(ca, Entry(MonitorKind::EntryAdded, 2, "Z", Standby, 20)); }, true},
        {"an entry goes on air", [&] { picture.Apply(ca, Entry(MonitorKind::EntryChanged, 2, "Y", Running, 10)); }, true},
        // The list counts as changed, but what it shows is as it was: nothing to send.
        {"an entry reported again as it was",
         [&] { picture.Apply(ca, Entry(MonitorKind::EntryChanged, 2, "Y", Running, 10)); }, false},
        {"an entry's title changes", [&] {
             MonitorEvent e = Entry(MonitorKind::EntryChanged, 2, "Z", Standby, 20);
             e.snap.title = "BUSY 1";
             picture.Apply(ca, e);
         }, true},
        {"titles and identifiers that JSON escapes or replaces", [&] {
             // Each text with one kind of character only, so that none hides another.
             const struct {
                 const char* id;
                 const char* title;
             } texts[] = {
                 {"Q\\", "caf\xc3\xa9"},       // a backslash; UTF-8 kept
                 {"Q\"", "bad\xff\xfe"},        // a quote; bytes that are not UTF-8
                 {"T\t", "bell\x07 del\x7f"},   // control characters
             };
             for (const auto& k : texts) {
                 MonitorEvent e = Entry(MonitorKind::EntryAdded, 2, k.id, Standby, 30);
                 e.snap.title = k.title;
                 e.snap.status = 99;   // not a known status: written "Unknown"
                 e.snap.type = 7;      // not the primary type: "Secondary"
                 e.snap.segment = 12;
                 picture.Apply(ca, e);
             }
         }, true},
        {"a list closes", [&] {
             MonitorEvent e;
             e.kind = MonitorKind::PlaylistClosed;
             e.playlistId = 1;
             picture.Apply(ca, e);
         }, true},
        {"the other channel connects and reports a list", [&] {
             picture.Opened(cb);
             picture.Apply(cb, Entry(MonitorKind::EntryAdded, 3, "W", Standby, 0));
         }, true},
        {"the clock moves again", tick, true},
    };
    StateStream stream, texts;   // texts: the same stream as the web rundown writes it
    StatePatcher compared;
    MonitorJsonObject page;
    const MonitorJsonObject first = stream.Next(picture);
    ASSERT_TRUE(first.value("whole", false));
    // "t" and "wall" are read by each call: the rest is member for member what JsonText
    // writes of the object.
    auto asWritten = [](MonitorJsonObject o, const std::string& text) {
        const MonitorJsonObject read = MonitorJsonObject::parse(text);
        o["t"] = read["t"];
        o["wall"] = read["wall"];
        return JsonText(o);
    };
    const std::string firstText = texts.NextText(picture);
    EXPECT_EQ(firstText, asWritten(first, firstText));
    compared.Next(PictureState(picture));
    Merge(page, first);
    for (const auto& step : steps) {
        step.change();
        picture.UpdateLinks(wall);
        const MonitorJsonObject state = PictureState(picture);
        const MonitorJsonObject patch = stream.Next(picture), expected = compared.Next(state);
        const std::string text = texts.NextText(picture);
        EXPECT_EQ(text.empty(), patch.is_null()) << step.name << ": " << text;
        if (!text.empty() && !patch.is_null()) {
            EXPECT_EQ(text, asWritten(patch, text)) << step.name;
        }
        EXPECT_EQ(patch.is_null(), !step.sends) << step.name << ": " << patch.dump();
        EXPECT_EQ(patch.is_null(), expected.is_null()) << step.name;
        if (!patch.is_null() && !expected.is_null()) {
            EXPECT_EQ(patch["channels"], expected["channels"]) << step.name;
        }
        if (!patch.is_null())
            Merge(page, patch);
        EXPECT_EQ(Shown(page["channels"]), Shown(state["channels"])) << step.name;
    }
    // Other channels (one more) send the picture whole.
    PictureChannel c;
    c.label = "C";
    picture.Add(std::move(c));
    EXPECT_TRUE(stream.Next(picture).value("whole", false));
    picture.Clear();
}

// A change in one channel is sent at once without every other list's times (they move with
// the clocks and go once a second); the pass with clocks then leaves the page as the picture.
TEST(StateStream, AChangeGoesAloneAndThePassWithClocksBringsEveryTime)
{
    MonitorPicture picture(GetTickCount(), 0, true);
    PictureChannel a, b;
    a.label = "A";
    b.label = "B";
    const size_t ca = picture.Add(std::move(a)), cb = picture.Add(std::move(b));
    picture.Opened(ca);
    picture.Opened(cb);
    double t = 0;
    long long wall = 1766661903000LL;
    int second = 0;
    auto tick = [&] {
        t += 0.5;
        wall += 500;
        ++second;
        picture.ObserveClock(ca, t, wall, ClockAt(18, 0, second));
        picture.ObserveClock(cb, t, wall, ClockAt(18, 0, second));
    };
    tick();
    picture.Apply(ca, Entry(MonitorKind::EntryAdded, 1, "X", Running, 0));
    picture.Apply(cb, Entry(MonitorKind::EntryAdded, 2, "Y", Running, 0));
    StateStream stream;
    MonitorJsonObject page;
    Merge(page, stream.Next(picture));

    tick();
    picture.Apply(ca, Entry(MonitorKind::EntryAdded, 1, "Z", Standby, 20));
    picture.UpdateLinks(wall);
    const MonitorJsonObject alone = stream.Next(picture, false);
    ASSERT_FALSE(alone.is_null());
    for (const auto& ch : alone["channels"])
        EXPECT_EQ(ch.contains("lists"), ch["label"] == "A") << alone.dump();
    Merge(page, alone);
    const MonitorJsonObject withClocks = stream.Next(picture, true);
    ASSERT_FALSE(withClocks.is_null());
    Merge(page, withClocks);
    EXPECT_EQ(Shown(page["channels"]), Shown(PictureState(picture)["channels"]));
    EXPECT_TRUE(stream.Next(picture, true).is_null());
    picture.Clear();
}

// The fleet's refusals reach the page on the broker's line, and by name in mqtt.refused.
TEST(PictureState, TheBrokersLineCarriesWhatTheFleetRefused)
{
    MonitorPicture picture(1, 0, true);
    PictureStatus broker;
    broker.key = "mqtt";
    broker.text = "fleet of MQTT 127.0.0.1:1883: connected, 1 of 1 monitors online";
    picture.SetStatus({broker});
    MonitorJsonObject state = PictureState(picture);
    EXPECT_EQ(state["mqtt"]["text"], broker.text);
    EXPECT_TRUE(state["mqtt"]["connected"].get<bool>());
    EXPECT_FALSE(state["mqtt"].contains("refused")) << state["mqtt"].dump();

    PictureStatus monitors, shapes;
    monitors.key = shapes.key = "refused";
    monitors.ok = shapes.ok = false;
    monitors.text = "3 monitors not shown: over the fleet's limit of 128";
    shapes.text = "5 messages dropped: not the monitors' shapes";
    EXPECT_TRUE(picture.SetStatus({broker, monitors, shapes}));
    state = PictureState(picture);
    EXPECT_EQ(state["mqtt"]["text"], broker.text + "; " + monitors.text + "; " + shapes.text);
    EXPECT_TRUE(state["mqtt"]["connected"].get<bool>()) << "a refusal is not the broker gone";
    EXPECT_EQ(state["mqtt"]["refused"], MonitorJsonObject({monitors.text, shapes.text}));

    // The text the server is handed is that picture as JsonText writes it ("t" and
    // "wall" read by each call), with a channel's lists and the broker's line.
    PictureChannel a;
    a.label = "A";
    const size_t ca = picture.Add(std::move(a));
    picture.Opened(ca);
    MonitorEvent e;
    e.kind = MonitorKind::EntryAdded;
    e.playlistId = 4;
    e.playlistName = "L4";
    e.snap.id = "ID\\1";
    e.snap.title = "caf\xc3\xa9 \"live\"";
    picture.Apply(ca, e);
    const std::string text = PictureStateText(picture);
    MonitorJsonObject written = PictureState(picture);
    const MonitorJsonObject read = MonitorJsonObject::parse(text);
    written["t"] = read["t"];
    written["wall"] = read["wall"];
    EXPECT_EQ(text, JsonText(written));
    picture.Clear();
}
