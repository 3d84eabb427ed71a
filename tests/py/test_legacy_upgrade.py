"""Legacy configuration directories through zelvo-probe: the need test, the
upgrade of "0.10" and "1.0" into "1.1", its clean-up after a failure, and the
repair of a "1.1" configuration, checked with Python's sqlite3 and the
sqlite3 shell. Old databases come from tests/fixtures/legacy_*.sql."""
import os
import shutil
import sqlite3
import stat
import subprocess
import unittest

from proberun import ProbeCase

FIXTURES = os.path.join(os.environ["ZELVO_SOURCE_DIR"], "tests", "fixtures")

IGNORE_PATTERNS = ["Zelvo.Cache", "desktop.ini", "thumbs.db", "icon[^ -~]", ".ds_store", ".zelvoinfo",
                   ".orvaneinfo", ".orvane-info"]
PAUSEDCOUNT_LINE = "PAUSEDCOUNT NOT EXIST, ADD COLUMN"


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def rows(db, sql, *args):
    con = sqlite3.connect(db)
    try:
        return con.execute(sql, args).fetchall()
    finally:
        con.close()


def columns(db, table):
    return [r[1] for r in rows(db, "SELECT * FROM pragma_table_info(?)", table)]


def schema_names(db, kind):
    return sorted(r[0] for r in rows(db, "SELECT name FROM sqlite_master WHERE type = ?", kind))


