#!/usr/bin/env python3
"""What the web rundown costs: one LouthSim of LISTS busy lists (each changes once a
second) watched by two release-build monitors at once, the same but for --http, and

  - the CPU the web side adds with no client at all (the two monitors measured over the
    same windows, so that the simulator's pace and the machine's load are the same for
    both), goal at most 0.3 % of a core;
  - with CLIENTS stream clients subscribed to /api/events, the delay from a change sent
    to the simulator to its notice at every client: p50, p99 and max, goal p99 <= 40 ms.

    bench/monitor_http.py [--bin build/release/bin] [--lists 16] [--events 44] [--seconds 15]
                          [--windows 3] [--clients 100] [--changes 200]

The clients read the stream as a browser's EventSource does (plain sockets here).
Prints the figures; measures, asserts nothing."""
import argparse
import os
import random
import selectors
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from monitor_channels import command, cpu_seconds, free_port, scenario, stop_processes  # noqa: E402


def start_sim(binary, tmp, lists, events):
    scn = os.path.join(tmp, "bench.scn")
    with open(scn, "w") as f:
        f.write(scenario(lists, events))
    port, control = free_port(), free_port()
    log = os.path.join(tmp, "sim.log")
    with open(log, "wb") as out:
        p = subprocess.Popen([os.path.join(binary, "LouthSim"), "--listen", "127.0.0.1:%d" % port,
                              "--control-port", str(control), "--scenario", scn],
                             stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
    end = time.monotonic() + 30
    while b"listening" not in open(log, "rb").read():
        if time.monotonic() > end or p.poll() is not None:
            raise SystemExit("LouthSim did not start")
        time.sleep(0.05)
    return p, port, control


def start_monitor(binary, port, lists, http):
    args = [os.path.join(binary, "PlaylistMonitor"), "--louth", "127.0.0.1:%d" % port,
            "--list", ",".join(str(n) for n in range(1, lists + 1)), "--events"]
    if http:
        args += ["--http", "127.0.0.1:0"]
    p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    web = None
    if http:
        line = p.stderr.readline().decode()
        if "web rundown at http://" not in line:
            raise SystemExit("the monitor did not serve: " + line)
        web = int(line.rsplit(":", 1)[1].strip("/\n "))
    threading.Thread(target=lambda: [None for _ in iter(p.stderr.readline, b"")], daemon=True).start()
    return p, web


def percentile(values, q):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(q * (len(s) - 1))))]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", "release", "bin"))
    ap.add_argument("--lists", type=int, default=16)
    ap.add_argument("--events", type=int, default=44, help="events per list (44 fill a reading)")
    ap.add_argument("--seconds", type=float, default=15)
    ap.add_argument("--windows", type=int, default=3)
    ap.add_argument("--clients", type=int, default=100)
    ap.add_argument("--changes", type=int, default=200)
    args = ap.parse_args()
    tmp = tempfile.mkdtemp(prefix="bench-http-")
    sim, port, control = start_sim(args.bin, tmp, args.lists, args.events)
    procs = []
    stop = threading.Event()
    try:
        plain, _ = start_monitor(args.bin, port, args.lists, False)
        procs.append(plain)
        web_mon, web = start_monitor(args.bin, port, args.lists, True)
        procs.append(web_mon)
        lines = {"web": []}

        def drain(p, keep):
            for raw in iter(p.stdout.readline, b""):
                if keep is not None:
                    keep.append((time.monotonic(), raw))
        threading.Thread(target=drain, args=(plain, None), daemon=True).start()
        threading.Thread(target=drain, args=(web_mon, None), daemon=True).start()

        def churn():
            k = 0
            while not stop.is_set():
                t = time.monotonic()
                k += 1
                command(control, ['change %d #1 title="BUSY %d"' % (n, k) for n in range(1, args.lists + 1)])
                stop.wait(max(0, 1.0 - (time.monotonic() - t)))
        threading.Thread(target=churn, daemon=True).start()
        time.sleep(3)

        print("%d lists of %d events, each changing once a second; two monitors on the same simulator"
              % (args.lists, args.events))
        excess = []
        for w in range(args.windows):
            a0, b0, t0 = cpu_seconds(plain.pid), cpu_seconds(web_mon.pid), time.monotonic()
            time.sleep(args.seconds)
            a1, b1, t1 = cpu_seconds(plain.pid), cpu_seconds(web_mon.pid), time.monotonic()
            pa, pb = 100 * (a1 - a0) / (t1 - t0), 100 * (b1 - b0) / (t1 - t0)
            excess.append(pb - pa)
            print("  window %d (%.0f s): without --http %.2f %%, with --http and no client %.2f %%, excess %+.2f %% of a core"
                  % (w + 1, t1 - t0, pa, pb, pb - pa))
        print("no-client excess: mean %+.2f %% of a core (goal <= 0.3 %%)" % (sum(excess) / len(excess)))

        # The stream clients, all read by one thread, as they arrive.
        sel = selectors.DefaultSelector()
        clients = []
        for _ in range(args.clients):
            s = socket.create_connection(("127.0.0.1", web))
            s.sendall(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            s.setblocking(False)
            clients.append(s)
            sel.register(s, selectors.EVENT_READ, {"buf": b""})
        arrivals = {}   # marker -> {client: first arrival}
        states = [0]

        def read():
            while not stop.is_set():
                for key, _ in sel.select(0.2):
                    try:
                        data = key.fileobj.recv(1 << 16)
                    except BlockingIOError:
                        continue
                    if not data:
                        sel.unregister(key.fileobj)
                        continue
                    now = time.monotonic()
                    buf = key.data["buf"] + data
                    while b"\n\n" in buf:
                        msg, buf = buf.split(b"\n\n", 1)
                        if msg.startswith(b"event: state"):
                            states[0] += 1
                        at = msg.find(b'"title":"MARK')
                        if msg.startswith(b"data: ") and at >= 0:
                            # The first notice naming the marker, whatever the component
                            # made of the change (a title change may come as removed and added).
                            marker = msg[at + 9:msg.index(b'"', at + 9)].decode()
                            arrivals.setdefault(marker, {}).setdefault(key.fileobj.fileno(), now)
                    key.data["buf"] = buf
        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        end = time.monotonic() + 30
        while states[0] < args.clients and time.monotonic() < end:
            time.sleep(0.05)
        print("%d stream clients subscribed (%d had the whole picture)" % (args.clients, states[0]))

        sent = {}
        ctl = socket.create_connection(("127.0.0.1", control), timeout=30)
        rf = ctl.makefile("rb")
        for k in range(args.changes):
            marker = "MARK%05d" % k
            sent[marker] = time.monotonic()
            ctl.sendall(('change 1 #2 title="%s"\n' % marker).encode())
            rf.readline()
            time.sleep(0.1 + random.random() * 0.033)
        time.sleep(1)
        ctl.close()
        delays, missing = [], 0
        for marker, t in sent.items():
            got = list(arrivals.get(marker, {}).values())
            missing += args.clients - len(got)
            delays += [(a - t) * 1000 for a in got]
        if delays:
            print("change to notice at %d clients: %d notices, p50 %.1f ms, p99 %.1f ms, max %.1f ms, %d missing (goal p99 <= 40 ms)"
                  % (args.clients, len(delays), percentile(delays, 0.5), percentile(delays, 0.99), max(delays), missing))
        a0, b0, t0 = cpu_seconds(plain.pid), cpu_seconds(web_mon.pid), time.monotonic()
        time.sleep(args.seconds)
        a1, b1, t1 = cpu_seconds(plain.pid), cpu_seconds(web_mon.pid), time.monotonic()
        print("with %d clients subscribed: without --http %.2f %%, with %.2f %% of a core"
              % (args.clients, 100 * (a1 - a0) / (t1 - t0), 100 * (b1 - b0) / (t1 - t0)))
        for s in clients:
            s.close()
    finally:
        stop.set()
        stop_processes(procs)
        try:
            command(control, ["quit"])
        except OSError:
            pass
        try:
            sim.wait(timeout=10)
        except subprocess.TimeoutExpired:
            sim.kill()
            sim.wait()


if __name__ == "__main__":
    main()
