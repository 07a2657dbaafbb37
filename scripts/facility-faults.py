#!/usr/bin/env python3
"""The facility under network faults.  Runs on the control host of the test bed that
scripts/facility-faults.sh wires (a namespace per host on one bridge) and starts, each on
its own host: mosquitto (persistence, no Nagle), LouthSim instances for the monitors'
channels, two monitors publishing to the broker (`--events`, `--http`, one of them
with `--as-run`) and a fleet view with `--http`.  Then each scenario: a link cut,
slowed or made lossy, or the broker restarted, and what the fleet view's /api/state,
the monitors' own /api/state and `--events`, the retained topics and LouthSim's `show`
say, with how long it took.  One line per scenario, PASS or FAIL with its figures;
the last line is "N passed, M failed"."""
import argparse
import csv
import datetime
import json
import os
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time
import urllib.request
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from faults import Lines, sim_list, expected_louth_list  # noqa: E402

ARGS = None
KEEPALIVE = 5                 # --mqtt-keepalive: the broker takes a monitor for gone after 1.5 of them
MQTT_PORT = 1883
HTTP_PORT = 8080


def ns(host):
    return "%s-%s" % (ARGS.prefix, host)


def addr(host):
    return "%s.%d" % (ARGS.net, {"ctl": 2, "brk": 10, "mon1": 21, "mon2": 22, "auto": 30, "fleet": 40}[host])


def on(host, argv):
    return ["ip", "netns", "exec", ns(host)] + argv


def run(argv, check=True, **kw):
    return subprocess.run(argv, check=check, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=30, **kw)


# ------------------------------------------------------------------ hosts and programs

PROCS = []


def start(host, argv, log, **kw):
    out = open(os.path.join(ARGS.tmp, log), "ab")
    p = subprocess.Popen(on(host, argv), stdin=subprocess.DEVNULL, stdout=kw.pop("stdout", out),
                         stderr=out, **kw)
    PROCS.append(p)
    return p


def stop(p, sig=signal.SIGTERM, wait=10):
    if p.poll() is None:
        p.send_signal(sig)
        try:
            p.wait(timeout=wait)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def tcp_open(host, port, timeout=1.0):
    try:
        with socket.create_connection((host, port), timeout=timeout):
            return True
    except OSError:
        return False


def wait_for(pred, timeout, step=0.1):
    """Seconds until pred() held, or None."""
    t0 = time.monotonic()
    while True:
        try:
            if pred():
                return time.monotonic() - t0
        except (OSError, ValueError, KeyError, IndexError, TypeError):
            pass
        if time.monotonic() - t0 > timeout:
            return None
        time.sleep(step)


class Sim:
    """A LouthSim on the automation host and its control port."""

    def __init__(self, name, port, scenario):
        self.name, self.port, self.control = name, port, port + 1
        path = os.path.join(ARGS.tmp, name + ".scn")
        with open(path, "w") as f:
            f.write(scenario)
        self.proc = start("auto", [os.path.join(ARGS.bin, "LouthSim"), "--listen", "%s:%d" % (addr("auto"), port),
                                   "--control-port", str(self.control), "--scenario", path], name + ".log")

    def command(self, line, timeout=5):
        with socket.create_connection((addr("auto"), self.control), timeout=timeout) as s:
            s.sendall((line + "\n").encode())
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
                text = data.decode("utf-8", "replace")
                first = text.split("\n", 1)[0]
                if text.endswith("\n") and (not first.rstrip().endswith(":") or text.endswith("\n\n")):
                    break
        reply = data.decode("utf-8", "replace").strip()
        if not reply.startswith("ok"):
            raise RuntimeError("LouthSim %s refused %r: %s" % (self.name, line, reply))
        return reply


    def round_trips(self, n):
        """Milliseconds of n commands one after another over one control connection."""
        out = []
        with socket.create_connection((addr("auto"), self.control), timeout=5) as s:
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            for _ in range(n):
                t = time.monotonic()
                s.sendall(b"clock\n")
                data = b""
                while not data.endswith(b"\n"):
                    chunk = s.recv(4096)
                    if not chunk:
                        raise RuntimeError("LouthSim %s closed its control connection" % self.name)
                    data += chunk
                out.append((time.monotonic() - t) * 1000)
        return out


