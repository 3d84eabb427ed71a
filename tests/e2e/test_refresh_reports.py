"""The refresh helper's reports against the emulator, one round per run:
uploads on the service's request or forced by FORCE_DUMP, the count of new
crash reports, and what its log keeps quiet. The report tests skip
themselves while the debug report's module is a stand-in in the tree."""
import os
import unittest

from harness import E2ECase
from refresh_support import Refresh, debug_report_pending, refresh_items


class RefreshReports(E2ECase):
    def client(self, **opts):
        a, _ = self.pair()
        for k, v in dict({"refreshmaxsleep": 0}, **opts).items():
            a.run("opt-set", k, str(v))
        return a

    def one_round(self, a, status=0, **env):
        r = Refresh(a, **env)
        self.assertEqual(status, r.wait_exit(120), r.log()[-3000:])
        return r

    # ---- reports ----

    CRASH = "zelvo-worker-20260101-000000-1.crash"

    def crash_report(self, a):
        crashdir = os.path.join(a.env["XDG_DATA_HOME"], "Logs", "DiagnosticReports")
        os.makedirs(crashdir, exist_ok=True)
        with open(os.path.join(crashdir, self.CRASH), "w") as f:
            f.write("program zelvo-worker\n")

    def uploads(self, since):
        """The base names of each debug report sent after seq `since`."""
        return [(e.get("body") or {}).get("json", []) for e in self.requests(since, "debugdump")]

    def skip_while_pending(self, a):
        if debug_report_pending(a):
            self.skipTest("the debug report is not built in this tree")

    def test_reports_on_request(self):
        a = self.client(logtoserver=0)
        self.crash_report(a)
        # With logtoserver 0 nothing is sent, whatever the service asks.
        seq = self.svc.last_seq()
        refresh_items(self, [["debugdump", "2", 0]])
        r = self.one_round(a)
        self.assertNotIn("extra info", r.log())
        self.assertEqual([], self.uploads(seq))

        a.run("opt-set", "logtoserver", "1")
        refresh_items(self, [["debugdump", "1", 0]])
        r = self.one_round(a)
        self.assertIn("extra info: ,\"icloud\":0", r.log())
        self.skip_while_pending(a)
        sent = self.uploads(seq)
        self.assertEqual(1, len(sent), sent)
        self.assertIn("zelvo-refresh.log.gz", sent[0])
        self.assertIn(self.CRASH + ".gz", sent[0])
        self.assertNotIn("state.db.gz", sent[0])

    def test_forced_reports_and_crash_count(self):
        a = self.client(logtoserver=0)
        self.crash_report(a)
        seq = self.svc.last_seq()
        r = self.one_round(a)
        self.skip_while_pending(a)
        self.assertIn("1 new crash files found, but logtoserver is off", r.log())
        self.assertEqual([], self.uploads(seq))
        # FORCE_DUMP=2: a report with the database in every round, whatever
        # logtoserver says.
        for _ in range(2):
            self.one_round(a, FORCE_DUMP="2")
        sent = self.uploads(seq)
        self.assertEqual(2, len(sent), sent)
        for names in sent:
            self.assertIn("state.db.gz", names)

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
