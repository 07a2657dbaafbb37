// SimControl.cpp : the control commands of LouthSim: the command lines that show and
// change the lists, set the clock and make the data side misbehave, and the flags
// they leave for the server.
#include "SimModel.h"
#include "SimGrammar.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

namespace louthsim {

namespace {

// A word without a name comes out as hex, such as 0x0242, a form parseStatusWord reads back, so a
// printed status can be typed into a command again.
std::string statusName(std::uint16_t w)
{
    if (const char* name = statusWordName(w))
        return name;
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%04X", w);
    return buf;
}

// The index of the event a reference names, -1 when none, -2 when its identifier
// names several (positions, 1-based, in where).
int findEvent(const SimList& list, const std::string& ref, std::string* where = nullptr)
{
    // "#N" is the N-th event (1-based), anything else the one event with that id.
    if (ref.size() > 1 && ref[0] == '#') {
        unsigned long v;
        // "#0", "#abc" and a position past the end all give -1. A reference that starts with '#'
        // is not tried as an identifier, so an event whose id is "#5" is reached by its position.
        if (parseUnsigned(ref.substr(1), 100000, v) && v >= 1 && v <= list.events.size())
            return static_cast<int>(v) - 1;
        return -1;
    }
    int found = -1, count = 0;
    // The scan goes on after the first match, because a second one makes the reference ambiguous.
    // Matches at positions 2 and 5 leave "#2, #5" in where and return -2.
    for (std::size_t i = 0; i < list.events.size(); ++i)
        if (list.events[i].id == ref) {
            if (found < 0)
                found = static_cast<int>(i);
            if (where)
                *where += (count ? ", #" : "#") + std::to_string(i + 1);
            ++count;
        }
    return count > 1 ? -2 : found;
}

std::string describeEvent(const SimEvent& e)
{
    std::ostringstream out;
    out << e.id << ' ' << formatTime(e.onAir) << ' ' << formatTime(e.duration) << " \"" << e.title
        << "\" status=" << statusName(e.status);
    if (e.segment >= 0)
        out << " seg=" << e.segment;
    // The cast matters: a uint8_t would be streamed as a character, not as a number.
    if (e.type)
        out << " type=" << int(e.type);
    // The extended flag decides, not the value, so an extended event of kind 0 still prints
    // kind=0x0000.
    if (e.extended) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "0x%04X", e.kind);
        out << " kind=" << buf;
    }
    return out.str();
}

const char* kHelp =
    "ok commands:\n"
    "  help\n"
    "  show [list]\n"
    "  list <n> present|absent\n"
    "  add <n> <id> <onair> <duration> \"<title>\" [seg= type= status= kind= ext1= ext2= ext3= at=]\n"
    "  change <n> <id|#pos> key=value...\n"
    "  remove <n> <id|#pos>\n"
    "  move <n> <id|#pos> <pos>\n"
    "  status <n> <id|#pos> pending|standby|running|running8|done|skipped|notplayed|<word>\n"
    "  clock | clock set [YYYY-MM-DD] HH:MM:SS.FF | clock advance [-]HH:MM:SS.FF\n"
    "  clock real|fixed|accelerated <f>\n"
    "  run on|off\n"
    "  fail status on|off\n"
    "  drop\n"
    "  reply [status|events|all] normal|short|oversize|broken\n"
    "  stall on|off\n"
    "  delay status|events|all <ms 0 to 5000>\n"
    "  quit\n";

} // namespace

// Takes lock_, which is not recursive, so code that already holds it must read stall_ directly.
bool Simulator::stalled() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return stall_;
}

// The two delays are separate atomics, so a reader can see "delay all" after its first store and
// before its second.
int Simulator::replyDelayMs(bool events) const
{
    return events ? eventsDelayMs_.load() : statusDelayMs_.load();
}

bool Simulator::quitRequested() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return quit_;
}

// An empty hook is allowed; "drop" then reports 0 connections.
void Simulator::setDropHook(std::function<int()> hook)
{
    std::lock_guard<std::mutex> guard(lock_);
    dropHook_ = std::move(hook);
}

