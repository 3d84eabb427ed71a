"""The tray program's status item on desktops that show StatusNotifierItems:
the backend it chooses, the item it registers with the watcher (the fake one
of fakedesk.py), the item's properties and signals and its exported menu,
read over the session bus as a desktop's host reads them."""
import json
import os
import re
import signal
import subprocess
import sys
import time
import unittest

import dbus

import standin
from desk import BUILD, Desk, HERE, WAIT_LIMIT

sys.path.insert(0, os.path.join(os.path.dirname(HERE), "py"))
from proberun import run_probe  # noqa: E402

FAKEWORKER = os.path.join(HERE, "fakeworker.py")
BIN = os.path.join(BUILD, "bin")
VERSION_TIP = "Zelvo (1.3.14)"
SNI = "org.kde.StatusNotifierItem"
DBUSMENU = "com.canonical.dbusmenu"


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
        return standin.records(desk.env["ZELVO_LOG_DIR"])

    def kill_stand_ins(self, desk):
        standin.kill_all(desk.env["ZELVO_LOG_DIR"])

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

    @staticmethod
    def menu_layout(desk, item):
        """The exported menu's root node, (id, properties, children), as
        com.canonical.dbusmenu's GetLayout gives it."""
        bus = dbus.bus.BusConnection(desk.env["DBUS_SESSION_BUS_ADDRESS"])
        try:
            path = bus.get_object(item[0], item[1]).Get(SNI, "Menu", dbus_interface=dbus.PROPERTIES_IFACE,
                                                         timeout=30)
            _, root = bus.get_object(item[0], path).GetLayout(0, -1, [], dbus_interface=DBUSMENU, timeout=30)
            return root
        finally:
            bus.close()

    @staticmethod
    def menu_event(desk, item, node_id):
        """A click on the exported menu's item node_id, as a host sends it."""
        bus = dbus.bus.BusConnection(desk.env["DBUS_SESSION_BUS_ADDRESS"])
        try:
            path = bus.get_object(item[0], item[1]).Get(SNI, "Menu", dbus_interface=dbus.PROPERTIES_IFACE,
                                                         timeout=30)
            bus.get_object(item[0], path).Event(dbus.Int32(node_id), "clicked", dbus.Int32(0, variant_level=1),
                                                dbus.UInt32(0), dbus_interface=DBUSMENU, timeout=30)
        finally:
            bus.close()

    def exported(self, desk, item):
        """The exported menu in short (see shape_of_hook), with each item's
        node id by its short form."""
        ids = {}

        def walk(node):
            out = []
            for child in node[2]:
                node_id, props, _ = child
                if not props.get("visible", True):
                    continue
                if props.get("type") == "separator":
                    out.append("-")
                    continue
                # A host shows "_x" as x (a mnemonic) and "__" as "_".
                s = re.sub(r"_(.?)", lambda m: m.group(1), str(props.get("label", "")))
                if not props.get("enabled", True):
                    s = f"({s})"
                ids[s] = int(node_id)
                if props.get("children-display") == "submenu":
                    s += ">[" + ", ".join(walk(child)) + "]"
                out.append(s)
            return out
        return walk(self.menu_layout(desk, item)), ids

    @staticmethod
    def shape_of_hook(items):
        """The hook's menu in short: "-" a separator, "(label)" a disabled
        item, "label>[...]" a submenu; no menu at all is an empty one."""
        out = []
        for it in items or []:
            if it["kind"] == "separator":
                out.append("-")
                continue
            s = it["label"] if it["enabled"] else f"({it['label']})"
            if it["kind"] == "submenu":
                s += ">[" + ", ".join(StatusItemCase.shape_of_hook(it["items"])) + "]"
            out.append(s)
        return out

    def hook_menu(self, desk):
        r = desk.hook("menu")
        self.assertTrue(r.startswith("[") or r == "null", r)
        return self.shape_of_hook(json.loads(r))

    def wait_same_menu(self, desk, item, what, check=lambda m: True):
        """Waits until the hook's menu passes check and the exported menu
        equals it; the exported menu's node ids by label."""
        seen = []

        def same():
            hook = self.hook_menu(desk)
            got, ids = self.exported(desk, item)
            seen[:] = [hook, got]
            return check(hook) and hook == got and [ids]
        try:
            return desk.wait_until(same, what=what)[0]
        except AssertionError:
            self.fail(f"{what}: the hook's menu is {seen[0] if seen else None}, "
                      f"the exported one {seen[1] if seen else None}")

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

    def test_no_system_tray_is_said_and_a_later_one_is_taken(self):
        # No tray at the start: the user is told where they look (a
        # notification, standard error) and the program runs on; the tray
        # that starts later gets the icon, on either path.
        for path in ("xembed", "appindicator"):
            with self.subTest(path=path):
                desk = self.desk(tray=False, watcher=False)
                p = self.start(desk)
                self.assertEqual("none", desk.hook("statusitem"))
                notes = desk.wait_until(lambda: [n for n in desk.notified() if "no system tray" in n["body"]],
                                        what="the notification")
                self.assertEqual(1, len(notes), desk.notified())
                self.assertIn("zelvo-taskbar: no system tray was found", desk.output(p))
                self.assertIsNone(p.poll())
                if path == "xembed":
                    desk._start_tray()
                else:
                    desk.watcher, desk.notifications = True, False
                    desk._start_notifications()
                desk.wait_until(lambda: desk.hook("statusitem") == path, what=f"the {path} backend")
                self.assertIn(f"status item: {path} (a system tray appeared)", desk.output(p))
                if path == "xembed":
                    # The toolkit's icon docks: its window is inside trayer's panel.
                    panel = desk._x("xdotool", "search", "--classname", "^panel$").split()[0]
                    desk.wait_until(lambda: '"zelvo-taskbar.exe"' in desk._x("xwininfo", "-tree", "-id", panel),
                                    what="the icon in the tray")
                    self.assertEqual(2, self.panel_children(desk), "trayer's own window and the icon")
                else:
                    item = self.item(desk)
                    self.wait_prop(desk, item, "IconName", "color-done")
                    self.wait_prop(desk, item, "Title", VERSION_TIP)
                # Told once only.
                self.assertEqual(1, len([n for n in desk.notified() if "no system tray" in n["body"]]))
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

    def test_exported_menu_is_the_hooks_in_each_state(self):
        # The options are read again every 300 ms; an override file in
        # CACHEDIR takes the place of a stored option.
        desk = self.desk(OVERRIDE_latestversion="2.0.1", ZELVO_TEST_INTERVALS="reload=300")
        cache = os.path.join(desk.base, "overrides")
        os.makedirs(cache)
        desk.env["CACHEDIR"] = cache
        logdir = desk.env["ZELVO_LOG_DIR"]
        sync = desk.env["OVERRIDE_sharedfolder"]

        def shm(*pairs):
            r = run_probe("shm", "set", *pairs, env=desk.env)
            self.assertEqual(0, r.returncode, r.stderr)

        def option(name, value):
            # Stored as another process stores it: with a new stamp.
            for n, v in ((name, value), ("updatetime", str(int(time.time()) + option.stamp))):
                r = run_probe("opt-set", n, v, env=desk.env)
                self.assertEqual(0, r.returncode, r.stderr)
            option.stamp += 1
        option.stamp = 1000

        option("numnewevents", "3")
        p = self.start(desk)
        item = self.item(desk)

        # Running: each state of the menu, as the hook sees it and exported.
        vault = os.path.join(logdir, "copytovault")
        os.makedirs(vault)
        os.makedirs(os.path.join(sync, "sub"))
        for n in ("a_b.txt", "c.txt"):
            open(os.path.join(sync, "sub", n), "w").close()
        gib = 1 << 30
        states = [
            # what, shared-memory pairs, files made, a label the hook's menu shows then
            ("in sync, new events", [], [], "Events (3 new)"),
            ("transfers", ["downtotals.filerem=3", "uptotals.filerem=1"], [], "(Uploading: 1 file)"),
            ("delayed items, a vault copy, an upgrade", ["delayed=a\nb\n"],
             [os.path.join(vault, "todo"), os.path.join(logdir, "2.0.1-latest.tar.gz")],
             "Upgrade to Version 2.0.1"),
            ("usage over 90 %", [f"diskusage={6 * gib}", f"disklimit={5 * gib}"], [], "(120.0% of 5.0GB used)"),
            ("recent files", ["recent[0].path=sub/a_b.txt", "recent[0].time=1000",
                              "recent[1].path=sub/c.txt", "recent[1].time=1001", "recentnext=2"], [],
             "Recently Fetched Files>[c.txt, a_b.txt, -, Clear List]"),
        ]
        reset = ["downtotals.filerem=0", "uptotals.filerem=0", "delayed=", "diskusage=100", "disklimit=0"]
        for what, pairs, files, label in states:
            with self.subTest(what):
                shm(*reset, *pairs)
                for f in files:
                    open(f, "w").close()
                self.wait_same_menu(desk, item, what, lambda m: label in m)
                for f in files:
                    os.unlink(f)
        shm(*reset)

        # "Pause Zelvo" chosen in the exported menu pauses, once.
        _, ids = self.exported(desk, item)
        self.menu_event(desk, item, ids["Pause Zelvo"])
        ids = self.wait_same_menu(desk, item, "paused", lambda m: "Resume Zelvo" in m and "Pause Zelvo" not in m)
        # Another command after it: once that is done, a second delivery of
        # the first would be too.
        self.menu_event(desk, item, ids["Events (3 new)"])
        self.wait_same_menu(desk, item, "events seen", lambda m: "Events" in m)
        self.assertEqual(1, desk.output(p).count("sync paused"), desk.output(p)[-3000:])

        # Not set up (the device detached): only the way out.
        with open(os.path.join(cache, "isready.override"), "w") as f:
            f.write("0\n")
        option("isready", "0")
        self.wait_same_menu(desk, item, "not set up", lambda m: m == ["Quit Zelvo"])

        # The icon disabled: an empty menu; enabled again, the menu is back.
        self.assertEqual("OK", desk.hook("icon.enable", "0"))
        self.wait_same_menu(desk, item, "disabled", lambda m: m == [])
        self.assertEqual("OK", desk.hook("icon.enable", "1"))
        self.wait_same_menu(desk, item, "enabled again", lambda m: m == ["Quit Zelvo"])
        # One registration through all of it.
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
