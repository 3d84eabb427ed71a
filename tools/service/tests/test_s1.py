"""Skeleton, internal key, transport faults and admin basics of the emulator,
driven through HTTPS with the test CA."""
import concurrent.futures
import gzip
import http.client
import json
import os
import socket
import sqlite3
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import zlib

from svc import Service

import zcrypto
from zsvc.routes import RouteConflict, Routes

CTL = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "ctl.py")


class Call:
    """One request through curl, the client's own transport: its exit code
    (52 no reply, 56 connection reset, 18 body shorter than Content-Length),
    status, headers and body, and the times to the first byte and to the end."""

    def __init__(self, svc, label, path, body=b"{}", headers=None):
        out = tempfile.mkdtemp(dir=svc.dir)
        url = f"https://127.0.0.1:{svc.ready['hosts'][label]}{path}"
        cmd = ["curl", "-sS", "--cacert", svc.ready["ca"], "--max-time", "20", "-X", "POST", "--data-binary", "@-",
               "-D", out + "/head", "-o", out + "/body", "-w", "%{http_code} %{time_starttransfer} %{time_total}"]
        for k, v in (headers or {}).items():
            cmd += ["-H", f"{k}: {v}"]
        r = subprocess.run(cmd + [url], input=body, capture_output=True)
        self.exit = r.returncode
        code, t_head, t_end = r.stdout.decode().split()
        self.status, self.t_head, self.t_end = int(code) or None, float(t_head), float(t_end)
        self.headers = {}
        with open(out + "/head", "rb") as f:
            for line in f.read().decode("latin-1").split("\r\n")[1:]:
                k, _, v = line.partition(":")
                if v:
                    self.headers[k.strip().lower()] = v.strip()
        self.body = b""
        if os.path.exists(out + "/body"):
            with open(out + "/body", "rb") as f:
                self.body = f.read()

    def json(self):
        return json.loads(self.body)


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

    def test_hold_keeps_a_request_until_released(self):
        rid = self.svc.fault(command="health", action="hold")
        since = self.svc.last_seq()

        def held():
            return [r["held"] for r in self.svc.admin("GET", "/_admin/faults")["rules"] if r["id"] == rid]
        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            call = pool.submit(self.svc.post, "api1", "health", b"{}")
            deadline = time.monotonic() + 30
            while held() != [1]:
                self.assertLess(time.monotonic(), deadline, f"never held: {held()}")
                time.sleep(0.05)
            # Cleared, the rule keeps what it holds: only the release lets it go.
            self.svc.admin("DELETE", "/_admin/faults")
            self.assertFalse(call.done())
            self.assertEqual([], self.svc.log(since=since))
            self.assertEqual(1, self.svc.admin("POST", "/_admin/faults/release", {"id": rid})["released"])
            self.assertEqual((200, b'{"success":1}'), call.result(30))
        self.assertEqual(["health"], [e["command"] for e in self.svc.log(since=since)])
        self.assertEqual(0, self.svc.admin("POST", "/_admin/faults/release", {"id": rid})["released"])

    def test_hold_reply_keeps_the_reply_until_released(self):
        rid = self.svc.fault(command="health", action="hold_reply")

        def held():
            return [r["held"] for r in self.svc.admin("GET", "/_admin/faults")["rules"] if r["id"] == rid]
        since = self.svc.last_seq()
        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            call = pool.submit(self.svc.post, "api1", "health", b"{}")
            deadline = time.monotonic() + 30
            while held() != [1]:
                self.assertLess(time.monotonic(), deadline, f"never held: {held()}")
                time.sleep(0.05)
            self.assertFalse(call.done())
            self.assertEqual(1, self.svc.admin("POST", "/_admin/faults/release", {"id": rid})["released"])
            self.assertEqual((200, b'{"success":1}'), call.result(30))
        self.assertEqual(["health"], [e["command"] for e in self.svc.log(since=since)])

    def test_remove_drops_one_rule_and_keeps_the_others(self):
        first, second = self.svc.admin("POST", "/_admin/faults", {"rules": [
            {"command": "health", "action": "api_error", "error_code": 9, "count": -1},
            {"command": "health", "action": "api_error", "error_code": 8, "count": -1}]})["ids"]
        self.assertEqual(9, Call(self.svc, "api1", "/api.php?command=health").json()["error_code"])
        self.assertEqual(1, self.svc.admin("POST", "/_admin/faults/remove", {"id": first})["removed"])
        self.assertEqual(8, Call(self.svc, "api1", "/api.php?command=health").json()["error_code"])
        self.assertEqual([second], [r["id"] for r in self.svc.admin("GET", "/_admin/faults")["rules"]])
        self.assertEqual(0, self.svc.admin("POST", "/_admin/faults/remove", {"id": first})["removed"])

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

    def test_transport_faults_against_health(self):
        plain = b'{"success":1}'

        def ok(c):
            return c.exit == 0 and c.status == 200
        cases = [
            ("status 500", dict(action="status", code=500), lambda c: c.status == 500),
            ("status 222 keeps the reply", dict(action="status", code=222),
             lambda c: (c.status, c.body) == (222, plain)),
            ("status 302 with Location", dict(action="status", code=302, headers={"Location": "https://127.0.0.1:9/x"}),
             lambda c: (c.status, c.headers.get("location")) == (302, "https://127.0.0.1:9/x")),
            ("drop: no reply", dict(action="drop"), lambda c: (c.exit, c.status) == (52, None)),
            ("reset", dict(action="reset"), lambda c: (c.exit, c.status) == (56, None)),
            ("cut below Content-Length", dict(action="cut", bytes=5),
             lambda c: (c.exit, c.status, c.headers["content-length"], c.body) == (18, 200, "13", plain[:5])),
            ("stall 2 s: headers first", dict(action="stall", seconds=2),
             lambda c: ok(c) and c.t_end - c.t_head >= 1.9 and c.body == plain),
            ("stall, then close", dict(action="stall", seconds=0.2, then_close=True),
             lambda c: (c.exit, c.status, c.body) == (18, 200, b"")),
            ("slow 20,000 B/s over 60,000 bytes", dict(action=["pad", "slow"], size=60000, bps=20000),
             lambda c: ok(c) and len(c.body) == 60000 and c.t_end >= 2.5),
            ("pad", dict(action="pad", size=1000),
             lambda c: ok(c) and len(c.body) == 1000 and c.json() == {"success": 1}),
            ("gzip", dict(action="gzip"),
             lambda c: ok(c) and c.headers["content-encoding"] == "gzip" and gzip.decompress(c.body) == plain),
            ("malformed", dict(action="malformed"), lambda c: ok(c) and c.body == plain[:len(plain) // 2]),
            ("body", dict(action="body", json={"success": 0, "x": 1}), lambda c: ok(c) and c.json()["x"] == 1),
            ("api_error", dict(action="api_error", error_code=7),
             lambda c: ok(c) and (c.json()["success"], c.json()["error_code"]) == (0, 7)),
            ("delay_s 4", dict(delay_s=4), lambda c: ok(c) and c.body == plain and c.t_end >= 4),
        ]

        # Every case has its own rule, told apart by a query marker, so the
        # timed ones run side by side.
        def run(case):
            i, (what, rule, check) = case
            path = f"/api.php?command=health&case={i}&"
            rule_id = self.svc.fault(command="health", host="api1", query_has=f"case={i}&", **rule)
            return rule_id, Call(self.svc, "api1", path), Call(self.svc, "api1", path)
        with concurrent.futures.ThreadPoolExecutor(len(cases)) as pool:
            results = list(pool.map(run, enumerate(cases)))
        hits = {r["id"]: r["hits"] for r in self.svc.admin("GET", "/_admin/faults")["rules"]}
        log = self.svc.log(command="health")
        for i, ((what, rule, check), (rule_id, call, after)) in enumerate(zip(cases, results)):
            with self.subTest(what):
                self.assertTrue(check(call), vars(call))
                self.assertEqual(1, hits[rule_id])
                # Applied once, then the next request is served normally.
                self.assertEqual([rule_id, None], [e["fault"] for e in log if e["query"].get("case") == str(i)])
                self.assertEqual((0, 200, plain), (after.exit, after.status, after.body))

    def test_fixture_account_is_a_signed_up_account(self):
        a = self.acct
        db = sqlite3.connect(os.path.join(self.svc.dir, "state.sqlite"))
        try:
            roots = db.execute("SELECT sync_id, synctype, metaname, hist_id FROM items WHERE user_id = ? "
                               "ORDER BY hist_id", (a["user_id"],)).fetchall()
            key_row = db.execute("SELECT share_seq, enc_share_key, key_id FROM sharekeys WHERE share_id = ? "
                                 "AND user_id = ?", (a["share_id"], a["user_id"])).fetchone()
            members = db.execute("SELECT sync_id, share_id, sharetype FROM memberships ORDER BY sync_id").fetchall()
            pending = db.execute("SELECT sync_id, hist_id FROM own_pending WHERE device_id = ? ORDER BY sync_id",
                                 (a["device_id"],)).fetchall()
        finally:
            db.close()
        # The sync root and the web root, with the account's two lowest history ids.
        self.assertEqual([(a["sync_id"], 135), (a["web_sync_id"], 139)], [r[:2] for r in roots])
        self.assertEqual("Zelvo", zcrypto.name_open(a["meta_key"], roots[0][2]))
        self.assertEqual("web", roots[1][2])
        self.assertEqual([(a["sync_id"], a["share_id"], 1), (a["web_sync_id"], a["share_id"], 1)], members)
        self.assertEqual([(r[0], r[3]) for r in roots], pending)
        # The root share's key row opens with the private key to the share key.
        self.assertEqual((1, f"k{a['share_id']}.1"), (key_row[0], key_row[2]))
        self.assertEqual(a["share_key"].encode(), zcrypto.rsa_decrypt(a["priv_key"], key_row[1]))

    def test_multipart_bodies_are_logged_by_part(self):
        payload0, payload1, meta = os.urandom(3000), b"second\r\n--not a boundary", {"chunks": [1, 2]}
        parts = [("payload1", "payload1.data", payload1), ("json", None, json.dumps(meta).encode()),
                 ("payload0", "payload0.data", payload0)]
        body = b"".join(b"--XyZ\r\nContent-Disposition: form-data; name=\"%s\"%s\r\nContent-Type: x/y\r\n\r\n%s\r\n"
                        % (n.encode(), b'; filename="%s"' % f.encode() if f else b"", d) for n, f, d in parts)
        body += b"--XyZ--\r\n"
        cases = [
            ("well-formed", "multipart/form-data; boundary=XyZ", 200),  # routed: refused as an API error
            ("wrong boundary", "multipart/form-data; boundary=XyW", 400),
            ("no boundary", "multipart/form-data", 400),
            ("cut short", "multipart/form-data; boundary=XyZ", 400),
        ]
        for what, ctype, status in cases:
            with self.subTest(what):
                sent = body[:-20] if what == "cut short" else body
                call = Call(self.svc, "xfer1", "/upload.fcgi?command=uploadmultichunk", sent, {"Content-Type": ctype})
                self.assertEqual(status, call.status)
                entry = self.svc.log(limit=1)[0]
                self.assertEqual(status, entry["status"])
                if status == 200:
                    want = [{"name": n, "len": len(d), "crc32": "%08x" % zlib.crc32(d),
                             **({"filename": f} if f else {})} for n, f, d in parts]
                    self.assertEqual({"parts": want, "json": meta}, entry["body"])

    def test_a_body_cut_short_closes_the_connection(self):
        with socket.create_connection(("127.0.0.1", self.svc.ready["hosts"]["api1"]), timeout=10) as raw:
            with self.svc.ctx.wrap_socket(raw, server_hostname="127.0.0.1") as s:
                s.sendall(b"POST /api.php?command=health HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{}")
                socket.socket.shutdown(s, socket.SHUT_WR)  # keeps the TLS session
                self.assertEqual(b"", s.recv(100))

    def test_a_host_taken_down_refuses_connections_and_comes_back(self):
        port = self.svc.ready["hosts"]["api2"]
        self.assertEqual(port, self.svc.admin("POST", "/_admin/hosts/api2", {"up": False})["port"])
        try:
            with self.assertRaises(ConnectionRefusedError):
                socket.create_connection(("127.0.0.1", port), timeout=5).close()
            self.assertEqual(200, Call(self.svc, "api1", "/api.php?command=health").status)
            # Another emulator starting now leaves the downed host's port alone.
            probe = "import sys; from zsvc import net; print(net._claim_port(int(sys.argv[1])))"
            here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
            out = subprocess.run([sys.executable, "-c", probe, str(port)], cwd=here, capture_output=True,
                                 text=True, timeout=60)
            self.assertEqual("False", out.stdout.strip(), out.stderr)
        finally:
            self.assertEqual(port, self.svc.admin("POST", "/_admin/hosts/api2", {"up": True})["port"])
        self.assertEqual(200, Call(self.svc, "api2", "/api.php?command=health").status)

    def test_ctl_short_forms(self):
        ready = os.path.join(self.svc.dir, "ready.json")

        def ctl(*args):
            r = subprocess.run([sys.executable, CTL, "--ready", ready, *args], capture_output=True, text=True)
            return r.returncode, json.loads(r.stdout) if r.stdout.strip() else None
        rc, reply = ctl("fault", "add", '{"command":"health","action":"api_error","error_code":9}')
        self.assertEqual(0, rc)
        self.assertEqual(9, Call(self.svc, "api1", "/api.php?command=health").json()["error_code"])
        self.assertEqual(reply["ids"][0], ctl("log", "--command", "HEALTH")[1]["lines"][-1]["fault"])
        self.assertEqual(1, ctl("fault", "remove", str(reply["ids"][0]))[1]["removed"])
        self.assertEqual(200, Call(self.svc, "api1", "/api.php?command=health").status)
        ctl("fault", "add", '{"command":"health","action":"api_error","error_code":9}')
        self.assertEqual(0, ctl("fault", "clear")[0])
        self.assertEqual([], ctl("GET", "/_admin/faults")[1]["rules"])
        self.assertEqual(1, ctl("knobs", '{"no_such_knob":1}')[0])


class Admin(unittest.TestCase):
    """Statistics and knobs, on an emulator of their own: they test reset."""

    KNOB_DEFAULTS = {
        "page_max": 10000, "sleep_hold_s": 15, "sleep_respect_timeout": True, "download_piece_max": 0,
        "cachekey_len": 64, "dirty_reoffer_s": 30, "dirty_batch_max": 100, "keys_batch_max": 200,
        "keys_ids_as_strings": False, "reject_changes": False, "quota_enforce": True, "transfer_cap": None,
        "max_inflight": 0, "shed_status": 521, "changepassword_enabled": True, "autologin_ttl_s": 300,
        "auto_sha1": True, "max_changes": 2000, "max_body": 64 << 20, "id_base": 100001, "hist_base": 1,
        "gzip_replies": False, "proxy_auth": None, "item_blobs_complete": True,
    }

    @classmethod
    def setUpClass(cls):
        cls.svc = Service()

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()

    def test_stats_by_label_and_command(self):
        self.svc.post("api2", "health", b"{}")
        self.svc.admin("POST", "/_admin/reset")
        self.assertEqual({}, self.svc.admin("GET", "/_admin/stats")["calls"])
        for _ in range(3):
            self.assertEqual(200, self.svc.post("api1", "health", b'{"a":1}')[0])
        self.assertEqual(404, self.svc.post("api1", "nosuchcommand", b"{}")[0])
        stats = self.svc.admin("GET", "/_admin/stats")
        self.assertEqual({"api1": {
            "health": {"requests": 3, "statuses": {"200": 3}, "bytes_in": 21, "bytes_out": 39},
            "nosuchcommand": {"requests": 1, "statuses": {"404": 1}, "bytes_in": 2, "bytes_out": 15},
        }}, stats["calls"])
        self.assertEqual({}, stats["transfer"])

    def test_knobs_have_their_defaults_and_reset_restores_them(self):
        self.assertEqual(self.KNOB_DEFAULTS, self.svc.admin("GET", "/_admin/knobs")["knobs"])
        changed = self.svc.admin("POST", "/_admin/knobs", {"page_max": 5, "gzip_replies": True})["knobs"]
        self.assertEqual((5, True), (changed["page_max"], changed["gzip_replies"]))
        # gzip_replies compresses replies to requests that accept gzip.
        c = Call(self.svc, "api1", "/api.php?command=health", headers={"Accept-Encoding": "gzip"})
        self.assertEqual((b'{"success":1}', "gzip"), (gzip.decompress(c.body), c.headers.get("content-encoding")))
        self.assertEqual(b'{"success":1}', Call(self.svc, "api1", "/api.php?command=health").body)
        self.svc.admin("POST", "/_admin/reset")
        self.assertEqual(self.KNOB_DEFAULTS, self.svc.admin("GET", "/_admin/knobs")["knobs"])
        with self.assertRaises(urllib.error.HTTPError) as e:
            self.svc.admin("POST", "/_admin/knobs", {"page_maximum": 5})
        self.assertEqual(400, e.exception.code)

    def test_counters_start_at_their_bases(self):
        self.svc.admin("POST", "/_admin/reset", {"knobs": {"id_base": 1 << 40, "hist_base": 500}})
        try:
            a = self.svc.admin("POST", "/_admin/fixture/account", {"email": "b@example.org"})
            self.assertEqual(1 << 40, a["user_id"])
            db = sqlite3.connect(os.path.join(self.svc.dir, "state.sqlite"))
            try:
                hist = [r[0] for r in db.execute("SELECT hist_id FROM items ORDER BY hist_id")]
            finally:
                db.close()
            self.assertEqual([500, 501], hist)
        finally:
            self.svc.admin("POST", "/_admin/reset")


class Seed(unittest.TestCase):
    def test_a_seed_makes_random_values_repeatable(self):
        runs = [Service(*args, wait=False) for args in (["--seed", "7"], ["--seed", "7"], [], [])]
        try:
            with concurrent.futures.ThreadPoolExecutor(len(runs)) as pool:
                accts = list(pool.map(lambda svc: svc.wait_ready().admin(
                    "POST", "/_admin/fixture/account", {"email": "s@example.org"}), runs))
        finally:
            for svc in runs:
                svc.stop()
        secrets = [(a["internalkey_name"], a["device_sig_b64"], a["meta_key"], a["share_key"]) for a in accts]
        self.assertEqual(secrets[0], secrets[1])
        for x, y in ((0, 2), (2, 3)):
            self.assertTrue(all(p != q for p, q in zip(secrets[x], secrets[y])))


class RouteTable(unittest.TestCase):
    def test_two_modules_claiming_one_command_stop_start_up(self):
        def h(app, req):
            return None
        health = [("POST", "/api.php", "health", h)]
        cases = [
            ("same command, other case", health, [("POST", "/api.php", "HEALTH", h)], True),
            ("whole path against a command", health, [("POST", "/api.php", None, h)], True),
            ("same prefix path", [("GET", "/download/*", None, h)], [(("GET", "POST"), "/download/*", None, h)], True),
            ("other method", health, [("GET", "/api.php", "health", h)], False),
            ("other command", health, [("POST", "/api.php", "sleep", h)], False),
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
