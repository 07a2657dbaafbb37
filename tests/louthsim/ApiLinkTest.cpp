// APILIB32 against LouthSim over loopback: the records byte for byte, the poll's
// snapshot, dropped links, restarts, a silent system and bad replies.
#include "SimFixture.h"

#include <algorithm>
#include <atomic>

using namespace simtest;

namespace {

// Six events in list 1, one per record layout the buffer test walks: plain primary, plain
// secondary, then extended kinds with two, one, three and no text blocks. Their order and text
// lengths fix the offsets checked there, so a change here moves them. List 3 is present but empty,
// and list 2 is left out so that it counts as absent.
const char* kScenario =
    "start 2002-11-14 18:30:15.12\n"
    "list 1 present\n"
    "list 3 present\n"
    "event 1 N1800 18:00:00.00 00:30:00.00 \"EVENING NEWS\" seg=12 status=0x0242\n"
    "event 1 LOGO 18:00:00.00 25:00:00.00 \"LOGO\" type=secondary seg=none status=standby\n"
    "event 1 AD1 18:30:00.29 00:00:30.00 \"SPOT\" kind=0x0000 ext1=XY ext2=abc\n"
    "event 1 AD2 18:31:00.00 00:00:20.00 \"SPOT2\" kind=0x0100 ext1=12345\n"
    "event 1 DOC 18:40:00.00 00:10:00.00 \"DOC\" kind=0x0280 ext1=/E ext2=\" 4\" ext3=CC-ON\n"
    "event 1 BARS 19:00:00.00 00:01:00.00 \"BARS\" kind=0x0300 status=done\n";

// Takes n bytes as they are, zero bytes included, so space padding has to match exactly. There is
// no range check: at + n must lie inside b.
std::string text(const std::vector<unsigned char>& b, std::size_t at, std::size_t n)
{
    return std::string(reinterpret_cast<const char*>(b.data()) + at, n);
}
// Joins two bytes with the low one first: 0x42 followed by 0x02 gives 0x0242.
int u16(const std::vector<unsigned char>& b, std::size_t at) { return b[at] | (b[at + 1] << 8); }

class ApiLink : public SimFixture
{
protected:
    void SetUp() override { startSim(kScenario); }
};

TEST_F(ApiLink, SystemStatusRecordCarriesTheClockAndTheDayCount)
{
    int h = connect();
    Poll p = poll(h);
    ASSERT_EQ(p.result, LOUTH_STATUS_OK);
    // The scenario clock is 18:30:15.12, stored from the smallest unit up, so the frame comes
    // first and the hour last.
    EXPECT_EQ(p.system[2], 12);   // frame, second, minute, hour: binary
    EXPECT_EQ(p.system[3], 15);
    EXPECT_EQ(p.system[4], 30);
    EXPECT_EQ(p.system[5], 18);
    // 37572 is 146 * 256 + 196, so byte 12 holds 196 and byte 13 holds 146; swapped bytes would
    // give another number.
    EXPECT_EQ(p.system[12] | (p.system[13] << 8), 37572);   // days since 1900-01-01

    // Day zero of the count, the lowest value the two bytes can carry.
    ok("clock set 1900-01-01 00:00:00.00");
    p = poll(h);
    EXPECT_EQ(p.system[12] | (p.system[13] << 8), 0);
    // Close to the top of the range: 65533 is two below the largest 16-bit number, so a signed or
    // narrower count would show here. The time is the last frame of the day.
    ok("clock set 2079-06-04 23:59:59.29");
    p = poll(h);
    EXPECT_EQ(p.system[12] | (p.system[13] << 8), 65533);
    EXPECT_EQ(p.system[2], 29);
    EXPECT_EQ(p.system[5], 23);
}

TEST_F(ApiLink, ListStatusRecordsShowPresenceAndFourChangeBytes)
{
    int h = connect();
    Poll p = poll(h);
    ASSERT_EQ(p.result, LOUTH_STATUS_OK);
    // A present list shows 3 in byte 0 and an absent one 0, whether or not the list holds events:
    // list 3 is empty.
    EXPECT_EQ(p.list(1)[0], 3);
    EXPECT_EQ(p.list(2)[0], 0);
    EXPECT_EQ(p.list(3)[0], 3);
    // Bytes 1, 2, 41 and 40 are the change count from its lowest byte to its highest. They start
    // at zero because loading the scenario doesn't count as a change.
    for (int off : {1, 2, 41, 40})
        EXPECT_EQ(p.list(1)[off], 0) << off;

    ok("remove 1 BARS");
    p = poll(h);
    // One command that alters the list adds one to the count, which shows in the lowest byte
    // first.
    EXPECT_EQ(p.list(1)[1], 1);
    EXPECT_EQ(p.list(3)[1], 0) << "other lists keep their bytes";

    // One count over the four bytes: first, second, third (41), fourth (40).
    sim_->addChanges(3, 0x04030201u);
    // List 3 stood at zero, so adding 0x04030201 leaves a different value in each of the four
    // bytes, and a swapped pair would be noticed.
    p = poll(h);
    EXPECT_EQ(p.list(3)[1], 0x01);
    EXPECT_EQ(p.list(3)[2], 0x02);
    EXPECT_EQ(p.list(3)[41], 0x03);
    EXPECT_EQ(p.list(3)[40], 0x04);

    ok("list 3 absent");
    p = poll(h);
    EXPECT_EQ(p.list(3)[0], 0);
    // The count goes from 0x04030201 to 0x04030202, so the lowest byte moves from 1 to 2.
    EXPECT_EQ(p.list(3)[1], 0x02) << "going absent is a change too";
}

TEST_F(ApiLink, EventBufferRecordsLieAtTheirOffsets)
{
    int h = connect();
    std::vector<unsigned char> b;
    int32_t r3 = 0;
    int32_t length = events(h, 1, b, &r3);
    ASSERT_EQ(r3, LOUTH_OK);
    // Bytes 6 and 7 of the 8-byte head count the records; bytes 2 and 3 repeat the list number
    // that was asked for. The first record starts right after the head.
    EXPECT_EQ(u16(b, 6), 6);
    EXPECT_EQ(b[0], 5);
    EXPECT_EQ(u16(b, 2), 1);

    // Plain, primary.
    std::size_t at = 8;
    // Byte 0 tells the layouts apart: 1 marks an extended record, 0 a plain primary event, and
    // another value a plain secondary one.
    EXPECT_EQ(b[at + 0], 0);
    EXPECT_EQ(b[at + 12], 0x00);
    EXPECT_EQ(b[at + 13], 0x00);
    EXPECT_EQ(b[at + 14], 0x00);
    // Times inside records are packed decimal, two digits to a byte, so hour 18 reads 0x18. The
    // clock in the system record is binary instead, where the same hour is 18.
    EXPECT_EQ(b[at + 15], 0x18);
    // Identifiers fill 8 bytes and titles 16, padded on the right with spaces, not zeros.
    EXPECT_EQ(text(b, at + 16, 8), "N1800   ");
    EXPECT_EQ(text(b, at + 24, 16), "EVENING NEWS    ");
    EXPECT_EQ(b[at + 44], 0x00);
    EXPECT_EQ(b[at + 46], 0x30);
    EXPECT_EQ(b[at + 47], 0x00);
    EXPECT_EQ(b[at + 50], 0x12);
    EXPECT_EQ(u16(b, at + 62), 0x0242);

    // Plain, secondary, no segment, duration over 24 hours.
    at += 104;
    EXPECT_NE(b[at + 0], 0);
    // A secondary event must not use 1 here, or a reader would take the record for an extended one
    // and step by the wrong size.
    EXPECT_NE(b[at + 0], 1);
    // A duration may pass 24 hours: 25 hours is stored as packed 0x25, not wrapped to 1.
    EXPECT_EQ(b[at + 47], 0x25);
    // 0xFF stands for no segment. It can't clash with a real one, since two packed decimal digits
    // end at 0x99.
    EXPECT_EQ(b[at + 50], 0xFF);
    EXPECT_EQ(u16(b, at + 62), 0x0040);

    // Extended kind 0x0000: two blocks, 111 + 2 + 3.
    at += 104;
    // An extended record puts the 16-bit kind and one more byte after byte 0, so the fields
    // checked here lie three bytes later than in a plain record: on-air time from 15 instead of
    // 12, identifier at 19 instead of 16, status at 65 instead of 62.
    EXPECT_EQ(b[at], 1);
    EXPECT_EQ(u16(b, at + 1), 0x0000);
    EXPECT_EQ(b[at + 3], 0);
    EXPECT_EQ(b[at + 15], 0x29);   // frame
    EXPECT_EQ(b[at + 18], 0x18);   // hour
    EXPECT_EQ(text(b, at + 19, 8), "AD1     ");
    EXPECT_EQ(text(b, at + 27, 16), "SPOT            ");
    EXPECT_EQ(b[at + 48], 0x30);   // duration second
    // This event names no segment in the scenario, which is stored the same way as seg=none.
    EXPECT_EQ(b[at + 53], 0xFF);
    // Text blocks start at 107, each a 16-bit length followed by that many bytes. "XY" takes 107
    // to 110, so the next length stands at 111 and the record ends at 113 + 3 = 116.
    EXPECT_EQ(u16(b, at + 107), 2);
    EXPECT_EQ(text(b, at + 109, 2), "XY");
    EXPECT_EQ(u16(b, at + 111), 3);
    EXPECT_EQ(text(b, at + 113, 3), "abc");

    // Extended kind 0x0100: one block, 109 + 5.
    at += 116;
    EXPECT_EQ(b[at], 1);
    EXPECT_EQ(u16(b, at + 1), 0x0100);
    EXPECT_EQ(text(b, at + 19, 8), "AD2     ");
    // With one block the record is 107 + 2 + 5 = 114 bytes, and the next record begins straight
    // after it with no padding.
    EXPECT_EQ(u16(b, at + 107), 5);
    EXPECT_EQ(text(b, at + 109, 5), "12345");

    // Extended kind 0x0280: two blocks, an unread word, the third block: 115 + 2 + 2 + 5.
    at += 114;
    EXPECT_EQ(u16(b, at + 1), 0x0280);
    EXPECT_EQ(text(b, at + 19, 8), "DOC     ");
    EXPECT_EQ(u16(b, at + 107), 2);
    EXPECT_EQ(text(b, at + 109, 2), "/E");
    EXPECT_EQ(u16(b, at + 111), 2);
    EXPECT_EQ(text(b, at + 113, 2), " 4");
    // The extra word sits between the second and third blocks: two 2-byte texts end at 115, the
    // word fills 115 and 116, and the third length follows at 117. A reader that skips the word
    // would take its zero for an empty block.
    EXPECT_EQ(u16(b, at + 115), 0);
    EXPECT_EQ(u16(b, at + 117), 5);
    EXPECT_EQ(text(b, at + 119, 5), "CC-ON");

    // Any other kind: no blocks, 107.
    at += 124;
    EXPECT_EQ(b[at], 1);
    // For a kind without blocks the record stops at 107, and not even a zero length is written.
    EXPECT_EQ(u16(b, at + 1), 0x0300);
    EXPECT_EQ(text(b, at + 19, 8), "BARS    ");
    EXPECT_EQ(u16(b, at + 65), 0x0001);
    at += 107;

    // The returned length is the head plus the records walked above: 8 + 104 + 104 + 116 + 114 +
    // 124 + 107 = 677.
    EXPECT_EQ(length, static_cast<int32_t>(at));
    EXPECT_TRUE(std::all_of(b.begin() + at, b.end(), [](unsigned char c) { return c == 0; }))
        << "the rest of the buffer is cleared, no stale bytes";
}

TEST_F(ApiLink, AbsentOrEmptyListGivesNoRecords)
{
    int h = connect();
    std::vector<unsigned char> b;
    // A present list without events and an absent one give the same reply, a bare 8-byte head with
    // a zero count. The status record's presence byte tells them apart.
    EXPECT_EQ(events(h, 3, b), 8);
    EXPECT_EQ(u16(b, 6), 0);
    EXPECT_EQ(events(h, 2, b), 8);
    EXPECT_EQ(u16(b, 6), 0);
}

TEST_F(ApiLink, FullListServesOnlyRecordsThatFitWholly)
{
    int h = connect();
    for (int i = 0; i < 50; ++i)
        ok("add 3 E" + std::to_string(i) + " 10:00:00.00 00:00:10.00 T");
    std::vector<unsigned char> b;
    // 44 plain records take 44 * 104 = 4576 bytes, and 8 for the head makes 4584. The six
    // remaining events are left out, and the count gives what was sent, not what the list holds.
    EXPECT_EQ(events(h, 3, b), 4584);
    EXPECT_EQ(u16(b, 6), 44);

    // Extended records of 111 + 100 + 100 bytes: 14 fit in 4576.
    for (int i = 0; i < 50; ++i)
        ok("change 3 #" + std::to_string(i + 1) + " kind=0x0080 ext1=" + std::string(100, 'a') +
           " ext2=" + std::string(100, 'b'));
    // Fourteen records use 4354 bytes; a fifteenth would need 4665 and is dropped whole instead of
    // being cut. The count must follow the record sizes, not a fixed 44.
    int32_t length = events(h, 3, b);
    EXPECT_EQ(u16(b, 6), 14);
    EXPECT_EQ(length, 8 + 14 * 311);
}

TEST_F(ApiLink, BadEventRequestsAreRefused)
{
    int h = connect();
    // Byte 2 asks for list 17, one past the highest list number. The remaining bytes match the
    // good requests in this file, so the list alone causes the refusal.
    unsigned char request[LOUTH_MESSAGE_SIZE] = {5, 1, 17, 0, 0, 0, 44, 0};
    EXPECT_EQ(LouthSendRequest(h, request, LOUTH_MESSAGE_SIZE), LOUTH_E_REFUSED);
    // A length that isn't the full message, or a null request, is an argument error, distinct from
    // the refusal above, which concerns the content.
    EXPECT_EQ(LouthSendRequest(h, request, 7), LOUTH_E_ARGUMENT);
    EXPECT_EQ(LouthSendRequest(h, nullptr, LOUTH_MESSAGE_SIZE), LOUTH_E_ARGUMENT);
    std::vector<unsigned char> b(LOUTH_MESSAGE_SIZE, 0xCC);
    int32_t length = LOUTH_MESSAGE_SIZE;
    // No accepted request is waiting for an answer, so there is nothing to receive. The length is
    // set to 0 even so, and a caller that looks only at the length sees no data.
    EXPECT_EQ(LouthReceiveReply(h, b.data(), &length), LOUTH_E_NO_REPLY);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(b[6], 0xCC) << "a failed receive leaves the buffer alone";
    EXPECT_EQ(poll(h).result, LOUTH_STATUS_OK) << "a refused request keeps the link";
}

// A poll is a read with -1 for the system record, then a read with 0 for the list table, then a
// question for the result. Asking for the result closes the poll: the system read made before one
// question doesn't count towards the next.
TEST_F(ApiLink, OrdinalSixNeedsBothReadsOfThePoll)
{
    int h = connect();
    unsigned char sys[LOUTH_SYSTEM_STATUS_SIZE];
    unsigned char lists[LOUTH_LIST_COUNT * LOUTH_LIST_STATUS_SIZE];
    EXPECT_EQ(LouthStatusResult(h), LOUTH_STATUS_INCOMPLETE) << "no reads at all";
    LouthReadStatus(h, -1, sys);
    EXPECT_EQ(LouthStatusResult(h), LOUTH_STATUS_INCOMPLETE) << "list table not read";
    LouthReadStatus(h, 0, lists);
    EXPECT_EQ(LouthStatusResult(h), LOUTH_STATUS_INCOMPLETE) << "a list read alone is no poll";
    // Reads take -1 or 0 as their selector. A single list number such as 1 is refused, since the
    // table comes as a whole.
    EXPECT_EQ(LouthReadStatus(h, 1, sys), LOUTH_E_ARGUMENT);
    EXPECT_EQ(LouthReadStatus(h, -1, nullptr), LOUTH_E_ARGUMENT);
    EXPECT_EQ(poll(h).result, LOUTH_STATUS_OK);
}

TEST_F(ApiLink, StatusReadsMadeToFailReportRefusalWithZeroedRecords)
{
    int h = connect();
    ok("fail status on");
    // A refusal is an answer, so the link stays up and the result differs from a dropped link. The
    // records must still be cleared, or the caller would go on showing the last good values.
    Poll p = poll(h);
    EXPECT_EQ(p.result, LOUTH_STATUS_REFUSED);
    EXPECT_TRUE(std::all_of(p.system, p.system + sizeof p.system, [](unsigned char c) { return c == 0; }));
    EXPECT_TRUE(std::all_of(p.lists, p.lists + sizeof p.lists, [](unsigned char c) { return c == 0; }));
    ok("fail status off");
    EXPECT_EQ(poll(h).result, LOUTH_STATUS_OK);
}

TEST_F(ApiLink, DroppedLinkFailsOncePollThenReconnectsWithMovedChangeBytes)
{
    int h = connect();
    Poll before = poll(h);
    ASSERT_EQ(before.result, LOUTH_STATUS_OK);
    // Makes sure the link is counted before it is dropped, so the "1 connection" in the next
    // answer refers to this client.
    ASSERT_EQ(server_->connectionCount(), 1);

    ASSERT_EQ(cmd("drop"), "ok dropped 1 connection");
    Poll failed = poll(h);
    EXPECT_EQ(failed.result, LOUTH_STATUS_LINK_DOWN);
    EXPECT_EQ(failed.list(1)[0], 0) << "no stale data after a failed read";

    Poll after;
    // The reconnect may take more than one poll, so polls are repeated until one succeeds and that
    // one is kept for the comparison.
    ASSERT_TRUE(eventually([&] { after = poll(h); return after.result == LOUTH_STATUS_OK; }));
    // The simulator altered no list, yet the change byte must differ for each of the three, the
    // absent one included. A caller that compares change bytes then reads the lists afresh after a
    // gap in which it could have missed changes.
    for (int n : {1, 2, 3})
        EXPECT_NE(after.list(n)[1], before.list(n)[1]) << "list " << n << " must be read again";
    EXPECT_EQ(after.list(1)[0], 3);

    // From then on the bytes stay put until the list changes.
    Poll steady = poll(h);
    // The shift made at the reconnect happens once. Were it repeated on each poll, the caller
    // would reread the lists without end.
    EXPECT_EQ(steady.list(1)[1], after.list(1)[1]);
    ok("remove 1 BARS");
    EXPECT_NE(poll(h).list(1)[1], after.list(1)[1]);

    std::vector<unsigned char> b;
    events(h, 1, b);
    EXPECT_EQ(u16(b, 6), 5);
}

TEST_F(ApiLink, EventExchangeOnADroppedLinkFailsWithoutTouchingTheBuffer)
{
    int h = connect();
    ok("drop");
    std::vector<unsigned char> b;
    int32_t r3 = 0;
    EXPECT_EQ(events(h, 1, b, &r3), 0);
    EXPECT_EQ(r3, LOUTH_E_LINK);
    // Byte 6 is the low byte of the record count. The fill value still standing there shows that
    // no part of a head was written, not even a zero count.
    EXPECT_EQ(b[6], 0xCC);
}

TEST_F(ApiLink, LinkSurvivesARestartOfTheSystem)
{
    int h = connect();
    Poll before = poll(h);
    ASSERT_EQ(before.result, LOUTH_STATUS_OK);
    // The port is kept before the stop because the handle goes on trying the address it was opened
    // with; a restart on another port would never be found.
    std::uint16_t port = port_;
    stopSim();
    EXPECT_EQ(poll(h).result, LOUTH_STATUS_LINK_DOWN);
    // The second poll meets a refused connection instead of a broken one and must report the same
    // result.
    EXPECT_EQ(poll(h).result, LOUTH_STATUS_LINK_DOWN);

    // The same scenario again: the system's own change bytes start where they did.
    startSim(kScenario, port);
    Poll after;
    ASSERT_TRUE(eventually([&] { after = poll(h); return after.result == LOUTH_STATUS_OK; }));
    // After a restart the simulator counts from zero again, so its raw bytes equal those seen
    // before the stop. Passed on as they are, they would hide the restart from a caller that
    // watches for a difference.
    EXPECT_NE(after.list(1)[1], before.list(1)[1]);
    EXPECT_NE(after.list(3)[1], before.list(3)[1]);
}

TEST_F(ApiLink, SilentSystemCostsEachCallAtMostTheBound)
{
    int h = connect();
    ok("stall on");
    // Measures on the steady clock, so a change of the machine's wall clock can't distort the
    // result.
    auto timed = [](const std::function<void()>& f) {
        auto t0 = std::chrono::steady_clock::now();
        f();
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    };
    // The bound is LOUTH_CALL_TIMEOUT_MS; the margin only absorbs a loaded machine.
    const long long limit = LOUTH_CALL_TIMEOUT_MS + 2000;
    Poll p;
    EXPECT_LT(timed([&] { p = poll(h); }), limit);
    EXPECT_EQ(p.result, LOUTH_STATUS_LINK_DOWN);
    // Later rounds may fail while reconnecting or while waiting, so they demand just a failure
    // within the limit, not a particular code.
    for (int i = 0; i < 3; ++i) {
        EXPECT_LT(timed([&] { p = poll(h); }), limit);
        EXPECT_NE(p.result, LOUTH_STATUS_OK);
        std::vector<unsigned char> b;
        int32_t r3 = 0;
        EXPECT_LT(timed([&] { events(h, 1, b, &r3); }), limit);
        EXPECT_NE(r3, LOUTH_OK);
    }
    ok("stall off");
    EXPECT_TRUE(eventually([&] { return poll(h).result == LOUTH_STATUS_OK; }));
}

// One malformed reply and the results expected from both paths. A shape applied to one kind of
// reply must leave the other kind working, which is why each row holds two results.
struct BadReply
{
    const char* command;
    unsigned char statusResult;   // of the poll after the command
    int32_t eventResult;          // of ordinal 3
};

class ApiBadReplies : public SimFixture, public ::testing::WithParamInterface<BadReply>
{
protected:
    void SetUp() override { startSim(kScenario); }
};

TEST_P(ApiBadReplies, NeverWritePastTheCallersBuffers)
{
    const BadReply& c = GetParam();
    int h = connect();
    ok(c.command);
    // Each buffer is 64 bytes longer than the size the library is told or assumes, and filled with
    // 0xA5. A write past the stated size changes the fill instead of damaging other memory
    // unnoticed.
    const std::size_t guard = 64;
    std::vector<unsigned char> sys(LOUTH_SYSTEM_STATUS_SIZE + guard, 0xA5);
    std::vector<unsigned char> lists(LOUTH_LIST_COUNT * LOUTH_LIST_STATUS_SIZE + guard, 0xA5);
    std::vector<unsigned char> buf(LOUTH_MESSAGE_SIZE + guard, 0xA5);
    // The calls are made directly, not through the fixture's poll, because the guarded buffers
    // have to be the ones written to.
    LouthReadStatus(h, -1, sys.data());
    LouthReadStatus(h, 0, lists.data());
    EXPECT_EQ(LouthStatusResult(h), c.statusResult);

    unsigned char request[LOUTH_MESSAGE_SIZE] = {5, 1, 1, 0, 0, 0, 44, 0};
    LouthSendRequest(h, request, LOUTH_MESSAGE_SIZE);
    int32_t length = LOUTH_MESSAGE_SIZE;
    EXPECT_EQ(LouthReceiveReply(h, buf.data(), &length), c.eventResult);
    EXPECT_GE(length, 0);
    EXPECT_LE(length, LOUTH_MESSAGE_SIZE);
    auto intact = [&](const std::vector<unsigned char>& v, std::size_t from) {
        return std::all_of(v.begin() + from, v.end(), [](unsigned char x) { return x == 0xA5; });
    };
    // Just the guard is compared, from the stated size onward. The bytes before it may hold
    // records, zeros or the old fill, depending on the case.
    EXPECT_TRUE(intact(sys, LOUTH_SYSTEM_STATUS_SIZE));
    EXPECT_TRUE(intact(lists, LOUTH_LIST_COUNT * LOUTH_LIST_STATUS_SIZE));
    EXPECT_TRUE(intact(buf, LOUTH_MESSAGE_SIZE));
    if (c.eventResult != LOUTH_OK) {
        EXPECT_EQ(length, 0);
    }

    // A broken reply costs the link, so the first good poll may come only after a reconnect; the
    // other shapes pass through the same wait.
    ok("reply normal");
    EXPECT_TRUE(eventually([&] { return poll(h).result == LOUTH_STATUS_OK; }));
}

// A short status reply is bad because its records have a fixed size, while a short event reply is
// accepted and its true length returned. A reply broken off midway counts as a link failure on
// both paths.
INSTANTIATE_TEST_SUITE_P(
    Shapes, ApiBadReplies,
    ::testing::Values(BadReply{"reply events short", LOUTH_STATUS_OK, LOUTH_OK},
                      BadReply{"reply events oversize", LOUTH_STATUS_OK, LOUTH_E_TOO_LONG},
                      BadReply{"reply events broken", LOUTH_STATUS_OK, LOUTH_E_LINK},
                      BadReply{"reply status short", LOUTH_STATUS_BAD_REPLY, LOUTH_OK},
                      BadReply{"reply status oversize", LOUTH_STATUS_BAD_REPLY, LOUTH_OK},
                      BadReply{"reply status broken", LOUTH_STATUS_LINK_DOWN, LOUTH_OK}));

// A slow system: an answer late but inside the call's limit is read; one later than
// that fails when the limit runs out (not when the answer comes), and the next answer
// on time is read again.
struct LateAnswer
{
    const char* kind;   // of the delay command: status or events
    int delayMs;
    bool inside;        // the delay leaves the answer inside the call's limit
};

class ApiLateAnswers : public SimFixture, public ::testing::WithParamInterface<LateAnswer>
{
protected:
    void SetUp() override { startSim(kScenario); }

