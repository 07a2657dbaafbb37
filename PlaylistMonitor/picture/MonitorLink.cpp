// MonitorLink.cpp : a stale automation clock read as a lost status link.
#include "MonitorLink.h"

#include <cstdio>

namespace {

bool SameClock(const AutomationClock& a, const AutomationClock& b)
{
    if (a.known != b.known)
        return false;
    return !a.known || FramesOf(a.date, a.time) == FramesOf(b.date, b.time);
}

} // namespace

const char* LinkStateName(LinkState s)
{
    switch (s) {
    case LinkState::Waiting: return "waiting";
    case LinkState::Up: return "up";
    case LinkState::Stalled: return "stalled";
    case LinkState::Unreachable: return "unreachable";
    case LinkState::BadReplies: return "bad replies";
    case LinkState::Offline: return "offline";
    }
    return "waiting";
}

LinkState LinkStateFromName(const std::string& name)
{
    for (LinkState s : {LinkState::Up, LinkState::Stalled, LinkState::Unreachable, LinkState::BadReplies, LinkState::Offline})
        if (name == LinkStateName(s))
            return s;
    return LinkState::Waiting;
}

bool LinkWatch::Observe(double t, long long wallMs, const AutomationClock& clock, LinkChange& change)
{
    if (!m_started) {
        m_started = true;
        m_last = clock;
        m_lastMoveT = t;
        m_lastMoveWall = wallMs;
        return false;
    }
    // A failed reading is no move; a clock that is known and differs is one.
    const bool moved = clock.known && !SameClock(clock, m_last);
    if (moved) {
        m_last = clock;
        const double sinceT = m_lastMoveT;
        const long long sinceWall = m_lastMoveWall;
        m_lastMoveT = t;
        m_lastMoveWall = wallMs;
        if (!m_lost)
            return false;
        m_lost = false;
        ++m_restoredCount;
        change = LinkChange();
        change.kind = LinkChange::Restored;
        change.t = t;
        change.wallMs = wallMs;
        change.sinceT = sinceT;
        change.sinceWallMs = sinceWall;
        change.down = t - sinceT;
        change.clock = clock;
        m_downDone += change.down;
        m_restored = change;
        return true;
    }
    if (m_lost || t - m_lastMoveT <= m_staleAfter)
        return false;
    m_lost = true;
    ++m_lostCount;
    change = LinkChange();
    change.kind = LinkChange::Lost;
    change.t = t;
    change.wallMs = wallMs;
    change.sinceT = m_lastMoveT;
    change.sinceWallMs = m_lastMoveWall;
    change.clock = m_last;
    return true;
}

double LinkWatch::SecondsDown(double t) const
{
    return m_downDone + (m_lost && t > m_lastMoveT ? t - m_lastMoveT : 0);
}

bool LinkWatch::LastRestored(LinkChange& out) const
{
    if (m_restoredCount == 0)
        return false;
    out = m_restored;
    return true;
}

LinkState InferLinkState(bool open, bool failed, bool louth, const LinkWatch& watch)
{
    if (!open)
        return failed ? LinkState::Unreachable : LinkState::Waiting;
    if (!louth)
        return LinkState::Up;
    if (!watch.Started())
        return LinkState::Waiting;
    return watch.Lost() ? LinkState::Stalled : LinkState::Up;
}

LinkState InferLinkState(bool open, bool failed, bool louth, const LinkWatch& watch, int reachable, bool badReplies)
{
    const LinkState s = InferLinkState(open, failed, louth, watch);
    if (s == LinkState::Stalled) {
        if (badReplies)
            return LinkState::BadReplies;
        return reachable == 0 ? LinkState::Unreachable : LinkState::Stalled;
    }
    if (s == LinkState::Up && louth && badReplies)
        return LinkState::BadReplies;
    return s;
}

std::string LinkStateText(const LinkWatch& link, double t, long offsetMinutes)
{
    if (link.Lost()) {
        const long down = static_cast<long>(t - link.LastMoveT());
        return "no reading from the automation system since " + FormatWallTimeOfDay(link.LastMoveWallMs(), offsetMinutes) + " (" +
               std::to_string(down) + " s)";
    }
    LinkChange back;
    if (link.LastRestored(back)) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.1f", back.down);
        return "link came back at " + FormatWallTimeOfDay(back.wallMs, offsetMinutes) + " after " + buf + " s without a reading";
    }
    return std::string();
}

std::string LinkStateLine(LinkState state, const LinkWatch& w, long long sinceWallMs, const std::string& reason,
                          double t, long offsetMinutes)
{
    const std::string since = FormatWallTimeOfDay(sinceWallMs, offsetMinutes);
    const std::string why = reason.empty() ? std::string() : ": " + reason;
    switch (state) {
    case LinkState::Waiting:
        return "waiting for the first reading" + why;
    case LinkState::Up:
        return LinkStateText(w, t, offsetMinutes);
    case LinkState::Stalled: {
        const long down = w.Lost() ? static_cast<long>(t - w.LastMoveT()) : 0;
        return "stalled " + std::to_string(down) + " s: no reading from the automation system since " +
               FormatWallTimeOfDay(w.LastMoveWallMs(), offsetMinutes);
    }
    case LinkState::Unreachable:
        return "unreachable since " + since + why;
    case LinkState::BadReplies:
        return "bad replies since " + since + ": the system's readings come malformed and are dropped";
    case LinkState::Offline:
        return "offline since " + since + ": its monitor is gone";
    }
    return std::string();
}
