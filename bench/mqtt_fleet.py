#!/usr/bin/env python3
"""A facility on one broker: N monitors, each watching the same SYSTEMS LouthSim
instances (so N x SYSTEMS channels on the broker), publishing to one local mosquitto,
and the fleet view as engineers use it: `--fleet --http` with its terminal view drawn in
a pseudo-terminal of a fixed size (read and dropped here) and one client following the
page's /api/events. Beside it a second fleet view with `--events` only, whose lines carry
each notice's "wall" (when a monitor's sink took it) and "received" (its arrival), for the
delay. Every list of every system changes once a second (the systems take turns over the
second, or with --burst all at once). For each N, ROUNDS windows of SECONDS each; one line
per N:

    mqtt_fleet: N=64 channels=1024 p50=.. p99=.. max=.. broker_cpu=.. fleet_cpu=..

(milliseconds over every window's notices; percent of a core, the median of the windows;
fleet_cpu is the drawn view with --http), then the rounds' spread and the --events view's CPU.
With --syscalls the --events fleet view's system calls are counted (strace -c -f) over one
extra window and given per notice.

    bench/mqtt_fleet.py [--bin build/release/bin] [--monitors 1,4,16,64] [--systems 16]
                        [--lists 4] [--events 12] [--seconds 10] [--rounds 3] [--burst]
                        [--size 160x50] [--syscalls] [--perf FILE]

Prints the figures beside the goals (at N = 64, p99 <= 50 ms and the fleet view <= 10 % of a
core); measures, asserts nothing."""
import argparse
import datetime
import fcntl
import getpass
import json
import os
import pty
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from monitor_channels import command, cpu_seconds, free_port, scenario, wait_port  # noqa: E402


def wall_ms(iso):
    d = datetime.datetime.strptime(iso, "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=datetime.timezone.utc)
    return d.timestamp() * 1000.0


def percentile(values, p):
    if not values:
        return float("nan")
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100.0 * (len(s) - 1))))]