    // One call of the case's kind: true when it read its answer; ms is how long it took.
    bool call(int h, long long& ms)
    {
        const auto t0 = std::chrono::steady_clock::now();
        bool read;
        if (std::string(GetParam().kind) == "events") {
            std::vector<unsigned char> b;
            int32_t r3 = 0;
            events(h, 1, b, &r3);
            // Counts as read only when all six scenario events are there, so an empty or partial
            // answer isn't taken for success.
            read = r3 == LOUTH_OK && u16(b, 6) == 6;
        } else {
            read = poll(h).result == LOUTH_STATUS_OK;
        }
        ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        return read;
    }
    // The case's call with its answer held, on a link shown good by an answer on time.
    bool lateCall(int h, long long& ms)
    {
        // Lifts the hold left by an earlier try, then waits for a good poll, because a call that
        // timed out may have cost the link. The new hold is set last; set earlier, it would delay
        // this check as well, and the measured call could include a reconnect.
        ok("delay all 0");
        EXPECT_TRUE(eventually([&] { return poll(h).result == LOUTH_STATUS_OK; }));
        ok(std::string("delay ") + GetParam().kind + " " + std::to_string(GetParam().delayMs));
        return call(h, ms);
    }
};

TEST_P(ApiLateAnswers, AreWaitedForUntilTheCallsOwnLimitAndNoLonger)
{
    const LateAnswer& c = GetParam();
    int h = connect();
    long long ms = 0;
    if (c.inside) {
        // A loaded machine can push one answer past the limit now and then; a call that
        // gives up before its limit misses every try.
        bool read = false;
        // Stops at the first success. Each try starts again from a link shown good, so one late
        // answer doesn't spoil the next.
        for (int attempt = 0; attempt < 3 && !read; ++attempt)
            read = lateCall(h, ms);
        EXPECT_TRUE(read) << "an answer " << c.delayMs << " ms late is inside the " << LOUTH_CALL_TIMEOUT_MS
                          << " ms limit; the call gave up after " << ms << " ms";
        if (read) {
            // One millisecond of slack: with a 245 ms hold a time of 244 still passes, while a
            // much quicker answer means that the delay wasn't applied.
            EXPECT_GE(ms, c.delayMs - 1) << "the answer was held";
        }
        return;
    }
    EXPECT_FALSE(lateCall(h, ms)) << "an answer " << c.delayMs << " ms late";
    EXPECT_GE(ms, LOUTH_CALL_TIMEOUT_MS - 1) << "the call waits to its own limit";
    EXPECT_LT(ms, LOUTH_CALL_TIMEOUT_MS + 2000) << "the margin only absorbs a loaded machine";
    ok("delay all 0");
    // There is no retry here: the first call after the hold is lifted must succeed, and the late
    // answer to the earlier call must not be taken for its reply.
    EXPECT_TRUE(call(h, ms)) << "the next answer on time is read at once";
}

// The delays stand close on both sides of the limit, so the suite holds only while
// LOUTH_CALL_TIMEOUT_MS lies between 245 and 260. The names come out as status245ms and so on,
// since the test library accepts only letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(
    Delays, ApiLateAnswers,
    ::testing::Values(LateAnswer{"status", 245, true}, LateAnswer{"status", 260, false},
                      LateAnswer{"events", 245, true}, LateAnswer{"events", 260, false}),
    [](const ::testing::TestParamInfo<LateAnswer>& info) {
        return std::string(info.param.kind) + std::to_string(info.param.delayMs) + "ms";
    });

