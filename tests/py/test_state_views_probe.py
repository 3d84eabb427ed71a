"""zelvo-probe's maintenance and view sub-commands against Python's sqlite3 and json."""
import json
import os
import sqlite3
import struct
import unittest

from stateprobe import StateProbeCase


class StateViewsProbeTest(StateProbeCase):
    EXTRA_ENV = {"TZ": "UTC"}

    def setUp(self):
        super().setUp()
        self.assertEqual(0, self.probe("state-size").returncode)  # makes the configuration directory

    def sql(self, script):
        with sqlite3.connect(self.db) as c:
            c.executescript(script)

    def test_query_prints_compact_json_and_refuses_writes(self):
        self.sql("INSERT INTO labels VALUES (7, 'seven');")
        r = self.probe("state-query", "SELECT labelid AS id__NUM, label FROM labels WHERE labelid = 7")
        self.assertEqual((0, '[{"id":7,"label":"seven"}]\n'), (r.returncode, r.stdout))
        self.assertEqual([{"id": 7, "label": "seven"}], json.loads(r.stdout))
        r = self.probe("state-query", "SELECT 1; DELETE FROM labels")
        self.assertEqual((1, ""), (r.returncode, r.stdout))
        with sqlite3.connect(self.db) as c:
            self.assertEqual(2, c.execute("SELECT COUNT(*) FROM labels").fetchone()[0])

    def test_vacuum_next_forces_the_vacuum(self):
        self.assertEqual(0, self.probe("state-vacuum-next").returncode)
        with open(self.db + ".changecount") as f:
            self.assertEqual("4000000", f.read())
        self.assertEqual(0, self.probe("state-vacuum").returncode)
        with open(self.db + ".changecount") as f:
            self.assertEqual(0, int(f.read() or "0"))

    def test_overlay_reads_little_endian_records(self):
        self.sql("INSERT INTO labels VALUES (1, 'a.txt'), (2, 'b.txt');"
                 "INSERT INTO localpaths (id, pid, filetype, labelid, pathcrc) VALUES (1, 0, 1, 1, 11), (2, 0, 1, 2, 12);")
        path = os.path.join(self.base, "overlay")
        with open(path, "wb") as f:
            # a.txt was drawn as pending (5), b.txt as in sync (1, higher bytes ignored)
            f.write(struct.pack("<QIi", 11, 100, 5) + struct.pack("<QIi", 12, 100, 0x7f01))
        r = self.probe("state-overlay", path)
        self.assertEqual((0, "a.txt\n"), (r.returncode, r.stdout))
        with open(path, "ab") as f:
            f.write(b"\x01\x02")
        self.assertEqual(1, self.probe("state-overlay", path).returncode)

    def test_changes_and_notinsync(self):
        self.sql("INSERT INTO remotepaths (id, pid, filetype, blobid, mtime, active, eventdeviceid, histid) VALUES"
                 " (10, 1, 1, 5, 100, 0, 7, 11), (11, 2, 1, 5, 100, 1, 7, 12);"
                 "INSERT INTO pathstate VALUES (5, 1, 2, 0);")
        r = self.probe("state-changes", "init")
        self.assertEqual((0, "lasthistid=12 lastsyncid=11\n"), (r.returncode, r.stdout))
        r = self.probe("state-changes", 9, 10, 5)
        self.assertEqual(0, r.returncode)
        self.assertEqual(["added count=0 lastid=0 lastdeviceid=0",
                          "modified count=0 lastid=0 lastdeviceid=0",
                          "renamed count=0 lastid=0 lastdeviceid=0",
                          "moved count=1 lastid=11 lastdeviceid=7",
                          "deleted count=0 lastid=0 lastdeviceid=0",
                          "lasthistid=12 lastsyncid=11"], r.stdout.splitlines())
        r = self.probe("state-notinsync", 0, "--resolve")
        self.assertEqual((0, "pathcrc=5\nlabel=\nfullpath=\n\n"), (r.returncode, r.stdout))
        self.assertEqual(1, self.probe("state-notinsync", 1).returncode)

    def test_dump_and_purge(self):
        self.sql("INSERT INTO labels VALUES (1, 'f');"
                 "INSERT INTO localpaths (id, pid, filetype, labelid, size) VALUES (1, 0, 1, 1, 3);")
        r = self.probe("state-dump", "local")
        self.assertEqual(0, r.returncode)
        lines = r.stdout.splitlines()
        self.assertEqual(["(dirty: 0, root: 0)", ""], lines[:2])
        expected = ("%-1d%c %13s %c %-48s" % (0, " ", "1", "+", "f ")
                    + " %10.0f %02d:%02d %.4s %.4s %c%c%c%c" % (3, 0, 0, "    ", "    ", ".", ".", ".", ".")
                    + " %s %s" % ("f", "(R)"))
        self.assertEqual(expected, lines[3])
        self.assertEqual(0, self.probe("state-purge", "local").returncode)
        self.assertEqual("", self.probe("state-dump", "local").stdout)
        self.assertEqual(2, self.probe("state-purge", "other").returncode)


if __name__ == "__main__":
    unittest.main()
