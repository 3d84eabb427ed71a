"""Package download and digest check from the shell against the service
emulator (pkg-fetch, save-url, check-digest), API calls through the
emulator's CONNECT proxy, and the proxy guess of zelvo-probe over a
controlled environment."""
import base64
import glob
import hashlib
import os
import shutil
import sqlite3
import sys
import tempfile
import unittest

SRC = os.environ.get("ZELVO_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..")
sys.path.insert(0, os.path.join(SRC, "tools", "service", "tests"))
from svc import Service  # noqa: E402

from proberun import TMP, probe_env, run_probe  # noqa: E402

PKG = "zelvo-packages/linux/1.4.0/cur/latest.tar.gz"
CONTENT = bytes(range(256)) * 40 + b"end of package"
SHA = hashlib.sha1(CONTENT).hexdigest()
PROXY_PASSWORD = "pr0xy-s3cret"


def read(path):
    with open(path, "rb") as f:
        return f.read()


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = Service("--http", "--proxy")
        cls.home = tempfile.mkdtemp(prefix="pkg-", dir=TMP)
        # a private temporary folder, listed at the end
        cls.tmpdir = os.path.join(cls.home, "tmp")
        os.makedirs(cls.tmpdir)
        cls.env = probe_env(cls.home, ZELVO_CAINFO=cls.svc.ready["ca"], OVERRIDE_verbose="65535",
                            OVERRIDE_blurlogs="0", TMPDIR=cls.tmpdir, OVERRIDE_latestversion="1.4.0")
        cls.env.update(cls.svc.ready["env"])
        cls.logdir = os.path.join(cls.home, "logs")
        cls.pkgfile = os.path.join(cls.logdir, "1.4.0-latest.tar.gz")

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()
        shutil.rmtree(cls.home, ignore_errors=True)

    def setUp(self):
        self.svc.admin("POST", "/_admin/reset", {})
        if os.path.exists(self.pkgfile):
            os.remove(self.pkgfile)
        self.since = self.svc.last_seq()

    def tearDown(self):
        # never a digest file under a fixed name in the temporary folder
        self.assertEqual([], os.listdir(self.tmpdir))
        self.assertEqual([], glob.glob(os.path.join(self.logdir, "*.tmp-*")))

    def place(self, content=CONTENT, **extra):
        self.svc.admin("POST", "/_admin/packages",
                       {"path": PKG, "content_b64": base64.b64encode(content).decode(), **extra})

    def run_probe(self, *args, env=None, **more):
        env = dict(env or self.env, **more)
        return run_probe(*args, env=env, timeout=60)

    def requests(self):
        return [e for e in self.svc.log(since=self.since) if e["host"] != "proxy"]

    def test_digest_cases(self):
        # (what, sha1 argument of the placed package, knobs, result)
        cases = [
            ("automatic digest", "auto", {}, 0),
            ("upper case", SHA.upper(), {}, 0),
            ("with the name", f"{SHA}  latest.tar.gz\n", {}, 0),
            ("digest and CRLF", SHA + "\r\n", {}, 0),
            ("wrong digest", "0" * 40 + "\n", {}, 1),
            ("empty digest text", "", {}, 1),
            ("begins with a blank", " " + SHA, {}, 1),
            ("39 digits", SHA[:39], {}, 1),
            ("41 digits", SHA + "0", {}, 1),
            ("no digest published", "none", {"auto_sha1": False}, 1),
            ("digest text over 200 bytes", SHA + " " + "x" * 200, {}, 1),
        ]
        for what, sha1, knobs, want in cases:
            with self.subTest(what):
                self.svc.admin("POST", "/_admin/knobs", {"auto_sha1": True, **knobs})
                self.place(sha1=sha1)
                since = self.svc.last_seq()
                r = self.run_probe("pkg-fetch")
                self.assertEqual(f"result={want} path={self.pkgfile}\n", r.stdout, r.stderr[-3000:])
                self.assertEqual(want, r.returncode)
                self.assertEqual(want == 0, os.path.exists(self.pkgfile))
                if want == 0:
                    self.assertEqual(CONTENT, read(self.pkgfile))
                    os.remove(self.pkgfile)
                else:
                    self.assertIn("DELETING PACKAGE FILE!", r.stderr)
                cmds = [e["command"] for e in self.svc.log(since=since)]
                self.assertEqual(["pkgfetch", "pkgfetchdigest"], cmds)

    def test_mismatch_message(self):
        self.place(sha1="A" * 40)
        r = self.run_probe("pkg-fetch")
        self.assertEqual(1, r.returncode)
        self.assertIn(f"Correct SHA1: {'A' * 40} AND Computed SHA1 from file: {SHA} NOT MATCHING", r.stderr)
        self.assertFalse(os.path.exists(self.pkgfile))

    def test_through_the_proxy_without_the_proxy_parameter(self):
        port = self.svc.ready["hosts"]["proxy"]
        self.svc.admin("POST", "/_admin/knobs", {"proxy_auth": "pu:" + PROXY_PASSWORD})
        self.place()
        r = self.run_probe("pkg-fetch", OVERRIDE_proxytype="http", OVERRIDE_proxyhost="127.0.0.1",
                           OVERRIDE_proxyport=str(port), OVERRIDE_proxyuser="pu", OVERRIDE_proxypass=PROXY_PASSWORD)
        self.assertEqual(0, r.returncode, r.stderr[-3000:])
        lines = self.svc.log(since=self.since)
        self.assertEqual(["CONNECT", "GET", "CONNECT", "GET"], [e["method"] for e in lines])
        self.assertEqual([200, 200, 200, 200], [e["status"] for e in lines])
        for e in lines:
            self.assertNotIn("proxy", e["query"])
        self.assertNotIn(PROXY_PASSWORD, r.stderr)
        self.assertNotIn(PROXY_PASSWORD, read(os.path.join(self.svc.dir, "requests.jsonl")).decode())
        self.assertIn("using proxy: http://127.0.0.1:%d" % port, r.stderr)

    def test_refused_or_failed_downloads_leave_the_old_package(self):
        old = b"older package"
        plain = f"http://127.0.0.1:{self.svc.ready['hosts']['http']}//download/zelvo-packages/linux/%s/cur/latest.tar.gz"
        cases = [
            # (what, fault, extra environment, text in the log, requests that reach the emulator)
            ("404", None, {}, "got http resp 404 for https://127.0.0.1:", 1),
            ("302 on the same host", {"action": "status", "code": 302,
                                      "headers": {"Location": self.svc.url("api1", "/download/" + PKG)}},
             {}, "got http resp 302 for", 1),
            ("plain HTTP", None, {"OVERRIDE_pkgfetchurl": plain}, "downloads are made over HTTPS only", 0),
        ]
        for what, fault, extra, text, reached in cases:
            with self.subTest(what):
                self.svc.admin("POST", "/_admin/reset", {})
                if what != "404":
                    self.place()
                if fault:
                    self.svc.fault(command="pkgfetch", **fault)
                with open(self.pkgfile, "wb") as f:
                    f.write(old)
                since = self.svc.last_seq()
                r = self.run_probe("pkg-fetch", **extra)
                self.assertEqual(f"result=1 path={self.pkgfile}\n", r.stdout, r.stderr[-3000:])
                self.assertIn(text, r.stderr)
                self.assertEqual(old, read(self.pkgfile))
                self.assertEqual(reached, len(self.svc.log(since=since)))
                os.remove(self.pkgfile)

    def test_version_that_leaves_the_folder(self):
        self.place()
        r = self.run_probe("pkg-fetch", OVERRIDE_latestversion="../x")
        self.assertEqual("result=1\n", r.stdout)
        self.assertEqual([], self.requests())

    def test_save_url_and_check_digest(self):
        self.place(sha1="auto")
        base = self.svc.ready["env"]["OVERRIDE_pkgfetchurl"] % "1.4.0"
        target = os.path.join(self.home, "saved")
        r = self.run_probe("save-url", base, target)
        self.assertEqual("result=0\n", r.stdout, r.stderr[-2000:])
        self.assertEqual(CONTENT, read(target))
        self.assertIn("fetching url:" + base, r.stderr)
        r = self.run_probe("check-digest", target, base + ".sha1")
        self.assertEqual("result=0\n", r.stdout, r.stderr[-2000:])
        # a digest that cannot be fetched deletes the file
        r = self.run_probe("check-digest", target, base + ".nothing")
        self.assertEqual("result=1\n", r.stdout)
        self.assertFalse(os.path.exists(target))

    def test_announced_version_is_fetched(self):
        acct = self.svc.admin("POST", "/_admin/fixture/account", {"email": "pkg@example.org"})
        env = dict(self.env)
        del env["OVERRIDE_latestversion"]
        self.assertEqual(0, run_probe("opt-dump", env=env).returncode)
        with sqlite3.connect(os.path.join(self.home, "conf", "1.1", "cfg.db")) as db:
            for k, v in acct["prefs"].items():
                db.execute("UPDATE prefs SET val = ? WHERE name = ?", (v, k))
        self.place(announce_version="1.4.0")
        r = run_probe("refresh", env=env)
        self.assertTrue(r.stdout.startswith("result=0"), r.stdout + r.stderr[-2000:])
        with sqlite3.connect(os.path.join(self.home, "conf", "1.1", "cfg.db")) as db:
            self.assertEqual([("1.4.0",)], db.execute("SELECT val FROM prefs WHERE name='latestversion'").fetchall())
        r = run_probe("pkg-fetch", env=env)
        self.assertEqual(f"result=0 path={self.pkgfile}\n", r.stdout, r.stderr[-2000:])
        self.assertEqual(CONTENT, read(self.pkgfile))


