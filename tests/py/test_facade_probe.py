"""The facade's preference, settings, pattern, traffic, marker, message and
request-file sub-commands of zelvo-probe, each run as a process of its own
on a configuration of the test's own."""
import os
import sqlite3
import time
import unittest

from proberun import ProbeCase


class FacadeProbeTest(ProbeCase):
    def setUp(self):
        super().setUp()
        info = dict(l.split("=", 1) for l in self.ok("init").splitlines())
        self.cfgdir = info["cfgdir"]
        self.logs = os.path.join(self.base, "logs")

    def pref(self, name):
        with sqlite3.connect(os.path.join(self.cfgdir, "cfg.db")) as db:
            row = db.execute("SELECT val FROM prefs WHERE name = ?", (name,)).fetchone()
        return row[0] if row else None

    def test_preferences_and_the_settings_record(self):
        before = int(time.time())
        self.assertEqual("result=0\n", self.ok("gui-pref", "set", "uploadspeedkbps", "5"))
        self.assertEqual("5", self.pref("uploadspeedkbps"))
        self.assertGreaterEqual(int(self.pref("updatetime")), before)
        self.assertEqual("result=0\n", self.ok("gui-pref", "set", "zelvonosuch", "1"))
        self.assertIsNone(self.pref("zelvonosuch"))
        self.assertEqual("result=0 ready=0\n", self.ok("gui-pref", "isready"))
        self.assertEqual("result=0 reloaded=0\n", self.ok("gui-pref", "reload"))
        self.assertEqual("result=0\n", self.ok("gui-pref", "detach"))
        self.assertGreaterEqual(int(self.pref("updatetime")), before + 5)
        self.assertEqual("0", self.pref("isready"))
        cfg = dict(l.split("=", 1) for l in self.ok("gui-config", "get").splitlines())
        self.assertEqual("5", cfg["upload_speed_kbps"])
        self.assertEqual("", cfg["backup_disks"])
        self.assertEqual("result=0\n", self.ok("gui-config", "save", "download_limit_mb=7", "shownotifications=0"))
        cfg = dict(l.split("=", 1) for l in self.ok("gui-config", "get").splitlines())
        self.assertEqual(("7", "0", "5"), (cfg["download_limit_mb"], cfg["shownotifications"], cfg["upload_speed_kbps"]))

    def test_patterns_and_monthly_traffic(self):
        self.assertEqual("result=0\n", self.ok("gui-patterns", "include", "add", "*.keep"))
        self.assertEqual("result=0\n", self.ok("gui-patterns", "include", "add", "*.keep"))
        self.assertEqual(["*.keep"], self.ok("gui-patterns", "include", "list").splitlines())
        self.assertEqual("result=0\n", self.ok("gui-patterns", "include", "del", "*.keep"))
        self.assertEqual("", self.ok("gui-patterns", "include", "list"))
        self.assertEqual("result=0\n", self.ok("gui-patterns", "exclude", "reset"))
        with sqlite3.connect(os.path.join(self.cfgdir, "cfg.db")) as db:
            rows = [[r[0] for r in db.execute("SELECT pattern FROM %s ORDER BY rowid" % t)]
                    for t in ("defaultexcludepatterns", "excludepatterns")]
        self.assertEqual(rows[0], rows[1])
        # The list also carries the names the store always excludes.
        listed = self.ok("gui-patterns", "exclude", "list").splitlines()
        self.assertEqual(rows[0], listed[:len(rows[0])])
        with sqlite3.connect(os.path.join(self.cfgdir, "stats.db")) as db:
            db.execute("INSERT INTO networkio VALUES (date('now'), 1000, 2000)")
            db.execute("INSERT INTO networkio VALUES (date('now', 'start of month', '-1 day'), 5, 5)")
        self.ok("gui-pref", "set", "uploadlimitmb", "100")
        self.assertEqual("result=0 up=1000 down=2000 uplimit=104857600 downlimit=0\n", self.ok("gui-monthly-io"))
        self.assertEqual("result=1 path=\n", self.ok("gui-path-concat", "abc", "def", "--size=7"))
        self.assertEqual("result=0 path=abc/def\n", self.ok("gui-path-concat", "abc", "def", "--size=8"))

    def test_markers_messages_and_requests(self):
        open(os.path.join(self.cfgdir, "state.db.stucklocked"), "w").close()
        self.assertEqual("dbcorrupt=0 dblocked=1\n", self.ok("gui-markers"))
        self.assertEqual("dbcorrupt=0 dblocked=0\n", self.ok("gui-markers"))
        self.assertEqual("result=0\n", self.ok("gui-msg", "send", "startworker"))
        with open(os.path.join(self.logs, "message.txt"), "rb") as f:
            self.assertEqual(b"startworker", f.read())
        self.assertEqual("result=0 msg=star\n", self.ok("gui-msg", "take", "--buflen=5"))
        self.assertEqual("result=0 msg=\n", self.ok("gui-msg", "take"))
        self.assertEqual("active=0\n", self.ok("gui-vault", "active"))
        os.makedirs(os.path.join(self.logs, "copytovault"))
        with open(os.path.join(self.logs, "copytovault", "todo"), "w") as f:
            f.write(self.base)
        self.assertEqual("active=1\n", self.ok("gui-vault", "active"))
        os.makedirs(os.path.join(self.base, "Zelvo"), exist_ok=True)
        self.assertEqual("result=0\n", self.ok("gui-vault", "cancel"))
        self.assertEqual("active=0\n", self.ok("gui-vault", "active"))
        items = os.path.join(self.logs, "excludeditems.txt")
        with open(items, "wb") as f:
            f.write(b"a/b\0c\0")
        os.utime(items, (1700000000, 1700000000))
        self.assertEqual("result=0 mtime=1700000000\nentry=a/b\nentry=c\n", self.ok("gui-excluded", "0"))
        self.assertEqual("result=2 mtime=1700000000\n", self.ok("gui-excluded", "1700000000"))


if __name__ == "__main__":
    unittest.main()
