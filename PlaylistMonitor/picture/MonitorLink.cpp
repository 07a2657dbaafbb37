// MonitorLink.cpp : a stale automation clock read as a lost status link.
#include "MonitorLink.h"

namespace {

// Two unknown clocks count as the same, a known and an unknown one as different. Known clocks are
// compared by their frame count.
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
    }
    // Reached only by a value outside the enum.
    return "waiting";
}

// Times an outage from the last move of the clock, not from when it was noticed. With staleAfter
// 1.0 and a last move at 10.0, a reading at 11.0 is still in time, one at 11.1 reports Lost, and a
// move at 15.0 reports Restored with down = 5.0. The change is written only when true is returned.
bool LinkWatch::Observe(double t, long long wallMs, const AutomationClock& clock, LinkChange& change)
{
    // The first reading is only a baseline, even if it is unknown; a first known reading after
    // that counts as a move.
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
        // Kept before the fields are overwritten, since the Restored change needs the move before
        // the outage.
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
    // Already lost, or not yet stale: each outage is reported once.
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
    // The value the clock stopped at; the present reading may have failed and be unknown.
    change.clock = m_last;
    return true;
}

double LinkWatch::SecondsDown(double t) const
{
    // The comparison keeps a t from before the last move from taking time off the total.
    return m_downDone + (m_lost && t > m_lastMoveT ? t - m_lastMoveT : 0);
}

bool LinkWatch::LastRestored(LinkChange& out) const
{
    if (m_restoredCount == 0)
        return false;
    out = m_restored;
    return true;
}

// Whether Connect failed matters only while the channel is closed. A Louth channel that is open
// but has had no clock reading is still waiting.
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

// Refines the answer of the shorter form. On a stopped clock malformed readings are looked at
// before the port, so they win even when reachable is 0; a reachable of -1 leaves the link
// stalled.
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
