// SimModel.h : the automation system that LouthSim simulates: sixteen lists of
// events, a clock, the vendor's byte records made from them, the scenario text that
// fills them and the line commands that change them.  Defined a concern a file:
// SimClock.cpp, SimLists.cpp, SimRecords.cpp, SimScenario.cpp, SimControl.cpp.
#ifndef LOUTHSIM_SIMMODEL_H
#define LOUTHSIM_SIMMODEL_H

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace louthsim {

constexpr int kListCount = 16;
constexpr int kFps = 30;
constexpr std::int64_t kFramesPerDay = 86400LL * kFps;
constexpr std::size_t kSystemStatusSize = 132;
constexpr std::size_t kListStatusSize = 51;
constexpr std::size_t kMessageSize = 4584;
constexpr std::size_t kPlainRecordSize = 104;

// Status words the names of the scenario and the commands stand for, each named as
// the component reads it: a word of bit 0x0001 is done, else of 0x0002 running, else
// of 0x0200 skipped, else of 0x0080 not played, else of 0x0040 standby; 0 is pending
// and exactly 0x0008 is running too (running8).  Other words carry no status.
constexpr std::uint16_t kStatusPending = 0x0000;
constexpr std::uint16_t kStatusDone = 0x0001;
constexpr std::uint16_t kStatusRunning = 0x0002;
constexpr std::uint16_t kStatusRunning8 = 0x0008;
constexpr std::uint16_t kStatusStandby = 0x0040;
constexpr std::uint16_t kStatusNotPlayed = 0x0080;
constexpr std::uint16_t kStatusSkipped = 0x0200;

struct TimeCode
{
    int hour = 0, minute = 0, second = 0, frame = 0;
    std::int64_t frames() const { return ((hour * 60LL + minute) * 60 + second) * kFps + frame; }
};

struct SimEvent
{
    std::string id;          // at most 8 bytes
    std::string title;       // at most 16 bytes
    TimeCode onAir;
    TimeCode duration;
    int segment = -1;        // -1: none (0xFF on the wire)
    std::uint8_t type = 0;   // 0 primary, anything else secondary
    std::uint16_t status = kStatusStandby;
    bool extended = false;   // extended layout with kind, else plain
    std::uint16_t kind = 0;
    std::string ext1, ext2, ext3;
};

struct SimList
{
    bool present = false;
    std::string name;
    std::uint32_t changes = 0;   // spread over the four change bytes
    std::vector<SimEvent> events;
};

enum class ClockMode { Real, Fixed, Accelerated };

struct Scenario
{
    std::array<SimList, kListCount> lists;
    bool hasStart = false;
    std::int64_t start = 0;          // frames since 1900-01-01 00:00:00.00
    bool hasClock = false;
    ClockMode clock = ClockMode::Real;
    double factor = 1.0;
    bool run = false;
};

struct ScenarioResult
{
    bool ok = false;
    int line = 0;                    // of the first bad line
    std::string error;               // "line N: ..."
    Scenario scenario;
};

// Pure: the whole scenario text in, a scenario or the first bad line out.
ScenarioResult parseScenario(const char* data, std::size_t size);

// Days since 1900-01-01 and back.
std::int64_t daysFromCivil(int year, int month, int day);
void civilFromDays(std::int64_t days, int& year, int& month, int& day);
std::string formatTime(const TimeCode& t);
std::string formatDateTime(std::int64_t frames);

// The vendor's byte records.
std::size_t recordSize(const SimEvent& e);
void encodeRecord(const SimEvent& e, std::uint8_t* out);   // recordSize(e) bytes
// Head (request bytes 0..5 echoed, count at 6) and the records that fit wholly.
std::vector<std::uint8_t> eventBuffer(const SimList& list, const std::uint8_t* requestHead,
                                      int maxRecords);
void systemStatusRecord(std::int64_t nowFrames, std::uint8_t* out);     // 132 bytes
void listStatusRecord(const SimList& list, std::uint8_t* out);          // 51 bytes

// Checks an event for what the records can carry; empty when fine.
std::string checkEvent(const SimEvent& e);

enum class ReplyShape { Normal, Short, Oversize, Broken };

// The simulated system, shared by the data and control connections.
class Simulator
{
public:
    explicit Simulator(const Scenario& scenario, std::int64_t startOverride = -1,
                       int clockOverride = -1, double factorOverride = 1.0);

    // One command line; answers "ok ..." or "error: ...", "" for a blank or comment line.
    std::string execute(const std::string& line);

    // Data side.  statusReply: false when status reads are made to fail.
    bool statusReply(std::vector<std::uint8_t>& payload, ReplyShape& shape);
    // Returns a wire status (0 ok); payload is the event buffer.
    std::uint8_t eventsReply(const std::uint8_t* request, std::size_t size,
                             std::vector<std::uint8_t>& payload, ReplyShape& shape);

    bool stalled() const;
    // How long an answer of the kind (an event buffer, else the status) is held after its
    // request came ("delay"), in milliseconds.
    int replyDelayMs(bool events) const;
    bool quitRequested() const;
    // Called by "drop" to end every data connection; returns how many.
    void setDropHook(std::function<int()> hook);

    std::int64_t now();   // frames since 1900-01-01

    // Moves a list's change count by n at once (tests reach the high change bytes).
    void addChanges(int list, std::uint32_t n);

private:
    std::int64_t nowLocked() const;
    void rebase(std::int64_t frames, ClockMode mode, double factor);
    void runDay();
    std::string executeLocked(std::vector<std::string>& args);

    mutable std::mutex lock_;
    std::array<SimList, kListCount> lists_;
    ClockMode mode_ = ClockMode::Real;
    double factor_ = 1.0;
    std::int64_t base_ = 0;
    std::int64_t anchorMs_ = 0;
    bool run_ = false;
    bool failStatus_ = false;
    bool stall_ = false;
    std::atomic<int> statusDelayMs_{0};   // read by the data side without the lock
    std::atomic<int> eventsDelayMs_{0};
    bool quit_ = false;
    ReplyShape statusShape_ = ReplyShape::Normal;
    ReplyShape eventsShape_ = ReplyShape::Normal;
    std::function<int()> dropHook_;
};

// Splits a line into words; "quoted text" with \" and \\ is one word; '#' first on
// the line or as a word of its own starts a comment.  False on an unclosed quote.
bool tokenize(const std::string& line, std::vector<std::string>& out, std::string& error);

} // namespace louthsim

#endif
