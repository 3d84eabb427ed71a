"""The worker's long-poll against the emulator's request log: the request,
the spacing of quick and of held calls, and a service that is down."""
import re
import time
import unittest

from harness import E2ECase


class WorkerPoll(E2ECase):
    def sleeps(self, since, sig):
        return [e for e in self.requests(since, "sleep") if (e.get("body") or {}).get("device_sig_b64") == sig]

    def wait_sleeps(self, since, sig, n, timeout):
        deadline = time.monotonic() + timeout
        while True:
            got = self.sleeps(since, sig)
            if len(got) >= n or time.monotonic() > deadline:
                return got
            time.sleep(0.5)

    def test_quick_returns_are_spaced_out(self):
        a, _ = self.pair()
        sig = self.account["device_sig_b64"]
        self.svc.admin("POST", "/_admin/knobs", {"sleep_hold_s": 0})
        self.addCleanup(self.svc.admin, "POST", "/_admin/knobs", {"sleep_hold_s": 15})
        seq = self.svc.last_seq()
        w = self.worker(a)
        calls = self.wait_sleeps(seq, sig, 9, 180)
        self.assertGreaterEqual(len(calls), 9, w.log()[-3000:])
        histid = int(a.run("shm", "get", "lasthistid").stdout.split("=")[1])
        for e in calls:
            self.assertEqual("1", e["query"].get("ispollcmd"))
            self.assertEqual(sig, e["body"]["device_sig_b64"])
        self.assertEqual(histid, calls[-1]["body"]["last_hist_id"])
        # The ring starts at 10 s: seven calls 1 s apart bring its average
        # below 9 s, and the calls after that are 10 s apart.
        gaps = [b["t"] - a_["t"] for a_, b in zip(calls, calls[1:])]
        self.assertTrue(all(g <= 2 for g in gaps[:6]), gaps)
        self.assertTrue(all(9 <= g <= 12 for g in gaps[6:8]), gaps)

    def test_held_calls_follow_each_other(self):
        a, _ = self.pair()
        sig = self.account["device_sig_b64"]
        self.svc.admin("POST", "/_admin/knobs", {"sleep_hold_s": 4})
        self.addCleanup(self.svc.admin, "POST", "/_admin/knobs", {"sleep_hold_s": 15})
        seq = self.svc.last_seq()
        w = self.worker(a)
        calls = self.wait_sleeps(seq, sig, 5, 180)
        self.assertGreaterEqual(len(calls), 5, w.log()[-3000:])
        # Each held 4 s, the next one 1 s after the return: 5 s from end to end.
        held = [e for e in calls[1:] if e["ms"] >= 3500]
        self.assertGreaterEqual(len(held), 3, calls)
        gaps = [b["t"] - a_["t"] for a_, b in zip(calls[1:], calls[2:])]
        self.assertTrue(all(4 <= g <= 7 for g in gaps), gaps)

    def test_service_down_keeps_the_worker_running_in_bounded_memory(self):
        a, _ = self.pair()
        sig = self.account["device_sig_b64"]
        seq = self.svc.last_seq()
        w = self.worker(a, ZELVO_TEST_POLL_SPACING_MS=1)
        # The hosts go down once the worker is in step and long-polling: a
        # worker still in its first sync on a loaded machine retries that with
        # its own, far longer back-off, and the count below would crawl.
        self.assertTrue(self.wait_sleeps(seq, sig, 1, 300), w.log()[-3000:])
        for label in ("api1", "api2"):
            self.svc.admin("POST", f"/_admin/hosts/{label}", {"up": False})
            self.addCleanup(self.svc.admin, "POST", f"/_admin/hosts/{label}", {"up": True})
        # Each failed call tries both API hosts; each try logs its failure.
        failed = re.compile(r"net_curl_perform\(curl, &res, &t, progfunc, progdata, mp\) failed")
        # The baseline once the worker has been failing for a while: its
        # threads' first failures grow the heap to a plateau (sooner or later
        # on a loaded machine); a leak grows it with every call after that.
        mark = len(w.log())
        deadline = time.monotonic() + 600
        while len(failed.findall(w.log(), mark)) < 2 * 500 and time.monotonic() < deadline:
            time.sleep(1)
        first, start = w.rss_kib(), len(w.log())
        deadline = time.monotonic() + 600
        while len(failed.findall(w.log(), start)) < 2 * 1000 and time.monotonic() < deadline:
            time.sleep(1)
        text = w.log()
        tries = len(failed.findall(text, start))
        self.assertGreaterEqual(tries, 2 * 1000, text[-3000:])
        last = w.rss_kib()
        self.assertTrue(w.alive())
        self.assertLess(last - first, 2048, (first, last, tries))


if __name__ == "__main__":
    unittest.main()
