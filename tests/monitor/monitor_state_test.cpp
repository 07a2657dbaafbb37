// The changes the web rundown's stream sends: only what differs, and whole when the
// channels themselves differ, so a page that merges them ends with the same picture.
#include "MonitorState.h"

#include <gtest/gtest.h>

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
