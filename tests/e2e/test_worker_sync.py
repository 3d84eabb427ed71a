"""Two workers, one per client of an account, keep their folders in step
through the emulator, without a file-system watcher: A's silent scan finds
its local changes, B is woken by its long-poll."""
import os
import time
import unittest

from harness import E2ECase


class WorkerSync(E2ECase):
    def test_two_workers_converge(self):
        a, b = self.pair()
        # Without a watcher, A finds local changes by its silent scan.
        a.run("opt-set", "bgscaninterval", "2")
        a.run("opt-set", "stableinterval", "1")
        a.write("start/first.txt", b"before the workers")
        wa, wb = self.worker(a), self.worker(b)
        self.wait_converged([wa, wb], 120, check=lambda: b.exists("start/first.txt"))

        seq = self.svc.last_seq()
        a.write("docs/new.txt", os.urandom(3000))
        created = time.monotonic()
        # A generous limit: a loaded machine is slow, not wrong.
        deadline = created + 180
        while not b.exists("docs/new.txt") and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertTrue(b.exists("docs/new.txt"), "the file did not reach B within 180 s\n" + wb.log()[-3000:])
        self.wait_converged([wa, wb], 60)

        # B learnt of it through its long-poll: after A's change was
        # committed, B's next requests run sleep -> dirty -> dump.
        log = self.requests(seq)
        sig_a, sig_b = self.account["device_sig_b64"], self.device_b["device_sig_b64"]
        commit = next(e["seq"] for e in log if e["command"] == "dump" and (e.get("body") or {}).get("device_sig_b64")
                      == sig_a and (e["body"].get("changes") or []))
        chain = [e["command"] for e in log if e["seq"] > commit and (e.get("body") or {}).get("device_sig_b64") == sig_b
                 and e["command"] in ("sleep", "dirty", "dump")]
        # (A further quick sleep may come between: the history moved on.
        # So may the dump of an earlier wake-up's chain, when A committed
        # between that chain's dirty and its dump.)
        self.assertIn("sleep", chain[:2], chain)
        first_dirty = chain.index("dirty", chain.index("sleep"))
        self.assertIn("dump", chain[first_dirty:], chain)

        for w in (wa, wb):
            self.assertTrue(w.in_step(), w.shm("localdirty", "remotedirty", "insyncsince"))


if __name__ == "__main__":
    unittest.main()
