"""The running tray's answers to other processes and to the user: messages
written into the message file (zelvo-probe gui-msg send, the facade's own
writer), clicks on notifications through the fake notification server, the
first-time notifications, and web pages opened through private redirect
files handed to the xdg-open shim.

The service is out of reach here (port 9 refuses at once): every web-panel
address falls back to the login page, which is enough to follow a page to
the desktop's opener. test_traywebpage.py opens pages with the emulator."""
import json
import os
import re
import signal
import stat
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_trayicon_commands as commands  # noqa: E402
from test_trayicon import PAUSED, RUNNING, alive  # noqa: E402
from proberun import run_probe  # noqa: E402

WORKER = "zelvo-worker.exe"
NT_PLAIN, NT_ACTIVATE_DEVICE, NT_MORE_SPACE, NT_UPGRADE, NT_DELAYED, NT_VAULT_REPORT = 0, 2, 3, 5, 6, 7
UNREACHABLE = "https://127.0.0.1:9"
FAIL_URL = UNREACHABLE + "/main/login?autologin=0"
MANUAL_URL = UNREACHABLE + "/login"
ACTIVITY_INDEX = 3
BROWSER_CAPTION = "Failed to open web browser"
BROWSER_TEXT = "Zelvo was unable to open the Web Panel. Please open the Web Panel from your web browser manually."
OPENER_CAPTION = "Cannot open"
OPENER_TEXT = ("Zelvo cannot open folders, files or web pages: the program xdg-open is not installed. "
               "Install the package xdg-utils (for example: sudo apt install xdg-utils) and try again.")
CLICK_TAKEN = "notification clicked: acting on kind"
REFRESH = re.compile(r'<meta http-equiv="refresh" content="0;url=([^"]*)">')


def unescape(text):
    return (text.replace("&quot;", '"').replace("&#39;", "'").replace("&lt;", "<").replace("&gt;", ">")
            .replace("&amp;", "&"))


class TrayCase(commands.CommandsCase):
    def desk(self, sync=True, tray=True, **env):
        env.setdefault("OVERRIDE_taskbaseurl", UNREACHABLE + "/api.php?command=")
        env.setdefault("OVERRIDE_autologinfailurl", FAIL_URL)
        env.setdefault("OVERRIDE_manualloginurl", MANUAL_URL)
        # A page's folder lives long enough for a loaded machine to look at it.
        env.setdefault("ZELVO_TEST_INTERVALS", "redirect=60000")
        return super().desk(sync=sync, tray=tray, **env)

    def send(self, desk, text):
        run_probe("gui-msg", "send", text, env=desk.env, check=True)

    def clicks_taken(self, desk):
        """How many notification clicks the tray has logged."""
        n = 0
        for fn in os.listdir(desk.logdir):
            if fn.endswith(".log") or fn.endswith(".txt"):
                with open(os.path.join(desk.logdir, fn), errors="replace") as f:
                    n += f.read().count(CLICK_TAKEN)
        return n

    def click_notification(self, desk, nid):
        """A click on the notification, waited for until the tray has taken
        it: a notification shown before that is what the click acts on."""
        taken = self.clicks_taken(desk)
        subprocess.run(["dbus-send", "--session", "--type=method_call", "--print-reply", "--dest=org.freedesktop.Notifications",
                        "/org/zelvo/FakeDesk", "org.zelvo.FakeDesk.Invoke", f"uint32:{nid}", "string:default"],
                       env=desk.env, check=True, capture_output=True, timeout=60)
        desk.wait_until(lambda: self.clicks_taken(desk) > taken, what="the click taken")

    def notify(self, desk, title, text, kind):
        """A notification of that kind through the icon's gate: its id at the
        notification server."""
        before = len(desk.notified())
        self.command(desk, "icon.notify", title, text, str(kind))
        desk.wait_until(lambda: len(desk.notified()) > before, what=f"the notification {title!r}")
        return desk.notified()[-1]["id"]

    def wait_opened(self, desk, count):
        desk.wait_until(lambda: len(desk.opened()) >= count, what=f"{count} things opened ({desk.opened()})")
        return desk.opened()[count - 1]

    def redirect_target(self, path):
        """The address a redirect page sends the browser to."""
        with open(path, encoding="utf-8") as f:
            m = REFRESH.search(f.read())
        self.assertIsNotNone(m, path)
        return unescape(m.group(1))

    def assert_private_page(self, desk, argv):
        """One redirect page, alone in a private folder under the log folder."""
        self.assertEqual(2, len(argv), argv)
        path = argv[1]
        self.assertNotIn("#", path)
        folder = os.path.dirname(path)
        self.assertEqual(desk.logdir, os.path.dirname(folder))
        self.assertEqual(0o700, stat.S_IMODE(os.stat(folder).st_mode))
        self.assertEqual(0o600, stat.S_IMODE(os.stat(path).st_mode))
        self.assertEqual(["open.html"], os.listdir(folder))
        return path

    def panels(self, desk):
        return [w for w in desk.dumpall() if w["class"] == "ControlPanel"]


