"""zelvo-probe's path, lookup, count and history sub-commands against Python's sqlite3."""
import sqlite3
import sys
import time
import unittest

from stateprobe import StateProbeCase, crc64_jones, records


class StatePathsProbeTest(StateProbeCase):
    EXTRA_ENV = {"OVERRIDE_rootsyncid": "1"}

    def setUp(self):
        super().setUp()
        self.assertEqual(0, self.probe("state-size").returncode)  # makes the configuration directory
        with sqlite3.connect(self.db) as c:
            def label(name):
                lid = crc64_jones(name.encode())
                c.execute("INSERT OR IGNORE INTO labels VALUES (?, ?)", (lid, name))
                return lid
            c.executemany("INSERT INTO localpaths (id, pid, filetype, labelid, shortdigest) VALUES (?,?,?,?,?)",
                          [(1, 0, 2, label("a"), 0), (2, 1, 2, label("b"), 16), (3, 2, 1, label("c"), 16),
                           (4, 99, 1, label("lost"), 0)])
            c.executemany("INSERT INTO remotepaths (id, pid, filetype, labelid, blobid, active, shortdigest) "
                          "VALUES (?,?,?,?,0,?,?)",
                          [(1, 0, 2, label(""), 1, 0), (2, 1, 2, label("docs"), 1, 0),
                           (3, 2, 1, label("c"), 1, 16), (4, 2, 1, label("old"), 0, 16),
                           (5, 0, 2, label("web"), 1, 0), (6, 5, 1, label("x"), 1, 0)])

    def test_paths_by_id(self):
        r = self.probe("state-path", "local", 3, 0, 2)
        self.assertEqual((0, "a/b/c\n\na/b\n"), (r.returncode, r.stdout))
        r = self.probe("state-path", "local", 3, 4, 2)
        self.assertEqual((1, "a/b/c\na/b\n"), (r.returncode, r.stdout))
        r = self.probe("state-path", "remote", 3, 6, 1, 77, 4)
        self.assertEqual((2, "docs/c\nweb/x\n\ndocs/old\n"), (r.returncode, r.stdout))
        self.assertEqual(2, self.probe("state-path", "sideways", 1).returncode)

    def test_lookups(self):
        r = self.probe("state-lookup", "local", "a//b/c/")
        self.assertEqual(0, r.returncode)
        rec = records(r.stdout)[0]
        self.assertEqual(("3", "2", "c"), (rec["id"], rec["pid"], rec["label"]))
        self.assertEqual("4", records(self.probe("state-lookup", "remote", "docs/old").stdout)[0]["id"])
        self.assertEqual("99", records(self.probe("state-lookup", "remote", "docs/old").stdout)[0]["filetype"])
        self.assertEqual("6", records(self.probe("state-lookup", "relative", 5, "x").stdout)[0]["id"])
        r = self.probe("state-lookup", "local", "A/b")
        self.assertEqual((1, ""), (r.returncode, r.stdout))
        self.assertEqual(2, self.probe("state-lookup", "relative", 1234, "x").returncode)

    def test_counts_match_sqlite(self):
        with sqlite3.connect(self.db) as c:
            def count(sql):
                return c.execute(sql).fetchone()[0]
            cases = [
                (("local-type", 2), count("SELECT count(*) FROM localpaths WHERE filetype = 2 AND id <> 0")),
                (("remote-type", 1), count("SELECT count(*) FROM remotepaths WHERE filetype = 1")),
                (("remote-total",), count("SELECT count(*) FROM remotepaths")),
                (("local-digest", 16), count("SELECT count(*) FROM localpaths WHERE shortdigest = 16 AND filetype = 1")),
                (("remote-digest", "0x10"),
                 count("SELECT count(*) FROM remotepaths WHERE shortdigest = 16 AND filetype = 1 AND active > 0")),
            ]
        for args, want in cases:
            r = self.probe("state-count", *args)
            self.assertEqual((0, f"count={want}\n"), (r.returncode, r.stdout), args)
        self.assertEqual(2, self.probe("state-count", "local-type", "x").returncode)

    def test_history_position(self):
        before = int(time.time() * 1e6)
        self.assertEqual(0, self.probe("state-histid", "set", 500).returncode)
        after = int(time.time() * 1e6)
        self.assertEqual(0, self.probe("state-histid", "set", 42, "--pid=7").returncode)
        r = self.probe("state-histid", "get")
        self.assertEqual(0, r.returncode)
        fields = dict(kv.split("=") for kv in r.stdout.split())
        self.assertEqual("500", fields["histid"])
        # Stamped while the first set ran (to the second at the most coarse).
        self.assertLessEqual(before - 1000 * 1000, int(fields["lastupdated"]))
        self.assertLessEqual(int(fields["lastupdated"]), after)
        self.assertEqual("histid=0 lastupdated=0\n", self.probe("state-histid", "get", "--pid=8").stdout)
        with sqlite3.connect(self.db) as c:
            self.assertEqual([(-1, 500), (7, 42)], c.execute("SELECT pid, histid FROM lasthistids ORDER BY pid").fetchall())


if __name__ == "__main__":
    unittest.main(verbosity=2, argv=sys.argv[:1])