// Words are split before the lock is taken, and "drop" is answered without holding it during the
// hook. Other commands run under one lock, so the data side sees a command's list changes whole. A
// std::exception thrown by such a command becomes an error answer.
std::string Simulator::execute(const std::string& line)
{
    std::vector<std::string> a;
    std::string error;
    if (!tokenize(line, a, error))
        return "error: " + error;
    // Must come before any use of a[0], here and in executeLocked, which does not check for an
    // empty line.
    if (a.empty())
        return "";
    if (a[0] == "drop" && a.size() == 1) {
        // The hook takes the server's lock, never ours: call it outside.
        std::function<int()> hook;
        {
            // Copying under the lock lets setDropHook replace the hook at the same time; the inner
            // block releases the lock before the call.
            std::lock_guard<std::mutex> guard(lock_);
            hook = dropHook_;
        }
        int n = hook ? hook() : 0;
        return "ok dropped " + std::to_string(n) + " connection" + (n == 1 ? "" : "s");
    }
    try {
        std::lock_guard<std::mutex> guard(lock_);
        // Brings the statuses up to the clock first, so that "show" prints current ones and the
        // command acts on them. runDay takes no lock itself and relies on the guard above.
        runDay();
        return executeLocked(a);
    } catch (const std::exception& e) {
        return std::string("error: ") + e.what();
    }
}

