"""Account operations from the shell against the service emulator: a new
and an existing user's provisioning checked with zcrypto, refusals that
leave cfg.db and state.db as they were, the login test and the password
change, refresh updates with their validation and the emergency fallback,
the internal key, the web login deposit, the user-name query, the package
path, and no secret in any log at full verbosity.

One account is provisioned once for the class (RSA and bcrypt are slow);
cases that change it work on an account of their own."""
import json
import os
import shutil
import sqlite3
import sys
import tempfile
import unittest

SRC = os.environ.get("ZELVO_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..")
sys.path.insert(0, os.path.join(SRC, "tools", "service", "tests"))
sys.path.insert(0, os.path.join(SRC, "tools", "service"))
import zcrypto  # noqa: E402
from svc import Service  # noqa: E402

from proberun import TMP, probe_env, run_probe  # noqa: E402

EMAIL = "ann@example.org"
PASSWORD = "correct horse battery staple"


def fields(line):
    return dict(f.split("=", 1) for f in line.split(" ") if "=" in f)


def b64(text):
    import base64
    return base64.b64encode(text.encode()).decode()


def read(path):
    with open(path, errors="replace") as f:
        return f.read()


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


class Client:
    """One configuration directory of the client, driven through zelvo-probe."""

    def __init__(self, svc, name, **extra_env):
        self.home = tempfile.mkdtemp(prefix=f"acct-{name}-", dir=TMP)
        # full verbosity, nothing blurred: what a secret would leave shows in the log
        self.env = probe_env(self.home, ZELVO_CAINFO=svc.ready["ca"], OVERRIDE_verbose="65535",
                             OVERRIDE_blurlogs="0")
        self.env.update(svc.ready["env"])
        self.env.update(extra_env)
        self.syncdir = os.path.join(self.home, "Zelvo")
        os.makedirs(self.syncdir)

    def run(self, *args, stdin=None, env=None):
        r = run_probe(*args, env=env or self.env, input=stdin, timeout=120)
        self.last = r
        return r

    def out(self, *args, stdin=None, env=None):
        r = self.run(*args, stdin=stdin, env=env)
        if r.returncode != 0:
            raise AssertionError(f"zelvo-probe {args[0]} exited {r.returncode}: {r.stdout}{r.stderr[-2000:]}")
        return r.stdout

    @property
    def cfgdb(self):
        return os.path.join(self.home, "conf", "1.1", "cfg.db")

    @property
    def statedb(self):
        return os.path.join(self.home, "conf", "1.1", "state.db")

    def prefs(self):
        with sqlite3.connect(self.cfgdb) as db:
            return dict(db.execute("SELECT name, val FROM prefs"))

    def excludes(self):
        with sqlite3.connect(self.cfgdb) as db:
            return {r[0] for r in db.execute("SELECT pattern FROM excludepatterns")}

    def dump(self):
        out = []
        for path in (self.cfgdb, self.statedb):
            db = sqlite3.connect(path)
            out.append("\n".join(db.iterdump()))
            db.close()
        return out

    def logs(self):
        d = os.path.join(self.home, "logs")
        return "".join(read(os.path.join(d, f)) for f in sorted(os.listdir(d))) \
            if os.path.isdir(d) else ""

    def provision(self, kind, email, password, names=("Ann", "Lee"), device="laptop"):
        args = ["provision", kind, email, device, self.syncdir]
        if names:
            args += list(names)
        r = self.run(*args, stdin=password + "\n")
        lines = r.stdout.splitlines()
        # A failure exits 1 and says so on standard error.
        if r.returncode != (0 if lines[:1] == ["result=0"] else 1) or (r.returncode and not r.stderr):
            raise AssertionError(f"zelvo-probe provision exited {r.returncode}: {r.stdout}{r.stderr[-2000:]}")
        second = lines[1] if len(lines) > 1 else ""
        rest = {"errbuf": second[len("errbuf="):]} if second.startswith("errbuf=") else fields(second)
        return fields(lines[0])["result"], rest, lines


class AccountTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = Service()
        cls.clients = []
        cls.a = cls.client("a")
        rc, cls.ids, lines = cls.a.provision("new", EMAIL, PASSWORD)
        assert rc == "0", lines
        cls.secrets = {PASSWORD}

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()
        for c in cls.clients:
            shutil.rmtree(c.home, ignore_errors=True)

    @classmethod
    def client(cls, name, **extra_env):
        c = Client(cls.svc, name, **extra_env)
        cls.clients.append(c)
        return c

    def setUp(self):
        self.svc.admin("DELETE", "/_admin/faults")
        self.svc.admin("POST", "/_admin/knobs", {"changepassword_enabled": True})
        self.since = self.svc.last_seq()

    def intkey_value(self, client):
        name = client.prefs()["intkeyname"]
        status, body = self.svc.post("api1", "getintkey", {"internalkey_name": name})
        return json.loads(body)["value"]

    def requests(self, command):
        return self.svc.log(since=self.since, command=command)

    def all_faults(self, command, **rule):
        for host in ("api1", "api2"):
            self.svc.fault(host=host, command=command, count=-1, **rule)

    # ---- provisioning ----

    def test_new_user_provisioning(self):
        prefs = self.a.prefs()
        intvalue = self.intkey_value(self.a)
        self.secrets.add(intvalue)
        plain = {}
        for name in ("privkey", "metakey", "devicesig"):
            self.assertTrue(prefs[name].startswith("30:"), name)
            plain[name] = zcrypto.open30(intvalue, prefs[name])
        self.secrets.update([plain["metakey"], plain["devicesig"]])
        self.assertIn("%", prefs["pubkey"])
        self.assertNotIn("\n", prefs["pubkey"])
        self.assertEqual("1", prefs["isready"])
        self.assertEqual("laptop", prefs["devicename"])
        self.assertEqual(EMAIL, prefs["username"])
        self.assertEqual(self.a.syncdir, prefs["sharedfolder"])

        user = self.svc.admin("POST", "/_admin/account", {"email": EMAIL})
        devices = self.svc.admin("GET", f"/_admin/devices?email={EMAIL}")["devices"]
        roots = {i["synctype"]: i["sync_id"] for i in self.svc.admin("GET", f"/_admin/tree?email={EMAIL}")["items"]
                 if i["sync_pid"] == 0}
        self.assertEqual(plain["devicesig"], devices[0]["device_sig_b64"])
        want = {"userid": user["user_id"], "deviceid": devices[0]["device_id"], "rootsyncid": roots[135],
                "websyncid": roots[139]}
        self.assertEqual({k: str(v) for k, v in want.items()}, self.ids)
        self.assertEqual({k: str(v) for k, v in want.items()}, {k: prefs[k] for k in want})

        with sqlite3.connect(self.a.statedb) as db:
            rows = db.execute("SELECT id, pid, label, origfiletype, active, dirty, synctype "
                              "FROM view_remotepath_details WHERE id != 0 ORDER BY synctype").fetchall()
            self.assertEqual([(roots[135], 0, "", 2, 1, 0, 135), (roots[139], 0, "web", 2, 1, 0, 139)], rows)
            shares = db.execute("SELECT id, shareid, sharetype FROM shares WHERE id != 0 ORDER BY id").fetchall()
            keys = db.execute("SELECT shareid, shareseq, sharekey FROM sharekeys WHERE shareid != 0").fetchall()
        self.assertEqual(sorted([roots[135], roots[139]]), [s[0] for s in shares])
        self.assertEqual({shares[0][1]}, {s[1] for s in shares})
        self.assertEqual([1, 1], [s[2] for s in shares])
        self.assertEqual(1, len(keys))
        self.assertEqual((shares[0][1], 1), keys[0][:2])
        # the root share key is the account's own, under its public key
        share_key = zcrypto.rsa_decrypt(plain["privkey"], keys[0][2]).decode()
        self.assertEqual(88, len(share_key))

        req = self.svc.log(command="provision2")[0]["body"]
        self.assertEqual(["username_b64", "password", "internalkey_name", "internalkey_value", "device", "signup"],
                         list(req))
        self.assertEqual(["device_name_b64", "version", "devicetype_id"], list(req["device"]))
        self.assertIsInstance(req["device"]["devicetype_id"], int)
        self.assertRegex(req["password"], r"^\$2a\$11\$[./A-Za-z0-9]{53}$")
        self.secrets.add(req["password"])
        self.assertEqual(["enc_sync_root_name", "first_name_b64", "last_name_b64", "enc_password", "enc_share_key",
                          "enc_meta_key", "enc_priv_key", "pub_key"], list(req["signup"]))
        self.assertEqual(plain["privkey"], zcrypto.open30(PASSWORD, req["signup"]["enc_priv_key"]))
        self.assertEqual(plain["metakey"], zcrypto.open30(PASSWORD, req["signup"]["enc_meta_key"]))
        self.assertEqual("Zelvo", zcrypto.name_open(plain["metakey"], req["signup"]["enc_sync_root_name"]))
        self.assertEqual(PASSWORD, zcrypto.rsa_decrypt(plain["privkey"], req["signup"]["enc_password"]).decode())
        self.assertEqual(prefs["pubkey"], req["signup"]["pub_key"])

    def test_existing_user_on_a_second_computer(self):
        b = self.client("b")
        rc, ids, lines = b.provision("existing", EMAIL, PASSWORD, names=None, device="desktop")
        self.assertEqual("0", rc, lines)
        self.assertEqual(self.ids["userid"], ids["userid"])
        self.assertEqual(self.ids["rootsyncid"], ids["rootsyncid"])
        self.assertEqual(self.ids["websyncid"], ids["websyncid"])
        self.assertNotEqual(self.ids["deviceid"], ids["deviceid"])
        meta = [zcrypto.open30(self.intkey_value(c), c.prefs()["metakey"]) for c in (self.a, b)]
        self.assertEqual(meta[0], meta[1])
        req = self.requests("provision2")[-1]["body"]
        self.assertNotIn("signup", req)
        devices = self.svc.admin("GET", f"/_admin/devices?email={EMAIL}")["devices"]
        self.assertIn(int(self.ids["deviceid"]), [d["device_id"] for d in devices])
        self.assertIn(int(ids["deviceid"]), [d["device_id"] for d in devices])

    def test_refusals_change_nothing(self):
        c = self.client("refused")
        c.out("init")  # the configuration directory and its databases
        before = c.dump()
        cases = [
            ("wrong password", ["existing", EMAIL, "wrong password"], "Could not authenticate", None),
            ("unknown address", ["existing", "nobody@example.org", PASSWORD], "no account",
             "email 'nobody@example.org' does not exist"),
            ("sign-up of an existing address", ["new", EMAIL, "another password"], "", None),
            ("empty password for a new account", ["new", "new@example.org", ""], "needs a password", None),
            ("reply without the signature", ["existing", EMAIL, PASSWORD], "incomplete",
             "node is NULL and optional is false"),
        ]
        for what, (kind, email, password), errtext, logline in cases:
            with self.subTest(what):
                self.setUp()
                if what.startswith("reply"):
                    self.svc.fault(host="*", command="provision2", count=-1, action="body",
                                   json={"success": 1, "user_id": 1, "device_id": 2, "sync_id": 3, "web_sync_id": 4,
                                         "share_id": 5, "share_sequence": 1, "sharetype": 1, "enc_share_key": "k"})
                rc, out, lines = c.provision(kind, email, password)
                self.assertEqual("1", rc, lines)
                self.assertIn(errtext, out.get("errbuf", lines[-1]))
                # Only the refused password is called one.
                self.assertEqual(what == "wrong password",
                                 f"provision: wrong password for `{email}`" in c.last.stderr, c.last.stderr)
                if what.startswith("sign-up"):
                    self.assertEqual(104, self.requests("provision2")[-1]["error"])
                if what.startswith("empty"):
                    self.assertEqual([], self.svc.log(since=self.since))
                if logline:
                    self.assertTrue(logline in c.logs(), logline)
                self.assertEqual(before, c.dump())

    # ---- login and password ----

    def test_login(self):
        # (password, arguments, result, error text, exit status, on standard error)
        wrong = f"zelvo-probe login: wrong password for `{EMAIL}`\n"
        cases = [(PASSWORD, [], "0", "", 0, ""), ("wrong", [], "1", "Could not authenticate", 1, wrong),
                 ("wrong", ["--errbuf=0"], "1", "", 1, wrong)]
        for password, extra, rc, errtext, status, err in cases:
            with self.subTest(password=password, extra=extra):
                r = self.a.run("login", EMAIL, *extra, stdin=password + "\n")
                line = r.stdout.strip()
                self.assertTrue(line.startswith(f"result={rc} errbuf="), line)
                self.assertIn(errtext, line)
                self.assertEqual(status, r.returncode)
                if err:
                    self.assertIn(err, r.stderr)
                else:
                    self.assertNotIn("wrong password", r.stderr)

    def test_low_cost_salt_is_refused_before_any_hash(self):
        self.svc.fault(host="*", command="emailexists", count=-1, action="body",
                       json={"success": 1, "exists": 1, "salt": "$2a$04$abcdefghijklmnopqrstuu"})
        r = self.a.run("login", EMAIL, stdin=PASSWORD + "\n")
        self.assertEqual(1, r.returncode)
        self.assertTrue(r.stdout.startswith("result=1"), r.stdout)
        self.assertNotIn("wrong password", r.stderr)
        self.assertEqual([], self.requests("getuserkeys"))

    def test_password_change(self):
        email, old, new = "chpass@example.org", "old password", "new password"
        c = self.client("chpass")
        rc, _, lines = c.provision("new", email, old)
        self.assertEqual("0", rc, lines)
        keys = self.svc.admin("POST", "/_admin/fixture/unlock", {"email": email, "password": old})
        cfg_before = read_bytes(c.cfgdb)
        line = c.out("chpass", stdin=new + "\n").strip()
        self.assertEqual("result=0 errbuf=", line)
        req = self.requests("changepassword")[-1]["body"]
        self.assertEqual(["enc_password_b64", "enc_priv_key_b64", "enc_meta_key_b64", "device_sig_b64", "userpass"],
                         list(req))
        self.assertEqual(keys["priv_key"], zcrypto.open30(new, req["enc_priv_key_b64"]))
        self.assertEqual(keys["meta_key"], zcrypto.open30(new, req["enc_meta_key_b64"]))
        self.assertEqual(new, zcrypto.rsa_decrypt(keys["priv_key"], req["enc_password_b64"]).decode())
        self.assertRegex(req["userpass"], r"^\$2a\$11\$")
        self.assertEqual(cfg_before, read_bytes(c.cfgdb))
        self.assertTrue(c.run("login", email, stdin=old + "\n").stdout.startswith("result=1"))
        self.assertTrue(c.out("login", email, stdin=new + "\n").startswith("result=0"))
        self.secrets.update([old, new, req["userpass"]])

        self.svc.admin("POST", "/_admin/knobs", {"changepassword_enabled": False})
        line = c.out("chpass", stdin="third password\n").strip()
        self.assertTrue(line.startswith("result=1 errbuf=[{"), line)
        self.assertEqual(111, self.requests("changepassword")[-1]["error"])

    # ---- refresh ----

    def queue(self, client, items, standing=False):
        self.svc.admin("POST", "/_admin/refresh", {"device_id": int(client.prefs()["deviceid"]), "items": items,
                                                   "standing": standing})

    def test_refresh_updates(self):
        patterns = b64(b64(json.dumps({"add": ["*.tmp"], "remove": []})))
        self.queue(self.a, [["debugdump", "1", 0], ["lasthistid", "42", 0], ["cachelife", b64("10"), 1],
                            ["excludepatternsupdate", patterns, 1], ["x", "y", -1], ["after", "z", 0]])
        line = self.a.out("refresh", "--want").strip()
        self.assertEqual("result=0 debugdump=1 lasthistid=42", line)
        self.assertEqual("10", self.a.prefs()["cachelife"])
        self.assertIn("*.tmp", self.a.excludes())
        self.assertFalse("'after'" in self.a.logs())
        # the request as the service saw it
        last = self.svc.admin("GET", f"/_admin/refresh/last?device_id={self.ids['deviceid']}")["refresh"]
        self.assertEqual("1.3.14", last["version"])

        # without --want the two items fall through to option updates
        self.queue(self.a, [["lasthistid", "7", 0]])
        self.assertEqual("result=0 debugdump=- lasthistid=-", self.a.out("refresh").strip())

        # an update that is not JSON is skipped; an item without its encoding
        # ends the list; a history id that is not one is ignored
        self.queue(self.a, [["ExcludePatternsUpdate", b64("not json"), 0], ["CACHELIFE", "13", 0],
                            ["LastHistId", "-3", 0], ["cachelife", "14"], ["cachelife", "15", 0]])
        self.assertEqual("result=0 debugdump=0 lasthistid=-1", self.a.out("refresh", "--want").strip())
        self.assertEqual("13", self.a.prefs()["cachelife"])
        self.assertIn("*.tmp", self.a.excludes())
        self.assertTrue("lasthistid of 2 bytes is not a history id" in self.a.logs())

    def test_refresh_validation(self):
        before = self.a.prefs()
        long_name = "d" * 300
        self.queue(self.a, [["ignoresslcheck", "1", 0], ["pubkey", "x", 0], ["privkey", "secretvalue", 0],
                            ["sharedfolder", "/tmp", 0], ["finalizecmd", "rm", 0], ["rootsyncid", "1", 0],
                            ["logtoserver", "1", 0], ["uploadspeedkbps", "-5", 0], ["downloadspeedkbps", "abc", 0],
                            ["devicename", long_name, 0], ["latestversion", "../x", 0], ["username", "\u00e9", 0],
                            ["cachelife", "12", 0], ["latestversion", "1.4.0", 0]])
        line = self.a.out("refresh", "--want").strip()
        self.assertEqual("result=0 debugdump=0 lasthistid=-1", line)
        after = self.a.prefs()
        for name in ("ignoresslcheck", "pubkey", "privkey", "sharedfolder", "finalizecmd", "rootsyncid",
                     "logtoserver", "uploadspeedkbps", "downloadspeedkbps", "devicename"):
            self.assertEqual(before.get(name), after.get(name), name)
        self.assertEqual("12", after["cachelife"])
        self.assertEqual("1.4.0", after["latestversion"])
        self.assertEqual("\u00e9", after["username"])
        logs = self.a.logs()
        self.assertTrue("did not update pref 'privkey' to '(hidden)'" in logs)
        self.assertFalse("secretvalue" in logs)
        for name, n in (("uploadspeedkbps", 2), ("downloadspeedkbps", 3), ("devicename", 300),
                        ("latestversion", 4)):
            line = f"refused value for pref `{name}` ({n} bytes)"
            self.assertTrue(line in logs, line)
        refused = [ln for ln in logs.splitlines() if "refused value" in ln]
        self.assertFalse(any("ddd" in ln or "../x" in ln or "abc" in ln for ln in refused))
        # put the account's name back for the other tests
        self.queue(self.a, [["username", EMAIL, 0]])
        self.a.out("refresh")

    def test_refresh_falls_back_to_the_emergency_endpoint(self):
        self.all_faults("refresh", action="api_error", error_code=110)
        self.queue(self.a, [["cachelife", "11", 0]])
        self.assertEqual("result=0 debugdump=0 lasthistid=-1", self.a.out("refresh", "--want").strip())
        self.assertEqual("emerg", self.requests("refresh")[-1]["host"])
        self.assertEqual("11", self.a.prefs()["cachelife"])
        self.svc.fault(host="emerg", command="refresh", count=-1, action="api_error", error_code=110)
        self.assertTrue(self.a.out("refresh").startswith("result=1"))

    def test_revoked_device(self):
        c = self.client("revoked")
        rc, ids, lines = c.provision("existing", EMAIL, PASSWORD, names=None, device="old")
        self.assertEqual("0", rc, lines)
        self.svc.admin("POST", f"/_admin/device/{ids['deviceid']}", {"revoked": True})
        r = c.run("refresh")
        self.assertTrue(r.stdout.startswith("result=1"), r.stdout)
        self.assertIn("errword=0x23000065", r.stderr)

    # ---- internal key, web login, user name, package path ----

    def test_internal_key(self):
        self.assertEqual("result=0 length=44", self.a.out("intkey").strip())
        self.all_faults("getintkey", action="api_error", error_code=110)
        self.assertEqual("result=0 length=44", self.a.out("intkey").strip())
        self.assertEqual("emerg", self.requests("getintkey")[-1]["host"])
        self.svc.admin("DELETE", "/_admin/faults")
        self.svc.fault(host="*", command="getintkey", count=-1, action="body", json={"success": 1, "value": 5})
        self.assertTrue(self.a.out("intkey").startswith("result=1 "))

    def test_web_login(self):
        f = fields(self.a.out("autologin").strip())
        self.assertEqual("0", f["result"])
        lookup, enc = f["lookupkey"], f["enckey"]
        self.secrets.update([lookup, enc])
        self.assertEqual((64, 64), (len(lookup), len(enc)))
        deposit = self.svc.admin("GET", "/_admin/autologin/" + lookup)
        sig, encmeta, encpriv = deposit["val"].split(",")
        intvalue = self.intkey_value(self.a)
        prefs = self.a.prefs()
        self.assertEqual(zcrypto.open30(intvalue, prefs["devicesig"]), sig)
        self.assertEqual(zcrypto.open30(intvalue, prefs["metakey"]), zcrypto.open30(enc, encmeta))
        self.assertEqual(zcrypto.open30(intvalue, prefs["privkey"]), zcrypto.open30(enc, encpriv))
        self.assertEqual(["device_sig_b64", "key", "val"], list(self.requests("autologinput")[-1]["body"]))
        reqlog = read(os.path.join(self.svc.dir, "requests.jsonl"))
        self.assertFalse(enc in reqlog)
        with self.assertRaises(Exception):
            self.svc.admin("GET", "/_admin/autologin/" + lookup)

    def test_user_name(self):
        self.assertEqual(f"result=0 username={EMAIL}", self.a.out("whoami").strip())
        self.assertEqual(f"result=0 username={EMAIL}", self.a.out("whoami", "--intkeyname").strip())
        self.assertNotIn("syncdir_b64", self.requests("refresh")[-1]["body"])
        self.svc.fault(host="*", command="refresh", count=-1, action="body",
                       json={"success": 1, "updates": [["other", "eA==", 1]]})
        self.assertEqual("result=0 username=", self.a.out("whoami").strip())

    def test_package_path(self):
        env = dict(self.a.env, OVERRIDE_latestversion="1.4.0")
        f = fields(self.a.out("pkgfile", env=env).strip())
        self.assertEqual(("0", os.path.join(self.a.home, "logs", "1.4.0-latest.tar.gz"), "0"),
                         (f["result"], f["path"], f["exists"]))
        env["OVERRIDE_pkgfetchurl"] = "latest.tar.gz"
        self.assertTrue(self.a.out("pkgfile", env=env).startswith("result=1 "))
        env["OVERRIDE_latestversion"] = "../x"
        env.pop("OVERRIDE_pkgfetchurl")
        self.assertTrue(self.a.out("pkgfile", env=env).startswith("result=1 "))

    def test_zz_no_secret_in_any_log(self):
        # after every operation above, at full verbosity
        self.a.out("autologin")
        self.a.out("refresh")
        logs = "".join(c.logs() for c in self.clients)
        prefs = self.a.prefs()
        intvalue = self.intkey_value(self.a)
        secrets = set(self.secrets) | {intvalue, zcrypto.open30(intvalue, prefs["metakey"]),
                                       zcrypto.open30(intvalue, prefs["devicesig"])}
        for secret in secrets:
            self.assertFalse(secret in logs, f"a secret of {len(secret)} characters is in the log")


if __name__ == "__main__":
    unittest.main(verbosity=2, argv=sys.argv[:1])
