#!/usr/bin/env python3
"""PlaylistMonitor end to end: the monitor against LouthSim, a Tarvo import folder,
and the error paths.  Every wait is on a condition with a generous bound.

    monitor_e2e.py --bin DIR [--wine RUNNER]

With --wine the programs are the Windows build's .exe files, run through RUNNER
(scripts/wine-run.sh)."""
import argparse
import atexit
import datetime
import faulthandler
import json
import os
import queue
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

ARGS = None
WAIT = 90  # seconds: generous, for a loaded machine and Wine

SCENARIO = """start 2002-11-14 17:00:00.00
clock fixed
run on
list 1 present "Channel One"
event 1 N1800 18:00:00.00 00:10:00.00 "EVENING NEWS" seg=1
event 1 WX1815 18:15:00.00 00:02:30.00 "WEATHER"
list 2 present "Channel Two"
event 2 KIDS101 18:00:00.00 00:25:00.00 "CARTOON HOUR" seg=1
"""


# A clock that runs: the monitor reads a still automation clock as no status reading.
LIVE_SCENARIO = """start 2002-11-14 17:59:50.00
clock real
run on
list 1 present "Channel One"
event 1 N1800 18:00:00.00 00:10:00.00 "EVENING NEWS" seg=1
event 1 WX1815 18:15:00.00 00:02:30.00 "WEATHER"
list 2 present "Channel Two"
event 2 KIDS101 18:00:00.00 00:25:00.00 "CARTOON HOUR" seg=1
"""


def program(name):
    exe = os.path.join(ARGS.bin, name + (".exe" if ARGS.wine else ""))
    return ([ARGS.wine, exe] if ARGS.wine else [exe])


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Lines:
    """Collects a process's output lines on a thread; waits on them with a bound."""

    def __init__(self, stream):
        self.lines = []
        self.times = []  # time.monotonic() of each line's arrival
        self.cond = threading.Condition()
        self.closed = False
        self.thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        for raw in iter(stream.readline, b""):
            with self.cond:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\r\n"))
                self.times.append(time.monotonic())
                self.cond.notify_all()
        with self.cond:
            self.closed = True
            self.cond.notify_all()

    def wait_for(self, pred, timeout=WAIT, after=0):
        """The first line from index `after` on that pred accepts (None on time-out)."""
        found = self.wait_index(pred, timeout, after)
        return None if found is None else self.lines[found]

    def wait_index(self, pred, timeout=WAIT, after=0):
        end = time.monotonic() + timeout
        with self.cond:
            while True:
                for i in range(after, len(self.lines)):
                    if pred(self.lines[i]):
                        return i
                left = end - time.monotonic()
                if left <= 0 or self.closed:
                    return None
                self.cond.wait(left)

    def text(self):
        with self.cond:
            return "\n".join(self.lines)


def events_of(lines):
    out = []
    for line in lines.lines:
        try:
            out.append(json.loads(line))
        except ValueError:
            pass
    return out


def event_pred(**fields):
    def pred(line):
        try:
            obj = json.loads(line)
        except ValueError:
            return False
        return all(obj.get(k) == v for k, v in fields.items())
    return pred