class Monitor:
    """A monitor on its host, named `name` on the broker: `--events` read line by line
    (with the moment each line came), `/api/state` over the bridge.  `windows`: the
    Windows build under Wine, in the run's own prefix."""

    def __init__(self, name, host, channels, extra=(), port=HTTP_PORT, windows=False):
        self.name, self.host, self.labels = name, host, [label for label, _ in channels]
        self.url = "http://%s:%d/api/state" % (addr(host), port)
        path = os.path.join(ARGS.tmp, name + ".channels")
        with open(path, "w") as f:
            for label, sim in channels:
                f.write("%s %s:%d\n" % (label, addr("auto"), sim.port))
        self.events = []
        if windows:
            # Wine reaches the Linux file system through drive Z:.
            argv = [ARGS.wine_run, os.path.join(ARGS.wine_bin, "PlaylistMonitor.exe"),
                    "--channels", "Z:" + path.replace("/", "\\")]
            env = dict(os.environ, KEL_WINEPREFIX=os.path.join(ARGS.tmp, "wine-pfx"))
        else:
            argv = [os.path.join(ARGS.bin, "PlaylistMonitor"), "--channels", path,
                    "--trace", os.path.join(ARGS.tmp, name + ".trace")]
            env = None
        self.proc = start(host, argv + ["--mqtt", "%s:%d" % (addr("brk"), MQTT_PORT), "--mqtt-id", name,
                                        "--mqtt-keepalive", str(KEEPALIVE), "--http", "%s:%d" % (addr(host), port),
                                        "--events"] + list(extra),
                          name + ".log", stdout=subprocess.PIPE, env=env)
        self.out = Lines(self.proc.stdout, self._take)

    def _take(self, line):
        try:
            obj = json.loads(line)
        except ValueError:
            return
        if isinstance(obj, dict):
            obj["_arrived"] = time.time()
            self.events.append(obj)

    def state(self):
        with urllib.request.urlopen(self.url, timeout=2.0) as r:
            return json.loads(r.read().decode("utf-8"))

    def since(self, t, kinds):
        with self.out.cond:
            return [e for e in self.events if e["_arrived"] >= t and e.get("event") in kinds]


def http_state(host, timeout=2.0):
    with urllib.request.urlopen("http://%s:%d/api/state" % (addr(host), HTTP_PORT), timeout=timeout) as r:
        return json.loads(r.read().decode("utf-8"))


def channels_of(state):
    return {c["label"]: c for c in state.get("channels", [])}


def offline(ch):
    return ch.get("state") == "offline" or "offline" in (ch.get("linkText") or "") or \
        "offline" in (ch.get("problem") or "")


FIELDS = ("id", "title", "segment", "status", "type", "onAir", "duration", "date")


def lists_of(ch):
    """A channel's lists as the picture to compare: every entry's fields, in running
    order, keyed by list id (the moving remaining/countdown left out)."""
    return {l["playlist"]: (l.get("name"), [tuple(e.get(k) for k in FIELDS) for e in l.get("entries", [])])
            for l in ch.get("lists", []) if not l.get("closed")}


def on_air_id(l):
    i = l.get("onAir")
    return l["entries"][i]["id"] if isinstance(i, int) and 0 <= i < len(l.get("entries", [])) else ""


# ------------------------------------------------------------------ faults

def note(text):
    """The faults' moments, for reading the programs' logs beside them (--keep)."""
    with open(os.path.join(ARGS.tmp, "timeline.log"), "a") as f:
        f.write("%.3f %s %s\n" % (time.time(), datetime.datetime.utcnow().strftime("%H:%M:%S.%f")[:-3], text))


def nft(host, script):
    subprocess.run(on(host, ["nft", "-f", "-"]), input=script.encode(), check=True, timeout=10,
                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT)


def cut(host, peer):
    """Packets between host and peer vanish (a link pulled: no answer, no refusal)."""
    note("cut %s from %s" % (host, peer))
    nft(host, "table inet kelcut {\n chain in { type filter hook input priority 0; ip saddr %s drop; }\n"
              " chain out { type filter hook output priority 0; ip daddr %s drop; }\n}\n" % (addr(peer), addr(peer)))


def heal(host, table="kelcut"):
    note("heal %s (%s)" % (host, table))
    subprocess.run(on(host, ["nft", "delete", "table", "inet", table]), check=True, timeout=10,
                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT)


def lossy(host, port, percent):
    note("loss %d %% on %s port %d" % (percent, host, port))
    nft(host, "table inet kelloss {\n"
              " chain in { type filter hook input priority 0; tcp dport %d numgen random mod 100 < %d drop; }\n"
              " chain out { type filter hook output priority 0; tcp sport %d numgen random mod 100 < %d drop; }\n"
              "}\n" % (port, percent, port, percent))


def sw(argv):
    run(["ip", "-n", ns("sw")] + argv)


