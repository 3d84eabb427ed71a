"""The preferences window as the running tray opens it: "Preferences" in the
tray menu (menu.select 6008), one window raised again, a new one after a
close, the selective-sync page at a start with paths waiting, the black and
white icon switched from the window, and the error report stopping the
worker and the tray menu while it runs, and the window destroyed by another
program."""
import os
import re
import sqlite3
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_trayicon_commands as commands  # noqa: E402
from test_trayicon import RUNNING, alive  # noqa: E402
from proberun import run_probe  # noqa: E402

WORKER = "zelvo-worker.exe"
PREFERENCES = "6008"
NOTEBOOK, SHAREFOLDER, BWICON, SEND_ERROR = 10003, 10018, 10042, 10048
CONFIGURE, PROXY_CLOSE, CHANGE = 10053, 10066, 10019
CHOOSER = "Choose a new Zelvo folder"
PAGES = ["ID_PANEL_OPTIONS", "ID_PANEL_ACCOUNT", "ID_PANEL_NETWORK", "ID_PANEL_ACTIVITY", "ID_PANEL_SELSYNC"]
TITLE = "Zelvo Control Panel"


class TrayPanelCase(commands.CommandsCase):
    def desk(self, sync=True, tray=True, **env):
        desk = super().desk(sync=sync, tray=tray, **env)
        # The page memory stays with this test.
        desk.env["TMPDIR"] = os.path.join(desk.base, "tmp")
        os.makedirs(desk.env["TMPDIR"])
        return desk

    def panels(self, desk):
        return [w for w in desk.dumpall() if w["class"] == "ControlPanel"]

    def open_panel(self, desk):
        self.assertEqual("OK", desk.hook("menu.select", PREFERENCES))
        desk.wait_until(lambda: [w for w in self.panels(desk) if w["visible"]], what="the preferences window")
        (panel,) = self.panels(desk)
        return panel

    def close_panel(self, desk):
        self.command(desk, "icon.closepanel")
        desk.wait_until(lambda: not self.panels(desk), what="the window gone")

    def logtext(self, desk):
        """The log, rotated parts (NAME.log.N, the highest the oldest) first."""
        def age(name):
            tail = name.rsplit(".log", 1)[1]
            return -int(tail[1:]) if tail[1:].isdigit() else 0
        names = [n for n in os.listdir(desk.logdir) if re.search(r"\.log(\.\d+)?$", n)]
        text = ""
        for name in sorted(names, key=age):
            with open(os.path.join(desk.logdir, name), errors="replace") as f:
                text += f.read()
        return text


class PreferencesTest(TrayPanelCase):
    def test_one_window_then_a_new_one(self):
        desk = self.desk()
        p = self.start(desk)
        self.wait_icon(desk, p, lambda s: s["timers"] == RUNNING, "the running timers")
        panel = self.open_panel(desk)
        self.assertEqual(("ControlPanel", "ID_CONTROLPANEL", TITLE), (panel["class"], panel["name"], panel["label"]))
        notebook = desk.find(NOTEBOOK, [panel])
        self.assertEqual("ID_NOTEBOOK", notebook["name"])
        self.assertEqual(PAGES, [k["name"] for k in notebook["kids"]])
        self.assertEqual(desk.sync, desk.find(SHAREFOLDER, [panel])["value"])
        self.assertEqual(0, desk.find(BWICON, [panel])["checked"])

        # Chosen again: the same window, shown.
        self.open_panel(desk)
        self.assertEqual(1, len(self.panels(desk)))

        # Closed, a setting changed meanwhile, and chosen again: a new window
        # with the value then stored.
        self.close_panel(desk)
        self.set_prefs(desk, bwmenuicon=1)
        panel = self.open_panel(desk)
        self.assertEqual(1, desk.find(BWICON, [panel])["checked"])
        desk.shot("tray-preferences")

    def test_a_window_destroyed_by_another_program_closes(self):
        desk = self.desk()
        p = self.start(desk)
        self.wait_icon(desk, p, lambda s: s["timers"] == RUNNING, "the running timers")
        # The window opens on its Network page, where the proxy dialog is.
        with open(os.path.join(desk.env["TMPDIR"], "currtab.orvane.cp"), "w") as f:
            f.write("2")
        self.open_panel(desk)
        # XDestroyWindow from another client, not a window manager's close
        # request: the window's native widgets must not die under it.
        desk._x("xdotool", "windowclose", str(desk.window(TITLE)))
        desk.wait_until(lambda: not self.panels(desk), what="the window gone")
        desk.wait_until(lambda: "a window was destroyed by another program: it closes (Zelvo Control Panel)"
                        in desk.output(p), what="the log line")
        # The tray goes on: chosen again, a new window.
        panel = self.open_panel(desk)
        desk.shot("reopened")
        self.assertEqual(desk.sync, desk.find(SHAREFOLDER, [panel])["value"])

        # A modal dialog on it ends as cancelled; the window stays.
        for round_ in range(2):
            desk.click(CONFIGURE)
            proxy = desk.window("Proxy Settings")
            if round_ == 0:
                desk._x("xdotool", "windowclose", str(proxy))
            else:
                desk.click(PROXY_CLOSE)
            desk.wait_until(lambda: not [w for w in desk.dumpall() if w["class"] == "ProxySettings"],
                            what="the proxy dialog gone")
            self.assertEqual(1, len(self.panels(desk)))
        self.assertIn("it closes (Proxy Settings)", desk.output(p))
        self.assertIsNone(p.poll(), desk.output(p)[-2000:])
        self.close_panel(desk)
        self.assertIsNone(p.poll(), desk.output(p)[-2000:])

    def test_a_chooser_destroyed_by_another_program_ends_as_cancelled(self):
        desk = self.desk()
        p = self.start(desk)
        self.wait_icon(desk, p, lambda s: s["timers"] == RUNNING, "the running timers")
        with open(os.path.join(desk.env["TMPDIR"], "currtab.orvane.cp"), "w") as f:
            f.write("0")  # the Options page, with "Change"
        self.open_panel(desk)
        desk.click(CHANGE)
        self.assertEqual("dirdialog", desk.question()["modal"]["class"])
        desk.answer("show")  # the real chooser, run by GTK
        chooser = desk.window(CHOOSER)
        desk.shot("chooser")
        desk._x("xdotool", "windowclose", str(chooser))
        desk.wait_until(lambda: "a dialog was destroyed by another program: it ends as cancelled" in desk.output(p),
                        what="the log line")
        desk.wait_until(lambda: not desk.windows(CHOOSER), what="the chooser gone")
        # Cancelled: nothing moved, and "Change" asks again.
        (panel,) = self.panels(desk)
        self.assertEqual(desk.sync, desk.find(SHAREFOLDER, [panel])["value"])
        desk.click(CHANGE)
        self.assertEqual("dirdialog", desk.question()["modal"]["class"])
        desk.answer("cancel")
        desk.wait_until(lambda: not os.path.exists(desk.question_path()), what="the answer taken")
        self.assertIsNone(p.poll(), desk.output(p)[-2000:])

    def test_selective_sync_paths_open_their_page_at_the_start(self):
        desk = self.desk()
        run_probe("gui-monthly-io", env=desk.env, check=True)  # the probe makes the databases
        with sqlite3.connect(self.confdb(desk, "cfg.db")) as db:
            db.execute("INSERT INTO selsyncincpaths (path) VALUES ('/Docs')")
        p = self.start(desk)
        desk.wait_until(lambda: [w for w in self.panels(desk) if w["visible"]], what="the preferences window")
        (panel,) = self.panels(desk)
        self.assertEqual(PAGES.index("ID_PANEL_SELSYNC"), desk.find(NOTEBOOK, [panel])["selection"])
        self.assertIsNone(p.poll())

    def test_no_paths_no_window(self):
        desk = self.desk()
        p = self.start(desk)
        self.wait_icon(desk, p, lambda s: s["timers"] == RUNNING, "the running timers")
        self.assertEqual([], self.panels(desk))


