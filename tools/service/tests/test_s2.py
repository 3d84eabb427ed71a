"""Accounts and provisioning: zcrypto plays the client, building its
requests as the client does, against the emulator over HTTPS."""
import base64
import json
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

from svc import Service

import zcrypto as z


def b64(text):
    return base64.b64encode(text.encode()).decode()


class Client:
    """What a client keeps of its account after provisioning."""

    def __init__(self, email, password):
        self.email, self.password = email, password
        self.meta_key = self.priv = self.pub = self.share_key = None
        self.reply = None

    def provision_body(self, svc, signup, intkey_name=None, login_hash=None):
        """The provision2 body in the client's member order. A new user
        makes its keys; an existing one takes them from getuserkeys."""
        if signup:
            self.priv, self.pub = z.rsa_pair()
            self.meta_key, self.share_key = z.rand_key(64), z.rand_key(64)
            login_hash = login_hash or z.login_hash(self.password)
        else:
            salt = svc.call("emailexists", {"email_b64": b64(self.email)})["salt"]
            login_hash = login_hash or z.login_hash(self.password, salt)
            keys = svc.call("getuserkeys", {"username": self.email, "username_b64": b64(self.email),
                                            "password": login_hash})
            self.meta_key = z.open30(self.password, keys["enc_meta_key"])
            self.priv, self.pub = z.open30(self.password, keys["enc_priv_key"]), keys["pub_key"]
        body = {"username_b64": b64(self.email), "password": login_hash,
                "internalkey_name": intkey_name or z.rand_key(32), "internalkey_value": z.rand_key(32),
                "device": {"device_name_b64": b64("laptop"), "version": "1.3.14", "devicetype_id": 2}}
        if signup:
            body["signup"] = {
                "enc_sync_root_name": z.name_seal(self.meta_key, "Zelvo"), "first_name_b64": b64("Ann"),
                "last_name_b64": b64("Lee"), "enc_password": z.rsa_encrypt(self.pub, self.password),
                "enc_share_key": z.rsa_encrypt(self.pub, self.share_key),
                "enc_meta_key": z.seal30(self.password, self.meta_key),
                "enc_priv_key": z.seal30(self.password, self.priv), "pub_key": self.pub}
        return body


class Svc(Service):
    def call(self, command, body, label="api1"):
        st, raw = self.post(label, command, body)
        assert st == 200, (command, st, raw)
        return json.loads(raw)


