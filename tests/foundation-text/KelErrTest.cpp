#include "KelErr.h"
#include "KelErrCapture.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <condition_variable>
#include <mutex>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(KelErr, TraceCarriesTheMarker) {
    KelErrCapture capture;
    const int line = __LINE__ + 1;
    KEL_TRACE("Discovered Playlist: %s", "Play List3");
    auto entries = capture.Entries();
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ(KelErrTraceLine, entries[0].kind);
    EXPECT_EQ("Discovered Playlist: Play List3", entries[0].text);
    EXPECT_EQ("KelErrTest.cpp", entries[0].file);
    EXPECT_EQ(line, entries[0].line);
    EXPECT_EQ(0, entries[0].code);
}

TEST(KelErr, MarkerIsUsedOnceAndTextsAreKeptAsFormatted) {
    KelErrCapture capture;
    __KelLogFileInfo("C:\\src\\HarrisLouth\\HarrisPlaylist.cpp", 77);
    __KelLogTrace("\n\nUpdating playlist....");
    __KelLogTrace("Error in GetStatus().  Return code = %d", 0);
    __KelLogFileInfo("/src/a/b/Tarvo.cpp", 5);
    __KelLogTrace("Failed to connect to Louth system\n");
    auto e = capture.Entries();
    ASSERT_EQ(3u, e.size());
    EXPECT_EQ("\n\nUpdating playlist....", e[0].text);
    EXPECT_EQ("HarrisPlaylist.cpp", e[0].file);
    EXPECT_EQ(77, e[0].line);
    EXPECT_EQ("Error in GetStatus().  Return code = 0", e[1].text);
    EXPECT_EQ("", e[1].file);  // no marker set for this one
    EXPECT_EQ(0, e[1].line);
    EXPECT_EQ("Failed to connect to Louth system\n", e[2].text);
    EXPECT_EQ("Tarvo.cpp", e[2].file);
}

TEST(KelErr, EventWritesTraceAndEventWithItsCode) {
    KelErrCapture capture;
    KEL_EVENT(0xCE030E00L, "HarrisLouth");
    auto e = capture.Entries();
    ASSERT_EQ(2u, e.size());
    EXPECT_EQ(KelErrTraceLine, e[0].kind);
    EXPECT_EQ("HarrisLouth", e[0].text);
    EXPECT_EQ(KelErrEventEntry, e[1].kind);
    EXPECT_EQ("HarrisLouth", e[1].text);
    EXPECT_EQ((int32_t)0xCE030E00u, e[1].code);
    EXPECT_EQ("KelErrTest.cpp", e[1].file);
    EXPECT_EQ(std::vector<int32_t>{(int32_t)0xCE030E00u}, capture.EventCodes());
}

TEST(KelErr, LongTextsAreCutNotOverrun) {
    // The sinks stay on here so their line building sees the long text too.
    KelErrCapture capture(true);
    std::string big(5000, 'x');
    big[0] = 'A';
    KEL_TRACE("%s", big.c_str());
    __KelLogFileInfo(std::string(1000, 'f').c_str(), 1);  // a marker longer than its slot
    __KelEventLog(-1, "%s%s", big.c_str(), big.c_str());
    auto e = capture.Entries();
    ASSERT_EQ(2u, e.size());
    EXPECT_EQ((size_t)KelErrMaxText, e[0].text.size());
    EXPECT_EQ(big.substr(0, KelErrMaxText), e[0].text);
    EXPECT_EQ((size_t)KelErrMaxText, e[1].text.size());
    EXPECT_LT(e[1].file.size(), 1000u);
}

TEST(KelErr, NullFormatAndNullFileAreHarmless) {
    KelErrCapture capture;
    __KelLogFileInfo(nullptr, 3);
    __KelLogTrace(nullptr);
    auto e = capture.Entries();
    ASSERT_EQ(1u, e.size());
    EXPECT_EQ("", e[0].text);
    EXPECT_EQ("", e[0].file);
}

TEST(KelErr, RemovedCaptureReceivesNothing) {
    std::vector<std::string> seen;
    {
        KelErrCapture capture;
        KEL_TRACE("inside");
        seen = capture.Lines();
    }
    KelErrSetSinks(false);
    KEL_TRACE("outside");  // nobody listening: must simply not crash
    KelErrSetSinks(true);
    EXPECT_EQ(std::vector<std::string>{"inside"}, seen);
}

