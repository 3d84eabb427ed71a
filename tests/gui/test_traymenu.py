"""The tray menu of a configured tray program on a test desktop (the stand-in
worker, the fake desktop services): the menu in each state as the hook's
"menu" command reports it, its lines from the progress block, the recent
files and the commands chosen through "menu.select", "Help", and the menu
open on the X11 tray's icon ("menu.open") as the state changes under it."""
import json
import os
import signal
import sys
import time
import unittest

import standin
from desk import BUILD, Desk, HERE

sys.path.insert(0, os.path.join(os.path.dirname(HERE), "py"))
from proberun import run_probe  # noqa: E402

FAKEWORKER = os.path.join(HERE, "fakeworker.py")
BIN = os.path.join(BUILD, "bin")

HEAD = ["Open Zelvo Folder", "Go to Zelvo Web Panel", "Recently Fetched Files>[(Empty)]", "Events", "-"]
TAIL = ["-", "Preferences", "Help", "Get More Space", "-", "Quit Zelvo"]
RUNNING_IDLE = HEAD + ["(In Sync)*", "-", "Pause Zelvo"] + TAIL
PAUSED = HEAD + ["Resume Zelvo"] + TAIL


def compact(items):
    """The menu in short: "-" for a separator, "(label)" for a disabled item,
    a "*" after an item with an image, "label>[...]" for a submenu."""
    out = []
    for it in items:
        if it["kind"] == "separator":
            out.append("-")
            continue
        s = it["label"] if it["enabled"] else f"({it['label']})"
        if it["bitmap"]:
            s += "*"
        if it["kind"] == "submenu":
            s += ">[" + ", ".join(compact(it["items"])) + "]"
        out.append(s)
    return out


def ids(items):
    return {it["label"]: it["id"] for it in items if it["kind"] != "separator"}


