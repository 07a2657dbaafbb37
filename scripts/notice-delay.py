#!/usr/bin/env python3
"""notice-delay.py: the delay from a change made in LouthSim to its notice in
PlaylistMonitor --events, in the native build and in the Windows build under Wine.

For each build: the build's LouthSim (LouthSim.exe under Wine for the Windows build;
--native-sim takes the native one for both) serves one list of twenty events;
PlaylistMonitor --events watches it; this script holds one control
connection to the simulator and every ~100 ms (plus a random part of the 33 ms poll
period, so the changes fall all over it) sets event E2 to done or to standby. The send
time of each command and the arrival time of each line of the monitor are taken here;
each change is matched to the first EntryChanged of E2 with the new status that arrives
after it. Prints median, p99 and max in milliseconds beside the goal.

    scripts/notice-delay.py [--build native|windows|both] [--changes N] [--gap-ms MS] [--native-sim]

Builds needed: build/release (native) and build/windows (scripts/build.sh release /
windows). The Windows build runs in a Wine prefix of its own under $TMPDIR.
"""
import argparse
import json
import os
import queue
import random
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GOALS_MS = {"native": 34.0, "windows": 34.0}

def scenario_text():
    """One list of 20 events as a broadcast hour has them: 8-character identifiers,
    16-character titles, segments, a secondary event; E2 is the one changed."""
    lines = ["start 2002-11-14 17:59:30.00", "clock fixed", "run off", 'list 1 present "One"']
    for i in range(20):
        ident = "E2" if i == 10 else "EV%06d" % i
        minute = 3 * i
        lines.append('event 1 %s %02d:%02d:00.00 00:03:00.00 "PROGRAMME %06d" seg=%d status=standby'
                     % (ident, 18 + minute // 60, minute % 60, i, 1 + i % 9))
    lines.append('event 1 LOGO1 18:00:00.00 00:59:00.00 "LOGO BUG" type=secondary')
    return "\n".join(lines) + "\n"


def free_port_pair():
    """A data port whose next port (the control port) is free too."""
    for _ in range(50):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        s.close()
        t = socket.socket()
        try:
            t.bind(("127.0.0.1", port + 1))
            t.close()
            return port
        except OSError:
            t.close()
    raise RuntimeError("no free pair of ports")


def percentile(values, p):
    v = sorted(values)
    i = min(len(v) - 1, max(0, int(round(p * (len(v) - 1)))))
    return v[i]


class LineReader(threading.Thread):
    """Every line of a pipe with the time it arrived."""

    def __init__(self, pipe):
        super().__init__(daemon=True)
        self.pipe = pipe
        self.lines = queue.Queue()

    def run(self):
        for raw in iter(self.pipe.readline, b""):
            self.lines.put((time.monotonic(), raw.decode("utf-8", "replace")))
        self.lines.put((time.monotonic(), None))


def wait_for(reader, want, timeout, seen):
    """Lines until want(event) is true; every parsed event goes to seen."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            at, line = reader.lines.get(timeout=max(0.01, end - time.monotonic()))
        except queue.Empty:
            break
        if line is None:
            return None
        try:
            event = json.loads(line)
        except ValueError:
            continue
        seen.append((at, event))
        if want(event):
            return event
    return None


def run_build(build, changes, gap_ms, work, native_sim):
    release = os.path.join(ROOT, "build", "release", "bin")
    windows = os.path.join(ROOT, "build", "windows", "bin")
    wine = [os.path.join(ROOT, "scripts", "wine-run.sh")]
    if build == "native":
        monitor = [os.path.join(release, "PlaylistMonitor")]
        extra = []
    else:
        monitor = wine + [os.path.join(windows, "PlaylistMonitor.exe")]
        extra = ["--no-registry"]
    # Each build's own simulator, as its users run it (LouthSim.exe under Wine for the
    # Windows build), unless the native one is asked for both.
    if build == "native" or native_sim:
        sim_cmd = [os.path.join(release, "LouthSim")]
    else:
        sim_cmd = wine + [os.path.join(windows, "LouthSim.exe")]
    for path in (sim_cmd[-1], monitor[-1]):
        if not os.path.exists(path):
            sys.exit("notice-delay: %s is missing (scripts/build.sh release / windows)" % path)

    scenario = os.path.join(work, "delay.scn")
    with open(scenario, "w") as f:
        f.write(scenario_text())
    port = free_port_pair()
    env = dict(os.environ)
    env.setdefault("KEL_WINEPREFIX", os.path.join(tempfile.gettempdir(), "kel-delay-wine-%d" % os.getuid()))
    sim = subprocess.Popen(sim_cmd + ["--listen", "127.0.0.1:%d" % port, "--control-port", str(port + 1),
                                      "--scenario", scenario], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, env=env)
    monitor_proc = None
    try:
        started = ""
        for _ in range(200):   # a new Wine prefix says a few things first
            started = sim.stdout.readline().decode("utf-8", "replace")
            if "listening" in started or not started:
                break
        if "listening" not in started:
            sys.exit("notice-delay: LouthSim did not start: " + started)
        # Whatever else it says is read and dropped, so its pipe never fills.
        threading.Thread(target=lambda: sim.stdout.read(), daemon=True).start()
        control = socket.create_connection(("127.0.0.1", port + 1), timeout=5)
        control_in = control.makefile("rb")

        # Long enough for every change and the closing; the monitor's clock starts once
        # it is connected, so a slow first start under Wine does not count.
        duration = int(changes * (gap_ms + 33) / 1000.0) + 15
        monitor_proc = subprocess.Popen(monitor + ["--louth", "127.0.0.1:%d" % port, "--list", "1", "--events",
                                                   "--duration", str(duration)] + extra,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, env=env)
        reader = LineReader(monitor_proc.stdout)
        reader.start()
        seen = []
        # The first reading: both events added.
        if not wait_for(reader, lambda e: e.get("event") == "EntryAdded" and e.get("id") == "E2", 180, seen):
            sys.exit("notice-delay: %s monitor gave no first reading" % build)
        time.sleep(0.5)

        sends = []
        status = "standby"
        for i in range(changes):
            time.sleep(gap_ms / 1000.0 + random.uniform(0.0, 0.033))
            status = "done" if status == "standby" else "standby"
            t = time.monotonic()
            control.sendall(("status 1 E2 %s\n" % status).encode())
            answer = control_in.readline().decode()
            if not answer.startswith("ok"):
                sys.exit("notice-delay: LouthSim refused a change: " + answer)
            sends.append((t, status))
        # The last notices.
        end = time.monotonic() + 2.0
        while time.monotonic() < end:
            wait_for(reader, lambda e: False, end - time.monotonic(), seen)
        control.sendall(b"quit\n")
        control_in.readline()
        control.close()
    finally:
        if monitor_proc is not None and monitor_proc.poll() is None:
            monitor_proc.send_signal(signal.SIGINT)
            try:
                monitor_proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                monitor_proc.kill()
        if build == "windows":
            subprocess.run(["wineserver", "-k"], env=dict(os.environ, WINEPREFIX=env["KEL_WINEPREFIX"]),
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            sim.wait(timeout=10)   # it was asked to quit
        except subprocess.TimeoutExpired:
            sim.terminate()
            sim.wait()

    # Each change to the first matching notice after it (and before the next change).
    notices = [(at, e) for at, e in seen if e.get("event") == "EntryChanged" and e.get("id") == "E2"]
    delays = []
    missed = 0
    j = 0
    for k, (t, status) in enumerate(sends):
        limit = sends[k + 1][0] if k + 1 < len(sends) else float("inf")
        while j < len(notices) and notices[j][0] < t:
            j += 1
        if j < len(notices) and notices[j][0] < limit and notices[j][1].get("status", "").lower() == status:
            delays.append((notices[j][0] - t) * 1000.0)
            j += 1
        else:
            missed += 1
            if os.environ.get("KEL_DELAY_DEBUG"):
                nxt = notices[j] if j < len(notices) else None
                print("  unmatched change %d (%s at %.3f); next notice: %s" % (
                    k, status, t, "none" if nxt is None else "%.3f %s" % (nxt[0], nxt[1].get("status"))))
    if not delays:
        sys.exit("notice-delay: %s: no change was noticed" % build)
    goal = GOALS_MS[build]
    p99 = percentile(delays, 0.99)
    print("%-8s %d changes, %d matched: median %6.1f ms  p99 %6.1f ms  max %6.1f ms   (goal p99 <= %.0f ms: %s)"
          % (build, len(sends), len(delays), percentile(delays, 0.5), p99, max(delays), goal,
             "met" if p99 <= goal else "NOT met"))
    return p99 <= goal and missed == 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", choices=["native", "windows", "both"], default="both")
    ap.add_argument("--changes", type=int, default=200)
    ap.add_argument("--gap-ms", type=float, default=100.0)
    ap.add_argument("--native-sim", action="store_true",
                    help="the native LouthSim for the Windows build too (only the monitor under Wine)")
    args = ap.parse_args()
    builds = ["native", "windows"] if args.build == "both" else [args.build]
    ok = True
    with tempfile.TemporaryDirectory(prefix="kel-delay.") as work:
        for b in builds:
            ok = run_build(b, args.changes, args.gap_ms, work, args.native_sim) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
