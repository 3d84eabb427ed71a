"""Crash harness of the upload records: a writer (zelvo-probe records-write-loop)
saves batches of records and is killed with SIGKILL at a random moment, again
and again; after each kill every record file must be whole (2,052 bytes, the
type and id it was saved with), every batch the writer had reported saved must
be there in full, and the next run must save again.

A kill stops the process, not the machine: what it checks is that a batch is
never seen half-written under its names and that nothing reported saved is
missing. The flush before the renames is what keeps the same true across a
power cut; that cannot be shown here.

Runs: ZELVO_CRASH_RUNS (default 20). Random moments come from a seed that is
printed (ZELVO_CRASH_SEED repeats a run)."""
import os
import random
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "py"))
from proberun import PROBE, TMP, probe_env, run_probe  # noqa: E402

RUNS = int(os.environ.get("ZELVO_CRASH_RUNS", "20"))
SEED = int(os.environ.get("ZELVO_CRASH_SEED", str(random.randrange(1 << 30))))
BATCH = 90


def saved_names(out):
    """The short digests of every batch reported saved; a cut last line is not a report."""
    names = set()
    for line in out.split("\n")[:-1]:
        if line.startswith("saved="):
            first, last = (int(x) for x in line.split("=", 1)[1].split("-"))
            names |= set(range(first, last + 1))
    return names


class RecordsCrashTest(unittest.TestCase):
    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="crash-records-", dir=TMP)
        self.addCleanup(shutil.rmtree, self.base, ignore_errors=True)
        self.env = probe_env(self.base)
        self.sync = os.path.join(self.base, "sync")
        os.mkdir(self.sync)
        self.dir = os.path.join(self.sync, "Zelvo.Cache", "upload")

    def write(self, count):
        return run_probe("records-write-loop", self.sync, count, BATCH, env=self.env, timeout=120)

    def check_dir(self, saved, run):
        present = {}
        for name in os.listdir(self.dir):
            path = os.path.join(self.dir, name)
            # A temporary file the kill left behind is named after its record
            # with six random letters and digits added: all digits at times,
            # but then too long for a 64-bit id.
            if not name.isdigit() or int(name) >= 2**63:
                continue
            with open(path, "rb") as f:
                data = f.read()
            self.assertEqual(2052, len(data), f"run {run}: {name} is torn ({len(data)} bytes)")
            kind = struct.unpack_from("<i", data, 0)[0]
            rid = struct.unpack_from("<q", data, 72 if kind == 1 else 4)[0]
            self.assertIn(kind, (1, 2), f"run {run}: {name} has type {kind}")
            self.assertEqual(int(name), rid, f"run {run}: {name} holds the record of {rid}")
            present[int(name)] = kind
        lost = saved - set(present)
        self.assertFalse(lost, f"run {run}: {len(lost)} saved records missing, e.g. {sorted(lost)[:3]}")

    def test_kills_during_saves_leave_whole_records(self):
        print(f"records crash harness: {RUNS} runs, seed {SEED}", file=sys.stderr)
        rng = random.Random(SEED)
        r = self.write(1)
        self.assertEqual(0, r.returncode, r.stderr[-2000:])
        saved = saved_names(r.stdout)
        self.assertEqual(BATCH, len(saved))
        for run in range(RUNS):
            p = subprocess.Popen([PROBE, "records-write-loop", self.sync, "1000000", str(BATCH)], env=self.env,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            time.sleep(rng.uniform(0.05, 1.0))
            p.send_signal(signal.SIGKILL)
            out, err = p.communicate(timeout=60)
            if p.returncode != -signal.SIGKILL:
                self.fail(f"run {run}: the writer ended by itself ({p.returncode}): {err[-2000:]}")
            saved |= saved_names(out)
            self.check_dir(saved, run)
            r = self.write(1)
            self.assertEqual(0, r.returncode, f"run {run}: {r.stderr[-2000:]}")
            saved |= saved_names(r.stdout)
        self.check_dir(saved, RUNS)
        self.assertGreater(len(saved), BATCH * RUNS)


if __name__ == "__main__":
    unittest.main()
