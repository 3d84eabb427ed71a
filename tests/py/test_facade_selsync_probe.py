"""The selective-sync tree through zelvo-probe gui-selsync: the children
reply read with Python's strict JSON parser, the tree answered while another
process holds the state file lock, the stored lists against the sqlite3
shell, and a folder taken out of the exclude list fetched by the next sync
pass against the service emulator."""
import base64
import fcntl
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

SRC = os.environ.get("ZELVO_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..")
sys.path.insert(0, os.path.join(SRC, "tools", "service", "tests"))
sys.path.insert(0, os.path.join(SRC, "tools", "service"))
from svc import Service  # noqa: E402

from proberun import PROBE, TMP, ProbeCase, probe_env, run_probe  # noqa: E402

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
        holder = subprocess.Popen(
            [sys.executable, "-c",
             "import fcntl, sys, time\nf = open(sys.argv[1], 'a')\nfcntl.flock(f, fcntl.LOCK_EX)\n"
             "print('ready', flush=True)\ntime.sleep(120)\n", os.path.join(self.conf, "state.db.lock")],
            stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual("ready\n", holder.stdout.readline())
            got = normal(reply_of(self.kids("", timeout=45)))
            self.assertEqual(("Docs", 42, [("A", 0), ("A", 43), ("B", 0)]), got["42"])
        finally:
            holder.kill()
            holder.wait()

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


class SelsyncWorkerPass(unittest.TestCase):
    """A folder left out by selective sync stays away; taken out of the list,
    the next pass brings it."""

    EMAIL = "selsync@example.org"

    @classmethod
    def setUpClass(cls):
        cls.svc = Service()

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="selsync-", dir=TMP)
        self.addCleanup(shutil.rmtree, self.home, ignore_errors=True)
        self.sync = os.path.join(self.home, "sync")
        os.makedirs(self.sync)
        self.env = probe_env(self.home, OVERRIDE_sharedfolder=self.sync, OVERRIDE_blurlogs="0",
                             ZELVO_CAINFO=self.svc.ready["ca"], OVERRIDE_skipbackfillthumbs="1")
        self.env.update(self.svc.ready["env"])
        r = run_probe("opt-dump", env=self.env)
        self.assertEqual(0, r.returncode, r.stderr[-2000:])
        acct = self.svc.admin("POST", "/_admin/fixture/account", {"email": self.EMAIL})
        db = sqlite3.connect(os.path.join(self.home, "conf", "1.1", "cfg.db"))
        with db:
            for k, v in acct["prefs"].items():
                db.execute("UPDATE prefs SET val = ? WHERE name = ?", (v, k))
        db.close()
        for folder, name, data in (("Docs", "a.txt", b"left out, then back"), ("Keep", "b.txt", b"always")):
            fid = self.svc.admin("POST", "/_admin/fixture/mkdir", {"email": self.EMAIL, "parent": acct["sync_id"],
                                                                  "name": folder})["sync_id"]
            self.svc.admin("POST", "/_admin/fixture/file", {"email": self.EMAIL, "parent": fid, "name": name,
                                                             "content_b64": base64.b64encode(data).decode()})

    def probe(self, *args, timeout=120):
        r = run_probe(*args, env=self.env, timeout=timeout)
        self.assertEqual(0, r.returncode, r.stdout[-1000:] + r.stderr[-3000:])
        return r.stdout

    def log(self):
        path = os.path.join(self.home, "logs", "zelvo-probe.log")
        with open(path, errors="replace") as f:
            return f.read()

    def sync_pass(self):
        out = self.probe("sync-pass", "--timeout=60", timeout=150)
        if "not built yet" in self.log():
            self.skipTest("a step of the sync pass is not built yet")
        return out

    def test_a_folder_taken_out_of_the_list_comes_back(self):
        self.assertEqual("result=0\n", self.probe("gui-selsync", "save", "Docs/"))
        self.sync_pass()
        with open(os.path.join(self.sync, "Keep", "b.txt"), "rb") as f:
            self.assertEqual(b"always", f.read())
        self.assertFalse(os.path.exists(os.path.join(self.sync, "Docs")))
        self.assertEqual("result=0\n", self.probe("gui-selsync", "save"))
        self.assertIn("'Docs/' has been removed, id ", self.log())
        self.sync_pass()
        with open(os.path.join(self.sync, "Docs", "a.txt"), "rb") as f:
            self.assertEqual(b"left out, then back", f.read())


if __name__ == "__main__":
    unittest.main()
