#!/usr/bin/env python3
"""The fault campaign: LouthSim and PlaylistMonitor --events of one build, a table of
faults injected through the simulator's control port, and after each one the
monitor's picture (replayed from its --events output) compared with the
simulator's own (show N), list by list; then the same for Tarvo with schedule files
rewritten, truncated, deleted, replaced by garbage, grown to 100 000 lines and
written slowly, against the file's own content.  Prints one line per fault,
PASS or FAIL with the difference, and ends in "N passed, M failed" (exit 1 when
anything failed).  Run it through scripts/faults.sh.

Where the component's picture differs from its source by design, the expected
picture is built the same way, so that a real loss still shows:
  - Louth lists are discovered at Connect: a list that is absent then is never
    read, even when it turns present later (it must stay out of the picture);
  - one reading holds at most 44 records (the rest of a longer list is not shown);
  - secondary events are not shown;
  - two events with the same identifier, title, segment and duration less than
    two minutes apart are one entry (the later record's values);
  - a Tarvo playlist holds the first 50 events of the file that have not ended,
    a file's last line without a line break yields nothing, lines that are not
    events are passed over, and a deleted schedule file leaves the playlist as it
    was (the file is looked at every 61st worker pass)."""
import argparse
import json
import os
import random
import re
import shlex
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import datetime

ARGS = None
FPS = 30


# ------------------------------------------------------------------ processes

def program(name):
    exe = os.path.join(ARGS.bin, name + (".exe" if ARGS.wine else ""))
    return [ARGS.wine, exe] if ARGS.wine else [exe]


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Lines:
    """A process's output lines, collected on a thread."""

    def __init__(self, stream, on_line=None):
        self.lines = []
        self.cond = threading.Condition()
        self.closed = False
        self.on_line = on_line
        self.thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        for raw in iter(stream.readline, b""):
            line = raw.decode("utf-8", "replace").rstrip("\r\n")
            with self.cond:
                self.lines.append(line)
                if self.on_line:
                    self.on_line(line)
                self.cond.notify_all()
        with self.cond:
            self.closed = True
            self.cond.notify_all()

    def wait_for(self, pred, timeout):
        end = time.monotonic() + timeout
        with self.cond:
            while True:
                for line in self.lines:
                    if pred(line):
                        return line
                left = end - time.monotonic()
                if left <= 0 or self.closed:
                    return None
                self.cond.wait(left)

    def tail(self, n=15):
        with self.cond:
            return "\n".join(self.lines[-n:])


def reply_complete(data):
    if not data.endswith(b"\n"):
        return False
    lines = data.split(b"\n")
    m = re.search(rb"(\d+) events:\s*$", lines[0])
    return not m or len(lines) - 2 >= int(m.group(1))


class Simulator:
    def __init__(self, scenario_path, port, control, first=None):
        """`first`: commands for stdin, taken right as the simulator starts listening."""
        self.port, self.control = port, control
        self.proc = subprocess.Popen(
            program("LouthSim") + ["--listen", "127.0.0.1:%d" % port, "--control-port", str(control),
                                   "--scenario", scenario_path],
            stdin=subprocess.PIPE if first else subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT)
        if first:
            self.proc.stdin.write("".join(line + "\n" for line in first).encode())
            self.proc.stdin.close()
        self.out = Lines(self.proc.stdout)
        if not self.out.wait_for(lambda l: "listening" in l, ARGS.wait):
            self.kill()
            raise RuntimeError("LouthSim did not start:\n" + self.out.tail())

    def command(self, line):
        """One command's answer: one line, or a head line that announces "N events:"
        and that many event lines after it."""
        end = time.monotonic() + ARGS.wait
        while True:
            try:
                with socket.create_connection(("127.0.0.1", self.control), timeout=ARGS.wait) as s:
                    s.sendall((line + "\n").encode())
                    data = b""
                    while not reply_complete(data):
                        chunk = s.recv(65536)
                        if not chunk:
                            break
                        data += chunk
                    reply = data.decode("utf-8", "replace").strip()
                    if not reply.startswith("ok"):
                        raise RuntimeError("LouthSim refused %r: %s" % (line, reply))
                    return reply
            except OSError:
                if time.monotonic() > end:
                    raise
                time.sleep(0.2)

    def commands(self, lines):
        """Many commands over one connection; every one must be taken."""
        with socket.create_connection(("127.0.0.1", self.control), timeout=ARGS.wait) as s:
            s.sendall("".join(line + "\n" for line in lines).encode())
            data = b""
            while data.count(b"\n") < len(lines):
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        replies = data.decode("utf-8", "replace").splitlines()
        bad = [r for r in replies if not r.startswith("ok")]
        if bad or len(replies) < len(lines):
            raise RuntimeError("LouthSim refused commands: %s" % (bad[:3] or "too few answers"))

    def changes(self, n):
        return int(re.search(r"changes (\d+)", self.command("show %d" % n)).group(1))

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.out.thread.join(10)

    def quit(self):
        if self.proc.poll() is None:
            try:
                self.command("quit")
                self.proc.wait(timeout=ARGS.wait)
            except (OSError, RuntimeError, subprocess.TimeoutExpired):
                pass
        self.kill()


