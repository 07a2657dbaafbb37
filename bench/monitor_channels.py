#!/usr/bin/env python3
"""Many automation systems in one monitor: SYSTEMS LouthSim instances of LISTS lists each
on loopback, one PlaylistMonitor watching them all (--channels, with the web rundown
and the as-run log on, one client reading the event stream), and its CPU use and
resident memory

  - while quiet (nothing changes), and
  - while every list of every system changes once a second.

    bench/monitor_channels.py [--bin build/release/bin] [--systems 16] [--lists 16]
                              [--events 12] [--seconds 20]

Prints the figures; measures, asserts nothing."""
import argparse
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

TICK = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK   # utime + stime


def rss_kib(pid):
    with open("/proc/%d/statm" % pid) as f:
        return int(f.read().split()[1]) * PAGE // 1024


def threads(pid):
    return len(os.listdir("/proc/%d/task" % pid))



def wait_port(port, proc, what, seconds=60):
    """Returns once 127.0.0.1:port takes a connection; exits if proc ends or time runs out."""
    end = time.monotonic() + seconds
    while time.monotonic() < end and proc.poll() is None:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit(what + " did not serve")


def stop_processes(procs, grace=30):
    """Asks each process still running to end, then kills what is left after grace seconds."""
    for p in procs:
        if p.poll() is None:
            p.terminate()
            try:
                p.wait(timeout=grace)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()

def scenario(lists, events):
    out = ["start 2002-11-14 18:00:00.00", "clock real", "run off"]
    for n in range(1, lists + 1):
        out.append('list %d present "List %d"' % (n, n))
        for k in range(events):
            minute = 1 + k * 2
            out.append('event %d E%02d%03d 18:%02d:00.00 00:02:00.00 "EVENT %d.%d"' % (n, n, k, minute % 60, n, k))
    return "\n".join(out) + "\n"


def command(port, lines):
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(("\n".join(lines) + "\n").encode())
        want = len(lines)
        data = b""
        while data.count(b"\n") < want:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        return data.decode()


def measure(pid, seconds):
    c0, t0 = cpu_seconds(pid), time.monotonic()
    peak = 0
    end = t0 + seconds
    while time.monotonic() < end:
        peak = max(peak, rss_kib(pid))
        time.sleep(0.25)
    c1, t1 = cpu_seconds(pid), time.monotonic()
    return 100.0 * (c1 - c0) / (t1 - t0), rss_kib(pid), peak


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", "release", "bin"))
    ap.add_argument("--systems", type=int, default=16)
    ap.add_argument("--lists", type=int, default=16)
    ap.add_argument("--events", type=int, default=12)
    ap.add_argument("--seconds", type=float, default=20)
    args = ap.parse_args()
    tmp = tempfile.mkdtemp(prefix="bench-channels-")
    scn = os.path.join(tmp, "bench.scn")
    with open(scn, "w") as f:
        f.write(scenario(args.lists, args.events))

    sims, controls, lines = [], [], []
    monitor = None
    try:
        for i in range(args.systems):
            port, control = free_port(), free_port()
            log = os.path.join(tmp, "sim%d.log" % i)
            with open(log, "wb") as out:
                p = subprocess.Popen([os.path.join(args.bin, "LouthSim"), "--listen", "127.0.0.1:%d" % port,
                                      "--control-port", str(control), "--scenario", scn],
                                     stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
            end = time.monotonic() + 30
            while b"listening" not in open(log, "rb").read():
                if time.monotonic() > end or p.poll() is not None:
                    raise SystemExit("LouthSim %d did not start" % i)
                time.sleep(0.05)
            sims.append(p)
            controls.append(control)
            lines.append("Channel %02d 127.0.0.1:%d" % (i + 1, port))
        channels = os.path.join(tmp, "channels.txt")
        with open(channels, "w") as f:
            f.write("\n".join(lines) + "\n")
        monitor = subprocess.Popen([os.path.join(args.bin, "PlaylistMonitor"), "--channels", channels,
                                    "--http", "127.0.0.1:0", "--as-run", os.path.join(tmp, "asrun.csv"), "--events"],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        counted = {"n": 0, "stream": 0}
        line = monitor.stderr.readline().decode()
        if "web rundown at http://" not in line:
            raise SystemExit("the monitor did not serve: " + line)
        web = int(line.rsplit(":", 1)[1].strip("/\n "))

        def stream():
            # One page's worth of client: the event stream, read as it comes.
            with socket.create_connection(("127.0.0.1", web)) as s:
                s.sendall(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                while True:
                    data = s.recv(65536)
                    if not data:
                        break
                    counted["stream"] += data.count(b"\ndata: ") + data.startswith(b"data: ")

        threading.Thread(target=stream, daemon=True).start()
        threading.Thread(target=lambda: [None for _ in iter(monitor.stderr.readline, b"")], daemon=True).start()

        def drain():
            for _ in iter(monitor.stdout.readline, b""):
                counted["n"] += 1

        reader = threading.Thread(target=drain, daemon=True)
        reader.start()
        expected = args.systems * args.lists * args.events
        end = time.monotonic() + 120
        while counted["n"] < expected and time.monotonic() < end:
            time.sleep(0.2)
        print("systems %d x lists %d x events %d: %d notifications at start" % (
            args.systems, args.lists, args.events, counted["n"]))
        time.sleep(2)

        cpu, rss, peak = measure(monitor.pid, args.seconds)
        print("quiet:            CPU %5.1f %%   RSS %6d KiB (peak %d)   threads %d" % (cpu, rss, peak, threads(monitor.pid)))

        stop = threading.Event()

        def churn():
            k = 0
            while not stop.is_set():
                t = time.monotonic()
                k += 1
                for c in controls:
                    command(c, ["change %d #1 title=\"CHANGE %d\"" % (n, k) for n in range(1, args.lists + 1)])
                time.sleep(max(0, 1.0 - (time.monotonic() - t)))

        before = counted["n"]
        churner = threading.Thread(target=churn, daemon=True)
        churner.start()
        time.sleep(1)
        cpu, rss, peak = measure(monitor.pid, args.seconds)
        stop.set()
        churner.join()
        rate = (counted["n"] - before) / (args.seconds + 1)
        print("every list once a second (%d changes/s): CPU %5.1f %%   RSS %6d KiB (peak %d)   %.0f notifications/s" % (
            args.systems * args.lists, cpu, rss, peak, rate))
        print("stream client: %d objects received in all" % counted["stream"])
    finally:
        if monitor and monitor.poll() is None:
            monitor.terminate()
            monitor.wait(timeout=30)
        for c in controls:
            try:
                command(c, ["quit"])
            except OSError:
                pass
        for p in sims:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


if __name__ == "__main__":
    main()
