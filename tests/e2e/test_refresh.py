"""The refresh helper as a process against the emulator, one round per run
(refreshmaxsleep 0): its start, the request's body, the settings it takes
back, reports on request, and what its log keeps quiet."""
import fcntl
import json
import os
import sqlite3
import time
import unittest

from harness import E2ECase
from refresh_support import (Refresh, cfg_db, debug_report_pending, excluded_patterns_update, last_refresh,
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

    # ---- reports ----

    def debugdumps(self):
        return self.svc.admin("GET", "/_admin/debugdumps")

    def skip_while_pending(self, a):
        if debug_report_pending(a):
            self.skipTest("the debug report is not built in this tree")

    def test_reports_on_request(self):
        a = self.client(logtoserver=0)
        # With logtoserver 0 nothing is sent, whatever the service asks.
        refresh_items(self, [["debugdump", "2", 0]])
        r = self.one_round(a)
        self.assertNotIn("extra info", r.log())
        seq = self.svc.last_seq()
        self.assertEqual([], [e for e in self.requests(0, "debugdump")])

        a.run("opt-set", "logtoserver", "1")
        refresh_items(self, [["debugdump", "1", 0]])
        r = self.one_round(a)
        self.assertIn("extra info: ,\"icloud\":0", r.log())
        self.skip_while_pending(a)
        dumps = self.requests(seq, "debugdump")
        self.assertEqual(1, len(dumps))
        names = json.dumps(self.debugdumps())
        self.assertIn("zelvo-refresh.log", names)
        self.assertNotIn("state.db.gz", names)

    def test_forced_reports_and_crash_count(self):
        a = self.client(logtoserver=0)
        crashdir = os.path.join(a.env["XDG_DATA_HOME"], "Logs", "DiagnosticReports")
        os.makedirs(crashdir, exist_ok=True)
        with open(os.path.join(crashdir, "zelvo-worker-20260101-000000-1.crash"), "w") as f:
            f.write("program zelvo-worker\n")
        r = self.one_round(a)
        self.skip_while_pending(a)
        self.assertIn("1 new crash files found, but logtoserver is off", r.log())
        seq = self.svc.last_seq()
        self.assertEqual([], self.requests(0, "debugdump"))
        # FORCE_DUMP=2: a report with the database in every round.
        for _ in range(2):
            self.one_round(a, FORCE_DUMP="2")
        self.assertEqual(2, len(self.requests(seq, "debugdump")))
        self.assertIn("state.db.gz", json.dumps(self.debugdumps()))

    # ---- secrets ----

    def test_log_keeps_secrets(self):
        a = self.client(verbose=0xffff, logtoserver=1, proxypass="proxysecret-4711")
        refresh_items(self, [["lasthistid", "0", 0], ["debugdump", "1", 0]])
        r = self.one_round(a)
        log = r.log()
        self.assertIn("history reset to 0", log)
        for secret in (self.account["device_sig_b64"], self.account["internalkey_value"], "proxysecret-4711"):
            self.assertNotIn(secret, log)


if __name__ == "__main__":
    unittest.main()
