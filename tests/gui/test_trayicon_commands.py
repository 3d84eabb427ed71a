"""What the tray icon says and what it does with its processes: the
notification gate, delayed items, the month's transfer limit at the start,
pause, resume, the cancel of a pending copy to the vault, quit, and the
periodic reload of the options with its suspension and quota checks.

The commands are given through the hook ("icon.pause" ...); the worker and
refresh helper are the stand-in fakeworker.py; what the desktop was asked to
show is the fake notification server's log."""
import json
import os
import signal
import sqlite3
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_trayicon as base  # noqa: E402
from test_trayicon import PAUSED, RUNNING, alive  # noqa: E402
from proberun import run_probe  # noqa: E402

WORKER = "zelvo-worker.exe"
REFRESH = "zelvo-refresh.exe"
THUMB = "zelvo-thumbnailmaker.exe"
TWO_FACTOR = ("This Zelvo device is suspended because Two-Factor Authentication has been enabled and this device "
              "has not yet been authenticated. Click here or log into the Web Panel to activate your device.")
SUSPENDED = "This Zelvo device is suspended. Sign in to your Zelvo account to unsuspend it."
NT_PLAIN, NT_DELAYED = 0, 6


class CommandsCase(base.TrayIconCase):
    # ---- helpers ----

    def desk(self, sync=True, tray=True, **env):
        """The configured tray's desk; tray=False: without a system tray."""
        desk = base.Desk(self, tray=tray, OVERRIDE_isready="1",
                         OVERRIDE_helpercmd=os.path.relpath(base.FAKEWORKER, base.BIN), **env)
        desk.__enter__()
        self.addCleanup(desk.close)
        desk.sync = os.path.join(desk.base, "Zelvo")
        desk.env["OVERRIDE_sharedfolder"] = desk.sync
        if sync:
            os.makedirs(desk.sync)
        desk.logdir = desk.env["ZELVO_LOG_DIR"]
        self.addCleanup(self.kill_records, desk)
        return desk

    def shm(self, desk, *pairs):
        run_probe("shm", "set", *pairs, env=desk.env, check=True)

    def confdb(self, desk, name):
        """A database of the configuration folder in use ("cur" names it)."""
        conf = desk.env["ZELVO_CONF_DIR"]
        with open(os.path.join(conf, "cur")) as f:
            return os.path.join(conf, f.read().strip(), name)

    def init_stats(self, desk, upbytes):
        """This month's upload in stats.db (the probe makes the databases)."""
        run_probe("gui-monthly-io", env=desk.env, check=True)
        with sqlite3.connect(self.confdb(desk, "stats.db")) as db:
            db.execute("DELETE FROM networkio")
            db.execute("INSERT INTO networkio VALUES (date('now'), ?, 0)", (upbytes,))

    def set_prefs(self, desk, **prefs):
        """Preferences written as another process writes them, with a stamp
        of updatetime the tray has not seen."""
        desk.stamp = getattr(desk, "stamp", int(time.time()) + 1000) + 1
        with sqlite3.connect(self.confdb(desk, "cfg.db")) as db:
            for k, v in prefs.items():
                self.assertEqual(1, db.execute("UPDATE prefs SET val=? WHERE name=?", (str(v), k)).rowcount, k)
            db.execute("UPDATE prefs SET val=? WHERE name='updatetime'", (str(desk.stamp),))

    def running(self, desk, sub):
        return [r for r in self.of(desk, sub) if alive(r["pid"])]

    def notices(self, desk, summary=None):
        return [(n["summary"], n["body"]) for n in desk.notified() if summary is None or n["summary"] == summary]

    def wait_notice(self, desk, summary, body, count=1):
        desk.wait_until(lambda: self.notices(desk, summary).count((summary, body)) >= count,
                        what=f"{count} x {summary!r} / {body!r} (seen {self.notices(desk)})")

    def a_reload_passed(self, desk):
        """Waits until a reload ran: it starts a refresh helper again once the
        running one is gone."""
        for r in self.running(desk, REFRESH):
            os.killpg(r["pid"], signal.SIGKILL)
        before = len(self.of(desk, REFRESH))
        desk.wait_until(lambda: len(self.of(desk, REFRESH)) > before, what="a reload")

    def command(self, desk, name, *args):
        self.assertEqual("OK", desk.hook(name, *args))

    def select(self, desk, item):
        """Chooses menu item `item` once the menu has it enabled (the menu
        follows the icon's state a moment after its timers)."""
        def enabled():
            r = desk.hook("menu")
            stack = json.loads(r) if r.startswith("[") else []
            while stack:
                it = stack.pop()
                if it.get("id") == item and it.get("enabled"):
                    return True
                stack.extend(it.get("items") or [])
            return False
        desk.wait_until(enabled, what=f"menu item {item} enabled")
        self.command(desk, "menu.select", str(item))

    # ---- the notification gate ----

    def test_gate(self):
        two = "\u00e9" * 1000  # 2000 bytes of two-byte characters
        for name, tray, env, posted in (("shown", True, {}, True),
                                        ("option off", True, {"OVERRIDE_shownotifications": "0"}, False),
                                        ("no status item", False, {}, False)):
            with self.subTest(name):
                desk = self.desk(tray=tray, **env)
                p = self.start_on(desk, tray)
                self.command(desk, "icon.notify", "Title", two)
                desk.wait_until(lambda: self.logged(desk, "Notification: " + two[:511]), what="the log line")
                self.assertFalse(self.logged(desk, "Notification: " + two[:512]), "the log line is not cut")
                if posted:
                    desk.wait_until(lambda: self.notices(desk), what="the notification")
                    self.assertEqual([("Title", two[:511])], self.notices(desk))
                    self.assertEqual(str(NT_PLAIN), desk.hook("icon.lastkind"))
                else:
                    # The hook answers after the notification's turn came.
                    self.icon(desk, p)
                    self.assertEqual([], self.notices(desk, "Title"))

    def start_on(self, desk, tray):
        if tray:
            return self.start(desk)
        p = desk.start("--debug=1")
        self.addCleanup(desk.end, p)
        desk.wait_hook(p)
        self.assertEqual("none", desk.hook("statusitem"))
        return p

    def test_option_off_keeps_the_last_kind(self):
        desk = self.desk(ZELVO_TEST_INTERVALS="reload=300")
        p = self.start(desk)
        self.wait_icon(desk, p, lambda s: s["timers"] == RUNNING, "the running timers")
        # A delayed item while the worker is busy: its kind is the last.
        self.shm(desk, "localdirty=1", "delayed=20#kept.txt\n")
        self.wait_notice(desk, "Uploading Delayed", "Zelvo will retry to upload your file kept.txt.")
        self.assertEqual(str(NT_DELAYED), desk.hook("icon.lastkind"))
        self.set_prefs(desk, shownotifications=0)
        self.a_reload_passed(desk)
        self.a_reload_passed(desk)  # the first may have read the options before the change
        self.command(desk, "icon.notify", "Quiet", "not shown")
        desk.wait_until(lambda: self.logged(desk, "Notification: not shown"), what="the log line")
        self.assertEqual(str(NT_DELAYED), desk.hook("icon.lastkind"))
        self.assertEqual([], self.notices(desk, "Quiet"))

    # ---- delayed items ----

    def test_delayed_items(self):
        desk = self.desk()
        p = self.start(desk)
        self.wait_icon(desk, p, lambda s: s["timers"] == RUNNING, "the running timers")
        self.shm(desk, "localdirty=1", "delayed=20#docs/a.txt\n")
        self.wait_notice(desk, "Uploading Delayed", "Zelvo will retry to upload your file docs/a.txt.")
        self.wait_icon(desk, p, lambda s: s["status"] == "Item Delayed", "the status text")
        # The same item again: nothing new, whatever the spins until the
        # next item's notice.
        self.shm(desk, "delayed=20#docs/a.txt\n")
        self.shm(desk, "overfulldirs=50#\n")
        self.wait_notice(desk, "Folder has too many files!",
                         "Cannot Sync the contents of the Zelvo Folder, since it contains over 100000 files.")
        self.assertEqual(1, len(self.notices(desk, "Uploading Delayed")))
        # Codes without words: nothing, and the status text stays.
        self.shm(desk, "overfulldirs=")
        # The icon's timer takes the cleared list in its own time.

        def status_without_overfull():
            s = self.icon(desk, p)["status"]
            return s if s != "Folder has too many files!" else None
        status = desk.wait_until(status_without_overfull, what="the status without the over-full folder")
        for code in (10, 30, 77):
            count = len(desk.notified())
            self.shm(desk, f"delayed={code}#docs/{code}.txt\n")
            desk.wait_until(lambda: run_probe("shm", "get", "lastnotified", env=desk.env, check=True).stdout
                            == f"lastnotified={code}docs/{code}.txt\n", what=f"code {code} read")
            self.assertEqual(status, self.icon(desk, p)["status"])
            self.assertEqual(count, len(desk.notified()), f"code {code} raised {self.notices(desk)[count:]}")

    # ---- the month's limit at the start ----

    def test_start_over_the_monthly_limit(self):
        desk = self.desk(OVERRIDE_uploadlimitmb="1")
        self.init_stats(desk, 5000000)
        p = self.start(desk)
        self.wait_notice(desk, "Error", "Your upload/download limit has been exceeded.\n"
                                        "Please go to Preferences and increase this limit.")
        desk.wait_until(lambda: self.running(desk, WORKER), what="the worker")
        self.wait_icon(desk, p, lambda s: s["timers"] == RUNNING, "the running timers")

    # ---- pause, resume, the vault copy, quit ----

    def test_pause_and_resume(self):
        desk = self.desk()
        p = self.start(desk)
        self.wait_icon(desk, p, lambda s: s["timers"] == RUNNING and s["image"] == "color-done.png", "running")
        desk.wait_until(lambda: self.running(desk, THUMB) and self.running(desk, REFRESH), what="the helpers")
        (worker,) = self.running(desk, WORKER)
        (thumb,) = self.running(desk, THUMB)
        (refresh,) = self.running(desk, REFRESH)
        self.command(desk, "icon.pause")
        desk.wait_until(lambda: not alive(worker["pid"]) and not alive(thumb["pid"]), seconds=2,
                        what="the worker's end within 2 s")
        state = self.wait_icon(desk, p, lambda s: s["timers"] == PAUSED, "the paused timers")
        self.assertEqual("color-broken.png", state["image"])
        self.assertTrue(alive(refresh["pid"]), "pausing stopped the refresh helper")

        self.command(desk, "icon.resume")
        desk.wait_until(lambda: self.running(desk, WORKER), what="a new worker")
        self.assertNotEqual(worker["pid"], self.running(desk, WORKER)[0]["pid"])
        self.wait_icon(desk, p, lambda s: s["timers"] == RUNNING, "the running timers")
        # Resuming a running tray starts no second worker. The hook's icon
        # commands run after its reply while a menu choice runs at once: the
        # resume must have run before the menu's pause below, or it would
        # start a worker after that pause.
        self.command(desk, "icon.resume")
        desk.wait_until(lambda: self.logged(desk, "resume: the worker runs already"), what="the second resume")
        self.icon(desk, p)
        self.assertEqual(2, len(self.of(desk, WORKER)))
        # The menu's items reach the same commands.
        self.select(desk, 6005)
        self.wait_icon(desk, p, lambda s: s["timers"] == PAUSED, "paused from the menu")
        self.select(desk, 6006)
        self.wait_icon(desk, p, lambda s: s["timers"] == RUNNING, "resumed from the menu")

    def test_stop_copy_to_vault(self):
        desk = self.desk()
        p = self.start(desk)
        self.wait_icon(desk, p, lambda s: s["timers"] == RUNNING, "the running timers")
        todo = os.path.join(desk.logdir, "copytovault", "todo")
        os.makedirs(os.path.dirname(todo))
        with open(todo, "w") as f:
            f.write(desk.sync)
        (old,) = self.running(desk, WORKER)
        self.command(desk, "icon.stopcopytovault")
        desk.wait_until(lambda: not alive(old["pid"]), what="the old worker's end")
        killed = time.monotonic()
        desk.wait_until(lambda: self.running(desk, WORKER), what="the new worker")
        self.assertGreaterEqual(time.monotonic() - killed, 0.9, "the new worker came too soon")
        self.assertFalse(os.path.exists(todo))
        self.wait_icon(desk, p, lambda s: s["timers"] == RUNNING, "the running timers")

        # Paused: the request goes, no worker starts.
        self.command(desk, "icon.pause")
        self.wait_icon(desk, p, lambda s: s["timers"] == PAUSED, "the paused timers")
        with open(todo, "w") as f:
            f.write(desk.sync)
        self.command(desk, "icon.stopcopytovault")
        desk.wait_until(lambda: not os.path.exists(todo), what="the request's removal")
        self.icon(desk, p)
        self.assertEqual(2, len(self.of(desk, WORKER)))
        self.assertEqual([], self.running(desk, WORKER))

    def test_quit(self):
        desk = self.desk()
        p = self.start(desk)
        self.wait_icon(desk, p, lambda s: s["timers"] == RUNNING, "the running timers")
        desk.wait_until(lambda: self.running(desk, THUMB) and self.running(desk, REFRESH), what="the helpers")
        procs = self.running(desk, WORKER) + self.running(desk, THUMB) + self.running(desk, REFRESH)
        self.command(desk, "icon.stop")
        self.assertEqual(0, desk.wait_exit(p))
        desk.wait_until(lambda: not any(alive(r["pid"]) for r in procs), what="the helpers' end")
        self.assertIsNone(desk.trayer.poll(), "the system tray went with the item")

    # ---- the periodic reload ----

    def test_reload_checks(self):
        desk = self.desk(ZELVO_TEST_INTERVALS="reload=300")
        self.init_stats(desk, 5000000)
        p = self.start(desk)
        self.wait_icon(desk, p, lambda s: s["timers"] == RUNNING, "the running timers")
        quota = ("Quota Exceeded", "Your Zelvo network limits have been exceeded.\nClick here to increase them.")
        for name, prefs, notice, undo in (
                ("two-factor", {"suspension": 8}, ("Device Suspended", TWO_FACTOR), {"suspension": 0}),
                ("suspended", {"suspension": 1}, ("Device Suspended", SUSPENDED), {"suspension": 0}),
                ("transfer limit", {"uploadlimitmb": 1}, quota, {"uploadlimitmb": 0})):
            with self.subTest(name):
                seen = self.notices(desk).count(notice)
                (worker,) = self.running(desk, WORKER)
                self.set_prefs(desk, **prefs)
                self.wait_notice(desk, *notice, count=seen + 1)
                desk.wait_until(lambda: not alive(worker["pid"]), what="the worker's end")
                self.wait_icon(desk, p, lambda s: s["timers"] == PAUSED, "the paused timers")
                self.set_prefs(desk, **undo)
                self.command(desk, "icon.resume")
                self.wait_icon(desk, p, lambda s: s["timers"] == RUNNING, "running again")

        # The account's space: 92 % once, 93 % again, under 90 % resets.
        warn = "Zelvo Quota Warning"
        mib = 1024 * 1024
        for percent, announced in ((92, [92]), (92, [92]), (93, [92, 93]), (80, [92, 93]), (92, [92, 93, 92])):
            self.shm(desk, f"disklimit={100 * mib}", f"diskusage={percent * mib}")
            self.a_reload_passed(desk)
            self.a_reload_passed(desk)
            want = [(warn, f"Your account is {n}% full. Click here for more space.") for n in announced]
            self.assertEqual(want, self.notices(desk, warn), f"at {percent} %")

        # Over the disk limit: every reload, and sync runs on.
        self.shm(desk, "diskusage=0", "quotaflags=1")
        full = ("Zelvo Quota Exceeded", "Your account is full. Click here for more space.")
        self.wait_notice(desk, *full, count=3)
        self.assertTrue(self.running(desk, WORKER))
        self.assertEqual(RUNNING, self.icon(desk, p)["timers"])

    def test_reload_while_paused(self):
        desk = self.desk(ZELVO_TEST_INTERVALS="reload=300")
        p = self.start(desk)
        self.wait_icon(desk, p, lambda s: s["timers"] == RUNNING, "the running timers")
        self.command(desk, "icon.pause")
        self.wait_icon(desk, p, lambda s: s["timers"] == PAUSED, "the paused timers")
        self.set_prefs(desk, suspension=8)
        self.shm(desk, f"disklimit={100 * 1024 * 1024}", f"diskusage={95 * 1024 * 1024}")
        # A refresh helper that ended comes back at the next reload.
        self.a_reload_passed(desk)
        self.a_reload_passed(desk)
        self.assertEqual([], self.notices(desk))
        self.assertEqual([], self.running(desk, WORKER))
        self.assertEqual(1, len(self.of(desk, WORKER)))


def load_tests(loader, tests, pattern):
    """Only this file's tests (the base class's run in their own file)."""
    names = [n for n in loader.getTestCaseNames(CommandsCase) if n in CommandsCase.__dict__]
    return unittest.TestSuite(CommandsCase(n) for n in names)


if __name__ == "__main__":
    unittest.main()
