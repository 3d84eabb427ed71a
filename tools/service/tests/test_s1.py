"""Skeleton, internal key and transport faults of the emulator."""
import http.client
import json
import os
import socket
import ssl
import time
import unittest

from svc import Service

import zcrypto
from zsvc.routes import RouteConflict, Routes


class S1(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = Service()
        cls.acct = cls.svc.admin("POST", "/_admin/fixture/account", {"email": "Anna@Example.org", "password": "pw1"})

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()

    def setUp(self):
        self.svc.admin("DELETE", "/_admin/faults")

    def getintkey(self, label, name):
        st, body = self.svc.post(label, "getintkey", f'{{"internalkey_name" : "{name}"}}'.encode())
        return st, body

    def test_ready_file(self):
        r = self.svc.ready
        for label in ("api1", "api2", "xfer1", "xfer4", "emerg", "untrusted", "wronghost", "admin"):
            self.assertIn(label, r["hosts"])
        self.assertTrue(os.path.exists(r["ca"]))
        self.assertEqual("zelvo-isup-marker", r["marker"])
        a1, a2 = r["hosts"]["api1"], r["hosts"]["api2"]
        self.assertEqual(f"https://{{127.0.0.1:{a1},127.0.0.1:{a2}}}/api.php?command=", r["env"]["OVERRIDE_taskbaseurl"])
        self.assertEqual(f"https://127.0.0.1:{r['hosts']['emerg']}/api.php?command=", r["env"]["ZELVO_EMERGENCY_URL"])

    def test_getintkey_known_and_unknown_on_every_api_listener(self):
        name, value = self.acct["internalkey_name"], self.acct["internalkey_value"]
        for label in ("api1", "api2", "emerg"):
            st, body = self.getintkey(label, name)
            self.assertEqual(200, st)
            self.assertEqual({"success": 1, "value": value}, json.loads(body))
            st, body = self.getintkey(label, "no-such-key")
            reply = json.loads(body)
            self.assertEqual((200, 0, 110), (st, reply["success"], reply["error_code"]))
        st, body = self.svc.post("api1", "getintkey", b"{not json")
        self.assertEqual(100, json.loads(body)["error_code"])
        st, _ = self.svc.post("api1", "nosuchcommand", b"{}")
        self.assertEqual(404, st)

    def test_fixture_prefs_open_under_the_internal_key(self):
        a, key = self.acct, self.acct["internalkey_value"]
        self.assertEqual(a["priv_key"], zcrypto.open30(key, a["prefs"]["privkey"]))
        self.assertEqual(a["meta_key"], zcrypto.open30(key, a["prefs"]["metakey"]))
        self.assertEqual(a["device_sig_b64"], zcrypto.open30(key, a["prefs"]["devicesig"]))
        self.assertTrue(a["priv_key"].startswith("-----BEGIN RSA PRIVATE KEY-----%"))
        self.assertEqual("anna@example.org", a["prefs"]["username"])
        with self.assertRaises(Exception):
            zcrypto.open30("wrong", a["prefs"]["privkey"])

    def test_fault_actions_have_their_wire_effect(self):
        name = self.acct["internalkey_name"]
        cases = [
            ({"action": "status", "code": 500}, lambda st, b: self.assertEqual(500, st)),
            ({"action": "api_error", "error_code": 7},
             lambda st, b: self.assertEqual((0, 7), (json.loads(b)["success"], json.loads(b)["error_code"]))),
            ({"action": "body", "json": {"success": 1}}, lambda st, b: self.assertNotIn("value", json.loads(b))),
            ({"action": "body", "json": {"success": 1, "value": 5}},
             lambda st, b: self.assertEqual(5, json.loads(b)["value"])),
            ({"action": "malformed"}, lambda st, b: self.assertRaises(ValueError, json.loads, b)),
        ]
        for rule, check in cases:
            with self.subTest(rule=rule):
                self.svc.admin("DELETE", "/_admin/faults")
                ids = self.svc.admin("POST", "/_admin/faults", {"rules": [dict(rule, command="GETINTKEY", host="api1")]})["ids"]
                st, body = self.getintkey("api1", name)
                check(st, body)
                entry = self.svc.log(command="getintkey", limit=1)[-1]
                self.assertEqual(ids[0], entry["fault"])
                # count 1: the next request is served normally
                st, body = self.getintkey("api1", name)
                self.assertEqual(1, json.loads(body)["success"])

    def test_drop_cut_and_delay(self):
        self.svc.admin("POST", "/_admin/faults", {"rules": [{"command": "health", "action": "drop"}]})
        with self.assertRaises((http.client.HTTPException, OSError)):
            self.svc.post("api1", "health", b"{}")
        self.svc.admin("POST", "/_admin/faults", {"rules": [{"command": "health", "action": "cut", "bytes": 3}]})
        with self.assertRaises(http.client.IncompleteRead):
            self.svc.post("api1", "health", b"{}")
        self.svc.admin("POST", "/_admin/faults", {"rules": [{"command": "health", "delay_s": 1}]})
        t0 = time.time()
        self.assertEqual(200, self.svc.post("api1", "health", b"{}")[0])
        self.assertGreaterEqual(time.time() - t0, 1.0)

    def test_request_log_records_each_request(self):
        since = (self.svc.log(limit=1) or [{"seq": 0}])[-1]["seq"]
        self.svc.post("emerg", "getintkey", b'{"internalkey_name" : "abc"}')
        lines = self.svc.log(since=since)
        self.assertEqual(1, len(lines))
        e = lines[0]
        self.assertEqual(("emerg", "POST", "/api.php", "getintkey", 200, 110),
                         (e["host"], e["method"], e["path"], e["command"], e["status"], e["error"]))
        self.assertEqual({"internalkey_name": "abc"}, e["body"])
        self.assertIsNone(e["progress_ok"])

    def test_certificates(self):
        ctx = ssl.create_default_context(cafile=self.svc.ready["ca"])
        for label, ok in (("api1", True), ("untrusted", False), ("wronghost", False)):
            with self.subTest(label=label):
                s = socket.create_connection(("127.0.0.1", self.svc.ready["hosts"][label]), timeout=5)
                try:
                    if ok:
                        ctx.wrap_socket(s, server_hostname="127.0.0.1").close()
                    else:
                        with self.assertRaises(ssl.SSLCertVerificationError):
                            ctx.wrap_socket(s, server_hostname="127.0.0.1")
                finally:
                    s.close()

    def test_isup_marker(self):
        import urllib.request
        with urllib.request.urlopen(self.svc.url("api1", "/isup?command=testtask"), context=self.svc.ctx) as r:
            self.assertEqual(b"zelvo-isup-marker\n", r.read())


class RouteTable(unittest.TestCase):
    def test_two_modules_claiming_one_command_stop_start_up(self):
        def h(app, req):
            return None
        cases = [
            ("same command, other case", [("POST", "/api.php", "health", h)], [("POST", "/api.php", "HEALTH", h)], True),
            ("whole path against a command", [("POST", "/api.php", "health", h)], [("POST", "/api.php", None, h)], True),
            ("same prefix path", [("GET", "/download/*", None, h)], [(("GET", "POST"), "/download/*", None, h)], True),
            ("other method", [("POST", "/api.php", "health", h)], [("GET", "/api.php", "health", h)], False),
            ("other command", [("POST", "/api.php", "health", h)], [("POST", "/api.php", "sleep", h)], False),
        ]
        for what, a, b, conflict in cases:
            with self.subTest(what):
                make = lambda: Routes([("mod_a", a), ("mod_b", b)], None)  # noqa: E731
                if conflict:
                    with self.assertRaisesRegex(RouteConflict, "mod_a and by mod_b"):
                        make()
                else:
                    make()


class Lifetime(unittest.TestCase):
    def test_quit_ends_the_process(self):
        svc = Service()
        try:
            svc.admin("POST", "/_admin/quit")
            svc.proc.wait(10)
            self.assertEqual(0, svc.proc.returncode)
        finally:
            svc.stop()


if __name__ == "__main__":
    unittest.main()