// A trace line is made only for a reader: with the sinks off and no capture nothing is
// formatted (the arguments are not even evaluated), and the calling thread's marker is
// left as it was; a capture or the sinks make the line again.
TEST(KelErr, TraceIsMadeOnlyWhenSomeoneReads) {
    int evaluated = 0;
    auto arg = [&] { return ++evaluated; };
    KelErrSetSinks(false);
    EXPECT_FALSE(KelErrTraceWanted());
    KEL_TRACE("value %d", arg());
    EXPECT_EQ(0, evaluated);
    {
        KelErrCapture capture;   // sinks stay off, the capture reads
        EXPECT_TRUE(KelErrTraceWanted());
        KEL_TRACE("value %d", arg());
        EXPECT_EQ(1, evaluated);
        EXPECT_EQ(std::vector<std::string>{"value 1"}, capture.Lines());
        EXPECT_EQ("KelErrTest.cpp", capture.Entries()[0].file);
    }
    KelErrSetSinks(false);
    EXPECT_FALSE(KelErrTraceWanted());
    KelErrSetSinks(true);
#ifndef _WIN32
    EXPECT_TRUE(KelErrTraceWanted());   // stderr is always read
#endif
}

#ifdef _WIN32
// On Windows the sink's readers are a debugger or a debug-output reader, which owns the
// event DBWIN_BUFFER_READY; one that starts listening is seen within a second.
TEST(KelErr, DebugOutputReaderIsNoticed) {
    if (IsDebuggerPresent())
        GTEST_SKIP() << "a debugger reads everything";
    KelErrSetSinks(true);
    Sleep(1100);   // past an earlier probe
    const bool before = KelErrTraceWanted();
    HANDLE ready = CreateEventA(nullptr, FALSE, TRUE, "DBWIN_BUFFER_READY");
    ASSERT_NE(nullptr, ready);
    Sleep(1100);
    EXPECT_TRUE(KelErrTraceWanted());
    CloseHandle(ready);
    Sleep(1100);
    EXPECT_EQ(before, KelErrTraceWanted());
}
#endif

// Thread A sets its marker, then thread B writes a whole marked line, then A writes its text: A's
// line must carry A's marker, not B's.
TEST(KelErr, MarkerIsPerThread) {
    KelErrCapture capture;
    std::mutex m;
    std::condition_variable cv;
    int stage = 0;
    auto waitFor = [&](int s) {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return stage >= s; });
    };
    auto advance = [&](int s) {
        {
            std::lock_guard<std::mutex> lock(m);
            stage = s;
        }
        cv.notify_all();
    };
    std::thread a([&] {
        __KelLogFileInfo("A.cpp", 100);
        advance(1);
        waitFor(2);
        __KelLogTrace("from A");
    });
    std::thread b([&] {
        waitFor(1);
        __KelLogFileInfo("B.cpp", 200);
        __KelLogTrace("from B");
        advance(2);
    });
    a.join();
    b.join();
    auto e = capture.Entries();
    ASSERT_EQ(2u, e.size());
    EXPECT_EQ("from B", e[0].text);
    EXPECT_EQ("B.cpp", e[0].file);
    EXPECT_EQ(200, e[0].line);
    EXPECT_EQ("from A", e[1].text);
    EXPECT_EQ("A.cpp", e[1].file);
    EXPECT_EQ(100, e[1].line);
    EXPECT_NE(e[0].thread, e[1].thread);
}

TEST(KelErr, ConcurrentWritersNeverMixMarkerAndText) {
    KelErrCapture capture;
    const int threads = 4, lines = 500;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([t] {
            for (int i = 0; i < lines; ++i) {
                __KelLogFileInfo("W.cpp", t * 10000 + i);
                __KelLogTrace("%d", t * 10000 + i);
            }
        });
    for (auto& w : workers)
        w.join();
    auto e = capture.Entries();
    ASSERT_EQ((size_t)(threads * lines), e.size());
    for (const auto& r : e)
        EXPECT_EQ(std::to_string(r.line), r.text);
}

}  // namespace
