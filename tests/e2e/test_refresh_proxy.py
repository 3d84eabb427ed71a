"""The refresh helper's proxy step through the emulator's CONNECT proxy
when the task host cannot be reached directly, and back to no proxy when it
can."""
import time
import unittest

from harness import E2ECase
from refresh_support import Refresh


class RefreshProxy(E2ECase):
    SERVICE_ARGS = ("--proxy",)

    def test_proxy_step_through_the_system_proxy(self):
        a, _ = self.pair()
        a.run("opt-set", "refreshmaxsleep", "25")
        proxy = f"http://127.0.0.1:{self.svc.ready['hosts']['proxy']}"
        a.run("shm", "set", "autoproxyurl", "http://stale:1")
        # One task host: the drop below then meets the direct test alone.
        r = Refresh(a, https_proxy=proxy,
                    OVERRIDE_taskbaseurl=f"https://127.0.0.1:{self.svc.ready['hosts']['api1']}/api.php?command=")
        self.addCleanup(r.stop)

        def cache():
            return a.run("shm", "get", "autoproxyurl").stdout.strip().partition("=")[2]

        def wait_cache(want, timeout):
            deadline = time.monotonic() + timeout
            while cache() != want and time.monotonic() < deadline:
                time.sleep(0.2)
            return cache()

        self.assertEqual("", wait_cache("", 120), r.log()[-3000:])
        seq = self.svc.last_seq()
        # The direct test's request on the kept connection and libcurl's
        # one retry on a fresh one are dropped; the test through the proxy
        # that follows passes.
        self.svc.fault(command="testtask", action="drop", count=2)
        self.assertEqual(proxy, wait_cache(proxy, 120), r.log()[-3000:])
        self.assertTrue(any(e["host"] == "proxy" for e in self.requests(seq)))
        self.assertEqual("", wait_cache("", 120), r.log()[-3000:])



if __name__ == "__main__":
    unittest.main()
