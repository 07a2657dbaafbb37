#!/usr/bin/env python3
"""A fleet view against a client flooding its broker: one local mosquitto, one fleet
view (--fleet --events, release build), then from another client

  - a thousand retained lists of a thousand entries under one made-up monitor,
  - lists of 44 entries with long titles, each monitor within its own budget, under
    enough made-up monitors to pass the fleet's,
  - statuses of more made-up monitors than the fleet takes,

and prints the fleet view's resident memory before, at its peak and after, its CPU share
over the seconds after the flood, and the refusals its page names.

    bench/fleet_flood.py [--bin build/release/bin] [--jobs 8]

Measures, asserts nothing; goals: memory within 64 MB of where it was, CPU back below 10 %
of a core."""
import argparse
import getpass
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from monitor_channels import cpu_seconds, free_port, rss_kib  # noqa: E402


def entries(n, title):
    return [{"id": "E%d" % i, "title": title, "segment": -1, "status": "Standby", "type": "Primary",
             "onAir": "18:00:00.00", "duration": "00:01:00.00", "date": "2002-11-14"} for i in range(n)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build",
                                                  "release", "bin"))
    ap.add_argument("--jobs", type=int, default=8)
    ap.add_argument("--no-http", action="store_true", help="the fleet view without its web rundown")
    args = ap.parse_args()
    tmp = tempfile.mkdtemp(prefix="kel-flood-")
    procs = []
    try:
        port, http = free_port(), free_port()
        conf = os.path.join(tmp, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write("listener %d 127.0.0.1\nallow_anonymous true\nlog_dest none\nuser %s\n"
                    "max_queued_messages 1000000\nset_tcp_nodelay true\n" % (port, getpass.getuser()))
        broker = subprocess.Popen(["mosquitto", "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(broker)
        time.sleep(0.5)
        fleet = subprocess.Popen([os.path.join(args.bin, "PlaylistMonitor"), "--fleet", "127.0.0.1:%d" % port,
                                  "--events"] + ([] if args.no_http else ["--http", str(http)]),
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(fleet)
        time.sleep(2)
        before = rss_kib(fleet.pid)
        peak = [before]
        done = threading.Event()

        def watch():
            while not done.is_set():
                peak[0] = max(peak[0], rss_kib(fleet.pid))
                time.sleep(0.05)
        watcher = threading.Thread(target=watch)
        watcher.start()

        files = {}

        def payload(name, obj):
            path = os.path.join(tmp, name)
            with open(path, "w") as f:
                json.dump(obj, f)
            files[name] = path
            return path

        thousand = payload("thousand.json", {"playlist": 1, "name": "X", "closed": False, "onAir": None,
                                             "next": None, "entries": entries(1000, "FLOOD " * 20)})
        wide = payload("wide.json", {"playlist": 1, "name": "X", "closed": False, "onAir": None, "next": None,
                                     "entries": entries(44, "W" * 1200)})
        status = payload("status.json", {"online": True, "version": "1", "started": "2026-12-24T11:25:03.123Z",
                                         "channels": ["x"]})
        jobs = []
        for i in range(1000):
            jobs.append(("kelatmn/v1/flood/c%d/playlists/%d" % (i // 16, i % 16 + 1), thousand))
        for m in range(40):
            for i in range(36):
                jobs.append(("kelatmn/v1/wide-%d/c%d/playlists/%d" % (m, i // 16, i % 16 + 1), wide))
        for m in range(400):
            jobs.append(("kelatmn/v1/made-up-%d/status" % m, status))

        def pub(job):
            subprocess.run(["mosquitto_pub", "-p", str(port), "-q", "1", "-r", "-t", job[0], "-f", job[1]],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        t0 = time.monotonic()
        with ThreadPoolExecutor(args.jobs) as ex:
            list(ex.map(pub, jobs))
        flood_s = time.monotonic() - t0
        time.sleep(3)
        c0, w0 = cpu_seconds(fleet.pid), time.monotonic()
        time.sleep(5)
        cpu = (cpu_seconds(fleet.pid) - c0) / (time.monotonic() - w0) * 100
        after = rss_kib(fleet.pid)
        done.set()
        watcher.join()
        state = {}
        if not args.no_http:
            with urllib.request.urlopen("http://127.0.0.1:%d/api/state" % http, timeout=10) as r:
                state = json.loads(r.read().decode())
        print("flood: %d messages in %.1f s (1000 lists of 1000 entries, %d lists of 44 under 40 monitors, "
              "400 statuses)" % (len(jobs), flood_s, 40 * 36))
        print("fleet view resident: before %.1f MiB, peak %.1f MiB, after %.1f MiB (goal: within 64 MB)" % (
            before / 1024, peak[0] / 1024, after / 1024))
        print("fleet view CPU over 5 s after the flood: %.1f %% of a core (goal below 10 %%)" % cpu)
        for line in state.get("mqtt", {}).get("refused", []):
            print("  refused: " + line)
    finally:
        for p in reversed(procs):
            p.terminate()
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
