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

    def wait_held(self, svc, n):
        """Until n `sleep` requests are held by the emulator."""
        deadline = time.monotonic() + 120
        while True:
            held = svc.admin("GET", "/_admin/stats")["held"]
            if held >= n:
                return
            self.assertLess(time.monotonic(), deadline, "%d of %d requests held after 120 s" % (held, n))
            time.sleep(0.02)

    def add_file(self, acct, email, name):
        return self.svc.admin("POST", "/_admin/fixture/file", {
            "email": email, "parent": acct["sync_id"], "name": name,
            "content_b64": base64.b64encode(b"x").decode()})["hist_id"]

    def test_hold_and_its_caps(self):
        # (hold knob, respect time-out, client's datatimeout, at least, below)
        # "below" only tells the hold that was meant from the other one of
        # the case, which would last far longer.
        cases = [
            (2, True, 600, 1.9, 60),    # the hold knob, not datatimeout - 2
            (600, True, 4, 1.9, 60),    # capped at datatimeout - 2
            (3, False, 4, 2.9, 60),     # the cap switched off
            (0, True, 600, 0.0, 60),    # answered at once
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
        # A hold far longer than the test: only a change ends one.
        self.svc.admin("POST", "/_admin/knobs", {"sleep_hold_s": 600, "sleep_respect_timeout": False})
        highest = self.sleep(self.svc, acct, 0)[2]["last_hist_id"]
        others = self.sleep(self.svc, other, 0)[2]["last_hist_id"]
        # A position behind the account's history is answered at once.
        self.assertEqual(highest, self.sleep(self.svc, acct, highest - 1)[2]["last_hist_id"])
        results = {}

        def held(key, who, last):
            results[key] = self.sleep(self.svc, who, last)

        threads = [threading.Thread(target=held, args=("mine", acct, highest)),
                   threading.Thread(target=held, args=("other", other, others))]
        for t in threads:
            t.start()
        self.wait_held(self.svc, 2)
        hist = self.add_file(acct, email, "new.txt")
        threads[0].join(120)
        self.assertIn("mine", results, "no answer 120 s after the change")
        _, st, reply = results["mine"]
        # The change's own hist id: the change ended the hold.
        self.assertEqual((200, hist), (st, reply["last_hist_id"]))
        # Another account's request stays held until its own account moves.
        self.assertNotIn("other", results)
        theirs = self.add_file(other, "other@example.org", "theirs.txt")
        threads[1].join(120)
        self.assertIn("other", results, "no answer 120 s after its own change")
        self.assertEqual((200, theirs), (results["other"][1], results["other"][2]["last_hist_id"]))

    def test_held_requests_are_answered_when_the_emulator_stops(self):
        svc = Service()
        try:
            acct = svc.admin("POST", "/_admin/fixture/account", {"email": "stop@example.org"})
            # A hold far longer than the test: only the stop ends it.
            svc.admin("POST", "/_admin/knobs", {"sleep_hold_s": 600, "sleep_respect_timeout": False})
            out = {}
            t = threading.Thread(target=lambda: out.update(r=self.sleep(svc, acct, 10**9)))
            t.start()
            self.wait_held(svc, 1)
            svc.stop()
            t.join(120)
            self.assertIn("r", out, "no answer 120 s after the stop")
            _, st, reply = out["r"]
            self.assertEqual(200, st)
            self.assertEqual(1, reply["success"])
        finally:
            svc.stop()


if __name__ == "__main__":
    unittest.main()
