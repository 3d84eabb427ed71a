"""The refresh helper as a process of one client, and a reader of the
message file that takes messages as the tray program does."""
import base64
import json
import os
import signal
import subprocess
import threading
import time

from harness import WORKER, LogFollower, wait_log


def b64(text):
    return base64.b64encode(text.encode()).decode()


class Refresh:
    """`zelvo-worker.exe zelvo-refresh.exe` with the client's environment
    (extra on top); its log is the client's logs/zelvo-refresh.log. Stopped
    by its own process id only."""

    def __init__(self, client, **extra_env):
        self.client = client
        env = dict(client.env)
        env.update({k: str(v) for k, v in extra_env.items()})
        self.out_path = os.path.join(client.home, "refresh.out")
        with open(self.out_path, "ab") as out:
            self.proc = subprocess.Popen([WORKER, "zelvo-refresh.exe"], env=env, stdout=out,
                                         stderr=subprocess.STDOUT, cwd=client.home)
        self.pid = self.proc.pid
        self._log = None  # LogFollower of its log

    def alive(self):
        return self.proc.poll() is None

    def wait_exit(self, timeout):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self, grace=5):
        if self.alive():
            os.kill(self.pid, signal.SIGTERM)
            if self.wait_exit(grace) is None:
                os.kill(self.pid, signal.SIGKILL)
                self.proc.wait()
        return self.proc.returncode

    def log(self):
        """As refresh_log(), read as it grows."""
        if self._log is None:
            self._log = LogFollower(os.path.join(self.client.logs, "zelvo-refresh.log"))
        return self._log.read()

    def wait_log(self, pattern, timeout, start=0):
        return wait_log(self.log, pattern, timeout, start)


def refresh_log(client):
    """The helper's log, the rotated files first."""
    path = os.path.join(client.logs, "zelvo-refresh.log")
    text = []
    for name in [f"{path}.{n}" for n in range(9, 0, -1)] + [path]:
        try:
            with open(name, errors="replace") as f:
                text.append(f.read())
        except FileNotFoundError:
            pass
    return "".join(text)


def cfg_db(client):
    """The client's cfg.db."""
    for root, _, files in os.walk(client.conf):
        if "cfg.db" in files:
            return os.path.join(root, "cfg.db")
    raise FileNotFoundError("cfg.db")


def debug_report_pending(client):
    """True while the debug report's module is a stand-in in this build."""
    return "not built yet" in refresh_log(client)


class MessageReader:
    """Takes the message file as the tray program does: every poll reads,
    deletes and records a message (the time it was taken with it)."""

    def __init__(self, client, poll=0.5):
        self.path = os.path.join(client.logs, "message.txt")
        self.poll = poll
        self.messages = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            try:
                with open(self.path) as f:
                    text = f.read()
                os.remove(self.path)
                self.messages.append((time.monotonic(), text))
            except FileNotFoundError:
                pass
            self._stop.wait(self.poll)

    def stop(self):
        self._stop.set()
        self._thread.join()

    def texts(self):
        return [m for _, m in self.messages]


def lasthistid(client, pid=-1):
    rows = client.state("SELECT histid FROM lasthistids WHERE pid = ?", (pid,))
    return rows[0][0] if rows else None


def refresh_items(case, items, device_id=None, standing=False):
    """Queues refresh items for the case's account (or one device)."""
    args = {"items": items, "standing": standing}
    if device_id is None:
        args["email"] = case.email
    else:
        args["device_id"] = device_id
    case.svc.admin("POST", "/_admin/refresh", args)


def last_refresh(case):
    return case.svc.admin("GET", f"/_admin/refresh/last?device_id={case.account['device_id']}")["refresh"]


def refresh_times(case, since):
    """Times (seconds) of the refresh requests after seq `since`."""
    return [e["t"] for e in case.requests(since, "refresh")]


def excluded_patterns_update(add=(), remove=()):
    return b64(json.dumps({"add": list(add), "remove": list(remove)}))
