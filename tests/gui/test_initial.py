"""The start-up window in the tray program on a test desktop, against the
emulator on loopback: a configured start (tray mode at once, its
notification and login-item fix-up), and a first run with its network check
(the connection and certificate questions, the proxy dialog), the setup
wizard, its cancel with the error-report question, and its finish."""
import json
import os
import socket
import sqlite3
import sys
import unittest
import urllib.error

import standin
from desk import BUILD, HERE, Desk, DeskError

sys.path.insert(0, os.path.join(os.path.dirname(HERE), "py"))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "..", "tools", "service", "tests"))
from proberun import run_probe  # noqa: E402
from svc import Service  # noqa: E402

FAKEWORKER = os.path.relpath(os.path.join(HERE, "fakeworker.py"), os.path.join(BUILD, "bin"))
INSTALL_LOG = "zelvo-install-log.txt"
NEXT, CANCEL = 5106, 5101
SETUP, WELCOME, LOGIN, COMPINFO, COMPLETED = 10000, 10001, 10021, 10012, 10018
ATTACH_RADIO = 10002
LOGIN_EMAIL, LOGIN_PASSWD = 10022, 10023
FINISH_EMAIL, FINISH_PASSWD = "finish@test.example", "Correct-horse1"
CERT_EXT = ("Allow these types of certificates?_Allowing third-party SSL certificates may help Zelvo work "
            "behind corporate firewalls and antivirus programs that monitor SSL traffic.")


def refusing_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def bases(port):
    """The task, upload and download bases, all on one listener."""
    return {
        "OVERRIDE_taskbaseurl": f"https://127.0.0.1:{port}/api.php?command=",
        "OVERRIDE_uploadbaseurl": f"https://127.0.0.1:{port}/upload.fcgi?command=",
        "OVERRIDE_downloadbaseurl": f"https://127.0.0.1:{port}/proxyapi.fcgi?command=",
    }


def records(windows):
    for w in windows:
        yield w
        yield from records(w["kids"])


class InitialCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = Service()

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()

    # ---- the desktop and the program ----

    def desk(self, configured, **env):
        """A desktop with a system tray whose programs reach the emulator;
        configured: option isready forced on. The sync folder exists."""
        extra = dict(self.svc.ready["env"], ZELVO_CAINFO=self.svc.ready["ca"], GSETTINGS_BACKEND="memory",
                     OVERRIDE_helpercmd=FAKEWORKER)
        if configured:
            extra["OVERRIDE_isready"] = "1"
        extra.update(env)
        desk = Desk(self, tray=True, **extra)
        desk.__enter__()
        self.addCleanup(desk.close)
        desk.sync = os.path.join(desk.base, "Zelvo")
        desk.env["OVERRIDE_sharedfolder"] = desk.sync
        os.makedirs(desk.sync)
        desk.logdir = desk.env["ZELVO_LOG_DIR"]
        desk.install_log = os.path.join(desk.env["HOME"], INSTALL_LOG)
        self.addCleanup(self.kill_workers, desk)
        return desk

    @staticmethod
    def kill_workers(desk):
        if desk.logdir:
            standin.kill_all(desk.logdir)

    def start(self, desk, hook=True):
        """The tray program with the hook; hook: once the hook answers (it
        cannot while a question waits for its answer)."""
        p = desk.start("--debug=1")
        self.addCleanup(desk.end, p)
        if hook:
            desk.wait_hook(p)
        return p

    @staticmethod
    def logged(desk, text):
        for fn in os.listdir(desk.logdir):
            if fn.endswith(".log") or fn.endswith(".txt"):
                with open(os.path.join(desk.logdir, fn), errors="replace") as f:
                    if text in f.read():
                        return True
        return False

    def pref(self, desk, name):
        with sqlite3.connect(os.path.join(desk.env["ZELVO_CONF_DIR"], "1.1", "cfg.db")) as db:
            row = db.execute("SELECT val FROM prefs WHERE name = ?", (name,)).fetchone()
        return row[0] if row else None

    @staticmethod
    def root(desk):
        windows = json.loads(desk.hook("dump"))["windows"]
        return windows[0] if windows else None

    def visible(self, desk, wid):
        root = self.root(desk)
        return any(w["id"] == wid and w["visible"] for w in records([root])) if root else False

    def click_until(self, desk, button, predicate, what):
        """Clicks until predicate holds; a click the X server delivered before
        the window could take it is made again after 10 s."""
        for _ in range(2):
            desk.click(button)
            try:
                return desk.wait_until(predicate, 10, what=what)
            except DeskError:
                pass
        desk.click(button)
        return desk.wait_until(predicate, 10, what=what)

    def go(self, desk, button, page):
        self.click_until(desk, button, lambda: self.visible(desk, page), f"page {page} after {button}")

    def ask(self, desk, p):
        """The next question, once written; fails when the program ended."""
        def read():
            if p.poll() is not None:
                self.fail(f"the program ended ({p.returncode}): {desk.output(p)[-2000:]}")
            try:
                with open(desk.question_path(), encoding="utf-8") as f:
                    return json.load(f)["modal"]
            except (FileNotFoundError, ValueError):
                return None
        return desk.wait_until(read, what="a question")

    def answer(self, desk, word):
        """Answers, and waits until the program took the answer (it removes
        the answer file last; the next question may already be there)."""
        desk.answer(word)
        path = os.path.join(desk.logdir, "zelvo-taskbar.modal.answer")
        desk.wait_until(lambda: not os.path.exists(path), what="the answer taken")

    def wizard_up(self, desk, p):
        desk.wait_until(lambda: p.poll() is not None or self.visible(desk, WELCOME), what="the welcome page")
        self.assertIsNone(p.poll(), desk.output(p)[-2000:])

    def tray_up(self, desk, p):
        def top():
            if p.poll() is not None:
                self.fail(f"the program ended ({p.returncode}): {desk.output(p)[-2000:]}")
            return [w for w in desk.dumpall() if w["class"] == "TopWindow"]
        return desk.wait_until(top, what="the hidden top window")

    def debugdumps(self):
        return self.svc.admin("GET", "/_admin/debugdumps")

    # ---- a configured start ----

    def test_configured_start_and_its_notification(self):
        # The first-time notification by the environment: 0 none, 1
        # installed, 2 upgraded.
        for env, kind in (({}, 0), ({"TASKBAR_INITIAL_NOTIFICATION": "upgrade"}, 2),
                          ({"TASKBAR_INITIAL_NOTIFICATION": "1"}, 1), ({"TASKBAR_UPGRADE_NOTIFICATION": "1"}, 2),
                          ({"SHOW_UPGRADE_NOTIFICATION": "1"}, 2)):
            with self.subTest(env=env):
                desk = self.desk(True, **env)
                with open(desk.install_log, "w") as f:
                    f.write("left by an earlier setup\n")
                since = self.svc.last_seq()
                p = self.start(desk)
                (top,) = self.tray_up(desk, p)
                self.assertFalse(top["visible"])
                # The initial window closes as the tray comes up; the toolkit
                # deletes it once idle, and it never shows meanwhile.
                seen = []

                def initial_gone():
                    initial = [w for w in desk.dumpall() if w["class"] == "Initial"]
                    seen.extend(initial)
                    return not initial
                desk.wait_until(initial_gone, what="the initial window's end")
                self.assertEqual([], [w for w in seen if w["visible"]], "the initial window showed")
                desk.wait_until(lambda: self.logged(desk, "first-time notification:"), what="the notification")
                self.assertTrue(self.logged(desk, f"first-time notification: {kind}"))
                self.assertFalse(os.path.exists(desk.install_log), "the leftover install log stays")
                self.assertEqual([], [e for e in self.svc.log(since=since) if e["path"] == "/isup"])
                self.assertIsNone(p.poll())

    def test_reset_autostart(self):
        entry_dir = os.path.join("config", "autostart")
        for before, env, after in (("enabled", {"RESET_AUTOSTART": "1"}, "new"),
                                   ("disabled", {"RESET_AUTOSTART": "1"}, "absent"),
                                   ("enabled", {}, "old")):
            with self.subTest(before=before, env=env):
                desk = self.desk(True, **env)
                entry = os.path.join(desk.base, entry_dir, "zelvo.desktop")
                if before == "enabled":
                    r = run_probe("autostart", "enable", env=desk.env)
                    self.assertEqual("result=0\n", r.stdout, r.stderr)
                    with open(entry, "a") as f:
                        f.write("# the earlier entry\n")
                p = self.start(desk)
                self.tray_up(desk, p)
                desk.wait_until(lambda: self.logged(desk, "first-time notification:"), what="the tray's start")
                if after == "absent":
                    self.assertFalse(os.path.exists(entry))
                    continue
                with open(entry) as f:
                    text = f.read()
                self.assertIn("Exec=", text)
                self.assertEqual(after == "old", "# the earlier entry" in text, text)

    # ---- a first run ----

    def test_first_run_reaches_the_wizard(self):
        desk = self.desk(False)
        since = self.svc.last_seq()
        p = self.start(desk)
        self.wizard_up(desk, p)
        root = self.root(desk)
        self.assertEqual(("Setup", "ID_SETUP", SETUP), (root["class"], root["name"], root["id"]))
        self.assertTrue(self.logged(desk, "guiutil_test_network returned 0"))
        self.assertTrue([e for e in self.svc.log(since=since) if e["path"] == "/isup"])
        # The direct test passed: no automatic proxy.
        r = run_probe("shm", "get", "autoproxyurl", env=desk.env)
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertEqual("autoproxyurl=\n", r.stdout)
        self.assertTrue(os.path.exists(desk.install_log))
        size = os.path.getsize(desk.install_log)
        self.assertGreater(size, 0)
        with open(desk.install_log, errors="replace") as f:
            self.assertIn("guiutil_test_network returned 0", f.read())
        # What happens next goes into it too.
        self.assertEqual("OK", desk.hook("wxRadioButton.select", str(ATTACH_RADIO)))
        self.go(desk, NEXT, LOGIN)
        desk.wait_until(lambda: os.path.getsize(desk.install_log) > size, what="the install log's growth")
        # Cancelled there: the report question; "no" sends nothing.
        sent = len(self.debugdumps())
        self.click_until(desk, CANCEL, lambda: os.path.exists(desk.question_path()), "the question")
        q = self.ask(desk, p)
        self.assertEqual(("Installation Failed", "Zelvo could not be installed. Would you like to report this "
                          "problem?", ["yes_no"]), (q["title"], q["msg"], q["styledesc"]))
        desk.answer("no")
        self.assertEqual(0, desk.wait_exit(p))
        self.assertEqual(sent, len(self.debugdumps()))
        self.assertTrue(os.path.exists(desk.install_log), "the install log of a cancelled setup goes")

    def test_wizard_cancelled(self):
        # On the welcome page: no question. Further on: the report question,
        # and "yes" sends one report.
        for steps, answer, reports in (((), None, 0), (((ATTACH_RADIO, LOGIN),), "yes", 1)):
            with self.subTest(steps=steps):
                desk = self.desk(False)
                p = self.start(desk)
                self.wizard_up(desk, p)
                for radio, page in steps:
                    self.assertEqual("OK", desk.hook("wxRadioButton.select", str(radio)))
                    self.go(desk, NEXT, page)
                sent = len(self.debugdumps())
                if answer:
                    self.click_until(desk, CANCEL, lambda: os.path.exists(desk.question_path()), "the question")
                    q = self.ask(desk, p)
                    self.assertEqual("Installation Failed", q["title"])
                    desk.answer(answer)
                else:
                    self.click_until(desk, CANCEL, lambda: p.poll() is not None, "the program's end")
                self.assertEqual(0, desk.wait_exit(p))
                self.assertFalse(os.path.exists(desk.question_path()) and answer is None, "a question came")
                self.assertEqual(sent + reports, len(self.debugdumps()))
                self.assertTrue(os.path.exists(desk.install_log))

    def test_wizard_finished(self):
        desk = self.desk(False)
        p = self.start(desk)
        self.wizard_up(desk, p)
        self.assertEqual("OK", desk.hook("wxRadioButton.select", str(ATTACH_RADIO)))
        self.go(desk, NEXT, LOGIN)
        # The login page asks the service: an account that exists.
        try:
            self.svc.admin("POST", "/_admin/fixture/account", {"email": FINISH_EMAIL, "password": FINISH_PASSWD})
        except urllib.error.HTTPError:
            pass  # made by an earlier run of this test
        self.assertEqual("OK", desk.hook("wxTextCtrl.type", str(LOGIN_EMAIL), FINISH_EMAIL))
        self.assertEqual("OK", desk.hook("wxTextCtrl.type", str(LOGIN_PASSWD), FINISH_PASSWD))
        self.go(desk, NEXT, COMPINFO)
        # Provisioning takes a while; one click, so that no second one lands
        # on the next page.
        desk.click(NEXT)
        desk.wait_until(lambda: self.visible(desk, COMPLETED), what="the completed page after provisioning")
        self.click_until(desk, NEXT, lambda: self.root(desk) is None, "the wizard's end")
        (top,) = self.tray_up(desk, p)
        self.assertFalse(top["visible"])
        self.assertEqual('{  "windows": []}', desk.hook("dump").strip())
        desk.wait_until(lambda: self.logged(desk, "first-time notification:"), what="the notification")
        self.assertTrue(self.logged(desk, "first-time notification: 1"))
        self.assertFalse(os.path.exists(desk.install_log))
        bookmarks = os.path.join(desk.base, "config", "gtk-3.0", "bookmarks")
        desk.wait_until(lambda: os.path.exists(bookmarks), what="the bookmarks file")
        with open(bookmarks) as f:
            self.assertIn("file://" + desk.sync, f.read())
        self.assertIsNone(p.poll())

    def test_connection_refused(self):
        desk = self.desk(False, **bases(refusing_port()))
        p = self.start(desk, hook=False)
        want = ("Connection Error", "Can't make an Internet connection to Zelvo. (4)",
                "Do you need to configure a proxy?", ["ok", "cancel"])
        q = self.ask(desk, p)
        self.assertEqual(want, (q["title"], q["msg"], q["extmsg"], q["styledesc"]))
        # "Configure ...": the proxy dialog; after it the test again.
        self.answer(desk, "ok")
        dialog = desk.wait_until(lambda: [w for w in desk.dumpall() if w["class"] == "ProxySettings"],
                                 what="the proxy dialog")
        self.assertEqual(10064, dialog[0]["id"])
        close = [w for w in records(dialog) if w["label"] == "Close"]
        self.assertTrue(close, dialog)
        self.click_until(desk, close[0]["id"], lambda: os.path.exists(desk.question_path()), "the question again")
        q = self.ask(desk, p)
        self.assertEqual(want, (q["title"], q["msg"], q["extmsg"], q["styledesc"]))
        desk.answer("cancel")
        self.assertEqual(0, desk.wait_exit(p))
        self.assertTrue(os.path.exists(desk.install_log))
        self.assertFalse(self.logged(desk, "Installation Failed"))
        self.assertFalse(os.path.exists(desk.question_path()))

    def test_certificate_refused(self):
        for label in ("untrusted", "wronghost"):
            with self.subTest(label):
                desk = self.desk(False, **bases(self.svc.ready["hosts"][label]))
                p = self.start(desk, hook=False)
                for word, stored in (("yes", "1"), ("no", "0"), ("cancel", None)):
                    q = self.ask(desk, p)
                    self.assertEqual(("Third-party SSL certificate detected", "Third-party SSL certificate detected",
                                      CERT_EXT, ["cancel", "yes_no"]),
                                     (q["title"], q["msg"], q["extmsg"], q["styledesc"]))
                    if stored is None:
                        desk.answer(word)
                        break
                    self.answer(desk, word)
                    desk.wait_until(lambda: self.pref(desk, "ignoresslcheck") == stored,
                                    what=f"ignoresslcheck {stored}")
                self.assertEqual(0, desk.wait_exit(p))

    def test_questions_shown_for_real(self):
        # A word the hook does not know: the box shows; Escape is Cancel
        # ("Exit"), which ends the run.
        for name, env in (("connection", bases(refusing_port())),
                          ("certificate", bases(self.svc.ready["hosts"]["untrusted"]))):
            with self.subTest(name):
                desk = self.desk(False, **env)
                p = self.start(desk, hook=False)
                q = self.ask(desk, p)
                desk.answer("maybe")
                wid = desk.window(q["title"])
                desk.wait_until(lambda: wid in desk.shown(), what="the box on the screen")
                desk.shot(name)
                desk.key("Escape", window=wid)
                self.assertEqual(0, desk.wait_exit(p))


if __name__ == "__main__":
    unittest.main()
