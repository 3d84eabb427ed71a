"""The tray icon of a configured tray program on a test desktop with a system
tray: the worker and refresh helper it starts (the stand-in fakeworker.py),
the stale workers it stops first and those it leaves alone, the icon's
image, tooltip and timers (the hook's "icon" command)."""
import json
import os
import signal
import subprocess
import sys
import unittest

import standin
from desk import BUILD, Desk, HERE
from standin import alive

sys.path.insert(0, os.path.join(os.path.dirname(HERE), "py"))
from proberun import run_probe  # noqa: E402

FAKEWORKER = os.path.join(HERE, "fakeworker.py")
BIN = os.path.join(BUILD, "bin")
RUNNING = ["spin", "dir", "reload", "network", "disk", "upgrade", "tryupgrade", "worker", "shell"]
PAUSED = ["reload", "network", "disk", "upgrade", "tryupgrade", "shell"]
VERSION_TIP = "Zelvo (1.3.14)"


class TrayIconCase(unittest.TestCase):
    def desk(self, sync=True, **env):
        desk = Desk(self, tray=True, OVERRIDE_isready="1",
                    OVERRIDE_helpercmd=os.path.relpath(FAKEWORKER, BIN), **env)
        desk.__enter__()
        self.addCleanup(desk.close)
        desk.sync = os.path.join(desk.base, "Zelvo")
        desk.env["OVERRIDE_sharedfolder"] = desk.sync
        if sync:
            os.makedirs(desk.sync)
        desk.logdir = desk.env["ZELVO_LOG_DIR"]
        # Whatever a stand-in left running goes with the test.
        self.addCleanup(self.kill_records, desk)
        return desk

    def kill_records(self, desk):
        for r in self.records(desk):
            try:
                os.kill(r["pid"], signal.SIGKILL)
            except ProcessLookupError:
                pass

    @staticmethod
    def records(desk, logdir=None):
        logdir = logdir or desk.logdir
        return standin.records(logdir) if logdir else []

    def of(self, desk, sub, logdir=None):
        return [r for r in self.records(desk, logdir) if r["argv"][1] == sub]

    def start(self, desk, **env):
        p = desk.start("--debug=1", **env)
        self.addCleanup(desk.end, p)
        desk.wait_hook(p)
        return p

    def icon(self, desk, p):
        def answer():
            if p.poll() is not None:
                self.fail(f"the tray ended ({p.returncode}): {desk.output(p)[-2000:]}")
            r = desk.hook("icon")
            return json.loads(r) if r.startswith("{") else None
        return desk.wait_until(answer, what="the icon's state")

    def wait_icon(self, desk, p, check, what):
        seen = []

        def ok():
            seen[:] = [self.icon(desk, p)]
            return check(seen[0])
        try:
            desk.wait_until(ok, what=what)
        except AssertionError:
            self.fail(f"{what}: the icon shows {seen}")
        return seen[0]

    def stand_in(self, desk, sub, logdir=None, new_group=True):
        """A stand-in started by the test (not by the tray), once it recorded
        itself."""
        env = dict(desk.env, ZELVO_LOG_DIR=logdir or desk.logdir)
        before = len(self.of(desk, sub, logdir))
        p = subprocess.Popen([FAKEWORKER, sub], env=env, start_new_session=new_group, stdin=subprocess.DEVNULL)
        self.addCleanup(lambda: (p.poll() is None and p.kill(), p.wait()))
        desk.wait_until(lambda: len(self.of(desk, sub, logdir)) > before or p.poll() is not None,
                        what=f"the stand-in {sub}")
        self.assertIsNone(p.poll(), f"the stand-in {sub} ended")
        return p

    # ---- the tests ----

    def test_start_runs_worker_and_refresh(self):
        desk = self.desk()
        p = self.start(desk)
        desk.wait_until(lambda: self.of(desk, "zelvo-worker.exe") and self.of(desk, "zelvo-refresh.exe")
                        and self.of(desk, "zelvo-thumbnailmaker.exe"), what="the worker and the refresh helper")
        prog = os.path.join(BIN, os.path.relpath(FAKEWORKER, BIN))
        (worker,) = self.of(desk, "zelvo-worker.exe")
        (refresh,) = self.of(desk, "zelvo-refresh.exe")
        self.assertEqual([prog, "zelvo-worker.exe"], worker["argv"])
        self.assertEqual(worker["pid"], worker["pgid"], "the worker leads its group")
        self.assertEqual([prog, "zelvo-refresh.exe"], refresh["argv"])
        self.assertEqual(refresh["pid"], refresh["pgid"], "the refresh helper has a group of its own")
        state = self.wait_icon(desk, p, lambda s: s["image"] == "color-done.png", "the done image")
        self.assertEqual("xembed", state["backend"])
        self.assertEqual(RUNNING, state["timers"])
        self.assertEqual("white-done.png", state["alternate"])
        self.assertEqual(VERSION_TIP, state["tooltip"])

        # A second run (the first was killed) finds the refresh helper's lock
        # held and starts none; its stale worker goes first.
        p.kill()
        self.assertEqual(-signal.SIGKILL, desk.end(p))
        self.assertTrue(alive(worker["pid"]), "the worker outlives the tray")
        p2 = self.start(desk)
        desk.wait_until(lambda: len(self.of(desk, "zelvo-worker.exe")) == 2, what="the second worker")
        self.assertFalse(alive(worker["pid"]), "the stale worker still runs")
        self.assertEqual(1, len(self.of(desk, "zelvo-refresh.exe")))
        self.assertTrue(alive(refresh["pid"]))
        self.wait_icon(desk, p2, lambda s: s["timers"] == RUNNING, "the running timers")

    def test_hang_up_and_session_end_quit(self):
        # The terminal that started the tray closes (SIGHUP), the session
        # ends (SIGTERM) or Ctrl-C: the tray ends as "Quit" does, and its
        # worker, thumbnail helper and refresh helper (each in a session
        # of its own, which the signal never reaches) end with it.
        for sig in (signal.SIGHUP, signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name):
                desk = self.desk()
                p = self.start(desk)
                desk.wait_until(lambda: self.of(desk, "zelvo-worker.exe") and self.of(desk, "zelvo-refresh.exe")
                                and self.of(desk, "zelvo-thumbnailmaker.exe"), what="the helpers")
                token = os.path.join(desk.logdir, f"zelvo-taskbar.hook.{desk.hook_port}.token")
                self.assertTrue(os.path.exists(token))
                p.send_signal(sig)
                self.assertEqual(0, desk.wait_exit(p), desk.output(p))
                self.assertIn("quitting", desk.output(p))
                self.assertFalse(os.path.exists(token), "the hook's token outlived the program")
                left = []

                def all_ended():
                    left[:] = [r for r in self.records(desk) if alive(r["pid"])]
                    return not left
                try:
                    desk.wait_until(all_ended, what="the helpers' end")
                except AssertionError:
                    self.fail(f"still running after {sig.name}: {left}")

    def test_stale_workers_and_others(self):
        desk = self.desk()
        other_logs = os.path.join(desk.base, "other-logs")
        os.makedirs(other_logs)
        stale = self.stand_in(desk, "zelvo-worker.exe")
        desk.wait_until(lambda: self.of(desk, "zelvo-thumbnailmaker.exe"), what="the stale worker's thumbnailer")
        (thumb,) = self.of(desk, "zelvo-thumbnailmaker.exe")
        other = self.stand_in(desk, "zelvo-worker.exe", logdir=other_logs)
        # Only open, not locked: a lock test does this.
        opener = subprocess.Popen([sys.executable, "-c", "import sys,time; f=open(sys.argv[1],'a'); time.sleep(600)",
                                   os.path.join(desk.logdir, "worker.lock")], start_new_session=True)
        self.addCleanup(lambda: (opener.kill(), opener.wait()))
        p = self.start(desk)
        desk.wait_until(lambda: len(self.of(desk, "zelvo-worker.exe")) == 2, what="the new worker")
        self.assertIsNotNone(stale.poll(), "the stale worker still runs")
        desk.wait_until(lambda: not alive(thumb["pid"]), what="the stale thumbnailer's end")
        self.assertIsNone(other.poll(), "another configuration's worker was stopped")
        self.assertIsNone(opener.poll(), "a process that only opened the lock file was stopped")
        self.assertIsNone(p.poll())

    def test_stale_worker_in_our_group_goes_alone(self):
        desk = self.desk()
        stale = self.stand_in(desk, "zelvo-worker.exe", new_group=False)
        self.assertEqual(os.getpgrp(), self.of(desk, "zelvo-worker.exe")[0]["pgid"])
        p = self.start(desk)
        desk.wait_until(lambda: len(self.of(desk, "zelvo-worker.exe")) == 2, what="the new worker")
        self.assertEqual(-signal.SIGKILL, stale.wait(60))
        # This test runs on: its group was not signalled.
        self.assertIsNone(p.poll())

    def test_missing_sync_folder(self):
        desk = self.desk(sync=False)
        p = self.start(desk)
        state = self.wait_icon(desk, p, lambda s: s["image"] == "color-broken.png", "the broken image")
        self.assertEqual(PAUSED, state["timers"])
        self.assertEqual(VERSION_TIP, state["tooltip"])
        self.assertEqual([], self.of(desk, "zelvo-worker.exe"))

    def test_images_follow_the_state_and_theme(self):
        for name, env, image, alternate in (
                ("dark", {"GTK_THEME": "Adwaita:dark"}, "dark", "dark"),
                ("bw", {"OVERRIDE_bwmenuicon": "1"}, "bw", "bw"),
                ("colour", {}, "color", "white")):
            with self.subTest(name):
                desk = self.desk()
                desk.env.update(env)
                p = self.start(desk)
                self.wait_icon(desk, p, lambda s: s["image"] == f"{image}-done.png"
                               and s["alternate"] == f"{alternate}-done.png", "the done image")
                if name != "colour":
                    continue
                # Over the disk limit: the alert image and its tooltip.
                run_probe("shm", "set", "quotaflags=1", env=desk.env, check=True)
                self.wait_icon(desk, p, lambda s: s["image"] == "color-alert.png"
                               and s["tooltip"] == "Your disk limit has been exceeded.", "the alert image")
                run_probe("shm", "set", "quotaflags=0", env=desk.env, check=True)
                # The worker gone by itself: broken, and the tray notes its end.
                (worker,) = self.of(desk, "zelvo-worker.exe")
                os.killpg(worker["pid"], signal.SIGKILL)
                self.wait_icon(desk, p, lambda s: s["image"] == "color-broken.png" and s["tooltip"] == VERSION_TIP,
                               "the broken image")
                desk.wait_until(lambda: "the worker %d ended" % worker["pid"] in desk.output(p) or
                                self.logged(desk, "the worker %d ended" % worker["pid"]), what="the end noted")

    @staticmethod
    def logged(desk, text):
        for fn in os.listdir(desk.logdir):
            if fn.endswith(".log") or fn.endswith(".txt"):
                with open(os.path.join(desk.logdir, fn), errors="replace") as f:
                    if text in f.read():
                        return True
        return False


if __name__ == "__main__":
    unittest.main()