def slow_path(host):
    """Host's link through vde_switch and wirefilter, both directions: the link moves from
    the bridge to a bridge of its own with tap A, tap B goes on the bridge, and
    wirefilter carries frames between them.  Made before the host's programs start, so
    that a delay set later (set_delay) comes without a gap in the link."""
    d = os.path.join(ARGS.tmp, "vde")
    os.makedirs(d, exist_ok=True)
    sw(["link", "add", "brdelay", "type", "bridge"])
    sw(["tuntap", "add", "dev", "tapa", "mode", "tap"])
    sw(["tuntap", "add", "dev", "tapb", "mode", "tap"])
    for dev in ("brdelay", "tapa", "tapb"):
        sw(["link", "set", dev, "up"])
    sw(["link", "set", "v-" + host, "nomaster"])
    sw(["link", "set", "v-" + host, "master", "brdelay"])
    sw(["link", "set", "tapa", "master", "brdelay"])
    sw(["link", "set", "tapb", "master", "br0"])
    log = os.path.join(ARGS.tmp, "vde.log")
    with open(log, "ab") as out:
        subprocess.run(on("sw", ["vde_switch", "--daemon", "--hub", "--tap", "tapa", "--sock", os.path.join(d, "sw")]),
                       stdin=subprocess.DEVNULL, stdout=out, stderr=out, check=True, timeout=10)
        subprocess.run(on("sw", ["setsid", "-f", "sh", "-c", "sleep infinity | wirefilter -v %s:tap://tapb -M %s"
                                 % (os.path.join(d, "sw"), os.path.join(d, "mgmt"))]),
                       stdin=subprocess.DEVNULL, stdout=out, stderr=out, check=True, timeout=10)
    if wait_for(lambda: os.path.exists(os.path.join(d, "mgmt")), 5) is None:
        raise RuntimeError("wirefilter did not start (see vde.log)")


def set_delay(ms, jitter):
    """wirefilter's delay on both directions, changed while it runs (its management socket)."""
    note("delay %d+%d" % (ms, jitter))
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(5)
        s.connect(os.path.join(ARGS.tmp, "vde", "mgmt"))
        s.sendall(("delay %d+%d\n" % (ms, jitter) if jitter else "delay %d\n" % ms).encode())
        data = b""
        while b"1000 Success" not in data:
            chunk = s.recv(4096)
            if not chunk or len(data) > 65536:
                raise RuntimeError("wirefilter refused the delay: %r" % data[-200:])
            data += chunk


# ------------------------------------------------------------------ the broker's retained picture

def retained(prefix_topic="#", wait=1):
    """Every retained message the broker holds now: {topic: payload}."""
    p = subprocess.run(["mosquitto_sub", "-h", addr("brk"), "-p", str(MQTT_PORT), "--retained-only", "-W", str(wait),
                        "-v", "-F", "%t\t%p", "-t", "kelatmn/v1/" + prefix_topic, "-t", "x-nmos/events/1.0/#"],
                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=wait + 10)
    topics = {}
    for line in p.stdout.decode("utf-8", "replace").splitlines():
        t, _, payload = line.partition("\t")
        topics[t] = payload
    return topics


def retained_difference(monitors, topics, pictures):
    """What the broker's retained topics say that the monitors' own pictures do not:
    status online, each channel's link state, each list as the monitor shows it, each
    list's tally the id on air.  `pictures`: each monitor's channels read just before
    and just after the topics were read (a list that changed meanwhile may match
    either).  Returns (problems, topics checked)."""
    problems, checked = [], 0
    for mon in monitors:
        base = "kelatmn/v1/%s/" % mon.name
        status = json.loads(topics.get(base + "status") or "{}")
        checked += 1
        if status.get("online") is not True:
            problems.append("%s status %s" % (mon.name, topics.get(base + "status")))
        mid = uuid.uuid5(uuid.NAMESPACE_URL, "kelatmn/v1/" + mon.name)
        conn = json.loads(topics.get("x-nmos/events/1.0/connections/%s" % mid) or "{}")
        checked += 1
        if conn.get("active") is not True:
            problems.append("%s tally connection %s" % (mon.name, conn or "missing"))
        before, after = (channels_of(p[mon.name]) for p in pictures)
        for label, ch in after.items():
            checked += 1
            link = json.loads(topics.get(base + label + "/link") or "{}")
            if link.get("state") not in (ch.get("state"), before.get(label, {}).get("state")):
                problems.append("%s/%s link %s, monitor %s" % (mon.name, label, link.get("state"), ch.get("state")))
            lists = {l["playlist"]: l for l in ch.get("lists", []) if not l.get("closed")}
            earlier = {l["playlist"]: l for l in before.get(label, {}).get("lists", []) if not l.get("closed")}
            for n, l in lists.items():
                checked += 2
                raw = topics.get(base + "%s/playlists/%s" % (label, n))
                got = [tuple(e.get(k) for k in FIELDS) for e in (json.loads(raw) if raw else {}).get("entries", [])]
                sid = uuid.uuid5(mid, "%s/%s" % (label, n))
                tally = json.loads(topics.get("x-nmos/events/1.0/sources/%s" % sid) or "{}")
                value = (tally.get("payload") or {}).get("value")
                seen = [x for x in (l, earlier.get(n)) if x]
                if got not in [[tuple(e.get(k) for k in FIELDS) for e in x.get("entries", [])] for x in seen]:
                    problems.append("%s/%s list %s: the retained list (%d entries) is not the monitor's (%d)" %
                                    (mon.name, label, n, len(got), len(l.get("entries", []))))
                if value not in [on_air_id(x) for x in seen]:
                    problems.append("%s/%s list %s tally %r, on air %r" % (mon.name, label, n, value, on_air_id(l)))
    return problems, checked


