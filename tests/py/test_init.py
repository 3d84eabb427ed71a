"""Engine start-up and program lock files, through zelvo-probe, each case on
fresh configuration and log directories."""
import os
import shutil
import signal
import sqlite3
import stat
import subprocess
import sys
import tempfile
import time
import unittest

from proberun import PROBE, ProbeCase, start_probe


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def words(text):
    return dict(line.split("=", 1) for line in text.splitlines() if "=" in line)


class EngineStartTest(ProbeCase):
    def setUp(self):
        super().setUp()
        self.conf = self.env["ZELVO_CONF_DIR"]
        self.logs = self.env["ZELVO_LOG_DIR"]
        self.cfgdir = os.path.join(self.conf, "1.1")
        self.env.pop("ZELVO_CAINFO", None)

    def start(self, *program):
        r = self.probe("init", *program)
        self.assertEqual(0, r.returncode, r.stdout + r.stderr)
        return words(r.stdout)

    def log(self, name):
        with open(os.path.join(self.logs, name + ".log")) as f:
            return f.read()

    def test_fresh_configuration_then_reuse(self):
        w = self.start("zelvo-worker.exe")
        self.assertEqual(self.cfgdir, w["cfgdir"])
        self.assertEqual(os.path.dirname(PROBE), w["installdir"])
        self.assertTrue(os.path.isfile(w["cainfo"]))
        for word in ("state", "stats", "opt", "defaults", "curl", "mtx", "put", "taskstatus"):
            self.assertEqual("set", w[word], word)
        self.assertEqual("unset", w["reserved"])
        for d in (self.conf, self.cfgdir, self.logs):
            self.assertEqual(0o700, mode(d), d)
        for db in ("cfg.db", "state.db", "stats.db"):
            path = os.path.join(self.cfgdir, db)
            self.assertEqual(0o600, mode(path), db)
            self.assertEqual(0o600, mode(path + ".lock"), db)
            with sqlite3.connect(path) as c:
                self.assertEqual([("ok",)], c.execute("PRAGMA integrity_check").fetchall())
        shm = os.path.join(self.conf, "progress.shmem")
        self.assertEqual(262144, os.path.getsize(shm))
        with open(os.path.join(self.conf, "cur")) as f:
            self.assertEqual("1.1", f.read().strip())
        self.assertIn("create new config", self.log("zelvo-worker"))
        self.assertIn("curl version: ", self.log("zelvo-worker"))

        before = {p: os.stat(p).st_ino for p in (shm, *(os.path.join(self.cfgdir, d) for d in ("cfg.db", "state.db", "stats.db")))}
        w2 = self.start("zelvo-worker.exe", "left", "over")
        self.assertEqual(w["cfgdir"], w2["cfgdir"])
        self.assertEqual("left over", w2["argv"])
        self.assertEqual(before, {p: os.stat(p).st_ino for p in before})
        self.assertEqual(1, self.log("zelvo-worker").count("create new config"))
        self.assertEqual(["1.1"], sorted(n for n in os.listdir(self.conf) if n.startswith("1.1")))

    def test_fresh_start_sets_the_old_configuration_aside(self):
        self.start()
        with sqlite3.connect(os.path.join(self.cfgdir, "cfg.db")) as c:
            c.execute("INSERT OR REPLACE INTO prefs (name, val) VALUES ('devicename', 'old one')")
        self.start("--fresh", "zelvo-taskbar.exe")
        aside = [n for n in os.listdir(self.conf) if n.startswith("1.1-defunct-")]
        self.assertEqual(1, len(aside))
        with sqlite3.connect(os.path.join(self.conf, aside[0], "cfg.db")) as c:
            self.assertEqual([("old one",)], c.execute("SELECT val FROM prefs WHERE name='devicename'").fetchall())
        with sqlite3.connect(os.path.join(self.cfgdir, "cfg.db")) as c:
            self.assertNotEqual([("old one",)], c.execute("SELECT val FROM prefs WHERE name='devicename'").fetchall())

    def test_corrupt_state_db_comes_back_from_its_backup(self):
        self.start("zelvo-worker.exe")
        db = os.path.join(self.cfgdir, "state.db")
        shutil.copy(db, db + ".backup")
        c = sqlite3.connect(db + ".backup")
        c.execute("PRAGMA user_version = 77")  # tells the backup from the template
        c.close()
        with open(db, "r+b") as f:
            f.write(os.urandom(4096))
        self.start("zelvo-worker.exe")
        with sqlite3.connect(db) as c:
            self.assertEqual([("ok",)], c.execute("PRAGMA integrity_check").fetchall())
            self.assertEqual(77, c.execute("PRAGMA user_version").fetchone()[0])
        self.assertIn("restored `%s`" % db, self.log("zelvo-worker"))

    def test_only_the_tray_program_migrates(self):
        self.start()
        with sqlite3.connect(os.path.join(self.cfgdir, "cfg.db")) as c:
            c.execute("UPDATE dbversion SET version = 99")
        cases = [  # (program and arguments, migrates)
            (["zelvo-taskbar.exe"], True),
            (["/opt/x/zelvo-taskbar.exe"], True),
            (["zelvo-worker.exe", "mobileapp"], True),
            (["zelvo-worker.exe"], False),
            (["zelvo-refresh.exe", "TASKBAR"], False),
        ]
        for program, migrates in cases:
            with self.subTest(program=program):
                r = self.probe("init", *program)
                if migrates:
                    self.assertEqual(1, r.returncode)
                    self.assertTrue(r.stdout.startswith("failed\n"), r.stdout)
                    self.assertIn("bad dbversion 99 expected < 16", r.stdout)
                else:
                    self.assertEqual(0, r.returncode, r.stdout)

    def test_missing_ca_bundle_stops_before_the_options(self):
        env = dict(self.env, ZELVO_CAINFO=os.path.join(self.base, "no-such.pem"))
        r = self.probe("init", "zelvo-worker.exe", env=env)
        self.assertEqual(1, r.returncode)
        self.assertIn("util_locate_cainfo", r.stdout)
        self.assertNotIn("curl version", self.log("zelvo-worker"))

    def test_log_directory_under_tmp_runs_without_a_log_file(self):
        logs = tempfile.mkdtemp(prefix="zelvo-init-", dir="/tmp")
        self.addCleanup(shutil.rmtree, logs)
        r = self.probe("init", "zelvo-worker.exe", env=dict(self.env, ZELVO_LOG_DIR=logs))
        self.assertEqual(0, r.returncode, r.stdout)
        self.assertEqual([], os.listdir(logs))

    @unittest.skipUnless(shutil.which("strace"), "strace is not installed")
    def test_start_up_opens_no_network_connection(self):
        self.start()
        trace = os.path.join(self.base, "trace")
        # LeakSanitizer cannot run under a tracer: off for this run in a sanitizer build.
        env = dict(self.env, ASAN_OPTIONS=(self.env.get("ASAN_OPTIONS", "") + ":detect_leaks=0").lstrip(":"))
        r = subprocess.run(["strace", "-f", "-qq", "-e", "trace=connect,sendto,sendmsg", "-o", trace,
                            PROBE, "init", "zelvo-worker.exe"], capture_output=True, text=True, env=env)
        if r.returncode != 0 and "ptrace" in r.stderr:
            self.skipTest("ptrace is not allowed here")
        self.assertEqual(0, r.returncode, r.stderr)
        with open(trace) as f:
            calls = [l for l in f if "AF_INET" in l]
        self.assertEqual([], calls)


