"""The control panel opened as the tray opens it, in zelvo-hookhost
--controlpanel, read with the test hook's dumpall and driven with real
clicks (xdotool): its names and pages, the sync folder and device labels,
one window at a time, and the Options page's switches with what they store
in cfg.db, the warning they ask and the login item they make."""
import os
import sqlite3
import time
import unittest

from desk import HOOKHOST, Desk

CONTROLPANEL, PANEL, NOTEBOOK = 10000, 10001, 10003
OPTIONS, ACCOUNT, NETWORK, ACTIVITY, SELSYNC = 10006, 10005, 10017, 10041, 10016
SHAREFOLDER, SHAREFOLDER_BUTTON = 10018, 10019
AUTOSTART, NOTIFICATIONS, BWICON, OVERLAY, AUTOUPGRADE, SENDLOGS = 10045, 10046, 10042, 10002, 10069, 10040
SEND_ERROR = 10048
STATIC = 5105
# The host's "tray" window.
PREFERENCES, CLOSE_PANEL = 20401, 20402
TITLE = "Zelvo Control Panel"
WARNING_CAPTION = "Diagonistics Enabled"
WARNING = "Enabling this option may expose private metadata. Only enable this option when trouble shooting."
DEVICE_NAME = "Test Box"
DEVICE_ID = "2147483648"


def records(windows):
    for w in windows:
        yield w
        yield from records(w["kids"])


def read_pref(cfgdb, name):
    """A row of cfg.db's prefs, read-only; None when missing."""
    db = sqlite3.connect("file:%s?mode=ro" % cfgdb, uri=True)
    try:
        row = db.execute("SELECT val FROM prefs WHERE name = ?", (name,)).fetchone()
    finally:
        db.close()
    return row[0] if row else None


class ControlPanelCase(unittest.TestCase):
    def open(self, *host_args, **env):
        """The host with its panel opened by a click on "Preferences"."""
        self.folder = None
        desk = Desk(self, OVERRIDE_isready="1", OVERRIDE_devicename=DEVICE_NAME, OVERRIDE_deviceid=DEVICE_ID, **env)
        desk.__enter__()
        self.addCleanup(desk.close)
        self.folder = os.path.join(desk.base, "Zelvo Files")
        os.makedirs(self.folder)
        self.tmp = os.path.join(desk.base, "tmp")
        os.makedirs(self.tmp)
        p = desk.start("--controlpanel", *host_args, program=HOOKHOST, OVERRIDE_sharedfolder=self.folder,
                       TMPDIR=self.tmp)
        desk.wait_until(lambda: "host ready" in desk.output(p) or p.poll() is not None, what="the host's start")
        self.assertIsNone(p.poll(), desk.output(p))
        desk.wait_hook(p)
        self.preferences(desk)
        return desk, p

    def preferences(self, desk):
        desk.click(PREFERENCES)
        desk.window(TITLE)
        desk.wait_until(lambda: self.panel(desk) and self.panel(desk)["visible"], what="the panel on the screen")

    @staticmethod
    def panels(desk):
        return [w for w in desk.dumpall() if w["class"] == "ControlPanel"]

    def panel(self, desk):
        found = self.panels(desk)
        return found[-1] if found else None

    @staticmethod
    def by_id(panel):
        return {w["id"]: w for w in records([panel])}

    @staticmethod
    def cfgdb(desk):
        conf = desk.env["ZELVO_CONF_DIR"]
        found = [os.path.join(conf, d, "cfg.db") for d in sorted(os.listdir(conf))
                 if os.path.exists(os.path.join(conf, d, "cfg.db"))]
        if len(found) != 1:
            raise AssertionError("cfg.db: %r" % found)
        return found[0]

    def pref(self, desk, name):
        return read_pref(self.cfgdb(desk), name)

    def wait_prefs(self, desk, want):
        desk.wait_until(lambda: {k: self.pref(desk, k) for k in want} == want or None,
                        what="prefs %r (saw %r)" % (want, {k: self.pref(desk, k) for k in want}))

    def checked(self, desk, wid):
        return self.by_id(self.panel(desk))[wid]["checked"]

    def click_box(self, desk, wid):
        """A real click on a check box; waits until it shows the other state."""
        before = self.checked(desk, wid)
        desk.click(wid)
        desk.wait_until(lambda: self.checked(desk, wid) != before, what="check box %d toggled" % wid)
        return 1 - before