class ProxyCallTest(unittest.TestCase):
    """An API call through the CONNECT proxy, with and without its
    credentials."""

    @classmethod
    def setUpClass(cls):
        cls.svc = Service("--proxy")
        cls.home = tempfile.mkdtemp(prefix="proxycall-", dir=TMP)
        cls.env = probe_env(cls.home, ZELVO_CAINFO=cls.svc.ready["ca"], OVERRIDE_verbose="65535",
                            OVERRIDE_blurlogs="0")
        cls.env.update(cls.svc.ready["env"])

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()
        shutil.rmtree(cls.home, ignore_errors=True)

    def call(self, *opts):
        port = self.svc.ready["hosts"]["proxy"]
        r = run_probe("api-call", "health", "--proxytype=http", "--proxyhost=127.0.0.1", f"--proxyport={port}",
                      *opts, env=self.env)
        return r.stdout.split()[0], r

    def test_api_call_through_the_proxy(self):
        cases = [
            (None, (), "result=0", [200]),
            ("pu:" + PROXY_PASSWORD, ("--proxyuser=pu", "--proxypass=wrong"), "result=1", [407]),
            ("pu:" + PROXY_PASSWORD, (), "result=1", [407]),
            ("pu:" + PROXY_PASSWORD, ("--proxyuser=pu", f"--proxypass={PROXY_PASSWORD}"), "result=0", [200]),
        ]
        for auth, opts, want, statuses in cases:
            with self.subTest(auth=auth, opts=opts):
                self.svc.admin("POST", "/_admin/knobs", {"proxy_auth": auth})
                since = self.svc.last_seq()
                result, r = self.call(*opts)
                self.assertEqual(want, result, r.stderr[-2000:])
                lines = self.svc.log(since=since)
                # every alternative host is tried through the proxy until one answers
                connects = [e for e in lines if e["host"] == "proxy"]
                self.assertEqual(statuses, [e["status"] for e in connects][:1])
                calls = [e for e in lines if e["host"] != "proxy"]
                if want == "result=0":
                    self.assertEqual(1, len(connects))
                    self.assertEqual(1, len(calls))
                    proxy = calls[0]["query"]["proxy"]
                    self.assertTrue(proxy and set(proxy) == {"x"}, proxy)
                else:
                    self.assertEqual([], calls)
                self.assertNotIn(PROXY_PASSWORD, r.stderr)
        with open(os.path.join(self.svc.dir, "requests.jsonl")) as f:
            self.assertNotIn(PROXY_PASSWORD, f.read())
        logs = b"".join(read(p) for p in glob.glob(os.path.join(self.home, "logs", "*")))
        self.assertNotIn(PROXY_PASSWORD.encode(), logs)


class ProxyGuessTest(unittest.TestCase):
    """The guess over the environment; no desktop settings are visible (the
    data directories hold no schema)."""

    def test_environment(self):
        home = tempfile.mkdtemp(prefix="guess-", dir=TMP)
        self.addCleanup(shutil.rmtree, home, ignore_errors=True)
        noschemas = os.path.join(home, "share")
        os.makedirs(noschemas)
        base = probe_env(home, XDG_DATA_DIRS=noschemas, GSETTINGS_SCHEMA_DIR=noschemas)
        for k in [k for k in base if k.lower() in ("https_proxy", "http_proxy", "all_proxy", "no_proxy")]:
            del base[k]
        cases = [
            ({"https_proxy": "http://p:3128"}, 0, "proxy=http://p:3128\n"),
            ({"all_proxy": "socks5://s:1080"}, 0, "proxy=socks://s:1080\n"),
            ({}, 2, "proxy=none\n"),
        ]
        for extra, rc, out in cases:
            with self.subTest(extra=extra):
                r = run_probe("proxy-guess", env=dict(base, **extra))
                self.assertEqual((rc, out), (r.returncode, r.stdout), r.stderr[-2000:])


if __name__ == "__main__":
    unittest.main()
