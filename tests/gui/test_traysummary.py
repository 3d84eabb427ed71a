"""The tray's change summaries end to end: the service emulator, the real
worker the tray starts for one device of an account, and a second device
that changes the sync folder. What the other device changed is told once;
what came before the tray started, and what this device changed, is not."""
import os
import re
import signal
import sys
import time
import unittest

from desk import Desk, HERE

sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))
from harness import E2ECase  # noqa: E402

# The client's own variables the tray takes over from its home.
CLIENT_VARS = ("HOME", "XDG_DATA_HOME", "ZELVO_CONF_DIR", "ZELVO_LOG_DIR", "ZELVO_CAINFO")


class TraySummaryCase(E2ECase):
    def notifications(self, client):
        """The summaries the tray logged, oldest first."""
        out = []
        for fn in sorted(os.listdir(client.logs)):
            if fn.startswith("zelvo-taskbar") and fn.endswith(".log"):
                with open(os.path.join(client.logs, fn), errors="replace") as f:
                    out += re.findall(r"Notification: (.*)", f.read())
        return [n for n in out if "Folder has" not in n]

    def started_by(self, client):
        """The processes running with this client's log folder (the tray's
        worker and refresh helper, which outlive it)."""
        pids = []
        for d in os.listdir("/proc"):
            if not d.isdigit():
                continue
            try:
                with open(f"/proc/{d}/environ", "rb") as f:
                    env = f.read().split(b"\0")
            except OSError:
                continue
            if f"ZELVO_LOG_DIR={client.logs}".encode() in env:
                pids.append(int(d))
        return pids

    def stop_all(self, client):
        for pid in self.started_by(client):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def wait_for(self, what, predicate, seconds=120):
        deadline = time.monotonic() + seconds
        while not predicate():
            if time.monotonic() > deadline:
                self.fail(f"no {what} within {seconds} s")
            time.sleep(0.2)

    def test_summaries_of_the_other_device(self):
        a, b = self.pair()
        # Before the tray starts: told to nobody.
        for name in ("early.txt", "r1.txt", "r2.txt", "gone.txt"):
            b.write(name, name.encode())
        b.sync_pass()
        a.sync_pass()

        desk = Desk(self, tray=True, ZELVO_TEST_INTERVALS="spinpoll=200")
        desk.__enter__()
        self.addCleanup(desk.close)
        env = {k: a.env[k] for k in CLIENT_VARS if k in a.env}
        env.update({k: v for k, v in a.env.items() if k.startswith("ZELVO_SVC") or k.startswith("OVERRIDE_")})
        env.update({k: v for k, v in a.env.items() if k not in desk.env})
        p = desk.start("--debug=1", **env)
        self.addCleanup(self.stop_all, a)
        self.addCleanup(desk.end, p)
        desk.wait_hook(p)
        self.wait_for("worker of the tray", lambda: os.path.exists(os.path.join(a.logs, "zelvo-worker.log"))
                      and "worker" in desk.hook("icon"))

        b.write("docs/Report.pdf", b"%PDF")
        b.sync_pass()
        self.wait_for("summary of one file", lambda: self.notifications(a))
        self.assertEqual(['"Report.pdf" was added'], self.notifications(a))

        # This device's own change is not told; the next change of the other
        # device is, alone.
        a.write("mine.txt", b"mine")
        self.wait_for("own change uploaded", lambda: any(i.get("name") == "mine.txt" or
                                                         str(i.get("path", "")).endswith("mine.txt")
                                                         for i in self.service_items()) or
                      "mine.txt" in self.service_tree())
        b.sync_pass()
        b.write("after.txt", b"after")
        b.sync_pass()
        self.wait_for("summary of the next change", lambda: len(self.notifications(a)) >= 2)
        self.assertEqual(['"Report.pdf" was added', '"after.txt" was added'], self.notifications(a))

        # Several changes at once: counts.
        os.remove(b.path("gone.txt"))
        os.rename(b.path("r1.txt"), b.path("r1b.txt"))
        os.rename(b.path("r2.txt"), b.path("r2b.txt"))
        for n in ("n1.txt", "n2.txt", "n3.txt"):
            b.write(n, n.encode())
        b.sync_pass()
        self.wait_for("summary of the counts", lambda: len(self.notifications(a)) >= 3)
        self.assertEqual("3 files added, 1 file deleted, 2 files changed", self.notifications(a)[2])


if __name__ == "__main__":
    unittest.main()