TEST_F(ApiLink, AHeldAnswerHoldsOnlyItsOwnConnection)
{
    int held = connect(), other = connect();
    ok("delay events 5000");
    std::vector<unsigned char> b;
    int32_t r3 = 0;
    events(held, 1, b, &r3);
    EXPECT_EQ(r3, LOUTH_E_LINK) << "given up at the limit; the simulator holds the answer on";
    EXPECT_EQ(poll(other).result, LOUTH_STATUS_OK) << "another client is served meanwhile";
    EXPECT_EQ(events(other, 3, b, &r3), 0);
    EXPECT_EQ(r3, LOUTH_E_LINK) << "its events are held as well";
    // Two answers are still held for 5 s at this point. A stop that waited for them would take
    // nearly that long and miss the 2500 ms bound.
    const auto t0 = std::chrono::steady_clock::now();
    stopSim();
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count(),
              2500) << "stopping ends the holds, not their 5 s";
}

// Speaks the protocol over a bare socket, because the library would give up at its own limit long
// before the hold is lifted.
TEST_F(ApiLink, DelayAllZeroLetsAHeldAnswerGoAtOnce)
{
    using namespace louthnet;
    std::string error;
    Socket s = connectTo("127.0.0.1", port_, 2000, error);
    ASSERT_NE(s, kInvalidSocket) << error;
    std::uint8_t op = 0, status = 0;
    std::vector<std::uint8_t> payload;
    const std::uint8_t hello[3] = {kProtocolVersion, 0, 'h'};
    ASSERT_EQ(writeFrame(s, kOpHello, kStatusOk, hello, sizeof hello, nowMs() + 2000), Io::Ok);
    ASSERT_EQ(readAnswer(s, op, status, payload, nowMs() + 2000), Io::Ok);
    ok("delay status 5000");
    ASSERT_EQ(writeFrame(s, kOpStatus, kStatusOk, nullptr, 0, nowMs() + 2000), Io::Ok);
    EXPECT_EQ(readAnswer(s, op, status, payload, nowMs() + 100), Io::Timeout) << "the answer is held";
    ok("delay all 0");
    // The two reads together wait at most 100 + 4000 = 4100 ms, less than the 5000 ms hold, so
    // success here proves that the answer was released early.
    ASSERT_EQ(readAnswer(s, op, status, payload, nowMs() + 4000), Io::Ok) << "let go, not held its 5 s";
    EXPECT_EQ(op, kOpStatus);
    closeSocket(s);
}

