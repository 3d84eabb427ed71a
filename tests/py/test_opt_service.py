"""The options record's key material, stored as "30:" envelopes under the
account's internal key, decrypts with the key fetched from the service
emulator; a failed "getintkey" falls back to the emergency endpoint."""
import hashlib
import json
import os
import sqlite3
import sys
import tempfile
import unittest

SRC = os.environ.get("ZELVO_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..")
sys.path.insert(0, os.path.join(SRC, "tools", "service", "tests"))
from svc import Service  # noqa: E402

from proberun import TMP, probe_env, run_probe  # noqa: E402


def sha1(text):
    return hashlib.sha1(text.encode()).hexdigest()


class DecryptThroughService(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = Service()
        cls.acct = cls.svc.admin("POST", "/_admin/fixture/account", {"email": "k@example.org"})
        cls.home = tempfile.mkdtemp(prefix="optsvc-", dir=TMP)
        cls.env = probe_env(cls.home, ZELVO_CAINFO=cls.svc.ready["ca"])
        cls.env.update(cls.svc.ready["env"])
        cls.probe("opt-dump")  # makes the configuration directory and the default rows
        db = sqlite3.connect(cls.home + "/conf/1.1/cfg.db")
        with db:
            for k, v in cls.acct["prefs"].items():
                db.execute("UPDATE prefs SET val = ? WHERE name = ?", (v, k))
        db.close()

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()

    @classmethod
    def probe(cls, *args, env=None):
        return run_probe(*args, env=env or cls.env)

    def setUp(self):
        self.svc.admin("DELETE", "/_admin/faults")
        self.since = (self.svc.log(limit=1) or [{"seq": 0}])[-1]["seq"]

    def fault(self, **rule):
        self.svc.admin("POST", "/_admin/faults", {"rules": [dict(command="getintkey", **rule)]})

    def getintkey_hosts(self):
        return [e["host"] for e in self.svc.log(since=self.since, command="getintkey")]

    def expect_decrypted(self, r):
        self.assertEqual(0, r.returncode, r.stderr[-2000:])
        a = self.acct
        want = f"privkey={sha1(a['priv_key'])}\nmetakey={sha1(a['meta_key'])}\ndevicesig={sha1(a['device_sig_b64'])}\n"
        self.assertEqual(want, r.stdout)

    def test_key_material_decrypts(self):
        self.expect_decrypted(self.probe("opt-decrypt"))
        self.assertEqual(["api1"], self.getintkey_hosts())
        e = self.svc.log(since=self.since, command="getintkey")[0]
        self.assertEqual({"internalkey_name": self.acct["internalkey_name"]}, e["body"])
        self.assertEqual(str(self.acct["user_id"]), e["query"]["userid"])
        # Secrets stay out of the dump and the log.
        dump = self.probe("opt-dump").stdout
        for name in ("privkey", "metakey", "devicesig", "intkeyname"):
            self.assertIn(f"\n{name}=(set)\n", dump)
        logs = "".join(open(os.path.join(self.home, "logs", f)).read() for f in os.listdir(self.home + "/logs"))
        for secret in (self.acct["internalkey_value"], self.acct["meta_key"], self.acct["device_sig_b64"]):
            self.assertNotIn(secret, logs)

    def test_failed_getintkey_falls_back_to_the_emergency_endpoint(self):
        cases = [
            ("both alternatives answer 500", dict(action="status", code=500, count=2), ["api1", "api2", "emerg"]),
            ("error_code", dict(action="api_error", error_code=110), ["api1", "emerg"]),
            ("unparsable reply", dict(action="malformed"), ["api1", "emerg"]),
        ]
        for what, rule, hosts in cases:
            with self.subTest(what):
                self.setUp()
                self.fault(**rule)
                self.expect_decrypted(self.probe("opt-decrypt"))
                self.assertEqual(hosts, self.getintkey_hosts())

    def test_untrusted_certificate_is_refused(self):
        env = dict(self.env)
        port = self.svc.ready["hosts"]["untrusted"]
        env["OVERRIDE_taskbaseurl"] = f"https://127.0.0.1:{port}/api.php?command="
        self.expect_decrypted(self.probe("opt-decrypt", env=env))
        # The untrusted listener never got a request through: only the emergency one did.
        self.assertEqual(["emerg"], self.getintkey_hosts())

    def test_replies_without_a_text_value_fail(self):
        cases = [
            ("no value", dict(action="body", json={"success": 1}), ["api1"]),
            ("value not text", dict(action="body", json={"success": 1, "value": 5}), ["api1"]),
            ("emergency fails too", dict(action="api_error", error_code=110, count=2, host="*"), ["api1", "emerg"]),
        ]
        for what, rule, hosts in cases:
            with self.subTest(what):
                self.setUp()
                self.fault(**rule)
                r = self.probe("opt-decrypt")
                self.assertNotEqual(0, r.returncode)
                self.assertEqual("", r.stdout)
                self.assertEqual(hosts, self.getintkey_hosts())

    def test_wrong_key_fails(self):
        self.fault(action="body", json={"success": 1, "value": "bm90IHRoZSBrZXk="})
        r = self.probe("opt-decrypt")
        self.assertNotEqual(0, r.returncode)
        self.assertIn("auth check failed", r.stderr + "".join(
            open(os.path.join(self.home, "logs", f)).read() for f in os.listdir(self.home + "/logs")))


if __name__ == "__main__":
    unittest.main()
