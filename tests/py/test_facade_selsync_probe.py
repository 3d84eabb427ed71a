"""The selective-sync tree through zelvo-probe gui-selsync: the children
reply read with Python's strict JSON parser, the tree answered while another
process holds the state file lock, and the stored lists against the
sqlite3 shell."""
import fcntl
import json
import os
import sqlite3
import subprocess
import sys
import unittest

from proberun import ProbeCase, run_probe, start_probe

REMOTE = [
    {"id": 1, "pid": 0, "label": "", "filetype": 2, "active": 1},
    {"id": 42, "pid": 1, "label": "Docs", "filetype": 2, "active": 1},
    {"id": 43, "pid": 42, "label": "A", "filetype": 2, "active": 1},
    {"id": 44, "pid": 42, "label": "f.txt", "filetype": 1, "active": 1},
]


def reply_of(out):
    """The parsed reply of a kids run's output (bytes): strict UTF-8, strict JSON."""
    lines = out.split(b"\n")
    assert lines[0] == b"result=0", out[:200]
    return json.loads(lines[1].decode("utf-8", errors="strict"))


def normal(reply):
    """The reply without member or grandkid order."""
    return {k: (v["label"], v["id"], sorted((g["label"], g["id"]) for g in v["grandkids"])) for k, v in reply.items()}


class SelsyncProbe(ProbeCase):
    def setUp(self):
        super().setUp()
        self.sync = os.path.join(self.base, "sync")
        os.makedirs(self.sync)
        self.env.update(OVERRIDE_sharedfolder=self.sync, OVERRIDE_blurlogs="0")
        self.ok("gui-selsync", "paths")  # makes the configuration directory
        self.conf = os.path.join(self.base, "conf", "1.1")
        page = os.path.join(self.base, "page.json")
        with open(page, "w") as f:
            json.dump(REMOTE, f)
        self.ok("state-remote-put", page)
        for d in ("Docs/A", "Docs/B", "Local/Sub", "Zelvo.Cache/blobs"):
            os.makedirs(os.path.join(self.sync, d))
        os.makedirs(os.path.join(self.sync.encode(), b"bad\xff"))
        os.makedirs(os.path.join(self.sync.encode(), b"Local", b"sub\xfe"))
        with open(os.path.join(self.sync, "top.txt"), "w") as f:
            f.write("x")

    def kids(self, parent, timeout=60):
        r = run_probe("gui-selsync", "kids", parent, env=self.env, text=False, timeout=timeout)
        self.assertEqual(0, r.returncode, r.stderr[-2000:])
        return r.stdout

    def test_reply_is_strict_utf8_json_without_unlistable_names(self):
        got = normal(reply_of(self.kids("")))
        self.assertEqual(("Docs", 42, [("A", 0), ("A", 43), ("B", 0)]), got.pop("42"))
        self.assertEqual({"0": ("Local", 0, [("Sub", 0)])}, got)
        self.assertEqual(normal(reply_of(self.kids("Docs/"))), normal(reply_of(self.kids("Docs"))))
        self.assertEqual(b"result=1\n", self.kids("../x"))

    def test_tree_answers_while_another_process_holds_the_state_lock(self):
        # The engine starts first (start-up takes the lock), as the tray
        # program's does long before a worker runs.
        probe = start_probe("gui-selsync", "kids", "", "--wait", env=self.env, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        holder = None
        try:
            # The holder only once the start-up is done: before, the start-up
            # would wait for its lock.
            self.assertEqual(b"started\n", probe.stdout.readline())
            holder = subprocess.Popen(
                [sys.executable, "-c",
                 "import fcntl, sys, time\nf = open(sys.argv[1], 'a')\nfcntl.flock(f, fcntl.LOCK_EX)\n"
                 "print('ready', flush=True)\ntime.sleep(600)\n", os.path.join(self.conf, "state.db.lock")],
                stdout=subprocess.PIPE, text=True)
            self.assertEqual("ready\n", holder.stdout.readline())
            out, err = probe.communicate(b"go\n", timeout=120)
            self.assertEqual(0, probe.returncode, err[-2000:])
            got = normal(reply_of(out))
            self.assertEqual(("Docs", 42, [("A", 0), ("A", 43), ("B", 0)]), got["42"])
        finally:
            for p in (probe, holder):
                if p is None:
                    continue
                if p.poll() is None:
                    p.kill()
                p.wait()
            probe.stdout.close()
            probe.stderr.close()
            probe.stdin.close()
            if holder:
                holder.stdout.close()

    def dump(self):
        return subprocess.run(["sqlite3", os.path.join(self.conf, "cfg.db"), ".dump"], capture_output=True,
                              check=True).stdout

    def test_saved_lists_read_back_and_bad_saves_change_nothing(self):
        self.assertEqual("result=0\n", self.ok("gui-selsync", "save", "--inc=Old/", "Docs/", "Local/Sub/"))
        self.assertEqual("inc=Old/\nexc=Docs/\nexc=Local/Sub/\n", self.ok("gui-selsync", "paths"))
        with sqlite3.connect(os.path.join(self.conf, "cfg.db")) as db:
            self.assertEqual([("Docs/",), ("Local/Sub/",)],
                             db.execute("SELECT path FROM selsyncexcpaths ORDER BY rowid").fetchall())
        db.close()
        stashes = sorted(n for n in os.listdir(os.path.dirname(self.conf)) if n.endswith(".stash"))
        before = self.dump()
        for bad in ("../x", "/etc", "a\nb", b"bad\xff"):
            with self.subTest(bad=bad):
                r = run_probe("gui-selsync", "save", "Docs/", bad, env=self.env, text=False)
                self.assertEqual((0, b"result=1\n"), (r.returncode, r.stdout))
                self.assertEqual(before, self.dump())
        self.assertEqual(stashes, sorted(n for n in os.listdir(os.path.dirname(self.conf)) if n.endswith(".stash")))
        self.assertEqual("result=0\n", self.ok("gui-selsync", "save"))
        self.assertEqual("", self.ok("gui-selsync", "paths"))


if __name__ == "__main__":
    unittest.main()