class MessagesTest(TrayCase):
    def test_messages(self):
        desk = self.desk(OVERRIDE_copytovaultmaxmb="100")
        p = self.start(desk)
        self.wait_icon(desk, p, lambda s: s["timers"] == RUNNING, "the running timers")
        todo = os.path.join(desk.logdir, "publinktodo.txt")

        def request(want):
            def check():
                desk.wait_until(lambda: os.path.exists(todo), what="the link request")
                with open(todo) as f:
                    self.assertEqual(want, f.read())
                os.remove(todo)
            return check

        def notice(summary, body, kind=NT_PLAIN):
            def check():
                self.wait_notice(desk, summary, body)
                self.assertEqual(str(kind), desk.hook("icon.lastkind"))
            return check

        def page():
            def check():
                argv = self.wait_opened(desk, len(desk.opened()) + 1)
                self.assertEqual(FAIL_URL, self.redirect_target(self.assert_private_page(desk, argv)))
            return check

        vault_done = "Finished copying /x/y to the Zelvo Vault. Click to see details."
        rows = [
            ("makepublink,5", request("5,Secure")),
            ("makecompatlink,5", request("5,Compat")),
            ("MakePubLink,6", request("6,Secure")),
            ("makepublinkerr", notice("Zelvo Link Error", "A Zelvo Link could not be created at this time")),
            ("copytovault,/a/b", notice("Copy To Vault", "Sending /a/b to the Vault")),
            ("copytovault,/a,b", notice("Copy To Vault", "Sending /a to the Vault")),
            ("copytovaultdisabled,/a/b", notice("Copy To Vault Disabled", "Direct Copy To Vault is disabled.")),
            ("copytovaultskipped,/a/b",
             notice("Copy To Vault Error", "Copy to Zelvo Vault is disabled for items larger than 100MB.")),
            ("copytovaultsuccess,,/x/y", notice("Copy To Vault Completed", vault_done, NT_VAULT_REPORT)),
            ("copytovaultpartial,/x/z",
             notice("Copy To Vault Completed With Errors",
                    "There were some errors copying /x/z to the Zelvo Vault. Click to see details.", NT_VAULT_REPORT)),
            ("showpublinkstatus,403,12,Compat,",
             notice("Zelvo Link Error", "Error: Email verification required to create a link. Please check your "
                                        "email to verify your account.")),
            ("showpublinkstatus,publinkerror,12,Compat,", notice("Zelvo Link Error", "Zelvo Link could not be created.")),
            ("manageshare,7", page()),
            ("managepublink,7", page()),
            ("gotofolder,7", page()),
        ]
        for text, check in rows:
            with self.subTest(text):
                self.send(desk, text)
                check()
                self.assertTrue(self.logged(desk, f"lastmsg='{text}'"))

        # A sync id the facade refuses files no request; its refusal comes
        # back as a message that the next second shows.
        before = len(self.notices(desk, "Zelvo Link Error"))
        self.send(desk, "makepublink,5}")
        self.wait_notice(desk, "Zelvo Link Error", "A Zelvo Link could not be created at this time",
                         count=1 + self.notices(desk, "Zelvo Link Error")[:before].count(
                             ("Zelvo Link Error", "A Zelvo Link could not be created at this time")))
        self.assertFalse(os.path.exists(todo))
        # A page argument the facade refuses opens nothing and says nothing.
        opened = len(desk.opened())
        self.send(desk, "gotofolder,abc")
        desk.wait_until(lambda: self.logged(desk, "lastmsg='gotofolder,abc'"), what="the message taken")
        self.send(desk, "gotofolder,8")
        self.wait_opened(desk, opened + 1)
        self.assertEqual(opened + 1, len(desk.opened()), desk.opened())
        self.assertFalse(os.path.exists(desk.question_path()))

        # A link that came with the status goes to the clipboard as it is.
        link = "https://h/dl/k#p"
        self.send(desk, "showpublinkstatus,publinksuccess,12,Compat," + link)
        self.wait_notice(desk, "Zelvo Link", "Your Zelvo Link has been copied to your clipboard.")
        clip = subprocess.run(["xclip", "-o", "-selection", "clipboard"], env=desk.env, capture_output=True,
                              timeout=60, check=True)
        self.assertEqual(link, clip.stdout.decode())

        # What the tray does not know, or nothing at all.
        self.send(desk, "Q")
        desk.wait_until(lambda: self.logged(desk, "unknown shell action 'Q'"), what="the unknown action")
        count = len(desk.notified())
        self.send(desk, ",,,")
        desk.wait_until(lambda: self.logged(desk, "lastmsg=',,,'"), what="the empty message taken")
        self.assertFalse(self.logged(desk, "unknown shell action ''"))
        self.assertEqual(count, len(desk.notified()))

    def test_old_and_replaced_messages(self):
        desk = self.desk(ZELVO_TEST_INTERVALS="shell=200,redirect=60000")
        p = self.start(desk)
        self.wait_icon(desk, p, lambda s: s["timers"] == RUNNING, "the running timers")
        msg = os.path.join(desk.logdir, "message.txt")
        # Two messages while the tray is held: the file holds the last, and
        # only that one acts.
        os.kill(p.pid, signal.SIGSTOP)
        try:
            self.send(desk, "copytovault,/first")
            self.send(desk, "copytovault,/second")
        finally:
            os.kill(p.pid, signal.SIGCONT)
        self.wait_notice(desk, "Copy To Vault", "Sending /second to the Vault")
        self.assertEqual([("Copy To Vault", "Sending /second to the Vault")], self.notices(desk, "Copy To Vault"))
        # A message a minute old stays where it is and does nothing (aged
        # while the tray is held, so that it never sees it young).
        os.kill(p.pid, signal.SIGSTOP)
        try:
            self.send(desk, "copytovault,/old")
            past = time.time() - 120
            os.utime(msg, (past, past))
        finally:
            os.kill(p.pid, signal.SIGCONT)
        # Ten of the tray's rounds, long enough for it to have looked.
        time.sleep(2)
        self.assertTrue(os.path.exists(msg))
        self.assertFalse(self.logged(desk, "lastmsg='copytovault,/old'"))
        self.assertEqual(1, len(self.notices(desk, "Copy To Vault")))

    def test_worker_messages(self):
        desk = self.desk()
        p = self.start(desk)
        self.wait_icon(desk, p, lambda s: s["timers"] == RUNNING, "the running timers")
        for text in ("stopworker", "STOPWORKER"):
            with self.subTest(text):
                desk.wait_until(lambda: self.running(desk, WORKER), what="a worker")
                (worker,) = self.running(desk, WORKER)
                self.send(desk, text)
                desk.wait_until(lambda: not alive(worker["pid"]), what="the worker's end")
                self.wait_icon(desk, p, lambda s: s["timers"] == PAUSED, "the paused timers")
                self.send(desk, "startworker")
                desk.wait_until(lambda: self.running(desk, WORKER), what="a new worker")
                self.wait_icon(desk, p, lambda s: s["timers"] == RUNNING, "the running timers")

        (worker,) = self.running(desk, WORKER)
        started = len(self.of(desk, WORKER))
        self.send(desk, "restartworker")
        # The last moment the old worker was seen alive comes before its end,
        # and the new one is seen after it starts: their distance is a lower
        # bound of the pause whatever a busy machine delays.
        seen_alive = [time.monotonic()]

        def ended():
            if alive(worker["pid"]):
                seen_alive[0] = time.monotonic()
                return False
            return True
        desk.wait_until(ended, what="the worker's end")
        desk.wait_until(lambda: len(self.of(desk, WORKER)) > started, what="the new worker")
        self.assertGreaterEqual(time.monotonic() - seen_alive[0], 0.9, "the new worker came less than a second later")
        self.assertEqual(1, len(self.running(desk, WORKER)))


