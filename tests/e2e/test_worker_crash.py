"""A running sync worker that dies of SIGSEGV leaves its crash report in
the user's Logs folder and ends as the signal ends it."""
import os
import re
import signal
import sys
import unittest

from harness import E2ECase

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "py"))
from test_facade_reports_probe import sanitized  # noqa: E402


@unittest.skipIf(sanitized(), "a sanitizer handles the crash signals")
class WorkerCrash(E2ECase):
    def test_segfault_leaves_a_worker_report(self):
        a, _ = self.pair()
        w = a.start_worker()
        self.addCleanup(w.stop)
        self.assertIsNotNone(w.wait_log(r"sharedfolder = ", 60), w.log()[-3000:])
        os.kill(w.pid, signal.SIGSEGV)
        self.assertEqual(-signal.SIGSEGV, w.wait_exit(30))
        d = os.path.join(a.env["XDG_DATA_HOME"], "Logs", "DiagnosticReports")
        names = [n for n in os.listdir(d) if re.fullmatch(rf"zelvo-worker-\d{{8}}-\d{{6}}-{w.pid}\.crash", n)]
        self.assertEqual(1, len(names), os.listdir(d))
        with open(os.path.join(d, names[0])) as f:
            text = f.read()
        self.assertIn("program worker\n", text)
        self.assertIn("signal 11 (SIGSEGV)\n", text)
        for secret in (a.prefs.get("metakey"), a.prefs.get("privkey")):
            if secret:
                self.assertNotIn(secret[:24], text)


if __name__ == "__main__":
    unittest.main()
