"""A running sync worker that dies of SIGSEGV leaves its crash report in
the user's Logs folder and ends as the signal ends it, and no core file."""
import os
import re
import resource
import signal
import sys
import time
import unittest

from harness import STEP_POLL_FIRST, STEP_POLL_MAX, E2ECase

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "py"))
from pollwait import poll_pause  # noqa: E402
from proberun import children  # noqa: E402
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

    def test_no_core_file_anywhere_under_the_client(self):
        """Cores on, with the kernel's relative pattern: a SIGSEGV to the
        thumbnail helper and then to the worker leaves no core file in the
        sync folder (nor elsewhere in the client's home), since a core holds
        the account's keys."""
        a, _ = self.pair()
        a.write("pic.txt", b"something to sync")
        soft, hard = resource.getrlimit(resource.RLIMIT_CORE)
        resource.setrlimit(resource.RLIMIT_CORE, (hard, hard))
        try:
            w = a.start_worker()
        finally:
            resource.setrlimit(resource.RLIMIT_CORE, (soft, hard))
        self.addCleanup(w.stop)
        deadline = time.monotonic() + 120
        pause = STEP_POLL_FIRST
        while not w.in_step() and time.monotonic() < deadline:
            pause = poll_pause(pause, deadline, STEP_POLL_MAX)
        self.assertTrue(w.in_step(), w.log()[-3000:])
        with open(f"/proc/{w.pid}/limits") as f:
            core = [line for line in f if line.startswith("Max core file size")]
        self.assertEqual(["0", "0"], core[0].split()[4:6], core)
        helper = []

        def thumbnail_helper():
            # By its command line: the worker may have other short-lived
            # children at this moment.
            helper[:] = []
            for pid in children(w.pid, live=True):
                try:
                    with open(f"/proc/{pid}/cmdline", "rb") as f:
                        if b"\0zelvo-thumbnailmaker.exe\0" in f.read():
                            helper.append(pid)
                except OSError:
                    pass
            return len(helper) == 1
        deadline = time.monotonic() + 60
        while not thumbnail_helper() and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(1, len(helper), children(w.pid))
        os.kill(helper[0], signal.SIGSEGV)
        deadline = time.monotonic() + 60
        while helper[0] in children(w.pid, live=True) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertNotIn(helper[0], children(w.pid, live=True))
        os.kill(w.pid, signal.SIGSEGV)
        self.assertEqual(-signal.SIGSEGV, w.wait_exit(60))
        reports = os.listdir(os.path.join(a.env["XDG_DATA_HOME"], "Logs", "DiagnosticReports"))
        for who, pid in (("thumbnailmaker", helper[0]), ("worker", w.pid)):
            self.assertTrue([n for n in reports if n.startswith(f"zelvo-{who}-") and n.endswith(f"-{pid}.crash")],
                            reports)
        cores = []
        for top in {a.home, a.sync, a.env["XDG_DATA_HOME"]}:
            for dirpath, _, files in os.walk(top):
                cores += [os.path.join(dirpath, n) for n in files if re.fullmatch(r"core(\..*)?", n)]
        self.assertEqual([], cores)


if __name__ == "__main__":
    unittest.main()
