"""Two workers of a ThreadSanitizer build sync files both ways through the
emulator for a while; any report of the sanitizer in either worker's output
fails the test. Other builds skip it (exit status 77)."""
import os
import signal
import sys
import time
import unittest

from harness import SRC, E2ECase

SKIP = 77
REPORT = "WARNING: ThreadSanitizer"


class WorkerRaces(E2ECase):
    def reports(self, workers):
        found = []
        for w in workers:
            with open(w.out_path, errors="replace") as f:
                text = f.read()
            at = text.find(REPORT)
            if at >= 0:
                found.append(f"--- {w} ({text.count(REPORT)} reports) ---\n{text[at:at + 6000]}")
        return found

    def check_reports(self, workers):
        problems = self.reports(workers)
        if problems:
            self.fail("\n".join(problems))

    def wait_for(self, what, cond, timeout, workers):
        deadline = time.monotonic() + timeout
        while not cond():
            if self.reports(workers) or time.monotonic() > deadline:
                break
            time.sleep(0.5)
        self.check_reports(workers)
        self.assertTrue(cond(), f"{what} within {timeout} s\n" + "\n".join(w.log()[-2000:] for w in workers))

    def test_two_workers_run_clean(self):
        a, b = self.pair()
        for c in (a, b):
            c.run("opt-set", "bgscaninterval", "2")
            c.run("opt-set", "stableinterval", "1")
        # Enough files for several transfer threads, batches and put round
        # trips at once, in both directions.
        for i in range(40):
            a.write(f"up/a{i:02}.bin", os.urandom(2000 + 997 * i))
            b.write(f"down/b{i:02}.bin", os.urandom(1500 + 601 * i))
        # Every report goes to the worker's output; the worker runs on.
        supp = os.path.join(SRC, "tools", "sanitizers", "tsan.supp")
        env = {"TSAN_OPTIONS": f"halt_on_error=0:second_deadlock_stack=1:suppressions={supp}"}
        wa, wb = self.worker(a, **env), self.worker(b, **env)
        workers = [wa, wb]
        # Instrumented workers are several times slower: generous limits.
        self.wait_for("both trees at both clients",
                      lambda: b.exists("up/a39.bin") and a.exists("down/b39.bin"), 600, workers)
        # Changes while both run: edits on both sides, a rename on A, a
        # deletion on B.
        for i in range(0, 40, 4):
            a.write(f"down/b{i:02}.bin", os.urandom(4000 + i))
            b.write(f"up/a{i + 1:02}.bin", os.urandom(3000 + i))
        os.rename(a.path("up/a02.bin"), a.path("up/a02-moved.bin"))
        os.remove(b.path("down/b03.bin"))
        self.wait_for("the edits at both clients",
                      lambda: b.exists("up/a02-moved.bin") and not a.exists("down/b03.bin"), 600, workers)
        self.wait_converged(workers, 600, check=lambda: a.tree() == b.tree())
        # SIGTERM ends a worker by its default action; a sanitizer's own
        # exit status (66) would mean a report.
        for w in workers:
            self.assertIn(w.stop(grace=30), (0, -signal.SIGTERM), f"{w}\n" + w.log()[-2000:])
        self.check_reports(workers)


if __name__ == "__main__":
    if os.environ.get("ZELVO_SANITIZE") != "thread":
        print("not a ThreadSanitizer build: skipped", file=sys.stderr)
        sys.exit(SKIP)
    unittest.main()
