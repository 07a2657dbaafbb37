#!/usr/bin/env python3
"""/metrics scraped by a real Prometheus (Debian's, on a free loopback port): the
monitor's exposition passes `promtool check metrics`, and a channel whose automation
system stalls has kelatmn_channel_up at 0 in Prometheus within 15 s.

    monitor_prometheus_e2e.py --bin DIR --prometheus PROMETHEUS --promtool PROMTOOL"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import monitor_e2e as e2e  # noqa: E402  (its simulator and monitor helpers)

ARGS = None


def get(url, host=None):
    req = urllib.request.Request(url, headers={"Host": host} if host else {})
    with urllib.request.urlopen(req, timeout=5) as r:
        return r.status, r.headers.get("Content-Type", ""), r.read().decode()


class PrometheusTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="kel-prometheus-")
        self.procs = []

    def tearDown(self):
        for stop in reversed(self.procs):
            stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def until(self, what, pred, timeout):
        end = time.monotonic() + timeout
        last = None
        while time.monotonic() < end:
            try:
                value = pred()
                if value is not None:
                    return value
            except OSError as e:
                last = e
            time.sleep(0.2)
        self.fail("%s within %d s (%s)" % (what, timeout, last))

    def query(self, port, expr):
        _, _, body = get("http://127.0.0.1:%d/api/v1/query?%s" % (port, urllib.parse.urlencode({"query": expr})))
        return json.loads(body)["data"]["result"]

    def test_a_stalled_channel_is_not_up_in_prometheus_within_15_s(self):
        sim = e2e.Simulator(e2e.LIVE_SCENARIO, self.tmp)
        self.procs.append(sim.stop)
        web = e2e.free_port()
        m = e2e.Monitor(["--louth", "127.0.0.1:%d" % sim.port, "--list", "1", "--http", "127.0.0.1:%d" % web,
                         "--events"])
        self.procs.append(m.kill)
        url = "http://127.0.0.1:%d/metrics" % web

        # The exposition as the monitor serves it, once its channel is up.
        def up_text():
            status, ctype, body = get(url)
            return (ctype, body) if status == 200 and "kelatmn_channel_up{" in body and "} 1\n" in body else None
        ctype, text = self.until("the channel up on /metrics", up_text, 60)
        self.assertEqual(ctype, "text/plain; version=0.0.4; charset=utf-8")
        check = subprocess.run([ARGS.promtool, "check", "metrics"], input=text, capture_output=True, text=True)
        self.assertEqual(check.returncode, 0, "promtool check metrics:\n" + check.stdout + check.stderr + "\n" + text)
        # Under the web server's Host check, as the page is.
        with self.assertRaises(urllib.error.HTTPError) as refused:
            get(url, host="rebound.example")
        self.assertEqual(refused.exception.code, 421)

        # Prometheus scraping it each second.
        port = e2e.free_port()
        config = os.path.join(self.tmp, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                    "scrape_configs:\n  - job_name: kelatmn\n    static_configs:\n"
                    "      - targets: ['127.0.0.1:%d']\n" % web)
        prom = subprocess.Popen([ARGS.prometheus, "--config.file=" + config,
                                 "--storage.tsdb.path=" + os.path.join(self.tmp, "data"),
                                 "--web.listen-address=127.0.0.1:%d" % port],
                                stdout=subprocess.DEVNULL, stderr=open(os.path.join(self.tmp, "prom.log"), "w"))

        def stop_prom():
            prom.terminate()
            try:
                prom.wait(timeout=30)
            except subprocess.TimeoutExpired:
                prom.kill()
                prom.wait()
        self.procs.append(stop_prom)

        def value():
            r = self.query(port, "kelatmn_channel_up")
            return r[0]["value"][1] if r else None
        self.assertEqual(self.until("Prometheus scraping the monitor", value, 90), "1")

        sim.command("stall on")
        stalled = time.monotonic()
        self.until("kelatmn_channel_up at 0", lambda: True if value() == "0" else None, 15)
        print("kelatmn_channel_up went to 0 in Prometheus %.1f s after the stall" % (time.monotonic() - stalled))
        state = self.query(port, 'kelatmn_channel_link_state == 1')
        self.assertEqual([s["metric"]["state"] for s in state], ["stalled"])
        m.interrupt()
        self.assertEqual(m.finish(), 0)


if __name__ == "__main__":
    p = argparse.ArgumentParser()
    p.add_argument("--bin", required=True)
    p.add_argument("--prometheus", required=True)
    p.add_argument("--promtool", required=True)
    ARGS, rest = p.parse_known_args()
    e2e.ARGS = argparse.Namespace(bin=ARGS.bin, wine=None)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
