#!/usr/bin/env python3
"""What the monitor adds to the component: SYSTEMS LouthSim instances of LISTS lists of
EVENTS events on loopback, watched at the same time by two release-build monitors with
--channels:

  - the whole view: the terminal view drawn in a pseudo-terminal of a fixed size (COLSxROWS,
    read and thrown away by this script as a terminal would take it), --http with one
    client following /api/events, and --as-run;
  - --events only (its lines to /dev/null).

Both watch the same systems over the same windows, so the systems' pace and the machine's
load are the same for both. Each round has a quiet window (nothing changes) and a busy one
(BUSY lists of each system change once a second, the systems in turn over the second); for
each window it prints the CPU share of each (percent of one core) and their ratio, and at
the end the median ratio with the rounds' spread (min-max) beside the goals (busy <= 1.3,
quiet <= 1.15) and the resident memory of each, also per system (goal <= 0.5 MB a system
for the whole view).

With --wine the Windows build's monitor (build/windows/bin/PlaylistMonitor.exe, under Wine in
a prefix of its own) watches the same systems with --events beside them; its CPU and the
wineserver's are printed apart, and their ratios to the native --events monitor (goal: the
Windows monitor <= 1.5x native busy). Beside it, in a second prefix, the floor: poll_floor.exe,
bare Winsock status polls of the same systems at the same 33 ms rhythm (a periodic timer, a
send and a read a poll), whose CPU and wineserver's say what any poller pays under Wine.

    bench/monitor_cost.py [--bin build/release/bin] [--systems 16] [--lists 16] [--events 12]
                          [--busy 3] [--seconds 10] [--rounds 3] [--size 160x50]
                          [--wine [--wine-bin build/windows/bin] [--wine-prefix DIR]] [--perf FILE [--perf-hz 1000]]

Prints the figures; measures, asserts nothing."""
import argparse
import fcntl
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
from monitor_channels import command, cpu_seconds, free_port, rss_kib, scenario, stop_processes, wait_port  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def start_sims(binary, tmp, systems, lists, events):
    scn = os.path.join(tmp, "bench.scn")
    with open(scn, "w") as f:
        f.write(scenario(lists, events))
    sims = []
    for i in range(systems):
        port, control = free_port(), free_port()
        log = os.path.join(tmp, "sim%d.log" % i)
        with open(log, "wb") as out:
            p = subprocess.Popen([os.path.join(binary, "LouthSim"), "--listen", "127.0.0.1:%d" % port,
                                  "--control-port", str(control), "--scenario", scn],
                                 stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        sims.append((p, port, control))
    for i, (p, _, _) in enumerate(sims):
        end = time.monotonic() + 30
        while b"listening" not in open(os.path.join(tmp, "sim%d.log" % i), "rb").read():
            if time.monotonic() > end or p.poll() is not None:
                raise SystemExit("LouthSim %d did not start" % i)
            time.sleep(0.05)
    return sims


def start_whole(binary, channels, lists, tmp, cols, rows):
    """The whole view in a pseudo-terminal of COLSxROWS, its output read and dropped."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
    web = free_port()
    env = dict(os.environ, TERM="xterm-256color")
    err = open(os.path.join(tmp, "whole.err"), "wb")
    p = subprocess.Popen([os.path.join(binary, "PlaylistMonitor"), "--channels", channels, "--list", lists,
                          "--http", "127.0.0.1:%d" % web, "--as-run", os.path.join(tmp, "asrun-%c.csv")],
                         stdin=slave, stdout=slave, stderr=err, env=env, start_new_session=True)
    os.close(slave)
    drawn = {"bytes": 0}

    def drain():
        while True:
            try:
                data = os.read(master, 1 << 16)
            except OSError:
                return
            if not data:
                return
            drawn["bytes"] += len(data)
    threading.Thread(target=drain, daemon=True).start()
    wait_port(web, p, "the whole view's web rundown")
    stream = {"messages": 0, "bytes": 0, "closed": [], "t0": time.monotonic()}

    def follow():
        # One page following the stream, read as it comes; closed, it comes back a second
        # later as a browser's EventSource does (the server's "retry: 1000"). A message's
        # end may come split over two reads, so the blank lines are counted over the seam.
        while True:
            try:
                with socket.create_connection(("127.0.0.1", web)) as s:
                    s.sendall(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                    tail = b""
                    while True:
                        data = s.recv(1 << 16)
                        if not data:
                            break
                        stream["bytes"] += len(data)
                        seam = tail + data
                        stream["messages"] += seam.count(b"\n\n") - tail.count(b"\n\n")
                        tail = seam[-1:]
            except OSError:
                pass
            stream["closed"].append(time.monotonic())
            time.sleep(1.0)
    threading.Thread(target=follow, daemon=True).start()
    return p, drawn, stream


def wine_pids(prefix, exe=b"PlaylistMonitor.exe"):
    """The Windows program's and the prefix's wineserver's pids, found by their environment."""
    mon, server = None, None
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % d, "rb") as f:
                env = f.read().split(b"\0")
            with open("/proc/%s/cmdline" % d, "rb") as f:
                cmd = f.read()
            with open("/proc/%s/comm" % d) as f:
                comm = f.read().strip()
        except OSError:
            continue
        if ("WINEPREFIX=" + prefix).encode() not in env:
            continue
        if comm.startswith("wineserver"):
            server = int(d)
        elif exe in cmd and b"wine-run.sh" not in cmd:
            mon = int(d)
    return mon, server


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(HERE, "..", "build", "release", "bin"))
    ap.add_argument("--systems", type=int, default=16)
    ap.add_argument("--lists", type=int, default=16)
    ap.add_argument("--events", type=int, default=12)
    ap.add_argument("--busy", type=int, default=3, help="lists of each system that change once a second")
    ap.add_argument("--seconds", type=float, default=10, help="length of each measured window")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--size", default="160x50", help="the terminal's COLSxROWS")
    ap.add_argument("--wine", action="store_true", help="the Windows build's monitor under Wine beside them")
    ap.add_argument("--wine-bin", default=os.path.join(HERE, "..", "build", "windows", "bin"))
    ap.add_argument("--wine-prefix", help="a Wine prefix to use (default: a new one in the run's folder)")
    ap.add_argument("--perf", metavar="FILE",
                    help="perf record the whole view over the first busy window into FILE, the --events monitor into FILE.events")
    ap.add_argument("--perf-hz", type=int, default=1000, help="perf's sampling rate (a monitor uses a few %% of a core)")
    args = ap.parse_args()
    cols, rows = (int(x) for x in args.size.split("x"))
    tmp = tempfile.mkdtemp(prefix="bench-cost-")
    sims = start_sims(args.bin, tmp, args.systems, args.lists, args.events)
    channels = os.path.join(tmp, "channels.txt")
    with open(channels, "w") as f:
        f.write("".join("Channel %02d 127.0.0.1:%d\n" % (i + 1, port) for i, (_, port, _) in enumerate(sims)))
    lists = ",".join(str(n) for n in range(1, args.lists + 1))
    procs = []
    stop = threading.Event()
    busy = threading.Event()
    prefix = args.wine_prefix or os.path.join(tmp, "wine-prefix")
    try:
        plain = subprocess.Popen([os.path.join(args.bin, "PlaylistMonitor"), "--channels", channels, "--list", lists,
                                  "--events"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                 start_new_session=True)
        procs.append(plain)
        whole, drawn, stream = start_whole(args.bin, channels, lists, tmp, cols, rows)
        procs.append(whole)
        wmon = wserver = None
        if args.wine:
            env = dict(os.environ, KEL_WINEPREFIX=prefix)
            dos = "Z:" + channels.replace("/", "\\")
            wine = subprocess.Popen([os.path.join(HERE, "..", "scripts", "wine-run.sh"),
                                     os.path.join(args.wine_bin, "PlaylistMonitor.exe"), "--channels", dos,
                                     "--list", lists, "--events"], env=env, stdout=subprocess.DEVNULL,
                                    stderr=open(os.path.join(tmp, "wine.err"), "wb"), start_new_session=True)
            procs.append(wine)
            end = time.monotonic() + 300   # a new prefix is made first
            while time.monotonic() < end and wine.poll() is None:
                wmon, wserver = wine_pids(prefix)
                if wmon and wserver:
                    break
                time.sleep(0.5)
            if not (wmon and wserver):
                raise SystemExit("the Windows monitor did not start under Wine (see %s)" % os.path.join(tmp, "wine.err"))
            # The floor: bare Winsock status polls of the same systems at the same rhythm,
            # in a prefix of its own so that its wineserver is counted apart.
            fprefix = prefix + "-floor"
            span = args.rounds * 2 * (args.seconds + 4) + 60
            floor = subprocess.Popen([os.path.join(HERE, "..", "scripts", "wine-run.sh"),
                                      os.path.join(args.wine_bin, "poll_floor.exe"),
                                      ",".join("127.0.0.1:%d" % port for _, port, _ in sims), str(span)],
                                     env=dict(os.environ, KEL_WINEPREFIX=fprefix), stdout=subprocess.DEVNULL,
                                     stderr=open(os.path.join(tmp, "floor.err"), "wb"), start_new_session=True)
            procs.append(floor)
            end = time.monotonic() + 300
            while time.monotonic() < end and floor.poll() is None:
                ffloor, fserver = wine_pids(fprefix, b"poll_floor.exe")
                if ffloor and fserver:
                    break
                time.sleep(0.5)
            if not (ffloor and fserver):
                raise SystemExit("the Winsock floor did not start under Wine (see %s)" % os.path.join(tmp, "floor.err"))

        def churn():
            k = 0
            while not stop.is_set():
                t = time.monotonic()
                if busy.is_set():
                    k += 1
                    for i, (_, _, control) in enumerate(sims):
                        time.sleep(max(0, t + i / len(sims) - time.monotonic()))
                        command(control, ['change %d #1 title="BUSY %d"' % (n, k) for n in range(1, args.busy + 1)])
                stop.wait(max(0, 1.0 - (time.monotonic() - t)))
        threading.Thread(target=churn, daemon=True).start()
        time.sleep(8)   # every monitor connected and read its lists
        measured_from = time.monotonic()

        who = [("whole view", whole.pid), ("--events", plain.pid)]
        if args.wine:
            who += [("Windows --events", wmon), ("wineserver", wserver), ("floor", ffloor), ("floor's wineserver", fserver)]
        print("monitor_cost: %d systems x %d lists x %d events, busy: %d lists of each system change once a second; "
              "whole view = terminal %dx%d + --http with a stream client + --as-run" % (
                  args.systems, args.lists, args.events, args.busy, cols, rows))
        ratios = {"quiet": [], "busy": []}
        wine_ratios = {"quiet": [], "busy": []}
        server_ratios = {"quiet": [], "busy": []}
        floor_ratios = {"quiet": [], "busy": []}
        cpus = {("quiet", name): [] for name, _ in who}
        cpus.update({("busy", name): [] for name, _ in who})
        for r in range(args.rounds):
            for phase in ("quiet", "busy"):
                if phase == "busy":
                    busy.set()
                    time.sleep(1.5)
                recs = []
                if args.perf and phase == "busy" and r == 0:
                    # Both monitors over the same window: what the whole view adds is the
                    # difference of the two profiles.
                    for out, pid in ((args.perf, whole.pid), (args.perf + ".events", plain.pid)):
                        recs.append(subprocess.Popen(
                            ["perf", "record", "-e", "cpu-clock", "--call-graph", "dwarf,16384", "-F", str(args.perf_hz),
                             "-o", out, "-p", str(pid), "--", "sleep", str(args.seconds)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
                c0 = [cpu_seconds(pid) for _, pid in who]
                t0 = time.monotonic()
                time.sleep(args.seconds)
                for rec in recs:
                    rec.wait()
                c1 = [cpu_seconds(pid) for _, pid in who]
                span = time.monotonic() - t0
                busy.clear()
                pct = [100.0 * (b - a) / span for a, b in zip(c0, c1)]
                for (name, _), p in zip(who, pct):
                    cpus[(phase, name)].append(p)
                ratio = pct[0] / pct[1] if pct[1] > 0 else float("nan")
                ratios[phase].append(ratio)
                line = "  round %d %-5s: whole view %5.2f %%, --events %5.2f %% of a core, ratio %.2f" % (
                    r + 1, phase, pct[0], pct[1], ratio)
                if args.wine:
                    wine_ratios[phase].append(pct[2] / pct[1] if pct[1] > 0 else float("nan"))
                    server_ratios[phase].append(pct[3] / pct[1] if pct[1] > 0 else float("nan"))
                    floor_ratios[phase].append(pct[4] / pct[1] if pct[1] > 0 else float("nan"))
                    line += "; Windows --events %5.2f %% (%.2fx), wineserver %5.2f %% (%.2fx); floor %5.2f %% (%.2fx), its wineserver %5.2f %%" % (
                        pct[2], wine_ratios[phase][-1], pct[3], server_ratios[phase][-1], pct[4], floor_ratios[phase][-1], pct[5])
                print(line)
                sys.stdout.flush()
                time.sleep(1.5)   # the last changes drained before the next window

        def spread(values):
            return "%.2f (rounds %.2f-%.2f)" % (statistics.median(values), min(values), max(values))

        def cpu(phase, name):
            v = cpus[(phase, name)]
            return "%.2f %% (%.2f-%.2f)" % (statistics.median(v), min(v), max(v))
        def noise(values):
            # A ratio whose rounds reach 1.0 or fall below it tells no cost apart from the
            # rounds' own spread.
            if min(values) <= 1.0:
                return " (within the noise: the rounds reach 1.0)"
            return ""
        for phase, goal in (("quiet", 1.15), ("busy", 1.3)):
            print("monitor_cost: %-5s whole view %s, --events %s of a core; ratio %s%s, goal <= %.2f" % (
                phase, cpu(phase, "whole view"), cpu(phase, "--events"), spread(ratios[phase]),
                noise(ratios[phase]), goal))
        if args.wine:
            for phase in ("quiet", "busy"):
                print("monitor_cost: %-5s Windows --events under Wine %s, %s native --events (goal busy <= 1.5); "
                      "wineserver %s, %s native" % (phase, cpu(phase, "Windows --events"), spread(wine_ratios[phase]),
                                                    cpu(phase, "wineserver"), spread(server_ratios[phase])))
                print("monitor_cost: %-5s floor under Wine (bare Winsock status polls of the same systems at 33 ms) %s, "
                      "%s native --events; its wineserver %s" % (phase, cpu(phase, "floor"), spread(floor_ratios[phase]),
                                                                 cpu(phase, "floor's wineserver")))
        rw, rp = rss_kib(whole.pid), rss_kib(plain.pid)
        added = (rw - rp) / 1024 / args.systems
        # One reading of each: a difference within 3 % of either is not told apart.
        adds = ("adds %.2f MB a system" % added if abs(rw - rp) > 0.03 * max(rw, rp)
                else "adds nothing told apart (%+.2f MB a system, within 3 %% of either)" % added)
        print("monitor_cost: memory whole view %.1f MB (%.2f MB a system), --events %.1f MB (%.2f MB a system); "
              "the whole view %s (goal <= 0.5 MB a system)" % (
                  rw / 1024, rw / 1024 / args.systems, rp / 1024, rp / 1024 / args.systems, adds))
        if args.wine:
            rwin = rss_kib(wmon)
            print("monitor_cost: memory Windows --events under Wine %.1f MB (%.2f MB a system)" % (
                rwin / 1024, rwin / 1024 / args.systems))
        # The stream client is closed when it falls behind (a start's flood of notices);
        # closed during the windows, the whole view was measured without it part of the time.
        late = [t for t in stream["closed"] if t >= measured_from]
        print("monitor_cost: the terminal took %d bytes, the stream client %d messages (%d bytes); %s" % (
            drawn["bytes"], stream["messages"], stream["bytes"],
            "it was closed %d times before the windows and never during them" % len(stream["closed"]) if not late else
            "IT WAS CLOSED %d TIMES DURING THE WINDOWS (%d before): the whole view was measured without it part of "
            "the time" % (len(late), len(stream["closed"]) - len(late))))
    finally:
        stop.set()
        stop_processes(procs)
        for _, _, control in sims:
            try:
                command(control, ["quit"])
            except OSError:
                pass
        for p, _, _ in sims:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        # The prefix's wineserver ends by itself a few seconds after its last process.
        if not args.wine:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