class FromTheWindowTest(TrayPanelCase):
    def test_black_and_white_icon(self):
        desk = self.desk()
        p = self.start(desk)
        self.wait_icon(desk, p, lambda s: s["image"] == "color-done.png", "the colour image")
        self.open_panel(desk)
        desk.click(BWICON)
        desk.wait_until(lambda: desk.find(BWICON, self.panels(desk))["checked"] == 1, what="the box ticked")
        self.wait_icon(desk, p, lambda s: s["image"] == "bw-done.png" and s["alternate"] == "bw-done.png",
                       "the black and white image")

    def test_error_report_stops_worker_and_menu(self):
        # No service at that address: the report fails at once, after the
        # worker came back.
        desk = self.desk(OVERRIDE_uploadbaseurl="https://127.0.0.1:9/upload.fcgi?command=")
        p = self.start(desk)
        self.wait_icon(desk, p, lambda s: s["timers"] == RUNNING, "the running timers")
        (worker,) = self.running(desk, WORKER)
        self.open_panel(desk)
        desk.click(SEND_ERROR)
        q = desk.question()["modal"]
        self.assertEqual(("Send Error", "Could not send the error report."), (q["title"], q["msg"]))
        self.assertFalse(alive(worker["pid"]))
        self.assertEqual(2, len(self.of(desk, WORKER)), "no new worker")
        (new,) = self.running(desk, WORKER)
        log = self.logtext(desk)
        off, on = log.find("the tray menu is off"), log.find("the tray menu is on")
        started = log.find("started the worker `", log.find("the tray menu is off"))
        self.assertTrue(0 <= off < started < on, "the menu goes off, the worker starts, the menu comes back:\n"
                        + "\n".join(line for line in log.splitlines() if "worker" in line or "tray menu" in line))
        desk.answer("ok")
        desk.wait_until(lambda: not os.path.exists(desk.question_path()), what="the answer taken")
        self.assertNotEqual("null", desk.hook("menu"))
        self.assertTrue(alive(new["pid"]))

    def test_error_report_while_paused_starts_no_worker(self):
        desk = self.desk(OVERRIDE_uploadbaseurl="https://127.0.0.1:9/upload.fcgi?command=")
        p = self.start(desk)
        self.wait_icon(desk, p, lambda s: s["timers"] == RUNNING, "the running timers")
        self.command(desk, "icon.pause")
        desk.wait_until(lambda: not self.running(desk, WORKER), what="the worker's end")
        self.open_panel(desk)
        desk.click(SEND_ERROR)
        q = desk.question()["modal"]
        self.assertEqual("Send Error", q["title"])
        desk.answer("ok")
        desk.wait_until(lambda: not os.path.exists(desk.question_path()), what="the answer taken")
        self.assertEqual(1, len(self.of(desk, WORKER)))
        self.assertNotEqual("null", desk.hook("menu"))


def load_tests(loader, tests, pattern):
    """Only this file's tests (the base classes' run in their own files)."""
    suite = unittest.TestSuite()
    for cls in (PreferencesTest, FromTheWindowTest):
        suite.addTests(cls(n) for n in loader.getTestCaseNames(cls) if n in cls.__dict__)
    return suite


if __name__ == "__main__":
    unittest.main()
