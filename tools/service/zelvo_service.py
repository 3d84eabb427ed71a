#!/usr/bin/python3
"""Emulator of the Zelvo service's HTTPS interface, on loopback, for tests and
the demo. Usage: zelvo_service.py --dir D --certs C [--api-hosts 2]
[--xfer-hosts 4] [--no-emergency] [--http] [--proxy] [--knobs FILE.json] [--seed N]
[--lifetime 900] [--parent-pid PID]"""
import argparse
import base64
import ctypes
import json
import os
import random
import signal
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from zsvc import account, admin, blobs, misc, put, shares  # noqa: E402
from zsvc.proxy import ProxyHandler  # noqa: E402
from zsvc.faults import Faults  # noqa: E402
from zsvc.net import Inflight, Listener, tls_context  # noqa: E402
from zsvc.reqlog import RequestLog, Stats  # noqa: E402
from zsvc.routes import Routes  # noqa: E402
from zsvc.store import Store  # noqa: E402
from zsvc.wire import Reply  # noqa: E402

ISUP_MARKER = misc.ISUP_MARKER

# The modules serving the client's listeners, each with its ROUTES.
API_MODULES = (account, blobs, put, shares, misc)


class App:
    def __init__(self, args):
        self.args = args
        self.dir = args.dir
        os.makedirs(self.dir, exist_ok=True)
        self.rand = self._random_source(args.seed)
        self.knobs = dict(admin.DEFAULT_KNOBS)
        self.store = Store(self.dir, self.knobs)
        self.knobs.update(self.store.saved_knobs())
        if args.knobs:
            with open(args.knobs) as f:
                self.knobs.update(admin.check_knobs(json.load(f)))
        self.store.save_knobs(self.knobs)
        self.faults = Faults()
        self.reqlog = RequestLog(os.path.join(self.dir, "requests.jsonl"))
        self.stats = Stats()
        self.inflight = Inflight(self.knobs)
        self.diag_lock = threading.Lock()
        self.hosts_lock = threading.Lock()
        self.stop = threading.Event()
        self.listeners = {}
        self.ready = {}

    @staticmethod
    def _random_source(seed):
        """Every random value the emulator makes (ids excepted) comes from
        here: repeatable under --seed. RSA key generation and RSA padding
        draw from OpenSSL and cannot be seeded."""
        if seed is None:
            return os.urandom
        rng, lock = random.Random(seed), threading.Lock()

        def rand(n):
            with lock:
                return rng.randbytes(n)
        return rand

    def rand_b64(self, n):
        return base64.b64encode(self.rand(n)).decode()

    def set_knobs(self, changes):
        self.knobs.update(changes)
        self.store.save_knobs(self.knobs)

    def diag(self, text):
        with self.diag_lock, open(os.path.join(self.dir, "service.log"), "a") as f:
            f.write(time.strftime("%H:%M:%S ") + text + "\n")

    def stop_soon(self):
        threading.Timer(0.1, self.stop.set).start()

    def start(self):
        a, certs = self.args, self.args.certs
        api = Routes([(m.__name__, m.ROUTES) for m in API_MODULES], lambda st, text: Reply.text(text, st))
        adm = Routes([(admin.__name__, admin.ROUTES)], admin.refuse)
        server = tls_context(certs, "server")
        labels = [(f"api{i}", api, server) for i in range(1, a.api_hosts + 1)]
        labels += [(f"xfer{i}", api, server) for i in range(1, a.xfer_hosts + 1)]
        if not a.no_emergency:
            labels.append(("emerg", api, server))
        labels += [("untrusted", api, tls_context(certs, "untrusted")),
                   ("wronghost", api, tls_context(certs, "wronghost")), ("admin", adm, None)]
        if a.http:
            labels.append(("http", Routes([("misc.http", misc.HTTP_ROUTES)], lambda st, text: Reply.text(text, st)),
                           None))
        for label, routes, tls in labels:
            self.listeners[label] = Listener(self, label, routes, tls, admin=label == "admin").start()
        if a.proxy:
            self.listeners["proxy"] = Listener(self, "proxy", None, None, handler=ProxyHandler).start()
        self.write_ready()

    def set_host_up(self, label, up):
        """Down closes the listening socket and the open connections, so
        connections are refused; up binds the same port again."""
        with self.hosts_lock:
            old = self.listeners[label]
            if up and old.stopped:
                self.listeners[label] = Listener(self, label, old.routes, old.tls_ctx, old.admin,
                                                 port=old.server_address[1], handler=old.handler).start()
            elif not up:
                old.stop()

    def port(self, label):
        return self.listeners[label].server_address[1]

    def write_ready(self):
        hosts = {label: self.port(label) for label in self.listeners}
        api = ",".join(f"127.0.0.1:{hosts[f'api{i}']}" for i in range(1, self.args.api_hosts + 1))
        xfer = ",".join(f"127.0.0.1:{hosts[f'xfer{i}']}" for i in range(1, self.args.xfer_hosts + 1))
        web = f"https://127.0.0.1:{hosts['api1']}"
        env = {
            "OVERRIDE_taskbaseurl": f"https://{{{api}}}/api.php?command=",
            "OVERRIDE_taskpollbaseurl": f"https://{{{api}}}/api.php?command=",
            "OVERRIDE_changesbaseurl": f"https://{{{api}}}/api.php?command=",
            "OVERRIDE_uploadbaseurl": f"https://{{{xfer}}}/upload.fcgi?command=",
            "OVERRIDE_vaultuploadbaseurl": f"https://{{{xfer}}}/upload.fcgi?command=",
            "OVERRIDE_autouploadbaseurl": f"https://{{{xfer}}}/upload.fcgi?command=",
            "OVERRIDE_downloadbaseurl": f"https://{{{xfer}}}/proxyapi.fcgi?command=",
            "OVERRIDE_pkgfetchurl": f"{web}//download/zelvo-packages/linux/%s/cur/latest.tar.gz",
            "OVERRIDE_websiteurl": web + "/", "OVERRIDE_supporturl": web + "/",
            "OVERRIDE_autologinurl": web + "/sso", "OVERRIDE_manualloginurl": web + "/login",
            "OVERRIDE_autologinfailurl": web + "/main/login?autologin=0", "OVERRIDE_publinkurl": web + "/dl",
        }
        if "http" in hosts:
            env["OVERRIDE_sampleurl"] = f"http://127.0.0.1:{hosts['http']}/download/sample/en.pack"
        if "emerg" in hosts:
            env["ZELVO_EMERGENCY_URL"] = f"https://127.0.0.1:{hosts['emerg']}/api.php?command="
        self.ready = {"pid": os.getpid(), "admin": f"http://127.0.0.1:{hosts['admin']}", "hosts": hosts,
                      "ca": os.path.join(os.path.abspath(self.args.certs), "ca.pem"), "marker": ISUP_MARKER,
                      "env": env}
        path = os.path.join(self.dir, "ready.json")
        with open(path + ".tmp", "w") as f:
            json.dump(self.ready, f, indent=1)
        os.replace(path + ".tmp", path)

    def run(self):
        deadline = time.time() + self.args.lifetime
        while not self.stop.wait(0.5):
            if time.time() > deadline:
                self.diag("lifetime over")
                break
            if self.args.parent_pid and not _alive(self.args.parent_pid):
                self.diag("parent gone")
                break
        # Held long-polls get their reply before the connections close.
        self.stop.set()
        put.release_held(self)
        # Side by side: each waits for its accept loop to notice.
        stops = [threading.Thread(target=listener.stop) for listener in list(self.listeners.values())]
        for t in stops:
            t.start()
        for t in stops:
            t.join()


