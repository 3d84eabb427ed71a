"""The facade's account operations from the shell against the service
emulator: the login test and the address check, the attachment of this
computer with its desktop side effects and its refusal once attached, the
keys in memory, settings stashes and their restore, the web-panel
addresses with their login deposit, public links, the CA bundle and the
raw refresh.

One account is attached once for the class (key generation is slow); cases
that change a configuration work on a client of their own."""
import base64
import json
import os
import shutil
import sqlite3
import stat
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

SRC = os.environ.get("ZELVO_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..")
sys.path.insert(0, os.path.join(SRC, "tools", "service", "tests"))
sys.path.insert(0, os.path.join(SRC, "tools", "service"))
import zcrypto  # noqa: E402
from svc import Service  # noqa: E402

from proberun import TMP, probe_env, run_probe  # noqa: E402

EMAIL = "ada@example.test"
PASSWORD = "lovelace analytical engine"
BOM = "\ufeff"


def fields(line):
    return dict(f.split("=", 1) for f in line.split(" ") if "=" in f)


class Client:
    """One private configuration (HOME, XDG_CONFIG_HOME and the rest) of the
    client, driven through zelvo-probe."""

    def __init__(self, svc, name, **extra_env):
        self.home = tempfile.mkdtemp(prefix=f"gacct-{name}-", dir=TMP)
        self.env = probe_env(self.home, ZELVO_CAINFO=svc.ready["ca"], OVERRIDE_verbose="65535",
                             OVERRIDE_blurlogs="0", XDG_CONFIG_HOME=os.path.join(self.home, "xdg"))
        self.env.pop("SKIP_COPY_CFG_MARKER", None)
        self.env.update(svc.ready["env"])
        self.env.update(extra_env)
        self.syncdir = os.path.join(self.home, "Zelvo")
        self.appdir = os.path.join(self.home, "conf")

    def run(self, *args, stdin=None, env=None, status=0):
        r = run_probe(*args, env=env or self.env, input=stdin, timeout=120)
        if r.returncode != status:
            raise AssertionError(f"zelvo-probe {args[0]} exited {r.returncode}, not {status}: "
                                 f"{r.stdout}{r.stderr[-2000:]}")
        return r

    def out(self, *args, stdin=None, env=None, status=0):
        return self.run(*args, stdin=stdin, env=env, status=status).stdout

    def line(self, *args, stdin=None, env=None, status=0):
        return fields(self.out(*args, stdin=stdin, env=env, status=status).strip())

    def url(self, *args):
        out = self.out(*args).rstrip("\n")
        head, url = out.split(" url=", 1)
        return fields(head)["result"], url

    def prefs(self):
        with sqlite3.connect(os.path.join(self.appdir, "1.1", "cfg.db")) as db:
            return dict(db.execute("SELECT name, val FROM prefs"))

    def state(self, query):
        db = sqlite3.connect(os.path.join(self.appdir, "1.1", "state.db"))
        try:
            return db.execute(query).fetchall()
        finally:
            db.close()

    def logs(self):
        d = os.path.join(self.home, "logs")
        out = ""
        for f in sorted(os.listdir(d)) if os.path.isdir(d) else []:
            with open(os.path.join(d, f), errors="replace") as fh:
                out += fh.read()
        return out

    def stashes(self):
        return sorted(e for e in os.listdir(self.appdir) if e.endswith(".stash"))

    def provision(self, kind, email, password, device="laptop", syncdir=None):
        r = run_probe("gui-provision", kind, email, device, syncdir or self.syncdir, "Ada", "King", env=self.env,
                      input=password + "\n", timeout=120)
        out = r.stdout.strip()
        # The exit status follows the result: a refusal fails the command.
        if r.returncode != (0 if out == "result=0" else 1):
            raise AssertionError(f"zelvo-probe gui-provision exited {r.returncode}: {r.stdout}{r.stderr[-2000:]}")
        if out == "result=0":
            return {"result": "0"}
        head, errbuf = out.split(" errbuf=", 1)
        return {**fields(head), "errbuf": errbuf}


class FacadeAccountTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = Service()
        cls.homes = []
        cls.a = cls.client("a")
        cls.before = int(time.time())
        cls.first = cls.a.provision("new", EMAIL, PASSWORD)
        assert cls.first == {"result": "0"}, cls.first

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()
        for h in cls.homes:
            shutil.rmtree(h, ignore_errors=True)

    @classmethod
    def client(cls, name, **extra_env):
        c = Client(cls.svc, name, **extra_env)
        cls.homes.append(c.home)
        return c

    def setUp(self):
        self.svc.admin("DELETE", "/_admin/faults")
        self.since = self.svc.last_seq()

    def requests(self, command=None):
        return self.svc.log(since=self.since, **({"command": command} if command else {}))

    # ---- attaching this computer ----

    def test_attachment_and_its_refusal_once_attached(self):
        a = self.a
        mode = stat.S_IMODE(os.stat(a.syncdir).st_mode)
        self.assertEqual(0o750, mode)
        prefs = a.prefs()
        self.assertEqual(("1", "laptop"), (prefs["isready"], prefs["devicename"]))
        self.assertGreaterEqual(int(prefs["updatetime"]), self.before)
        self.assertTrue(os.path.isfile(os.path.join(a.home, "xdg", "autostart", "zelvo.desktop")))
        with open(os.path.join(a.home, "xdg", "gtk-3.0", "bookmarks")) as f:
            self.assertEqual(1, sum(1 for line in f if a.syncdir.replace("/", "") in line.replace("/", "")))
        self.assertEqual(1, len(a.stashes()))
        self.assertIn("does not exist, nothing copied", a.logs())
        self.assertFalse(os.path.exists(os.path.join(a.appdir, "latest.stats")))

        # Attached: refused before any request and before any folder.
        other = os.path.join(a.home, "Other")
        out = a.provision("existing", EMAIL, PASSWORD, syncdir=other)
        self.assertEqual({"result": "1", "errno": "20001", "errbuf": '[{"display":1, "error_msg":"This device '
                          'has already been attached to your Zelvo account."}]'}, out)
        self.assertEqual([], self.requests())
        self.assertFalse(os.path.exists(other))
        self.assertIn("device already provisioned (1) ", a.logs())

    def test_the_statistics_marker_is_copied_when_there_is_one(self):
        b = self.client("b")
        os.makedirs(b.appdir)
        with open(os.path.join(b.appdir, "tmp.stats"), "wb") as f:
            f.write(b"marker \x00 bytes")
        self.assertEqual({"result": "0"}, b.provision("existing", EMAIL, PASSWORD, device="desktop"))
        with open(os.path.join(b.appdir, "latest.stats"), "rb") as f:
            self.assertEqual(b"marker \x00 bytes", f.read())
        self.assertEqual("desktop", b.prefs()["devicename"])
        self.assertEqual({"result": "0", "locked": "0", "privkey": "plain", "metakey": "plain",
                          "devicesig": "plain"}, b.line("gui-unlock"))

    # ---- login test and address check ----

    def test_login_and_address_check(self):
        a = self.a
        cases = [  # (what, user, password, line)
            ("byte-order mark before the address", BOM + EMAIL, PASSWORD, {"result": "0", "ok": "1"}),
            ("wrong password: an answer", EMAIL, "wrong", {"result": "0", "ok": "0"}),
        ]
        for what, user, password, want in cases:
            with self.subTest(what):
                since = self.svc.last_seq()
                status = 0 if want["ok"] == "1" else 1
                self.assertEqual(want, a.line("gui-login", user, stdin=password + "\n", status=status))
                sent = self.svc.log(since=since, command="getuserkeys")[0]["body"]["username"]
                self.assertEqual(EMAIL, sent)
        self.assertNotIn("setup_getkeys failed", a.logs())

        down = dict(a.env, OVERRIDE_taskbaseurl="https://127.0.0.1:9/api.php?command=")
        self.assertEqual({"result": "1", "ok": "-1"},
                         a.line("gui-login", EMAIL, stdin=PASSWORD + "\n", env=down, status=1))
        self.assertIn("setup_getkeys failed:", a.logs())

        for extra in ([], ["--nobuf"]):
            with self.subTest(extra=extra):
                since = self.svc.last_seq()
                self.assertEqual({"result": "0", "exists": "1"}, a.line("gui-emailexists", "ADA@Example.TEST", *extra))
                body = self.svc.log(since=since, command="emailexists")[0]["body"]
                self.assertEqual(EMAIL, base64.b64decode(body["email_b64"]).decode())

    def test_password_change(self):
        a = self.a
        new = "difference engine"
        try:
            self.assertEqual({"result": "0"}, a.line("gui-chpass", stdin=new + "\n"))
            self.assertEqual({"result": "0", "ok": "1"}, a.line("gui-login", EMAIL, stdin=new + "\n"))
            self.assertEqual({"result": "0", "ok": "0"}, a.line("gui-login", EMAIL, stdin=PASSWORD + "\n", status=1))
            self.svc.admin("POST", "/_admin/knobs", {"changepassword_enabled": False})
            self.assertEqual({"result": "1"}, a.line("gui-chpass", stdin=PASSWORD + "\n"))
        finally:
            self.svc.admin("POST", "/_admin/knobs", {"changepassword_enabled": True})
            self.assertEqual({"result": "0"}, a.line("gui-chpass", stdin=PASSWORD + "\n"))
        self.assertNotIn(new, a.logs())

    # ---- web-panel addresses ----

    def test_web_panel_addresses(self):
        a = self.a
        sso = self.svc.ready["env"]["OVERRIDE_autologinurl"]
        keys = []
        rc, url = a.url("gui-url", "4", "42")
        self.assertEqual("0", rc)
        prefix = sso + "?return_to=%2Ffiles%3Fsync_id%3D42&loc="
        self.assertTrue(url.startswith(prefix), url)
        hexpart, fragment = url[len(prefix):].split("#")
        self.assertEqual('{"action":"goto_sync_pid", "sync_pid":42} ', bytes.fromhex(hexpart).decode())
        self.assertTrue(hexpart.endswith("20"))
        lookup, enc = fragment.split(",")
        self.assertEqual((64, 64), (len(lookup), len(enc)))
        keys += [lookup, enc]
        deposit = self.svc.admin("GET", "/_admin/autologin/" + urllib.parse.quote(lookup, safe=""))
        self.assertEqual(3, len(deposit["val"].split(",")))
        with self.assertRaises(urllib.error.HTTPError):
            self.svc.admin("GET", "/_admin/autologin/" + urllib.parse.quote(lookup, safe=""))

        cases = [  # (code, p1, query before "loc=", action text)
            ("0", None, "", '{"action":"default"} '),
            ("1", "7", "return_to=shares&", '{"action":"manage_share","sync_id":7} '),
            ("2", "7", "return_to=links&", '{"action":"manage_publink","sync_id":7} '),
            ("3", None, "return_to=%2Faccount%3Ft%3Ddevices&", '{"action":"device_list", "sync_pid":} '),
            ("5", None, "return_to=%2Faccount%2Fgetspace&", '{"action":"more_space"} '),
            ("6", None, "", '{"action":"goto_events"} '),
        ]
        for code, p1, query, action in cases:
            with self.subTest(code=code):
                rc, url = a.url("gui-url", code, *([p1] if p1 else []))
                self.assertEqual("0", rc)
                base, fragment = url.split("#")
                self.assertEqual(sso + "?" + query + "loc=" + action.encode().hex(), base)
                keys += fragment.split(",")

        for code, bad in (("1", '1} ,"x":{'), ("2", "0"), ("4", "0"), ("4", '1} ,"x":{'), ("4", "281474976710656")):
            with self.subTest(code=code, bad=bad):
                self.assertEqual(("1", ""), a.url("gui-url", code, bad))
        self.assertEqual(("1", ""), a.url("gui-url", "7"))
        self.assertIn("unknown dest 7", a.logs())

        since = self.svc.last_seq()
        rc, url = a.url("gui-manual-url", "0")
        self.assertEqual("0", rc)
        head, hexpart = url.split("?loc=")
        self.assertEqual(self.svc.ready["env"]["OVERRIDE_manualloginurl"], head)
        deviceid = a.prefs()["deviceid"]
        self.assertEqual('{"action": "device_activate", "device_id": %s}' % deviceid, bytes.fromhex(hexpart).decode())
        self.assertEqual([], self.svc.log(since=since))
        self.assertEqual(("1", ""), a.url("gui-manual-url", "1"))

        # No deposit: the login page, and still an answer.
        self.svc.fault(host="*", command="autologinput", count=-1, action="api_error", error_code=101)
        self.assertEqual(("0", self.svc.ready["env"]["OVERRIDE_autologinfailurl"]), a.url("gui-url", "6"))

        logs = a.logs()
        self.assertIn("#(not logged)'", logs)
        for k in keys:
            self.assertNotIn(k, logs)

    # ---- public links ----

    def test_public_link_requests(self):
        a = self.a
        todo = os.path.join(a.home, "logs", "publinktodo.txt")
        msg = os.path.join(a.home, "logs", "message.txt")
        for compat, want in (("1", "12,Compat"), ("0", "12,Secure")):
            self.assertEqual({"result": "0"}, a.line("gui-publink-create", "12", compat))
            with open(todo) as f:
                self.assertEqual(want, f.read())
        os.remove(todo)
        for bad in ("12,13", "12\n", "0"):
            with self.subTest(bad=bad):
                if os.path.exists(msg):
                    os.remove(msg)
                self.assertEqual({"result": "1"}, a.line("gui-publink-create", bad, "1"))
                self.assertFalse(os.path.exists(todo))
                with open(msg) as f:
                    self.assertEqual("makepublinkerr", f.read())

    def test_public_link_addresses(self):
        a = self.a
        self.svc.admin("POST", "/_admin/fixture/unlock", {"email": EMAIL, "password": PASSWORD})
        root = int(a.prefs()["rootsyncid"])
        made = {}
        for name, mode in (("pub", "compat"), ("sec", "secure")):
            made[mode] = self.svc.admin("POST", "/_admin/fixture/mkdir", {"email": EMAIL, "parent": root,
                                                                         "name": name})["sync_id"]
        a.out("put-sync")
        for name, mode in (("pub", "compat"), ("sec", "secure")):
            self.assertTrue(a.out("link", name, mode).startswith("result=0 "))
        a.out("put-sync")
        dl = self.svc.ready["env"]["OVERRIDE_publinkurl"]
        for mode, texts, sep in (("compat", ("%d,Compat", "%d"), "/"), ("secure", ("%d,Secure",), "#")):
            for text in texts:
                with self.subTest(mode=mode, text=text):
                    rc, url = a.url("gui-publink-url", text % made[mode])
                    self.assertEqual("0", rc)
                    key = a.state(f"SELECT cachekey FROM publinks WHERE id = {made[mode]}")[0][0]
                    self.assertTrue(url.startswith(f"{dl}/{key}{sep}"), url)
                    self.assertRegex(url[len(f"{dl}/{key}{sep}"):], r"^([0-9A-Za-z]{8}-){3}[0-9A-Za-z]{8}$")
                    with urllib.request.urlopen(url.split("#")[0], context=self.svc.ctx) as r:
                        self.assertEqual(200, r.status)

        for text in ("0", "abc", "999999"):
            with self.subTest(text=text):
                self.assertEqual(("1", ""), a.url("gui-publink-url", text))

        # A stored password outside the address's form stays out of it.
        pub = a.prefs()["pubkey"]
        enc = "50:" + zcrypto.rsa_encrypt(pub, base64.b64encode(b"abc/def").decode())
        db = sqlite3.connect(os.path.join(a.appdir, "1.1", "state.db"))
        with db:
            db.execute("UPDATE publinks SET password = ? WHERE id = ?", (enc, made["compat"]))
        db.close()
        key = a.state(f"SELECT cachekey FROM publinks WHERE id = {made['compat']}")[0][0]
        self.assertEqual(("0", f"{dl}/{key}"), a.url("gui-publink-url", str(made["compat"])))

    # ---- stashes and restore ----

    def copy_stash(self, client, name):
        src = os.path.join(self.a.appdir, self.a.stashes()[0])
        os.makedirs(client.appdir, exist_ok=True)
        shutil.copytree(src, os.path.join(client.appdir, name))
        return os.path.join(client.appdir, name)

    def test_stashes_and_restore(self):
        # a provisioned configuration never looks at a stash
        since = self.svc.last_seq()
        self.assertEqual({"result": "0", "name": ""}, self.a.line("gui-restore-possible"))
        self.assertEqual([], self.svc.log(since=since))

        c = self.client("c")
        self.copy_stash(c, "100.stash")
        self.copy_stash(c, "200.stash")
        os.makedirs(os.path.join(c.appdir, "300.stashx"))
        self.assertEqual([os.path.join(c.appdir, n) for n in ("200.stash", "100.stash")],
                         c.out("gui-stashes").splitlines())
        self.assertEqual({"result": "1", "name": EMAIL}, c.line("gui-restore-possible"))
        # the newest is taken: the older one belongs to a cancelled account
        with open(os.path.join(c.appdir, "100.stash", "username"), "w") as f:
            f.write("x_cancelled_" + EMAIL)
        since = self.svc.last_seq()
        self.assertEqual({"result": "0"}, c.line("gui-restore", "1"))
        self.assertEqual(1, len(self.svc.log(since=since, command="refresh")))
        self.assertEqual(self.a.prefs()["devicesig"], c.prefs()["devicesig"])
        self.assertEqual({"result": "0", "locked": "0", "privkey": "plain", "metakey": "plain",
                          "devicesig": "plain"}, c.line("gui-unlock"))

        d = self.client("d")
        self.copy_stash(d, "100.stash")
        with open(os.path.join(d.appdir, "100.stash", "username"), "w") as f:
            f.write("x_cancelled_" + EMAIL)
        self.assertEqual({"result": "1"}, d.line("gui-restore"))
        self.assertIn("cannot restore a cancelled account", d.logs())

    # ---- the CA bundle and the raw refresh ----

    def test_ca_bundle_and_raw_refresh(self):
        a = self.a
        r = a.run("gui-certs")
        self.assertEqual("result=0\n", r.stdout)
        self.assertIn("cainfo=" + self.svc.ready["ca"], r.stderr)

        line = a.line("gui-raw-refresh")
        self.assertEqual("0", line["result"])
        self.assertGreater(int(line["bytes"]), 0)
        body = self.requests("refresh")[-1]["body"]
        self.assertEqual(["device_sig_b64", "syncdir_b64", "version"], list(body))
        self.assertEqual("1.3.14", body["version"])
        sent = base64.b64decode(body["syncdir_b64"]).decode()
        self.assertNotEqual(a.syncdir, sent)
        self.assertEqual(len(a.syncdir), len(sent))
        self.assertEqual(a.syncdir.count("/"), sent.count("/"))


if __name__ == "__main__":
    unittest.main()