class TrayMenuCase(unittest.TestCase):
    def desk(self, **env):
        desk = Desk(self, tray=True, OVERRIDE_isready="1",
                    OVERRIDE_helpercmd=os.path.relpath(FAKEWORKER, BIN), **env)
        desk.__enter__()
        self.addCleanup(desk.close)
        desk.sync = os.path.join(desk.base, "Zelvo")
        desk.env["OVERRIDE_sharedfolder"] = desk.sync
        os.makedirs(desk.sync)
        desk.logdir = desk.env["ZELVO_LOG_DIR"]
        self.addCleanup(self.kill_records, desk)
        return desk

    @staticmethod
    def records(desk):
        return standin.records(desk.logdir)

    def kill_records(self, desk):
        standin.kill_all(desk.logdir)

    def start(self, desk):
        p = desk.start("--debug=1")
        self.addCleanup(desk.end, p)
        desk.wait_hook(p)
        # Running: the worker-check timer runs.
        desk.wait_until(lambda: self.state(desk, p) and "worker" in self.state(desk, p)["timers"],
                        what="the running worker")
        return p

    def settle(self, desk):
        """Once the worker's start is over: the icon no longer turns."""
        return self.wait_menu(desk, lambda m: "(In Sync)*" in m or "Resume Zelvo" in m, "a settled icon")

    def state(self, desk, p):
        if p.poll() is not None:
            self.fail(f"the tray ended ({p.returncode}): {desk.output(p)[-2000:]}")
        r = desk.hook("icon")
        return json.loads(r) if r.startswith("{") else None

    def menu(self, desk):
        r = desk.hook("menu")
        self.assertTrue(r.startswith("[") or r == "null", r)
        return json.loads(r)

    def wait_menu(self, desk, check, what):
        seen = []

        def ok():
            seen[:] = [self.menu(desk)]
            return check(compact(seen[0]))
        try:
            desk.wait_until(ok, what=what)
        except AssertionError:
            self.fail(f"{what}: the menu is {compact(seen[0]) if seen else None}")
        return seen[0]

    def shm(self, desk, *pairs):
        r = run_probe("shm", "set", *pairs, env=desk.env)
        self.assertEqual(0, r.returncode, r.stderr)

    def opened(self, desk):
        try:
            with open(desk.shim_log) as f:
                return [json.loads(line) for line in f if line.endswith("\n")]
        except FileNotFoundError:
            return []

    # ---- the tests ----

    def test_menu_in_each_state(self):
        desk = self.desk(OVERRIDE_latestversion="2.0.1")
        r = run_probe("opt-set", "numnewevents", "3", env=desk.env)
        self.assertEqual(0, r.returncode, r.stderr)
        self.start(desk)
        self.settle(desk)

        # New events are counted until "Events" is chosen.
        m = self.menu(desk)
        self.assertEqual(HEAD[:3] + ["Events (3 new)"] + RUNNING_IDLE[4:], compact(m))
        self.assertEqual(6021, ids(m)["Events (3 new)"])
        self.assertEqual("OK", desk.hook("menu.select", "6021"))
        self.assertEqual(RUNNING_IDLE, compact(self.menu(desk)))
        r = run_probe("opt-get", "numnewevents", env=desk.env)
        self.assertEqual("0", r.stdout.strip(), r.stderr)

        # The ids of the plain items.
        m = self.menu(desk)
        self.assertEqual({"Open Zelvo Folder": 6000, "Go to Zelvo Web Panel": 6001, "Events": 6021, "In Sync": 6011,
                          "Pause Zelvo": 6005, "Preferences": 6008, "Help": 6015, "Get More Space": 6017,
                          "Quit Zelvo": 6004},
                         {k: v for k, v in ids(m).items() if k != "Recently Fetched Files"})
        self.assertEqual(6999, m[2]["items"][0]["id"])

        # Two delayed items, a copy to the vault, an upgrade that is possible.
        self.shm(desk, "delayed=a\nb\n")
        vault = os.path.join(desk.logdir, "copytovault")
        os.makedirs(vault, exist_ok=True)
        open(os.path.join(vault, "todo"), "w").close()
        open(os.path.join(desk.logdir, "2.0.1-latest.tar.gz"), "w").close()
        want = (HEAD[:3] + ["2 items in Delayed List", "-", "Events", "-", "(In Sync)*", "-", "Pause Zelvo",
                            "Stop Copying to Vault"] + TAIL[:-1] + ["Upgrade to Version 2.0.1", "-", "Quit Zelvo"])
        m = self.menu(desk)
        self.assertEqual(want, compact(m))
        self.assertEqual(6022, ids(m)["2 items in Delayed List"])
        self.assertEqual(6020, ids(m)["Stop Copying to Vault"])
        self.assertEqual(6009, ids(m)["Upgrade to Version 2.0.1"])
        self.shm(desk, "delayed=")
        os.unlink(os.path.join(vault, "todo"))
        os.unlink(os.path.join(desk.logdir, "2.0.1-latest.tar.gz"))
        self.assertEqual(RUNNING_IDLE, compact(self.menu(desk)))

        # Paused: no state line, "Resume".
        for r in self.records(desk):
            if r["argv"][1] == "zelvo-worker.exe":
                os.killpg(r["pid"], signal.SIGKILL)
        self.wait_menu(desk, lambda m: m == PAUSED, "the paused menu")

    def test_lines(self):
        desk = self.desk()
        self.start(desk)
        self.settle(desk)
        state_at = RUNNING_IDLE.index("(In Sync)*")
        cases = [
            # what, progress block, the lines between "Events" and "Pause"
            ("download and upload", ["downtotals.filerem=3", "uptotals.filerem=1"],
             ["(Downloading: 3 files)", "(Uploading: 1 file)"]),
            ("copy to the vault", ["vaulttotals.filerem=2"], ["(Copying: 2 files)"]),
            ("nothing", [], ["(In Sync)*"]),
        ]
        for what, pairs, lines in cases:
            with self.subTest(what):
                self.shm(desk, "downtotals.filerem=0", "uptotals.filerem=0", "vaulttotals.filerem=0", *pairs)
                # The state line follows the icon's status, which the icon's
                # own timer refreshes: wait for it.
                want = RUNNING_IDLE[:state_at] + lines + RUNNING_IDLE[state_at + 1:]
                self.wait_menu(desk, lambda m: m == want, f"the menu with {what}")
        self.shm(desk, "downtotals.filerem=0", "uptotals.filerem=0", "vaulttotals.filerem=0")

        # Activity: the icon turns fast, and with nothing transferring the
        # line reads "Indexing"; with a delayed item it stays "In Sync".
        self.shm(desk, "localdirty=1")
        self.wait_menu(desk, lambda m: "(Indexing)" in m, "the indexing line")
        self.shm(desk, "delayed=a\n")
        self.assertIn("(In Sync)*", compact(self.menu(desk)))
        self.shm(desk, "delayed=", "localdirty=0")
        self.settle(desk)

        # The account's usage, after "Events" and its separator.
        # The block counts bytes; the menu shows GiB.
        gib = 1 << 30
        mib = 1 << 20
        usage_at = HEAD.index("Events") + 2
        for what, usage, limit, line in (
                ("5 GiB", gib, 5 * gib, "(20.0% of 5.0GB used)"),
                ("exactly 90 %", 9216 * mib, 10 * gib, "(90.0% of 10.0GB used)"),
                ("90.1 %", 9226 * mib + 256 * 1024, 10 * gib, "(90.1% of 10.0GB used)*"),
                ("over the limit", 6 * gib, 5 * gib, "(120.0% of 5.0GB used)*")):
            with self.subTest(what):
                self.shm(desk, f"diskusage={usage}", f"disklimit={limit}")
                m = compact(self.menu(desk))
                self.assertEqual(RUNNING_IDLE[:usage_at] + [line, "-"] + RUNNING_IDLE[usage_at:], m)
        self.shm(desk, "diskusage=100", "disklimit=0")
        self.assertEqual(RUNNING_IDLE, compact(self.menu(desk)))

    def test_recent_files_and_commands(self):
        # The opener stays a while, as xdg-open does until its program ends.
        desk = self.desk(OVERRIDE_supporturl="https://help.example.test/", ZELVO_SHIM_SLEEP="15")
        self.start(desk)
        names = ["old.txt", "gone.doc", "archive.tar.gz", "R&D\tnotes", "README"]  # oldest first
        os.makedirs(os.path.join(desk.sync, "sub"))
        for n in names:
            if n != "gone.doc":
                with open(os.path.join(desk.sync, "sub", n), "w") as f:
                    f.write(n)
        pairs = []
        for i, n in enumerate(names):
            pairs += [f"recent[{i}].path=sub/{n}", f"recent[{i}].time={1000 + i}"]
        self.shm(desk, *pairs, f"recentnext={len(names)}")
        m = self.menu(desk)
        sub = m[2]
        self.assertEqual("Recently Fetched Files", sub["label"])
        # Names as they are: no mnemonic, no accelerator.
        self.assertEqual(["README", "R&D notes", "archive.tar.gz", "old.txt", "-", "Clear List"],
                         compact(sub["items"]))
        self.assertEqual([6999, 7000, 7001, 7002, 7089],
                         [it["id"] for it in sub["items"] if it["kind"] != "separator"])

        # A file's folder goes to the opener; an id past the list opens nothing.
        self.assertEqual("OK", desk.hook("menu.select", "7000"))
        desk.wait_until(lambda: ["xdg-open", os.path.join(desk.sync, "sub")] in self.opened(desk),
                        what="the recent file's folder opened")
        self.assertTrue(desk.hook("menu.select", "7003").startswith("ERROR - no enabled menu item"))
        self.assertTrue(desk.hook("menu.select", "6011").startswith("ERROR - no enabled menu item"), "a line")
        self.assertTrue(desk.hook("menu.select", "x").startswith("ERROR"))

        # "Clear List" empties the list.
        self.assertEqual("OK", desk.hook("menu.select", "7089"))
        self.assertEqual(HEAD, compact(self.menu(desk))[:5])

        # The sync folder, and help, open through the opener and return at
        # once although the opener stays.
        before = time.monotonic()
        self.assertEqual("OK", desk.hook("menu.select", "6000"))
        self.assertEqual("OK", desk.hook("menu.select", "6015"))
        self.assertLess(time.monotonic() - before, 10)
        desk.wait_until(lambda: ["xdg-open", desk.sync] in self.opened(desk)
                        and ["xdg-open", "https://help.example.test/"] in self.opened(desk),
                        what="the folder and the help page opened")

    def test_help_offers_a_waiting_upgrade_first(self):
        desk = self.desk(OVERRIDE_supporturl="https://help.example.test/", OVERRIDE_latestversion="2.0.1")
        self.start(desk)
        self.settle(desk)
        package = os.path.join(desk.logdir, "2.0.1-latest.tar.gz")
        help_page = ["xdg-open", "https://help.example.test/"]
        upgrade = ("Upgrade Available", "Version 2.0.1 is available.")
        # (an upgrade waits, the notifications after "Help")
        for waiting, want in ((False, []), (True, [upgrade])):
            with self.subTest(waiting=waiting):
                if waiting:
                    open(package, "w").close()
                    self.wait_menu(desk, lambda m: "Upgrade to Version 2.0.1" in m, "the upgrade offered")
                opened = self.opened(desk).count(help_page)
                self.assertEqual("OK", desk.hook("menu.select", "6015"))
                desk.wait_until(lambda: self.opened(desk).count(help_page) > opened, what="the help page opened")
                # The check comes first: its notification was asked for before
                # the page opened.
                self.assertEqual(want, [(n["summary"], n["body"]) for n in desk.notified()])

    def test_a_failed_upgrade_says_why(self):
        # This build ships no installer: "Upgrade to Version" gets a box that
        # says so, and the tray runs on as before.
        desk = self.desk(OVERRIDE_latestversion="2.0.1")
        p = self.start(desk)
        self.settle(desk)
        open(os.path.join(desk.logdir, "2.0.1-latest.tar.gz"), "w").close()
        m = self.wait_menu(desk, lambda m: "Upgrade to Version 2.0.1" in m, "the upgrade offered")
        timers = self.state(desk, p)["timers"]
        self.assertEqual("OK", desk.hook("menu.select", str(ids(m)["Upgrade to Version 2.0.1"])))
        q = desk.question()["modal"]
        script = os.path.join(BIN, "reinstall_apple.sh")
        self.assertEqual(("Upgrade Error", f"The installer could not be started.__The file {script} is missing.",
                          ["ok"]), (q["title"], q["msg"], q["styledesc"]))
        # A word the hook does not know: the box shows for real; Return is OK.
        desk.answer("show")
        wid = desk.window(q["title"])
        desk.wait_until(lambda: wid in desk.shown(), what="the box on the screen")
        desk.shot("upgrade-error")
        desk.key("Return", window=wid)
        desk.wait_until(lambda: not os.path.exists(desk.question_path()), what="the box closed")
        self.assertEqual(timers, self.state(desk, p)["timers"])
        self.assertIn("Upgrade to Version 2.0.1", compact(self.menu(desk)))

    def test_authentication_menu(self):
        desk = self.desk(OVERRIDE_suspension="8")
        self.start(desk)
        m = self.menu(desk)
        self.assertEqual(["Open Zelvo Folder", "Authenticate this device", "-"], compact(m)[:3])
        self.assertEqual(6002, m[1]["id"])
        rest = compact(m)[3:]
        self.assertIn(rest, (["(In Sync)*", "-", "Pause Zelvo"] + TAIL, ["Resume Zelvo"] + TAIL))