TEST_F(ApiLink, ShortEventReplyIsCountedAndTheRestCleared)
{
    int h = connect();
    ok("reply events short");
    std::vector<unsigned char> b;
    int32_t length = events(h, 1, b);
    EXPECT_EQ(u16(b, 6), 6) << "the head still claims every record";
    // The bound of 632 lies below the 677 bytes of the full reply. Callers have to walk the
    // records by the returned length, because the count in the head promises more than arrived.
    EXPECT_LT(length, 8 + 6 * 104);
    EXPECT_TRUE(std::all_of(b.begin() + length, b.end(), [](unsigned char c) { return c == 0; }));
}

TEST_F(ApiLink, ReplyLargerThanTheStatedLengthIsRefused)
{
    int h = connect();
    unsigned char request[LOUTH_MESSAGE_SIZE] = {5, 1, 1, 0, 0, 0, 44, 0};
    ASSERT_EQ(LouthSendRequest(h, request, LOUTH_MESSAGE_SIZE), LOUTH_OK);
    std::vector<unsigned char> b(200, 0xA5);
    // On entry the length states the room the caller offers. The reply needs 677 bytes, so it is
    // refused whole, not cut to 100, and the larger vector would reveal a write beyond the stated
    // room.
    int32_t length = 100;
    EXPECT_EQ(LouthReceiveReply(h, b.data(), &length), LOUTH_E_TOO_LONG);
    EXPECT_EQ(length, 0);
    EXPECT_TRUE(std::all_of(b.begin(), b.end(), [](unsigned char c) { return c == 0xA5; }));
}

