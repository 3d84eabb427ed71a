"""The worker's file-system watcher when the kernel loses events: a real
inotify queue overflow, made by holding the worker stopped while more events
than the queue takes pile up, ends in a recursive scan of the whole sync
folder that finds a change whose event was lost."""
import os
import signal
import time
import unittest

from harness import E2ECase

# More events than the kernel queues for one instance by default (16384).
def queue_limit():
    try:
        with open("/proc/sys/fs/inotify/max_queued_events") as f:
            return int(f.read())
    except (OSError, ValueError):
        return 16384


class WorkerWatch(E2ECase):
    def test_lost_events_end_in_a_recursive_scan(self):
        a, _ = self.pair()
        # The watcher's keys in the log; no silent scan during the test.
        a.run("opt-set", "verbose", str(0x2 | 0x400))
        a.write("deep/a/b/c/f.txt", b"before\n")
        a.write("noise/1", b"1")
        a.write("noise/2", b"2")
        w = self.worker(a)
        self.wait_converged([w], 90, check=lambda: self.service_tree().get("deep/a/b/c/f.txt") == 7)

        start = len(w.log())
        os.kill(w.pid, signal.SIGSTOP)
        try:
            # Alternating names: the kernel folds an event into an equal one
            # just before it, never into others.
            stamp = (1_600_000_000, 1_600_000_000)
            for k in range(queue_limit() // 2 + 100):
                os.utime(a.path("noise/1"), stamp)
                os.utime(a.path("noise/2"), stamp)
            # This event no longer fits in the queue.
            a.write("deep/a/b/c/f.txt", b"after the overflow\n")
        finally:
            os.kill(w.pid, signal.SIGCONT)

        self.assertIsNotNone(w.wait_log(r"inotify event queue overflowed", 60, start), w.log()[-3000:])
        self.assertIsNotNone(w.wait_log(r"change '' \(recursive: y\)", 30, start), w.log()[-3000:])
        self.assertIsNotNone(w.wait_log(r"doing recursive scan \(\d+\)", 30, start), w.log()[-3000:])
        self.wait_converged([w], 60, check=lambda: self.service_tree().get("deep/a/b/c/f.txt") == 19)
        self.assertTrue(w.alive())


if __name__ == "__main__":
    unittest.main()
