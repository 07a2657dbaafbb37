#!/usr/bin/env python3
"""The as-run log against LouthSim running the sample hour by its own clock.

    monitor_asrun_e2e.py --bin DIR [--wine RUNNER] [--scenario FILE]

The simulator runs the day: each event is on air from its on-air time for its
duration, so those are the true start and end on the simulator's clock. The monitor
sees a start or an end in the first status reading after it, and dates it with that
reading's clock: at F times real speed a reading every 33 ms is F x 33 ms of the
simulator's clock apart, so the logged times are late by up to about one reading (plus
the time the poll takes). They can also be a frame or so early: a poll reads the clock
with the list status, then the events, and the simulator decides an event's status
when it answers the second read. At real speed both come to a frame or two."""
import argparse
import csv
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import monitor_e2e as e2e

ARGS = None
FPS = 30


def frames(tc):
    h, m, rest = tc.split(":")
    s, f = rest.split(".")
    return ((int(h) * 60 + int(m)) * 60 + int(s)) * FPS + int(f)


def sim_clock(sim):
    # "ok clock 2002-11-14 18:00:01.12 ..." (the first line of show)
    reply = sim.command("clock")
    for word in reply.split():
        if word.count(":") == 2 and "." in word:
            return frames(word)
    raise AssertionError("no clock in %r" % reply)


class AsRunTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="monitor-asrun-")
        self.procs = []

    def tearDown(self):
        for p in reversed(self.procs):
            if isinstance(p, e2e.Simulator):
                p.stop()
            else:
                p.kill()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def run_hour(self, factor, start, until, lists):
        with open(ARGS.scenario) as f:
            scenario = f.read()
        s = e2e.Simulator(scenario, self.tmp, extra=["--clock", "accelerated", "--factor", str(factor),
                                                     "--start-time", "2002-11-14 " + start])
        self.procs.append(s)
        pattern = os.path.join(self.tmp, "asrun-%Y-%m-%d.csv")
        m = e2e.Monitor(["--louth", "127.0.0.1:%d" % s.port, "--list", lists, "--as-run", pattern, "--events"],
                        cwd=self.tmp)
        self.procs.append(m)
        added = m.out.wait_for(e2e.event_pred(event="EntryAdded"))
        self.assertIsNotNone(added, m.err.text())
        self.assertLess(frames(json.loads(added)["clock"].split()[1]), frames("18:00:00.00"),
                        "the monitor was not watching before the hour began")
        deadline = time.monotonic() + (frames(until) - frames(start)) / FPS / factor + e2e.WAIT
        while sim_clock(s) < frames(until):
            self.assertLess(time.monotonic(), deadline, "the simulator's clock did not reach " + until)
            time.sleep(0.2)
        m.interrupt()
        self.assertEqual(m.finish(), 0, m.err.text())
        path = os.path.join(self.tmp, "asrun-2002-11-14.csv")
        with open(path, newline="") as f:
            rows = list(csv.DictReader(f))
        return s, m, rows

    def check_rows(self, rows, expected, factor):
        """Every event once; start and end late by at most one reading or so, never early."""
        seen = {}
        for r in rows:
            key = (r["list"], r["id"], r["segment"])
            self.assertNotIn(key, seen, "logged twice: %r" % (key,))
            seen[key] = r
        self.assertEqual(sorted(seen), sorted(expected))
        # One reading is 33 ms plus the poll itself; allow for a busy machine. Early:
        # the time between the two reads of one poll (well under 2 ms).
        bound = int(factor * 0.25 * FPS) + 2
        early = int(factor * 0.002 * FPS) + 1
        worst = 0
        for key, (planned, duration, ended) in expected.items():
            r = seen[key]
            self.assertEqual(r["date"], "2002-11-14")
            self.assertEqual(r["ended"], ended, key)
            self.assertEqual(frames(r["end"]) - frames(r["start"]), frames(r["duration"]), key)
            if planned is None:
                continue
            self.assertEqual(r["planned"], planned, key)
            start_late = frames(r["start"]) - frames(planned)
            self.assertGreaterEqual(start_late, -early, "%r started before its time: %r" % (key, r))
            self.assertLessEqual(start_late, bound, "%r: %r" % (key, r))
            worst = max(worst, abs(start_late))
            if ended == "done":
                end_late = frames(r["end"]) - (frames(planned) + frames(duration))
                self.assertGreaterEqual(end_late, -early, "%r ended before its time: %r" % (key, r))
                self.assertLessEqual(end_late, bound, "%r: %r" % (key, r))
                worst = max(worst, abs(end_late))
        print("as-run at %gx: starts and ends at most %d frames off the simulator's (bounds -%d, +%d)" % (
            factor, worst, early, bound), file=sys.stderr)

    def test_the_sample_hour_at_sixty_times_real_speed(self):
        factor = 60
        # Five broadcast minutes (five seconds) before the hour, so that the monitor is
        # watching before the first event starts, even under Wine.
        s, m, rows = self.run_hour(factor, "17:55:00.00", "19:00:03.00", "1,2,3")
        expected = {
            ("Play List1", "N1800", "1"): ("18:00:00.00", "00:10:00.00", "done"),
            ("Play List1", "N1800", "2"): ("18:10:00.00", "00:05:00.00", "done"),
            ("Play List1", "WX1815", ""): ("18:15:00.00", "00:02:30.00", "done"),
            ("Play List1", "AD001-A", ""): ("18:17:30.00", "00:00:30.00", "done"),
            ("Play List1", "AD002-B", ""): ("18:18:00.00", "00:00:20.00", "done"),
            ("Play List1", "AD003", ""): ("18:18:20.00", "00:00:10.00", "done"),
            ("Play List1", "PROMO7", ""): ("18:18:30.00", "00:01:30.00", "done"),
            ("Play List1", "DOC0412/E4", "1"): ("18:20:00.00", "00:25:00.00", "done"),
            ("Play List1", "DOC0412/E4", "2"): ("18:45:00.00", "00:14:30.00", "done"),
            ("Play List1", "ID1859", ""): ("18:59:30.00", "00:00:30.00", "done"),
            ("Play List2", "KIDS101", "1"): ("18:00:00.00", "00:25:00.00", "done"),
            ("Play List2", "AD101", ""): ("18:25:00.00", "00:01:00.00", "done"),
            ("Play List2", "KIDS101", "2"): ("18:26:00.00", "00:24:00.00", "done"),
            ("Play List2", "MUS1850", ""): ("18:50:00.00", "00:10:00.00", "done"),
            # On air from its time, not before; still on air when the monitor stops, it
            # is logged as stopped then.
            ("Play List3", "LIVE1", ""): ("18:30:00.00", "01:00:00.00", "stopped"),
        }
        self.check_rows(rows, expected, factor)
        for r in rows:
            self.assertEqual(r["channel"], "127.0.0.1:%d" % s.port)

    def test_at_real_speed_a_start_and_an_end_are_within_a_few_frames(self):
        # The clock is moved to just before each change, then runs at real speed.
        with open(ARGS.scenario) as f:
            scenario = f.read()
        s = e2e.Simulator(scenario, self.tmp, extra=["--clock", "real", "--start-time", "2002-11-14 17:59:59.00"])
        self.procs.append(s)
        path = os.path.join(self.tmp, "asrun.csv")
        m = e2e.Monitor(["--louth", "127.0.0.1:%d" % s.port, "--list", "1", "--as-run", path, "--events"], cwd=self.tmp)
        self.procs.append(m)
        self.assertIsNotNone(m.out.wait_for(e2e.event_pred(event="EntryOnAir", id="N1800", segment=1)), m.err.text())
        self.assertTrue(s.command("clock set 18:09:59.00").startswith("ok"))
        self.assertIsNotNone(m.out.wait_for(e2e.event_pred(event="EntryOnAir", id="N1800", segment=2)), m.err.text())
        # Taken off air by hand: skipped, then the next one removed while it runs.
        self.assertTrue(s.command("status 1 #3 skipped").startswith("ok"))
        self.assertTrue(s.command("clock set 18:14:59.00").startswith("ok"))
        self.assertIsNotNone(m.out.wait_for(e2e.event_pred(id="WX1815", status="Running")), m.err.text())
        self.assertTrue(s.command("remove 1 WX1815").startswith("ok"))
        self.assertIsNotNone(m.out.wait_for(e2e.event_pred(event="EntryRemoved", id="WX1815")), m.err.text())
        # The link goes while the next one runs.
        self.assertTrue(s.command("clock set 18:17:29.00").startswith("ok"))
        self.assertIsNotNone(m.out.wait_for(e2e.event_pred(id="AD001-A", status="Running")), m.err.text())
        self.assertTrue(s.command("stall on").startswith("ok"))
        self.assertIsNotNone(m.out.wait_for(e2e.event_pred(event="LinkLost")), m.err.text())
        m.interrupt()
        self.assertEqual(m.finish(), 0, m.err.text())
        with open(path, newline="") as f:
            rows = {(r["id"], r["segment"]): r for r in csv.DictReader(f)}
        self.assertEqual(sorted(rows), [("AD001-A", ""), ("N1800", "1"), ("N1800", "2"), ("WX1815", "")])
        self.assertEqual([rows[k]["ended"] for k in sorted(rows)], ["link lost", "done", "skipped", "removed"])
        worst = 0
        for key, true_start in ((("N1800", "1"), "18:00:00.00"), (("N1800", "2"), "18:10:00.00"),
                                (("WX1815", ""), "18:15:00.00"), (("AD001-A", ""), "18:17:30.00")):
            late = frames(rows[key]["start"]) - frames(true_start)
            self.assertGreaterEqual(late, -1, rows[key])
            self.assertLessEqual(late, 8, rows[key])
            worst = max(worst, abs(late))
        late = frames(rows[("N1800", "1")]["end"]) - frames("18:10:00.00")
        self.assertGreaterEqual(late, -1)
        self.assertLessEqual(late, 8)
        worst = max(worst, abs(late))
        print("as-run at real speed: starts and ends at most %d frames off the simulator's" % worst, file=sys.stderr)


    def test_an_entry_on_air_through_an_outage_gets_a_row_again_when_the_link_returns(self):
        with open(ARGS.scenario) as f:
            scenario = f.read()
        s = e2e.Simulator(scenario, self.tmp, extra=["--clock", "real", "--start-time", "2002-11-14 18:17:29.00"])
        self.procs.append(s)
        path = os.path.join(self.tmp, "asrun.csv")
        m = e2e.Monitor(["--louth", "127.0.0.1:%d" % s.port, "--list", "1", "--as-run", path, "--events"], cwd=self.tmp)
        self.procs.append(m)
        self.assertIsNotNone(m.out.wait_for(e2e.event_pred(id="AD001-A", status="Running")), m.err.text())
        self.assertTrue(s.command("stall on").startswith("ok"))
        self.assertIsNotNone(m.out.wait_for(e2e.event_pred(event="LinkLost")), m.err.text())
        self.assertTrue(s.command("stall off").startswith("ok"))
        self.assertIsNotNone(m.out.wait_for(e2e.event_pred(event="LinkRestored")), m.err.text())
        time.sleep(1.0)
        m.interrupt()
        self.assertEqual(m.finish(), 0, m.err.text())
        with open(path, newline="") as f:
            rows = [r for r in csv.DictReader(f) if r["id"] == "AD001-A"]
        # The 30 s spot ran on through the outage: one row up to it, one from its end.
        self.assertEqual([r["ended"] for r in rows], ["link lost", "stopped"], rows)
        self.assertGreater(frames(rows[1]["start"]), frames(rows[0]["end"]), rows)
        self.assertLess(frames(rows[1]["start"]), frames("18:18:00.00"), rows)

    def test_an_event_on_air_across_midnight_is_one_row_in_the_file_of_its_day(self):
        scenario = """start 2002-11-14 23:59:58.00
clock real
run on
list 1 present "Late"
event 1 LATE 23:59:30.00 00:01:00.00 "LATE SHOW" seg=1 status=running
event 1 EARLY 00:10:00.00 00:00:30.00 "EARLY NEWS"
"""
        s = e2e.Simulator(scenario, self.tmp)
        self.procs.append(s)
        pattern = os.path.join(self.tmp, "asrun-%Y-%m-%d.csv")
        m = e2e.Monitor(["--louth", "127.0.0.1:%d" % s.port, "--list", "1", "--as-run", pattern, "--events"],
                        cwd=self.tmp)
        self.procs.append(m)
        self.assertIsNotNone(m.out.wait_for(e2e.event_pred(id="LATE", status="Running", date="2002-11-14")),
                             m.err.text())
        deadline = time.monotonic() + e2e.WAIT
        while sim_clock(s) > frames("12:00:00.00"):   # still the evening before
            self.assertLess(time.monotonic(), deadline, "the simulator's clock did not pass midnight")
            time.sleep(0.2)
        # Past midnight a change makes the list read again: the entry is reported anew,
        # dated the new day, and the old one taken away.
        self.assertTrue(s.command("change 1 EARLY title=\"EARLY NEWS 2\"").startswith("ok"))
        self.assertIsNotNone(m.out.wait_for(e2e.event_pred(id="LATE", date="2002-11-15")), m.err.text())
        self.assertTrue(s.command("status 1 LATE done").startswith("ok"))
        self.assertIsNotNone(m.out.wait_for(e2e.event_pred(id="LATE", status="Done")), m.err.text())
        m.interrupt()
        self.assertEqual(m.finish(), 0, m.err.text())
        with open(os.path.join(self.tmp, "asrun-2002-11-14.csv"), newline="") as f:
            rows = list(csv.DictReader(f))
        self.assertEqual(len(rows), 1, rows)
        r = rows[0]
        self.assertEqual((r["id"], r["date"], r["planned"], r["ended"]), ("LATE", "2002-11-14", "23:59:30.00", "done"))
        self.assertGreaterEqual(frames(r["start"]), frames("23:59:58.00"))
        self.assertLess(frames(r["end"]), frames("00:01:00.00"))
        self.assertEqual(frames(r["end"]) + 24 * 3600 * FPS - frames(r["start"]), frames(r["duration"]))
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "asrun-2002-11-15.csv")))

    def test_rows_the_file_cannot_take_are_kept_and_written_when_it_can(self):
        # Spots of two seconds, one after another, by the simulator's clock at real speed.
        scenario = "start 2002-11-14 17:59:59.00\nclock real\nrun on\nlist 1 present \"Spots\"\n" + "".join(
            'event 1 S%d 18:00:%02d.00 00:00:02.00 "SPOT %d"\n' % (n, 2 * n, n) for n in range(8))
        s = e2e.Simulator(scenario, self.tmp)
        self.procs.append(s)
        folder = os.path.join(self.tmp, "day")
        os.mkdir(folder)
        path = os.path.join(folder, "asrun.csv")
        log = os.path.join(self.tmp, "monitor.log")
        m = e2e.Monitor(["--louth", "127.0.0.1:%d" % s.port, "--list", "1", "--as-run", path, "--events",
                         "--log", log], cwd=self.tmp)
        self.procs.append(m)
        self.assertIsNotNone(m.out.wait_for(e2e.event_pred(id="S0", status="Running")), m.err.text())
        shutil.rmtree(folder)
        self.assertIsNotNone(m.err.wait_for(lambda l: "cannot write the as-run log" in l and "kept" in l),
                             m.err.text())
        self.assertIsNotNone(m.out.wait_for(e2e.event_pred(id="S3", status="Done")), m.err.text())
        os.mkdir(folder)
        self.assertIsNotNone(m.err.wait_for(lambda l: "is written again" in l), m.err.text())
        self.assertIsNotNone(m.out.wait_for(e2e.event_pred(id="S7", status="Done")), m.err.text())
        m.interrupt()
        self.assertEqual(m.finish(), 0, m.err.text())
        with open(path, newline="") as f:
            rows = list(csv.DictReader(f))
        ids = [r["id"] for r in rows]
        # Every row is there once, in order: none went with the folder.
        self.assertEqual(ids, ["S%d" % n for n in range(8)], rows)
        self.assertTrue(all(r["ended"] == "done" for r in rows), rows)
        with open(log) as f:
            text = f.read()
        self.assertIn("AsRunWriteFailed", text)
        self.assertIn("AsRunWritten", text)

    def test_a_file_replaced_at_the_path_gets_every_row_after_it_once(self):
        # Spots of two seconds by the simulator's clock at real speed; after every second
        # spot the file at the path is replaced another way, in the quiet between two rows.
        spots = 11
        scenario = "start 2002-11-14 17:59:59.00\nclock real\nrun on\nlist 1 present \"Spots\"\n" + "".join(
            'event 1 S%d 18:00:%02d.00 00:00:02.00 "SPOT %d"\n' % (n, 2 * n, n) for n in range(spots))
        s = e2e.Simulator(scenario, self.tmp)
        self.procs.append(s)
        path = os.path.join(self.tmp, "asrun.csv")
        m = e2e.Monitor(["--louth", "127.0.0.1:%d" % s.port, "--list", "1", "--as-run", path, "--events"],
                        cwd=self.tmp)
        self.procs.append(m)

        def ids_at(p):
            if not os.path.isfile(p):
                return []
            with open(p, newline="") as f:
                return [r["id"] for r in csv.DictReader(f)]

        def aired(n, expected):
            self.assertIsNotNone(m.out.wait_for(e2e.event_pred(id="S%d" % n, status="Done")), m.err.text())
            expected.append("S%d" % n)
            end = time.monotonic() + 3
            while ids_at(path) != expected and time.monotonic() < end:
                time.sleep(0.05)
            self.assertEqual(ids_at(path), expected, "S%d is not at the path once after the rows before it" % n)

        def editor(p):
            with open(p, "rb") as f:
                text = f.read()
            with open(p + ".swp", "wb") as f:
                f.write(text)
            os.replace(p + ".swp", p)

        def cp_mv(p):
            subprocess.run(["cp", p, p + ".copy"], check=True)
            subprocess.run(["mv", p + ".copy", p], check=True)

        def rotate(p):
            os.rename(p, p + ".1")
            open(p, "wb").close()

        def folder(p):
            os.remove(p)
            os.mkdir(p)

        ways = [("an editor's save", editor), ("cp and mv", cp_mv), ("rotation", rotate),
                ("a folder in its place", folder)]
        expected = []
        aired(0, expected)
        n = 1
        for name, replace in ways:
            aired(n, expected)
            before = list(expected)
            replace(path)
            expected = ids_at(path)
            if name == "rotation":
                self.assertEqual(ids_at(path + ".1"), before, "the rotated file holds the rows before it")
            if name == "a folder in its place":
                # The rows are kept while the folder is there and go to the file made at
                # the path once it is gone: the last way, to the last spot.
                self.assertIsNotNone(m.err.wait_for(lambda l: "cannot write the as-run log" in l and "kept" in l),
                                     m.err.text())
                self.assertIsNotNone(m.out.wait_for(e2e.event_pred(id="S%d" % (n + 1), status="Done")),
                                     m.err.text())
                os.rmdir(path)
                self.assertIsNotNone(m.err.wait_for(lambda l: "is written again" in l), m.err.text())
                expected = []
                for k in range(n + 1, spots - 1):
                    expected.append("S%d" % k)
                aired(spots - 1, expected)
            else:
                n += 1
                aired(n, expected)
                n += 1
            with open(path, newline="") as f:
                self.assertEqual(f.readline(), "date,channel,list,id,title,segment,planned,start,end,duration,ended\r\n",
                                 name)
        m.interrupt()
        self.assertEqual(m.finish(), 0, m.err.text())

    def test_titles_in_code_page_1252_reach_the_json_and_the_csv_as_their_letters(self):
        # The automation side writes code page 1252: E9 is e acute, DF sharp s, 80 the euro sign.
        scenario = b"start 2002-11-14 18:00:00.00\nclock real\nrun off\nlist 1 present \"Caf\xe9\"\n" \
                   b"event 1 CAFE 18:00:00.00 00:10:00.00 \"CAF\xc9 \xe9\xe4\xdf \x80\"\n"
        with open(os.path.join(self.tmp, "cp1252.scn"), "wb") as f:
            f.write(scenario)
        s = e2e.Simulator("", self.tmp, extra=["--scenario", os.path.join(self.tmp, "cp1252.scn")])
        self.procs.append(s)
        path = os.path.join(self.tmp, "asrun.csv")
        m = e2e.Monitor(["--louth", "127.0.0.1:%d" % s.port, "--list", "1", "--as-run", path, "--events"], cwd=self.tmp)
        self.procs.append(m)
        title = "CAF\u00c9 \u00e9\u00e4\u00df \u20ac"
        self.assertIsNotNone(m.out.wait_for(e2e.event_pred(event="EntryAdded", id="CAFE", title=title)), m.out.text())
        self.assertTrue(s.command("status 1 CAFE running").startswith("ok"))
        self.assertIsNotNone(m.out.wait_for(e2e.event_pred(id="CAFE", status="Running")), m.err.text())
        self.assertTrue(s.command("status 1 CAFE done").startswith("ok"))
        self.assertIsNotNone(m.out.wait_for(e2e.event_pred(id="CAFE", status="Done")), m.err.text())
        m.interrupt()
        self.assertEqual(m.finish(), 0, m.err.text())
        with open(path, newline="", encoding="utf-8") as f:
            rows = list(csv.DictReader(f))
        self.assertEqual([(r["id"], r["title"]) for r in rows], [("CAFE", title)])


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--wine")
    parser.add_argument("--scenario", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                                           "LouthSim", "scenarios", "sample-hour.scn"))
    ARGS, rest = parser.parse_known_args()
    ARGS.bin = os.path.abspath(ARGS.bin)
    e2e.ARGS = ARGS
    if ARGS.wine:
        ARGS.wine = os.path.abspath(ARGS.wine)
        base = os.environ.get("KEL_WINEPREFIX") or "/tmp/kel-wine-%d" % os.getuid()
        os.environ["KEL_WINEPREFIX"] = base + "-asrun"
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
