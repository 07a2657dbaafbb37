// PollRhythm.h : the worker's poll deadlines.  Polls are due at fixed steps of the
// interval from the first, not one interval after the last poll ended: the wait's own
// overshoot (about 0.4 ms under Wine) and the poll's time would otherwise add to every
// period, and the longest delay from a change to its notice is one period.  The wait
// itself is PollWait's.
#ifndef POLLRHYTHM_H
#define POLLRHYTHM_H

#include <cstdint>

class PollRhythm
{
public:
    explicit PollRhythm(unsigned intervalMs) : m_intervalUs(std::int64_t(intervalMs) * 1000) {}

    // The wait in microseconds from nowUs (a monotonic clock) to the next poll's
    // deadline, which then counts as taken.  A poll that ran past its next deadline
    // gets the next one at once; one that ran a whole interval past it starts the steps
    // afresh from now, so a slow system is never polled in a burst.
    std::int64_t NextWaitUs(std::int64_t nowUs)
    {
        std::int64_t dueUs = m_lastDueUs + m_intervalUs;
        m_continues = m_started && nowUs - dueUs < m_intervalUs;
        if (!m_continues)
            dueUs = nowUs + m_intervalUs;
        m_started = true;
        m_lastDueUs = dueUs;
        return dueUs <= nowUs ? 0 : dueUs - nowUs;
    }

    // Whether the deadline last handed out is one interval after the one before it (the
    // steps go on), not a first one or a fresh start: a periodic timer set at the start
    // comes due at it by itself.
    bool Continues() const { return m_continues; }
    unsigned IntervalMs() const { return unsigned(m_intervalUs / 1000); }

    // The same in whole milliseconds, rounded down: an early wake by less than a
    // millisecond keeps the step, a late one would lengthen it.
    unsigned NextWait(std::int64_t nowUs) { return unsigned(NextWaitUs(nowUs) / 1000); }

private:
    std::int64_t m_intervalUs;
    std::int64_t m_lastDueUs = 0;   // the deadline last handed out
    bool m_started = false;
    bool m_continues = false;
};

#endif
