"""zelvo-probe's local-record sub-commands against stat(1), sha1sum and Python's sqlite3."""
import os
import sqlite3
import subprocess
import sys
import unittest

from stateprobe import StateProbeCase, records


class StateLocalProbeTest(StateProbeCase):
    def setUp(self):
        super().setUp()
        self.sync = os.path.join(self.base, "sync")
        os.mkdir(self.sync)
        self.probe("state-size")  # makes the configuration directory

    def sql(self, query):
        with sqlite3.connect(self.db) as c:
            return c.execute(query).fetchall()

    def file(self, name, content):
        path = os.path.join(self.sync, name)
        with open(path, "w") as f:
            f.write(content)
        return path

    def sha1(self, path):
        return subprocess.run(["sha1sum", path], capture_output=True, text=True).stdout.split()[0]

    def test_digest_cache_keys_are_the_stat_identity(self):
        path = self.file("a.txt", "hello\n")
        digest = self.sha1(path)
        self.ok("state-digest", "put", path, digest)
        dev, ino = subprocess.run(["stat", "-c", "%d %i", path], capture_output=True, text=True).stdout.split()
        st = os.stat(path)
        self.assertEqual([(int(dev), int(ino), st.st_mtime_ns // 1000, 6, digest)],
                         self.sql("SELECT device, inode, mtime, size, digest FROM digestcache"))
        self.assertEqual(f"digest={digest}\n", self.ok("state-digest", "get", path))
        # Another version of the file is not found; its old row is an orphan.
        self.file("a.txt", "hello again\n")
        self.assertEqual(1, self.probe("state-digest", "get", path).returncode)
        self.assertEqual("removed=1\n", self.ok("state-digest", "trim"))
        self.assertEqual("removed=0\n", self.ok("state-digest", "trim"))

    def test_put_local_keeps_unchanged_entries_and_renews_changed_ones(self):
        path = self.file("b.txt", "")
        self.ok("state-digest", "put", path, self.sha1(path))
        first = self.ok("state-put-local", 0, "b.txt", path)
        self.assertEqual(first, self.ok("state-put-local", 0, "b.txt", path))
        rid = int(first.split("=")[1])
        self.assertEqual([(982798738632651952, 1)],
                         self.sql(f"SELECT shortdigest, dirty FROM localpaths WHERE id = {rid}"))
        os.utime(path, ns=(1_000_000_000, 1_000_000_000))
        second = int(self.ok("state-put-local", 0, "b.txt", path).split("=")[1])
        self.assertGreater(second, rid)
        folder = self.ok("state-put-local", 0, "d", "--dir")
        self.assertEqual(folder, self.ok("state-put-local", 0, "d", self.sync))  # a folder keeps its id
        gone = int(self.ok("state-put-local", 0, "b.txt", "--gone").split("=")[1])
        self.assertEqual([(99, 0, 0)], self.sql(f"SELECT filetype, size, inode FROM localpaths WHERE id = {gone}"))
        self.assertEqual(1, self.probe("state-put-local", 0, "x/y", "--dir").returncode)
        self.assertEqual(1, self.probe("state-put-local", 12345, "z", "--dir").returncode)

        kids = records(self.ok("state-local", "kids", 0))
        self.assertEqual([("b.txt", "99"), ("d", "2")], sorted((k["label"], k["filetype"]) for k in kids))
        rec = records(self.ok("state-local", "by-id", folder.split("=")[1].strip()))[0]
        self.assertEqual("d", rec["label"])
        self.assertEqual(rec, records(self.ok("state-local", "by-pathcrc", rec["pathcrc"]))[0])

    def test_local_by_digest_and_device_change(self):
        dfolder = self.ok("state-put-local", 0, "docs", "--dir").split("=")[1].strip()
        path = self.file("c.txt", "same")
        digest = self.sha1(path)
        self.ok("state-digest", "put", path, digest)
        self.ok("state-put-local", dfolder, "c.txt", path)
        self.ok("state-put-local", 0, "c.txt", path)
        found = records(self.ok("state-local", "by-digest", digest))
        self.assertEqual(["c.txt", "docs/c.txt"], sorted(r["fullpath"] for r in found))
        self.assertEqual({"0"}, {r["candelete"] for r in found})

        dev = os.stat(path).st_dev
        self.ok("state-digest", "devchange", dev, dev + 1)
        self.assertEqual([(dev + 1,)], self.sql("SELECT DISTINCT device FROM digestcache"))
        self.assertEqual([(dev + 1,)], self.sql("SELECT DISTINCT device FROM localpaths WHERE filetype = 1"))
        self.assertEqual([], records(self.ok("state-local", "no-thumb", 0)))

    def test_resume_records_keep_only_enveloped_keys(self):
        path = self.file("big.bin", "x" * 100)
        digest = self.sha1(path)
        self.ok("state-resume", "save", path, digest, "ck-1", "2:a2V5")
        rec = records(self.ok("state-resume", "get", path, digest))[0]
        self.assertEqual((digest, "(set)", "(set)"), (rec["digest"], rec["cachekey"], rec["datakey"]))
        self.assertEqual("", self.ok("state-resume", "get", path, "0" * 40))
        self.assertEqual(1, self.probe("state-resume", "save", path, "0" * 40, "ck-2", "a2V5").returncode)
        self.assertEqual([("ck-1", "2:a2V5")], self.sql("SELECT cachekey, datakey FROM uploadresume"))
        self.ok("state-resume", "remove", path, digest)
        self.assertEqual("", self.ok("state-resume", "get", path, digest))
        self.assertEqual([], self.sql("SELECT * FROM uploadresume"))


if __name__ == "__main__":
    unittest.main(verbosity=2, argv=sys.argv[:1])
