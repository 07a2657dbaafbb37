#!/usr/bin/env python3
"""The web rundown in a real browser: LouthSim, PlaylistMonitor --http and headless
Chromium driven over its DevTools pipe (no extra package: the messages are JSON texts
ending in a zero byte on file descriptors 3 and 4).

    monitor_web_e2e.py --bin DIR --chromium PATH --artefacts DIR [--wine RUNNER]

Keeps a screenshot of the page in the artefacts folder."""
import argparse
import base64
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import monitor_e2e as e2e

ARGS = None
WAIT = 60

SCENARIO = """start 2002-11-14 18:00:20.00
clock real
run on
list 1 present "Channel One"
event 1 N1800 18:00:00.00 00:10:00.00 "EVENING NEWS" seg=1
event 1 WX1815 18:10:00.00 00:02:30.00 "WEATHER"
event 1 XSS1 18:12:30.00 00:00:30.00 "<b>X</b><script>"
list 2 present "Channel Two"
event 2 KIDS101 18:00:00.00 00:25:00.00 "CARTOON HOUR" seg=1
event 2 AD101 18:25:00.00 00:01:00.00 "SPOT TOYS"
"""


class Browser:
    """One headless Chromium and one page of it."""

    def __init__(self, tmp):
        r3, w3 = os.pipe()
        r4, w4 = os.pipe()

        def fds():
            os.dup2(r3, 3)
            os.dup2(w4, 4)

        # Chromium will not start as root with its sandbox on; a user keeps it.
        as_root = hasattr(os, "geteuid") and os.geteuid() == 0
        self.proc = subprocess.Popen(
            [ARGS.chromium, "--headless=new", "--disable-gpu", "--remote-debugging-pipe",
             "--no-first-run", "--no-default-browser-check", "--disable-background-networking",
             "--disable-component-update", "--disable-sync", "--disable-quic",
             "--user-data-dir=" + os.path.join(tmp, "chromium"), "--window-size=1400,900", "about:blank"]
            + (["--no-sandbox"] if as_root else []),
            pass_fds=(3, 4), preexec_fn=fds, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(r3)
        os.close(w4)
        self.tx = os.fdopen(w3, "wb")
        self.rx = r4
        self.buf = b""
        self.next_id = 0
        self.events = []
        target = self.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        self.session = self.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        for domain in ("Page.enable", "Runtime.enable"):
            self.call(domain, session=True)
        self.call("Emulation.setDeviceMetricsOverride",
                  {"width": 1400, "height": 900, "deviceScaleFactor": 1, "mobile": False}, session=True)

    def _read(self, deadline):
        while b"\0" not in self.buf:
            if time.monotonic() > deadline:
                raise AssertionError("Chromium did not answer")
            chunk = os.read(self.rx, 1 << 16)
            if not chunk:
                raise AssertionError("Chromium ended")
            self.buf += chunk
        msg, self.buf = self.buf.split(b"\0", 1)
        return json.loads(msg)

    def call(self, method, params=None, session=False):
        self.next_id += 1
        msg = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            msg["sessionId"] = self.session
        self.tx.write(json.dumps(msg).encode() + b"\0")
        self.tx.flush()
        deadline = time.monotonic() + WAIT
        while True:
            m = self._read(deadline)
            if m.get("id") == self.next_id:
                if "error" in m:
                    raise AssertionError("%s: %s" % (method, m["error"]))
                return m.get("result", {})
            if "method" in m:
                self.events.append(m)

    def navigate(self, url):
        self.call("Page.navigate", {"url": url}, session=True)

    def eval(self, expression):
        r = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True}, session=True)
        return r.get("result", {}).get("value")

    def text(self):
        return self.eval("document.body ? document.body.innerText : ''") or ""

    def wait_text(self, pred, timeout=WAIT):
        end = time.monotonic() + timeout
        while True:
            t = self.text()
            if pred(t):
                return t
            if time.monotonic() > end:
                return None
            time.sleep(0.02)

    def screenshot(self, path):
        data = self.call("Page.captureScreenshot", {"format": "png"}, session=True)["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))

    def close(self):
        try:
            self.call("Browser.close")
        except (AssertionError, OSError):
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.tx.close()
        os.close(self.rx)


class WebRundownTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="monitor-web-")
        self.procs = []

    def tearDown(self):
        for p in reversed(self.procs):
            if isinstance(p, e2e.Simulator):
                p.stop()
            elif isinstance(p, Browser):
                p.close()
            else:
                p.kill()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def start_server(self, extra=()):
        """A simulator and a monitor serving its rundown: (simulator, monitor, url)."""
        s = e2e.Simulator(SCENARIO, self.tmp)
        self.procs.append(s)
        m = e2e.Monitor(["--louth", "127.0.0.1:%d" % s.port, "--list", "1,2", "--http", "127.0.0.1:0",
                         "--events"] + list(extra), cwd=self.tmp)
        self.procs.append(m)
        line = m.err.wait_for(lambda l: "web rundown at http://" in l, WAIT)
        self.assertIsNotNone(line, m.err.text())
        return s, m, re.search(r"http://[0-9.:]+/", line).group(0)

    def start(self, extra=()):
        s, m, url = self.start_server(extra)
        b = Browser(self.tmp)
        self.procs.append(b)
        return s, m, b, url

    def test_the_page_follows_the_simulator_live(self):
        s, m, b, url = self.start()
        b.navigate(url)
        badge = "document.querySelector('section.channel .link').textContent"
        text = b.wait_text(lambda t: "KIDS101" in t and "N1800" in t and b.eval(badge) == "up")
        self.assertIsNotNone(text, b.text() + "\n" + m.err.text())
        self.assertIn("Play List1 (list 1)", text)
        self.assertIn("ON AIR", text)

        # An event added through the control port shows without a reload, within a second.
        self.assertTrue(s.command('add 1 BRK1 18:09:00.00 00:00:30.00 "BREAKING"').startswith("ok"))
        t0 = time.monotonic()
        self.assertIsNotNone(b.wait_text(lambda t: "BRK1" in t, 5), b.text())
        seen = time.monotonic() - t0
        print("added event in the page after %.3f s" % seen, file=sys.stderr)
        self.assertLess(seen, 1.0)

        # A title holding markup is shown as its text, and nothing of it ran.
        self.assertIn("<b>X</b><script>", b.text())
        self.assertEqual(b.eval("document.querySelectorAll('main script, main b').length"), 0)
        self.assertFalse(any(e.get("method") == "Page.javascriptDialogOpening" for e in b.events))

        # The on-air row is marked, and the next event counts down.
        self.assertEqual(b.eval("document.querySelectorAll('tr.onair').length"), 2)
        self.assertIn("N1800", b.eval("document.querySelector('section .list tr.onair').innerText"))
        self.assertRegex(b.text(), r"NEXT\s+BRK1 BREAKING\s+in 00:08:[0-9]{2}\.[0-9]{2}")
        os.makedirs(ARGS.artefacts, exist_ok=True)
        b.screenshot(os.path.join(ARGS.artefacts, "web-rundown.png"))

        # The automation system stops answering: the page says the link is lost, then back.
        self.assertTrue(s.command("stall on").startswith("ok"))
        self.assertIsNotNone(b.wait_text(lambda t: "stalled since" in t, 30), b.text() + "\n" + m.err.text())
        self.assertRegex(b.eval(badge), r"^stalled since [0-9]{2}:[0-9]{2}:[0-9]{2}$")
        b.screenshot(os.path.join(ARGS.artefacts, "web-rundown-link-lost.png"))
        self.assertTrue(s.command("stall off").startswith("ok"))
        self.assertIsNotNone(b.wait_text(lambda t: "stalled since" not in t and b.eval(badge) == "up", 30), b.text())

    def test_several_channels_each_with_its_own_link(self):
        one = e2e.Simulator(SCENARIO, self.tmp)
        self.procs.append(one)
        two = e2e.Simulator(SCENARIO.replace("EVENING NEWS", "LATE NEWS"), self.tmp)
        self.procs.append(two)
        down = e2e.free_port()   # nothing there yet
        channels = os.path.join(self.tmp, "channels.txt")
        with open(channels, "w") as f:
            f.write("# label, then host:port\nNews One  127.0.0.1:%d\nNews Two 127.0.0.1:%d\nLater 127.0.0.1:%d\n"
                    % (one.port, two.port, down))
        m = e2e.Monitor(["--channels", channels, "--list", "1", "--http", "127.0.0.1:0", "--events"], cwd=self.tmp)
        self.procs.append(m)
        line = m.err.wait_for(lambda l: "web rundown at http://" in l, WAIT)
        self.assertIsNotNone(line, m.err.text())
        url = re.search(r"http://[0-9.:]+/", line).group(0)
        b = Browser(self.tmp)
        self.procs.append(b)
        b.navigate(url)
        self.assertIsNotNone(b.wait_text(lambda t: "EVENING NEWS" in t and "LATE NEWS" in t), b.text())
        sections = "Array.from(document.querySelectorAll('section.channel')).map(function (s) { return s.dataset.channel + '|' + s.querySelector('.link').textContent; })"
        # Trouble first, each badge the state's one word: the one never reached is unreachable.
        links = b.eval(sections)
        self.assertRegex(links[0], r"^Later\|unreachable since [0-9]{2}:[0-9]{2}:[0-9]{2}$")
        self.assertEqual(links[1:], ["News One|up", "News Two|up"])
        self.assertIn("cannot reach the Louth automation system at 127.0.0.1:%d" % down, b.text())
        # Every object of the stream names its channel.
        ev = m.out.wait_for(e2e.event_pred(event="EntryAdded", title="LATE NEWS"))
        self.assertEqual(json.loads(ev)["channel"], "News Two")

        # One system stops answering: its section says so, the other goes on.
        self.assertTrue(one.command("stall on").startswith("ok"))
        self.assertIsNotNone(b.wait_text(lambda t: "stalled since" in t, 30), b.text())
        self.assertTrue(two.command('add 1 TWO2 18:20:00.00 00:00:30.00 "ON TWO"').startswith("ok"))
        self.assertIsNotNone(b.wait_text(lambda t: "TWO2" in t, 10), b.text())
        links = b.eval(sections)
        self.assertTrue(links[0].startswith("Later|unreachable since "), links)
        self.assertTrue(links[1].startswith("News One|stalled since "), links)
        self.assertEqual(links[2:], ["News Two|up"])
        os.makedirs(ARGS.artefacts, exist_ok=True)
        b.screenshot(os.path.join(ARGS.artefacts, "web-rundown-channels.png"))

        # The system that was not there at the start is picked up when it comes.
        self.procs.append(e2e.Simulator(SCENARIO.replace("EVENING NEWS", "LATER NEWS"), self.tmp,
                                        ports=(down, e2e.free_port())))
        self.assertIsNotNone(b.wait_text(lambda t: "LATER NEWS" in t, 30), b.text() + m.err.text())
        self.assertIn("Later|up", b.eval(sections))
        m.interrupt()
        self.assertEqual(m.finish(), 0, m.err.text())
        summaries = [json.loads(l) for l in m.out.lines if '"Summary"' in l]
        self.assertEqual(sorted(x["channel"] for x in summaries), ["Later", "News One", "News Two"])

    def test_the_layout_fits_four_channels_at_the_sizes_people_use(self):
        # Titles of 80 characters (extended records: 16 in the title, 64 appended), one
        # system stalled, one never there.
        long = 'event 1 %s %s %s "%s" kind=0x0080 ext1="" ext2="%s"%s'
        lines = ["start 2002-11-14 18:00:20.00", "clock real", "run on", 'list 1 present "Channel One"']
        for k, (at, dur, seg) in enumerate([("18:00:00.00", "00:10:00.00", " seg=1"), ("18:10:00.00", "00:05:00.00", " seg=2"),
                                            ("18:15:00.00", "00:02:30.00", ""), ("18:17:30.00", "00:00:30.00", "")]):
            title = ("LONG TITLE %d " % k).ljust(16, "X")[:16]
            lines.append(long % ("EV%d" % k, at, dur, title, ("AND THE REST OF ITS EIGHTY CHARACTERS, WORD AFTER WORD " * 2)[:64], seg))
        scenario = "\n".join(lines) + "\n"
        sims = []
        for _ in range(3):
            sims.append(e2e.Simulator(scenario, self.tmp))
            self.procs.append(sims[-1])
        dead = e2e.free_port()
        channels = os.path.join(self.tmp, "channels.txt")
        with open(channels, "w") as f:
            f.write("Studio A 127.0.0.1:%d\nStudio B 127.0.0.1:%d\nStudio C 127.0.0.1:%d\nRemote 127.0.0.1:%d\n"
                    % (sims[0].port, sims[1].port, sims[2].port, dead))
        m = e2e.Monitor(["--channels", channels, "--list", "1", "--http", "127.0.0.1:0", "--events"], cwd=self.tmp)
        self.procs.append(m)
        line = m.err.wait_for(lambda l: "web rundown at http://" in l, WAIT)
        self.assertIsNotNone(line, m.err.text())
        url = re.search(r"http://[0-9.:]+/", line).group(0)
        b = Browser(self.tmp)
        self.procs.append(b)
        b.navigate(url)
        self.assertIsNotNone(b.wait_text(lambda t: t.count("LONG TITLE 0") >= 3), b.text() + m.err.text())
        self.assertTrue(sims[1].command("stall on").startswith("ok"))
        self.assertIsNotNone(b.wait_text(lambda t: "stalled since" in t, 30), b.text())
        probe = """(function () {
          const out = {};
          out.pageFits = document.documentElement.scrollWidth <= innerWidth;
          out.scrollers = Array.from(document.querySelectorAll('body *')).filter(function (e) {
            const s = getComputedStyle(e);
            return e.scrollWidth > e.clientWidth + 1 && (s.overflowX === 'auto' || s.overflowX === 'scroll');
          }).map(function (e) { return e.tagName + '.' + e.className; });
          out.tablesOut = [];
          out.cards = Array.from(document.querySelectorAll('section.channel')).map(function (s) {
            const c = s.getBoundingClientRect();
            s.querySelectorAll('table').forEach(function (t) {
              const r = t.getBoundingClientRect();
              if (r.left < c.left - 0.5 || r.right > c.right + 0.5) out.tablesOut.push(s.dataset.channel + ' ' + (r.right - c.right));
            });
            return [Math.round(c.left), Math.round(c.right)];
          });
          const shown = function (sel) { return Array.from(document.querySelectorAll(sel)).filter(function (e) { return e.offsetWidth > 0; }); };
          // The columns of the first card with a table (the troubled cards come first).
          const table = document.querySelector('section.channel table');
          out.columns = table ? Array.from(table.querySelectorAll('th')).filter(function (th) { return th.offsetWidth > 0; })
            .map(function (th) { return th.className; }) : [];
          out.timesCut = shown('td.c-onair, td.c-duration').filter(function (td) { return td.scrollWidth > td.clientWidth; }).length;
          out.timesShown = shown('td.c-onair').length + '/' + document.querySelectorAll('td.c-onair').length;
          out.titles = Array.from(document.querySelectorAll('td.c-title')).every(function (td) {
            return td.title === td.textContent && (td.scrollWidth <= td.clientWidth || getComputedStyle(td).textOverflow === 'ellipsis');
          });
          out.chips = Array.from(document.querySelectorAll('.chip')).map(function (c) {
            return [c.dataset.channel, c.className, getComputedStyle(c).borderTopColor, c.getBoundingClientRect().bottom <= innerHeight];
          });
          // Each card: its label, its badge's words and colour, and whether it starts above the fold.
          out.badges = Array.from(document.querySelectorAll('section.channel')).map(function (s) {
            const badge = s.querySelector('.link');
            return [s.dataset.channel, badge.textContent, getComputedStyle(badge).color, s.getBoundingClientRect().top < innerHeight];
          });
          out.chipWords = Array.from(document.querySelectorAll('.chip')).map(function (c) {
            const w = c.querySelector('.state');
            return [w.textContent, getComputedStyle(w).color];
          });
          const stalled = document.querySelector('section.channel.stalled');
          out.stale = stalled ? [stalled.querySelector('.clock').className, stalled.querySelector('.clock').textContent,
                                 !!stalled.querySelector('.left.stale')] : null;
          out.bars = Array.from(document.querySelectorAll('.bar .fill')).map(function (f) { return parseFloat(f.style.width); });
          out.nextSeg = Array.from(document.querySelectorAll('div.next .seg')).map(function (s) { return s.textContent; });
          return out;
        })()"""
        os.makedirs(ARGS.artefacts, exist_ok=True)
        red, amber = "rgb(255, 107, 107)", "rgb(230, 162, 60)"
        for width, height in [(1920, 1080), (1280, 900), (1024, 768), (420, 800)]:
            with self.subTest(size="%dx%d" % (width, height)):
                b.call("Emulation.setDeviceMetricsOverride",
                       {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False}, session=True)
                time.sleep(0.3)
                got = b.eval(probe)
                b.screenshot(os.path.join(ARGS.artefacts, "web-rundown-%dx%d.png" % (width, height)))
                print("%dx%d: cards %s, columns %s" % (width, height, got["cards"], got["columns"]), file=sys.stderr)
                self.assertTrue(got["pageFits"], got)
                self.assertEqual(got["scrollers"], [])
                self.assertEqual(got["tablesOut"], [])
                self.assertEqual(got["timesCut"], 0, got)
                self.assertEqual(got["timesShown"], "12/12")
                self.assertTrue(got["titles"])
                self.assertIn("c-onair", got["columns"])
                self.assertIn("c-duration", got["columns"])
                if width >= 1024:
                    self.assertIn("c-status", got["columns"])
                if width <= 420:
                    self.assertNotIn("c-date", got["columns"])
                # Four cards use the width: none is narrower than a third of the page.
                self.assertTrue(all(r - l >= min(width - 40, width / 3) for l, r in got["cards"]), got["cards"])
                # The strip: the dead channel first and red, the stalled one next and amber,
                # all above the fold.
                chips = got["chips"]
                self.assertEqual([c[0] for c in chips], ["Remote", "Studio B", "Studio A", "Studio C"])
                self.assertEqual((chips[0][1], chips[0][2]), ("chip unreachable", red))
                self.assertEqual((chips[1][1], chips[1][2]), ("chip stalled", amber))
                self.assertTrue(all(c[3] for c in chips), chips)
                # The cards in the chips' order, each badge in its chip's words and colour;
                # the troubled cards start above the fold.
                badges = got["badges"]
                self.assertEqual([x[0] for x in badges], [c[0] for c in chips])
                self.assertEqual([[x[1], x[2]] for x in badges], got["chipWords"])
                self.assertRegex(badges[0][1], r"^unreachable since [0-9]{2}:[0-9]{2}:[0-9]{2}$")
                self.assertRegex(badges[1][1], r"^stalled since [0-9]{2}:[0-9]{2}:[0-9]{2}$")
                if width in (1280, 1024):
                    self.assertTrue(badges[0][3] and badges[1][3], badges)
                # The stalled channel's clock and remaining time are greyed, as of the last reading.
                self.assertIn("stale", got["stale"][0])
                self.assertRegex(got["stale"][1], r"as of [0-9]{2}:[0-9]{2}:[0-9]{2}$")
                self.assertTrue(got["stale"][2])
                self.assertTrue(all(0 < w < 100 for w in got["bars"]), got["bars"])
                self.assertEqual(got["nextSeg"], ["seg 2"] * 3)

    @unittest.skipIf(sys.platform != "linux", "descriptor limits of a Linux process")
    def test_the_monitor_goes_on_when_its_descriptors_run_out(self):
        if ARGS.wine:
            self.skipTest("the limit would hold Wine's own process, not the program's sockets")
        import resource
        import socket
        s, m, url = self.start_server()
        port = int(re.search(r":([0-9]+)/", url).group(1))
        self.assertIsNotNone(m.out.wait_for(e2e.event_pred(event="EntryAdded", id="KIDS101")))
        # As under `ulimit -n 48`, then 80 connections.
        resource.prlimit(m.proc.pid, resource.RLIMIT_NOFILE, (48, resource.prlimit(m.proc.pid, resource.RLIMIT_NOFILE)[1]))
        held = [socket.create_connection(("127.0.0.1", port), timeout=5) for _ in range(80)]
        try:
            self.assertIsNotNone(m.err.wait_for(lambda l: "cannot accept a connection" in l, 10), m.err.text())
            tick = os.sysconf("SC_CLK_TCK")

            def cpu():
                with open("/proc/%d/stat" % m.proc.pid) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                return (int(fields[11]) + int(fields[12])) / tick
            c0, t0 = cpu(), time.monotonic()
            # The link goes on meanwhile: a change still reaches the events.
            self.assertTrue(s.command('add 1 FDS1 18:20:00.00 00:00:30.00 "WHILE SHORT"').startswith("ok"))
            self.assertIsNotNone(m.out.wait_for(e2e.event_pred(event="EntryAdded", id="FDS1"), 10))
            time.sleep(max(0, 2 - (time.monotonic() - t0)))
            share = (cpu() - c0) / (time.monotonic() - t0)
            print("monitor with its descriptors taken: %.0f %% of a core" % (100 * share), file=sys.stderr)
            self.assertLess(share, 0.5)
        finally:
            for c in held:
                c.close()
        # Descriptors back: the picture is served again, with the change made meanwhile.
        end = time.monotonic() + 10
        body = b""
        while time.monotonic() < end and b"FDS1" not in body:
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=5) as c:
                    c.sendall(b"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
                    body = b""
                    while True:
                        chunk = c.recv(65536)
                        if not chunk:
                            break
                        body += chunk
            except OSError:
                time.sleep(0.1)
        self.assertIn(b"FDS1", body)
        self.assertIsNotNone(m.err.wait_for(lambda l: "accepting connections again" in l, 10), m.err.text())
        self.assertIsNone(m.proc.poll())
        m.interrupt()
        self.assertEqual(m.finish(), 0, m.err.text())

    def test_a_page_is_served_beside_streams_that_never_read_under_a_low_descriptor_limit(self):
        if ARGS.wine:
            self.skipTest("the limit would hold Wine's own process, not the program's sockets")
        import resource
        import socket
        s, m, url = self.start_server()
        port = int(re.search(r":([0-9]+)/", url).group(1))
        self.assertIsNotNone(m.out.wait_for(e2e.event_pred(event="EntryAdded", id="KIDS101")))
        # As under `ulimit -n 64`: more stream clients than that, none of which reads.
        resource.prlimit(m.proc.pid, resource.RLIMIT_NOFILE, (64, resource.prlimit(m.proc.pid, resource.RLIMIT_NOFILE)[1]))
        stuck = []
        try:
            for _ in range(80):
                c = socket.create_connection(("127.0.0.1", port), timeout=5)
                c.sendall(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                stuck.append(c)
            time.sleep(0.5)
            t0 = time.monotonic()
            with socket.create_connection(("127.0.0.1", port), timeout=5) as c:
                c.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
                head = c.recv(64)
            took = time.monotonic() - t0
            print("GET / beside 80 stream clients that never read, under 64 descriptors: %.3f s" % took,
                  file=sys.stderr)
            self.assertTrue(head.startswith(b"HTTP/1.1 200"), head)
            self.assertLess(took, 1.0)
        finally:
            for c in stuck:
                c.close()
        self.assertIsNone(m.proc.poll())
        m.interrupt()
        self.assertEqual(m.finish(), 0, m.err.text())

    def test_bad_input_of_the_web_as_run_and_channel_options(self):
        import socket
        taken = socket.socket()
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        bad_channels = os.path.join(self.tmp, "bad-channels.txt")
        with open(bad_channels, "w") as f:
            f.write("One 127.0.0.1:3811\nOne 127.0.0.1:3812\n")
        cases = [
            (["--louth", "127.0.0.1:1", "--http", "localhost:80"], "--http takes [ADDRESS:]PORT"),
            (["--louth", "127.0.0.1:1", "--http", "70000"], "--http takes [ADDRESS:]PORT"),
            (["--louth", "127.0.0.1:1", "--http", "127.0.0.1:%d" % taken.getsockname()[1]],
             "cannot serve the web rundown on 127.0.0.1:%d" % taken.getsockname()[1]),
            (["--channels", os.path.join(self.tmp, "missing.txt")], "cannot read the channels file"),
            (["--channels", bad_channels], "'One' is given twice"),
            (["--tarvo", self.tmp, "--louth", "127.0.0.1:1"], "not both"),
        ]
        try:
            for args, says in cases:
                with self.subTest(args=args):
                    m = e2e.Monitor(args, cwd=self.tmp)
                    self.procs.append(m)
                    self.assertEqual(m.finish(), 2, m.err.text())
                    self.assertIn(says, m.err.text())
        finally:
            taken.close()
        # An as-run file that cannot be written is told before the watch starts.
        s = e2e.Simulator(SCENARIO, self.tmp)
        self.procs.append(s)
        m = e2e.Monitor(["--louth", "127.0.0.1:%d" % s.port, "--as-run",
                         os.path.join(self.tmp, "no-such-folder", "asrun.csv"), "--events"], cwd=self.tmp)
        self.procs.append(m)
        self.assertEqual(m.finish(), 2, m.err.text())
        self.assertIn("cannot write the as-run log", m.err.text())

    def test_the_endpoints_serve_the_picture_and_the_stream(self):
        s, m, b, url = self.start()
        # Navigating to the endpoints themselves: the state is JSON with the channel in it.
        b.navigate(url + "api/state")
        text = b.wait_text(lambda t: "KIDS101" in t)
        self.assertIsNotNone(text, b.text())
        state = json.loads(text)
        self.assertEqual(len(state["channels"]), 1)
        lists = {l["playlist"]: l for l in state["channels"][0]["lists"]}
        self.assertEqual(sorted(lists), [1, 2])
        self.assertEqual([e["id"] for e in lists[2]["entries"]], ["KIDS101", "AD101"])
        # The stream carries the objects --events prints (read by a script of the page).
        b.navigate(url)
        self.assertIsNotNone(b.wait_text(lambda t: "KIDS101" in t))
        b.eval("window.got = []; new EventSource('/api/events').onmessage = function (m) { window.got.push(m.data); };")
        time.sleep(0.5)
        self.assertTrue(s.command('add 2 PROMO2 18:30:00.00 00:00:20.00 "PROMO"').startswith("ok"))
        end = time.monotonic() + 10
        got = []
        while time.monotonic() < end:
            got = [json.loads(x) for x in b.eval("window.got") or []]
            if any(g.get("id") == "PROMO2" for g in got):
                break
            time.sleep(0.05)
        added = [g for g in got if g.get("id") == "PROMO2" and g.get("event") == "EntryAdded"]
        self.assertEqual(len(added), 1, got)
        printed = m.out.wait_for(e2e.event_pred(event="EntryAdded", id="PROMO2"))
        self.assertIsNotNone(printed)
        self.assertEqual(added[0], json.loads(printed))


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--chromium", required=True)
    parser.add_argument("--artefacts", required=True)
    parser.add_argument("--wine")
    ARGS, rest = parser.parse_known_args()
    ARGS.bin = os.path.abspath(ARGS.bin)
    e2e.ARGS = ARGS
    if ARGS.wine:
        ARGS.wine = os.path.abspath(ARGS.wine)
        base = os.environ.get("KEL_WINEPREFIX") or "/tmp/kel-wine-%d" % os.getuid()
        os.environ["KEL_WINEPREFIX"] = base + "-web"
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
