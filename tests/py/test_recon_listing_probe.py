"""zelvo-probe's view of the sync folder from the shell: ls-local over names
made with printf escapes (so the bytes on disk are the ones meant), the
exclusion rule, walk-local, the digest steps against sha1sum, and the
local-tree forms of state-local. Entries that cannot be examined for lack of
rights need an unprivileged user (setpriv); elsewhere that check is skipped,
visibly."""
import os
import shutil
import sqlite3
import subprocess
import unittest

from stateprobe import StateProbeCase, records
from proberun import NOBODY_UID



def sh(cwd, script):
    subprocess.run(["sh", "-c", script], cwd=cwd, check=True)


class ListingProbeTest(StateProbeCase):
    UNPRIVILEGED = True

    def setUp(self):
        super().setUp()
        self.sync = os.path.join(self.base, "sync")
        os.mkdir(self.sync)
        self.env["OVERRIDE_sharedfolder"] = self.sync
        self.env["OVERRIDE_blurlogs"] = "0"
        self.ok("state-size")  # makes the configuration directory
        self.cfg = os.path.join(self.base, "conf", "1.1", "cfg.db")

    def log(self):
        logs = os.path.join(self.base, "logs")
        text = ""
        for name in os.listdir(logs):
            if name.endswith(".log"):
                with open(os.path.join(logs, name), encoding="utf-8", errors="replace") as f:
                    text += f.read()
        return text

    def cfg_rows(self, table, column, values):
        c = sqlite3.connect(self.cfg)
        with c:
            c.executemany(f"INSERT OR IGNORE INTO {table} ({column}) VALUES (?)", [(v,) for v in values])
        c.close()

    def test_listing_reports_each_name_once_with_its_fate(self):
        sh(self.sync, "printf 1 > ' a.txt ' && printf 2 > '   ' && printf 3 > \"$(printf 'Icon\\r')\""
                      " && mkfifo pipe && mkdir dir && ln -s dir dirlink"
                      " && printf 4 > \"$(printf 'cafe\\314\\201.txt')\""
                      " && printf 5 > \"$(printf 'twe\\314\\201')\" && printf 6 > \"$(printf 'tw\\303\\251')\""
                      " && printf 7 > \"$(printf 'bad\\377.txt')\" && ln -s nowhere dangling"
                      " && ln -s loop1 loop2 && ln -s loop2 loop1")
        out = self.ok("ls-local", "")
        self.assertEqual(sorted([
            "kid a.txt filetype=1 size=1", "kid café.txt filetype=1 size=1", "kid dir filetype=2 size=0",
            "kid dirlink filetype=2 size=0", "kid pipe filetype=5 size=0", "kid twé filetype=1 size=1",
            "excludedname    ",
            "leftout bad\\xff.txt reason=not-utf8", "leftout dangling reason=unexaminable",
            "leftout loop1 reason=unexaminable", "leftout loop2 reason=unexaminable",
            "leftout twe\u0301 reason=nfc-clash"]), sorted(out.splitlines()))
        names = set(os.listdir(self.sync.encode()))
        self.assertIn(b"caf\xc3\xa9.txt", names)
        self.assertNotIn(b"cafe\xcc\x81.txt", names)
        # Both twins stay as they were; so does the name that is not UTF-8.
        self.assertTrue({b"twe\xcc\x81", b"tw\xc3\xa9", b"bad\xff.txt", b"a.txt"} <= names)
        with open(os.path.join(self.sync.encode(), b"twe\xcc\x81"), "rb") as f:
            self.assertEqual(b"5", f.read())
        log = self.log()
        self.assertIn("renamed `cafe\u0301.txt` to `café.txt`", log)
        self.assertIn("renamed ` a.txt ` to `a.txt`", log)
        self.assertIn("left out `twe\u0301`: `twé` exists beside it", log)
        self.assertEqual(2, self.probe("ls-local", "nothing").returncode)

    def test_entries_without_rights_are_left_out_not_gone(self):
        prefix = self.drop_rights()
        sh(self.sync, "mkdir locked && printf x > locked/f && printf y > open.txt")
        subprocess.run(["chown", "-R", f"{NOBODY_UID}:{NOBODY_UID}", self.base], check=True)
        # Readable, not searchable, for everyone but its owner root.
        shutil.chown(os.path.join(self.sync, "locked"), 0, 0)
        os.chmod(os.path.join(self.sync, "locked"), 0o744)
        r = self.probe("ls-local", "locked", prefix=prefix)
        self.assertEqual((0, "leftout f reason=unexaminable\n"), (r.returncode, r.stdout), r.stderr)
        self.assertIn("left out `locked/f`: it cannot be examined: Permission denied", self.log())

    def test_exclusion_rule(self):
        self.cfg_rows("excludepatterns", "pattern", ["*.tmp"])
        self.cfg_rows("includepatterns", "pattern", ["keep.tmp"])
        self.cfg_rows("selsyncexcpaths", "path", ["Photos/"])
        self.cfg_rows("selsyncincpaths", "path", ["Photos/2019/"])
        cases = [(("x/keep.tmp",), "0"), (("x/a.TMP",), "1"), (("Photos/2018",), "2"), (("Photos/2019/a.jpg",), "0"),
                 (("Photos",), "0"), (("photos/2018",), "2"), (("a/",), "1"), (("Build.tmp/x", "--parents"), "1"),
                 (("Build.tmp/x",), "0")]
        for args, want in cases:
            with self.subTest(args):
                self.assertEqual(f"excluded={want}\n", self.ok("exclude", *args))

    def test_walk_and_digests(self):
        sh(self.sync, "mkdir -p x/y/z && printf abc > x/y/f && printf hello > top.txt && ln top.txt twin.txt"
                      " && mkdir sub && printf inner > sub/in.txt")
        walk = self.ok("walk-local", "x").splitlines()
        self.assertEqual(sorted(["x/y", "x/y/z", "x/y/f"]), sorted(walk))
        self.assertLess(walk.index("x/y/z"), walk.index("x/y"))
        # The files of the sync folder itself, hard links included; the
        # second run finds every key.
        self.assertEqual("hashed=2 saved=2\n", self.ok("digests", ""))
        self.assertEqual("hashed=0 saved=0\n", self.ok("digests", ""))
        self.assertEqual("hashed=1 saved=1\n", self.ok("digests", "sub"))
        sums = subprocess.run(["sha1sum", "top.txt", "sub/in.txt"], cwd=self.sync, capture_output=True, text=True,
                              check=True).stdout.split()[::2]
        c = sqlite3.connect(self.db)
        cached = sorted(r[0] for r in c.execute("SELECT digest FROM digestcache"))
        c.close()
        self.assertEqual(sorted(sums), cached)

    def test_local_tree_forms(self):
        self.assertEqual("id=3\n", self.ok("state-local", "mkdir", "a/b/c"))
        self.assertEqual("id=3\n", self.ok("state-local", "mkdir", "a/b/c"))
        kids = records(self.ok("state-local", "kids-by-path", "a"))
        self.assertEqual([("b", "2")], [(k["label"], k["id"]) for k in kids])
        self.assertEqual("", self.ok("state-local", "kids-by-path", "a/nothing"))
        self.assertEqual(0, self.probe("state-local", "label", "2", "B").returncode)
        self.assertEqual("B", records(self.ok("state-local", "kids-by-path", "a"))[0]["label"])
        r = self.probe("state-local", "label", "2", "B")
        self.assertEqual(1, r.returncode)
        self.assertIn("new label 'B' = old label for id 2", self.log())
        for bad in (("label", "x", "B"), ("label", "2"), ("mkdir",)):
            with self.subTest(bad):
                self.assertEqual(2, self.probe("state-local", *bad).returncode)


if __name__ == "__main__":
    unittest.main()