class ClicksTest(TrayCase):
    def test_clicks(self):
        desk = self.desk(ZELVO_TEST_INTERVALS="reload=300,redirect=60000")
        report = os.path.join(desk.sync, "Zelvo.Cache", "report")
        os.makedirs(report)
        for name, age in (("zelvo-vault-b.txt", 100), ("zelvo-vault-a.txt", 10), ("zelvo-vault-c.txt", 50)):
            path = os.path.join(report, name)
            with open(path, "w") as f:
                f.write(name)
            os.utime(path, (time.time() - age, time.time() - age))
        p = self.start(desk)
        self.wait_icon(desk, p, lambda s: s["timers"] == RUNNING, "the running timers")

        def page(target):
            def check(opened):
                argv = self.wait_opened(desk, opened + 1)
                self.assertEqual(target, self.redirect_target(self.assert_private_page(desk, argv)))
            return check

        def question(opened):
            q = desk.question()["modal"]
            self.assertEqual("Do you want to upgrade now?", q["msg"])
            desk.answer("no")
            desk.wait_until(lambda: not os.path.exists(desk.question_path()), what="the answer taken")

        def panel(opened):
            desk.wait_until(lambda: self.panels(desk), what="the preferences window")
            (w,) = self.panels(desk)
            notebook = desk.find(10003, [w])
            self.assertEqual(ACTIVITY_INDEX, notebook["selection"])

        def activation(opened):
            argv = self.wait_opened(desk, opened + 1)
            target = self.redirect_target(self.assert_private_page(desk, argv))
            self.assertTrue(target.startswith(MANUAL_URL + "?loc="), target)

        def report_opened(opened):
            argv = self.wait_opened(desk, opened + 1)
            self.assertEqual(["xdg-open", os.path.join(report, "zelvo-vault-a.txt")], argv)

        rows = [  # a plain one first: the next row's effect shows it did nothing
            (NT_PLAIN, None),
            (NT_MORE_SPACE, page(FAIL_URL)),
            (NT_ACTIVATE_DEVICE, activation),
            (NT_UPGRADE, question),
            (NT_DELAYED, panel),
            (NT_VAULT_REPORT, report_opened),
        ]
        for kind, check in rows:
            with self.subTest(kind=kind):
                opened = len(desk.opened())
                nid = self.notify(desk, f"kind {kind}", "text", kind)
                self.click_notification(desk, nid)
                if check:
                    check(opened)
        self.assertEqual(3, len(desk.opened()), "the plain notification opened something")

        # A click on an older notification acts on the kind shown last; so
        # does a click after a notification the option kept back.
        older = self.notify(desk, "plain", "text", NT_PLAIN)
        self.notify(desk, "space", "text", NT_MORE_SPACE)
        self.click_notification(desk, older)
        page(FAIL_URL)(3)
        self.set_prefs(desk, shownotifications=0)
        self.a_reload_passed(desk)
        self.a_reload_passed(desk)
        count = len(desk.notified())
        self.command(desk, "icon.notify", "kept back", "text", str(NT_VAULT_REPORT))
        desk.wait_until(lambda: self.logged(desk, "Notification: text"), what="the log line")
        self.assertEqual(count, len(desk.notified()))
        self.click_notification(desk, older)
        page(FAIL_URL)(4)

    def test_first_time_notifications(self):
        desk = self.desk()
        p = self.start(desk)
        self.wait_icon(desk, p, lambda s: s["timers"] == RUNNING, "the running timers")
        for kind, body in ((1, "Zelvo has been installed."), (2, "Zelvo has been upgraded."), (0, None)):
            with self.subTest(kind=kind):
                count = len(desk.notified())
                self.command(desk, "icon.firsttime", str(kind))
                if body:
                    desk.wait_until(lambda: len(desk.notified()) > count, what="the notification")
                    self.assertEqual(("Congratulations", body), self.notices(desk)[-1])
                    self.assertEqual(str(NT_PLAIN), desk.hook("icon.lastkind"))
                else:
                    self.icon(desk, p)  # the hook's turn came after the call's
                    self.assertEqual(count, len(desk.notified()))