TEST_F(ApiLink, ConnectRefusalsExplainThemselvesInsideTheErrorText)
{
    struct Case { std::string server; const char* expect; };
    std::uint16_t unused;
    {
        // A port nobody listens on: bind one, learn it, close it.
        std::string e;
        louthnet::Socket s = louthnet::listenOn("127.0.0.1", 0, unused, e);
        louthnet::closeSocket(s);
    }
    // 99999 is above the highest port number, and 12x has a letter after its digits. The
    // 1000-letter host makes a message longer than the error buffer, so the text has to be cut and
    // still end in a zero.
    const Case cases[] = {
        {"", "bad server name"},
        {"127.0.0.1:99999", "bad server name"},
        {"127.0.0.1:12x", "bad server name"},
        {"127.0.0.1:" + std::to_string(unused), "127.0.0.1"},
        {std::string(1000, 'h') + ":1", "unknown host hhh"},
    };
    for (const Case& c : cases) {
        // Thirty-two bytes beyond the stated size act as a guard against an overrun by the long
        // message.
        std::vector<char> error(LOUTH_ERROR_TEXT_SIZE + 32, '\x5A');
        EXPECT_EQ(LouthConnect(c.server.c_str(), "t", error.data(), 2, 0), 0) << c.server;
        std::size_t len = std::strlen(error.data());
        EXPECT_LT(len, static_cast<std::size_t>(LOUTH_ERROR_TEXT_SIZE));
        EXPECT_NE(std::string(error.data()).find(c.expect), std::string::npos) << error.data();
        EXPECT_TRUE(std::all_of(error.begin() + LOUTH_ERROR_TEXT_SIZE, error.end(),
                                [](char x) { return x == '\x5A'; }));
    }
    // Null for the server, the name and the error text must give a plain failure, which means that
    // the error text is optional.
    EXPECT_EQ(LouthConnect(nullptr, nullptr, nullptr, 2, 0), 0);
}