def retained_check(monitors, tries=3):
    """The broker's retained picture against the monitors' own, read again (up to
    `tries` times) while a list changes under the reading."""
    for i in range(tries):
        before = {m.name: m.state() for m in monitors}
        topics = retained()
        after = {m.name: m.state() for m in monitors}
        problems, checked = retained_difference(monitors, topics, (before, after))
        if not problems:
            break
    return problems, checked


# ------------------------------------------------------------------ results

class Results:
    def __init__(self):
        self.passed = self.failed = 0

    def report(self, name, ok, figures):
        if ok:
            self.passed += 1
        else:
            self.failed += 1
        print("%s %s: %s" % ("PASS" if ok else "FAIL", name, figures), flush=True)


def fmt(x):
    return "never" if x is None else "%.1f s" % x


def each(times, overall, names):
    """One figure, or one per monitor where there are several."""
    if len(names) <= 1:
        return fmt(overall)
    return ", ".join("%s %s" % (k, fmt(times.get(k))) for k in names)


# ------------------------------------------------------------------ the facility

def scenario_text(first_list, second_list=None):
    lines = ["start 2002-11-14 17:59:00.00", "clock real", "run off", 'list 1 present "Main"']
    lines += ['event 1 M%02d %02d:%02d:00.00 00:05:00.00 "ITEM %d"' % (i, 20 + i // 12, (i % 12) * 5, i)
              for i in range(first_list)]
    if second_list:
        lines += second_list
    return "\n".join(lines) + "\n"


SPOTS = 22          # 20 s spots at ten times real speed: one every 2 s during the broker cut


def spots_list():
    lines = ['list 2 present "Spots"']
    for i in range(SPOTS):
        s = 20 * i
        lines.append('event 2 SP%02d 18:%02d:%02d.00 00:00:20.00 "SPOT %d"' % (i, s // 60, s % 60, i))
    return lines


class Facility:
    def __init__(self):
        self.started = time.monotonic()
        self.asrun = os.path.join(ARGS.tmp, "as-run.csv")
        conf = os.path.join(ARGS.tmp, "broker.conf")
        os.makedirs(os.path.join(ARGS.tmp, "broker"), exist_ok=True)
        with open(conf, "w") as f:
            f.write("listener %d %s\nallow_anonymous true\npersistence true\npersistence_location %s/\n"
                    "set_tcp_nodelay true\n" % (MQTT_PORT, addr("brk"), os.path.join(ARGS.tmp, "broker")))
        self.conf = conf
        self.start_broker()
        slow_path("auto")
        self.sims = {
            "A1": Sim("A1", 3811, scenario_text(10)),
            "A2": Sim("A2", 3821, scenario_text(4, spots_list())),
            "B1": Sim("B1", 3831, scenario_text(10)),
            "B2": Sim("B2", 3841, scenario_text(10)),
        }
        wait_for(lambda: all(tcp_open(addr("auto"), s.control) for s in self.sims.values()), 10)
        wait_for(lambda: tcp_open(addr("brk"), MQTT_PORT), 10)
        self.mon1 = Monitor("mon1", "mon1", [("A1", self.sims["A1"]), ("A2", self.sims["A2"])],
                            ["--as-run", self.asrun])
        self.mon2 = Monitor("mon2", "mon2", [("B1", self.sims["B1"]), ("B2", self.sims["B2"])])
        self.monitors = [self.mon1, self.mon2]
        if ARGS.wine_bin:
            # The Windows build beside the first monitor, on its host, watching its first system.
            self.monitors.append(Monitor("mon1w", "mon1", [("A1", self.sims["A1"])], port=HTTP_PORT + 1, windows=True))
        self.fleet = start("fleet", [os.path.join(ARGS.bin, "PlaylistMonitor"), "--fleet", "%s:%d" % (addr("brk"), MQTT_PORT),
                                     "--http", "%s:%d" % (addr("fleet"), HTTP_PORT), "--events"], "fleet.log")

    def start_broker(self):
        note("broker starts")
        self.broker = start("brk", ["mosquitto", "-c", self.conf], "broker.log")

    def fleet_channels(self):
        return channels_of(http_state("fleet"))

    def fleet_matches(self, mon):
        """The fleet view shows mon's channels as mon shows them, online: state and lists."""
        own = channels_of(mon.state())
        fleet = self.fleet_channels()
        for label in own:
            f = fleet.get("%s/%s" % (mon.name, label))
            if f is None or offline(f):
                return False
            if f.get("state") != own[label].get("state") or lists_of(f) != lists_of(own[label]):
                return False
        return True

    # -------------------------------------------------------------- the test bed

    def check_bed(self, results):
        """Every host reaches what it should; then everything is up and the fleet view
        shows both monitors' pictures."""
        checks = [("mon1", "brk", MQTT_PORT), ("mon2", "brk", MQTT_PORT), ("fleet", "brk", MQTT_PORT)]
        checks += [("mon1", "auto", self.sims[s].port) for s in ("A1", "A2")]
        checks += [("mon2", "auto", self.sims[s].port) for s in ("B1", "B2")]
        checks += [("ctl", "auto", s.control) for s in self.sims.values()]
        checks += [("ctl", "brk", MQTT_PORT)]
        failed = []
        for src, dst, port in checks:
            if src == "ctl":
                ok = tcp_open(addr(dst), port, 2)
            else:
                ok = run(on(src, ["nc", "-z", "-w", "2", addr(dst), str(port)]), check=False).returncode == 0
            if not ok:
                failed.append("%s -> %s:%d" % (src, dst, port))
        channels = sum(len(m.labels) for m in self.monitors)
        # A new Wine prefix takes some seconds to make.
        ready = wait_for(lambda: tcp_open(addr("fleet"), HTTP_PORT) and all(m.state() for m in self.monitors),
                         60 if ARGS.wine_bin else 15)
        up = ready is not None and wait_for(
            lambda: all(c["state"] == "up" for m in self.monitors for c in m.state()["channels"]) and
            len(self.fleet_channels()) == channels and all(self.fleet_matches(m) for m in self.monitors), 20)
        ok = not failed and up is not None
        results.report("test bed", ok, "6 hosts on one bridge, %d of %d reachability checks%s; all %d channels up "
                       "in the %d monitors and the fleet view %s after start" %
                       (len(checks) - len(failed), len(checks), (" (failed: %s)" % ", ".join(failed)) if failed else "",
                        channels, len(self.monitors),
                        fmt(time.monotonic() - self.started) if up is not None else "never"))
        return ok

    # -------------------------------------------------------------- a monitor cut off from the broker

    def broker_cut(self, results):
        seconds = 30
        a2 = self.sims["A2"]
        # The spots start going on air now, one every 2 s, through the cut and after.
        a2.command("clock set 17:59:58.00")
        a2.command("clock accelerated 10")
        a2.command("run on")
        self.asrun_from = time.time()
        time.sleep(2)
        t0 = time.monotonic()
        self.cut_wall = [time.time(), None]
        cut("mon1", "brk")
        cut_off = [m for m in self.monitors if m.host == "mon1"]
        sees = {}

        def all_offline():
            fleet = self.fleet_channels()
            for m in cut_off:
                if m.name not in sees and all(offline(fleet["%s/%s" % (m.name, l)]) for l in m.labels):
                    sees[m.name] = time.monotonic() - t0
            return len(sees) == len(cut_off)
        see = wait_for(all_offline, seconds - 1)
        mon2_kept = all(not offline(c) for k, c in self.fleet_channels().items() if k.startswith("mon2/"))
        # A change while the monitor cannot publish: the broker must get it after the heal.
        time.sleep(max(0, t0 + 15 - time.monotonic()))
        self.sims["A1"].command("change 1 M03 title=\"CUT CHANGE\"")
        time.sleep(max(0, t0 + seconds - time.monotonic()))
        heal("mon1")
        self.cut_wall[1] = time.time()
        backs = {}

        def all_back():
            for m in cut_off:
                if m.name not in backs and self.fleet_matches(m):
                    backs[m.name] = time.monotonic() - th
            return len(backs) == len(cut_off)
        th = time.monotonic()
        back = wait_for(all_back, 40)
        problems, checked = retained_check(self.monitors) if back is not None else (["not back"], 0)
        # Through a 30 s cut the monitor tries again 1, 2, 4, 8, then 16 s apart after its
        # session ended: the heal comes at most one 16 s step before its next try.
        see_bound = 1.5 * KEEPALIVE + 3
        heal_bound = 16 + 2
        ok = see is not None and see <= see_bound and back is not None and back <= heal_bound and not problems \
            and mon2_kept
        results.report("monitor host cut from the broker %d s (%s)" % (seconds, ", ".join(m.name for m in cut_off)), ok,
                       "offline in the fleet view after %s (bound %.1f s), back %s after the heal (bound %d s), "
                       "%d retained topics and tallies checked%s%s" %
                       (each(sees, see, [m.name for m in cut_off]), see_bound, each(backs, back, [m.name for m in cut_off]),
                        heal_bound, checked,
                        "" if not problems else ", wrong: " + "; ".join(problems[:4]),
                        "" if mon2_kept else ", the other monitor shown offline too"))

    def asrun_check(self, results):
        """The as-run rows of the spots that ran through the cut: each once, none lost,
        against the monitor's own --events and the simulator's show."""
        a2 = self.sims["A2"]
        wait_for(lambda: all(e["status"] in ("Done", "Skipped") for e in sim_list(a2, 2)[1]), 60, 0.5)
        a2.command("run off")
        a2.command("clock real")
        time.sleep(1.0)
        done_sim = sorted(e["id"] for e in sim_list(a2, 2)[1] if e["status"] == "Done")
        # From --events: each spot seen running and then done.
        running, ended = set(), []
        for e in self.mon1.since(self.asrun_from - 5, ("EntryChanged", "EntryOnAir", "EntryAdded")):
            if e.get("channel") != "A2" or not str(e.get("id", "")).startswith("SP"):
                continue
            key = e["id"]
            if e.get("status") == "Running" or e.get("event") == "EntryOnAir":
                running.add(key)
            elif e.get("status") == "Done" and key in running:
                running.discard(key)
                ended.append(key)
        rows = []
        try:
            with open(self.asrun, newline="", encoding="utf-8") as f:
                for r in csv.DictReader(f):
                    if r.get("channel") == "A2" and r.get("id", "").startswith("SP"):
                        rows.append((r["id"], r.get("ended")))
        except OSError:
            pass
        row_ids = sorted(i for i, _ in rows)
        twice = sorted({i for i in row_ids if row_ids.count(i) > 1})
        lost = sorted(set(ended) - set(row_ids))
        extra = sorted(set(row_ids) - set(ended))
        not_done = [r for r in rows if r[1] != "done"]
        during = self.asrun_cut_rows()
        ok = not twice and not lost and not extra and not not_done and sorted(ended) == done_sim and \
            len(done_sim) >= SPOTS - 2 and during > 0
        results.report("as-run log through the broker cut", ok,
                       "%d rows, %d spots done by the simulator, %d seen done in --events, %d rows written during "
                       "the cut; written twice %s, lost %s, not in --events %s, not 'done' %d" %
                       (len(rows), len(done_sim), len(ended), during, twice or "none", lost or "none", extra or "none",
                        len(not_done)))

    def asrun_cut_rows(self):
        # Rows are flushed as each event ends: count the spots the monitor saw end while
        # its broker link was cut (from its --events), which the file must hold too.
        return sum(1 for e in self.mon1.since(self.asrun_from, ("EntryChanged",))
                   if e.get("channel") == "A2" and e.get("status") == "Done" and self.cut_wall[0] <= e["_arrived"] < self.cut_wall[1])

    # -------------------------------------------------------------- a monitor cut off from its automation host

    def automation_cut(self, results):
        seconds = 20
        b1, b2 = self.sims["B1"], self.sims["B2"]
        down = ("stalled", "unreachable")
        t0 = time.monotonic()
        cut("mon2", "auto")
        mon_see = fleet_see = None
        while time.monotonic() - t0 < 8 and (mon_see is None or fleet_see is None):
            try:
                if mon_see is None and all(c["state"] in down for c in self.mon2.state()["channels"]):
                    mon_see = time.monotonic() - t0
                if fleet_see is None and all(self.fleet_channels()["mon2/" + l]["state"] in down for l in ("B1", "B2")):
                    fleet_see = time.monotonic() - t0
            except (OSError, ValueError, KeyError):
                pass
            time.sleep(0.1)
        words = sorted({c["state"] for c in self.mon2.state()["channels"]})
        others_up = all(c["state"] == "up" for c in self.mon1.state()["channels"])
        # Changes the monitor cannot see until the link is back.
        b1.command('change 1 M02 title="WHILE CUT"')
        b1.command('add 1 NEW1 23:00:00.00 00:01:00.00 "ADDED WHILE CUT"')
        b2.command("remove 1 M05")
        b2.command("status 1 M01 skipped")
        time.sleep(max(0, t0 + seconds - time.monotonic()))
        heal("mon2")
        up = wait_for(lambda: all(c["state"] == "up" for c in self.mon2.state()["channels"]), 15)
        fleet_up = wait_for(lambda: all(self.fleet_channels()["mon2/" + l]["state"] == "up" for l in ("B1", "B2")), 15)

        def picture_diff():
            own = channels_of(self.mon2.state())
            diffs = []
            for label, sim in (("B1", b1), ("B2", b2)):
                want = [(e["id"], e["title"], e["seg"], e["status"], e["onAir"], e["duration"])
                        for e in sim_list_expected(sim, 1)]
                lists = {l["playlist"]: l for l in own[label]["lists"]}
                have = [(e["id"], e["title"], e["segment"], e["status"], e["onAir"], e["duration"])
                        for e in lists[1]["entries"]]
                if sorted(have, key=str) != sorted(want, key=str):
                    diffs.append("%s: %d shown, %d in show" % (label, len(have), len(want)))
            return diffs
        same = wait_for(lambda: not picture_diff(), 5)
        diffs = [] if same is not None else picture_diff()
        ok = mon_see is not None and mon_see <= 3 and fleet_see is not None and fleet_see <= 4 and \
            up is not None and up <= 5 and not diffs and others_up
        results.report("monitor cut from its automation host %d s" % seconds, ok,
                       "%s in the monitor after %s (bound 3 s), in the fleet view after %s (bound 4 s); up %s after "
                       "the heal (bound 5 s), in the fleet view %s; 4 changes made during the cut, picture %s"
                       "%s" % ("/".join(words), fmt(mon_see), fmt(fleet_see), fmt(up), fmt(fleet_up),
                               "equal to LouthSim's show" if not diffs else "differs: " + "; ".join(diffs),
                               "" if others_up else ", the other monitor's links went down too"))

    # -------------------------------------------------------------- delay on the automation link

    def automation_delay(self, results):
        ms, jitter = (int(x) for x in ARGS.delay.split("+"))
        n = 30
        a1 = self.sims["A1"]
        t_delay = time.time()
        set_delay(ms, jitter)
        try:
            rtts = a1.round_trips(10)
            t_start = time.time()
            stamps = {}
            for k in range(n):
                token = "D%02d" % k
                t = time.time()
                a1.command('change 1 M%02d title="%s"' % (k % 10, token))
                stamps[token] = (t + time.time()) / 2
                time.sleep(0.2)
            wait_for(lambda: len(self.seen_tokens(t_start, "D")) >= n, 10)
            seen = self.seen_tokens(t_start, "D")
            delays = sorted((seen[k] - stamps[k]) * 1000 for k in seen if k in stamps)
            lost = [e for m in self.monitors for e in m.since(t_delay, ("LinkLost",))]
            states = {c["state"] for m in self.monitors for c in m.state()["channels"]}
        finally:
            set_delay(0, 0)
        p = lambda q: delays[min(len(delays) - 1, int(q * len(delays)))] if delays else float("nan")
        ok = len(seen) == n and not lost and states == {"up"}
        results.report("automation link delayed %d ms +- %d ms each way" % (ms, jitter), ok,
                       "round trip %.0f ms median, %.0f max; %d of %d scripted changes reached the monitor; notice delay "
                       "p50 %.0f ms, p99 %.0f ms, max %.0f ms; links lost %d, states %s" %
                       (statistics.median(rtts), max(rtts), len(seen), n, p(0.5), p(0.99), delays[-1] if delays else float("nan"),
                        len(lost), "/".join(sorted(states))))
        # Everything up again before the next scenario.
        wait_for(lambda: all(c["state"] == "up" for m in self.monitors for c in m.state()["channels"]), 15)

    def seen_tokens(self, t, prefix):
        """First sight of each title token in mon1's --events for A1 (the monitor's own wall time)."""
        seen = {}
        for e in self.mon1.since(t, ("EntryChanged", "EntryAdded")):
            title = e.get("title") or ""
            if e.get("channel") == "A1" and title.startswith(prefix) and title not in seen:
                seen[title] = wall_seconds(e.get("wall")) or e["_arrived"]
        return seen

    # -------------------------------------------------------------- loss on the broker link

    def broker_loss(self, results):
        seconds, percent = 60, 5
        labels = sorted({l for m in self.monitors for l in m.labels})
        chans = [(m.name, l) for m in self.monitors for l in m.labels]
        mons = {m.name: m for m in self.monitors}
        samples = []          # (t, {monitor: channels}, fleet channels)
        stop_sampling = threading.Event()

        def sampler():
            while not stop_sampling.is_set():
                try:
                    own = {h: channels_of(m.state()) for h, m in mons.items()}
                    fleet = self.fleet_channels()
                    samples.append((time.time(), own, fleet))
                except (OSError, ValueError):
                    pass
                time.sleep(0.2)
        lossy("brk", MQTT_PORT, percent)
        th = threading.Thread(target=sampler, daemon=True)
        th.start()
        changes = []          # (t, label, title)
        t0 = time.monotonic()
        k = 0
        try:
            while time.monotonic() - t0 < seconds:
                for label in labels:
                    title = "L%02d%s" % (k, label)
                    t = time.time()
                    self.sims[label].command('change 1 M%02d title="%s"' % (k % 4, title))
                    changes.append((t, label, title))
                k += 1
                time.sleep(max(0, t0 + k - time.monotonic()))
        finally:
            heal("brk", "kelloss")
        time.sleep(5.5)
        stop_sampling.set()
        th.join(5)

        def list1(ch):
            return lists_of(ch).get(1)
        lags, late = [], []
        for (t, label, title), host in ((c, name) for c in changes for name, l in chans if l == c[1]):
            # The monitor's pictures from the first one showing this change on; the fleet
            # view must show one of them within 5 s.
            pics = []
            for ts, own, fleet in samples:
                ch = own[host].get(label)
                if ch and (pics or any(e[1] == title for e in list1(ch)[1])):
                    pics.append(list1(ch))
            lag = None
            for ts, own, fleet in samples:
                if ts < t:
                    continue
                f = fleet.get("%s/%s" % (host, label))
                if f and not offline(f) and list1(f) in pics:
                    lag = ts - t
                    break
            if lag is None or lag > 5:
                late.append("%s %s" % (host, title))
            if lag is not None:
                lags.append(lag)
        final = all(self.fleet_matches(m) for m in self.monitors)
        lags.sort()
        ok = not late and final and len(changes) >= len(labels) * (seconds - 1)
        results.report("%d %% loss on the broker link %d s" % (percent, seconds), ok,
                       "%d list changes, %d samples; fleet view equal to the monitors' own after p50 %.1f s, "
                       "max %.1f s (bound 5 s)%s; whole picture equal at the end: %s" %
                       (len(changes), len(samples), lags[len(lags) // 2] if lags else float("nan"),
                        lags[-1] if lags else float("nan"),
                        "" if not late else ", late or never: %d (%s)" % (len(late), ", ".join(late[:4])),
                        "yes" if final else "no"))

    # -------------------------------------------------------------- the broker restarted

    def broker_restart(self, results):
        note("broker stops")
        stop(self.broker)
        t_stop = time.monotonic()
        # Changes while there is no broker: only monitors that came back can bring them.
        self.sims["A1"].command('change 1 M07 title="RESTART A"')
        self.sims["B1"].command('change 1 M07 title="RESTART B"')
        time.sleep(1)
        self.start_broker()
        t0 = time.monotonic()

        def shows(host, label, title):
            f = self.fleet_channels().get("%s/%s" % (host, label))
            return f is not None and not offline(f) and any(e[1] == title for e in lists_of(f)[1][1])
        back = {}
        for m in self.monitors:
            label = m.labels[0]
            title = {"A1": "RESTART A", "B1": "RESTART B"}[label]
            back[m.name] = wait_for(lambda: shows(m.name, label, title), max(1, 40 - (time.monotonic() - t0)))
            if back[m.name] is not None:
                back[m.name] = time.monotonic() - t0
        whole = wait_for(lambda: all(self.fleet_matches(m) for m in self.monitors), 10)
        problems, checked = retained_check(self.monitors)
        ok = all(b is not None and b <= 35 for b in back.values()) and whole is not None and not problems
        results.report("broker restarted", ok,
                       "down %.1f s; back in the fleet view after the restart: %s (bound 35 s); fleet "
                       "view equal to every monitor %s; %d retained topics and tallies checked%s" %
                       (t0 - t_stop, ", ".join("%s %s" % (k, fmt(v)) for k, v in back.items()),
                        "yes" if whole is not None else "no", checked,
                        "" if not problems else ", wrong: " + "; ".join(problems[:4])))


def sim_list_expected(sim, n):
    present, events = sim_list(sim, n)
    rows = expected_louth_list(present, events)
    return [{"id": r[0], "title": r[1], "onAir": r[2], "duration": r[3], "seg": r[4], "status": r[5]} for r in rows]


def wall_seconds(text):
    if not text:
        return None
    try:
        return datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ").replace(
            tzinfo=datetime.timezone.utc).timestamp()
    except ValueError:
        return None


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--prefix", required=True)
    ap.add_argument("--net", required=True)
    ap.add_argument("--tmp", required=True)
    ap.add_argument("--only", default="", help="comma-separated scenario names (the method names)")
    ap.add_argument("--delay", default="80+20", help="wirefilter's delay on each direction: MS+JITTER")
    ap.add_argument("--wine-bin", default="", help="the Windows build's bin: its monitor runs beside the first")
    ap.add_argument("--wine-run", default="")
    ARGS = ap.parse_args()

    def ended(signum, frame):
        raise SystemExit(128 + signum)
    signal.signal(signal.SIGTERM, ended)
    signal.signal(signal.SIGINT, ended)

    names = ["broker_cut", "asrun_check", "automation_cut", "automation_delay", "broker_loss", "broker_restart"]
    only = set(filter(None, ARGS.only.split(",")))
    if only - set(names):
        print("facility-faults: unknown scenario %s (known: %s)" % (", ".join(sorted(only - set(names))),
                                                                   ", ".join(names)), file=sys.stderr)
        return 2
    if "asrun_check" in only:
        only.add("broker_cut")     # the as-run rows are those written through the broker cut
    results = Results()
    started = time.monotonic()
    try:
        facility = Facility()
        if facility.check_bed(results):
            for name in names:
                if only and name not in only:
                    continue
                try:
                    getattr(facility, name)(results)
                except Exception as e:   # one scenario's error is its FAIL line; the others still run
                    results.report(name.replace("_", " "), False, "error: %r" % e)
    finally:
        for p in reversed(PROCS):
            stop(p, signal.SIGTERM, 5)
    print("whole run %.0f s" % (time.monotonic() - started), flush=True)
    print("%d passed, %d failed" % (results.passed, results.failed), flush=True)
    return 1 if results.failed else 0


if __name__ == "__main__":
    sys.exit(main())
