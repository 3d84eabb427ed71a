"""zelvo-probe's state sub-commands against flock(1) and Python's sqlite3."""
import os
import sqlite3
import struct
import subprocess
import sys
import time
import unittest

from proberun import start_probe
from stateprobe import StateProbeCase, records


class StateProbeTest(StateProbeCase):
    def changecount(self):
        with open(self.db + ".changecount") as f:
            return f.read()

    def flock_free(self):
        return subprocess.run(["flock", "-n", self.db + ".lock", "true"]).returncode == 0

    def test_hold_excludes_flock_and_counts_changes(self):
        r = self.probe("state-hold", 0, 12)  # makes the configuration directory
        self.assertEqual((0, "result=0 changes=12\n"), (r.returncode, r.stdout))
        self.assertEqual("12", self.changecount())  # linger -1: closed at once
        self.assertEqual(oct(os.stat(self.db + ".lock").st_mode & 0o777), "0o600")

        # Poll for as long as the holder runs: on a loaded machine its start-up
        # alone can take a good part of a second.
        hold = start_probe("state-hold", "3", stdout=subprocess.PIPE, text=True, env=self.env)
        seen_held = False
        while hold.poll() is None and not seen_held:
            seen_held = not self.flock_free()
            time.sleep(0.02)
        out, _ = hold.communicate()
        self.assertTrue(seen_held, "flock -n got the lock while an operation ran")
        self.assertEqual("result=0 changes=0\n", out)
        self.assertTrue(self.flock_free())

        # A lingering connection keeps its changes until it closes, and a
        # process ends with its connection open.
        self.assertEqual("result=0 changes=3\n", self.probe("state-hold", 0, 3, "--linger=60").stdout)
        self.assertEqual("12", self.changecount())
        self.assertEqual(2, self.probe("state-hold", "--linger=x").returncode)
        self.assertEqual("result=0 changes=0\n", self.probe("state-hold", "0.05").stdout)  # a fraction of a second
        for bad in (["x"], ["-1"], ["1."], [0, "3x"]):
            self.assertEqual(2, self.probe("state-hold", *bad).returncode, bad)

    def test_size_reports_files(self):
        self.probe("state-hold", 0)
        r = self.probe("state-size")
        self.assertEqual(0, r.returncode)
        self.assertEqual(f"db={os.path.getsize(self.db)} wal=-1 changecount=0\n", r.stdout)

    def test_kids_and_grandkids_match_sqlite(self):
        self.probe("state-size")
        with sqlite3.connect(self.db) as c:
            c.execute("INSERT INTO labels VALUES (11, 'Photos'), (12, 'Trip'), (13, 'a.jpg')")
            c.executemany("INSERT INTO remotepaths (id, pid, filetype, labelid, blobid, size, active) VALUES (?,?,?,?,0,?,1)",
                          [(100, 0, 2, 11, 0), (101, 100, 2, 12, 0), (102, 100, 1, 13, 7), (103, 101, 2, 12, 0)])
        kids = records(self.probe("state-kids", 100).stdout)
        self.assertEqual([("101", "Trip", "2"), ("102", "a.jpg", "1")],
                         sorted((k["id"], k["label"], k["filetype"]) for k in kids))
        with sqlite3.connect(self.db) as c:
            want = sorted(str(r[0]) for r in c.execute(
                "SELECT id FROM view_remotepath_details WHERE (pid = 100 OR pid IN "
                "(SELECT id FROM remotepaths WHERE pid = 100)) AND filetype = 2"))
        got = records(self.probe("state-grandkids", 100).stdout)
        self.assertEqual(want, sorted(k["id"] for k in got))
        self.assertEqual(["101", "103"], want)
        # Fields print in record order, only those that are set.
        self.assertEqual(["id", "pid", "filetype", "origfiletype"], list(got[0])[:4])
        self.assertNotIn("fullpath", got[0])

    def test_kids_without_database_fail(self):
        self.probe("state-size")
        os.remove(self.db)
        r = self.probe("state-kids", 0)
        self.assertEqual(1, r.returncode)
        self.assertFalse(os.path.exists(self.db))

    def test_backup_and_isready_override(self):
        self.assertEqual(0, self.probe("state-backup").returncode)
        backup = self.db + ".backup"
        self.assertEqual(oct(os.stat(backup).st_mode & 0o777), "0o600")
        with sqlite3.connect(backup) as c:
            self.assertEqual("ok", c.execute("PRAGMA integrity_check").fetchone()[0])
        # the copy and what its reader left beside it
        for name in (backup, backup + "-wal", backup + "-shm"):
            if os.path.exists(name):
                os.remove(name)
        # Not provisioned: no first backup; provisioned through the override: one.
        self.probe("state-size")
        self.assertFalse(os.path.exists(backup))
        self.probe("state-size", env=dict(self.env, OVERRIDE_isready="1"))
        self.assertTrue(os.path.exists(backup))
        # no temporary copy beside it
        self.assertEqual([], [n for n in os.listdir(os.path.dirname(backup))
                              if n.startswith(os.path.basename(backup)) and n != os.path.basename(backup)])

    def test_progress_block_is_untouched_by_operations(self):
        self.probe("state-kids", 0)
        shm = os.path.join(self.base, "conf", "progress.shmem")
        with open(shm, "rb") as f:
            f.seek(73508)
            self.assertEqual((0, 0, 0, 0), struct.unpack("<4q", f.read(32)))


if __name__ == "__main__":
    unittest.main(verbosity=2, argv=sys.argv[:1])
