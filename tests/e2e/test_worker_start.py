"""The sync worker as a process against the emulator: its start (readiness,
single instance, the wait for the stored keys, the nice value, the dirty
markers) and its loop (the idle timer, a settings write, a vanished sync
folder)."""
import os
import re
import shutil
import time
import unittest

from harness import E2ECase

STATE_VERBOSE = 0x400
TRACE_VERBOSE = 0x1


class WorkerStart(E2ECase):
    def test_not_ready_worker_takes_no_lock(self):
        a, _ = self.pair()
        a.run("opt-set", "isready", "0")
        w = self.worker(a)
        self.assertEqual(1, w.wait_exit(60))
        self.assertIn("cfg database has not been initialized", w.log())
        self.assertFalse(os.path.exists(os.path.join(a.logs, "worker.lock")))

    def test_start_wait_loop_and_end(self):
        a, _ = self.pair()
        a.run("opt-set", "verbose", str(STATE_VERBOSE | TRACE_VERBOSE))
        # The internal key cannot be had: its command fails and the
        # emergency host is down. The worker waits, retrying every 5 s.
        self.svc.fault(command="getintkey", action="drop", count=-1)
        self.svc.admin("POST", "/_admin/hosts/emerg", {"up": False})
        self.addCleanup(self.svc.admin, "POST", "/_admin/hosts/emerg", {"up": True})
        # Temporary files of earlier writes killed before their rename: the
        # worker's own go, a young one of the shared message file stays.
        os.makedirs(a.logs, exist_ok=True)
        left = {"excludeditems.txtAb3xZ9": 0, "message.txtQw12Er": 3600, "message.txtYo0ng1": 0}
        for name, age in left.items():
            with open(os.path.join(a.logs, name), "w") as f:
                f.write("x")
            os.utime(os.path.join(a.logs, name), (time.time() - age,) * 2)
        seq = self.svc.last_seq()
        w = self.worker(a)
        # One attempt asks every API host in turn (requests close together);
        # waited for until the emulator has seen a second one.
        deadline = time.monotonic() + 120
        while True:
            attempts, last = [], None
            for e in self.requests(seq, "getintkey"):
                if last is None or e["t"] - last > 2:
                    attempts.append(e["t"])
                last = e["t"]
            if len(attempts) >= 2 or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        self.assertGreaterEqual(len(attempts), 2, w.log()[-3000:])
        # The leftovers went once the worker held its lock, before asking for keys.
        self.assertEqual(["message.txtYo0ng1"], sorted(n for n in os.listdir(a.logs) if n in left))
        self.assertTrue(w.alive())
        self.assertNotIn("sharedfolder = ", w.log())
        self.assertTrue(all(4 <= b - a_ for a_, b in zip(attempts, attempts[1:])), attempts)
        # Not known until the first reconcile pass.
        self.assertEqual({"localdirty": "-1", "remotedirty": "-1"}, w.shm("localdirty", "remotedirty"))
        # The wait reloads the settings only when another process stamped a change.
        self.assertNotIn("reloading options", w.log())
        a.run("opt-set", "updatetime", "1234567")
        self.assertIsNotNone(w.wait_log(r"updatetime 1234567 differs from -?\d+: reloading options", 120),
                             w.log()[-3000:])
        # Cleared: the same process reaches the loop.
        self.svc.admin("DELETE", "/_admin/faults")
        self.svc.admin("POST", "/_admin/hosts/emerg", {"up": True})
        self.assertIsNotNone(w.wait_log(r"sharedfolder = " + re.escape(a.sync), 120), w.log()[-3000:])
        self.assertIsNotNone(w.wait_log(r"waking up due to timer", 120), w.log()[-3000:])

        # Every thread at the nice value, the loop's threads included.
        nice = w.threads_nice()
        self.assertGreater(len(nice), 3)
        self.assertEqual({10}, set(nice))

        # A second worker of the same log directory refuses to run.
        second = self.worker(a)
        self.assertEqual(1, second.wait_exit(60))
        self.assertIn('util_lockfile_grab("zelvo-worker", iv.defaults->workerlockfile, &held, mp) failed', w.log())
        self.assertIn("Another zelvo-worker process is running (", w.log())
        with open(second.out_path, errors="replace") as f:
            self.assertIn("zelvo-worker.exe: another sync worker is already running with this configuration\n",
                          f.read())
        self.assertTrue(w.alive())

        # Idle: a timer wake-up about once a second, not more often.
        start = len(w.log())
        began = time.monotonic()
        at = start
        for n in range(4):
            m = w.wait_log(r"waking up due to timer", 120, at)
            self.assertIsNotNone(m, "%d timer wake-ups; %s" % (n, w.log()[start:][-3000:]))
            at = m.end()
        self.assertGreaterEqual(time.monotonic() - began, 2.5)

        # A settings write wakes the loop within about 5 s.
        start = len(w.log())
        a.run("opt-set", "bgscaninterval", "1300")
        self.assertIsNotNone(w.wait_log(r"signalling due to config change", 120, start), w.log()[start:][-3000:])

        # The sync folder removed: the worker ends with 1, saying why.
        shutil.rmtree(a.sync)
        self.assertEqual(1, w.wait_exit(120), w.log()[-4000:])
        self.assertIn(f"sync folder '{a.sync}' is missing (exiting)", w.log())
        with open(w.out_path, errors="replace") as f:
            self.assertIn(f"zelvo-worker.exe: the sync folder `{a.sync}` cannot be used (it is gone); stopping\n",
                          f.read())


if __name__ == "__main__":
    unittest.main()