TEST_F(ApiLink, HandlesAreDistinctAndCloseOnce)
{
    int a = connect();
    int b = connect();
    EXPECT_NE(a, b);
    EXPECT_EQ(LouthClose(a), LOUTH_OK);
    // A closed handle is refused, not closed again. Were it accepted, a second close could end a
    // link that had since been given the same number.
    EXPECT_EQ(LouthClose(a), LOUTH_E_HANDLE);
    EXPECT_EQ(poll(a).result, LOUTH_STATUS_LINK_DOWN);
    unsigned char buf[8] = {};
    int32_t length = 8;
    EXPECT_EQ(LouthReceiveReply(a, buf, &length), LOUTH_E_HANDLE);
    // 0 is what a failed connect returns, so it must never work as a handle. 300 doesn't fit in a
    // byte: cut down to one it would become 44 instead of being refused.
    EXPECT_EQ(LouthSendRequest(0, buf, 8), LOUTH_E_HANDLE);
    EXPECT_EQ(LouthReadStatus(300, -1, buf), LOUTH_E_HANDLE);
    EXPECT_EQ(poll(b).result, LOUTH_STATUS_OK);
    // The server learns of the close on its own side a little later, so the count is waited for,
    // not read once.
    EXPECT_TRUE(eventually([&] { return server_->connectionCount() == 1; }));
}

