#!/usr/bin/env python3
"""PlaylistMonitor on a broker: a mosquitto of the test's own on a free loopback port,
the monitor publishing to it (checked with mosquitto_sub), the fleet view reading it.

    monitor_mqtt_e2e.py --bin DIR [--wine RUNNER]

With --wine the monitor is the Windows build's, run through RUNNER; the broker, the
clients and the fleet view's checks stay native."""
import argparse
import atexit
import getpass
import json
import re
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import monitor_e2e as base  # noqa: E402  (the simulator, process and line helpers)

ARGS = None
KEEPALIVE = 5  # the library's least: the broker sends a Will after 7.5 s of silence


def monitor_uuid(name):
    return str(uuid.uuid5(uuid.NAMESPACE_URL, "kelatmn/v1/" + name))


def source_uuid(monitor, channel, lst):
    return str(uuid.uuid5(uuid.UUID(monitor_uuid(monitor)), "%s/%d" % (channel, lst)))


class Broker:
    """mosquitto on a free loopback port, persistence on (a restart keeps the retained)."""

    def __init__(self, tmp, extra=""):
        self.port = base.free_port()
        self.tmp = tmp
        self.conf = os.path.join(tmp, "mosquitto-%d.conf" % self.port)
        with open(self.conf, "w") as f:
            # Run as root, mosquitto would turn into its own user and not read the test's folder.
            f.write("listener %d 127.0.0.1\nallow_anonymous true\nlog_dest none\npersistence true\n"
                    "persistence_location %s/\nautosave_interval 1\nuser %s\n%s"
                    % (self.port, tmp, getpass.getuser(), extra))
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen(["mosquitto", "-c", self.conf], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        end = time.monotonic() + base.WAIT
        while time.monotonic() < end and self.proc.poll() is None:
            try:
                base.socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        raise AssertionError("mosquitto did not start")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=base.WAIT)
        self.proc = None

    def retained(self, topics, wait=1.5):
        """{topic: payload} of what the broker keeps under the filters."""
        cmd = ["mosquitto_sub", "-p", str(self.port), "-v", "--retained-only", "-W", str(wait), "-F", "%t\t%p"]
        for t in topics:
            cmd += ["-t", t]
        out = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=base.WAIT).stdout
        found = {}
        for line in out.decode("utf-8", "replace").splitlines():
            topic, _, payload = line.partition("\t")
            found[topic] = payload
        return found

    def wait_retained(self, pred, topics=("kelatmn/v1/#", "x-nmos/#"), timeout=base.WAIT):
        end = time.monotonic() + timeout
        while True:
            got = self.retained(topics)
            if pred(got):
                return got
            if time.monotonic() > end:
                raise AssertionError("the broker never held what was expected: %r" % got)
            time.sleep(0.2)


class MqttTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="kel-mqtt-")
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            p.stop() if isinstance(p, (Broker, base.Simulator)) else p.kill()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def broker(self, extra=""):
        b = Broker(self.tmp, extra)
        self.procs.append(b)
        return b

    def sim(self):
        s = base.Simulator(base.LIVE_SCENARIO, self.tmp)
        self.procs.append(s)
        return s

    def monitor(self, args, wine=True):
        m = base.Monitor(args) if wine or not ARGS.wine else NativeMonitor(args)
        self.procs.append(m)
        return m

    def test_topics_shapes_tally_and_the_clean_exit(self):
        b = self.broker()
        b.start()
        s = self.sim()
        label = "Studio/A #1"   # made topic-safe on the broker
        channels = os.path.join(self.tmp, "channels.txt")
        with open(channels, "w") as f:
            f.write("%s 127.0.0.1:%d\n" % (label, s.port))
        events = subprocess.Popen(["mosquitto_sub", "-p", str(b.port), "-t", "kelatmn/v1/+/+/events", "-C", "3",
                                   "-W", str(base.WAIT)], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        time.sleep(0.5)
        m = self.monitor(["--channels", channels, "--list", "1,2", "--events", "--mqtt", "127.0.0.1:%d" % b.port,
                          "--mqtt-id", "studio-a", "--duration", "60"])
        root = "kelatmn/v1/studio-a/"
        chan = root + "Studio_A _1/"
        src1 = source_uuid("studio-a", "Studio_A _1", 1)
        def settled(g):
            # Both lists read whole, the link up, and the tally agreeing with list 1 (they
            # travel on two connections, so one snapshot may catch them a moment apart).
            if chan + "playlists/2" not in g or chan + "playlists/1" not in g:
                return False
            one = json.loads(g[chan + "playlists/1"])
            tally = g.get("x-nmos/events/1.0/sources/" + src1)
            on_air = one["entries"][one["onAir"]]["id"] if one["onAir"] is not None else ""
            return (len(one["entries"]) == 2 and tally is not None
                    and json.loads(tally)["payload"]["value"] == on_air
                    and json.loads(g.get(chan + "link", "{}")).get("state") == "up")
        got = b.wait_retained(settled)

        status = json.loads(got[root + "status"])
        self.assertEqual(status["online"], True)
        self.assertEqual(status["channels"], [label])
        self.assertRegex(status["started"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
        self.assertIn("version", status)
        self.assertRegex(json.loads(got[chan + "link"])["since"], r"Z$")

        list1 = json.loads(got[chan + "playlists/1"])
        self.assertEqual(list1["playlist"], 1)
        self.assertEqual([e["id"] for e in list1["entries"]], ["N1800", "WX1815"])
        self.assertEqual(sorted(list1["entries"][0]), sorted(["id", "title", "segment", "status", "type", "onAir",
                                                               "duration", "date"]))
        self.assertNotIn("remaining", list1)

        tally = json.loads(got["x-nmos/events/1.0/sources/" + src1])
        self.assertEqual(tally["identity"], {"source_id": src1,
                                             "flow_id": str(uuid.uuid5(uuid.UUID(src1), "flow"))})
        self.assertEqual(tally["event_type"], "string")
        self.assertEqual(tally["message_type"], "state")
        self.assertRegex(tally["timing"]["creation_timestamp"], r"^\d+:\d{1,9}$")
        on_air = list1["entries"][list1["onAir"]]["id"] if list1["onAir"] is not None else ""
        self.assertEqual(tally["payload"], {"value": on_air})
        conn = json.loads(got["x-nmos/events/1.0/connections/" + monitor_uuid("studio-a")])
        self.assertEqual((conn["active"], conn["message_type"]), (True, "connection_status"))

        # Notices are live only: the subscriber that was there has them, the broker keeps none.
        out, _ = events.communicate(timeout=base.WAIT)
        notices = [json.loads(l) for l in out.decode().splitlines()]
        self.assertEqual(len(notices), 3)
        self.assertTrue(all("event" in n and "wall" in n for n in notices), notices)
        self.assertFalse(any(t.endswith("/events") for t in got))

        m.interrupt()
        self.assertEqual(m.finish(), 0)
        got = b.retained(["kelatmn/v1/#", "x-nmos/#"])
        self.assertEqual(json.loads(got[root + "status"]), {"online": False})
        self.assertFalse([t for t in got if "/playlists/" in t or "/sources/" in t], "closed lists are cleared")
        self.assertEqual(json.loads(got["x-nmos/events/1.0/connections/" + monitor_uuid("studio-a")]),
                         {"active": False, "message_type": "connection_status"})

    def test_a_killed_monitor_goes_offline_and_a_late_fleet_sees_everything(self):
        b = self.broker()
        b.start()
        s = self.sim()
        m = self.monitor(["--louth", "127.0.0.1:%d" % s.port, "--list", "1,2", "--events", "--mqtt",
                          "127.0.0.1:%d" % b.port, "--mqtt-id", "studio-b", "--mqtt-keepalive", str(KEEPALIVE)])
        b.wait_retained(lambda g: any(t.endswith("/playlists/2") for t in g))
        # The fleet starts after everything was published: the retained topics give it all.
        fleet = self.monitor(["--fleet", "127.0.0.1:%d" % b.port, "--duration", "120", "--http", "0"], wine=False)
        served = fleet.err.wait_for(lambda l: "web rundown at http://" in l)
        self.assertIsNotNone(served, fleet.err.text())
        web = int(served.rsplit(":", 1)[1].strip("/ "))
        self.assertIsNotNone(fleet.out.wait_for(lambda l: "CARTOON HOUR" in l), fleet.out.text())
        self.assertIsNotNone(fleet.out.wait_for(lambda l: "studio-b/127.0.0.1:%d" % s.port in l))
        # It tells the time as the monitor does: the automation clock, the rows, time left.
        self.assertIsNotNone(fleet.out.wait_for(lambda l: l.startswith("automation clock 2002-11-14 ")), fleet.out.text())
        self.assertIsNotNone(fleet.out.wait_for(lambda l: l.startswith(" > KIDS101 ")), fleet.out.text())
        self.assertIsNotNone(fleet.out.wait_for(lambda l: re.search(r"on air: KIDS101 .*, \d\d:\d\d left", l)),
                             fleet.out.text())

        killed = time.monotonic()
        m.kill()
        seen = len(fleet.out.lines)
        line = fleet.out.wait_for(lambda l: "monitor offline since" in l, timeout=base.WAIT, after=seen)
        gone = time.monotonic() - killed
        self.assertIsNotNone(line, fleet.out.text())
        self.assertLess(gone, 1.5 * KEEPALIVE + 1 + 1, "the Will arrives within 1.5 keep-alives (and a poll)")
        # The web rundown of the fleet: the same picture, the offline monitor's channel first.
        import urllib.request
        with urllib.request.urlopen("http://127.0.0.1:%d/api/state" % web, timeout=base.WAIT) as r:
            state = json.loads(r.read().decode())
        first = state["channels"][0]
        self.assertEqual(first["label"], "studio-b/127.0.0.1:%d" % s.port)
        self.assertIn("monitor offline since", first["problem"])
        # Offline: its lists are not current; their times stand as of the last reading.
        self.assertEqual(first["state"], "offline")
        self.assertRegex(first["clock"], r"^2002-11-14 ")
        self.assertRegex(first["asOf"], r"^\d\d:\d\d:\d\d$")
        self.assertTrue(any(l["remaining"] for l in first["lists"]), first["lists"])
        self.assertIn("CARTOON HOUR", [e["title"] for l in first["lists"] for e in l["entries"]])
        self.assertTrue(state["mqtt"]["connected"])
        got = b.retained(["kelatmn/v1/#", "x-nmos/#"])
        self.assertEqual(json.loads(got["kelatmn/v1/studio-b/status"]), {"online": False})
        self.assertFalse(json.loads(got["x-nmos/events/1.0/connections/" + monitor_uuid("studio-b")])["active"])

        # A broker restart: persistence keeps the picture, the fleet reconnects and keeps it.
        b.stop()
        b.start()
        seen = len(fleet.out.lines)
        self.assertIsNotNone(fleet.out.wait_for(lambda l: "connected, 0 of 1 monitors online" in l, after=seen),
                             fleet.out.text()[-3000:])
        self.assertIsNotNone(fleet.out.wait_for(lambda l: "CARTOON HOUR" in l, after=seen))

    def test_a_page_follows_the_stream_of_a_fleet_whose_picture_is_large(self):
        # A monitor's channels at their bound, each list long: the picture whole is far
        # more than a stream client of a monitor's own page may hold, and a page that
        # reads it gets it whole and then each change, never closed for it.
        b = self.broker()
        b.start()
        channels = 64
        entries = [{"id": "E%02d" % i, "title": "A TITLE OF SIXTY LETTERS " + "X" * 35, "segment": -1,
                    "status": "Standby", "type": "Primary", "onAir": "18:%02d:00.00" % i,
                    "duration": "00:01:00.00", "date": "2002-11-14"} for i in range(40)]

        def publish(ch, name):
            payload = json.dumps({"playlist": 1, "name": name, "closed": False, "onAir": None, "next": None,
                                  "entries": entries}, separators=(",", ":"))
            subprocess.run(["mosquitto_pub", "-p", str(b.port), "-r", "-t", "kelatmn/v1/big/c%02d/playlists/1" % ch,
                            "-m", payload], check=True, timeout=base.WAIT)
        for ch in range(channels):
            publish(ch, "Big")
        fleet = self.monitor(["--fleet", "127.0.0.1:%d" % b.port, "--duration", "120", "--http", "0"], wine=False)
        served = fleet.err.wait_for(lambda l: "web rundown at http://" in l)
        self.assertIsNotNone(served, fleet.err.text())
        web = int(served.rsplit(":", 1)[1].strip("/ "))
        import urllib.request
        end = time.monotonic() + base.WAIT
        while True:
            with urllib.request.urlopen("http://127.0.0.1:%d/api/state" % web, timeout=base.WAIT) as r:
                body = r.read()
            if len(json.loads(body.decode())["channels"]) == channels or time.monotonic() > end:
                break
            time.sleep(0.2)
        self.assertEqual(len(json.loads(body.decode())["channels"]), channels)
        self.assertGreater(len(body), 2 * (256 << 10))   # twice what a monitor's own stream client may hold

        with socket.create_connection(("127.0.0.1", web), timeout=base.WAIT) as sock:
            sock.sendall(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            got = b""
            start = b"event: state\ndata: "

            def whole():
                at = got.find(start)
                end = got.find(b"\n\n", at) if at >= 0 else -1
                return got[at + len(start):end] if end >= 0 else None

            def read_until(pred):
                nonlocal got
                end = time.monotonic() + base.WAIT
                while not pred() and time.monotonic() < end:
                    chunk = sock.recv(1 << 16)
                    self.assertTrue(chunk, "the fleet view closed the stream after %d bytes" % len(got))
                    got += chunk
                return pred()
            self.assertTrue(read_until(lambda: whole() is not None))
            self.assertEqual(len(json.loads(whole())["channels"]), channels)
            # A change after it comes as a patch on the same stream.
            publish(7, "Changed")
            self.assertTrue(read_until(lambda: b'"Changed"' in got[got.find(b"event: patch"):]), got[-2000:])

    def test_notices_of_any_shape_on_a_monitors_topic_leave_the_fleet_view_running(self):
        # Any client of the broker may write there: what is one JSON object goes on with
        # where it came from added, whatever its fields hold; the rest is dropped.
        b = self.broker()
        b.start()
        fleet = self.monitor(["--fleet", "127.0.0.1:%d" % b.port, "--events", "--duration", "60"], wine=False)
        # Not retained: sent again until the view, once subscribed, has a whole round of them.
        end, got = time.monotonic() + base.WAIT, None
        while got is None and time.monotonic() < end and fleet.proc.poll() is None:
            seen = len(fleet.out.lines)
            for payload in ['{"event":5}', '{"event":["EntryAdded"],"monitor":"forged"}', "[1]", "{", "{}",
                            '{"event":"EntryAdded","n":"last"}']:
                subprocess.run(["mosquitto_pub", "-p", str(b.port), "-t", "kelatmn/v1/m1/c1/events", "-m", payload],
                               check=True, timeout=base.WAIT)
            if fleet.out.wait_for(lambda l: '"n":"last"' in l, timeout=2, after=seen):
                round_ = [json.loads(l) for l in fleet.out.lines[seen:] if l.startswith("{")]
                if len(round_) == 4:
                    got = round_
        self.assertIsNone(fleet.proc.poll(), fleet.err.text())
        self.assertIsNotNone(got, fleet.out.text() + fleet.err.text())
        self.assertEqual([o.get("event") for o in got], [5, ["EntryAdded"], None, "EntryAdded"])
        for o in got:
            self.assertEqual((o["monitor"], o["channel"]), ("m1", "c1"))
            self.assertRegex(o["received"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")

    def test_a_broker_down_at_start_and_restarted_gets_the_whole_picture(self):
        if ARGS.wine:
            self.skipTest("the native run covers it")
        b = self.broker()
        s = self.sim()
        http = base.free_port()
        m = self.monitor(["--louth", "127.0.0.1:%d" % s.port, "--list", "1", "--events", "--mqtt",
                          "127.0.0.1:%d" % b.port, "--mqtt-id", "studio-c", "--http", str(http)])
        self.assertIsNotNone(m.out.wait_for(base.event_pred(event="EntryOnAir")), "the monitor does not wait on it")

        def page_mqtt():
            import urllib.request
            with urllib.request.urlopen("http://127.0.0.1:%d/api/state" % http, timeout=base.WAIT) as r:
                return json.loads(r.read().decode()).get("mqtt", {})
        end = time.monotonic() + base.WAIT
        while "no broker" not in page_mqtt().get("text", "") and time.monotonic() < end:
            time.sleep(0.2)
        self.assertIn("no broker", page_mqtt()["text"])
        self.assertIn("next try in", page_mqtt()["text"])

        b.start()
        b.wait_retained(lambda g: "kelatmn/v1/studio-c/127.0.0.1:%d/playlists/1" % s.port in g, timeout=45)
        self.assertTrue(page_mqtt()["connected"])
        # Restarted without what it had kept: the monitor publishes every retained topic again.
        b.stop()
        for f in os.listdir(self.tmp):
            if f.endswith(".db"):
                os.remove(os.path.join(self.tmp, f))
        b.start()
        got = b.wait_retained(lambda g: "kelatmn/v1/studio-c/127.0.0.1:%d/playlists/1" % s.port in g, timeout=45)
        self.assertTrue(json.loads(got["kelatmn/v1/studio-c/status"])["online"])

    def test_a_login_is_taken_from_a_file_and_a_wrong_one_is_shown(self):
        if ARGS.wine:
            self.skipTest("the native run covers it")
        if not shutil.which("mosquitto_passwd"):
            self.skipTest("mosquitto_passwd not installed")
        pw = os.path.join(self.tmp, "passwd")
        subprocess.run(["mosquitto_passwd", "-c", "-b", pw, "studio", "s3cret"], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        b = self.broker("password_file %s\n" % pw)
        with open(b.conf) as f:
            text = f.read().replace("allow_anonymous true", "allow_anonymous false")
        with open(b.conf, "w") as f:
            f.write(text)
        b.start()
        s = self.sim()
        good, bad = os.path.join(self.tmp, "good"), os.path.join(self.tmp, "bad")
        with open(good, "w") as f:
            f.write("s3cret\n")
        with open(bad, "w") as f:
            f.write("wrong\n")
        refused = self.monitor(["--louth", "127.0.0.1:%d" % s.port, "--list", "1", "--mqtt", "127.0.0.1:%d" % b.port,
                                "--mqtt-id", "studio-x", "--mqtt-user", "studio", "--mqtt-password-file", bad])
        self.assertIsNotNone(refused.out.wait_for(lambda l: "refused" in l), refused.out.text()[-2000:])
        m = self.monitor(["--louth", "127.0.0.1:%d" % s.port, "--list", "1", "--events", "--mqtt",
                          "127.0.0.1:%d" % b.port, "--mqtt-id", "studio-d", "--mqtt-user", "studio",
                          "--mqtt-password-file", good])
        cmd = ["mosquitto_sub", "-p", str(b.port), "-u", "studio", "-P", "s3cret", "-C", "1", "-W", str(base.WAIT),
               "-t", "kelatmn/v1/studio-d/status"]
        out = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=base.WAIT + 5).stdout
        self.assertTrue(json.loads(out.decode())["online"])
        self.assertNotIn("s3cret", " ".join(m.proc.args))
        bad_cli = subprocess.run(base.program("PlaylistMonitor") + ["--louth", "h:1", "--mqtt", "h", "--mqtt-password",
                                                                    "x"], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, timeout=base.WAIT)
        self.assertEqual(bad_cli.returncode, 2)
        self.assertIn(b"--mqtt-password-file", bad_cli.stderr)

    def test_a_broker_away_is_said_once_in_words_of_its_own_and_once_as_it_comes(self):
        # Three brokers that are not to be had, side by side: none on the port, one that
        # takes the connection and never answers, one that refuses the login.
        s = self.sim()
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)   # the handshake completes in the backlog; nothing is ever read
        self.addCleanup(silent.close)
        pw = os.path.join(self.tmp, "passwd")
        subprocess.run(["mosquitto_passwd", "-c", "-b", pw, "studio", "s3cret"], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        locked = self.broker("password_file %s\n" % pw)
        with open(locked.conf) as f:
            text = f.read().replace("allow_anonymous true", "allow_anonymous false")
        with open(locked.conf, "w") as f:
            f.write(text)
        locked.start()
        bad = os.path.join(self.tmp, "bad")
        with open(bad, "w") as f:
            f.write("wrong\n")
        later = self.broker()   # not started yet: nothing on its port
        cases = [
            ("not there", ["--mqtt", "127.0.0.1:%d" % later.port], "no broker (connection refused"),
            ("not answering", ["--mqtt", "127.0.0.1:%d" % silent.getsockname()[1]], "broker not answering"),
            ("login refused", ["--mqtt", "127.0.0.1:%d" % locked.port, "--mqtt-user", "studio",
                               "--mqtt-password-file", bad], "login refused"),
        ]
        monitors = {}
        for name, args, _ in cases:
            monitors[name] = self.monitor(["--louth", "127.0.0.1:%d" % s.port, "--list", "1", "--events",
                                           "--mqtt-keepalive", "5", "--mqtt-id", name.replace(" ", "-")] + args)
        for name, _, words in cases:
            m = monitors[name]
            line = m.err.wait_for(lambda l: "MQTT" in l, timeout=base.WAIT + 10)
            self.assertIsNotNone(line, "%s: %s" % (name, m.err.text()[-2000:]))
            self.assertIn(words, line, name)
        # Retried meanwhile (1 s, 2 s, 4 s ...), and said no more.
        time.sleep(8)
        for name, _, words in cases:
            said = [l for l in monitors[name].err.lines if "MQTT" in l]
            self.assertEqual(len(said), 1, "%s: %r" % (name, said))
        later.start()
        m = monitors["not there"]
        came = m.err.wait_for(lambda l: "MQTT" in l and "connected" in l, timeout=45)
        self.assertIsNotNone(came, m.err.text()[-2000:])
        self.assertEqual(len([l for l in m.err.lines if "MQTT" in l]), 2, m.err.text()[-2000:])


class NativeMonitor(base.Monitor):
    """The native build's monitor (the fleet view's checks), whatever build is tested."""

    def __init__(self, args):
        exe = os.path.join(ARGS.native_bin, "PlaylistMonitor")
        self.proc = subprocess.Popen([exe] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.out = base.Lines(self.proc.stdout)
        self.err = base.Lines(self.proc.stderr)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--wine")
    parser.add_argument("--native-bin", help="the native build's programs (the fleet view under --wine)")
    ARGS, rest = parser.parse_known_args()
    ARGS.bin = os.path.abspath(ARGS.bin)
    ARGS.native_bin = os.path.abspath(ARGS.native_bin or ARGS.bin)
    base.ARGS = ARGS
    if ARGS.wine:
        ARGS.wine = os.path.abspath(ARGS.wine)
        prefix = (os.environ.get("KEL_WINEPREFIX") or "/tmp/kel-wine-%d" % os.getuid()) + "-mqtt"
        os.environ["KEL_WINEPREFIX"] = prefix
        quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run([ARGS.wine, "cmd", "/c", "exit"], timeout=900, **quiet)
        server_env = dict(os.environ, WINEPREFIX=prefix)
        subprocess.run(["wineserver", "-p"], env=server_env, timeout=base.WAIT, **quiet)
        atexit.register(lambda: subprocess.run(["wineserver", "-k"], env=server_env, timeout=base.WAIT, **quiet))
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