class Monitor:
    """PlaylistMonitor --events, its output replayed into a picture as it comes."""

    def __init__(self, args, env=None):
        self.replay = Replay()
        self.proc = subprocess.Popen(program("PlaylistMonitor") + args + ["--events"], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        self.out = Lines(self.proc.stdout, self.replay.feed)
        self.err = Lines(self.proc.stderr)

    def alive(self):
        return self.proc.poll() is None

    def picture(self):
        with self.out.cond:
            return self.replay.snapshot()

    def stop(self):
        """Ctrl-C (Wine turns SIGINT into the console's CTRL_C_EVENT); the exit status
        and whether the closing summary came."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        try:
            rc = self.proc.wait(timeout=ARGS.wait)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            rc = "hung"
        self.out.thread.join(10)
        self.err.thread.join(10)
        return rc, self.replay.summary


# ------------------------------------------------------------------ the picture

def frames(tc):
    """HH:MM:SS.FF (or :FF) at 30 frames a second."""
    h, m, rest = tc.split(":", 2)
    s, f = rest.replace(":", ".").split(".")
    return ((int(h) * 60 + int(m)) * 60 + int(s)) * FPS + int(f)


def row_of(obj):
    return (obj.get("id"), obj.get("title"), obj.get("onAir"), obj.get("duration"), obj.get("segment"),
            obj.get("status"), obj.get("type"))


def same_event(a, b):
    """The component's identity of an event between notifications: identifier,
    title, segment and duration equal, on-air times less than two minutes apart."""
    return a[0] == b[0] and a[1] == b[1] and a[3] == b[3] and a[4] == b[4] and \
        abs(frames(a[2]) - frames(b[2])) < 120 * FPS


class Replay:
    """Entries per playlist as the notifications build them.  Unknown objects and
    fields are passed over; a change or removal of an entry the picture does not
    hold is kept as an anomaly, which the comparison reports."""

    def __init__(self):
        self.lists = {}
        self.anomalies = []
        self.refreshes = 0
        self.summary = None
        self.connected = None

    def feed(self, line):
        try:
            obj = json.loads(line)
        except ValueError:
            return
        if not isinstance(obj, dict):
            return
        kind = obj.get("event")
        if kind == "Connected":
            self.connected = time.monotonic()
        elif kind == "Summary":
            self.summary = obj
        elif kind == "PlaylistRefresh":
            self.refreshes += 1
        if kind not in ("EntryAdded", "EntryChanged", "EntryRemoved", "PlaylistClosed"):
            return
        rows = self.lists.setdefault(obj.get("playlist"), [])
        if kind == "PlaylistClosed":
            rows.clear()
            return
        row = row_of(obj)
        if kind == "EntryAdded":
            rows.append(row)
            return
        if kind == "EntryRemoved" and row in rows:
            rows.remove(row)
            return
        near = [i for i, r in enumerate(rows) if same_event(r, row)]
        if not near:
            self.anomalies.append("%s of %s on list %s, which the picture does not hold" %
                                  (kind, describe(row), obj.get("playlist")))
            return
        i = min(near, key=lambda i: abs(frames(rows[i][2]) - frames(row[2])))
        if kind == "EntryChanged":
            rows[i] = row
        else:
            del rows[i]

    def snapshot(self):
        return {k: sorted(v, key=str) for k, v in self.lists.items()}, list(self.anomalies)


def describe(row):
    return "%s %r %s/%s seg %s %s%s" % (row[0], row[1], row[2], row[3], row[4], row[5],
                                        "" if row[6] in (None, "Primary") else " " + str(row[6]))


def difference(expected, actual, anomalies, lists):
    """Empty when the pictures agree; otherwise what differs, list by list."""
    out = []
    for n in lists:
        want = sorted(expected.get(n, []), key=str)
        have = sorted(actual.get(n, []), key=str)
        if want == have:
            continue
        missing = [r for r in want if r not in have or want.count(r) > have.count(r)]
        extra = [r for r in have if r not in want or have.count(r) > want.count(r)]
        part = "list %s: %d shown, %d expected" % (n, len(have), len(want))
        if missing:
            part += "; missing " + ", ".join(describe(r) for r in dict.fromkeys(missing))
        if extra:
            part += "; not expected " + ", ".join(describe(r) for r in dict.fromkeys(extra))
        out.append(part)
    out.extend(anomalies)
    text = " | ".join(out)
    return text if len(text) < 1500 else text[:1500] + " ..."


# ------------------------------------------------------------------ results

class Results:
    def __init__(self):
        self.lock = threading.Lock()
        self.passed = self.failed = 0

    def report(self, name, diff, note=""):
        with self.lock:
            if diff:
                self.failed += 1
                print("FAIL %s: %s" % (name, diff), flush=True)
            else:
                self.passed += 1
                print("PASS %s%s" % (name, " (" + note + ")" if note else ""), flush=True)


# ------------------------------------------------------------------ Louth

SCENARIO = """start 2002-11-14 17:00:00.00
clock fixed
run off
list 1 present "Channel One"
event 1 N1800 18:00:00.00 00:10:00.00 "EVENING NEWS" seg=1
event 1 AD001 18:10:00.00 00:00:30.00 "SPOT SOAP" seg=2
event 1 LOGO1 18:10:00.00 00:30:00.00 "LOGO" type=secondary
event 1 WX1815 18:15:00.00 00:02:30.00 "WEATHER" status=running
event 1 DOC1 18:20:00.00 01:00:00.00 "DOCUMENTARY"
list 2 present "Channel Two"
event 2 KIDS101 18:00:00.00 00:25:00.00 "CARTOON HOUR" seg=1 status=done
event 2 KIDS102 18:25:00.00 00:25:00.00 "CARTOON HOUR" seg=2
event 2 FEED1 18:50:00.00 00:10:00.00 "STUDIO FEED" status=skipped
event 2 PROMO1 19:00:00.00 00:00:20.00 "PROMO" status=notplayed
list 3 present "Channel Three"
event 3 M1 18:00:00.00 01:30:00.00 "MOVIE" seg=1 status=pending
event 3 M1B 19:30:00.00 00:05:00.00 "BREAK"
list 5 present "Channel Five"
"""
# List 5: forty events, four short of what one reading holds.
SCENARIO += "".join('event 5 L5E%02d %s 00:01:00.00 "ITEM %d" seg=%d\n' %
                    (i, "%02d:%02d:00.00" % (18 + i // 60, i % 60), i, i % 10) for i in range(40))
DISCOVERED = [1, 2, 3, 5]   # present at Connect; list 4 turns present only later
WATCHED = DISCOVERED + [4]

STATUS_WORDS = {"pending": 0, "done": 0x0001, "running": 0x0002, "running8": 0x0008, "standby": 0x0040,
                "notplayed": 0x0080, "skipped": 0x0200}


def status_of(word):
    w = STATUS_WORDS[word] if word in STATUS_WORDS else int(word, 16)
    if w == 0:
        return "Pending"
    for bit, name in ((1, "Done"), (2, "Running"), (0x200, "Skipped"), (0x80, "NotPlayed"), (0x40, "Standby")):
        if w & bit:
            return name
    return "Running" if w == 8 else None


def sim_list(sim, n):
    """The simulator's own list n: present flag and its events in order."""
    reply = sim.command("show %d" % n)
    first, _, more = reply.partition("\n")
    head, _, body = first.partition(":")
    present = " present" in head
    # Events follow on lines of their own, or on the head line apart by "; ".
    items = more.split("\n") if more.strip() else body.split("; ")
    events = []
    for item in filter(None, (p.strip() for p in items)):
        words = shlex.split(item)
        ev = {"id": words[1], "onAir": words[2], "duration": words[3], "title": words[4], "seg": -1, "type": 0}
        for w in words[5:]:
            k, _, v = w.partition("=")
            if k == "status":
                ev["status"] = status_of(v)
            elif k == "seg":
                ev["seg"] = int(v)
            elif k == "type":
                ev["type"] = int(v)
        events.append(ev)
    return present, events


def expected_louth_list(present, events):
    """What the component shows of one discovered list."""
    if not present:
        return []
    groups = []   # [first key, shown row]
    for ev in events[:44]:           # one reading: at most 44 records
        if ev["type"] != 0:          # secondary events are not shown
            continue
        row = (ev["id"], ev["title"], ev["onAir"], ev["duration"], ev["seg"], ev["status"], "Primary")
        for g in groups:
            if same_event(g[0], row):
                g[1] = row           # one key: the later record is shown
                break
        else:
            groups.append([row, row])
    return [g[1] for g in groups]


class LouthCampaign:
    def __init__(self, results, tmp):
        self.results = results
        self.tmp = tmp
        self.k = 0
        self.added = []
        self.scenario = os.path.join(tmp, "faults.scn")
        with open(self.scenario, "w") as f:
            f.write(SCENARIO)
        self.port, self.control = free_port(), free_port()
        while self.control == self.port:
            self.control = free_port()
        self.sim = None
        self.mon = None

    # The source of truth, as the component should show it.
    def expected(self):
        exp, raw = {}, {}
        for n in WATCHED:
            present, events = sim_list(self.sim, n)
            raw[n] = (present, events)
            exp[n] = expected_louth_list(present, events) if n in DISCOVERED else []
        return exp, raw

    def agree(self, settle):
        """Waits for the pictures to agree or the settle time to pass; the difference left."""
        end = time.monotonic() + settle
        while True:
            exp, raw = self.expected()
            have, anomalies = self.mon.picture()
            diff = difference(exp, have, anomalies, WATCHED)
            if not self.mon.alive():
                diff = "PlaylistMonitor ended (%s): %s" % (self.mon.proc.returncode, self.mon.err.tail(5))
                return diff, exp, raw, anomalies
            if not diff or time.monotonic() > end:
                return diff, exp, raw, anomalies
            time.sleep(0.3)

    def compare(self, name, note="", extra=None, settle=None):
        """Waits for the pictures to agree (or the settle time to pass), then reports."""
        diff, exp, raw, anomalies = self.agree(settle or ARGS.settle)
        if not diff and extra:
            diff = extra(exp, raw)
        self.results.report(name, diff, note)
        if anomalies:   # reported once, with the fault that showed them
            with self.mon.out.cond:
                self.mon.replay.anomalies.clear()

    def cmd(self, *lines):
        for line in lines:
            self.sim.command(line)

    def churn(self, n=3):
        """Changes of every kind on the discovered lists, made while a fault holds."""
        for _ in range(n):
            self.k += 1
            k = self.k
            cid = "C%d" % k
            self.cmd('add 1 %s 18:%02d:%02d.00 00:00:30.00 "CHURN %d" seg=%d at=2' % (cid, 30 + k % 30, k % 60, k,
                                                                                     k % 100))
            self.added.append(cid)
            if len(self.added) > 4:
                self.cmd("remove 1 %s" % self.added.pop(0))
            self.cmd("status 2 #2 %s" % ("running" if k % 2 else "standby"),
                     'change 3 #2 title="BREAK %d"' % k)
            if k % 3 == 0:
                self.cmd("move 1 #1 3")

    def burst(self, during=None):
        """Forty changes as fast as the control port takes them; `during` runs
        after the twentieth."""
        for i in range(40):
            self.k += 1
            k = self.k
            op = i % 5
            if op == 0:
                cid = "B%d" % k
                self.cmd('add 1 %s 19:%02d:%02d.00 00:00:10.00 "BURST %d" at=1' % (cid, k % 60, (k * 7) % 60, k))
                self.added.append(cid)
            elif op == 1:
                self.cmd("status 2 #%d %s" % (1 + k % 4, ("running", "standby", "done", "pending")[k % 4]))
            elif op == 2:
                self.cmd('change 3 #1 title="MOVIE %d" duration=01:%02d:00.00' % (k, k % 60))
            elif op == 3:
                self.cmd("move 5 #1 40")
            else:
                if len(self.added) > 2:
                    self.cmd("remove 1 %s" % self.added.pop(0))
            if i == 19 and during:
                during()

    def restart(self, before=None):
        self.churn()
        if before:
            before()
        self.sim.kill()
        time.sleep(1.0)
        self.sim = Simulator(self.scenario, self.port, self.control)
        self.added = []   # the restarted system holds its scenario again

    def restart_same_counts(self):
        """A restarted system whose lists count their changes from where the old one
        stopped: only the link's own mark of a new connection makes the component
        read the lists again.  The new system takes no request until its counts are
        those of the old one."""
        self.churn()
        # The component must have read the last changes, or the counts it saw last
        # are older ones and any restart makes it read again.
        if self.agree(ARGS.settle)[0]:
            raise RuntimeError("the picture did not agree before the restart")
        before = {n: self.sim.changes(n) for n in WATCHED}
        self.sim.kill()
        time.sleep(1.0)
        self.sim = Simulator(self.scenario, self.port, self.control, first=["stall on"])
        self.added = []
        for n in WATCHED:
            more = before[n] - self.sim.changes(n)
            if more > 0 and sim_list(self.sim, n)[1]:
                self.sim.commands(["status %d #1 standby" % n] * (more - 1) + ["status %d #1 notplayed" % n])
            if self.sim.changes(n) != before[n]:
                raise RuntimeError("list %d counts %d changes, not %d" % (n, self.sim.changes(n), before[n]))
        self.cmd("stall off")

    def faults(self):
        """(name, action, note, extra check) rows; `heal` commands end each fault."""
        c = self

        def hold(on, off, pause=1.5):
            def run():
                c.cmd(*on)
                c.churn()
                time.sleep(pause)
                c.churn(1)
                time.sleep(0.5)
                c.cmd(*off)
            return run

        def late_list_check(exp, raw):
            present, events = raw[4]
            if not present or not events:
                return "list 4 should be present with events in the simulator (it holds %d)" % len(events)
            return ""

        def limit_check(exp, raw):
            held = len(raw[5][1])
            if held <= 44 or len(exp[5]) != 44:
                return "list 5 should hold more than 44 events (%d) and show 44 (%d)" % (held, len(exp[5]))
            return ""

        def twin_check(exp, raw):
            ids = [e["id"] for e in raw[2][1]]
            shown = [r[0] for r in exp[2]]
            if ids.count("TWIN") != 3 or shown.count("TWIN") != 2:
                return "list 2 should hold three TWIN events (%d) and show two (%d)" % (ids.count("TWIN"),
                                                                                     shown.count("TWIN"))
            return ""

        def late_list():
            c.cmd("list 4 present",
                  'add 4 LATE1 18:00:00.00 00:10:00.00 "LATE LIST"',
                  'add 4 LATE2 18:10:00.00 00:10:00.00 "LATE LIST"')
            c.churn(1)

        def over_limit():
            for i in range(40, 50):
                c.cmd('add 5 L5E%02d 19:%02d:00.00 00:01:00.00 "ITEM %d" seg=%d' % (i, i, i, i % 10))

        def twins():
            # TWIN at 19:10, one a minute later (one entry with it), one three minutes later (its own).
            c.cmd('add 2 TWIN 19:10:00.00 00:05:00.00 "TWIN" seg=4',
                  'add 2 TWIN 19:11:00.00 00:05:00.00 "TWIN" seg=4 status=running',
                  'add 2 TWIN 19:14:00.00 00:05:00.00 "TWIN" seg=4')

        rows = [
            ("louth dropped link", lambda: (c.cmd("drop"), c.churn()), "", None),
            ("louth stalled system", hold(["stall on"], ["stall off"], 2.0), "", None),
        ]
        for which in ("events", "status"):
            for how in ("short", "oversize", "broken"):
                rows.append(("louth %s reply to %s read" % (how, "a status" if which == "status" else "an event"),
                             hold(["reply %s %s" % (which, how)], ["reply normal"]), "", None))
        rows += [
            # Compared while the answers are slow: each comes late but inside the call's limit.
            ("louth slow system, every answer 240 ms late",
             lambda: (c.cmd("delay all 240"), c.churn(), time.sleep(2.0), c.churn(1)), "", None),
            ("louth slow system on time again", lambda: (c.cmd("delay all 0"), c.churn(1)), "", None),
            ("louth refused status reads", hold(["fail status on"], ["fail status off"]), "", None),
            ("louth list going absent", lambda: (c.cmd("list 2 absent"), c.churn(1)),
             "an absent list shows no entries", None),
            ("louth absent list present again", lambda: (c.churn(1), c.cmd("list 2 present")), "", None),
            ("louth burst of forty changes", lambda: c.burst(), "", None),
            ("louth system killed and restarted", lambda: c.restart(), "", None),
            ("louth system restarted with its change counts as before", c.restart_same_counts, "", None),
            ("louth list present only after Connect", late_list, "by design: not read, stays out of the picture",
             late_list_check),
            ("louth list longer than one reading", over_limit, "by design: one reading shows the first 44",
             limit_check),
            ("louth events with one key", twins,
             "by design: one entry for two events less than two minutes apart", twin_check),
        ]
        if ARGS.long:
            rows += self.long_rows(hold)
        return rows

    def long_rows(self, hold):
        c = self
        rows = []
        for rep in (2, 3):
            rows += [
                ("louth dropped link, again (%d)" % rep, lambda: (c.cmd("drop"), c.churn()), "", None),
                ("louth stalled system, again (%d)" % rep, hold(["stall on"], ["stall off"], 2.0), "", None),
                ("louth short reply to an event read, again (%d)" % rep,
                 hold(["reply events short"], ["reply normal"]), "", None),
                ("louth broken reply to a status read, again (%d)" % rep,
                 hold(["reply status broken"], ["reply normal"]), "", None),
                ("louth refused status reads, again (%d)" % rep, hold(["fail status on"], ["fail status off"]), "",
                 None),
                ("louth burst of forty changes, again (%d)" % rep, lambda: c.burst(), "", None),
                ("louth system killed and restarted, again (%d)" % rep, lambda: c.restart(), "", None),
            ]
        rows += [
            ("louth stall with short replies queued", hold(["stall on", "reply events short"],
                                                           ["stall off", "reply normal"]), "", None),
            ("louth refused status reads and a dropped link",
             hold(["fail status on", "drop"], ["fail status off"]), "", None),
            ("louth oversized replies, then a dropped link", hold(["reply all oversize"], ["drop", "reply normal"]),
             "", None),
            ("louth list absent while the link is down",
             lambda: (c.cmd("stall on", "list 3 absent"), c.churn(1), time.sleep(1), c.cmd("drop", "stall off")),
             "", None),
            ("louth absent list back during a stall",
             lambda: (c.cmd("stall on", "list 3 present"), c.churn(1), time.sleep(1), c.cmd("stall off")), "", None),
            ("louth link dropped during a burst", lambda: c.burst(during=lambda: c.cmd("drop")), "", None),
            ("louth system stalled during a burst",
             lambda: c.burst(during=lambda: c.cmd("stall on")) or c.cmd("stall off"), "", None),
            ("louth broken replies during a burst",
             lambda: c.burst(during=lambda: c.cmd("reply events broken")) or c.cmd("reply normal"), "", None),
            ("louth system killed during a burst",
             lambda: c.burst(during=lambda: c.restart()), "", None),
            ("louth every fault at once",
             hold(["stall on", "fail status on", "reply all broken", "drop"],
                  ["stall off", "fail status off", "reply normal"], 3.0), "", None),
        ]
        return rows

    def run(self):
        self.sim = Simulator(self.scenario, self.port, self.control)
        self.mon = Monitor(["--louth", "127.0.0.1:%d" % self.port, "--client", "faults"])
        try:
            self.compare("louth first reading")
            for name, action, note, extra in self.faults():
                try:
                    action()
                except (OSError, RuntimeError) as e:
                    self.results.report(name, "the fault could not be made: %s" % e)
                    continue
                self.compare(name, note, extra)
            rc, summary = self.mon.stop()
            self.results.report("louth clean end after the faults",
                                "" if rc == 0 and summary else
                                "exit %s, summary %s; %s" % (rc, "seen" if summary else "missing",
                                                              self.mon.err.tail(5)))
        finally:
            if self.mon.alive():
                self.mon.proc.kill()
            self.sim.quit()


# ------------------------------------------------------------------ Tarvo

class TarvoClock:
    """Local time of the monitor's zone: a whole-hour zone chosen so that the day
    has hours left on either side of now (schedule lines are times of today)."""

    def __init__(self):
        utc = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
        self.offset = 0 if 5 <= utc.hour <= 17 else (11 - utc.hour)
        if self.offset > 14:
            self.offset -= 24
        if self.offset < -12:
            self.offset += 24
        # POSIX zone names count the other way round: Etc/GMT-3 is three hours east.
        self.tz = "Etc/GMT%+d" % -self.offset if self.offset else "UTC"

    def local_now(self):
        return datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None) + \
            datetime.timedelta(hours=self.offset)

    def utc_text(self, local):
        u = local - datetime.timedelta(hours=self.offset)
        return "%02d:%02d:%02d.00" % (u.hour, u.minute, u.second)