class TrayClickCase(TrayMenuCase):
    # Runs only its own test: the others are TrayMenuCase's.
    test_menu_in_each_state = test_lines = test_recent_files_and_commands = test_authentication_menu = None
    test_help_offers_a_waiting_upgrade_first = test_a_failed_upgrade_says_why = None

    def icon_geometry(self, desk, before):
        """Where the tray icon's window is: the small window shown since before."""
        icons = []

        def icon_window():
            icons[:] = [w for w in set(desk.shown()) - before if desk.geometry(w)[3] <= 64]
            return icons
        desk.wait_until(icon_window, what="the tray icon's window")
        return desk.geometry(icons[0])

    def test_each_click_opens_one_menu(self):
        desk = self.desk()
        before = set(desk.shown())
        self.start(desk)
        self.settle(desk)
        x, y, w, h = self.icon_geometry(desk, before)
        for button in ("1", "3"):
            with self.subTest(button=button):
                desk._x("xdotool", "mousemove", "--sync", str(x + w // 2), str(y + h // 2), "click", button)
                menus = []

                def menu_shown():
                    menus[:] = self.popup_menus(desk)
                    return menus
                desk.wait_until(menu_shown, what="the menu window")
                self.assertEqual(1, len(menus), "more than one menu window")
                desk.shot(f"menu-button{button}")
                desk.key("Escape")
                desk.wait_until(lambda: not self.popup_menus(desk), what="the menu closed")
                # Whatever the click still had to deliver is delivered before
                # the hook answers: no second menu followed the first.
                desk.hook("icon")
                self.assertEqual([], self.popup_menus(desk), "a second menu opened")

    def test_an_open_menu_follows_the_state_without_a_tooltip(self):
        desk = self.desk()
        before = set(desk.shown())
        self.start(desk)
        self.settle(desk)
        # Busy: the icon turns fast and the state line reads "Indexing".
        self.shm(desk, "localdirty=1")
        self.wait_menu(desk, lambda m: "(Indexing)" in m, "the indexing line")
        x, y, w, h = self.icon_geometry(desk, before)
        self.assertEqual("null", desk.hook("menu.open"))
        desk._x("xdotool", "mousemove", "--sync", str(x + w // 2), str(y + h // 2), "click", "1")
        desk.wait_until(lambda: self.popup_menus(desk), what="the menu window")

        def open_menu():
            r = desk.hook("menu.open")
            return compact(json.loads(r)) if r.startswith("[") else []
        desk.wait_until(lambda: "(Indexing)" in open_menu(), what="the open menu with its indexing line")
        # In sync while the menu stays open: its line follows within a
        # second or two, the rest of the menu as it was.
        self.shm(desk, "localdirty=0")
        desk.wait_until(lambda: "(In Sync)*" in open_menu(), what="the open menu's line in sync")
        self.assertEqual(RUNNING_IDLE, open_menu())
        desk.shot("open-menu-in-sync")
        # The icon changed under the open menu; no tooltip came over it.
        self.assertEqual([], self.windows_of_type(desk, "_NET_WM_WINDOW_TYPE_TOOLTIP"))
        desk.key("Escape")
        desk.wait_until(lambda: not self.popup_menus(desk), what="the menu closed")
        self.assertEqual("null", desk.hook("menu.open"))

    @staticmethod
    def windows_of_type(desk, kind):
        """The visible windows of that _NET_WM_WINDOW_TYPE."""
        out = []
        for wid in desk.shown():
            if kind in desk._x("xprop", "-id", str(wid), "_NET_WM_WINDOW_TYPE", check=False):
                out.append(wid)
        return out

    @staticmethod
    def popup_menus(desk):
        """The visible windows of the pop-up menu type."""
        out = []
        for wid in desk.shown():
            kind = desk._x("xprop", "-id", str(wid), "_NET_WM_WINDOW_TYPE", check=False)
            if "_NET_WM_WINDOW_TYPE_POPUP_MENU" in kind:
                out.append(wid)
        return out


if __name__ == "__main__":
    unittest.main()
