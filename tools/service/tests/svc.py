"""Starts the emulator for a test and talks to it."""
import json
import os
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SERVICE = os.path.join(os.path.dirname(HERE), "zelvo_service.py")
sys.path.insert(0, os.path.dirname(HERE))


def tmp_base():
    base = os.environ.get("ZELVO_TEST_TMP") or os.path.join(os.path.dirname(HERE), "..", "..", "build", "testtmp")
    os.makedirs(base, exist_ok=True)
    return base


def certs_dir():
    d = os.environ.get("ZELVO_SERVICE_CERTS") or os.path.join(tmp_base(), "service-certs")
    subprocess.run(["sh", os.path.join(os.path.dirname(HERE), "mkcerts.sh"), d], check=True)
    return d


class Service:
    """One emulator for a test: a fresh state directory, the shared test
    certificates, this process as its parent. With wait=False the caller
    starts several at once and calls wait_ready() on each."""

    def __init__(self, *extra, wait=True):
        self.dir = tempfile.mkdtemp(prefix="svc-", dir=tmp_base())
        self.certs = certs_dir()
        # The lifetime only catches an emulator whose parent watch failed, so
        # it is the longest limit ctest gives a test program: a class of
        # checks on a loaded machine must never outlive its emulator.
        self.proc = subprocess.Popen([sys.executable, SERVICE, "--dir", self.dir, "--certs", self.certs,
                                      "--lifetime", "1800", "--parent-pid", str(os.getpid()), *extra])
        if wait:
            self.wait_ready()

    def wait_ready(self):
        path = os.path.join(self.dir, "ready.json")
        # Generous: several emulators may start at once on a busy machine.
        deadline = time.time() + 120
        while not os.path.exists(path):
            if time.time() > deadline or self.proc.poll() is not None:
                self.stop()
                raise RuntimeError("service did not become ready")
            time.sleep(0.02)
        with open(path) as f:
            self.ready = json.load(f)
        self.ctx = ssl.create_default_context(cafile=self.ready["ca"])
        return self

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def url(self, label, path):
        return f"https://127.0.0.1:{self.ready['hosts'][label]}{path}"

    def post(self, label, command, body, path="/api.php"):
        """(status, reply bytes) of a POST to one listener."""
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        req = urllib.request.Request(self.url(label, f"{path}?command={command}"), data=data, method="POST")
        try:
            with urllib.request.urlopen(req, context=self.ctx, timeout=120) as r:
                return r.status, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()

    def admin(self, method, path, obj=None):
        data = None if obj is None else json.dumps(obj).encode()
        req = urllib.request.Request(self.ready["admin"] + path, data=data, method=method)
        try:
            with urllib.request.urlopen(req, timeout=120) as r:
                return json.loads(r.read())
        except urllib.error.HTTPError as e:
            # The same error, with the emulator's reason in its text.
            body = e.read().decode(errors="replace")[:2000]
            raise urllib.error.HTTPError(e.url, e.code, f"{method} {path}: {body}", e.headers, None) from None

    def fault(self, **rule):
        """Adds one fault rule; returns its id."""
        return self.admin("POST", "/_admin/faults", {"rules": [rule]})["ids"][0]

    def last_seq(self):
        return (self.log(limit=1) or [{"seq": 0}])[-1]["seq"]

    def log(self, **q):
        qs = "&".join(f"{k}={v}" for k, v in q.items())
        return self.admin("GET", "/_admin/log?" + qs)["lines"]
