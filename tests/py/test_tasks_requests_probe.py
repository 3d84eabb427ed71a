"""The request threads of a running task engine (zelvo-probe tasks-requests)
against the service emulator: public-link and copy-to-vault requests written
into the log directory as the tray program and the file manager write them,
and the answers taken from the message file as the tray program takes them."""
import base64
import os
import re
import shutil
import sqlite3
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

SRC = os.environ.get("ZELVO_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..")
sys.path.insert(0, os.path.join(SRC, "tools", "service", "tests"))
sys.path.insert(0, os.path.join(SRC, "tools", "service"))
from svc import Service  # noqa: E402

from proberun import TMP, probe_env, run_probe, start_probe  # noqa: E402

GONE, KEPT = "gone", "kept"


class RequestsProbe(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = Service()
        cls.email = "requests@example.org"
        cls.acct = cls.svc.admin("POST", "/_admin/fixture/account", {"email": cls.email})
        cls.home = tempfile.mkdtemp(prefix="requests-", dir=TMP)
        cls.sync = os.path.join(cls.home, "Zelvo")
        cls.src = os.path.join(cls.home, "src")
        os.makedirs(cls.sync)
        os.makedirs(cls.src)
        # Copy to vault switched off: its answer comes without a copy.
        cls.env = probe_env(cls.home, ZELVO_CAINFO=cls.svc.ready["ca"], OVERRIDE_blurlogs="0",
                            OVERRIDE_sharedfolder=cls.sync, OVERRIDE_copytovaultenabled="0",
                            OVERRIDE_skipbackfillthumbs="1")
        cls.env.update(cls.svc.ready["env"])
        r = run_probe("opt-dump", env=cls.env)
        assert r.returncode == 0, r.stderr
        db = sqlite3.connect(cls.home + "/conf/1.1/cfg.db")
        with db:
            for k, v in cls.acct["prefs"].items():
                db.execute("UPDATE prefs SET val = ? WHERE name = ?", (v, k))
        db.close()
        cls.svc.admin("POST", "/_admin/fixture/unlock", {"email": cls.email, "password": cls.acct["password"]})
        cls.live = cls.svc.admin("POST", "/_admin/fixture/mkdir", {"email": cls.email, "parent": cls.acct["sync_id"],
                                                                    "name": "shared"})["sync_id"]
        cls.svc.admin("POST", "/_admin/fixture/file", {"email": cls.email, "parent": cls.live, "name": "a.txt",
                                                        "content_b64": base64.b64encode(b"a").decode()})
        r = run_probe("put-sync", env=cls.env, timeout=120)
        assert r.returncode == 0, r.stdout + r.stderr[-2000:]
        cls.logs = os.path.join(cls.home, "logs")
        cls.message = os.path.join(cls.logs, "message.txt")
        cls.linkfile = os.path.join(cls.logs, "publinktodo.txt")
        cls.todo = os.path.join(cls.logs, "copytovault", "todo")
        os.makedirs(os.path.dirname(cls.todo), exist_ok=True)

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()
        shutil.rmtree(cls.home, ignore_errors=True)

    def write(self, path, data):
        """As the writers do: whole, under a temporary name, renamed."""
        tmp = path + ".writing"
        with open(tmp, "wb") as f:
            f.write(data.encode())
        os.rename(tmp, path)

    def take(self, seconds):
        """The next message within seconds, taken as the tray program takes
        it (renamed aside, read, removed), or None."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            try:
                os.rename(self.message, self.message + ".taken")
            except FileNotFoundError:
                time.sleep(0.05)
                continue
            with open(self.message + ".taken", "rb") as f:
                data = f.read().decode()
            os.remove(self.message + ".taken")
            return data
        return None

    def wait_gone(self, path, seconds):
        end = time.monotonic() + seconds
        while os.path.exists(path) and time.monotonic() < end:
            time.sleep(0.05)
        return not os.path.exists(path)

    def check_link(self, message):
        """The address of a made link: the link's cache key under publinkurl,
        the password after it, and the emulator's public page behind it."""
        url = message.rsplit(",", 1)[1]
        db = sqlite3.connect(self.home + "/conf/1.1/state.db")
        try:
            (cachekey, features), = db.execute("SELECT cachekey, linkfeatures FROM publinks WHERE id = ?",
                                               (self.live,)).fetchall()
        finally:
            db.close()
        base = self.env["OVERRIDE_publinkurl"] + "/" + cachekey
        self.assertRegex(url, "^" + re.escape(base) + ("/" if features & 1 else "#") + "[a-z0-9]{8}(-[a-z0-9]{8}){3}$")
        ctx = ssl.create_default_context(cafile=self.svc.ready["ca"])
        with urllib.request.urlopen(url.split("#")[0], context=ctx, timeout=10) as r:
            self.assertEqual(200, r.status)
            self.assertEqual(b"public link page\n", r.read())

    def test_requests_of_a_running_engine(self):
        # Standard error into a file: a pipe nobody reads would stop the engine once full.
        err = open(os.path.join(self.home, "requests.err"), "w+")
        self.addCleanup(err.close)
        p = start_probe("tasks-requests", "120", "--backfill-wait=1", env=self.env,
                        stdout=subprocess.PIPE, stderr=err, text=True)
        self.addCleanup(p.wait, 10)
        self.addCleanup(p.kill)
        line = p.stdout.readline()
        m = re.fullmatch(r"running pid=(\d+)\n", line)
        if m is None:
            err.seek(0)
            self.fail(line + err.read()[-2000:])
        # The main thread, eight transfer threads, the monitor, message and
        # process-dirty threads, two copy-to-vault threads and the backfill.
        self.assertGreaterEqual(len(os.listdir(f"/proc/{m.group(1)}/task")), 15)

        gone = os.path.join(self.src, "gone")
        live = self.live
        link = "showpublinkstatus,{},{},"
        # (request file, its text, emulator's answer, message or None, request file afterwards)
        cases = [
            (self.linkfile, f"{live},Compat", None, re.escape(link.format("publinksuccess", f"{live},Compat")) + ".+",
             GONE),
            (self.linkfile, f"{live},Secure", {"action": "status", "code": 403, "count": -1},
             re.escape(link.format("403", f"{live},Secure")), GONE),
            (self.linkfile, "0,Secure", None, re.escape(link.format("publinkerror", "0,Secure")), GONE),
            (self.linkfile, "281474976710656,Secure", None,
             re.escape(link.format("publinkerror", "281474976710656,Secure")), GONE),
            (self.linkfile, "999999999,Secure", None, re.escape(link.format("publinkerror", "999999999,Secure")),
             GONE),
            (self.linkfile, "", None, None, GONE),
            (self.linkfile, "5,Compat\nstopworker", None, re.escape(link.format("publinkerror", "5,Compat")), GONE),
            (self.todo, self.src, None, re.escape("copytovaultdisabled," + self.src), GONE),
            (self.todo, gone, None, None, GONE),
            (self.todo, self.src + ",x", None, None, GONE),
            (self.todo, self.src + "\nstopworker", None, None, GONE),
            (self.todo, "src", None, None, GONE),
        ]
        for path, text, fault, want, after in cases:
            with self.subTest(request=text):
                if fault:
                    self.svc.fault(command="linknew", **fault)
                since = self.svc.last_seq()
                self.write(path, text)
                if want is None:
                    self.assertTrue(self.wait_gone(path, 120))
                    self.assertIsNone(self.take(1.5))
                else:
                    got = self.take(120)
                    self.assertIsNotNone(got)
                    self.assertRegex(got, "^" + want + "$")
                    self.assertNotIn("\n", got)
                    if "publinksuccess" in got:
                        self.check_link(got)
                self.assertEqual(after == KEPT, os.path.exists(path))
                if fault:
                    self.svc.admin("DELETE", "/_admin/faults")
                    self.assertTrue(self.svc.log(since=since, command="linknew"))

        # The switched-off backfill sent nothing.
        self.assertEqual([], self.svc.log(command="backfill"))
        with open(os.path.join(self.logs, "zelvo-probe.log"), encoding="utf-8", errors="replace") as f:
            log = f.read()
        self.assertIn(f"creating publink for {live},Compat compat = 1", log)
        self.assertIn("absurd syncid '0,Secure' in file", log)
        self.assertIn("absurd syncid '5,Compat\\x0astopworker' in file", log)
        self.assertIn(f"refusing copy-to-vault request `{self.src}\\x0astopworker`", log)


if __name__ == "__main__":
    unittest.main()
