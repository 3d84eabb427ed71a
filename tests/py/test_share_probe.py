"""The share sub-commands of zelvo-probe against the service emulator:
re-encryption work of a generated share, leaving it, and public links,
checked with the emulator's independent crypto helper and Python's own
PBKDF2; no secret reaches the log at the highest verbosity."""
import base64
import hashlib
import json
import os
import re
import sqlite3
import subprocess
import sys
import tempfile
import unittest

SRC = os.environ.get("ZELVO_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..")
sys.path.insert(0, os.path.join(SRC, "tools", "service", "tests"))
sys.path.insert(0, os.path.join(SRC, "tools", "service"))
from svc import Service  # noqa: E402
import zcrypto  # noqa: E402

from proberun import TMP, probe_env, run_probe  # noqa: E402

ZCRYPTO = os.path.join(SRC, "tools", "service", "zcrypto.py")
PASSWORD_RE = r"^[a-km-np-z2-9]{8}(-[a-km-np-z2-9]{8}){3}$"


class ShareProbe(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = Service()
        cls.email = "sp@example.org"
        cls.acct = cls.svc.admin("POST", "/_admin/fixture/account", {"email": cls.email})
        cls.home = tempfile.mkdtemp(prefix="shareprobe-", dir=TMP)
        cls.env = probe_env(cls.home, ZELVO_CAINFO=cls.svc.ready["ca"], OVERRIDE_verbose="65535",
                            OVERRIDE_blurlogs="0")
        cls.env.update(cls.svc.ready["env"])
        run_probe("opt-dump", env=cls.env)
        os.makedirs(os.path.join(cls.home, "Zelvo"))
        db = sqlite3.connect(cls.home + "/conf/1.1/cfg.db")
        with db:
            for k, v in cls.acct["prefs"].items():
                db.execute("UPDATE prefs SET val = ? WHERE name = ?", (v, k))
        db.close()
        cls.privfile = os.path.join(cls.home, "priv.pem")
        with open(cls.privfile, "w") as f:
            f.write(cls.acct["priv_key"])
        cls.secrets = [cls.acct["share_key"], cls.acct["meta_key"]]

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()

    def ok(self, *args):
        r = run_probe(*args, env=self.env)
        self.assertEqual(0, r.returncode, r.stdout + r.stderr[-2000:])
        return r.stdout

    def state(self, query):
        db = sqlite3.connect(self.home + "/conf/1.1/state.db")
        try:
            return db.execute(query).fetchall()
        finally:
            db.close()

    def folder(self, name, files):
        fid = self.svc.admin("POST", "/_admin/fixture/mkdir", {"email": self.email, "parent": self.acct["sync_id"],
                                                                "name": name})["sync_id"]
        ids = [fid] + [self.svc.admin("POST", "/_admin/fixture/file", {
            "email": self.email, "parent": fid, "name": f"{n}.txt",
            "content_b64": base64.b64encode(n.encode()).decode()})["sync_id"] for n in files]
        self.ok("put-sync")
        return ids

    def rsa_open(self, text):
        r = subprocess.run([sys.executable, ZCRYPTO, "rsa-open", self.privfile, text], capture_output=True, text=True)
        self.assertEqual(0, r.returncode, r.stderr)
        return r.stdout.rstrip("\n")

    def test_a_generated_share_answered_then_left(self):
        ids = self.folder("team", ["a", "b"])
        made = self.svc.admin("POST", "/_admin/share", {"email": self.email, "sync_id": ids[0]})
        self.secrets.append(made["share_key"])
        self.assertEqual("result=0 dirtyin=0 dirtyout=5\n", self.ok("put-dirty"))
        answers = self.svc.admin("GET", f"/_admin/dirty/answers?email={self.email}")["answers"]
        self.assertEqual([True] * 5, [v["decrypts_under_share_key"] for v in answers[-1]["verdict"]["dirtyout"]])
        self.ok("put-sync")
        self.assertEqual([(147, 1)], self.state(f"SELECT synctype, dirty FROM remotepaths WHERE id = {ids[0]}"))
        self.assertEqual([(self.acct["share_id"], 1), (made["share_id"], 33)],
                         self.state(f"SELECT shareid, sharetype FROM shares WHERE id = {ids[0]} ORDER BY shareid"))
        self.assertEqual([(1,)], self.state(f"SELECT COUNT(*) FROM sharekeys WHERE shareid = {made['share_id']}"))
        self.assertEqual([(2, 0)], self.state(f"SELECT COUNT(*), SUM(b.pending) FROM remotepaths r JOIN blobs b "
                                              f"ON b.blobid = r.blobid WHERE r.pid = {ids[0]}"))

        self.assertEqual("result=0 rejected=0\n", self.ok("leave-share", "team"))
        tree = {i["sync_id"]: i["active"] for i in self.svc.admin("GET", f"/_admin/tree?email={self.email}")["items"]}
        self.assertEqual([-1] * 3, [tree[i] for i in ids])
        self.assertEqual([(-1,)] * 3, self.state(f"SELECT active FROM remotepaths WHERE id IN {tuple(ids)}"))

    def test_b_links(self):
        self.svc.admin("POST", "/_admin/fixture/unlock", {"email": self.email, "password": self.acct["password"]})
        for name, mode, features in (("pub", "compat", 1), ("pub2", "secure", 0)):
            with self.subTest(mode):
                ids = self.folder(name, ["x", "y"])
                since = self.svc.last_seq()
                out = self.ok("link", name, mode)
                m = re.fullmatch(r"result=0 shareid=(\d+) cachekey=([0-9a-f]{40})\n", out)
                self.assertIsNotNone(m, out)
                body = self.svc.log(since=since, command="linknew")[0]["body"]
                self.assertEqual(["sync_id", "iterations", "salt", "compat", "enc_password", "enc_share_key",
                                  "device_sig_b64"], list(body))
                self.assertEqual((ids[0], 60000, features), (body["sync_id"], body["iterations"], body["compat"]))
                self.assertRegex(body["salt"], "^[0-9a-f]{32}$")
                self.assertTrue(body["enc_password"].startswith("50:"))
                password = base64.b64decode(self.rsa_open(body["enc_password"])).decode()
                self.assertRegex(password, PASSWORD_RE)
                link_key = self.rsa_open(body["enc_share_key"])
                want = hashlib.pbkdf2_hmac("sha256", password.encode(), bytes.fromhex(body["salt"]), 60000, 64)
                self.assertEqual(want, base64.b64decode(link_key))
                self.secrets += [password, base64.b64encode(password.encode()).decode(), link_key]
                self.assertEqual([(m.group(2), body["enc_password"], features)],
                                 self.state(f"SELECT cachekey, password, linkfeatures FROM publinks WHERE id = {ids[0]}"))
                # the rounds ended with every item done under the link key
                rounds = self.svc.log(since=since, command="keysneedencbyshare")
                self.assertEqual(2, len(rounds))
                link = [l for l in self.svc.admin("GET", f"/_admin/links?email={self.email}")["links"]
                        if l["share_id"] == int(m.group(1))][0]
                self.assertTrue(link["done"])
                self.assertEqual([True] * 3, [i["name_opens"] for i in link["items"]])
                self.assertEqual([True] * 3, [i["data_keys_open"] for i in link["items"]])
                self.ok("put-sync")
                self.assertEqual([(32,)], self.state(f"SELECT synctype & 32 FROM remotepaths WHERE id = {ids[0]}"))

    def test_c_no_secret_in_the_log(self):
        logs = os.path.join(self.home, "logs")
        text = ""
        for f in sorted(os.listdir(logs)):
            with open(os.path.join(logs, f), errors="replace") as fh:
                text += fh.read()
        self.assertIn("linknew", text)  # the log is there and verbose
        for secret in self.secrets:
            self.assertNotIn(secret, text)


if __name__ == "__main__":
    unittest.main()
