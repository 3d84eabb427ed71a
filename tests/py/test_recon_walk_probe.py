"""zelvo-probe recon: one reconcile walk from the two roots of a state.db
written with sqlite3, with the engine's own actions. The tree holds only
items whose entries come from the walk itself (a paused item, a remote case
conflict, a remote name that cannot be walked), so the output does not
depend on what the actions do; nothing is applied to the tables."""
import os
import sqlite3
import time
import unittest

from stateprobe import StateProbeCase, crc64_jones


class ReconWalkProbeTest(StateProbeCase):
    def setUp(self):
        super().setUp()
        self.sync = os.path.join(self.base, "sync")
        os.mkdir(self.sync)
        self.env["OVERRIDE_sharedfolder"] = self.sync
        self.env["OVERRIDE_blurlogs"] = "0"
        self.env["OVERRIDE_rootsyncid"] = "10"
        self.ok("state-size")  # makes the configuration directory and state.db
        self.sql("INSERT INTO remotepaths (id, pid, filetype, labelid, active, synctype) VALUES (10, 0, 2, 0, 1, 135)")

    def sql(self, script, *args):
        c = sqlite3.connect(self.db)
        try:
            with c:
                return c.execute(script, args).fetchall()
        finally:
            c.close()

    def label(self, name, labelid=None):
        lid = crc64_jones(name.encode()) if labelid is None else labelid
        self.sql("INSERT OR IGNORE INTO labels (labelid, label) VALUES (?, ?)", lid, name)
        return lid

    def local(self, id, pid, ft, name, dirty=0, pauseduntil=0):
        self.sql("INSERT INTO localpaths (id, pid, filetype, labelid, dirty, pauseduntil) VALUES (?, ?, ?, ?, ?, ?)",
                 id, pid, ft, self.label(name), dirty, pauseduntil)

    def remote(self, id, pid, ft, name, dirty=0, histid=0, labelid=None):
        self.sql("INSERT INTO remotepaths (id, pid, filetype, labelid, active, dirty, histid) VALUES (?, ?, ?, ?, 1, ?, ?)",
                 id, pid, ft, self.label(name, labelid), dirty, histid)

    def test_clean_roots(self):
        r = self.probe("recon")
        self.assertEqual(0, r.returncode, r.stderr[-2000:])
        self.assertEqual("result=0\n", r.stdout)
        self.assertEqual("indexrecon.msg1=-\nindexrecon.msg2=-\nreconprog.count=0\n",
                         self.ok("shm", "get", "indexrecon.msg1", "indexrecon.msg2", "reconprog.count"))

    def test_entries_of_the_walk_in_order(self):
        hour = int(time.time() + 3600) * 1000000
        self.sql("UPDATE localpaths SET dirty = 1 WHERE id = 0")
        self.sql("UPDATE remotepaths SET dirty = 1 WHERE id = 10")
        self.local(1, 0, 2, "dup")
        self.remote(11, 10, 2, "dup", dirty=1)
        self.remote(12, 11, 1, "A", dirty=1, histid=5)
        self.remote(13, 11, 1, "a", dirty=1, histid=9)
        self.local(2, 0, 1, "p.txt", dirty=1, pauseduntil=hour)
        self.remote(14, 10, 1, "p.txt", dirty=1)
        self.local(3, 0, 1, "ok.txt")
        self.remote(15, 10, 1, "..", dirty=1, labelid=4242)
        os.mkdir(os.path.join(self.sync, "dup"))
        r = self.probe("recon")
        self.assertEqual(0, r.returncode, r.stderr[-2000:])
        self.assertEqual(["result=0",
                          "push 1 15",        # the unusable name, at the fetch of the root's children
                          "push 16384 2",     # p.txt, paused
                          "push 4194304 12",  # dup/A, the older of the two clashing names
                          "push 8 1", "push 4 11",
                          "push 8 0", "push 4 10"], r.stdout.splitlines())
        # Nothing applied.
        self.assertEqual([(10,), (11,), (12,), (13,), (14,), (15,)],
                         self.sql("SELECT id FROM remotepaths WHERE dirty <> 0 ORDER BY id"))
        self.assertIn("remote id 15 has an unusable name `..` (not synced)", r.stderr)


if __name__ == "__main__":
    unittest.main()