def drawn_fleet(args, port, tmp):
    """The fleet view as engineers use it: the terminal drawn, --http with a stream client."""
    cols, rows = (int(x) for x in args.size.split("x"))
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
    web = free_port()
    p = subprocess.Popen([os.path.join(args.bin, "PlaylistMonitor"), "--fleet", "127.0.0.1:%d" % port,
                          "--http", "127.0.0.1:%d" % web], stdin=slave, stdout=slave,
                         stderr=open(os.path.join(tmp, "fleet-drawn.err"), "wb"),
                         env=dict(os.environ, TERM="xterm-256color"), start_new_session=True)
    os.close(slave)
    stream = {"bytes": 0, "closed": 0}

    def drain():
        while True:
            try:
                if not os.read(master, 1 << 16):
                    return
            except OSError:
                return
    threading.Thread(target=drain, daemon=True).start()
    wait_port(web, p, "the fleet view's web rundown")

    def follow():
        # As a browser does: a stream the server closes is opened again at once; how
        # often it was closed, and what it carried, are counted.
        while p.poll() is None:
            try:
                with socket.create_connection(("127.0.0.1", web)) as s:
                    s.sendall(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                    while True:
                        got = s.recv(1 << 16)
                        if not got:
                            break
                        stream["bytes"] += len(got)
            except OSError:
                pass
            stream["closed"] += 1
            time.sleep(0.1)
    threading.Thread(target=follow, daemon=True).start()
    return p, stream


def syscalls_of(report):
    """The total of an strace -c summary."""
    total = 0
    for line in open(report):
        f = line.split()
        if len(f) >= 5 and f[-1] == "total":
            total = int(f[3])
    return total


def run(args, n, sims, tmp):
    port = free_port()
    conf = os.path.join(tmp, "mosquitto.conf")
    with open(conf, "w") as f:
        f.write("listener %d 127.0.0.1\nallow_anonymous true\nlog_dest none\nuser %s\nmax_queued_messages 100000\nset_tcp_nodelay true\n"
                % (port, getpass.getuser()))
    broker = subprocess.Popen(["mosquitto", "-c", conf], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    monitors, fleet, drawn = [], None, None
    try:
        wait_port(port, broker, "mosquitto")
        channels = os.path.join(tmp, "channels.txt")
        with open(channels, "w") as f:
            f.write("".join("Channel %02d 127.0.0.1:%d\n" % (i + 1, p) for i, (p, _) in enumerate(sims)))
        fleet = subprocess.Popen([os.path.join(args.bin, "PlaylistMonitor"), "--fleet", "127.0.0.1:%d" % port,
                                  "--events"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        drawn, stream = drawn_fleet(args, port, tmp)
        delays, lock = [], threading.Lock()
        state = {"measuring": False, "seen": 0, "counted": 0}

        def read():
            for raw in iter(fleet.stdout.readline, b""):
                try:
                    o = json.loads(raw)
                    d = wall_ms(o["received"]) - wall_ms(o["wall"])
                except (ValueError, KeyError):
                    continue
                with lock:
                    state["seen"] += 1
                    if state["measuring"]:
                        delays.append(d)

        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        for m in range(n):
            monitors.append(subprocess.Popen(
                [os.path.join(args.bin, "PlaylistMonitor"), "--channels", channels, "--list",
                 ",".join(str(k) for k in range(1, args.lists + 1)), "--events", "--mqtt", "127.0.0.1:%d" % port,
                 "--mqtt-id", "monitor-%02d" % (m + 1)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        # Every monitor connected and read its lists (its first notices may go out before
        # its broker connection is up): wait until the fleet view has been quiet a second.
        time.sleep(3)
        end, last = time.monotonic() + 120, -1
        while state["seen"] != last and time.monotonic() < end:
            last = state["seen"]
            time.sleep(1)

        stop = threading.Event()

        def churn():
            k = 0
            while not stop.is_set():
                t = time.monotonic()
                k += 1
                # The systems take turns over the second, as unsynchronised channels do.
                for i, (_, c) in enumerate(sims):
                    if not args.burst:
                        time.sleep(max(0, t + i / len(sims) - time.monotonic()))
                    command(c, ["change %d #1 title=\"CHANGE %d\"" % (lst, k) for lst in range(1, args.lists + 1)])
                time.sleep(max(0, 1.0 - (time.monotonic() - t)))

        churner = threading.Thread(target=churn, daemon=True)
        churner.start()
        time.sleep(2)
        rounds = []
        for _ in range(args.rounds):
            with lock:
                del delays[:]
                state["measuring"] = True
            pids = (broker.pid, drawn.pid, fleet.pid)
            rec = None
            if args.perf and not rounds:
                rec = subprocess.Popen(["perf", "record", "-e", "cpu-clock", "--call-graph", "dwarf,16384", "-F", "200",
                                        "-o", "%s.%d" % (args.perf, n), "-p", str(drawn.pid), "--", "sleep",
                                        str(args.seconds)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            c0, t0 = [cpu_seconds(p) for p in pids], time.monotonic()
            s0 = dict(stream)
            time.sleep(args.seconds)
            if rec:
                rec.wait()
            c1, t1 = [cpu_seconds(p) for p in pids], time.monotonic()
            with lock:
                state["measuring"] = False
                got = list(delays)
            rounds.append(([100.0 * (b - a) / (t1 - t0) for a, b in zip(c0, c1)], got,
                           ((stream["bytes"] - s0["bytes"]) / (t1 - t0), stream["closed"] - s0["closed"])))
        per_notice = None
        if args.syscalls:
            report = os.path.join(tmp, "strace-%d.txt" % n)
            with lock:
                seen0 = state["seen"]
            tr = subprocess.Popen(["strace", "-c", "-f", "-o", report, "-p", str(fleet.pid)],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(args.seconds)
            tr.terminate()
            tr.wait()
            with lock:
                seen = state["seen"] - seen0
            per_notice = (syscalls_of(report), seen, report)
        stop.set()
        churner.join()
        every = [d for _, got, _ in rounds for d in got]
        med = [statistics.median(r[0][k] for r in rounds) for k in range(3)]
        streamed = [r[2] for r in rounds]
        print("mqtt_fleet: N=%d channels=%d p50=%.1f p99=%.1f max=%.1f broker_cpu=%.1f fleet_cpu=%.1f" % (
            n, n * len(sims), percentile(every, 50), percentile(every, 99), max(every) if every else float("nan"),
            med[0], med[1]))
        print("  %d list changes/s, %d notices in %d windows of %.0f s; rounds: p99 %s ms, broker_cpu %s, fleet_cpu %s, "
              "the --events fleet view %s %% of a core" % (
                  n * len(sims) * args.lists, len(every), len(rounds), args.seconds,
                  "-".join("%.1f" % v for v in (min(percentile(g, 99) for _, g, _ in rounds), max(percentile(g, 99) for _, g, _ in rounds))),
                  "%.1f-%.1f" % (min(r[0][0] for r in rounds), max(r[0][0] for r in rounds)),
                  "%.1f-%.1f" % (min(r[0][1] for r in rounds), max(r[0][1] for r in rounds)),
                  "%.1f (%.1f-%.1f)" % (med[2], min(r[0][2] for r in rounds), max(r[0][2] for r in rounds))))
        # A stream the view closed (its client too slow for what it sends) is opened again:
        # while it is away the view builds nothing for it, and its CPU is not the goal's.
        print("  the stream client: %s kB/s, closed by the view %s times a window" % (
            "-".join("%.0f" % v for v in (min(b for b, _ in streamed) / 1e3, max(b for b, _ in streamed) / 1e3)),
            "-".join("%d" % v for v in (min(c for _, c in streamed), max(c for _, c in streamed)))))
        if per_notice:
            calls, seen, report = per_notice
            print("  the --events fleet view: %d system calls for %d notices, %.1f a notice (strace -c -f: %s)" % (
                calls, seen, calls / seen if seen else float("nan"), report))
        sys.stdout.flush()
    finally:
        for p in monitors + [q for q in (fleet, drawn) if q] + [broker]:
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", "release", "bin"))
    ap.add_argument("--monitors", default="1,4,16,64")
    ap.add_argument("--systems", type=int, default=16)
    ap.add_argument("--lists", type=int, default=4)
    ap.add_argument("--events", type=int, default=12)
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--size", default="160x50", help="the drawn fleet view's terminal, COLSxROWS")
    ap.add_argument("--perf", metavar="FILE", help="perf record the drawn fleet view over the first round into FILE.N")
    ap.add_argument("--syscalls", action="store_true", help="count the --events fleet view's system calls (strace)")
    ap.add_argument("--burst", action="store_true", help="every system changes at the same moment of the second")
    args = ap.parse_args()
    tmp = tempfile.mkdtemp(prefix="bench-fleet-")
    scn = os.path.join(tmp, "bench.scn")
    with open(scn, "w") as f:
        f.write(scenario(args.lists, args.events))
    procs, sims = [], []
    try:
        for i in range(args.systems):
            port, control = free_port(), free_port()
            log = os.path.join(tmp, "sim%d.log" % i)
            with open(log, "wb") as out:
                p = subprocess.Popen([os.path.join(args.bin, "LouthSim"), "--listen", "127.0.0.1:%d" % port,
                                      "--control-port", str(control), "--scenario", scn],
                                     stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
            procs.append(p)
            wait_port(control, p, "LouthSim")
            sims.append((port, control))
        print("goal: at N=64 (1024 channels) notice to fleet view p99 <= 50 ms, the drawn fleet view with --http <= 10 % of a core")
        for n in [int(x) for x in args.monitors.split(",")]:
            run(args, n, sims, tmp)
    finally:
        for _, c in sims:
            try:
                command(c, ["quit"])
            except OSError:
                pass
        for p in procs:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        if not args.syscalls:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
