#!/usr/bin/env python3
"""Instructions a record of the re-read and of its lean reference, counted by callgrind.

Runs build/release/bin/bench_louth's BM_Reread16x44VsLean under valgrind's callgrind
twice, for two run lengths, and reads from each the instructions spent in the product's
poll (HarrisConnection::Poll) and in the lean one (lean::Poller::Poll), with everything
they call, and how often the benchmark called them.  Each run reads every list once
before it measures (every record added) and then re-reads it per iteration; the two
runs give two equations in those two costs, so the first reading drops out.  A
re-read is 16 lists of 44 records; the figures are per record.

Instruction counts do not move with the machine's load, so the figure holds on a shared
machine where times do not; the two sides run the same vendor stub, sink and buffers.

    bench/reread_instructions.py [--build build/release] [--times 0.01,0.05]
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

RECORDS = 16 * 44
BENCH = "BM_Reread16x44VsLean"
SIDES = {"product": "HarrisConnection::Poll()", "lean": "lean::Poller::Poll()"}


def callgrind(binary, min_time, out):
    cmd = ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out, binary,
           "--benchmark_filter=^" + BENCH + "/", "--benchmark_min_time=%s" % min_time]
    r = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if r.returncode != 0:
        sys.exit("reread_instructions: callgrind run failed:\n" + r.stderr[-2000:])
    text = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--tree=caller", out],
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, check=True).stdout
    return text


CALLER = re.compile(r"^\s*([\d,]+) \([^)]*\)\s+<\s+\S*?:(.*?) \((\d+)x\)")
SELF = re.compile(r"^\s*([\d,]+) \([^)]*\)\s+\*\s+\S*?:(.*?) \[")


def arcs(text):
    """For each function, its callers: {callee: {caller: (inclusive Ir, calls)}}."""
    result = {}
    pending = []
    for line in text.splitlines():
        m = CALLER.match(line)
        if m:
            pending.append((m.group(2).strip(), int(m.group(1).replace(",", "")), int(m.group(3))))
            continue
        m = SELF.match(line)
        if m:
            callee = m.group(2).strip()
            d = result.setdefault(callee, {})
            for caller, ir, calls in pending:
                old = d.get(caller, (0, 0))
                d[caller] = (old[0] + ir, old[1] + calls)
            pending = []
            continue
        if not line.strip():
            pending = []
    return result


def figures(text):
    a = arcs(text)
    bench = [f for f in a if f.endswith(BENCH + "(benchmark::State&)")]
    if not bench:
        sys.exit("reread_instructions: no %s in the profile" % BENCH)
    invocations = sum(calls for _, calls in a[bench[0]].values())
    out = {"invocations": invocations}
    for side, fn in SIDES.items():
        ir, calls = a.get(fn, {}).get(bench[0], (0, 0))
        if calls == 0:
            sys.exit("reread_instructions: %s is not called out of line by %s" % (fn, BENCH))
        out[side] = (ir, calls)
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build",
                                                  "release"))
    ap.add_argument("--times", default="0.01,0.05", help="the two --benchmark_min_time values")
    args = ap.parse_args()
    binary = os.path.join(args.build, "bin", "bench_louth")
    times = args.times.split(",")
    with tempfile.TemporaryDirectory(prefix="reread_instr_") as d:
        runs = [figures(callgrind(binary, t, os.path.join(d, "cg%d.out" % i))) for i, t in enumerate(times)]
    per = {}
    for side in SIDES:
        # ir = first * s + reread * (calls - s), for both runs.
        (i1, c1), (i2, c2) = runs[0][side], runs[1][side]
        s1, s2 = runs[0]["invocations"], runs[1]["invocations"]
        n1, n2 = c1 - s1, c2 - s2
        det = s1 * n2 - s2 * n1
        if det == 0 or n1 <= 0 or n2 <= 0:
            sys.exit("reread_instructions: the two runs did not differ in length; give other --times")
        reread = (s1 * i2 - s2 * i1) / det
        first = (i1 * n2 - i2 * n1) / det
        per[side] = (reread / RECORDS, first / RECORDS, n1, n2)
    p, l = per["product"], per["lean"]
    print("reread_instructions: product=%.1f lean=%.1f ratio=%.3f instructions a record"
          " (re-reads of %d records; %d and %d of them per side; first readings %.0f and %.0f a record)"
          % (p[0], l[0], p[0] / l[0], RECORDS, p[2], p[3], p[1], l[1]))


if __name__ == "__main__":
    main()
