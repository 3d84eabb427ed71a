"""The facade's network settings through zelvo-probe: the network test
against the emulator's hosts (up, behind a refusing proxy, on listeners
whose certificates the client must refuse, through the emulator's CONNECT
proxy), the stored proxy settings (the password never in a log), the
system proxy guess and the certificate switch."""
import os
import socket
import sqlite3
import sys
import tempfile
import unittest

SRC = os.environ.get("ZELVO_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..")
sys.path.insert(0, os.path.join(SRC, "tools", "service", "tests"))
from svc import Service  # noqa: E402

from proberun import TMP, probe_env, run_probe  # noqa: E402

SECRET = "s3cret-Pw-17"


def refusing_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def bases(port):
    """The task, upload and download bases all on one listener."""
    return {
        "OVERRIDE_taskbaseurl": f"https://127.0.0.1:{port}/api.php?command=",
        "OVERRIDE_uploadbaseurl": f"https://127.0.0.1:{port}/upload.fcgi?command=",
        "OVERRIDE_downloadbaseurl": f"https://127.0.0.1:{port}/proxyapi.fcgi?command=",
    }


class FacadeNetProbe(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = Service("--proxy")
        cls.ports = cls.svc.ready["hosts"]

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()

    def setUp(self):
        self.svc.admin("POST", "/_admin/knobs", {"proxy_auth": None})
        self.home = tempfile.mkdtemp(prefix="facadenet-", dir=TMP)
        self.env = probe_env(self.home, ZELVO_CAINFO=self.svc.ready["ca"], GSETTINGS_BACKEND="memory",
                             XDG_CONFIG_HOME=os.path.join(self.home, "config"), TMPDIR=self.home)
        for v in ("https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"):
            self.env.pop(v, None)
        self.env.update(self.svc.ready["env"])

    def out(self, *args, env=None):
        r = run_probe(*args, env=env or self.env)
        self.assertEqual(0, r.returncode, r.stderr[-2000:])
        return r.stdout.strip(), r.stderr

    def nettest(self, *args, env=None):
        out, _ = self.out("gui-nettest", *args, env=env)
        self.assertTrue(out.startswith("status="), out)
        return int(out.split("=")[1])

    def logs(self):
        d = os.path.join(self.home, "logs")
        text = ""
        for name in os.listdir(d):
            with open(os.path.join(d, name), errors="replace") as f:
                text += f.read()
        return text

    def pref(self, name):
        with sqlite3.connect(os.path.join(self.home, "conf", "1.1", "cfg.db")) as db:
            row = db.execute("SELECT val FROM prefs WHERE name = ?", (name,)).fetchone()
        return row[0] if row else None

    def test_network_test_table(self):
        refusing = f"--proxy=http://127.0.0.1:{refusing_port()}"
        untrusted = dict(self.env, **bases(self.ports["untrusted"]))
        wronghost = dict(self.env, **bases(self.ports["wronghost"]))
        cases = [
            ("all hosts up", [], None, 0),
            ("all hosts up, cached", ["--cached"], None, 0),
            ("a proxy that refuses", [refusing], None, 7),
            ("a proxy that refuses, task only", [refusing, "--task-only"], None, 4),
            ("untrusted certificate", [], untrusted, 15),
            ("untrusted certificate, task only", ["--task-only"], untrusted, 12),
            ("untrusted, system store added", ["--ignore-cert"], untrusted, 15),
            ("wrong host name", [], wronghost, 15),
        ]
        for what, args, env, want in cases:
            with self.subTest(what):
                self.assertEqual(want, self.nettest(*args, env=env))

    def test_through_the_connect_proxy(self):
        since = self.svc.last_seq()
        self.assertEqual(0, self.nettest(f"--proxy=http://127.0.0.1:{self.ports['proxy']}"))
        connects = [e for e in self.svc.log(since=since) if e["host"] == "proxy"]
        # the upload and download tests may share one tunnel to a transfer host
        self.assertIn(len(connects), (2, 3), connects)
        self.assertTrue(all(e["method"] == "CONNECT" and e["status"] == 200 for e in connects))

    def test_stored_settings_with_credentials_and_no_password_in_the_log(self):
        self.svc.admin("POST", "/_admin/knobs", {"proxy_auth": "zuser:" + SECRET})
        env = dict(self.env, OVERRIDE_verbose="65535")
        port = str(self.ports["proxy"])
        self.assertEqual("result=0", self.out("gui-proxy", "set", "http", "127.0.0.1", port, "zuser", SECRET,
                                              env=env)[0])
        self.assertEqual(["http", "127.0.0.1", port, "zuser", SECRET],
                         [self.pref(n) for n in ("proxytype", "proxyhost", "proxyport", "proxyuser", "proxypass")])
        since = self.svc.last_seq()
        self.assertEqual(0, self.nettest(env=env), "without --proxy the stored settings apply")
        self.assertLessEqual(2, len([e for e in self.svc.log(since=since) if e["host"] == "proxy"]))
        out, err = self.out("gui-proxy", "get", env=env)
        self.assertEqual(f"type=http host=127.0.0.1 port={port} user=zuser pass=({len(SECRET)} bytes)", out)
        for text in (out, err, self.logs()):
            self.assertNotIn(SECRET, text)
        # The wrong password: the proxy refuses, and the test says so.
        self.out("gui-proxy", "set", "http", "127.0.0.1", port, "zuser", "wrong")
        self.assertEqual(4, self.nettest("--task-only"))

    def test_proxy_settings_that_do_not_fit_are_refused(self):
        self.assertEqual("result=0", self.out("gui-proxy", "set", "socks", "h" * 127, "1080", "u" * 31, "p" * 31)[0])
        kept = self.out("gui-proxy", "get")[0]
        self.assertEqual(f"type=socks host={'h' * 127} port=1080 user={'u' * 31} pass=(31 bytes)", kept)
        for field in range(5):
            with self.subTest(field=field):
                values = ["http", "host", "1", "user", "pw"]
                values[field] = "x" * (128 if field == 1 else 32)
                self.assertEqual("result=1", self.out("gui-proxy", "set", *values)[0])
                # nothing stored, and the engine still starts
                self.assertEqual(kept, self.out("gui-proxy", "get")[0])

    def test_guess(self):
        cases = [
            ("from the environment", {"https_proxy": "http://127.0.0.1:3128"}, "result=0 proxy=http://127.0.0.1:3128"),
            ("no proxy settings", {}, "result=2 proxy="),
        ]
        for what, extra, want in cases:
            with self.subTest(what):
                self.assertEqual(want, self.out("gui-proxy", "guess", env=dict(self.env, **extra))[0])

    def test_certificate_switch_stores_the_number(self):
        cases = [("yes", "1"), ("0", "0"), ("1", "1"), ("0", "0")]
        for text, stored in cases:
            with self.subTest(text):
                self.assertEqual(f"result=0 ignoresslcheck={stored}", self.out("gui-ignore-ssl", text)[0])
                self.assertEqual(stored, self.pref("ignoresslcheck"))
                # The next process reads it back as an integer.
                self.assertEqual(0, self.nettest("--task-only"))


if __name__ == "__main__":
    unittest.main()
