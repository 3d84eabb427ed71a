"""The debug report against the emulator, through zelvo-probe gui-debug:
what each level sends, the payloads checked with gzip and sqlite3, the
time-stamp file, the private temporary folder, a log folder whose name holds
a quote, a log too large to send, a stop at the first stage, an upload the
emulator refuses, and the blurred selective-sync dump."""
import gzip
import os
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

SRC = os.environ.get("ZELVO_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..")
sys.path.insert(0, os.path.join(SRC, "tools", "service", "tests"))
from svc import Service  # noqa: E402

from proberun import TMP, probe_env, run_probe  # noqa: E402


def blur(text):
    """The log blur of one piece, for ASCII text."""
    n = len(text)
    if n < 6:
        return text
    lo, hi = (3, n - 3) if n >= 9 else (0, n - 3)

    def one(c):
        return "X" if c.isupper() else "x" if c.islower() else "d" if c.isdigit() else c
    return text[:lo] + "".join(one(c) for c in text[lo:hi]) + text[hi:]


class DebugReport(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = Service()

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()

    def setUp(self):
        self.svc.admin("DELETE", "/_admin/faults")
        self.base = tempfile.mkdtemp(prefix="debugreport-", dir=TMP)
        self.tmp = os.path.join(self.base, "tmp")
        os.makedirs(self.tmp)
        self.env = probe_env(self.base, ZELVO_CAINFO=self.svc.ready["ca"], TMPDIR=self.tmp)
        self.env.update(self.svc.ready["env"])
        self.logdir = self.env["ZELVO_LOG_DIR"]

    def dumps(self):
        return self.svc.admin("GET", "/_admin/debugdumps")

    def report(self, *args, env=None):
        before = len(self.dumps())
        r = run_probe("gui-debug", *args, env=env or self.env, timeout=90)
        self.assertEqual(0, r.returncode, r.stderr[-2000:])
        after = self.dumps()
        return r.stdout.strip(), after[before:], r.stderr

    def stamp(self):
        p = os.path.join(self.logdir, "debugsent.timestamp.txt")
        return os.stat(p).st_mtime_ns if os.path.exists(p) else None

    def payload(self, dump, name):
        with open(os.path.join(dump["dir"], name), "rb") as f:
            return gzip.decompress(f.read())

    def test_level_two_sends_logs_then_the_database(self):
        self.assertEqual(0, run_probe("init", env=self.env).returncode)
        os.makedirs(self.logdir, exist_ok=True)
        with open(os.path.join(self.logdir, "other.log"), "wb") as f:
            f.write(b"a line of another program\n" * 1000)
        t0 = time.time()
        out, new, _ = self.report("2")
        self.assertEqual("result=0", out)
        self.assertEqual(1, len(new))
        dump = new[0]
        names = dump["names"]
        self.assertEqual("state.db.gz", names[-1])
        self.assertEqual(sorted(os.listdir(dump["dir"])), sorted(names))
        for n in ("other.log.gz", "zelvo-probe.log.gz", "proc1.log.gz", "proc2.log.gz", "selsync_paths.log.gz"):
            self.assertIn(n, names)
        for n in names:
            subprocess.run(["gzip", "-t", os.path.join(dump["dir"], n)], check=True)
        self.assertEqual(b"a line of another program\n" * 1000, self.payload(dump, "other.log.gz"))
        # The rotated log of this run is whole, and the live one goes on
        # from what was sent.
        with open(os.path.join(self.logdir, "zelvo-probe.log"), "rb") as f:
            live = f.read()
        self.assertTrue(live.startswith(self.payload(dump, "zelvo-probe.log.gz")))
        db = os.path.join(self.base, "copy.db")
        with open(db, "wb") as f:
            f.write(self.payload(dump, "state.db.gz"))
        with sqlite3.connect(db) as c:
            self.assertEqual("ok", c.execute("PRAGMA integrity_check").fetchone()[0])
        c.close()
        with open(os.path.join(self.logdir, "debugsent.timestamp.txt")) as f:
            us = int(f.read().strip())
        self.assertLess(abs(us / 1e6 - t0), 120, "microseconds since the epoch")
        self.assertEqual([], os.listdir(self.tmp))

    def test_levels_zero_and_one(self):
        out, new, _ = self.report("0")
        self.assertEqual("result=0", out)
        names = new[0]["names"]
        self.assertNotIn("proc1.log.gz", names)
        self.assertNotIn("proc2.log.gz", names)
        self.assertNotIn("state.db.gz", names)
        out, new, _ = self.report("1")
        self.assertEqual("result=0", out)
        names = new[0]["names"]
        self.assertIn("proc1.log.gz", names)
        self.assertNotIn("state.db.gz", names)
        proc2 = self.payload(new[0], "proc2.log.gz").decode(errors="replace")
        self.assertIn("zelvo-probe", proc2, "the process list")
        with open("/etc/os-release") as f:
            self.assertIn(f.readline().strip(), proc2, "the system's release text")
        self.assertIn("sysname Linux", proc2)
        self.assertIn("top", self.payload(new[0], "proc1.log.gz").decode(errors="replace"))
        self.assertEqual([], os.listdir(self.tmp))

    def test_a_quote_in_the_log_folder_runs_nothing(self):
        logdir = os.path.join(self.base, "lo'g; touch pwned; '")
        env = dict(self.env, ZELVO_LOG_DIR=logdir)
        out, new, _ = self.report("1", env=env)
        self.assertEqual("result=0", out)
        self.assertIn("proc1.log", os.listdir(logdir))
        self.assertIn("proc2.log", os.listdir(logdir))
        self.assertIn("proc2.log.gz", new[0]["names"])
        self.assertFalse(os.path.exists(os.path.join(self.base, "pwned")))
        self.assertFalse(os.path.exists(os.path.join(os.path.dirname(__file__), "pwned")))

    def test_a_log_too_large_is_left_out(self):
        os.makedirs(self.logdir, exist_ok=True)
        big = os.path.join(self.logdir, "big.log")
        with open(big, "wb") as f:
            f.truncate(150_000_000)
        out, new, err = self.report("0")
        self.assertEqual("result=0", out)
        self.assertIn(f"file {big} is too large to zip up", err)
        self.assertNotIn("big.log.gz", new[0]["names"])
        self.assertIn("zelvo-probe.log.gz", new[0]["names"])

    def test_stop_and_refused_upload_change_nothing(self):
        out, new, _ = self.report("0")
        self.assertEqual("result=0", out)
        sent = self.stamp()
        cases = [("stop at the first stage", ["0", "--stop-at=-2"]), ("upload refused", ["2"])]
        for what, args in cases:
            with self.subTest(what):
                if what == "upload refused":
                    self.svc.fault(host="*", command="debugdump", action="status", code=500, count=-1)
                out, new, _ = self.report(*args)
                self.assertEqual("result=1", out)
                self.assertEqual([], new)
                self.assertEqual(sent, self.stamp())
                self.assertEqual([], os.listdir(self.tmp))

    def test_selective_sync_paths_are_blurred(self):
        run_probe("init", env=self.env)
        paths = ["Documents/Private/", "Photos/2020/", "ab/"]
        with sqlite3.connect(os.path.join(self.base, "conf", "1.1", "cfg.db")) as c:
            c.executemany("INSERT INTO selsyncexcpaths (path) VALUES (?)", [(p,) for p in paths])
        c.close()
        out, new, _ = self.report("0")
        self.assertEqual("result=0", out)
        with open(os.path.join(self.logdir, "selsync_paths.log")) as f:
            lines = f.read().splitlines()
        self.assertEqual(sorted(blur(p) for p in paths), sorted(lines))
        self.assertEqual("".join(blur(p) + "\n" for p in sorted(paths, key=lambda p: lines.index(blur(p)))),
                         self.payload(new[0], "selsync_paths.log.gz").decode())


if __name__ == "__main__":
    unittest.main()