def parse_schedule_line(raw):
    """One schedule line as the import reads it: an event's fields, or None."""
    f = raw.split()
    if len(f) < 5 or not f[0].isdigit() or f[1][:1] not in (b"C", b"M", b"P"):
        return None
    if any(len(x) > 51 for x in f[:5]) or any(len(x) > 19 for x in f[5:8]):
        return None
    try:
        h, m, s = (int(x) for x in f[2].split(b":"))
    except ValueError:
        return None
    if not (0 <= h < 24 and 0 <= m < 60 and 0 <= s < 60):
        return None
    words = [w.decode("latin-1") for w in f[5:8]] + ["", "", ""]
    primary = f[1] == b"P"
    return {"id": f[0].decode(), "title": "%s %s %s" % tuple(words[:3]), "h": h, "m": m, "s": s,
            "dm": int(f[4][:2]), "ds": int(f[4][-2:]), "seg": int(f[3][-2:]) if primary else -1,
            "type": "Primary" if primary else "Secondary"}


def expected_tarvo(content, clock, loaded_at):
    """The playlist a load of `content` at `loaded_at` (local) makes, with the
    statuses the status cycle gives its entries now."""
    lines = content.split(b"\n")[:-1]   # a last line without a line break yields nothing
    now = clock.local_now()
    out = []
    for raw in lines:
        ev = parse_schedule_line(raw)
        if not ev:
            continue
        on = loaded_at.replace(hour=ev["h"], minute=ev["m"], second=ev["s"], microsecond=0)
        end = on + datetime.timedelta(minutes=ev["dm"], seconds=ev["ds"])
        if loaded_at >= end:
            continue                     # ended before the load: passed over
        if len(out) == 50:
            break
        status = "Pending" if now < on else "Running" if now < end else "Done"
        out.append((ev["id"], ev["title"], clock.utc_text(on), "00:%02d:%02d.00" % (ev["dm"], ev["ds"]), ev["seg"],
                    status, ev["type"]))
    return out


