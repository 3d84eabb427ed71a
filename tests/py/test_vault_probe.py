"""The copy to vault through zelvo-probe against the service emulator: vault
paths, the folder chain, a mirror with its queue played to the end, and the
queue sub-commands."""
import os
import shutil
import sqlite3
import sys
import tempfile
import unittest

SRC = os.environ.get("ZELVO_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..")
sys.path.insert(0, os.path.join(SRC, "tools", "service", "tests"))
sys.path.insert(0, os.path.join(SRC, "tools", "service"))
from svc import Service  # noqa: E402

from proberun import TMP, probe_env, run_probe  # noqa: E402


class VaultProbe(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = Service()
        cls.acct = cls.svc.admin("POST", "/_admin/fixture/account", {"email": "vaultprobe@example.org"})
        cls.home = tempfile.mkdtemp(prefix="vault-", dir=TMP)
        cls.sync = os.path.join(cls.home, "sync")
        cls.src = os.path.join(cls.home, "src")
        os.makedirs(cls.sync)
        os.makedirs(cls.src)
        cls.env = probe_env(cls.home, ZELVO_CAINFO=cls.svc.ready["ca"])
        cls.env.update(cls.svc.ready["env"])
        cls.env["OVERRIDE_sharedfolder"] = cls.sync
        cls.env["OVERRIDE_devicename"] = "Probe Box (1)"
        r = run_probe("opt-dump", env=cls.env)
        assert r.returncode == 0, r.stderr
        db = sqlite3.connect(cls.home + "/conf/1.1/cfg.db")
        with db:
            for k, v in cls.acct["prefs"].items():
                db.execute("UPDATE prefs SET val = ? WHERE name = ?", (v, k))
        db.close()
        r = run_probe("put-sync", env=cls.env, timeout=120)
        assert r.returncode == 0, r.stdout + r.stderr[-2000:]

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()
        shutil.rmtree(cls.home, ignore_errors=True)

    def probe(self, *args, env=None):
        return run_probe(*args, env=env or self.env, timeout=120)

    def test_paths(self):
        long_label = "x" * 257
        cases = [
            ("/Users/me/Photos", "result=0 vaultpath=Probe Box _1_/Users/me/Photos excluded=0", 0),
            ("/a/ b: /c", "result=0 vaultpath=Probe Box _1_/a/b/c excluded=0", 0),
            ("/a/" + long_label, "result=1", 1),
        ]
        for path, line, rc in cases:
            r = self.probe("vault-path", path)
            self.assertEqual(rc, r.returncode, r.stderr[-2000:])
            self.assertEqual(line, r.stdout.splitlines()[-1])
        self.assertIn("bad length 257 for lable", self.probe("vault-path", "/a/" + long_label).stderr)

    def test_chain_mirror_and_queue(self):
        d = os.path.join(self.src, "docs", "sub")
        os.makedirs(d)
        for i in range(5):
            with open(os.path.join(d, f"f{i}.txt"), "wb") as f:
                f.write(os.urandom(100 + i))
        with open(os.path.join(self.src, "top.txt"), "wb") as f:
            f.write(b"top")
        r = self.probe("vault-mkdir", self.src)
        self.assertEqual(0, r.returncode, r.stderr[-2000:])
        line = r.stdout.splitlines()[-1]
        self.assertRegex(line, r"^result=0 pid=[1-9][0-9]*$")
        pid = int(line.split("pid=")[1])
        tree = {i["sync_id"]: i for i in self.svc.admin("GET", "/_admin/tree?plain=1&email=vaultprobe@example.org")["items"]}
        self.assertIn(pid, tree)
        self.assertEqual("src", tree[pid]["name"])

        r = self.probe("vault-mkdir", self.sync)
        self.assertEqual(1, r.returncode)
        self.assertEqual("result=1 pid=0", r.stdout.splitlines()[-1])
        self.assertIn("is within Zelvo", r.stderr)

        r = self.probe("vault-mirror", self.src)
        self.assertEqual(0, r.returncode, r.stderr[-3000:])
        self.assertEqual("result=0 queued=6", r.stdout.splitlines()[-1])
        items = self.svc.admin("GET", "/_admin/tree?plain=1&email=vaultprobe@example.org")["items"]
        names = sorted(i["name"] for i in items if not i["is_dir"])
        self.assertEqual(["f0.txt", "f1.txt", "f2.txt", "f3.txt", "f4.txt", "top.txt"], names)
        # unchanged: nothing to upload or queue
        since = self.svc.last_seq()
        r = self.probe("vault-mirror", self.src)
        self.assertEqual("result=0 queued=0", r.stdout.splitlines()[-1])
        self.assertEqual([], self.svc.log(since=since, command="vaultuploadmultichunk"))

        # the queue sub-commands over a queue folder the test fills
        qdir = os.path.join(self.sync, "Zelvo.Cache", "vault")
        for name in ("Q1.put", "Q2.nodedup", "Q3.putAbCdEf"):
            with open(os.path.join(qdir, name), "w") as f:
                f.write("{}")
        r = self.probe("vault-queue", "list")
        self.assertEqual(sorted(["result=0", "Q1.put", "Q2.nodedup", "Q3.putAbCdEf"]), sorted(r.stdout.splitlines()))
        r = self.probe("vault-queue", "purge")
        self.assertEqual("result=0", r.stdout.splitlines()[-1])
        self.assertEqual([], os.listdir(qdir))
        since = self.svc.last_seq()
        r = self.probe("vault-queue", "send")
        self.assertEqual("result=0 sent=0", r.stdout.splitlines()[-1])
        self.assertEqual([], self.svc.log(since=since, command="dump"))


    def test_todo_and_report(self):
        d = os.path.join(self.src, "todo")
        os.makedirs(d)
        for i in range(3):
            with open(os.path.join(d, f"t{i}.txt"), "wb") as f:
                f.write(os.urandom(50 + i))
        todo = os.path.join(self.home, "logs", "copytovault", "todo")
        os.makedirs(os.path.dirname(todo), exist_ok=True)
        with open(todo, "w") as f:
            f.write(d)
        r = self.probe("vault-todo")
        self.assertEqual(0, r.returncode, r.stderr[-3000:])
        lines = r.stdout.splitlines()
        self.assertEqual("code=0 answer=copytovaultsuccess", lines[0])
        self.assertTrue(lines[1].startswith("report="), lines)
        self.assertFalse(os.path.exists(todo))
        with open(lines[1][len("report="):], "rb") as f:
            self.assertTrue(f.read().startswith(b"== Summary ==\r\n\r\nSuccessfully uploaded 3 / 3 files\r\n"))
        # a path that is gone: code 4, no answer, no report
        with open(todo, "w") as f:
            f.write(d + "-gone")
        r = self.probe("vault-todo")
        self.assertEqual(4, r.returncode)
        self.assertEqual(["code=4 answer=-"], r.stdout.splitlines())
        r = self.probe("vault-report", d)
        self.assertEqual(0, r.returncode, r.stderr[-3000:])
        self.assertRegex(r.stdout.splitlines()[-1], r"^result=0 haserr=0 report=.*/zelvo-vault-report-[0-9-]+\.txt$")

if __name__ == "__main__":
    unittest.main()
