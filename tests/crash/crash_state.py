"""Crash harness of the state store: a writer (zelvo-probe state-write-loop)
is killed with SIGKILL at a random moment, again and again; after each kill
state.db must pass "PRAGMA integrity_check", hold every row the writer had
reported committed, and open again for the next write.

Runs: ZELVO_CRASH_RUNS (default 20). Random moments come from a seed that is
printed (ZELVO_CRASH_SEED repeats a run)."""
import os
import random
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "py"))
from proberun import PROBE, TMP, probe_env, run_probe  # noqa: E402

RUNS = int(os.environ.get("ZELVO_CRASH_RUNS", "20"))
SEED = int(os.environ.get("ZELVO_CRASH_SEED", str(random.randrange(1 << 30))))


class StateCrashTest(unittest.TestCase):
    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="crash-state-", dir=TMP)
        self.addCleanup(shutil.rmtree, self.base, ignore_errors=True)
        self.env = probe_env(self.base)
        self.db = os.path.join(self.base, "conf", "1.1", "state.db")

    def write(self, count, timeout=120):
        return run_probe("state-write-loop", count, env=self.env, timeout=timeout)

    def check_db(self, committed, run):
        with sqlite3.connect(self.db, timeout=30) as c:
            self.assertEqual([("ok",)], c.execute("PRAGMA integrity_check").fetchall(), f"run {run}")
            names = {r[0] for r in c.execute("SELECT label FROM labels")}
        c.close()
        lost = committed - names
        self.assertFalse(lost, f"run {run}: committed rows lost: {sorted(lost)[:5]}")

    def test_kills_during_writes_lose_nothing_committed(self):
        print(f"crash harness: {RUNS} runs, seed {SEED}", file=sys.stderr)
        rng = random.Random(SEED)
        r = self.write(1)  # makes the configuration directory and state.db
        self.assertEqual(0, r.returncode, r.stderr[-2000:])
        committed = {line.split("=", 1)[1] for line in r.stdout.split("\n") if line.startswith("committed=")}
        kills = 0
        for run in range(RUNS):
            # Some kills land during start-up and the first open, most during writes.
            linger = rng.choice(["--linger=-1", "--linger=30"])
            p = subprocess.Popen([PROBE, "state-write-loop", "1000000", linger], env=self.env,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            time.sleep(rng.uniform(0.05, 1.0))
            p.send_signal(signal.SIGKILL)
            out, err = p.communicate(timeout=60)
            if p.returncode == -signal.SIGKILL:
                kills += 1
            else:
                self.fail(f"run {run}: the writer ended by itself ({p.returncode}): {err[-2000:]}")
            # A line is printed only after its operation returned; a cut last line is not a commit.
            lines = out.split("\n")
            for line in lines[:-1]:
                if line.startswith("committed="):
                    committed.add(line.split("=", 1)[1])
            self.check_db(committed, run)
            # The next open works and writes.
            r = self.write(1)
            self.assertEqual(0, r.returncode, f"run {run}: {r.stderr[-2000:]}")
            committed |= {line.split("=", 1)[1] for line in r.stdout.split("\n") if line.startswith("committed=")}
        self.check_db(committed, RUNS)
        self.assertEqual(RUNS, kills)
        self.assertGreater(len(committed), RUNS)


if __name__ == "__main__":
    unittest.main()
