"""The refresh helper as a process against the emulator, one round per run
(refreshmaxsleep 0): its start, the request's body and the settings it
takes back."""
import fcntl
import os
import sqlite3
import time
import unittest

from harness import E2ECase
from refresh_support import (Refresh, cfg_db, excluded_patterns_update, last_refresh,
                             refresh_items)

OWN_VERSION = "1.3.14"


class RefreshRound(E2ECase):
    def client(self, **opts):
        a, _ = self.pair()
        for k, v in dict({"refreshmaxsleep": 0}, **opts).items():
            a.run("opt-set", k, str(v))
        return a

    def one_round(self, a, status=0, **env):
        r = Refresh(a, **env)
        self.assertEqual(status, r.wait_exit(120), r.log()[-3000:])
        return r

    # ---- start ----

    def test_start(self):
        a = self.client()
        # One round, exit 0, also when the round fails (service down).
        for label in ("api1", "api2", "emerg"):
            self.svc.admin("POST", f"/_admin/hosts/{label}", {"up": False})
        try:
            r = self.one_round(a)
        finally:
            for label in ("api1", "api2", "emerg"):
                self.svc.admin("POST", f"/_admin/hosts/{label}", {"up": True})
        self.assertIn("failed", r.log())
        # A second helper while the lock is held.
        lock = os.path.join(a.logs, "refresh.lock")
        seq = self.svc.last_seq()
        with open(lock, "a") as f:
            fcntl.flock(f, fcntl.LOCK_EX)
            self.one_round(a, status=1)
        self.assertEqual([], self.requests(seq, "refresh"))
        # Not ready.
        a.run("opt-set", "isready", "0")
        r = self.one_round(a, status=1)
        self.assertIn("cfg database has not been initialized", r.log())

    # ---- the request's body ----

    def test_body_with_and_without_status(self):
        a = self.client()
        self.one_round(a)
        body = last_refresh(self)
        self.assertEqual(["syncdir_b64", "version", "host", "t", "username_query", "syncdir"], list(body))
        self.assertEqual(OWN_VERSION, body["version"])

        stalled = "Docs/report-2024.pdf"
        # Blurring cuts through multi-byte characters; the body stays JSON.
        a.run("shm", "set", "upstalled", stalled + "\nab\u00dcber-Stra\u00dfe.txt\n")
        a.run("opt-set", "logtoserver", "1")
        for paths, want in (([], []), (["Private/Taxes"], ["Private/Taxes"])):
            with self.subTest(selsync=paths):
                with sqlite3.connect(cfg_db(a)) as db:
                    db.executemany("INSERT INTO selsyncexcpaths (path) VALUES (?)", [(p,) for p in paths])
                self.one_round(a)
                body = last_refresh(self)
                self.assertEqual(["syncdir_b64", "version", "icloud", "stalled", "selsync"], list(body)[:5])
                self.assertEqual(0, body["icloud"])
                self.assertEqual(2, len(body["stalled"]))
                # blurred: same length, the outer letters kept
                self.assertEqual((len(stalled), "Doc"), (len(body["stalled"][0]), body["stalled"][0][:3]))
                self.assertNotEqual(stalled, body["stalled"][0])
                self.assertEqual(len(want), len(body["selsync"]))
                for got, path in zip(body["selsync"], want):
                    self.assertEqual(len(path), len(got))
                    self.assertNotEqual(path, got)
        a.run("shm", "set", "upstalled", "")
        self.one_round(a)
        self.assertEqual([], last_refresh(self)["stalled"])

    # ---- settings ----

    def test_settings_and_updatetime(self):
        a = self.client()
        a.run("opt-set", "updatetime", "0")
        refresh_items(self, [["excludepatternsupdate", excluded_patterns_update(add=["*.refreshtest"]), 0]])
        before = int(time.time())
        self.one_round(a)
        self.assertIn("*.refreshtest", a.run("opt-dump").stdout)
        self.assertGreaterEqual(int(a.run("opt-get", "updatetime").stdout), before)
        # A failed round stamps nothing.
        a.run("opt-set", "updatetime", "0")
        self.svc.fault(command="refresh", action="api_error", error_code=101, count=-1)
        self.one_round(a)
        self.assertEqual("0", a.run("opt-get", "updatetime").stdout.strip())


if __name__ == "__main__":
    unittest.main()