class WindowTest(ControlPanelCase):
    def test_names_pages_and_labels(self):
        desk, p = self.open()
        panel = self.panel(desk)
        self.assertEqual(("ControlPanel", "ID_CONTROLPANEL", TITLE), (panel["class"], panel["name"], panel["label"]))
        w = self.by_id(panel)
        notebook = w[NOTEBOOK]
        self.assertEqual("ID_NOTEBOOK", notebook["name"])
        self.assertEqual(["ID_PANEL_OPTIONS", "ID_PANEL_ACCOUNT", "ID_PANEL_NETWORK", "ID_PANEL_ACTIVITY",
                          "ID_PANEL_SELSYNC"], [k["name"] for k in notebook["kids"]])
        self.assertEqual(0, notebook["selection"], "no remembered page: the first")
        self.assertEqual(self.folder, w[SHAREFOLDER]["value"])
        labels = [k["label"] for k in w[OPTIONS]["kids"] if k["id"] == STATIC]
        self.assertIn(DEVICE_NAME + " (" + DEVICE_ID + ")", labels)
        for wid, name in ((AUTOSTART, "ID_AUOTSTART_CHECKBOX"), (OVERLAY, "ID_ICONOVERLAY_CHECKBOX"),
                          (SEND_ERROR, "ID_SEND_ERROR")):
            self.assertEqual((name, 1), (w[wid]["name"], w[wid]["visible"]))
        # Centred on the screen (1280 x 1024), not on its hidden 1 x 1 parent.
        x, y, h, wd = panel["pos"]
        self.assertLess(abs(x + wd // 2 - 640), 40, panel["pos"])
        self.assertLess(abs(y + h // 2 - 512), 60, panel["pos"])

        # The sync folder field takes no typing.
        desk.click(SHAREFOLDER)
        desk.key("End", "x", "y", "z", window=desk.window(TITLE))
        desk.click(PREFERENCES)  # a round trip through the toolkit's queue
        desk.wait_until(lambda: "owner: raise panel" in desk.output(p), what="the raise")
        self.assertEqual(self.folder, self.by_id(self.panel(desk))[SHAREFOLDER]["value"])
        self.assertEqual(1, len(self.panels(desk)), "Preferences again raises the same window")
        desk.shot("options")

    def test_opens_without_toolkit_complaints_and_its_folder_box_holds_its_controls(self):
        desk, p = self.open()
        w = self.by_id(self.panel(desk))
        box = next(k for k in w[OPTIONS]["kids"] if k["class"] == "wxStaticBox")
        bx, by, bh, bw = box["pos"]
        for wid in (SHAREFOLDER, SHAREFOLDER_BUTTON):
            with self.subTest(control=w[wid]["name"]):
                x, y, h, wd = w[wid]["pos"]
                # Clear of the box's frame on every side (the label sits on
                # its top line).
                self.assertTrue(bx + 2 <= x and x + wd <= bx + bw - 2 and by + 2 <= y and y + h <= by + bh - 2,
                                "%r in the box %r" % (w[wid]["pos"], box["pos"]))
        # Every page sized before the toolkit first places it: no opening
        # writes GTK's warnings about negative sizes.
        desk.click(CLOSE_PANEL)
        desk.wait_until(lambda: not self.panels(desk), what="the panel gone")
        self.preferences(desk)
        desk.shot("reopened")
        problems = [line for line in desk.output(p).splitlines() if "Gtk-WARNING" in line or "Gtk-CRITICAL" in line]
        self.assertEqual([], problems)

    def test_closed_and_opened_again_reads_the_values_then_stored(self):
        desk, p = self.open()
        before = {wid: self.checked(desk, wid) for wid in (NOTIFICATIONS, BWICON)}
        self.assertEqual(before[NOTIFICATIONS], int(self.pref(desk, "shownotifications")))
        self.assertEqual(before[BWICON], int(self.pref(desk, "bwmenuicon")))
        for wid in before:
            # The options reload goes by a stamp in whole seconds: a second
            # change within the same second would not be reloaded.
            t0 = int(time.time())
            desk.wait_until(lambda: int(time.time()) > t0, what="the next second")
            self.click_box(desk, wid)
        self.wait_prefs(desk, {"shownotifications": str(1 - before[NOTIFICATIONS]),
                               "bwmenuicon": str(1 - before[BWICON])})
        desk.click(CLOSE_PANEL)
        desk.wait_until(lambda: "owner: closed" in desk.output(p) and not self.panels(desk), what="the panel gone")
        self.preferences(desk)
        self.assertEqual(2, desk.output(p).count("owner: new panel"))
        self.assertEqual({wid: 1 - v for wid, v in before.items()},
                         {wid: self.checked(desk, wid) for wid in before})


class OptionsTest(ControlPanelCase):
    def test_report_errors_stores_three_prefs_and_warns_each_time(self):
        desk, p = self.open()
        self.assertEqual(0, self.checked(desk, SENDLOGS))
        for round_ in range(2):
            with self.subTest(round=round_):
                desk.click(SENDLOGS)
                q = desk.question()["modal"]
                self.assertEqual((WARNING_CAPTION, WARNING, ["ok"]), (q["title"], q["msg"], q["styledesc"]))
                self.wait_prefs(desk, {"logtoserver": "1", "verbose": "2", "watchshowpath": "1"})
                desk.answer("ok")
                desk.wait_until(lambda: not os.path.exists(desk.question_path())
                                and self.checked(desk, SENDLOGS) == 1, what="the answer taken")
                desk.click(SENDLOGS)
                self.wait_prefs(desk, {"logtoserver": "0", "verbose": "0", "watchshowpath": "0"})
                self.assertFalse(os.path.exists(desk.question_path()), "unticking asks nothing")

    def test_switches_store_their_prefs_with_a_new_stamp(self):
        desk, p = self.open()
        for wid, pref in ((NOTIFICATIONS, "shownotifications"), (BWICON, "bwmenuicon"),
                          (AUTOUPGRADE, "autoupgrade"), (OVERLAY, "showiconoverlay")):
            for _ in range(2):
                with self.subTest(pref=pref):
                    t0 = int(time.time())
                    now = self.click_box(desk, wid)
                    self.wait_prefs(desk, {pref: str(now)})
                    self.assertGreaterEqual(int(self.pref(desk, "updatetime")), t0)
        self.assertIn("overlay badges: kept in the overlay files for a file-manager extension", self.log(desk))

    def log(self, desk):
        text = ""
        for name in os.listdir(desk.env["ZELVO_LOG_DIR"]):
            if name.endswith(".log"):
                with open(os.path.join(desk.env["ZELVO_LOG_DIR"], name), errors="replace") as f:
                    text += f.read()
        return text

    def test_run_when_started_makes_and_removes_the_login_item(self):
        desk, p = self.open()
        entry = os.path.join(desk.env["XDG_CONFIG_HOME"], "autostart", "zelvo.desktop")
        self.assertEqual(0, self.checked(desk, AUTOSTART))
        self.assertFalse(os.path.exists(entry))
        self.assertEqual(1, self.click_box(desk, AUTOSTART))
        desk.wait_until(lambda: os.path.exists(entry), what="the login item")
        self.assertEqual(0, self.click_box(desk, AUTOSTART))
        desk.wait_until(lambda: not os.path.exists(entry), what="the login item removed")
        # A window built while the item exists shows the box ticked.
        self.click_box(desk, AUTOSTART)
        desk.wait_until(lambda: os.path.exists(entry), what="the login item")
        desk.click(CLOSE_PANEL)
        desk.wait_until(lambda: not self.panels(desk), what="the panel gone")
        self.preferences(desk)
        self.assertEqual(1, self.checked(desk, AUTOSTART))

    def test_send_now_is_a_link_that_opens_nothing(self):
        # No service at that address: the upload fails at once, and the
        # page says so once the worker is back and the menu on again.
        desk, p = self.open("--controlpanel=worker", OVERRIDE_uploadbaseurl="https://127.0.0.1:9/upload.fcgi?command=")
        desk.click(SEND_ERROR)
        desk.wait_until(lambda: "owner: enable 1" in desk.output(p), what="the report's end")
        calls = [line for line in desk.output(p).splitlines() if line.startswith("owner: ")]
        self.assertEqual(["owner: new panel", "owner: running 1", "owner: kill 0", "owner: enable 0", "owner: spawn",
                          "owner: enable 1"], calls)
        q = desk.question()["modal"]
        self.assertEqual(("Send Error", "Could not send the error report.", ["ok"]),
                         (q["title"], q["msg"], q["styledesc"]))
        desk.answer("ok")
        desk.wait_until(lambda: not os.path.exists(desk.question_path()), what="the answer taken")
        self.assertEqual([], desk.opened(), "no browser for the link")


if __name__ == "__main__":
    unittest.main()