class Simulator:
    """LouthSim on `ports` (data, control; free ones when not given), `extra` added to
    its command line."""

    def __init__(self, scenario, tmp, ports=None, extra=()):
        path = os.path.join(tmp, "test.scn")
        with open(path, "w") as f:
            f.write(scenario)
        if ports:
            self.port, self.control = ports
        else:
            self.port, self.control = free_port(), free_port()
        while self.control == self.port:
            self.control = free_port()
        self.proc = subprocess.Popen(
            program("LouthSim") + ["--listen", "127.0.0.1:%d" % self.port, "--control-port", str(self.control),
                                   "--scenario", path] + list(extra),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.out = Lines(self.proc.stdout)
        if not self.out.wait_for(lambda l: "listening" in l):
            self.stop()
            raise AssertionError("LouthSim did not start:\n" + self.out.text())

    def command(self, line):
        end = time.monotonic() + WAIT
        while True:
            try:
                with socket.create_connection(("127.0.0.1", self.control), timeout=WAIT) as s:
                    s.sendall((line + "\n").encode())
                    data = b""
                    while not data.endswith(b"\n"):
                        chunk = s.recv(4096)
                        if not chunk:
                            break
                        data += chunk
                    return data.decode().strip()
            except OSError:
                if time.monotonic() > end:
                    raise
                time.sleep(0.2)

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write(b"quit\n")
                self.proc.stdin.flush()
                self.proc.wait(timeout=WAIT)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()
        self.out.thread.join(WAIT)
        # Under Wine the first program of a prefix starts wineserver, which keeps that
        # program's pipes open: closing one a reader still waits on would block for good.
        self.proc.stdin.close()
        if not self.out.thread.is_alive():
            self.proc.stdout.close()


class BlackHole:
    """A loopback port that takes no connection: a listener with no room for one, filled,
    so that every further attempt gets no answer (as a host that is gone)."""

    def __init__(self, port=0):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(0)
        self.port = self.sock.getsockname()[1]
        self.fill = []
        for _ in range(4):
            c = socket.socket()
            c.setblocking(False)
            try:
                c.connect(("127.0.0.1", self.port))
            except BlockingIOError:
                pass
            self.fill.append(c)

    def close(self):
        for c in self.fill + [self.sock]:
            c.close()


class Relay:
    """A loopback port that passes connections on to another until it is black-holed:
    then what is connected hears nothing more, and new connections get no answer."""

    def __init__(self, target):
        self.target = target
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.held = threading.Event()
        self.conns = []
        self.hole = None
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                a, _ = self.sock.accept()
            except OSError:
                return
            b = socket.create_connection(("127.0.0.1", self.target))
            self.conns += [a, b]
            for x, y in ((a, b), (b, a)):
                threading.Thread(target=self._pass, args=(x, y), daemon=True).start()

    def _pass(self, x, y):
        while not self.held.is_set():
            try:
                data = x.recv(65536)
                if not data or self.held.is_set():
                    return
                y.sendall(data)
            except OSError:
                return

    def black_hole(self):
        self.held.set()
        try:
            self.sock.shutdown(socket.SHUT_RDWR)   # wakes the accept, so the port is let go
        except OSError:
            pass
        self.sock.close()
        self.hole = BlackHole(self.port)

    def close(self):
        self.held.set()
        for c in self.conns + [self.sock]:
            c.close()
        if self.hole:
            self.hole.close()


class Monitor:
    def __init__(self, args, cwd=None):
        self.proc = subprocess.Popen(program("PlaylistMonitor") + args, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, cwd=cwd)
        self.out = Lines(self.proc.stdout)
        self.err = Lines(self.proc.stderr)

    def finish(self, timeout=WAIT):
        try:
            rc = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("PlaylistMonitor did not end:\n" + self.out.text() + "\n" + self.err.text())
        self.out.thread.join(WAIT)
        self.err.thread.join(WAIT)
        return rc

    def interrupt(self):
        self.proc.send_signal(signal.SIGINT)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.out.thread.join(WAIT)
        self.err.thread.join(WAIT)
        for f, lines in ((self.proc.stdout, self.out), (self.proc.stderr, self.err)):
            if not lines.thread.is_alive():
                f.close()


class MonitorTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="monitor-e2e-")
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            if isinstance(p, Simulator):
                p.stop()
            else:
                p.kill()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def sim(self, scenario=SCENARIO, ports=None):
        s = Simulator(scenario, self.tmp, ports)
        self.procs.append(s)
        return s

    def monitor(self, args):
        m = Monitor(args, cwd=self.tmp)
        self.procs.append(m)
        return m

    def wait_event(self, m, **fields):
        line = m.out.wait_for(event_pred(**fields))
        self.assertIsNotNone(line, "no %r in:\n%s\nstderr:\n%s" % (fields, m.out.text(), m.err.text()))
        return json.loads(line)

    def stop_and_check_summary(self, m, playlists):
        # Ctrl-C: SIGINT natively; Wine turns it into the console's CTRL_C_EVENT.
        m.interrupt()
        rc = m.finish()
        self.assertEqual(rc, 0, m.err.text())
        names = [e["event"] for e in events_of(m.out)]
        self.assertEqual(names[-2:], ["Disconnected", "Summary"])
        closed = [e["playlist"] for e in events_of(m.out) if e["event"] == "PlaylistClosed"]
        self.assertEqual(sorted(closed), playlists)
        summary = events_of(m.out)[-1]
        added = sum(1 for e in events_of(m.out) if e["event"] == "EntryAdded")
        self.assertEqual(summary["counts"]["EntryAdded"], added)
        self.assertIn("notifications in", m.err.text())
        return summary

    # ------------------------------------------------------------ Louth

    def test_changes_through_the_control_channel_reach_the_events_output(self):
        s = self.sim()
        duration = "600"
        m = self.monitor(["--louth", "127.0.0.1:%d" % s.port, "--list", "1", "--events", "--duration", duration])
        first = self.wait_event(m, event="EntryAdded", id="N1800")
        self.assertEqual(first["playlist"], 1)
        self.assertEqual(first["title"], "EVENING NEWS")
        self.assertEqual(first["segment"], 1)
        self.assertEqual(first["onAir"], "18:00:00.00")
        self.assertEqual(first["duration"], "00:10:00.00")
        self.assertEqual(first["date"], "2002-11-14")
        self.assertEqual(first["type"], "Primary")

        self.assertTrue(s.command('add 1 PROMO9 18:05:00.00 00:00:30.00 "FROM \\"CONTROL\\"" seg=3').startswith("ok"))
        added = self.wait_event(m, event="EntryAdded", id="PROMO9")
        self.assertEqual(added["segment"], 3)
        self.assertEqual(added["onAir"], "18:05:00.00")
        self.assertEqual(added["duration"], "00:00:30.00")

        self.assertTrue(s.command("status 1 PROMO9 running").startswith("ok"))
        onair = self.wait_event(m, event="EntryOnAir", id="PROMO9")
        self.assertEqual(onair["status"], "Running")
        self.wait_event(m, event="EntryChanged", id="PROMO9", status="Running")

        self.assertTrue(s.command("remove 1 PROMO9").startswith("ok"))
        self.wait_event(m, event="EntryRemoved", id="PROMO9")
        # List 2 was not asked for: nothing of it is reported.
        self.assertFalse(any(e.get("playlist") == 2 for e in events_of(m.out)))

        summary = self.stop_and_check_summary(m, [1])
        self.assertEqual(summary["playlists"], ["1 Play List1"])
        self.assertGreaterEqual(summary["onAir"], 1)

    def test_table_output_to_a_pipe_is_plain_blocks(self):
        s = self.sim()
        m = self.monitor(["--louth", "127.0.0.1:%d" % s.port, "--duration", "600"])
        self.assertIsNotNone(m.out.wait_for(lambda l: l.startswith(" > ") or "KIDS101" in l), m.out.text() + m.err.text())
        m.interrupt()
        self.assertEqual(m.finish(), 0, m.err.text())
        text = m.out.text()
        self.assertNotIn("\x1b[", text)
        self.assertIn("== Play List1 (list 1)", text)
        self.assertIn("== Play List2 (list 2)", text)
        self.assertIn("PlaylistMonitor: ", text)
        self.assertIn("playlists seen: ", text)

    def test_a_parameter_file_connects_like_the_options(self):
        s = self.sim()
        path = os.path.join(self.tmp, "louth.xml")
        with open(path, "w") as f:
            f.write('<?xml version="1.0"?>\n<Connection><Params>'
                    '<Param name="server" value="127.0.0.1:%d"/><Param name="client" value="e2e"/></Params>'
                    '<Playlists><Playlist name="Play List2" active="true"/></Playlists></Connection>\n' % s.port)
        trace = os.path.join(self.tmp, "trace.txt")
        m = self.monitor(["--params", path, "--events", "--duration", "3", "--trace", trace])
        self.wait_event(m, event="EntryAdded", playlist=2, id="KIDS101")
        self.assertEqual(m.finish(), 0, m.err.text())
        self.assertFalse(any(e.get("playlist") == 1 for e in events_of(m.out)))
        # The component's trace, in the Windows build read from the debug-output buffer.
        with open(trace, errors="replace") as f:
            self.assertIn("Discovered Playlist: Play List2", f.read())

    def test_an_unreachable_server_is_named_with_its_code(self):
        port = free_port()  # nothing listens there
        m = self.monitor(["--louth", "127.0.0.1:%d" % port, "--events", "--duration", "5"])
        rc = m.finish()
        self.assertEqual(rc, 3)
        err = m.err.text()
        self.assertIn("cannot reach the Louth automation system at 127.0.0.1:%d" % port, err)
        self.assertIn("KEL_E_LOUTH_CONNECT", err)
        self.assertIn("0xCE030E00", err)

    # ------------------------------------------------------------ link state

    def test_a_lost_status_link_and_its_return_are_reported(self):
        s = self.sim(LIVE_SCENARIO)
        log = os.path.join(self.tmp, "monitor.log")
        m = self.monitor(["--louth", "127.0.0.1:%d" % s.port, "--list", "1", "--events", "--duration", "600",
                          "--log", log])
        self.wait_event(m, event="EntryAdded", id="N1800")
        figures = []
        lost = restored = 0

        def outage(name, start, stop):
            nonlocal lost, restored
            mark = len(m.out.lines)
            sent = time.monotonic()
            start()
            i = m.out.wait_index(event_pred(event="LinkLost"), after=mark)
            self.assertIsNotNone(i, "%s: no LinkLost in:\n%s" % (name, m.out.text()))
            seen = m.out.times[i] - sent
            lost += 1
            mark = i + 1
            sent = time.monotonic()
            stop()
            j = m.out.wait_index(event_pred(event="LinkRestored"), after=mark)
            self.assertIsNotNone(j, "%s: no LinkRestored in:\n%s" % (name, m.out.text()))
            back = m.out.times[j] - sent
            restored += 1
            obj = json.loads(m.out.lines[j])
            self.assertGreater(obj["down"], 1.0)
            figures.append("%s: LinkLost %.2f s after, LinkRestored %.2f s after" % (name, seen, back))

        outage("stall on", lambda: s.command("stall on"), lambda: s.command("stall off"))
        outage("fail status on", lambda: s.command("fail status on"), lambda: s.command("fail status off"))

        # A dropped link is taken again within half a second: readings go on, and if a
        # loaded machine makes the gap longer, the outage ends too.
        mark = len(m.out.lines)
        self.assertTrue(s.command("drop").startswith("ok dropped 1"))
        time.sleep(3)
        after_drop = [json.loads(l)["event"] for l in m.out.lines[mark:] if l.startswith("{")]
        self.assertEqual(after_drop.count("LinkLost"), after_drop.count("LinkRestored"), after_drop)
        lost += after_drop.count("LinkLost")
        restored += after_drop.count("LinkRestored")

        # The automation system goes away (killed natively; under Wine asked to quit, as
        # killing the launcher would leave LouthSim.exe running) and comes back on its port.
        ports = (s.port, s.control)

        def gone():
            if ARGS.wine:
                s.command("quit")
            else:
                s.proc.kill()
            s.proc.wait(WAIT)

        def back():
            self.sim(LIVE_SCENARIO, ports=ports)

        outage("simulator stopped and restarted", gone, back)

        m.interrupt()
        self.assertEqual(m.finish(), 0, m.err.text())
        events = events_of(m.out)
        times = [e["t"] for e in events]
        self.assertEqual(times, sorted(times), "t never goes backwards")
        for e in events:
            self.assertRegex(e["wall"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
            self.assertIn("clock", e)
        summary = events[-1]
        self.assertEqual(summary["counts"]["LinkLost"], lost)
        self.assertEqual(summary["counts"]["LinkRestored"], restored)
        self.assertGreater(summary["down"], 3.0)
        self.assertIn("LinkLost %d" % lost, m.err.text())
        with open(log) as f:
            logged = f.read().splitlines()
        self.assertEqual(sum(" LinkLost " in l for l in logged), lost)
        self.assertTrue(any(" EntryAdded " in l and 'id="N1800"' in l for l in logged), logged[:3])
        self.assertTrue(all(re.match(r"^\d{4}-\d\d-\d\dT[0-9:.]+Z ", l) for l in logged), logged[:3])
        sys.stdout.write("\n" + "\n".join(figures) + "\n")

    def test_wait_retries_until_the_automation_system_answers(self):
        port, control = free_port(), free_port()
        m = self.monitor(["--louth", "127.0.0.1:%d" % port, "--wait", "--events", "--duration", "600"])
        self.assertIsNotNone(m.err.wait_for(lambda l: "waiting for the Louth automation system" in l), m.err.text())
        time.sleep(2)
        self.assertIsNone(m.proc.poll())
        self.sim(LIVE_SCENARIO, ports=(port, control))
        self.wait_event(m, event="EntryAdded", id="N1800")
        self.stop_and_check_summary(m, [1, 2])

    # ------------------------------------------------------------ a real terminal

    def screen_of(self, sock, pred, timeout=WAIT):
        """The pane's text once pred accepts it (the last capture on time-out)."""
        end = time.monotonic() + timeout
        text = ""
        while time.monotonic() < end:
            p = subprocess.run(["tmux", "-L", sock, "capture-pane", "-p", "-t", "mon"], capture_output=True, timeout=WAIT,
                               env=self.tmux_env)
            text = p.stdout.decode("utf-8", "replace")
            if pred(text):
                return text
            time.sleep(0.2)
        return text

    def check_screen(self, text, cols, rows):
        lines = text.split("\n")
        self.assertLessEqual(len(lines), rows + 1, text)
        for debris in ("\x1b", "[K", "[J", "[H", "[2J"):
            self.assertNotIn(debris, text, "escape debris on the screen:\n" + text)
        self.assertEqual(sum(l.startswith("PlaylistMonitor - ") for l in lines), 1, "one header:\n" + text)
        for l in lines:
            self.assertLessEqual(len(l), cols, l)

    def test_a_terminal_is_redrawn_in_place(self):
        if not shutil.which("tmux"):
            self.skipTest("tmux is not installed (scripts/setup.sh installs it)")
        s = self.sim(LIVE_SCENARIO)
        # The servers' sockets in the test's own folder, which goes with it.
        self.tmux_env = dict(os.environ, TMUX_TMPDIR=self.tmp)
        for cols, rows in ((80, 24), (160, 50)):
            with self.subTest(size="%dx%d" % (cols, rows)):
                sock = "kel-monitor-e2e-%d-%d" % (os.getpid(), cols)
                cmd = " ".join(shlex.quote(a) for a in program("PlaylistMonitor") +
                               ["--louth", "127.0.0.1:%d" % s.port, "--duration", "600"])
                subprocess.run(["tmux", "-L", sock, "new-session", "-d", "-s", "mon", "-x", str(cols), "-y", str(rows),
                                cmd + "; sleep 600"], check=True, timeout=WAIT, env=self.tmux_env)
                try:
                    # The hour goes on air: rows in running order, the event on air named.
                    text = self.screen_of(sock, lambda t: "on air: N1800" in t and "running 3 s" not in t
                                          and " > KIDS101" in t)
                    # A narrow screen cuts the title first: the segment and the time left stay.
                    self.assertRegex(text, r"on air: N1800 EVENING N[^\n]*\(seg 1\), \d\d:\d\d left")
                    if cols >= 160:
                        self.assertIn("on air: N1800 EVENING NEWS (seg 1)", text, text)
                    self.check_screen(text, cols, rows)
                    order = [l[3:].split()[0] for l in text.split("\n") if l[3:].startswith(("N1800 ", "WX1815 "))]
                    self.assertEqual(order, ["N1800", "WX1815"], text)
                    self.assertEqual("DATE" in text, cols >= 120, text)
                    # A stalled system: the header says so within a few seconds.
                    s.command("stall on")
                    text = self.screen_of(sock, lambda t: "no reading from the automation system since" in t)
                    self.assertIn("no reading from the automation system since", text)
                    self.assertIn("STALE", text)
                    self.check_screen(text, cols, rows)
                    s.command("stall off")
                    text = self.screen_of(sock, lambda t: "link came back at" in t)
                    self.assertIn("link came back at", text)
                    self.check_screen(text, cols, rows)
                    # Ctrl-C in the terminal: the summary follows the picture.
                    subprocess.run(["tmux", "-L", sock, "send-keys", "-t", "mon", "C-c"], check=True, timeout=WAIT,
                                   env=self.tmux_env)
                    text = self.screen_of(sock, lambda t: "notifications in" in t)
                    self.assertIn("notifications in", text)
                    self.assertNotIn("\x1b", text)
                finally:
                    subprocess.run(["tmux", "-L", sock, "kill-server"], capture_output=True, timeout=WAIT,
                                   env=self.tmux_env)

    def test_the_view_follows_a_resize_of_its_terminal(self):
        # Under Wine the console keeps its start-up size: scripts/with-terminal-size.sh
        # hands the terminal's size over, as the demo does.
        if not shutil.which("tmux"):
            self.skipTest("tmux is not installed (scripts/setup.sh installs it)")
        s = self.sim(LIVE_SCENARIO)
        self.tmux_env = dict(os.environ, TMUX_TMPDIR=self.tmp)
        sock = "kel-monitor-resize-%d" % os.getpid()
        follow = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "with-terminal-size.sh")
        cmd = " ".join(shlex.quote(a) for a in [follow] + program("PlaylistMonitor") +
                       ["--louth", "127.0.0.1:%d" % s.port, "--duration", "600"])
        tmux = ["tmux", "-L", sock]
        subprocess.run(tmux + ["new-session", "-d", "-s", "mon", "-x", "160", "-y", "50", cmd + "; sleep 600"],
                       check=True, timeout=WAIT, env=self.tmux_env)

        def resize(cols, rows):
            subprocess.run(tmux + ["resize-window", "-t", "mon", "-x", str(cols), "-y", str(rows)], check=True,
                           timeout=WAIT, env=self.tmux_env)

        def fits(cols):
            return lambda t: all(len(l) <= cols for l in t.split("\n"))

        try:
            text = self.screen_of(sock, lambda t: " > KIDS101" in t and "TYPE" in t)
            self.assertIn(" > KIDS101", text)
            self.check_screen(text, 160, 50)
            # Smaller during a stall: the header and the stall stay on screen.
            s.command("stall on")
            resize(80, 24)
            text = self.screen_of(sock, lambda t: "stalled" in t and "TYPE" not in t and fits(80)(t))
            lines = text.split("\n")
            self.assertTrue(lines[0].startswith("PlaylistMonitor - Louth at"), text)
            self.assertTrue(lines[1].startswith("automation clock") and "STALE" in lines[1], text)
            self.assertRegex(lines[2], r"^stalled \d+ s: no reading from the automation system since", text)
            self.check_screen(text, 80, 24)
            # Back to the big size: the wide view, and nothing left of the small one.
            s.command("stall off")
            resize(160, 50)
            # (a whole frame: the console is written line by line, and may be caught mid-way)
            text = self.screen_of(sock, lambda t: "link came back" in t and "TYPE" in t and "\nlast: " in t)
            self.assertIn("TYPE", text)
            self.check_screen(text, 160, 50)
            self.assertNotRegex(text, r"(?m)^   ID {7}TITLE", "a column line of the small frame is left:\n" + text)
            self.assertEqual(text.count(" > KIDS101"), 1, text)
            self.assertNotIn("stalled", text)
        finally:
            subprocess.run(tmux + ["kill-server"], capture_output=True, timeout=WAIT, env=self.tmux_env)

    def test_three_channels_on_a_small_screen_each_show_their_event_on_air(self):
        if not shutil.which("tmux"):
            self.skipTest("tmux is not installed (scripts/setup.sh installs it)")
        sims = [self.sim(LIVE_SCENARIO) for _ in range(3)]
        self.tmux_env = dict(os.environ, TMUX_TMPDIR=self.tmp)
        sock = "kel-monitor-channels-%d" % os.getpid()
        args = []
        for s in sims:
            args += ["--louth", "127.0.0.1:%d" % s.port]
        cmd = " ".join(shlex.quote(a) for a in program("PlaylistMonitor") + args + ["--list", "1,2", "--duration", "600"])
        tmux = ["tmux", "-L", sock]
        subprocess.run(tmux + ["new-session", "-d", "-s", "mon", "-x", "80", "-y", "24", cmd + "; sleep 600"],
                       check=True, timeout=WAIT, env=self.tmux_env)
        try:
            def each(t, what):
                return all(t.count("127.0.0.1:%d / %s" % (s.port, what)) == 1 for s in sims)

            text = self.screen_of(sock, lambda t: t.count("on air: N1800") == 3 and t.count("on air: KIDS101") == 3)
            self.check_screen(text, 80, 24)
            self.assertEqual(len(re.findall(r"on air: N1800 EVEN[^\n]*\(seg 1\), \d\d:\d\d left", text)), 3, text)
            self.assertEqual(text.count("on air: KIDS101 CARTOON HOUR"), 3, text)
            self.assertTrue(each(text, "Play List1") and each(text, "Play List2"), text)
            lines = text.split("\n")
            for i, s in enumerate(sims):
                self.assertTrue(lines[1 + i].startswith("127.0.0.1:%d: 2002-11-14 " % s.port), text)
            # One system gone: trouble first, its line then its lists; the others go on.
            gone = sims[2]
            gone.stop()
            text = self.screen_of(sock, lambda t: "unreachable since" in t)
            lines = text.split("\n")
            self.assertRegex(lines[1], r"^127\.0\.0\.1:%d: .* STALE  unreachable since \d\d:\d\d:\d\d: " % gone.port, text)
            for i, s in enumerate(sims[:2]):
                self.assertTrue(lines[2 + i].startswith("127.0.0.1:%d: 2002-11-14 " % s.port), text)
            self.assertTrue(lines[4].startswith("== 127.0.0.1:%d / " % gone.port), text)
            # Its times stand as of the last reading, the segment kept on the narrow line.
            self.assertRegex(lines[5], r"^   on air: N1800 [^\n]*\(seg 1\), \d\d:\d\d left .*   as of \d\d:\d\d:\d\d$")
            self.assertEqual(len(re.findall(r"on air: N1800 [^\n]*\(seg 1\), \d\d:\d\d left", text)), 3, text)
            self.assertEqual(text.count("as of "), 2, text)   # both lists of the one gone
            self.check_screen(text, 80, 24)
        finally:
            subprocess.run(tmux + ["kill-server"], capture_output=True, timeout=WAIT, env=self.tmux_env)

    def test_a_system_that_does_not_answer_costs_the_other_channels_nothing(self):
        # Channel A is watched; B goes through a relay that is black-holed while connected
        # (its clock stops, its port is probed and does not answer); C never answers
        # (Connect is tried again every 5 s). A's notices come as fast as before.
        a, b = self.sim(LIVE_SCENARIO), self.sim(LIVE_SCENARIO)
        relay, never = Relay(b.port), BlackHole()
        self.addCleanup(relay.close)
        self.addCleanup(never.close)
        m = self.monitor(["--louth", "127.0.0.1:%d" % a.port, "--louth", "127.0.0.1:%d" % relay.port,
                          "--louth", "127.0.0.1:%d" % never.port, "--list", "1", "--events", "--duration", "600"])
        for port in (a.port, relay.port):
            self.assertIsNotNone(m.out.wait_for(event_pred(event="Connected", channel="127.0.0.1:%d" % port)),
                                 m.out.text() + m.err.text())

        # A notice every 0.1 s: any wait of the loop on B's probe (250 ms) or C's Connect
        # (up to a second, every 5 s) holds one of them up.
        def delays(tag, n=40):
            out = []
            for i in range(n):
                seen = len(m.out.lines)
                sent = time.monotonic()
                self.assertTrue(a.command("add 1 %s%d 18:30:00.00 00:00:10.00 \"T\"" % (tag, i)).startswith("ok"))
                found = m.out.wait_index(event_pred(event="EntryAdded", id="%s%d" % (tag, i)), after=seen)
                self.assertIsNotNone(found, m.out.text()[-3000:])
                out.append(m.out.times[found] - sent)
                self.assertTrue(a.command("remove 1 %s%d" % (tag, i)).startswith("ok"))   # a list holds 44
                time.sleep(0.1)
            return sorted(out)

        up = delays("UP")
        relay.black_hole()
        self.assertIsNotNone(m.out.wait_for(event_pred(event="LinkLost", channel="127.0.0.1:%d" % relay.port)),
                             m.out.text()[-3000:])
        down = delays("DOWN")
        print("\nnotice delays (s), B up: median %.3f max %.3f; B and C not answering: median %.3f max %.3f"
              % (up[len(up) // 2], up[-1], down[len(down) // 2], down[-1]), file=sys.stderr)
        self.assertLess(max(up[-1], down[-1]), 0.25, (up, down))
        self.assertLess(down[len(down) // 2], up[len(up) // 2] + 0.05, (up, down))
        m.interrupt()
        self.assertEqual(m.finish(), 0, m.err.text())

    def test_malformed_readings_read_as_bad_replies_and_a_stopped_system_as_unreachable(self):
        s = self.sim(LIVE_SCENARIO)
        # The Windows build sees the component's trace while it reads the debug output.
        trace = os.path.join(self.tmp, "trace.txt")
        m = self.monitor(["--louth", "127.0.0.1:%d" % s.port, "--list", "1", "--duration", "600", "--trace", trace])
        self.assertIsNotNone(m.out.wait_for(lambda l: "on air: N1800" in l), m.out.text() + m.err.text())
        self.assertTrue(s.command("reply events short").startswith("ok"))
        self.assertTrue(s.command('change 1 WX1815 title="WEATHER 2"').startswith("ok"))
        self.assertIsNotNone(m.out.wait_for(lambda l: l.startswith("bad replies since ")), m.out.text())
        # Whole readings again: the list is read (the new title shows) and the state is up.
        self.assertTrue(s.command("reply normal").startswith("ok"))
        found = m.out.wait_index(lambda l: "WEATHER 2" in l)
        self.assertIsNotNone(found, m.out.text())
        start = max(i for i in range(found + 1) if m.out.lines[i].startswith("PlaylistMonitor - "))
        self.assertFalse(any(l.startswith("bad replies") for l in m.out.lines[start:found]), m.out.text())
        # The system stopped: its port refuses, so it is unreachable, not stalled.
        s.stop()
        self.assertIsNotNone(m.out.wait_for(lambda l: re.match(r"unreachable since \d\d:\d\d:\d\d: ", l) is not None),
                             m.out.text())
        m.interrupt()
        self.assertEqual(m.finish(), 0, m.err.text())

    def test_malformed_readings_are_named_on_their_own_channel(self):
        # Three systems, without --trace: only the second one's event buffers come short.
        sims = [self.sim(LIVE_SCENARIO) for _ in range(3)]
        args = []
        for s in sims:
            args += ["--louth", "127.0.0.1:%d" % s.port]
        m = self.monitor(args + ["--list", "1", "--duration", "600"])
        heads = ["PlaylistMonitor - 127.0.0.1:%d " % s.port for s in sims]

        def blocks(start=0):
            """Each channel's blocks from line `start` on, as lists of lines."""
            out = [[] for _ in sims]
            current = None
            for line in list(m.out.lines[start:]):
                if line.startswith("PlaylistMonitor - "):
                    current = next((i for i, h in enumerate(heads) if line.startswith(h)), None)
                    if current is not None:
                        out[current].append([])
                if current is not None and out[current]:
                    out[current][-1].append(line)
            return out

        def bad(block):
            return any(l.startswith("bad replies since ") for l in block)

        def shows(block, text):
            return any(text in l for l in block)

        def until(pred):
            end = time.monotonic() + WAIT
            while not pred() and time.monotonic() < end:
                time.sleep(0.2)
            return pred()

        def last_blocks(start=0):
            return [b[-1] if b else [] for b in blocks(start)]

        self.assertTrue(until(lambda: all(shows(b, "on air: N1800") for b in last_blocks())),
                        m.out.text() + m.err.text())
        self.assertTrue(sims[1].command("reply events short").startswith("ok"))
        for s in sims:
            self.assertTrue(s.command('change 1 WX1815 title="WEATHER 2"').startswith("ok"))
        # The second system reads as bad replies; the others read the change and stay up.
        self.assertTrue(until(lambda: bad(last_blocks()[1])), m.out.text())
        self.assertTrue(until(lambda: all(shows(last_blocks()[i], "WEATHER 2") for i in (0, 2))), m.out.text())
        found = len(m.out.lines)
        # Whole readings again: the second system's list is read and it is up again.
        self.assertTrue(sims[1].command("reply normal").startswith("ok"))
        self.assertTrue(until(lambda: shows(last_blocks(found)[1], "WEATHER 2") and not bad(last_blocks(found)[1])),
                        m.out.text())
        each = blocks()
        self.assertFalse(any(bad(b) for i in (0, 2) for b in each[i]), m.out.text())
        m.interrupt()
        self.assertEqual(m.finish(), 0, m.err.text())

    # ------------------------------------------------------------ bad input

    def test_bad_input_gives_a_message_and_a_non_zero_exit(self):
        broken = os.path.join(self.tmp, "broken.xml")
        with open(broken, "w") as f:
            f.write("<Connection><Params><Param name='server' value='x'/>")
        noserver = os.path.join(self.tmp, "noserver.xml")
        with open(noserver, "w") as f:
            f.write("<Connection><Playlists><Playlist name='Play List1' active='true'/></Playlists></Connection>")
        cases = [
            (["--params", os.path.join(self.tmp, "missing.xml")], 2, "cannot read the parameter file"),
            (["--params", broken], 2, "is not well-formed XML"),
            (["--tarvo", os.path.join(self.tmp, "no-such-folder")], 2, "does not exist"),
            (["--louth", "h:1", "--list", "99"], 2, "1 to 16"),
            ([], 2, "nothing to monitor"),
            (["--params", self.tmp], 2, "is a folder"),
            (["--params", noserver], 2, "no \"server\" parameter"),
            (["--louth", "127.0.0.1:70000"], 2, "bad command line: the port"),
            (["--louth", "no-such-host.invalid:3811"], 2, "does not resolve"),
            (["--louth", "127.0.0.1:1", "--log", os.path.join(self.tmp, "no-such-folder", "x.log")], 2,
             "cannot write the log file"),
        ]
        for args, code, says in cases:
            with self.subTest(args=args):
                m = self.monitor(args)
                self.assertEqual(m.finish(), code, m.err.text())
                self.assertIn(says, m.err.text())
                self.assertEqual(m.out.text(), "")
                self.assertNotIn("out of memory", m.err.text())

    def test_bad_command_lines_say_what_is_wrong_on_their_first_line(self):
        a_file = os.path.join(self.tmp, "schedule.txt")
        with open(a_file, "w") as f:
            f.write("not a folder\n")
        taken = socket.socket()
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        self.addCleanup(taken.close)
        busy = "127.0.0.1:%d" % taken.getsockname()[1]
        # (arguments, exit code, the first line of stderr, case-blind; None: may run on)
        cases = [
            (["--frob"], 2, r"PlaylistMonitor: unknown option '--frob' \(try --help\)$"),
            (["--louth", "127.0.0.1:1", "--duration"], 2, r"PlaylistMonitor: --duration needs a value \(try --help\)$"),
            (["--louth", "127.0.0.1"], 2, r"PlaylistMonitor: --louth needs host:port, not '127\.0\.0\.1'"),
            (["--louth", "127.0.0.1:"], 2, r"PlaylistMonitor: --louth needs host:port"),
            (["--tarvo", a_file], 2, r"PlaylistMonitor: the import folder .*schedule\.txt is a file, not a folder$"),
            (["--louth", "127.0.0.1:1", "--http", busy], 2,
             r"PlaylistMonitor: cannot serve the web rundown on 127\.0\.0\.1:\d+: address already in use"),
        ]
        for args, code, first in cases:
            with self.subTest(args=args):
                m = self.monitor(args)
                self.assertEqual(m.finish(), code, m.err.text())
                lines = [l for l in m.err.lines if l.strip()]
                self.assertTrue(lines, "no message")
                self.assertRegex(lines[0].lower(), first.lower())
                self.assertNotIn("usage:", m.err.text())
                self.assertNotRegex(m.err.text(), r"[Uu]nknown error")

    def test_a_missing_module_is_reported_once_in_words(self):
        if not ARGS.wine:
            self.skipTest("the Windows build loads the module; natively it is linked in")
        missing = os.path.join(self.tmp, "NoSuch.dll")
        for extra in (["--register"], ["--no-registry"]):
            with self.subTest(args=extra):
                m = self.monitor(["--louth", "127.0.0.1:1", "--dll", missing] + extra)
                self.assertEqual(m.finish(), 4, m.err.text())
                err = m.err.text()
                self.assertEqual(err.count("cannot load"), 1, err)
                self.assertRegex(err, r"cannot load .*NoSuch\.dll: [A-Za-z][a-z]+ .*\(error 126\)")

    def test_monitors_started_together_each_create_their_object(self):
        if not ARGS.wine:
            self.skipTest("the Windows build registers the module; natively it is linked in")
        # Each registers the module, as monitors do that find it missing; a registration
        # removes the class's keys before it writes them again.
        s = self.sim()
        started = [self.monitor(["--louth", "127.0.0.1:%d" % s.port, "--list", "1", "--events", "--register"])
                   for _ in range(8)]
        for m in started:
            self.wait_event(m, event="EntryAdded", id="N1800")
            self.assertNotIn("CoCreateInstance", m.err.text())

    def test_version_and_help(self):
        for name in ("PlaylistMonitor", "LouthSim"):
            with self.subTest(program=name):
                p = subprocess.run(program(name) + ["--version"], capture_output=True, timeout=WAIT)
                self.assertEqual(p.returncode, 0)
                self.assertRegex(p.stdout.decode(), r"^%s \d+\.\d+" % name)
                p = subprocess.run(program(name) + ["--help"], capture_output=True, timeout=WAIT)
                self.assertEqual(p.returncode, 0)
                text = p.stdout.decode()
                for option in (["--louth", "--tarvo", "--params", "--events", "--duration", "--wait", "--utc", "--log",
                                "--trace", "--register", "--no-registry", "--dll", "--version", "default"]
                               if name == "PlaylistMonitor" else
                               ["--listen", "--control-port", "--scenario", "--clock", "--factor", "--start-time",
                                "--check", "stall on|off", "fail status on|off", "drop", "quit", "default"]):
                    self.assertIn(option, text)

    # ------------------------------------------------------------ Tarvo

    def test_tarvo_shows_a_schedule_written_today(self):
        folder = os.path.join(self.tmp, "import")
        os.mkdir(folder)
        now = datetime.datetime.now()
        midnight = now.replace(hour=0, minute=0, second=0, microsecond=0)
        # Keep the windows on today's date whatever the time of day.
        on_air = max(now - datetime.timedelta(seconds=20), midnight)
        later = min(on_air + datetime.timedelta(hours=1), midnight + datetime.timedelta(hours=23, minutes=58))
        lines = [
            "1001 P %s SEG02 59:00 Evening News Live" % on_air.strftime("%H:%M:%S"),
            "1002 C %s - 00:30 Spot" % later.strftime("%H:%M:%S"),
            "ABC P 10:00:00 SEG01 01:00 not an event",
        ]
        with open(os.path.join(folder, "schedule.txt"), "w") as f:
            f.write("\n".join(lines) + "\n")
        m = self.monitor(["--tarvo", folder, "--events", "--duration", "600"])
        first = self.wait_event(m, event="EntryAdded", id="1001")
        self.assertEqual(first["title"], "Evening News Live")
        self.assertEqual(first["segment"], 2)
        self.assertEqual(first["type"], "Primary")
        self.assertEqual(first["duration"], "00:59:00.00")
        self.wait_event(m, event="EntryAdded", id="1002", type="Secondary")
        self.wait_event(m, event="EntryOnAir", id="1001", segment=2)
        self.wait_event(m, event="EntryChanged", id="1001", status="Running")
        m.interrupt()
        self.assertEqual(m.finish(), 0, m.err.text())
        names = [e["event"] for e in events_of(m.out)]
        self.assertEqual(names.count("EntryRemoved"), 2)
        self.assertIn("PlaylistClosed", names)
        self.assertNotIn("ABC", m.out.text())
        self.assertEqual(events_of(m.out)[0]["class"], "Tarvo")

    def test_tarvo_view_is_in_local_time_and_counts_refused_lines(self):
        # A zone without summer time and with a half-hour offset: no shift passes by chance.
        zone = "Asia/Kolkata"
        try:
            from zoneinfo import ZoneInfo
            now = datetime.datetime.now(ZoneInfo(zone)).replace(tzinfo=None)
        except Exception as e:  # no zone data
            self.skipTest("no time zone data: %s" % e)
        folder = os.path.join(self.tmp, "import")
        os.mkdir(folder)
        midnight = now.replace(hour=0, minute=0, second=0, microsecond=0)
        on_air = min(max(now + datetime.timedelta(minutes=30), midnight + datetime.timedelta(hours=1)),
                     midnight + datetime.timedelta(hours=23, minutes=50))
        local = on_air.strftime("%H:%M:%S")
        utc = (on_air - datetime.timedelta(hours=5, minutes=30)).strftime("%H:%M:%S")
        with open(os.path.join(folder, "schedule.txt"), "w") as f:
            f.write("1001 P %s SEG01 05:00 Later News\n" % local)
            f.write("ABC P 10:00:00 SEG01 01:00 not an event\n")
            f.write("\n")
            f.write("1002 X 10:00:00 - 00:30 bad type\n")
            # Over already: not on the list, but not refused either.
            f.write("1003 P 00:00:00 SEG01 00:01 Early News\n")
        env = dict(os.environ, TZ=zone)
        for args, shown, label in ((["--tarvo", folder], local, "UTC+05:30"), (["--tarvo", folder, "--utc"], utc, "UTC")):
            with self.subTest(args=args):
                p = subprocess.run(program("PlaylistMonitor") + args + ["--duration", "5"], capture_output=True,
                                   timeout=WAIT * 2, env=env, cwd=self.tmp)
                out = p.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
                self.assertEqual(p.returncode, 0, out + p.stderr.decode())
                block = out.split("----\n")[-2]  # the last picture
                self.assertIn("1001", block, out)
                self.assertIn(shown + ".00", block, block)
                self.assertIn(label, block, block)
                self.assertIn("schedule schedule.txt: 4 lines, 2 refused", block, block)

    def test_tarvo_says_when_there_is_no_schedule_to_show(self):
        cases = [
            ("no file", None, "no schedule file for today in "),
            ("no event line", "ABC P 10:00:00 SEG01 01:00 not an event\n\n1002 X 10:00:00 - 00:30 bad type\n",
             "today's file schedule.txt has no readable line (2 lines refused)"),
        ]
        for name, text, says in cases:
            with self.subTest(case=name):
                folder = os.path.join(self.tmp, name.replace(" ", "-"))
                os.mkdir(folder)
                if text is not None:
                    with open(os.path.join(folder, "schedule.txt"), "w") as f:
                        f.write(text)
                p = subprocess.run(program("PlaylistMonitor") + ["--tarvo", folder, "--duration", "3"],
                                   capture_output=True, timeout=WAIT * 2, cwd=self.tmp)
                out = p.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
                self.assertEqual(p.returncode, 0, out + p.stderr.decode())
                self.assertIn(says, out.split("----\n")[-2], out)


def main():
    global ARGS
    # A hung run can be asked where it waits: kill -USR1 <pid> prints every thread's stack.
    faulthandler.register(signal.SIGUSR1, all_threads=True)
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--wine")
    ARGS, rest = parser.parse_known_args()
    ARGS.bin = os.path.abspath(ARGS.bin)
    if ARGS.wine:
        ARGS.wine = os.path.abspath(ARGS.wine)
        # The monitor registers the module; a prefix of its own keeps that from the
        # registration tests that share the run's prefix.
        base = os.environ.get("KEL_WINEPREFIX") or "/tmp/kel-wine-%d" % os.getuid()
        prefix = base + "-monitor"
        os.environ["KEL_WINEPREFIX"] = prefix
        # The prefix made, and one wine server kept for the run, started with none of the
        # pipes the tests read: a server started by a program whose output a test reads
        # would hold that pipe open after the program ended.
        quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run([ARGS.wine, "cmd", "/c", "exit"], timeout=900, **quiet)
        server_env = dict(os.environ, WINEPREFIX=prefix)
        subprocess.run(["wineserver", "-p"], env=server_env, timeout=WAIT, **quiet)
        atexit.register(lambda: subprocess.run(["wineserver", "-k"], env=server_env, timeout=WAIT, **quiet))
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
