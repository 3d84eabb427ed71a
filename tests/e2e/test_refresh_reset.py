"""The refresh helper's history reset, against a reader that takes the
message file as the tray program does."""
import os
import sqlite3
import subprocess
import sys
import time
import unittest

from harness import E2ECase
from refresh_support import MessageReader, Refresh, lasthistid, refresh_items

OLD_POSITION = 777


class RefreshReset(E2ECase):
    def client(self, **opts):
        a, _ = self.pair()
        for k, v in opts.items():
            a.run("opt-set", k, str(v))
        with sqlite3.connect(a.state_db()) as db:
            db.execute("INSERT OR REPLACE INTO lasthistids (pid, histid, timestamp) VALUES (-1, ?, 0)",
                       (OLD_POSITION,))
        reader = MessageReader(a)
        self.addCleanup(reader.stop)
        return a, reader

    def wait_texts(self, reader, n):
        """Until the reader took n messages (it polls)."""
        deadline = time.monotonic() + 60
        while len(reader.texts()) < n and time.monotonic() < deadline:
            time.sleep(0.1)

    def test_reset_when_the_worker_stops(self):
        a, reader = self.client(refreshmaxsleep=0)
        # A reply without a position: no message, nothing stored.
        r = Refresh(a)
        self.assertEqual(0, r.wait_exit(120), r.log()[-3000:])
        time.sleep(1)
        self.assertEqual([], reader.texts())
        self.assertEqual(OLD_POSITION, lasthistid(a))

        refresh_items(self, [["lasthistid", "0", 0]])
        r = Refresh(a)
        self.assertEqual(0, r.wait_exit(120), r.log()[-3000:])
        self.wait_texts(reader, 2)
        self.assertEqual(["stopworker", "startworker"], reader.texts())
        self.assertEqual(0, lasthistid(a))

    def test_reset_waits_for_the_worker_lock(self):
        a, reader = self.client(refreshmaxsleep=7)
        # A worker that does not stop: it holds its lock until the test has
        # seen the reset postponed.
        lock = os.path.join(a.logs, "worker.lock")
        holder = subprocess.Popen([sys.executable, "-c",
                                   "import fcntl, sys, time\n"
                                   "f = open(sys.argv[1], 'a'); fcntl.flock(f, fcntl.LOCK_EX)\n"
                                   "print('held', flush=True); time.sleep(600)\n", lock],
                                  stdout=subprocess.PIPE, text=True)
        self.addCleanup(holder.stdout.close)
        self.addCleanup(lambda: holder.poll() is None and (holder.kill(), holder.wait()))
        self.assertEqual("held", holder.stdout.readline().strip())
        refresh_items(self, [["lasthistid", "0", 0]])
        r = Refresh(a)
        self.addCleanup(r.stop)
        m = r.wait_log(r"worker still running, history reset to 0 postponed", 60)
        self.assertIsNotNone(m, r.log()[-3000:])
        self.assertTrue(reader.messages and reader.messages[0][1] == "stopworker", reader.messages)
        waited = time.monotonic() - reader.messages[0][0]
        self.assertGreaterEqual(waited, 10)
        self.assertEqual(OLD_POSITION, lasthistid(a))
        holder.kill()
        holder.wait()
        self.assertIsNotNone(r.wait_log(r"history reset to 0\b(?! postponed)", 60, m.end()), r.log()[-3000:])
        self.wait_texts(reader, 4)
        self.assertEqual(["stopworker", "startworker", "stopworker", "startworker"], reader.texts())
        self.assertEqual(0, lasthistid(a))
        # Done once: the next round stores nothing again.
        r.stop()
        self.assertEqual(0, lasthistid(a))


if __name__ == "__main__":
    unittest.main()
