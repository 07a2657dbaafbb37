// MonitorLink.h : the link state the monitor infers. The component reports none, so
// the automation clock tells: while connected, a clock (GetSystemTime) that has not
// moved for more than a second means the component has had no status reading.
#pragma once

#include "MonitorTypes.h"

// What a channel's link is doing, as the terminal, the page, the JSON and the feeds name it.
//   Waiting      no reading yet (not tried, or connecting for the first time)
//   Up           the automation clock moves
//   Stalled      connected, but the automation clock has stopped
//   Unreachable  the system cannot be (re)connected, or its reads fail
//   BadReplies   the system answers, but its readings are malformed
enum class LinkState { Waiting, Up, Stalled, Unreachable, BadReplies };
// "waiting", "up", "stalled", "unreachable", "bad replies".
const char* LinkStateName(LinkState s);

// A state and the UTC time the channel entered it: the time moves only on a change.
class LinkStateClock {
public:
    // The state now at wallMs; true when it differs from the one before.
    bool Set(LinkState s, long long wallMs)
    {
        if (m_set && s == m_state)
            return false;
        m_set = true;
        m_state = s;
        m_sinceWallMs = wallMs;
        return true;
    }
    LinkState State() const { return m_state; }
    long long SinceWallMs() const { return m_sinceWallMs; }

private:
    bool m_set = false;
    LinkState m_state = LinkState::Waiting;
    long long m_sinceWallMs = 0;
};

struct LinkChange {
    enum Kind { Lost, Restored } kind = Lost;
    double t = 0;              // when the change was seen (monitor seconds)
    long long wallMs = 0;      // the same, UTC
    double sinceT = 0;         // the last move of the clock before the outage
    long long sinceWallMs = 0;
    double down = 0;           // Restored: seconds without a reading
    AutomationClock clock;     // the clock as read at the change
};

class LinkWatch {
public:
    explicit LinkWatch(double staleAfter = 1.0) : m_staleAfter(staleAfter) {}

    // One reading of the automation clock at t (monitor seconds) and wallMs (UTC).
    // True, with the change filled in, when the link state flips with it.
    bool Observe(double t, long long wallMs, const AutomationClock& clock, LinkChange& change);

    bool Started() const { return m_started; }
    bool Lost() const { return m_lost; }
    // The last time the clock moved (or the first reading).
    double LastMoveT() const { return m_lastMoveT; }
    long long LastMoveWallMs() const { return m_lastMoveWall; }
    unsigned long LostCount() const { return m_lostCount; }
    unsigned long RestoredCount() const { return m_restoredCount; }
    // Seconds without a reading: the ended outages, plus the current one up to t.
    double SecondsDown(double t) const;
    // The last outage that ended: false when there was none.
    bool LastRestored(LinkChange& out) const;

private:
    double m_staleAfter;
    bool m_started = false;
    bool m_lost = false;
    AutomationClock m_last;
    double m_lastMoveT = 0;
    long long m_lastMoveWall = 0;
    unsigned long m_lostCount = 0;
    unsigned long m_restoredCount = 0;
    double m_downDone = 0;
    LinkChange m_restored;         // the last Restored change, once RestoredCount() > 0
};

// The state as the monitor can tell it so far: open is false while Connect has not
// succeeded (failed: it was tried and refused); a Louth link is stalled once its clock
// stopped (LinkWatch), a Tarvo one is up while connected.
LinkState InferLinkState(bool open, bool failed, bool louth, const LinkWatch& watch);

// The same with what the monitor learns beside the clock: reachable is -1 while not
// probed, 0 when the system's port refused or did not answer a connection, 1 when it
// took one; badReplies: the component's trace said a reading was malformed lately. A
// stopped clock is unreachable when the port does not answer, bad replies when
// readings came malformed, stalled otherwise; a moving clock with malformed readings
// is bad replies too (a list's readings are dropped while its clock goes on).
LinkState InferLinkState(bool open, bool failed, bool louth, const LinkWatch& watch, int reachable, bool badReplies);
