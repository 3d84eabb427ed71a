"""The worker's file-system watcher when the kernel loses events: a real
inotify queue overflow, made by holding the worker stopped while more events
than the queue takes pile up, ends in a recursive scan of the whole sync
folder that finds a change whose event was lost."""
import os
import signal
import time
import unittest

from harness import E2ECase

def queue_limit():
    """Events the kernel queues for one inotify instance (16384 by default)."""
    try:
        with open("/proc/sys/fs/inotify/max_queued_events") as f:
            return int(f.read())
    except (OSError, ValueError):
        return 16384


def all_stopped(pid):
    """Whether every thread of the process has stopped: a stop signal takes
    effect on each thread only once it runs again, late on a loaded machine."""
    states = []
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                states.append(f.read().rsplit(")", 1)[1].split()[0])
        except FileNotFoundError:
            pass
    return all(s in ("T", "t") for s in states)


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
            deadline = time.monotonic() + 30
            while not all_stopped(w.pid):
                self.assertLess(time.monotonic(), deadline, "the worker did not stop")
                time.sleep(0.01)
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
        self.assertIsNotNone(w.wait_log(r"change `` \(recursive: y\)", 30, start), w.log()[-3000:])
        self.assertIsNotNone(w.wait_log(r"doing recursive scan \(\d+\)", 30, start), w.log()[-3000:])
        self.wait_converged([w], 60, check=lambda: self.service_tree().get("deep/a/b/c/f.txt") == 19)
        self.assertTrue(w.alive())

    def test_a_file_written_during_the_first_scan_is_uploaded(self):
        """A file written into a folder after the start's scan has passed it,
        while the start still waits for the service, is uploaded at once: the
        folders are watched before that scan, not only after it."""
        a, _ = self.pair()
        a.run("opt-set", "verbose", str(0x400))
        a.write("d/first.txt", b"first\n")
        w = self.worker(a)
        self.wait_converged([w], 90, check=lambda: "d/first.txt" in self.service_tree())
        w.stop()
        # The start's history fetch waits at the emulator; its folder scan,
        # which runs beside it, ends meanwhile.
        rule = self.svc.admin("POST", "/_admin/faults", {"rules": [{
            "command": "dump", "query_has": f"deviceid={a.prefs['deviceid']}&", "action": "hold",
            "seconds": 120}]})["ids"][0]
        start = len(w.log())
        w = self.worker(a)
        held = lambda: self.svc.admin("GET", "/_admin/faults")["rules"][0]["hits"] >= 1  # noqa: E731
        try:
            deadline = time.monotonic() + 60
            while not held():
                self.assertLess(time.monotonic(), deadline, "the start's history fetch never came")
                time.sleep(0.1)
            self.assertIsNotNone(w.wait_log(r"finished sync_update_local", 60, start), w.log()[-3000:])
            a.write("d/during.txt", b"written while the start waits\n")
        finally:
            self.svc.admin("POST", "/_admin/faults/release", {"id": rule})
        self.wait_converged([w], 60, check=lambda: "d/during.txt" in self.service_tree())

    def test_blurred_log_shows_no_planted_name(self):
        """With blurlogs on, even the fullest log carries no file or folder
        name of the sync folder in the clear: a folder made while the worker
        runs reaches the log only through the watcher's and the passes'
        back-quoted spans."""
        a, _ = self.pair()
        planted = "plantedquillwortfolder"
        a.run("opt-set", "verbose", str(0xffff))
        a.run("opt-set", "blurlogs", "1")
        a.write("before.txt", b"first\n")
        w = self.worker(a)
        self.wait_converged([w], 90, check=lambda: "before.txt" in self.service_tree())
        start = len(w.log())
        a.write(f"{planted}/inner/{planted}.txt", b"planted\n")
        self.wait_converged([w], 90, check=lambda: f"{planted}/inner/{planted}.txt" in self.service_tree())
        # The watcher saw it (a blurred key), and nothing shows the name.
        self.assertIsNotNone(w.wait_log(r"change `pla[^`]*` \(recursive: ", 30, start), w.log()[-3000:])
        log = w.log()
        at = log.find(planted)
        self.assertEqual(-1, at, log[max(0, at - 300):at + 300])


if __name__ == "__main__":
    unittest.main()
