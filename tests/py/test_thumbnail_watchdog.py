"""The thumbnail helper's watchdog at its real limit: a request whose file
never opens (a FIFO nobody writes) ends the helper with exit status 2 one
minute after the request."""
import os
import subprocess
import time
import unittest

from proberun import ProbeCase
from test_thumbnail_helper import CMD, Helper


class Watchdog(ProbeCase):
    PROBE_TIMEOUT = 120

    def test_hanging_request_ends_the_helper(self):
        sync = os.path.join(self.base, "sync")
        os.makedirs(sync)
        os.mkfifo(os.path.join(sync, "slow.jpg"))
        self.env.update(OVERRIDE_isready="1", OVERRIDE_sharedfolder=sync)
        h = Helper(self.env)
        self.addCleanup(h.stop)
        h.send(CMD, b"slow.jpg\0")
        asked = time.monotonic()
        try:
            # Several times the watchdog's minute: only a helper that never
            # ends fails here.
            status = h.p.wait(timeout=300)
        except subprocess.TimeoutExpired:
            self.fail("the helper still runs 300 s after a request that never opens")
        took = time.monotonic() - asked
        # Status 2 and the log line are the watchdog's alone: the helper
        # was ended by it, not by its request.
        self.assertEqual(2, status)
        self.assertGreater(took, 59.5)
        self.assertEqual(b"", h.p.stdout.read())
        with open(os.path.join(self.base, "logs", "zelvo-thumbnailmaker.log"), errors="replace") as f:
            self.assertIn("Thumbnail creation timeout exceeded, killing helper!", f.read())


if __name__ == "__main__":
    unittest.main()
