"""Packages with their digests, the plain-HTTP listener and the CONNECT
proxy."""
import base64
import hashlib
import http.client
import json
import socket
import unittest
import urllib.error
import urllib.request

from svc import Service

PKG = "zelvo-packages/linux/1.4.0/cur/latest.tar.gz"


class S6(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = Service("--http", "--proxy")

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()

    def setUp(self):
        self.svc.admin("POST", "/_admin/reset", {})

    def get(self, url, ctx=None):
        try:
            with urllib.request.urlopen(url, context=ctx or self.svc.ctx, timeout=10) as r:
                return r.status, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()

    def place(self, content, **extra):
        return self.svc.admin("POST", "/_admin/packages",
                              {"path": PKG, "content_b64": base64.b64encode(content).decode(), **extra})

    def test_ready_file_names_the_new_listeners(self):
        hosts, env = self.svc.ready["hosts"], self.svc.ready["env"]
        self.assertIn("http", hosts)
        self.assertIn("proxy", hosts)
        self.assertEqual(f"http://127.0.0.1:{hosts['http']}/download/sample/en.pack", env["OVERRIDE_sampleurl"])

    def test_package_and_digest(self):
        content = b"package bytes\x00\xff" * 100
        sha = hashlib.sha1(content).hexdigest()
        # (sha1 argument, auto_sha1 knob, expected status of .sha1, expected text)
        cases = [
            ("auto", True, 200, f"{sha}  latest.tar.gz\n"),
            ("ABC", True, 200, "ABC"),
            ("none", True, 200, f"{sha}  latest.tar.gz\n"),  # generated
            ("none", False, 404, None),
        ]
        base = self.svc.ready["env"]["OVERRIDE_pkgfetchurl"] % "1.4.0"
        self.assertIn("//download/", base)
        for sha1, auto, status, text in cases:
            with self.subTest(sha1=sha1, auto=auto):
                self.svc.admin("POST", "/_admin/knobs", {"auto_sha1": auto})
                self.place(content, sha1=sha1)
                self.assertEqual((200, content), self.get(base + "?command=pkgfetch"))
                st, body = self.get(base + ".sha1?command=pkgfetchdigest")
                self.assertEqual(status, st)
                if text is not None:
                    self.assertEqual(text.encode(), body)
        # the same on the plain listener
        plain = f"http://127.0.0.1:{self.svc.ready['hosts']['http']}/download/{PKG}"
        self.assertEqual((200, content), self.get(plain))
        self.assertEqual(404, self.get(self.svc.url("api1", "/download/nothing/here"))[0])
        self.assertEqual(404, self.get(self.svc.url("api1", "/download/../state.sqlite"))[0])

    def test_redirect_only_from_a_fault(self):
        self.place(b"x")
        url = self.svc.url("api1", "/download/" + PKG)
        self.svc.fault(path="/download/" + PKG, action="status", code=302,
                       headers={"Location": self.svc.url("api1", "/download/elsewhere")})
        conn = http.client.HTTPSConnection("127.0.0.1", self.svc.ready["hosts"]["api1"], context=self.svc.ctx)
        conn.request("GET", "/download/" + PKG)
        r = conn.getresponse()
        self.assertEqual(302, r.status)
        self.assertTrue(r.getheader("Location").endswith("/download/elsewhere"))
        conn.close()
        self.assertEqual((200, b"x"), self.get(url))

    def test_announce_version_is_a_standing_refresh_item(self):
        self.place(b"x", announce_version="1.4.0")
        acct = self.svc.admin("POST", "/_admin/fixture/account", {"email": "ann@example.org", "password": "pw"})
        body = {"device_sig_b64": acct["device_sig_b64"], "syncdir_b64": "", "version": "1.3.14"}
        for _ in range(2):  # standing: sent again
            st, raw = self.svc.post("api1", "refresh", body)
            self.assertEqual(200, st)
            self.assertIn(["latestversion", "1.4.0", 0], json.loads(raw)["updates"])

    def test_refresh_flows_of_the_helper(self):
        """The refresh helper's items reach it once each, beside the standing
        version, and its extra members are kept as sent."""
        self.place(b"x", announce_version="1.4.0")
        acct = self.svc.admin("POST", "/_admin/fixture/account", {"email": "bo@example.org", "password": "pw"})
        once = [["lasthistid", "0", 0], ["debugdump", "1", 0],
                ["excludepatternsupdate", base64.b64encode(b'{"add":["*.x"]}').decode(), 0]]
        self.svc.admin("POST", "/_admin/refresh", {"device_id": acct["device_id"], "items": once})
        body = ('{"device_sig_b64":"%s","syncdir_b64":"","version":"1.3.14","icloud":0,"stalled":["Doc?/x"],'
                '"selsync":[]}' % acct["device_sig_b64"]).encode()
        replies = [json.loads(self.svc.post("api1", "refresh", body)[1])["updates"][1:] for _ in range(2)]
        self.assertEqual([["latestversion", "1.4.0", 0], *once], replies[0])
        self.assertEqual([["latestversion", "1.4.0", 0]], replies[1])
        last = self.svc.admin("GET", f"/_admin/refresh/last?device_id={acct['device_id']}")["refresh"]
        self.assertEqual((0, ["Doc?/x"], []), (last["icloud"], last["stalled"], last["selsync"]))

    def connect(self, target, auth=None):
        s = socket.create_connection(("127.0.0.1", self.svc.ready["hosts"]["proxy"]), timeout=10)
        head = f"CONNECT {target} HTTP/1.1\r\nHost: {target}\r\n"
        if auth:
            head += "Proxy-Authorization: Basic " + base64.b64encode(auth.encode()).decode() + "\r\n"
        s.sendall((head + "\r\n").encode())
        status = int(s.recv(4096).split(b" ", 2)[1])
        return s, status

    def test_connect_proxy(self):
        api1 = f"127.0.0.1:{self.svc.ready['hosts']['api1']}"
        for target in ("10.0.0.1:443", "localhost:" + api1.split(":")[1], "127.0.0.1:1"):
            with self.subTest(target=target):
                s, status = self.connect(target)
                s.close()
                self.assertEqual(403, status)
        s, status = self.connect(api1)
        self.assertEqual(200, status)
        tls = self.svc.ctx.wrap_socket(s, server_hostname="127.0.0.1")
        tls.sendall(b"GET /isup?command=testtask HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        reply = b""
        while chunk := tls.recv(4096):
            reply += chunk
        tls.close()
        self.assertIn(self.svc.ready["marker"].encode(), reply)
        self.svc.admin("POST", "/_admin/knobs", {"proxy_auth": "u:secret-pw"})
        for auth, want in ((None, 407), ("u:wrong", 407), ("u:secret-pw", 200)):
            s, status = self.connect(api1, auth)
            s.close()
            self.assertEqual(want, status, auth)
        lines = self.svc.log(host="proxy")
        self.assertEqual(["CONNECT"] * 7, [e["method"] for e in lines])
        self.assertEqual([403, 403, 403, 200, 407, 407, 200], [e["status"] for e in lines])
        with open(self.svc.dir + "/requests.jsonl") as f:
            self.assertNotIn("secret-pw", f.read().replace('"proxy_auth"', ""))


if __name__ == "__main__":
    unittest.main()
