"""The long-poll `sleep`: held until the account's history moves, for at most
the hold knob, capped by the client's data time-out; answered when the
emulator stops."""
import base64
import json
import threading
import time
import unittest

from svc import Service


class Sleep(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = Service()

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()

    def setUp(self):
        self.svc.admin("POST", "/_admin/reset", {})

    def account(self, email):
        return self.svc.admin("POST", "/_admin/fixture/account", {"email": email})

    def sleep(self, svc, acct, last, datatimeout=60):
        """(seconds taken, status, reply) of one `sleep` as the client sends it."""
        body = '{\n "device_sig_b64" : "%s", \n "last_hist_id"   : %.0f    \n } \n' % (acct["device_sig_b64"], last)
        start = time.monotonic()
        st, raw = svc.post("api1", f"sleep&ispollcmd=1&conntimeout=30&datatimeout={datatimeout}", body.encode())
        return time.monotonic() - start, st, json.loads(raw)

    def add_file(self, acct, email, name):
        return self.svc.admin("POST", "/_admin/fixture/file", {
            "email": email, "parent": acct["sync_id"], "name": name,
            "content_b64": base64.b64encode(b"x").decode()})["hist_id"]

    def test_hold_and_its_caps(self):
        # (hold knob, respect time-out, client's datatimeout, at least, below)
        cases = [
            (2, True, 60, 1.9, 3.0),    # the hold knob
            (15, True, 4, 1.9, 3.0),    # capped at datatimeout - 2
            (3, False, 4, 2.9, 4.0),    # the cap switched off
            (0, True, 60, 0.0, 0.8),    # answered at once
        ]
        acct = self.account("hold@example.org")
        highest = self.sleep(self.svc, acct, 0)[2]["last_hist_id"]
        for hold, respect, dt, low, high in cases:
            with self.subTest(hold=hold, respect=respect, datatimeout=dt):
                self.svc.admin("POST", "/_admin/knobs", {"sleep_hold_s": hold, "sleep_respect_timeout": respect})
                took, st, reply = self.sleep(self.svc, acct, highest, dt)
                self.assertEqual(200, st)
                self.assertEqual({"success": 1, "last_hist_id": highest}, reply)
                self.assertGreaterEqual(took, low)
                self.assertLess(took, high)

    def test_a_change_of_the_account_ends_the_hold(self):
        email = "wake@example.org"
        acct, other = self.account(email), self.account("other@example.org")
        self.svc.admin("POST", "/_admin/knobs", {"sleep_hold_s": 4})
        highest = self.sleep(self.svc, acct, 0, datatimeout=60)[2]["last_hist_id"]
        # A position behind the account's history is answered at once.
        self.assertLess(self.sleep(self.svc, acct, highest - 1)[0], 0.8)
        results = {}

        def held(key, who):
            results[key] = self.sleep(self.svc, who, highest if who is acct else 10**9)

        threads = [threading.Thread(target=held, args=("mine", acct)),
                   threading.Thread(target=held, args=("other", other))]
        for t in threads:
            t.start()
        time.sleep(1.0)
        hist = self.add_file(acct, email, "new.txt")
        threads[0].join(5)
        took, st, reply = results["mine"]
        self.assertEqual((200, hist), (st, reply["last_hist_id"]))
        self.assertLess(took, 2.0)  # within 1 s of the change
        # Another account's request stays held until its own hold ends.
        self.assertNotIn("other", results)
        threads[1].join(10)
        self.assertGreater(results["other"][0], 3.5)

    def test_held_requests_are_answered_when_the_emulator_stops(self):
        svc = Service()
        try:
            acct = svc.admin("POST", "/_admin/fixture/account", {"email": "stop@example.org"})
            svc.admin("POST", "/_admin/knobs", {"sleep_hold_s": 30})
            out = {}
            t = threading.Thread(target=lambda: out.update(r=self.sleep(svc, acct, 10**9)))
            t.start()
            time.sleep(1.0)
            svc.stop()
            t.join(10)
            took, st, reply = out["r"]
            self.assertEqual(200, st)
            self.assertEqual(1, reply["success"])
            self.assertLess(took, 5.0)
        finally:
            svc.stop()


if __name__ == "__main__":
    unittest.main()