def schedule(clock, serial, future=18, ended=3, extras=True, start_min=10, step=20):
    """Schedule text: ended events, a line that is no event, one event on air for
    half an hour, then `future` events from `start_min` minutes on."""
    now = clock.local_now()
    t = lambda d: (now + d).strftime("%H:%M:%S")
    out = []
    earlier = max(now.replace(hour=0, minute=0, second=1), now - datetime.timedelta(hours=2))
    for i in range(ended):
        out.append("%d P %s SEG%02d 01:00 Long Gone %d" % (serial + i, earlier.strftime("%H:%M:%S"), i, i))
    if extras:
        out.append("ABC P %s SEG01 01:00 not an event" % t(datetime.timedelta(minutes=20)))
        out.append("")
        out.append("%d P %s SEG07 30:00 On Air Now" % (serial + 50, t(datetime.timedelta(seconds=-30))))
    kinds = ["P", "C", "M", "PROMO"]
    titles = ["News", "Weather Report", "Film Of The Week Extended", "Spot"]
    for i in range(future):
        d = datetime.timedelta(minutes=start_min, seconds=step * i)
        out.append("%d %s %s SEG%02d 05:%02d %s" % (serial + 100 + i, kinds[i % 4], t(d), i % 100, i % 60,
                                                    titles[i % 4]))
    return ("\n".join(out) + "\n").encode()