class PagesTest(TrayCase):
    def test_page_file_goes_after_its_time(self):
        # Long enough for the look at the page before it goes, even loaded.
        desk = self.desk(ZELVO_TEST_INTERVALS="redirect=20000")
        p = self.start(desk)
        self.wait_icon(desk, p, lambda s: s["timers"] == RUNNING, "the running timers")
        self.command(desk, "icon.launch", "7")
        path = self.assert_private_page(desk, self.wait_opened(desk, 1))
        desk.wait_until(lambda: not os.path.exists(os.path.dirname(path)), what="the page's folder removed")
        # One still waiting goes with the program.
        self.command(desk, "icon.launch", "7")
        path = self.assert_private_page(desk, self.wait_opened(desk, 2))
        self.command(desk, "icon.stop")
        desk.wait_exit(p)
        self.assertFalse(os.path.exists(os.path.dirname(path)))

    def test_nothing_to_open(self):
        desk = self.desk()
        p = self.start(desk)
        self.wait_icon(desk, p, lambda s: s["timers"] == RUNNING, "the running timers")
        # Action 8 builds nothing; a page after it shows the thread ran.
        self.command(desk, "icon.launch", "8")
        self.command(desk, "icon.launch", "2", "0")
        desk.wait_until(lambda: self.logged(desk, "unexpected value of syncid '0'"), what="the refused argument")
        self.command(desk, "icon.launch", "7")
        self.wait_opened(desk, 1)
        self.assertEqual(1, len(desk.opened()), desk.opened())
        self.assertFalse(os.path.exists(desk.question_path()))
        self.assertEqual(1, len([d for d in os.listdir(desk.logdir) if d.startswith("webpage-")]))

    def start_without_opener(self):
        """A running tray with xdg-open nowhere on the path; the stand-in
        worker still finds its interpreter."""
        desk = self.desk()
        bindir = os.path.join(desk.base, "bin-no-opener")
        os.makedirs(bindir)
        os.symlink(sys.executable, os.path.join(bindir, "python3"))
        desk.env["PATH"] = bindir
        p = self.start(desk)
        self.wait_icon(desk, p, lambda s: s["timers"] == RUNNING, "the running timers")
        return desk

    def test_no_opener_for_the_folder_or_help(self):
        desk = self.start_without_opener()
        # "Open Zelvo Folder", then "Help": each says what is missing.
        for item in ("6000", "6015"):
            with self.subTest(item=item):
                self.assertEqual("OK", desk.hook("menu.select", item))
                q = desk.question()["modal"]
                self.assertEqual((OPENER_CAPTION, OPENER_TEXT), (q["title"], q["msg"]))
                desk.answer("ok")
                desk.wait_until(lambda: not os.path.exists(desk.question_path()), what="the answer taken")
        self.assertTrue(self.logged(desk, "xdg-open is not on PATH"))

    def test_no_opener(self):
        desk = self.start_without_opener()
        self.command(desk, "icon.launch", "7")
        q = desk.question()["modal"]
        self.assertEqual((BROWSER_CAPTION, BROWSER_TEXT), (q["title"], q["msg"]))
        desk.answer("ok")
        desk.wait_until(lambda: not os.path.exists(desk.question_path()), what="the answer taken")
        self.assertEqual([], [d for d in os.listdir(desk.logdir) if d.startswith("webpage-")])


def load_tests(loader, tests, pattern):
    """Only this file's tests (the base classes' run in their own files)."""
    suite = unittest.TestSuite()
    for cls in (MessagesTest, ClicksTest, PagesTest):
        suite.addTests(cls(n) for n in loader.getTestCaseNames(cls) if n in cls.__dict__)
    return suite


if __name__ == "__main__":
    unittest.main()
