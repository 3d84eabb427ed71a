"""The transport from the shell: zelvo-probe's net-parse, net-post, net-test
and net-header against the service emulator, the failure counters as a
second process reads them from progress.shmem, the CA bundle named by
ZELVO_CAINFO, and a request through an authenticating CONNECT proxy at full
verbosity that leaves no secret in the log."""
import base64
import os
import re
import select
import socket
import struct
import sys
import tempfile
import threading
import unittest

SRC = os.environ.get("ZELVO_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..")
sys.path.insert(0, os.path.join(SRC, "tools", "service", "tests"))
from svc import Service  # noqa: E402

from proberun import TMP, probe_env, run_probe  # noqa: E402

# Byte offsets of the three failure counters in the status block.
ALARMS_AT = 51388


def fields(line):
    return dict(f.split("=", 1) for f in line.split())


class ConnectProxy:
    """A CONNECT proxy on loopback that wants Basic credentials and records
    the request heads it gets."""

    def __init__(self, user, password):
        self.want = "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()
        self.heads = []
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._one, args=(conn,), daemon=True).start()

    def _one(self, conn):
        with conn:
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                head += chunk
            text = head.decode(errors="replace")
            self.heads.append(text)
            m = re.match(r"CONNECT 127\.0\.0\.1:(\d+) ", text)
            auth = re.search(r"(?im)^Proxy-Authorization: (.*)\r$", text)
            if not m or not auth or auth.group(1) != self.want:
                conn.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                             b"Proxy-Authenticate: Basic realm=\"t\"\r\nContent-Length: 0\r\n\r\n")
                return
            with socket.create_connection(("127.0.0.1", int(m.group(1)))) as up:
                conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                ends = [conn, up]
                while True:
                    ready, _, _ = select.select(ends, [], [], 10)
                    if not ready:
                        return
                    for s in ready:
                        data = s.recv(65536)
                        if not data:
                            return
                        (up if s is conn else conn).sendall(data)

    def close(self):
        self.sock.close()