// Needs lock_ held and at least one word in a. Each command checks its words before it changes a
// list, and a change to a list's content moves its change count through bump.
std::string Simulator::executeLocked(std::vector<std::string>& a)
{
    std::string error;
    const std::string cmd = a[0];
    auto bad = [](const std::string& why) { return "error: " + why; };
    // Takes the 1-based list number as typed, already checked by parseListNumber, since it indexes
    // lists_ directly.
    auto bump = [this](int list) { ++lists_[list - 1].changes; };

    if (cmd == "help")
        return kHelp;
    if (cmd == "quit") {
        quit_ = true;
        return "ok bye";
    }
    if (cmd == "show") {
        std::ostringstream out;
        if (a.size() == 1) {
            // A line for the clock, then one per list in use.
            out << "ok clock " << formatDateTime(nowLocked()) << ' '
                << (mode_ == ClockMode::Fixed ? "fixed" : mode_ == ClockMode::Real ? "real" : "accelerated")
                << "; run " << (run_ ? "on" : "off") << "; lists:";
            // An absent list that still holds events is shown too, because "list <n> absent" hides
            // a list without emptying it.
            for (int i = 0; i < kListCount; ++i)
                if (lists_[i].present || !lists_[i].events.empty())
                    out << "\n  list " << i + 1 << (lists_[i].present ? " present" : " absent") << ", "
                        << lists_[i].events.size() << " events, changes " << lists_[i].changes;
            out << '\n';   // a multi-line answer ends in an empty line
            return out.str();
        }
        int n = 0;
        // A wrong word count skips parseListNumber and leaves error empty, which selects the usage
        // text; a bad number brings its own text.
        if (a.size() != 2 || !parseListNumber(a[1], n, error))
            return bad(error.empty() ? "expected: show [list]" : error);
        const SimList& l = lists_[n - 1];
        out << "ok list " << n << (l.present ? " present" : " absent") << " changes " << l.changes << ", "
            << l.events.size() << " events:";
        for (std::size_t i = 0; i < l.events.size(); ++i)
            out << "\n  " << i + 1 << ' ' << describeEvent(l.events[i]);
        out << '\n';
        return out.str();
    }
    if (cmd == "list") {
        int n = 0;
        if (a.size() != 3 || !parseListNumber(a[1], n, error) || (a[2] != "present" && a[2] != "absent"))
            return bad(error.empty() ? "expected: list <n> present|absent" : error);
        bool present = a[2] == "present";
        // Repeating the present state answers ok but leaves the change count alone.
        if (lists_[n - 1].present != present) {
            lists_[n - 1].present = present;
            bump(n);
        }
        return "ok list " + a[1] + " " + a[2];
    }
    if (cmd == "add" || cmd == "event") {   // "event" so scenario lines can be pasted
        int n = 0, at = 0;
        SimEvent e;
        if (!parseEventSpec(a, 1, n, e, &at, error))
            return bad(error);
        auto& events = lists_[n - 1].events;
        // at stays 0 when not given and means append. In a list of three, at=2 inserts at index 1
        // and answers "at 2", while at=50 is cut to index 3 and answers "at 4".
        std::size_t where = at == 0 ? events.size() : std::min<std::size_t>(at - 1, events.size());
        events.insert(events.begin() + static_cast<std::ptrdiff_t>(where), e);
        bump(n);
        return "ok added " + e.id + " to list " + a[1] + " at " + std::to_string(where + 1);
    }
    if (cmd == "change" || cmd == "remove" || cmd == "move" || cmd == "status") {
        int n = 0;
        if (a.size() < 3)
            return bad("expected: " + cmd + " <list> <id|#pos> ...");
        if (!parseListNumber(a[1], n, error))
            return bad(error);
        auto& events = lists_[n - 1].events;
        std::string where;
        int i = findEvent(lists_[n - 1], a[2], &where);
        // Tested before the general i < 0, which would otherwise report an ambiguous identifier as
        // missing.
        if (i == -2)
            return bad("'" + a[2] + "' names several events in list " + a[1] + " (" + where +
                       "); say which by position");
        if (i < 0)
            return bad("no event '" + a[2] + "' in list " + a[1]);
        if (cmd == "remove") {
            if (a.size() != 3)
                return bad("expected: remove <list> <id|#pos>");
            events.erase(events.begin() + i);
            bump(n);
            return "ok removed " + a[2] + " from list " + a[1];
        }
        if (cmd == "move") {
            unsigned long to;
            if (a.size() != 4 || !parseUnsigned(a[3], 100000, to) || to < 1 || to > events.size())
                return bad("expected: move <list> <id|#pos> <position 1 to " +
                           std::to_string(events.size()) + ">");
            SimEvent e = events[i];
            events.erase(events.begin() + i);
            // The position counts in the finished list. Moving #1 to 3 in A B C D first leaves B C
            // D, then inserts at index 2 and gives B C A D. The event is copied beforehand because
            // erase destroys it.
            events.insert(events.begin() + static_cast<std::ptrdiff_t>(to - 1), e);
            bump(n);
            return "ok moved " + a[2] + " to " + a[3];
        }
        if (cmd == "status") {
            std::uint16_t word;
            if (a.size() != 4)
                return bad("expected: status <list> <id|#pos> pending|standby|running|running8|done|skipped|notplayed|<word>");
            if (!parseStatusWord(a[3], word))
                return bad("unknown status '" + a[3] +
                           "' (pending, standby, running, running8, done, skipped, notplayed or a number such as 0x0242)");
            // While run is on, the next runDay turns an event whose on-air time has come back to
            // running or done. Skipped is the one word that holds against it.
            events[i].status = word;
            bump(n);
            return "ok " + a[2] + " " + statusName(word);
        }
        // The keys are applied to a copy, so a bad key or a failed check halfway through leaves
        // the listed event and the change count as they were.
        SimEvent e = events[i];
        if (a.size() < 4)
            return bad("expected: change <list> <id|#pos> key=value ...");
        for (std::size_t k = 3; k < a.size(); ++k) {
            std::string key, value;
            if (!splitKey(a[k], key, value))
                return bad("expected key=value, not '" + a[k] + "'");
            if (!applyEventKey(e, key, value, error))
                return bad(error);
        }
        error = checkEvent(e);
        if (!error.empty())
            return bad(error);
        events[i] = e;
        bump(n);
        return "ok changed " + describeEvent(e);
    }
    if (cmd == "clock") {
        if (a.size() == 1)
            return "ok clock " + formatDateTime(nowLocked());
        if (a[1] == "set") {
            // Starts from the present time, so that a time without a date keeps the current day.
            std::int64_t frames = nowLocked();
            if (!parseStart(a, 2, frames, error))
                return bad(error);
            rebase(frames, mode_, factor_);
            runDay();
            return "ok clock " + formatDateTime(nowLocked());
        }
        if (a[1] == "advance") {
            if (a.size() != 3)
                return bad("expected: clock advance [-]HH:MM:SS.FF");
            // The sign is taken off here because parseTime accepts digits and separators, not a
            // minus.
            bool back = !a[2].empty() && a[2][0] == '-';
            TimeCode t;
            if (!parseTime(back ? a[2].substr(1) : a[2], t, 99, error))
                return bad(error);
            // Hours go up to 99, so one step can pass midnight: 26:00:00 is 2808000 frames, more
            // than the 2592000 of a day. After a step back, an event whose start lies ahead again
            // keeps the status it had, as runDay does not reset it.
            rebase(nowLocked() + (back ? -t.frames() : t.frames()), mode_, factor_);
            runDay();
            return "ok clock " + formatDateTime(nowLocked());
        }
        ClockMode mode;
        double factor;
        if (!parseClockMode(a, 1, mode, factor, error))
            return bad("expected: clock [set ...|advance ...|real|fixed|accelerated <f>]");
        // Handing over the present time makes the new mode carry on from where the old one stood.
        rebase(nowLocked(), mode, factor);
        return "ok clock " + a[1];
    }
    if (cmd == "run") {
        // parseOnOff writes straight into the member, which is sound because it leaves the flag
        // untouched on a word it does not take. "fail" and "stall" rely on the same rule.
        if (a.size() != 2 || !parseOnOff(a[1], run_))
            return bad("expected: run on|off");
        runDay();
        return "ok run " + a[1];
    }
    if (cmd == "fail") {
        // statusReply then returns false with an empty payload; event replies are not affected.
        if (a.size() != 3 || a[1] != "status" || !parseOnOff(a[2], failStatus_))
            return bad("expected: fail status on|off");
        return "ok fail status " + a[2];
    }
    if (cmd == "stall") {
        if (a.size() != 2 || !parseOnOff(a[1], stall_))
            return bad("expected: stall on|off");
        return "ok stall " + a[1];
    }
    if (cmd == "delay") {
        constexpr unsigned long kMaxDelayMs = 5000;
        if (a.size() != 3 || (a[1] != "status" && a[1] != "events" && a[1] != "all"))
            return bad("expected: delay status|events|all <ms 0 to 5000>");
        unsigned long ms = 0;
        if (!parseUnsigned(a[2], kMaxDelayMs, ms))
            return bad("a delay is 0 to 5000 ms, not '" + a[2] + "'");
        // "all" passes both this test and the next one, so it sets both delays.
        if (a[1] != "events")
            statusDelayMs_ = static_cast<int>(ms);
        if (a[1] != "status")
            eventsDelayMs_ = static_cast<int>(ms);
        return "ok delay " + a[1] + " " + std::to_string(ms);
    }
    if (cmd == "reply") {
        std::string target = "events";
        std::size_t k = 1;
        // With two words the shape is a[1] and the target stays "events"; with three, a[1] is the
        // target and a[2] the shape. The count is checked before a[k] is read.
        if (a.size() == 3) {
            target = a[1];
            k = 2;
        }
        if (a.size() < 2 || a.size() > 3 || (target != "events" && target != "status" && target != "all"))
            return bad("expected: reply [status|events|all] normal|short|oversize|broken");
        ReplyShape shape;
        if (a[k] == "normal")
            shape = ReplyShape::Normal;
        else if (a[k] == "short")
            shape = ReplyShape::Short;
        else if (a[k] == "oversize")
            shape = ReplyShape::Oversize;
        else if (a[k] == "broken")
            shape = ReplyShape::Broken;
        else
            return bad("expected normal, short, oversize or broken, not '" + a[k] + "'");
        if (a.size() == 2 && shape == ReplyShape::Normal)
            target = "all";   // "reply normal" mends both
        if (target != "status")
            eventsShape_ = shape;
        if (target != "events")
            statusShape_ = shape;
        return "ok reply " + target + " " + a[k];
    }
    return bad("unknown command '" + cmd + "' (try help)");
}

} // namespace louthsim
