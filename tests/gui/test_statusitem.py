"""The tray program's status item on desktops that show StatusNotifierItems:
the backend it chooses, the item it registers with the watcher (the fake one
of fakedesk.py), the item's properties and signals and its exported menu,
read over the session bus as a desktop's host reads them."""
import json
import os
import re
import signal
import subprocess
import time
import unittest

from desk import BUILD, Desk, HERE, WAIT_LIMIT

FAKEWORKER = os.path.join(HERE, "fakeworker.py")
BIN = os.path.join(BUILD, "bin")
VERSION_TIP = "Zelvo (1.3.14)"
SNI = "org.kde.StatusNotifierItem"


class StatusItemCase(unittest.TestCase):
    def desk(self, tray=True, watcher=True, **env):
        desk = Desk(self, tray=tray, watcher=watcher, OVERRIDE_isready="1",
                    OVERRIDE_helpercmd=os.path.relpath(FAKEWORKER, BIN), **env)
        desk.__enter__()
        self.addCleanup(desk.close)
        desk.env["OVERRIDE_sharedfolder"] = os.path.join(desk.base, "Zelvo")
        os.makedirs(desk.env["OVERRIDE_sharedfolder"])
        self.addCleanup(self.kill_stand_ins, desk)
        return desk

    @staticmethod
    def stand_ins(desk):
        try:
            with open(os.path.join(desk.env["ZELVO_LOG_DIR"], "fakeworker.jsonl")) as f:
                return [json.loads(line) for line in f if line.endswith("\n")]
        except FileNotFoundError:
            return []

    def kill_stand_ins(self, desk):
        for r in self.stand_ins(desk):
            try:
                os.kill(r["pid"], signal.SIGKILL)
            except ProcessLookupError:
                pass

    def start(self, desk):
        p = desk.start("--debug=1")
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

    # ---- the bus, as a host reads it ----

    @staticmethod
    def gdbus(desk, *args):
        r = subprocess.run(["gdbus", "call", "--session", "--timeout", "30", *args], env=desk.env,
                           capture_output=True, text=True, timeout=WAIT_LIMIT)
        return r.stdout.strip() if r.returncode == 0 else f"<gdbus failed: {r.stderr.strip()}>"

    def item(self, desk):
        """(bus name, object path) of the one registered item."""
        desk.wait_until(lambda: desk.registered(), what="the item's registration")
        reg = desk.registered()[0]
        service = reg["service"]
        return (reg["sender"], service) if service.startswith("/") else (service, "/StatusNotifierItem")

    def prop(self, desk, item, name):
        out = self.gdbus(desk, "-d", item[0], "-o", item[1], "-m", "org.freedesktop.DBus.Properties.Get", SNI, name)
        m = re.fullmatch(r"\(<(?:objectpath )?'(.*)'>,\)", out or "")
        return m.group(1) if m else out

    def layout(self, desk, item):
        menu = self.prop(desk, item, "Menu")
        return self.gdbus(desk, "-d", item[0], "-o", menu, "-m", "com.canonical.dbusmenu.GetLayout",
                          "0", "int32 -1", "@as []")

    def wait_prop(self, desk, item, name, want):
        seen = []

        def ok():
            seen[:] = [self.prop(desk, item, name)]
            return seen[0] == want
        try:
            desk.wait_until(ok, what=f"{name} {want}")
        except AssertionError:
            self.fail(f"{name} is {seen}, not {want!r}")

    def panel_children(self, desk):
        """The windows docked in trayer's panel."""
        wid = desk._x("xdotool", "search", "--classname", "^panel$").split()[0]
        tree = desk._x("xwininfo", "-tree", "-id", wid)
        m = re.search(r"(\d+) child", tree)
        return int(m.group(1)) if m else 0

    # ---- the tests ----

    def test_backend_follows_the_desktop(self):
        for watcher, tray, backend in ((True, True, "appindicator"), (False, True, "xembed"),
                                       (False, False, "none"), (True, False, "appindicator")):
            with self.subTest(watcher=watcher, tray=tray):
                desk = self.desk(tray=tray, watcher=watcher)
                before = self.panel_children(desk) if tray else 0
                p = self.start(desk)
                state = desk.wait_until(lambda: (s := self.icon(desk, p))["image"] == "color-done.png" and s,
                                        what="the done image")
                self.assertEqual(backend, state["backend"])
                out = desk.output(p)
                self.assertEqual([backend], re.findall(r"status item: (appindicator|xembed|none)$", out, re.M), out)
                if watcher:
                    item = self.item(desk)
                    self.wait_prop(desk, item, "IconName", "color-done")
                if tray:
                    # The toolkit's own icon docks only without the watcher.
                    want = before + (1 if backend == "xembed" else 0)
                    got = []
                    try:
                        desk.wait_until(lambda: got.append(self.panel_children(desk)) or got[-1] == want,
                                        what="the tray's windows")
                    except AssertionError:
                        self.fail(f"trayer holds {got[-1:]} windows, not {want}")
                    if backend != "xembed":
                        # Not late either: the item showed its image long ago.
                        time.sleep(0.5)
                        self.assertEqual(want, self.panel_children(desk))
                desk.end(p)

    def test_item_properties_and_a_new_icon(self):
        desk = self.desk()
        self.start(desk)
        item = self.item(desk)
        self.wait_prop(desk, item, "IconName", "color-done")
        self.assertEqual(VERSION_TIP, self.prop(desk, item, "Title"))
        self.assertEqual("zelvo-taskbar", self.prop(desk, item, "Id"))
        self.assertEqual("Active", self.prop(desk, item, "Status"))
        self.assertEqual(os.path.realpath(os.path.join(BUILD, "Resources")),
                         os.path.realpath(self.prop(desk, item, "IconThemePath")))
        # The exported menu is the tray's own: its first and last commands.
        layout = self.layout(desk, item)
        self.assertIn("'Open Zelvo Folder'", layout)
        self.assertIn("'Quit Zelvo'", layout)

        # The signals from now on.
        mon_log = os.path.join(desk.base, "monitor.txt")
        with open(mon_log, "w") as out:
            mon = subprocess.Popen(["dbus-monitor", "--session", f"type='signal',interface='{SNI}'"],
                                   env=desk.env, stdout=out, stderr=subprocess.STDOUT)
        self.addCleanup(desk.end, mon)
        desk.wait_until(lambda: os.path.getsize(mon_log) > 0, what="the monitor's start")
        # The worker gone by itself: the broken image, signalled.
        (worker,) = [r for r in self.stand_ins(desk) if r["argv"][1] == "zelvo-worker.exe"]
        os.killpg(worker["pid"], signal.SIGKILL)
        self.wait_prop(desk, item, "IconName", "color-broken")
        def signalled():
            with open(mon_log, errors="replace") as f:
                return "member=NewIcon" in f.read()
        desk.wait_until(signalled, what="the NewIcon signal")
        self.assertEqual(VERSION_TIP, self.prop(desk, item, "Title"))
        # It registered once, through all of it.
        self.assertEqual(1, len(desk.registered()), desk.registered())

    def test_dark_theme_names_the_dark_image(self):
        desk = self.desk(GTK_THEME="Adwaita:dark")
        self.start(desk)
        item = self.item(desk)
        self.wait_prop(desk, item, "IconName", "dark-done")

    def test_a_refused_registration_is_offered_again(self):
        # The watcher refuses the first offer, as a busy desktop's can fail or
        # time out: the item is offered again and registers, with its image.
        desk = self.desk(ZELVO_FAKEDESK_REFUSE="1")
        p = self.start(desk)
        refused = desk.watcher_log + ".refused"
        desk.wait_until(lambda: os.path.exists(refused), what="the refused registration")
        item = self.item(desk)
        self.wait_prop(desk, item, "IconName", "color-done")
        self.assertEqual(1, len(desk.registered()), desk.registered())
        self.assertIn("the watcher has not taken the indicator; offering it again", desk.output(p))


if __name__ == "__main__":
    unittest.main()