def garbage():
    rnd = random.Random(13)
    alphabet = bytes(b for b in range(256) if not (48 <= b <= 57))   # no digits: no line is an event
    parts = [bytes(rnd.choice(alphabet) for _ in range(rnd.randint(0, 300))) for _ in range(200)]
    return b"".join(parts) + b"\x00" * 100 + b"X" * 200000


class TarvoJob:
    """One schedule fault on a monitor of its own, so that the faults share the
    import's 61-second file checks instead of waiting for one after another."""

    def __init__(self, results, tmp, clock, name, fault, note="", checks=1):
        self.results, self.clock, self.name, self.fault, self.note = results, clock, name, fault, note
        self.checks = checks   # file checks the fault needs before its picture is due
        self.folder = tempfile.mkdtemp(prefix="import-", dir=tmp)
        self.path = os.path.join(self.folder, "day.txt")
        self.content = schedule(clock, 1000)
        self.loaded_at = clock.local_now()
        self.write(self.content)

    def write(self, data):
        with open(self.path, "wb") as f:
            f.write(data)

    def reload(self, content):
        """The file the next check loads from its start."""
        self.content = content
        self.loaded_at = None   # known when the check runs; see picture_due

    def run(self):
        env = dict(os.environ, TZ=self.clock.tz)
        self.mon = Monitor(["--tarvo", self.folder], env=env)
        try:
            diff = self.wait_match(ARGS.wait)
            if diff:
                self.results.report(self.name, "first load: " + diff)
                return
            self.fault(self)
            # Each file check runs in the worker's 61st pass, before the refresh notice
            # of its 64th: once that notice came the check is behind us.
            need = 2 * self.checks
            end = time.monotonic() + 70 * self.checks + ARGS.wait
            while self.mon.replay.refreshes < need and time.monotonic() < end and self.mon.alive():
                time.sleep(0.5)
            if self.loaded_at is None:
                self.loaded_at = self.clock.local_now()
            diff = self.wait_match(10)
            if not diff and self.mon.replay.refreshes < need:
                diff = "no file check came (%d refresh notices)" % self.mon.replay.refreshes
            rc, summary = self.mon.stop()
            if not diff and (rc != 0 or not summary):
                diff = "unclean end: exit %s, summary %s; %s" % (rc, "seen" if summary else "missing",
                                                                self.mon.err.tail(5))
            self.results.report(self.name, diff, self.note)
        except Exception as e:   # one job's breakage is that job's FAIL, not the campaign's end
            self.results.report(self.name, "campaign error: %r" % e)
        finally:
            if self.mon.alive():
                self.mon.proc.kill()

    def wait_match(self, timeout):
        end = time.monotonic() + timeout
        while True:
            loaded = self.loaded_at or self.clock.local_now()
            exp = {1: expected_tarvo(self.content, self.clock, loaded)}
            have, anomalies = self.mon.picture()
            # The playlist's id is the monitor's to give (0 here); one playlist either way.
            have = {1: [r for rows in have.values() for r in rows]}
            diff = difference(exp, have, anomalies, [1])
            if not self.mon.alive():
                return "PlaylistMonitor ended (%s): %s" % (self.mon.proc.returncode, self.mon.err.tail(5))
            if not diff or time.monotonic() > end:
                return diff
            time.sleep(0.3)