class NetProbe(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = Service()
        cls.ports = cls.svc.ready["hosts"]

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()

    def setUp(self):
        self.svc.admin("DELETE", "/_admin/faults")
        for h in ("api1", "api2", "xfer1", "xfer2"):
            self.svc.admin("POST", f"/_admin/hosts/{h}", {"up": True})
        self.home = tempfile.mkdtemp(prefix="netprobe-", dir=TMP)
        self.env = probe_env(self.home, ZELVO_CAINFO=self.svc.ready["ca"])
        self.env.update(self.svc.ready["env"])
        self.since = self.svc.last_seq()

    def probe(self, *args, env=None, **kw):
        return run_probe(*args, env=env or self.env, **kw)

    def one(self, label, command, extra=""):
        return f"https://127.0.0.1:{self.ports[label]}/api.php?command={command}{extra}"

    def logs(self):
        d = os.path.join(self.home, "logs")
        text = ""
        for name in os.listdir(d):
            with open(os.path.join(d, name), errors="replace") as f:
                text += f.read()
        return text

    def alarms(self):
        with open(os.path.join(self.home, "conf", "progress.shmem"), "rb") as f:
            f.seek(ALARMS_AT)
            return struct.unpack("<3I", f.read(12))

    def test_parse(self):
        api = self.svc.ready["env"]["OVERRIDE_taskbaseurl"]
        proxy = "http://user:pw@127.0.0.1:3128".encode().hex()
        cases = [
            ("two alternatives", api + "health&conntimeout=5", 0,
             {self.one("api1", "health", "&conntimeout=5"), self.one("api2", "health", "&conntimeout=5")},
             "conntimeout=5 datatimeout=45 ispoll=0 proxy=none"),
            ("a long-poll through a proxy", "https://h/api.php?command=sleep&ispollcmd=1&datatimeout=0&proxy=" + proxy,
             0, {"https://h/api.php?command=sleep&ispollcmd=1&datatimeout=0&proxy=" + proxy},
             "conntimeout=8 datatimeout=0 ispoll=1 proxy=http://127.0.0.1:3128"),
            ("odd proxy hex", "https://h/x?c=1&proxy=abc", 1, None, None),
        ]
        for what, pattern, rc, urls, params in cases:
            with self.subTest(what):
                r = self.probe("net-parse", pattern)
                self.assertEqual(rc, r.returncode, r.stderr[-1500:])
                lines = r.stdout.splitlines()
                self.assertEqual(f"result={rc}", lines[0])
                if rc:
                    continue
                self.assertEqual(urls, {line[4:] for line in lines[1:-1]})
                self.assertTrue(all(line.startswith("url=") for line in lines[1:-1]))
                self.assertEqual(params, lines[-1])
                self.assertNotIn("user:pw", r.stdout)

    def test_post(self):
        body = os.path.join(self.home, "body.json")
        with open(body, "w") as f:
            f.write('{"n": 1}')
        cases = [
            ("a POST", [self.one("api1", "health"), "{}", "--print"], "result=0 errword=0x00000000 bytes=13",
             '{"success":1}'),
            ("a body from a file", [self.one("api1", "health"), "@" + body], "result=0 errword=0x00000000 bytes=13",
             None),
            ("a GET, which the API refuses with 405", [self.one("api1", "health")],
             "result=22 errword=0x22000195 bytes=0", None),
            ("a reply longer than --max", [self.one("api1", "health"), "{}", "--max=12"],
             "result=23 errword=0x21000017 bytes=0", None),
            ("an untrusted certificate", [self.one("untrusted", "health"), "{}"],
             "result=60 errword=0x2100003c bytes=0", None),
        ]
        for what, args, first, reply in cases:
            with self.subTest(what):
                r = self.probe("net-post", *args)
                lines = r.stdout.splitlines()
                self.assertEqual(first, lines[0], r.stderr[-1500:])
                self.assertEqual(int(fields(first)["result"]), r.returncode)
                if reply is not None:
                    self.assertEqual([first, reply], lines)
        bodies = [e["body"] for e in self.svc.log(since=self.since) if e["method"] == "POST"]
        self.assertIn({"n": 1}, bodies)

    def test_another_ca_is_refused(self):
        other = os.path.join(os.path.dirname(self.svc.ready["ca"]), "untrusted.pem")
        env = dict(self.env, ZELVO_CAINFO=other)
        api = self.svc.ready["env"]["OVERRIDE_taskbaseurl"]
        r = self.probe("net-post", api + "health", "{}", env=env)
        self.assertEqual("result=60 errword=0x2100003c bytes=0", r.stdout.strip(), r.stderr[-1500:])
        self.assertEqual([], self.svc.log(since=self.since))

    def test_network_test_and_header(self):
        both = f"https://{{127.0.0.1:{self.ports['api1']},127.0.0.1:{self.ports['api2']}}}/isup?command=testtask"
        r = self.probe("net-test", both)
        self.assertEqual({"result": "0", "index": "0", "curlret": "0"}, fields(r.stdout), r.stderr[-1500:])
        self.svc.admin("POST", "/_admin/hosts/api1", {"up": False})
        self.svc.admin("POST", "/_admin/hosts/api2", {"up": False})
        r = self.probe("net-test", both)
        self.assertEqual({"result": "2", "index": "0", "curlret": "7"}, fields(r.stdout))
        self.assertEqual(2, r.returncode)

        r = self.probe("net-header")
        lines = r.stdout.splitlines()
        self.assertEqual("result=0", lines[0])
        self.assertRegex(lines[1], r"^header=X-Zelvo-Progress: 2(,-?\d+){15}$")

    def test_counters_reach_other_processes(self):
        xfer = (f"https://{{127.0.0.1:{self.ports['xfer1']},127.0.0.1:{self.ports['xfer2']}}}"
                "/proxyapi.fcgi?command=download&offset=0&length=10")
        for h in ("xfer1", "xfer2"):
            self.svc.admin("POST", f"/_admin/hosts/{h}", {"up": False})
        for n in (1, 2):
            r = self.probe("net-post", xfer)
            self.assertEqual("7", fields(r.stdout)["result"], r.stderr[-1500:])
            self.assertEqual((0, n, 0), self.alarms())
        for h in ("xfer1", "xfer2"):
            self.svc.admin("POST", f"/_admin/hosts/{h}", {"up": True})
        self.svc.fault(command="download", action="body", text="ok")
        r = self.probe("net-post", xfer, "--print")
        self.assertEqual(["result=0 errword=0x00000000 bytes=2", "ok"], r.stdout.splitlines())
        self.assertEqual((0, 0, 0), self.alarms())

    def test_secrets_stay_out_of_the_log(self):
        user, password = "proxyuser", "PWsecretPWsecret"
        proxy = ConnectProxy(user, password)
        self.addCleanup(proxy.close)
        proxyurl = f"http://{user}:{password}@127.0.0.1:{proxy.port}"
        sig, key = "SIGsecretSIGsecret", "KEYsecretKEYsecret"
        body = os.path.join(self.home, "body.json")
        with open(body, "w") as f:
            f.write(f'{{"device_sig_b64" : "{sig}", "internalkey_value" : "{key}", "n" : 1}}')
        env = dict(self.env, OVERRIDE_verbose="65535")
        url = self.one("api1", "health", "&proxy=" + proxyurl.encode().hex())
        r = self.probe("net-post", url, "@" + body, env=env)
        self.assertEqual("result=0 errword=0x00000000 bytes=13", r.stdout.strip(), r.stderr[-3000:])
        # It went through the proxy, with the credentials.
        self.assertTrue(any(h.startswith("CONNECT ") for h in proxy.heads))
        self.assertEqual({"device_sig_b64": sig, "internalkey_value": key, "n": 1},
                         self.svc.log(since=self.since)[-1]["body"])
        log = self.logs() + r.stderr
        for secret in (sig, key, password, proxyurl.encode().hex(), base64.b64encode(f"{user}:{password}".encode()).decode()):
            self.assertNotIn(secret, log)
        self.assertIn('"device_sig_b64" : "(redacted, 18 bytes)"', log)
        self.assertIn('"internalkey_value" : "(redacted, 18 bytes)"', log)
        self.assertIn("Proxy-Authorization: (redacted)", log)
        self.assertIn("[=> Send data,", log)


if __name__ == "__main__":
    unittest.main()
