"""A start on a damaged cfg.db, as the sync worker and the tray program make
it: whatever the damage SQLite finds (no header, a file cut short, a page of
garbage), or a folder in the file's place, the start fails and its last line
is one plain sentence naming the file; the worker's standard error shows each
log line once; the file (or folder) stays as it was."""
import os
import random
import re
import shutil
import sqlite3
import subprocess
import unittest

from proberun import PROBE, ProbeCase

WORKER = os.path.join(os.path.dirname(PROBE), "zelvo-worker.exe")
TEMPLATE = os.path.join(os.path.dirname(os.path.dirname(PROBE)), "Resources", "cfg.db")
# What the log puts before a line on standard error: its time and writer.
STAMP = re.compile(r"^\w{3} \w{3} +\d+ \d\d:\d\d:\d\d \d{4} [\w.-]+\[\d+\] ")


# In place of the bytes of a damage: cfg.db is a folder (with a file in it).
FOLDER = None


def forms(sound):
    """(what, bytes) of each damage, made from the sound file's bytes."""
    page = int.from_bytes(sound[16:18], "big")
    rng = random.Random(20261215)
    return [
        ("random bytes", rng.randbytes(len(sound))),
        ("cut to half its length", sound[:len(sound) // 2]),
        ("the page after the header's overwritten", sound[:page] + rng.randbytes(page) + sound[2 * page:]),
        ("a folder", FOLDER),
    ]


class DamagedConfiguration(ProbeCase):
    def setUp(self):
        super().setUp()
        self.ok("init")  # a configuration from the templates
        self.cfg = os.path.join(self.env["ZELVO_CONF_DIR"], "1.1", "cfg.db")
        self.sentence = (f"the configuration `{self.cfg}` is damaged: it is not a database; it is left as it is "
                         "(move it away to set the account up again)")
        self.folder_sentence = (f"the configuration `{self.cfg}` is not a file; it is left as it is "
                                "(move it away to set the account up again)")
        with open(TEMPLATE, "rb") as f:
            self.sound = f.read()
        self.assertEqual(self.sound[:16], b"SQLite format 3\0")
        # The cut keeps whole pages past the first; the page overwritten is a table's root.
        with sqlite3.connect(f"file:{TEMPLATE}?mode=ro", uri=True) as db:
            self.assertGreater(db.execute("PRAGMA page_count").fetchone()[0], 4)
            self.assertIn(2, [r for (r,) in db.execute("SELECT rootpage FROM sqlite_master WHERE type = 'table'")])

    def damage(self, data):
        if os.path.isdir(self.cfg):
            shutil.rmtree(self.cfg)
        if data is FOLDER:
            if os.path.exists(self.cfg):
                os.remove(self.cfg)
            os.mkdir(self.cfg)
            with open(os.path.join(self.cfg, "kept"), "w") as f:
                f.write("kept")
            return
        with open(self.cfg, "wb") as f:
            f.write(data)

    def said(self, data):
        return self.folder_sentence if data is FOLDER else self.sentence

    def assert_left(self, data):
        if data is FOLDER:
            self.assertEqual(["kept"], os.listdir(self.cfg), "the folder was changed")
            return
        with open(self.cfg, "rb") as f:
            self.assertTrue(f.read() == data, "cfg.db was changed")

    def test_the_worker_says_it_last_and_each_line_once(self):
        for what, data in forms(self.sound):
            with self.subTest(damage=what):
                self.damage(data)
                r = subprocess.run([WORKER, "zelvo-worker.exe"], env=self.env, cwd=self.base, capture_output=True,
                                   text=True, timeout=self.PROBE_TIMEOUT)
                self.assertEqual(1, r.returncode, r.stderr)
                self.assertEqual("", r.stdout)
                lines = r.stderr.splitlines()
                self.assertEqual(f"zelvo-worker.exe: {self.said(data)}", lines[-1], r.stderr)
                # Before it, the log's lines as the log wrote them, each once:
                # no second, bare copy of the newest ones.
                self.assertEqual([], [line for line in lines[:-1] if not STAMP.match(line)], r.stderr)
                bare = [STAMP.sub("", line) for line in lines]
                self.assertEqual([], sorted({line for line in bare if bare.count(line) > 1}), r.stderr)
                if data is FOLDER:
                    # seen before the engine starts: nothing else to say
                    self.assertEqual(1, len(lines), r.stderr)
                else:
                    self.assertIn("upgrade_restore_cfgdb_backup_if_corrupt(mp) failed", r.stderr)
                self.assert_left(data)

    def test_the_tray_programs_start_ends_with_it(self):
        # The tray program shows the newest log lines of a failed start in
        # its box: the sentence comes last there.
        for what, data in forms(self.sound):
            with self.subTest(damage=what):
                self.damage(data)
                r = self.probe("init", "zelvo-taskbar.exe")
                self.assertEqual(1, r.returncode, r.stdout + r.stderr)
                shown = r.stdout.splitlines()
                self.assertEqual("failed", shown[0])
                self.assertTrue(shown[-1].endswith("): " + self.said(data)), r.stdout)
                self.assert_left(data)


if __name__ == "__main__":
    unittest.main()