def tarvo_jobs(results, tmp, clock):
    def rewritten(job):
        time.sleep(3)
        new = schedule(clock, 2000, future=60, ended=5, step=7)
        job.write(new)
        job.reload(new)

    def truncated(job):
        time.sleep(3)
        cut = len(job.content) * 2 // 3
        while job.content[cut - 1:cut] in (b"\n", b""):
            cut -= 1   # cut inside a line
        job.write(job.content[:cut])
        job.reload(job.content[:cut])

    def deleted(job):
        time.sleep(3)
        os.remove(job.path)   # the playlist keeps what it had: content unchanged

    def replaced_by_garbage(job):
        time.sleep(3)
        g = garbage()
        job.write(g)
        job.reload(g)

    def grown(job):
        time.sleep(3)
        now = clock.local_now()
        earlier = max(now.replace(hour=0, minute=0, second=1), now - datetime.timedelta(hours=3))
        later = (now + datetime.timedelta(minutes=40)).strftime("%H:%M:%S")
        lines = job.content.count(b"\n")
        more = []
        grow = 100000 - lines
        # Events that ended and lines that are none, then a thousand still to come:
        # the reload reads nearly the whole file to fill the playlist.
        for i in range(grow):
            if i >= grow - 1000:
                more.append("%d C %s X 04:00 Still To Come %d" % (500000 + i, later, i))
            elif i % 10 < 8:
                more.append("%d P %s SEG%02d 00:30 Ended Earlier" % (500000 + i, earlier.strftime("%H:%M:%S"),
                                                                    i % 100))
            else:
                more.append("garbage line %d" % i)
        data = job.content + ("\n".join(more) + "\n").encode()
        job.write(data)
        job.reload(data)

    def written_slowly(job):
        # Twelve pieces a second and a half apart, around the first file check, so
        # that it reads a half-written file and the next one the whole.
        while job.mon.replay.refreshes < 1 and job.mon.alive():
            time.sleep(0.2)
        time.sleep(18)
        new = schedule(clock, 3000, future=40, ended=2, step=11)
        pieces = [new[i * len(new) // 12:(i + 1) * len(new) // 12] for i in range(12)]
        with open(job.path, "wb") as f:
            for p in pieces:
                f.write(p)
                f.flush()
                os.fsync(f.fileno())
                time.sleep(1.5)
        job.reload(new)

    jobs = [
        TarvoJob(results, tmp, clock, "tarvo schedule rewritten", rewritten,
                 "by design: the first 50 events that have not ended"),
        TarvoJob(results, tmp, clock, "tarvo schedule truncated", truncated,
                 "by design: the cut last line yields nothing"),
        TarvoJob(results, tmp, clock, "tarvo schedule deleted", deleted,
                 "by design: the playlist keeps what it had"),
        TarvoJob(results, tmp, clock, "tarvo schedule replaced by garbage", replaced_by_garbage),
        TarvoJob(results, tmp, clock, "tarvo schedule grown to 100 000 lines", grown),
        TarvoJob(results, tmp, clock, "tarvo schedule written slowly", written_slowly, checks=2),
    ]
    if ARGS.long:
        jobs += long_tarvo_jobs(results, tmp, clock)
    return jobs


def long_tarvo_jobs(results, tmp, clock):
    def deleted_then_recreated(job):
        time.sleep(3)
        os.remove(job.path)
        while job.mon.replay.refreshes < 2 and job.mon.alive():
            time.sleep(0.2)   # the check found no file
        new = schedule(clock, 4000, future=30, step=13)
        job.write(new)
        job.reload(new)

    def same_time(job):
        time.sleep(3)
        st = os.stat(job.path)
        job.write(schedule(clock, 5000, future=10))
        os.utime(job.path, ns=(st.st_atime_ns, st.st_mtime_ns))   # content new, time as before

    def time_set_back(job):
        time.sleep(3)
        st = os.stat(job.path)
        new = schedule(clock, 6000, future=25)
        job.write(new)
        os.utime(job.path, ns=(st.st_atime_ns, st.st_mtime_ns - 5 * 10**9))
        job.reload(new)

    def emptied(job):
        time.sleep(3)
        job.write(b"")
        job.reload(b"")

    def rewritten_twice(job):
        time.sleep(3)
        job.write(schedule(clock, 7000, future=5))
        time.sleep(2)
        new = schedule(clock, 8000, future=45, step=3)
        job.write(new)
        job.reload(new)

    return [
        TarvoJob(results, tmp, clock, "tarvo schedule deleted, then written again", deleted_then_recreated, checks=2),
        TarvoJob(results, tmp, clock, "tarvo schedule rewritten with its old time", same_time,
                 "by design: an unchanged time is not reloaded"),
        TarvoJob(results, tmp, clock, "tarvo schedule rewritten with an earlier time", time_set_back),
        TarvoJob(results, tmp, clock, "tarvo schedule emptied", emptied),
        TarvoJob(results, tmp, clock, "tarvo schedule rewritten twice between checks", rewritten_twice),
    ]


# ------------------------------------------------------------------ main

def main():
    global ARGS
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--bin", required=True, help="the build's bin folder")
    p.add_argument("--wine", help="runner of Windows programs (scripts/wine-run.sh)")
    p.add_argument("--long", action="store_true", help="each fault repeated, faults combined")
    p.add_argument("--only", choices=["louth", "tarvo"], help="one half of the campaign")
    p.add_argument("--settle", type=float, default=45.0,
                   help="seconds a picture may take to agree after a fault (default 45)")
    p.add_argument("--wait", type=float, default=90.0, help="bound of every other wait (default 90)")
    ARGS = p.parse_args()
    ARGS.bin = os.path.abspath(ARGS.bin)
    if ARGS.wine:
        ARGS.wine = os.path.abspath(ARGS.wine)

    results = Results()
    tmp = tempfile.mkdtemp(prefix="kel-faults-")
    started = time.monotonic()
    threads = []
    try:
        if ARGS.wine:
            # Every monitor registers the module when it finds it unregistered; many
            # at once in a new prefix would race each other's registry writes, so
            # one registers it before the others start.
            empty = tempfile.mkdtemp(prefix="register-", dir=tmp)
            subprocess.run(program("PlaylistMonitor") + ["--tarvo", empty, "--register", "--duration", "1"],
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           timeout=ARGS.wait)
        if ARGS.only != "louth":
            clock = TarvoClock()
            for job in tarvo_jobs(results, tmp, clock):
                threads.append(threading.Thread(target=job.run, daemon=True))
        if ARGS.only != "tarvo":
            louth = LouthCampaign(results, tmp)

            def louth_run():
                try:
                    louth.run()
                except Exception as e:
                    results.report("louth campaign", "campaign error: %r" % e)
            threads.append(threading.Thread(target=louth_run, daemon=True))
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        import shutil
        shutil.rmtree(tmp, ignore_errors=True)
    print("%d passed, %d failed (%.0f s, %s build%s)" % (results.passed, results.failed, time.monotonic() - started,
                                                       "Windows" if ARGS.wine else "native",
                                                       ", long form" if ARGS.long else ""), flush=True)
    return 1 if results.failed else 0


if __name__ == "__main__":
    sys.exit(main())
