"""zelvo-probe's round bookkeeping and consistency tools from the shell: the
todo passes with their rescan list and delayed list, the case-conflict check
of a folder pair, verification and the anomaly check, repair and start-up
pass, on rows written with sqlite3."""
import json
import os
import sqlite3
import unittest

from stateprobe import StateProbeCase, crc64_jones

D1 = "aaaa0000000000000000000000000000000000aa"
D2 = "bbbb0000000000000000000000000000000000bb"


class TodoProbeTest(StateProbeCase):
    def setUp(self):
        super().setUp()
        self.env["OVERRIDE_blurlogs"] = "0"
        self.env["OVERRIDE_rootsyncid"] = "10"
        self.ok("state-size")  # makes the configuration directory

    def sql(self, script, *args):
        c = sqlite3.connect(self.db)
        try:
            with c:
                if args or script.startswith("SELECT"):
                    return c.execute(script, args).fetchall()
                c.executescript(script)
                return None
        finally:
            c.close()

    def label(self, name):
        lid = crc64_jones(name.encode())
        self.sql("INSERT OR IGNORE INTO labels (labelid, label) VALUES (?, ?)", lid, name)
        return lid

    def local(self, id, pid, ft, name, dirty=0, digest=None):
        self.sql("INSERT INTO localpaths (id, pid, filetype, labelid, dirty, device, inode, mtime, size, shortdigest)"
                 " VALUES (?, ?, ?, ?, ?, ?, ?, 1, 10, ?)", id, pid, ft, self.label(name), dirty, id, id,
                 int(digest[:15], 16) if digest else 0)
        if digest:
            self.sql("INSERT INTO digestcache (device, inode, mtime, size, digest) VALUES (?, ?, 1, 10, ?)",
                     id, id, digest)

    def remote(self, id, pid, ft, name, dirty=0, digest=None, histid=0, active=1):
        blob = 0
        if digest:
            blob = id
            self.sql("INSERT INTO blobs (blobid, cachekey, datakey, digest, shortdigest) VALUES (?, 'c', '1:k', ?, ?)",
                     blob, digest, int(digest[:15], 16))
        self.sql("INSERT INTO remotepaths (id, pid, filetype, labelid, blobid, active, dirty, size, shortdigest,"
                 " histid) VALUES (?, ?, ?, ?, ?, ?, ?, 10, ?, ?)", id, pid, ft, self.label(name), blob, active,
                 dirty, int(digest[:15], 16) if digest else 0, histid)

    def todo_file(self, entries):
        path = os.path.join(self.base, "todo.json")
        with open(path, "w") as f:
            json.dump(entries, f)
        return path

    def test_todo_passes_and_report(self):
        self.local(1, 0, 2, "docs", dirty=1)
        self.local(2, 1, 1, "a.txt", dirty=1, digest=D1)
        self.remote(10, 0, 2, "")
        self.remote(11, 10, 2, "docs")
        self.remote(12, 11, 1, "b.txt", digest=D2, histid=42, dirty=1)
        f = self.todo_file([[2, 2], [8, 1], [32, 1], [32, 1], [32, 0], [0x8000, 12], [0x80000, "gone/x.txt"],
                            [256, 12], [512, 2]])
        out = self.ok("todo", f, "--report")
        self.assertEqual(["rescan=docs", "rescan=",
                          "delayed=31:42#docs/b.txt\\n41#gone/x.txt\\n"], out.splitlines())
        self.assertEqual([(0,)], self.sql("SELECT dirty FROM localpaths WHERE id = 1"))
        self.assertEqual([(12,)], self.sql("SELECT id FROM downqueue"))
        self.assertEqual([(2,)], self.sql("SELECT id FROM upqueue"))
        self.assertEqual("", self.ok("todo", self.todo_file([]), "--pass=1"))
        self.assertEqual(2, self.probe("todo", self.todo_file([{"a": 1}])).returncode)

    def test_case_conflicts(self):
        self.remote(10, 0, 2, "")
        self.remote(20, 10, 1, "Photo.JPG", digest=D1, histid=10)
        self.remote(21, 10, 1, "photo.jpg", digest=D1, histid=12)
        self.local(7, 0, 1, "a.txt")
        self.local(9, 0, 1, "A.txt")
        self.local(4, 0, 1, "A.TXT")
        out = self.ok("case-conflicts", "0", "10")
        self.assertEqual(["conflicts=3", "push 4194304 20", "push 1048576 4", "push 1048576 7"], out.splitlines())

    def test_verify_and_anomalies(self):
        self.local(1, 0, 2, "a")
        self.remote(10, 0, 2, "")
        self.remote(11, 10, 2, "a")
        for k in range(5):
            self.local(100 + k, 1, 1, f"f{k}", digest=D1)
            self.remote(200 + k, 11, 1, f"f{k}", digest=D2)
        self.assertEqual("numerr=5\n", self.ok("verify"))
        self.assertEqual([(0,)], self.sql("SELECT count(*) FROM localpaths WHERE dirty"))
        self.assertEqual("result=0\n", self.ok("anomalies", "check"))
        self.assertEqual("result=0\nnumerr=0\n", self.ok("anomalies", "repair"))
        self.assertEqual([(6,)], self.sql("SELECT count(*) FROM localpaths WHERE dirty AND id > 0"))
        self.assertEqual("numerr=0\n", self.ok("verify", "--fix"))
        self.sql("UPDATE localpaths SET dirty = 0 WHERE id = 1")
        r = self.probe("anomalies", "check")
        self.assertEqual((1, "result=1\n"), (r.returncode, r.stdout))
        self.assertEqual("result=0\n", self.ok("anomalies", "rebuild-pathstate"))


if __name__ == "__main__":
    unittest.main()
