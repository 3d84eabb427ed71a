"""zelvo-probe over the local graft, the read-only reset and the conflict
rename, from the shell without a service: the decisions that need no keys
(rescans of a file that is too new or changed, a reset under a read-only
folder) and the names of conflict copies, read back from the disk."""
import os
import sqlite3
import unittest

from stateprobe import StateProbeCase

ROOT = 5


class GraftProbeTest(StateProbeCase):
    def setUp(self):
        super().setUp()
        self.sync = os.path.join(self.base, "sync")
        os.mkdir(self.sync)
        self.env["OVERRIDE_sharedfolder"] = self.sync
        self.env["OVERRIDE_blurlogs"] = "0"
        self.env["OVERRIDE_rootsyncid"] = str(ROOT)
        self.ok("state-size")  # makes the configuration directory
        c = sqlite3.connect(self.db)
        with c:
            c.execute("INSERT INTO remotepaths (id, pid, filetype, labelid, active, pathcrc, synctype)"
                      " VALUES (?, 0, 2, 0, 1, 0, 135)", (ROOT,))
        c.close()

    def write(self, name, data=""):
        path = os.path.join(self.sync, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(data)
        return path

    def local_id(self, name):
        c = sqlite3.connect(self.db)
        try:
            return c.execute("SELECT id FROM localpaths JOIN labels USING (labelid) WHERE label = ?",
                             (name,)).fetchone()[0]
        finally:
            c.close()

    def test_rename_conflict_names(self):
        self.write("notes.txt", "mine")
        self.write("notes-CONFLICT-1.txt", "earlier")
        self.write("sub/.profile", "p")
        self.assertEqual("notes-CONFLICT-2.txt\n", self.ok("rename-conflict", "notes.txt"))
        self.assertEqual("sub/-READONLY-CONFLICT-1.profile\n",
                         self.ok("rename-conflict", "sub/.profile", "READONLY-CONFLICT"))
        with open(os.path.join(self.sync, "notes-CONFLICT-2.txt")) as f:
            self.assertEqual("mine", f.read())
        with open(os.path.join(self.sync, "notes-CONFLICT-1.txt")) as f:
            self.assertEqual("earlier", f.read())
        self.assertEqual(1, self.probe("rename-conflict", "gone.txt").returncode)
        # a device with its id: the copy carries it
        self.env["OVERRIDE_deviceid"] = "42"
        self.write("plan.txt", "mine")
        self.assertEqual("plan-CONFLICT-1-(42).txt\n", self.ok("rename-conflict", "plan.txt"))

    def test_graft_local_rescans_what_is_not_ready(self):
        empty = self.write("empty.txt")
        grown = self.write("grown.txt", "abc")
        self.ok("rebuild-local")
        now = os.stat(empty).st_mtime
        os.utime(empty, (now + 60, now))  # last access ahead of the clock: too new
        with open(grown, "a") as f:
            f.write("more")
        for name in ("empty.txt", "grown.txt"):
            with self.subTest(name=name):
                out = self.ok("graft-local", str(self.local_id(name)), "--js")
                self.assertEqual("result=0\npush 32 0\nreconflag=0x00\n", out)

    def test_reset_local_moves_a_new_file_aside(self):
        self.write("new.txt", "made here")
        self.ok("rebuild-local")
        lid = self.local_id("new.txt")
        out = self.ok("reset-local", str(lid))
        self.assertEqual(f"result=0\npush 2 {lid}\npush 1024 {ROOT}\nreconflag=0x00\n", out)
        names = [n for n in os.listdir(self.sync) if n != "Zelvo.Cache"]  # the engine's cache folder
        self.assertEqual(["new-READONLY-CONFLICT-1.txt"], names)
        # the copy is left out of sync: no row names it
        c = sqlite3.connect(self.db)
        try:
            n = c.execute("SELECT count(*) FROM localpaths JOIN labels USING (labelid)"
                          " WHERE label LIKE '%READONLY-CONFLICT%'").fetchone()[0]
        finally:
            c.close()
        self.assertEqual(0, n)

    def test_resolve_conflict_of_two_deletions(self):
        path = self.write("both.txt", "x")
        self.ok("rebuild-local")
        os.remove(path)
        self.ok("rebuild-local")
        lid = self.local_id("both.txt")  # the row of the vanished file
        c = sqlite3.connect(self.db)
        with c:
            c.execute("INSERT INTO remotepaths (id, pid, filetype, labelid, active)"
                      " SELECT 6, ?, 1, labelid, -1 FROM labels WHERE label = 'both.txt'", (ROOT,))
        c.close()
        out = self.ok("resolve-conflict", str(lid), "6")
        self.assertEqual(f"result=0\npush 2 {lid}\npush 67108864 {lid}\npush 1 6\nreconflag=0x04\n", out)


if __name__ == "__main__":
    unittest.main()
