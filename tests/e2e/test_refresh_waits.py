"""The refresh helper's wait between rounds, measured on the emulator's
record of each device's refresh requests, with three helpers side by side
(one account each): the maximum rounded up to the 5 s step, the full wait
without a new history position, the early end once the worker publishes
one; and the proxy step of every 5 s of the wait."""
import threading
import time
import unittest

from harness import E2ECase
from refresh_support import Refresh


class RoundClock:
    """Polls the emulator's last refresh record of one device and keeps the
    (monotonic) time at which each new request showed up."""

    def __init__(self, svc, device_id):
        self.svc, self.device_id = svc, device_id
        self.times = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        last = None
        while not self._stop.is_set():
            rec = self.svc.admin("GET", f"/_admin/refresh/last?device_id={self.device_id}")["refresh"]
            if rec and (last is None or rec.get("t") != last):
                self.times.append(time.monotonic())
                last = rec.get("t")
            self._stop.wait(0.2)

    def wait_rounds(self, n, timeout):
        deadline = time.monotonic() + timeout
        while len(self.times) < n and time.monotonic() < deadline:
            time.sleep(0.1)
        return len(self.times) >= n

    def gaps(self):
        return [b - a for a, b in zip(self.times, self.times[1:])]

    def stop(self):
        self._stop.set()
        self._thread.join()


class RefreshWaits(E2ECase):
    def helper(self, opts, **env):
        a, _ = self.pair()
        for k, v in opts.items():
            a.run("opt-set", k, str(v))
        clock = RoundClock(self.svc, self.account["device_id"])
        self.addCleanup(clock.stop)
        r = Refresh(a, **env)
        self.addCleanup(r.stop)
        return a, r, clock

    def test_waits_between_rounds(self):
        # Not a multiple of 5: rounded up to 10 s.
        a, ra, short = self.helper({"refreshmaxsleep": 7})
        a.run("shm", "set", "autoproxyurl", "http://stale:1")
        b, rb, full = self.helper({"refreshminsleep": 5, "refreshmaxsleep": 25})
        c, rc, early = self.helper({"refreshminsleep": 5, "refreshmaxsleep": 25})
        start_seq = self.svc.last_seq()
        self.assertTrue(early.wait_rounds(1, 60), rc.log()[-3000:])
        # The worker publishes a new history position after the first round.
        c.run("shm", "set", "lasthistid", "4242")
        for clock, r in ((short, ra), (full, rb), (early, rc)):
            self.assertTrue(clock.wait_rounds(2, 60), r.log()[-3000:])
        self.assertTrue(short.wait_rounds(3, 30), ra.log()[-3000:])
        # Generous bounds: each round itself takes a moment on a loaded machine.
        for gap in short.gaps():
            self.assertTrue(9 <= gap <= 16, short.gaps())
        self.assertTrue(24 <= full.gaps()[0] <= 32, full.gaps())
        self.assertTrue(14 <= early.gaps()[0] <= 22, early.gaps())

        # The proxy step: the task host is tested directly every 5 s, and
        # the stale cached proxy is replaced by "" (none needed).
        self.assertEqual("", a.run("shm", "get", "autoproxyurl").stdout.strip().partition("=")[2])
        tests = [e["t"] for e in self.requests(start_seq, "testtask")]
        self.assertGreaterEqual(len(tests), 6)
        for r in (ra, rb, rc):
            self.assertTrue(r.alive())


if __name__ == "__main__":
    unittest.main()
