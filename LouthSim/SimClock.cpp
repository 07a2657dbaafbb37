// SimClock.cpp : the simulated clock of LouthSim: the calendar of its day count, its
// texts, and the simulator's clock that runs real, fixed or accelerated.
#include "SimModel.h"

#include "LouthNet.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace louthsim {

namespace {

// Two days short of the 16-bit day count's end, so a running clock never wraps it.
constexpr std::int64_t kMaxFrames = 65534LL * kFramesPerDay;

// Local wall-clock time as frames since 1900-01-01, which is day 0. The time is read in whole
// seconds, so the result falls on the first frame of a second.
std::int64_t localNowFrames()
{
    std::time_t t = std::time(nullptr);
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &t);
#else
    localtime_r(&t, &tm);
#endif
    std::int64_t days = daysFromCivil(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    return days * kFramesPerDay + ((tm.tm_hour * 60LL + tm.tm_min) * 60 + tm.tm_sec) * kFps;
}

// A negative count would give negative fields in formatDateTime's remainders, so anything below
// zero becomes 0.
std::int64_t clampFrames(std::int64_t f) { return std::max<std::int64_t>(0, std::min(f, kMaxFrames)); }

} // namespace

// ---------------------------------------------------------------- days and texts

std::int64_t daysFromCivil(int y, int m, int d)
{
    // Howard Hinnant's days_from_civil, shifted to 1900-01-01.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // The year is counted from March so that the leap day comes last: 1 March gives 0 and 1
    // January gives 306.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + static_cast<unsigned>(d) - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // Worked through for 1970-01-01: era 4 and doe 135080 give 584388 + 135080 - 719468 + 25567 =
    // 25567.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468 + 25567;
}

void civilFromDays(std::int64_t days, int& year, int& month, int& day)
{
    // The inverse of daysFromCivil: undoes its shift, then peels off the 400-year era, the year
    // within it and the March-based month.
    std::int64_t z = days - 25567 + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // January and February were counted with the year before, so they get one year added back.
    year = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2));
}

std::string formatTime(const TimeCode& t)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%02d", t.hour, t.minute, t.second, t.frame);
    return buf;
}

std::string formatDateTime(std::int64_t frames)
{
    int y, m, d;
    civilFromDays(frames / kFramesPerDay, y, m, d);
    std::int64_t f = frames % kFramesPerDay;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%02d", y, m, d,
                  int(f / (3600 * kFps)), int(f / (60 * kFps) % 60), int(f / kFps % 60), int(f % kFps));
    return buf;
}

// ---------------------------------------------------------------- the simulator's clock

Simulator::Simulator(const Scenario& sc, std::int64_t startOverride, int clockOverride,
                     double factorOverride)
    : lists_(sc.lists), run_(sc.run)
{
    ClockMode mode = sc.hasClock ? sc.clock : ClockMode::Real;
    double factor = sc.hasClock ? sc.factor : 1.0;
    // A negative override means none. A clock override replaces the scenario's mode and factor
    // together, while the start is chosen separately below.
    if (clockOverride >= 0) {
        mode = static_cast<ClockMode>(clockOverride);
        factor = factorOverride;
    }
    if (mode == ClockMode::Real)
        factor = 1.0;
    std::int64_t start = startOverride >= 0 ? startOverride : sc.hasStart ? sc.start : localNowFrames();
    rebase(start, mode, factor);
}

// Restarts the clock at frames: base_ and anchorMs_ are set as a pair, because nowLocked adds the
// time elapsed since the anchor to the base. Once the simulator is shared, the caller must hold
// lock_.
void Simulator::rebase(std::int64_t frames, ClockMode mode, double factor)
{
    base_ = clampFrames(frames);
    anchorMs_ = louthnet::nowMs();
    mode_ = mode;
    factor_ = mode == ClockMode::Fixed ? 0.0 : mode == ClockMode::Real ? 1.0 : factor;
}

std::int64_t Simulator::nowLocked() const
{
    if (mode_ == ClockMode::Fixed)
        return base_;
    // Computed from the anchor on every call, so rounding does not build up. With factor 3, 2000
    // ms of real time gives 6 simulated seconds, or 6 * kFps frames; a part frame is dropped.
    double elapsed = static_cast<double>(louthnet::nowMs() - anchorMs_) * factor_ * kFps / 1000.0;
    return clampFrames(base_ + static_cast<std::int64_t>(elapsed));
}

// For callers that do not hold lock_. Code already under the lock must use nowLocked, since a
// std::mutex cannot be taken twice by one thread.
std::int64_t Simulator::now()
{
    std::lock_guard<std::mutex> guard(lock_);
    return nowLocked();
}

} // namespace louthsim