class S2(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = Svc()
        # One client account signed up through provision2, reused where a
        # case does not change it: bcrypt and RSA are slow.
        cls.ann = Client("Ann@Example.org", "pass one")
        cls.ann.reply = cls.svc.call("provision2", cls.ann.provision_body(cls.svc, signup=True))

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()

    def setUp(self):
        self.svc.admin("DELETE", "/_admin/faults")
        self.svc.admin("POST", "/_admin/knobs", {"changepassword_enabled": True, "autologin_ttl_s": 300})

    def error(self, reply):
        return reply.get("error_code"), reply["errors"][0]["error_msg"] if reply.get("errors") else None

    def new_device(self, client=None):
        return self.svc.admin("POST", "/_admin/fixture/device", {"email": (client or self.ann).email})

    def test_sign_up_then_salt_and_login(self):
        ann, r = self.ann, self.ann.reply
        self.assertEqual(1, r["success"])
        self.assertEqual((1, 1), (r["sharetype"], r["share_sequence"]))
        self.assertEqual(ann.share_key.encode(), z.rsa_decrypt(ann.priv, r["enc_share_key"]))
        self.assertTrue(all(isinstance(r[k], int) for k in ("user_id", "device_id", "sync_id", "web_sync_id",
                                                              "share_id")))
        # The salt, in both request forms (the salt body is formatted text),
        # with the address in another case.
        for body in ('{ "email_b64" : "%s" }' % b64("ann@example.ORG"), {"email_b64": b64("ann@example.org")}):
            st, raw = self.svc.post("api1", "emailexists", body if isinstance(body, dict) else body.encode())
            reply = json.loads(raw)
            self.assertEqual((1, 1), (reply["success"], reply["exists"]))
            salt = reply["salt"]
            self.assertRegex(salt, r"^\$2a\$11\$[./A-Za-z0-9]{22}$")
        self.assertEqual({"success": 1, "exists": 0}, self.svc.call("emailexists", {"email_b64": b64("x@y.z")}))
        # The login test with the re-hashed password; the keys open under it.
        keys = self.svc.call("getuserkeys", {"username": ann.email, "password": z.login_hash(ann.password, salt)})
        self.assertEqual(1, keys["user_provisioned"])
        self.assertEqual(ann.meta_key, z.open30(ann.password, keys["enc_meta_key"]))
        self.assertEqual(ann.priv, z.open30(ann.password, keys["enc_priv_key"]))
        self.assertEqual(ann.pub, keys["pub_key"])
        for username, password in ((ann.email, "wrong"), ("nobody@example.org", ann.password)):
            with self.subTest(username=username, password=password):
                reply = self.svc.call("getuserkeys", {"username": username,
                                                      "password": z.login_hash(password, salt)})
                self.assertEqual((0, (102, "Could not authenticate")), (reply["success"], self.error(reply)))
        self.assertLess(len(json.dumps(keys)), 8191)

    def test_existing_user_provisioning_joins_the_same_account(self):
        ann, first = self.ann, self.ann.reply
        other = Client(ann.email, ann.password)
        second = self.svc.call("provision2", other.provision_body(self.svc, signup=False))
        same = ("user_id", "sync_id", "web_sync_id", "share_id", "share_sequence", "enc_share_key")
        self.assertEqual({k: first[k] for k in same}, {k: second[k] for k in same})
        self.assertNotEqual(first["device_id"], second["device_id"])
        self.assertNotEqual(first["device_sig_b64"], second["device_sig_b64"])
        self.assertEqual(ann.meta_key, other.meta_key)
        devices = self.svc.admin("GET", "/_admin/devices?email=" + urllib.parse.quote(ann.email))["devices"]
        ids = [d["device_id"] for d in devices]
        self.assertIn(first["device_id"], ids)
        self.assertIn(second["device_id"], ids)
        # The new device's internal key is served by name.
        body = other.provision_body(self.svc, signup=False)
        self.assertEqual(1, self.svc.call("provision2", body)["success"])
        self.assertEqual({"success": 1, "value": body["internalkey_value"]},
                         self.svc.call("getintkey", {"internalkey_name": body["internalkey_name"]}, "emerg"))

    def test_provisioning_refusals(self):
        ann = self.ann
        used_name = self.svc.admin("POST", "/_admin/fixture/device", {"email": ann.email})["internalkey_name"]
        fresh = Client("new-" + str(time.time_ns()) + "@example.org", "pw")
        new_body = fresh.provision_body(self.svc, signup=True)
        old_body = Client(ann.email, ann.password).provision_body(self.svc, signup=False)
        cases = [
            ("sign-up for an existing address", dict(new_body, username_b64=b64("ANN@example.org")), 104),
            ("internal key name in use", dict(new_body, internalkey_name=used_name), 105),
            ("password not a login hash", dict(new_body, password="secret"), 100),
            ("device missing", {k: v for k, v in new_body.items() if k != "device"}, 100),
            ("sign-up member missing", dict(new_body, signup={"pub_key": "x"}), 100),
            ("existing user, wrong password", dict(old_body, password=z.login_hash("wrong", old_body["password"])),
             102),
            ("existing user, unknown address", dict(old_body, username_b64=b64("nobody@example.org")), 102),
        ]
        for what, body, code in cases:
            with self.subTest(what):
                reply = self.svc.call("provision2", body)
                self.assertEqual((0, code), (reply["success"], reply["error_code"]))
                self.assertIn("error_long_msg", reply["errors"][0])
        # Nothing of the refused sign-ups was stored.
        self.assertEqual(0, self.svc.call("emailexists", {"email_b64": b64(fresh.email)})["exists"])
        st, raw = self.svc.post("api1", "provision2", b"{not json")
        self.assertEqual(100, json.loads(raw)["error_code"])

    def test_password_change(self):
        c = Client("chpass@example.org", "old password")
        first = self.svc.call("provision2", c.provision_body(self.svc, signup=True))
        before = self.svc.call("getuserkeys", {"username": c.email, "password": z.login_hash(
            c.password, self.svc.call("emailexists", {"email_b64": b64(c.email)})["salt"])})
        self.assertEqual(1, before["success"])
        new_hash = z.login_hash("new password")
        body = {"enc_password_b64": z.rsa_encrypt(c.pub, "new password"),
                "enc_priv_key_b64": z.seal30("new password", c.priv),
                "enc_meta_key_b64": z.seal30("new password", c.meta_key),
                "device_sig_b64": first["device_sig_b64"], "userpass": new_hash}
        self.svc.admin("POST", "/_admin/knobs", {"changepassword_enabled": False})
        self.assertEqual(111, self.svc.call("changepassword", body)["error_code"])
        self.svc.admin("POST", "/_admin/knobs", {"changepassword_enabled": True})
        self.assertEqual({"success": 1}, self.svc.call("changepassword", body))
        salt = self.svc.call("emailexists", {"email_b64": b64(c.email)})["salt"]
        self.assertEqual(new_hash[:29], salt)
        refused = self.svc.call("getuserkeys", {"username": c.email, "password": z.login_hash("old password", salt)})
        self.assertEqual(102, refused["error_code"])
        keys = self.svc.call("getuserkeys", {"username": c.email, "password": new_hash})
        self.assertEqual(c.priv, z.open30("new password", keys["enc_priv_key"]))
        self.assertEqual(c.meta_key, z.open30("new password", keys["enc_meta_key"]))
        # The unlock fixture follows the new password.
        unlocked = self.svc.admin("POST", "/_admin/fixture/unlock", {"email": c.email, "password": "new password"})
        self.assertEqual((c.meta_key, c.priv, c.share_key),
                         (unlocked["meta_key"], unlocked["priv_key"], unlocked["share_key"]))

    def test_refresh_items(self):
        dev = self.new_device()
        other = self.new_device()
        sig, items = dev["device_sig_b64"], [["debugdump", "1", 0], ["lasthistid", "42", 0], ["x", "y", -1],
                                              "not even a list"]
        self.svc.admin("POST", "/_admin/refresh", {"device_id": dev["device_id"], "items": items})
        self.svc.admin("POST", "/_admin/refresh", {"device_id": dev["device_id"], "standing": True,
                                                   "items": [["uploadspeedkbps", "100", 0]]})
        self.svc.admin("POST", "/_admin/refresh", {"device_id": other["device_id"], "items": [["y", "z", 0]]})
        username = ["username", b64("ann@example.org"), 1]
        full = '{"device_sig_b64":"%s", "syncdir_b64":"%s", "version":"1.3.14" ,"icloud":0}' % (
            sig, b64("/home/ann/Zelvo"))
        query = {"device_sig_b64": sig, "version": "1.3.14"}
        cases = [
            ("user-name query consumes nothing", query, [username]),
            ("first refresh: standing, then one-shot", full, [username, ["uploadspeedkbps", "100", 0], *items]),
            ("one-shot items are sent once", full, [username, ["uploadspeedkbps", "100", 0]]),
        ]
        for what, body, updates in cases:
            with self.subTest(what):
                data = body.encode() if isinstance(body, str) else body
                st, raw = self.svc.post("emerg" if isinstance(body, str) else "api1", "refresh", data)
                self.assertEqual({"success": 1, "updates": updates}, json.loads(raw))
        last = self.svc.admin("GET", f"/_admin/refresh/last?device_id={dev['device_id']}")["refresh"]
        self.assertEqual(("/home/ann/Zelvo", "emerg", 0, False),
                         (last["syncdir"], last["host"], last["icloud"], last["username_query"]))
        self.assertNotIn("device_sig_b64", last)
        # The other device's item waited for it.
        st, raw = self.svc.post("api2", "refresh", full.replace(sig, other["device_sig_b64"]).encode())
        self.assertEqual([username, ["y", "z", 0]], json.loads(raw)["updates"])

    def test_revoked_device_is_refused_everywhere(self):
        dev = self.new_device()
        sig = dev["device_sig_b64"]
        bodies = {
            "refresh": {"device_sig_b64": sig, "syncdir_b64": "", "version": "1"},
            "autologinput": {"device_sig_b64": sig, "key": "k", "val": "v"},
            "changepassword": {"enc_password_b64": "", "enc_priv_key_b64": "", "enc_meta_key_b64": "",
                               "device_sig_b64": sig, "userpass": z.login_hash("x")},
        }
        self.assertEqual(1, self.svc.call("refresh", bodies["refresh"])["success"])
        self.svc.admin("POST", f"/_admin/device/{dev['device_id']}", {"revoked": True})
        for command, body in bodies.items():
            for what, b in (("revoked", body), ("unknown", dict(body, device_sig_b64="AAAA"))):
                with self.subTest(command=command, what=what):
                    self.assertEqual((101, "unknown or revoked device"), self.error(self.svc.call(command, b)))
        self.svc.admin("POST", f"/_admin/device/{dev['device_id']}", {"revoked": False})
        self.assertEqual(1, self.svc.call("refresh", bodies["refresh"])["success"])

    def test_web_login_deposit_is_read_once(self):
        dev = self.new_device()
        # Lookup keys are base64: "/", "//" and "+" reach the admin path as
        # they are, or percent-encoded.
        for key in ("ab//c+d/" + z.rand_key(40), z.rand_key(64)):
            for path in ("/_admin/autologin/" + key, "/_admin/autologin/" + urllib.parse.quote(key, safe="")):
                with self.subTest(path=path):
                    body = {"device_sig_b64": dev["device_sig_b64"], "key": key, "val": "sig,30:a,30:b"}
                    self.assertEqual({"success": 1}, self.svc.call("autologinput", body))
                    self.assertEqual({"success": 1, "device_id": dev["device_id"], "val": "sig,30:a,30:b"},
                                     self.svc.admin("GET", path))
                    with self.assertRaises(urllib.error.HTTPError) as e:
                        self.svc.admin("GET", path)
                    self.assertEqual(404, e.exception.code)
        # An expired deposit is gone too.
        self.svc.admin("POST", "/_admin/knobs", {"autologin_ttl_s": 0})
        self.svc.call("autologinput", body)
        time.sleep(0.05)
        with self.assertRaises(urllib.error.HTTPError):
            self.svc.admin("GET", path)

    def test_device_fixture_and_keyless_accounts(self):
        acct = self.svc.admin("POST", "/_admin/fixture/account", {"email": "fix@example.org", "password": "pw"})
        dev = self.svc.admin("POST", "/_admin/fixture/device", {"email": "fix@example.org"})
        key = dev["internalkey_value"]
        self.assertEqual(acct["priv_key"], z.open30(key, dev["prefs"]["privkey"]))
        self.assertEqual(acct["meta_key"], z.open30(key, dev["prefs"]["metakey"]))
        self.assertEqual(dev["device_sig_b64"], z.open30(key, dev["prefs"]["devicesig"]))
        self.assertEqual((str(dev["device_id"]), str(acct["sync_id"])),
                         (dev["prefs"]["deviceid"], dev["prefs"]["rootsyncid"]))
        self.assertEqual(key, self.svc.call("getintkey", {"internalkey_name": dev["internalkey_name"]})["value"])
        # An account made by the admin API has no keys.
        made = self.svc.admin("POST", "/_admin/account", {"email": "bare@example.org", "password": "pw"})
        self.assertEqual(0, made["keys_present"])
        salt = self.svc.call("emailexists", {"email_b64": b64("bare@example.org")})["salt"]
        self.assertEqual({"success": 1, "user_provisioned": 0},
                         self.svc.call("getuserkeys", {"username": "bare@example.org",
                                                       "password": z.login_hash("pw", salt)}))
        self.assertEqual(1234, self.svc.admin("POST", "/_admin/account",
                                              {"email": "fix@example.org", "disklimit": 1234})["disklimit"])

    def test_web_pages_log_the_action_they_are_asked_for(self):
        action = '{"action":"goto_sync_pid", "sync_pid":42} '
        cases = [  # (path and query, loc_text logged)
            ("/sso?return_to=x&loc=" + action.encode().hex(), action),
            ("/login?loc=" + "é".encode().hex(), "é"),
            ("/main/login?autologin=0", None),
            ("/", None),
            ("/terms?loc=zz", "not hex"),
        ]
        for target, loc_text in cases:
            with self.subTest(target):
                since = self.svc.last_seq()
                with urllib.request.urlopen(self.svc.url("api1", target), context=self.svc.ctx) as r:
                    self.assertEqual((200, "text/html"), (r.status, r.headers.get_content_type()))
                    self.assertEqual(1, r.read().count(b"\n"))
                entry = self.svc.log(since=since)[-1]
                if loc_text is None:
                    self.assertNotIn("loc_text", entry)
                elif loc_text == "not hex":
                    self.assertIsNone(entry["loc_text"])
                else:
                    self.assertEqual(loc_text, entry["loc_text"])


if __name__ == "__main__":
    unittest.main()