def _keep_freed_memory():
    """Large request bodies and their parts are allocated for every upload.
    By default glibc maps each one afresh and unmaps it when freed, or trims
    the heap behind it, so every request pays the page faults of all its
    bytes again (several times the cost of handling them on a virtual
    machine). Freed memory is kept for the next request instead."""
    try:
        mallopt = ctypes.CDLL(None).mallopt
    except (OSError, AttributeError):
        return  # not glibc: its defaults stay
    m_trim_threshold, m_mmap_threshold = -1, -3
    mallopt(m_mmap_threshold, 32 << 20)  # glibc's largest: bigger bodies are still mapped
    mallopt(m_trim_threshold, 256 << 20)


def _alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False
    except PermissionError:
        return True


def main(argv=None):
    p = argparse.ArgumentParser(description="Zelvo service emulator")
    p.add_argument("--dir", required=True)
    p.add_argument("--certs", required=True)
    p.add_argument("--api-hosts", type=int, default=2)
    p.add_argument("--xfer-hosts", type=int, default=4)
    p.add_argument("--no-emergency", action="store_true")
    p.add_argument("--http", action="store_true", help="plain-HTTP listener for packages and the sample pack")
    p.add_argument("--proxy", action="store_true", help="CONNECT proxy to the emulator's own listeners")
    p.add_argument("--knobs")
    p.add_argument("--seed", type=int)
    p.add_argument("--lifetime", type=float, default=900)
    p.add_argument("--parent-pid", type=int)
    args = p.parse_args(argv)
    _keep_freed_memory()
    app = App(args)
    signal.signal(signal.SIGTERM, lambda *_: app.stop.set())
    app.start()
    app.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