class LockFileTest(ProbeCase):
    PROBE_TIMEOUT = 30

    def setUp(self):
        super().setUp()
        self.logs = self.env["ZELVO_LOG_DIR"]
        self.holder = None

    def tearDown(self):
        if self.holder and self.holder.poll() is None:
            self.holder.kill()
            self.holder.wait()

    def hold(self, name):
        self.holder = start_probe("lockgrab", "worker", name, "hold", stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, text=True, env=self.env)
        self.addCleanup(self.holder.stdout.close)
        self.assertEqual("grabbed\n", self.holder.stdout.readline())

    def test_second_holder_is_refused_until_the_first_dies(self):
        self.assertEqual("held=0\n", self.probe("locktest", "worker.lock").stdout)
        self.assertFalse(os.path.exists(os.path.join(self.logs, "worker.lock")))
        self.hold("worker.lock")
        path = os.path.join(self.logs, "worker.lock")
        self.assertEqual(0o600, mode(path))
        self.assertEqual(0o700, mode(self.logs))
        self.assertEqual("held=1\n", self.probe("locktest", "worker.lock").stdout)
        t = time.monotonic()
        r = self.probe("lockgrab", "worker", "worker.lock")
        self.assertEqual(1, r.returncode)
        self.assertTrue(r.stdout.startswith("busy=1"), r.stdout)
        self.assertGreaterEqual(time.monotonic() - t, 0.09)  # five tries, 100 ms of waits
        self.assertIn("Another worker process is running (%s)" % path, r.stderr)
        self.assertEqual("held=1\n", self.probe("locktest", "worker.lock").stdout)

        self.holder.send_signal(signal.SIGKILL)
        self.holder.wait()
        self.assertEqual("held=0\n", self.probe("locktest", "worker.lock").stdout)
        self.assertEqual("grabbed\n", self.probe("lockgrab", "worker", "worker.lock").stdout)

    def test_a_path_lies_where_it_says_and_a_test_leaves_no_lock(self):
        path = os.path.join(self.base, "elsewhere.lock")
        open(path, "w").close()
        os.chmod(path, 0o666)
        self.assertEqual("held=0\n", self.probe("locktest", path).stdout)
        self.assertEqual("grabbed\n", self.probe("lockgrab", "x", path).stdout)
        self.assertEqual(0o600, mode(path))  # an inherited wider mode is narrowed
        self.hold(path)
        self.assertEqual("held=1\n", self.probe("locktest", path).stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2, argv=sys.argv[:1])
