#!/usr/bin/env python3
"""A facility on one broker: N monitors, each watching the same SYSTEMS LouthSim
instances (so N x SYSTEMS channels on the broker), publishing to one local mosquitto;
one fleet view (--fleet --events) reading them all. Every list of every system changes
once a second (the systems take turns over the second); for each N it prints

  - notice to fleet view: the delay from a notice in a monitor ("wall", when its sink
    took it) to its arrival in the fleet view ("received"), p50 / p99 / max, and
  - the CPU share of the broker and of the fleet view over the run.

    bench/mqtt_fleet.py [--bin build/release/bin] [--monitors 1,4,16] [--systems 16]
                        [--lists 4] [--events 12] [--seconds 15] [--burst]

Prints the figures beside the goals (p99 <= 50 ms at 16 x 16, fleet view < 10 % of a
core); measures, asserts nothing."""
import argparse
import datetime
import getpass
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from monitor_channels import command, cpu_seconds, free_port, scenario  # noqa: E402


def wall_ms(iso):
    d = datetime.datetime.strptime(iso, "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=datetime.timezone.utc)
    return d.timestamp() * 1000.0


def percentile(values, p):
    if not values:
        return float("nan")
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100.0 * (len(s) - 1))))]


def wait_for_port(port, proc, what):
    end = time.monotonic() + 30
    while time.monotonic() < end and proc.poll() is None:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit(what + " did not start")


def run(args, n, sims, tmp):
    port = free_port()
    conf = os.path.join(tmp, "mosquitto.conf")
    with open(conf, "w") as f:
        f.write("listener %d 127.0.0.1\nallow_anonymous true\nlog_dest none\nuser %s\nmax_queued_messages 100000\nset_tcp_nodelay true\n"
                % (port, getpass.getuser()))
    broker = subprocess.Popen(["mosquitto", "-c", conf], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    monitors, fleet = [], None
    try:
        wait_for_port(port, broker, "mosquitto")
        channels = os.path.join(tmp, "channels.txt")
        with open(channels, "w") as f:
            f.write("".join("Channel %02d 127.0.0.1:%d\n" % (i + 1, p) for i, (p, _) in enumerate(sims)))
        fleet = subprocess.Popen([os.path.join(args.bin, "PlaylistMonitor"), "--fleet", "127.0.0.1:%d" % port,
                                  "--events"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        delays, lock = [], threading.Lock()
        state = {"measuring": False, "seen": 0}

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
        end, last = time.monotonic() + 60, -1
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
        time.sleep(1)
        with lock:
            state["measuring"] = True
        b0, f0, t0 = cpu_seconds(broker.pid), cpu_seconds(fleet.pid), time.monotonic()
        time.sleep(args.seconds)
        b1, f1, t1 = cpu_seconds(broker.pid), cpu_seconds(fleet.pid), time.monotonic()
        with lock:
            state["measuring"] = False
            got = list(delays)
        stop.set()
        churner.join()
        span = t1 - t0
        print("N %2d x %d systems (%3d channels, %4d list changes/s): notice to fleet view p50 %5.1f ms  p99 %5.1f ms"
              "  max %6.1f ms (%d notices)   broker CPU %5.1f %%   fleet view CPU %5.1f %%" % (
                  n, len(sims), n * len(sims), n * len(sims) * args.lists, percentile(got, 50), percentile(got, 99),
                  max(got) if got else float("nan"), len(got), 100.0 * (b1 - b0) / span, 100.0 * (f1 - f0) / span))
        sys.stdout.flush()
    finally:
        for p in monitors + ([fleet] if fleet else []) + [broker]:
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
    ap.add_argument("--monitors", default="1,4,16")
    ap.add_argument("--systems", type=int, default=16)
    ap.add_argument("--lists", type=int, default=4)
    ap.add_argument("--events", type=int, default=12)
    ap.add_argument("--seconds", type=float, default=15)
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
            wait_for_port(control, p, "LouthSim")
            sims.append((port, control))
        print("goal: notice to fleet view p99 <= 50 ms at N 16; fleet view below 10 % of a core")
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
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
