"""zelvo-probe watch: the watcher's event thread in a process of its own on
a folder changed from the shell, its change table as printed, and the two
test seams (a lost event queue, the watch limit) from the command line."""
import os
import subprocess
import time
import unittest

from proberun import ProbeCase, start_probe

WATCH_S = 2.0


class WatchProbeTest(ProbeCase):
    def setUp(self):
        super().setUp()
        self.sync = os.path.join(self.base, "sync")
        os.mkdir(self.sync)
        self.env["OVERRIDE_sharedfolder"] = self.sync
        self.env["OVERRIDE_blurlogs"] = "0"
        self.logfile = os.path.join(self.base, "logs", "zelvo-probe.log")

    def log(self):
        try:
            with open(self.logfile, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def sh(self, script):
        subprocess.run(["sh", "-c", script], cwd=self.sync, check=True)

    def watch(self, script, *flags, seconds=WATCH_S):
        """Runs `watch` on the sync folder for seconds, runs script there
        once the watches are set, and returns the printed lines."""
        if os.path.exists(self.logfile):
            os.remove(self.logfile)
        with start_probe("watch", self.sync, str(seconds), *flags, env=self.env,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) as p:
            deadline = time.monotonic() + 120
            while "watching " not in self.log():
                if p.poll() is not None:
                    self.fail(p.stderr.read())
                self.assertLess(time.monotonic(), deadline, "no watching line")
                time.sleep(0.02)
            if script:
                self.sh(script)
            out, err = p.communicate(timeout=60)
        self.assertEqual(0, p.returncode, err)
        return out.splitlines()

    def test_changes_as_printed(self):
        # (name, folders made before, script, flags, lines printed)
        cases = [
            ("a file in a/b and one in the sync folder", "a/b", "echo 1 > a/b/f; echo 2 > top", (),
             ["change '' n", "change 'a/b' n"]),
            ("a tree made in one command", "", "mkdir -p n/d && touch n/d/x", (),
             ["change '' n", "change 'n' y"]),
            ("byte order, case kept", "B b", "touch b/1 B/1", (),
             ["change 'B' n", "change 'b' n"]),
            ("downloads into the cache folder", "Zelvo.Cache/dl", "echo 1 > Zelvo.Cache/dl/part", (), []),
            # The changes come once the lost queue was seen (its log line),
            # inside a window long enough for a loaded machine.
            ("a lost event queue stays y after later changes", "a",
             f"i=0; until grep -q 'event queue overflowed' '{self.logfile}' || [ $i -ge 1200 ]; do"
             " sleep 0.05; i=$((i + 1)); done; touch a/x top",
             ("--overflow-at=0.5",), ["change '' y", "change 'a' n"]),
        ]
        for name, before, script, flags, want in cases:
            with self.subTest(name):
                self.sh("rm -rf ./* && mkdir -p " + (before or "."))
                lines = self.watch(script, *flags, seconds=15 if flags else WATCH_S)
                # A tree made in one go may also show its inner folder: as a
                # new folder when the watch on n came before d, as a change
                # when the watch on d came before the file.
                self.assertEqual(want, [l for l in lines if not l.startswith("change 'n/d' ")])

    def test_watch_limit(self):
        self.sh("mkdir -p a/b c")
        lines = self.watch("mkdir d e; touch c/x", "--watch-limit=2")
        self.assertIn("change '' y", lines)
        self.assertEqual(1, self.log().count("inotify watch limit reached (2 watches): changes below `"))


if __name__ == "__main__":
    unittest.main()