def dump(db):
    r = subprocess.run(["sqlite3", db, ".dump"], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    return r.stdout


def snapshot(directory):
    out = {}
    for name in sorted(os.listdir(directory)):
        with open(os.path.join(directory, name), "rb") as f:
            out[name] = f.read()
    return out


class LegacyUpgrade(ProbeCase):
    PROBE_TIMEOUT = 120

    def setUp(self):
        super().setUp()
        self.home = self.base
        self.app = self.env["ZELVO_CONF_DIR"]
        self.cfgdir = os.path.join(self.app, "1.1")
        self.logs = self.env["ZELVO_LOG_DIR"]
        os.makedirs(self.app)
        self.env.pop("ZELVO_CAINFO", None)

    def ok(self, *args):
        """The run, which must succeed."""
        r = self.probe(*args)
        self.assertEqual(0, r.returncode, r.stdout + r.stderr[-3000:])
        return r

    def make_old(self, name, without=(), large=False):
        """An old configuration directory as an earlier version left it, and
        "cur" naming it; large: a state.db of more than 1000 pages, of which
        the copy reports its progress."""
        d = os.path.join(self.app, name)
        os.makedirs(d)
        for db in ("cfg", "state", "stats"):
            if db + ".db" in without:
                continue
            con = sqlite3.connect(os.path.join(d, db + ".db"))
            with open(os.path.join(FIXTURES, "legacy_%s.sql" % db)) as f:
                con.executescript(f.read())
            if db == "state" and large:
                con.executescript("CREATE TABLE filler (b BLOB); INSERT INTO filler VALUES (zeroblob(6000000));")
            con.close()
        with open(os.path.join(self.app, "cur"), "w") as f:
            f.write(name)
        os.chmod(os.path.join(self.app, "cur"), 0o644)
        return d

    def needed(self):
        return self.ok("legacy-needed").stdout.strip()

    def tmp_entries(self):
        return [e for e in os.listdir(self.app) if e.endswith(".tmp")]

    def test_upgrade_of_each_old_directory(self):
        for name, need in (("0.10", "v0dot10=1 v10=0"), ("1.0", "v0dot10=0 v10=1")):
            with self.subTest(name):
                shutil.rmtree(self.app)
                os.makedirs(self.app)
                self.assertEqual("v0dot10=0 v10=0", self.needed())
                old = self.make_old(name, large=True)
                self.assertEqual(need, self.needed())
                before = snapshot(old)
                pages = rows(os.path.join(old, "state.db"), "PRAGMA page_count")[0][0]

                r = self.ok("legacy-upgrade", name)
                self.assertEqual("result=0", r.stdout.strip())
                self.assertIn("upgrade from %s to_v11" % name, r.stderr)
                self.assertIn("copy state.db 1000/%d" % pages, r.stderr)

                for db in ("cfg.db", "state.db", "stats.db"):
                    path = os.path.join(self.cfgdir, db)
                    self.assertEqual([("ok",)], rows(path, "PRAGMA integrity_check"), db)
                state = os.path.join(self.cfgdir, "state.db")
                self.assertEqual(["eventdeviceid", "histid"], columns(state, "remotepaths")[-2:])
                self.assertEqual([(100, 0, 0), (101, 0, 0), (102, 0, 0)],
                                 rows(state, "SELECT id, eventdeviceid, histid FROM remotepaths ORDER BY id"))
                self.assertEqual([("old@example.org",)],
                                 rows(os.path.join(self.cfgdir, "cfg.db"),
                                      "SELECT val FROM prefs WHERE name = 'username'"))
                self.assertEqual([(1000, 2000)],
                                 rows(os.path.join(self.cfgdir, "stats.db"), "SELECT upbytes, downbytes FROM networkio"))
                with open(os.path.join(self.app, "cur"), "rb") as f:
                    self.assertEqual(b"1.1", f.read())
                self.assertEqual([], self.tmp_entries())
                self.assertEqual("v0dot10=0 v10=0", self.needed())
                self.assertEqual(before, snapshot(old))

                self.assertEqual(0o700, mode(self.cfgdir))
                self.assertEqual(0o600, mode(os.path.join(self.app, "cur")))
                for entry in os.listdir(self.cfgdir):
                    self.assertEqual(0o600, mode(os.path.join(self.cfgdir, entry)), entry)

    def test_failed_copy_leaves_nothing_behind(self):
        self.make_old("0.10", without=("state.db",))
        r = self.probe("legacy-upgrade", "0.10")
        self.assertEqual(1, r.returncode)
        self.assertEqual("result=1", r.stdout.strip())
        removed = [line for line in r.stderr.splitlines() if "removing '" in line]
        self.assertEqual(1, len(removed), r.stderr)
        self.assertTrue(removed[0].endswith(".tmp/cfg.db'"), removed[0])
        self.assertFalse(os.path.exists(self.cfgdir))
        self.assertEqual([], self.tmp_entries())
        with open(os.path.join(self.app, "cur")) as f:
            self.assertEqual("0.10", f.read())

    def test_existing_configuration_is_never_replaced(self):
        self.make_old("0.10")
        os.makedirs(self.cfgdir)
        with open(os.path.join(self.cfgdir, "cfg.db"), "w") as f:
            f.write("current")
        self.assertEqual("v0dot10=0 v10=0", self.needed())
        r = self.probe("legacy-upgrade", "0.10")
        self.assertEqual("result=1", r.stdout.strip())
        self.assertEqual(["cfg.db"], os.listdir(self.cfgdir))
        with open(os.path.join(self.cfgdir, "cfg.db")) as f:
            self.assertEqual("current", f.read())
        self.assertEqual([], self.tmp_entries())

    def test_only_the_old_names_are_taken(self):
        self.make_old("0.10")
        self.needed()  # the log directory exists from here on
        for name in ("../x", "1.1", "", "0.10/..", "/tmp"):
            with self.subTest(name):
                before_app = sorted(os.listdir(self.app))
                before_home = sorted(os.listdir(self.home))
                r = self.probe("legacy-upgrade", name)
                self.assertEqual(1, r.returncode)
                self.assertEqual("result=1", r.stdout.strip())
                self.assertEqual(before_app, sorted(os.listdir(self.app)))
                self.assertEqual(before_home, sorted(os.listdir(self.home)))

    def test_old_state_with_one_new_column_is_still_upgraded(self):
        old = self.make_old("1.0")
        con = sqlite3.connect(os.path.join(old, "state.db"))
        con.execute("ALTER TABLE remotepaths ADD COLUMN eventdeviceid INTEGER NOT NULL DEFAULT 7")
        con.commit()
        con.close()
        self.assertEqual("result=0", self.ok("legacy-upgrade", "1.0").stdout.strip())
        cols = columns(os.path.join(self.cfgdir, "state.db"), "remotepaths")
        self.assertEqual(1, cols.count("eventdeviceid"))
        self.assertEqual(1, cols.count("histid"))
        self.assertEqual([(7,)], rows(os.path.join(self.cfgdir, "state.db"),
                                      "SELECT DISTINCT eventdeviceid FROM remotepaths"))

    def test_repair_of_an_upgraded_configuration(self):
        self.make_old("0.10")
        self.ok("legacy-upgrade", "0.10")
        state = os.path.join(self.cfgdir, "state.db")
        cfg = os.path.join(self.cfgdir, "cfg.db")

        r = self.ok("legacy-repair")
        self.assertEqual("result=0", r.stdout.strip())
        self.assertEqual(2, r.stderr.count(PAUSEDCOUNT_LINE), r.stderr)
        for queue in ("upqueue", "downqueue"):
            self.assertEqual("pausedcount", columns(state, queue)[-1], queue)
        self.assertEqual([(3, 42, 0)], rows(state, "SELECT id, size, pausedcount FROM upqueue"))
        self.assertEqual(["id", "password", "cachekey"], columns(state, "publinks"))
        self.assertIn("dbversion", schema_names(state, "table"))
        self.assertIn("dbversion", schema_names(cfg, "table"))
        self.assertEqual([], schema_names(state, "trigger"))
        self.assertEqual(sorted(IGNORE_PATTERNS), sorted(r[0] for r in rows(cfg, "SELECT pattern FROM ignorepatterns")))
        self.assertEqual(["$RECYCLE.BIN", "*.tmp", "~*"],
                         sorted(r[0] for r in rows(cfg, "SELECT pattern FROM excludepatterns")))

        # A second run finds nothing to do.
        before = (dump(state), dump(cfg))
        with open(os.path.join(self.logs, "zelvo-probe.log")) as f:
            log_before = f.read()
        r = self.ok("legacy-repair")
        self.assertEqual("result=0", r.stdout.strip())
        self.assertEqual("", r.stderr)
        self.assertEqual(before, (dump(state), dump(cfg)))
        with open(os.path.join(self.logs, "zelvo-probe.log")) as f:
            self.assertEqual(log_before, f.read())

    def test_repair_of_a_current_configuration_keeps_it_startable(self):
        start = self.probe("init")
        self.assertEqual(0, start.returncode, start.stdout + start.stderr[-3000:])
        state = os.path.join(self.cfgdir, "state.db")
        cfg = os.path.join(self.cfgdir, "cfg.db")
        triggers = schema_names(state, "trigger")
        self.assertEqual(3, len([t for t in triggers if t.startswith("sharekeys_")]), triggers)
        versions = (rows(cfg, "SELECT version FROM dbversion"), rows(state, "SELECT version FROM dbversion"))

        r = self.ok("legacy-repair")
        self.assertEqual("result=0", r.stdout.strip())
        self.assertNotIn(PAUSEDCOUNT_LINE, r.stderr)
        self.assertEqual(triggers, schema_names(state, "trigger"))
        self.assertEqual(versions, (rows(cfg, "SELECT version FROM dbversion"),
                                    rows(state, "SELECT version FROM dbversion")))
        self.assertIn(("$RECYCLE.BIN",), rows(cfg, "SELECT pattern FROM excludepatterns"))

        start = self.probe("init")
        self.assertEqual(0, start.returncode, start.stdout + start.stderr[-3000:])

    def test_repair_without_a_configuration(self):
        self.assertEqual("result=0", self.ok("legacy-repair").stdout.strip())
        self.assertEqual([], os.listdir(self.app))

        # A configuration directory without state.db: nothing is created in it.
        os.makedirs(self.cfgdir)
        con = sqlite3.connect(os.path.join(self.cfgdir, "cfg.db"))
        with open(os.path.join(FIXTURES, "legacy_cfg.sql")) as f:
            con.executescript(f.read())
        con.close()
        before = dump(os.path.join(self.cfgdir, "cfg.db"))
        r = self.probe("legacy-repair")
        self.assertEqual(1, r.returncode)
        self.assertIn("no state.db in `%s`, nothing to repair" % self.cfgdir, r.stderr)
        self.assertEqual(["cfg.db"], os.listdir(self.cfgdir))
        self.assertEqual(before, dump(os.path.join(self.cfgdir, "cfg.db")))


if __name__ == "__main__":
    unittest.main()