TEST_F(ApiLink, ClientsOnTheirOwnThreadsPollWhileTheListsChange)
{
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0}, polls{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 3; ++t)
        clients.emplace_back([&, h = connect()] {
            std::vector<unsigned char> b(LOUTH_MESSAGE_SIZE);
            // Each client uses its own handle, opened on the main thread before its own thread
            // starts. Only the atomics are shared, and just the poll's result is counted, because
            // the event exchange is there for load.
            while (!stop) {
                if (poll(h).result != LOUTH_STATUS_OK)
                    ++failures;
                unsigned char request[LOUTH_MESSAGE_SIZE] = {5, 1, 1, 0, 0, 0, 44, 0};
                LouthSendRequest(h, request, LOUTH_MESSAGE_SIZE);
                int32_t length = LOUTH_MESSAGE_SIZE;
                LouthReceiveReply(h, b.data(), &length);
                ++polls;
            }
        });
    // Adds and removes in pairs, so the list ends as it began while its contents shift under the
    // readers 200 times.
    for (int i = 0; i < 100; ++i) {
        ok("add 1 X" + std::to_string(i) + " 20:00:00.00 00:00:10.00 T");
        ok("remove 1 X" + std::to_string(i));
    }
    // This must not end the test early: destroying threads that haven't been joined terminates the
    // program. The stop flag and the joins below therefore run even when this check fails.
    EXPECT_TRUE(eventually([&] { return polls > 30; }));
    stop = true;
    for (auto& t : clients)
        t.join();
    EXPECT_EQ(failures, 0);
}

} // namespace

