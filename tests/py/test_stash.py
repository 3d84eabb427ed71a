"""Settings stashes from the shell: exports of several processes in the same
second, a round trip into a fresh configuration, and the sync folder check,
each compared with what Python's sqlite3 reads from cfg.db."""
import os
import sqlite3
import stat
import subprocess
import time
import unittest

from proberun import ProbeCase, start_probe


class StashFromShell(ProbeCase):
    def setUp(self):
        super().setUp()
        self.home = self.base
        self.app = self.env["ZELVO_CONF_DIR"]
        self.ok("opt-dump")  # the configuration directory with its default rows

    def sql(self, db, *statements):
        con = sqlite3.connect(db)
        with con:
            for s in statements:
                con.execute(*s) if isinstance(s, tuple) else con.execute(s)
        con.close()

    def prefs(self, db):
        con = sqlite3.connect(db)
        rows = {n: (v, p) for n, v, p in con.execute("SELECT name, val, preserved FROM prefs")}
        con.close()
        return rows

    def stashes(self):
        return sorted(e for e in os.listdir(self.app) if e.endswith(".stash"))

    def test_concurrent_exports_and_round_trip(self):
        db = self.app + "/1.1/cfg.db"
        self.sql(db, ("UPDATE prefs SET val = ? WHERE name = ?", ("u@example.org", "username")),
                 ("UPDATE prefs SET val = ? WHERE name = ?", ("/data/Sync Here", "sharedfolder")),
                 ("UPDATE prefs SET val = ? WHERE name = ?", ("42", "uploadspeedkbps")),
                 "INSERT INTO selsyncexcpaths VALUES ('Big/Videos')",
                 "INSERT INTO selsyncexcpaths VALUES ('Old')")
        procs = [start_probe("stash-export", env=self.env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True) for _ in range(4)]
        for p in procs:
            out, err = p.communicate(timeout=60)
            self.assertEqual(0, p.returncode, err[-2000:])
        names = self.stashes()
        self.assertEqual(4, len(names), names)
        self.assertFalse([e for e in os.listdir(self.app) if e.endswith(".tmp")])
        source = self.prefs(db)
        for name in names:
            d = os.path.join(self.app, name)
            self.assertEqual(0o700, stat.S_IMODE(os.stat(d).st_mode))
            for n, (v, _) in source.items():
                with open(os.path.join(d, n), "rb") as f:
                    self.assertEqual(v.encode(), f.read(), n)
            for f in os.listdir(d):
                self.assertEqual(0o600, stat.S_IMODE(os.stat(os.path.join(d, f)).st_mode), f)
            with open(os.path.join(d, "selsyncexcpaths")) as f:
                self.assertEqual(["Big/Videos", "Old"], sorted(f.read().split("\n")))

        # A fresh configuration, as a reinstallation leaves it, then the import.
        os.rename(self.app + "/1.1", self.app + "/1.1-defunct-%d" % int(time.time()))
        self.ok("opt-dump")
        fresh = self.prefs(db)
        self.ok("stash-import", "-")
        after = self.prefs(db)
        self.assertEqual(set(fresh), set(after))
        for n, (v, preserved) in fresh.items():
            if n == "updatetime":
                continue
            self.assertEqual(source[n][0] if preserved else v, after[n][0], n)
        self.assertEqual("u@example.org", after["username"][0])
        self.assertEqual("42", after["uploadspeedkbps"][0])
        self.assertNotEqual("/data/Sync Here", after["sharedfolder"][0])
        con = sqlite3.connect(db)
        self.assertEqual(["Big/Videos", "Old"], sorted(r[0] for r in con.execute("SELECT path FROM selsyncexcpaths")))
        con.close()

        # The defunct configuration was in use with another folder: the
        # newest stash takes its folder.
        defunct = [e for e in os.listdir(self.app) if "-defunct-" in e][0]
        self.sql(self.app + "/" + defunct + "/cfg.db",
                 ("UPDATE prefs SET val = ? WHERE name = ?", ("1", "isready")),
                 ("UPDATE prefs SET val = ? WHERE name = ?", ("/data/Moved", "sharedfolder")))
        out = self.ok("stash-check")
        self.assertEqual("consistent=0\nstashed=/data/Sync Here\ndefunct=/data/Moved\n", out)
        with open(os.path.join(self.app, self.stashes()[-1], "sharedfolder")) as f:
            self.assertEqual("/data/Moved", f.read())
        self.assertEqual("consistent=1\nstashed=/data/Moved\ndefunct=/data/Moved\n", self.ok("stash-check"))


if __name__ == "__main__":
    unittest.main()