namespace {

// The control port takes the same commands as stdin, one answer per command: a line, or
// for show and help a first line ending in ':', indented lines and an empty one.
TEST(ControlPort, AnswersEachCommandOnItsOwnLine)
{
    // The clock is held fixed because the answer to show is compared down to the frame.
    louthsim::Simulator sim(scenarioOf(kScenario), -1, static_cast<int>(louthsim::ClockMode::Fixed));
    louthsim::SimServer server(sim);
    std::string error;
    // Both ports are given as 0, so the system picks free ones, and the real numbers are asked
    // from the server afterwards.
    ASSERT_TRUE(server.start("127.0.0.1", 0, 0, error)) << error;
    ASSERT_NE(server.controlPort(), 0);
    louthnet::Socket s = louthnet::connectTo("127.0.0.1", server.controlPort(), 2000, error);
    ASSERT_NE(s, louthnet::kInvalidSocket) << error;

    std::string pending;
    auto readLine = [&]() {
        // One deadline covers the whole line, not each byte. Reading a byte at a time leaves later
        // answers in the socket for the next call.
        std::int64_t deadline = louthnet::nowMs() + 10000;
        while (pending.find('\n') == std::string::npos) {
            char c;
            if (louthnet::recvAll(s, &c, 1, deadline) != louthnet::Io::Ok)
                return std::string("<no answer>");
            pending += c;
        }
        std::string line = pending.substr(0, pending.find('\n'));
        pending.erase(0, line.size() + 1);
        return line;
    };
    // Two commands in one segment, a comment that gets no answer, then a bad one.
    std::string lines = "remove 1 BARS\n# nothing\nshow\nfly away\r\n";
    ASSERT_EQ(louthnet::sendAll(s, lines.data(), lines.size(), louthnet::nowMs() + 2000), louthnet::Io::Ok);
    EXPECT_EQ(readLine(), "ok removed BARS from list 1");
    EXPECT_EQ(readLine().rfind("ok clock 2002-11-14 18:30:15.12 fixed; run off; lists:", 0), 0u);
    EXPECT_EQ(readLine(), "  list 1 present, 5 events, changes 1");
    // Reads to the empty line that closes the answer to show; stopping sooner would leave list
    // lines in front of the next answer.
    for (std::string line = readLine(); !line.empty(); line = readLine())
        ASSERT_EQ(line.rfind("  list ", 0), 0u) << line;
    EXPECT_EQ(readLine(), "error: unknown command 'fly' (try help)");

    // A data link sees the change made over the control port.
    char errorText[LOUTH_ERROR_TEXT_SIZE];
    unsigned char h = LouthConnect(("127.0.0.1:" + std::to_string(server.dataPort())).c_str(), "c",
                                   errorText, 2, 0);
    ASSERT_NE(h, 0) << errorText;
    // This link is new, so it sees the simulator's own count, which is 1 after the single removal,
    // with no shift from a reconnect.
    EXPECT_EQ(poll(h).list(1)[1], 1);
    ASSERT_EQ(louthnet::sendAll(s, "drop\n", 5, louthnet::nowMs() + 2000), louthnet::Io::Ok);
    EXPECT_EQ(readLine(), "ok dropped 1 connection") << "the control link itself stays";
    EXPECT_EQ(poll(h).result, LOUTH_STATUS_LINK_DOWN);
    LouthClose(h);
    louthnet::closeSocket(s);
    server.stop();
}

} // namespace
