"""The first run through the setup wizard's pages against the service
emulator (the checks of each page are in test_setup_checks.py): the wizard in a program of its own (zelvo-hookhost --setup, made
and shown as the start-up window does), fields set through the test hook's
wxTextCtrl.type, buttons clicked through the X server, message boxes
answered through the hook's files, and what reached the emulator read from
its request log. Sign-up from the terms page to Finish, the strength meter
while a password is typed, and the test prefill."""
import base64
import os
import socket
import stat
import sqlite3
import sys
import unittest
import urllib.error
import urllib.request

from desk import HOOKHOST, Desk, DeskError

SRC = os.environ.get("ZELVO_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..")
sys.path.insert(0, os.path.join(SRC, "tools", "service", "tests"))
sys.path.insert(0, os.path.join(SRC, "tools", "service"))
from svc import Service  # noqa: E402

NEXT, BACK, CANCEL = 5106, 5107, 5101
WELCOME, PERINFO, ACCTINFO, LOGIN, COMPINFO, COMPLETED = 10001, 10004, 10008, 10021, 10012, 10018
ATTACH_RADIO = 10002
TOS_CHECK, TOS_LINK = 10024, 10025
EMAIL, PASSWD1, PASSWD2 = 10017, 10009, 10011
LOGIN_EMAIL, LOGIN_PASSWD = 10022, 10023
FOLDER, DEVICE = 10013, 10015
API_HOSTS = ("api1", "api2")
# Key generation and registration on a loaded machine.
PROVISION_LIMIT = 240


def records(windows):
    for w in windows:
        yield w
        yield from records(w["kids"])


def b64(text):
    return base64.b64decode(text).decode()


def short_host():
    return socket.gethostname().split(".")[0]


class Wizard:
    """One wizard on a desk of its own, its engine pointed at svc."""

    def __init__(self, test, svc, *args, before_start=None):
        self.t = test
        self.svc = svc
        self.desk = Desk(test, ZELVO_CAINFO=svc.ready["ca"], **svc.ready["env"])
        self.desk.__enter__()
        test.addCleanup(self.desk.close)
        self.home = self.desk.env["HOME"]
        if before_start:
            before_start(self)
        self.p = self.desk.start("--setup", *args, program=HOOKHOST)
        self.desk.wait_until(lambda: "host ready" in self.out() or self.p.poll() is not None,
                             what="the wizard's start")
        test.assertIsNone(self.p.poll(), self.out())
        self.desk.wait_hook(self.p)
        self.desk.wait_until(lambda: self.visible(WELCOME), what="the welcome page")

    def out(self):
        return self.desk.output(self.p)

    def root(self):
        for w in self.desk.dumpall():
            if w["class"] == "Setup":
                return w
        raise DeskError("no wizard in the dump")

    def win(self, wid):
        return self.desk.find(wid, [self.root()])

    def visible(self, wid):
        return any(w["id"] == wid and w["visible"] for w in records([self.root()]))

    def question_pending(self):
        return os.path.exists(self.desk.question_path())

    def click_until(self, button, predicate, what, wait=10):
        """Clicks until predicate holds; a click the window could not take
        yet (a loaded machine) is made again after wait seconds."""
        for _ in range(2):
            self.desk.click(button)
            try:
                return self.desk.wait_until(predicate, wait, what=what)
            except DeskError:
                pass
        self.desk.click(button)
        return self.desk.wait_until(predicate, 60, what=what)

    def go(self, button, page):
        self.click_until(button, lambda: self.visible(page), f"page {page} after button {button}")

    def type(self, wid, text):
        self.t.assertEqual("OK", self.desk.hook("wxTextCtrl.type", str(wid), text))

    def box(self, answer="ok"):
        """Next, then the message box it brings: (title, message, styles),
        answered with answer; the program has taken the answer on return."""
        self.click_until(NEXT, self.question_pending, "a message box")
        q = self.desk.question()["modal"]
        self.desk.answer(answer)
        self.desk.wait_until(lambda: not self.question_pending(), what="the answer taken")
        return q["title"], q["msg"], q["styledesc"]

    def settled_on(self, page):
        """No question pending and page shown, once the program answers
        the hook again (its handler has ended)."""
        self.desk.hook("dump")
        return not self.question_pending() and self.visible(page)

    def commands(self, name):
        return self.svc.log(command=name)

    def hosts(self, up):
        for label in API_HOSTS:
            self.svc.admin("POST", f"/_admin/hosts/{label}", {"up": up})

    def provision_next(self, page=COMPLETED):
        """Next on the computer page: provisioning can take long, and a
        second click must not land on the next page's Finish."""
        before = len(self.commands("provision2"))
        self.desk.click(NEXT)
        try:
            self.desk.wait_until(lambda: len(self.commands("provision2")) > before or self.visible(page), 15,
                                 what="provisioning's start")
        except DeskError:
            self.desk.click(NEXT)
        self.desk.wait_until(lambda: self.visible(page), PROVISION_LIMIT, what=f"page {page} after provisioning")

    def prefs(self):
        with sqlite3.connect(os.path.join(self.desk.env["ZELVO_CONF_DIR"], "1.1", "cfg.db")) as db:
            return dict(db.execute("SELECT name, val FROM prefs"))


class SetupPagesBase(unittest.TestCase):
    """One emulator for the tests of a file, each wizard on a desk of its
    own."""

    @classmethod
    def setUpClass(cls):
        cls.svc = Service()

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()

    def setUp(self):
        self.svc.admin("DELETE", "/_admin/faults")
        self.svc.admin("POST", "/_admin/hosts/api1", {"up": True})
        self.svc.admin("POST", "/_admin/hosts/api2", {"up": True})

    def account(self, email, password):
        try:
            self.svc.admin("POST", "/_admin/fixture/account", {"email": email, "password": password})
        except urllib.error.HTTPError:
            pass  # made by an earlier test

    def to_account_page(self, w):
        w.go(NEXT, PERINFO)
        if not w.win(TOS_CHECK)["checked"]:
            self.assertEqual("OK", w.desk.hook("wxCheckBox.toggle", str(TOS_CHECK)))
        w.go(NEXT, ACCTINFO)



class SignupTest(SetupPagesBase):
    def test_signup_from_terms_to_finish(self):
        w = Wizard(self, self.svc)
        w.go(NEXT, PERINFO)
        w.desk.shot("terms-page")
        self.assertEqual(0, w.win(TOS_CHECK)["checked"])
        self.assertEqual(("Agree to TOS", "Please agree to the Zelvo Terms of Service.", ["ok"]), w.box())
        self.assertTrue(w.settled_on(PERINFO))

        # The link: the terms page over https on the web host, through the
        # desktop's handler.
        url = f"https://127.0.0.1:{self.svc.ready['hosts']['api1']}/terms"
        self.assertEqual(url, w.win(TOS_LINK)["url"])
        w.click_until(TOS_LINK, lambda: w.desk.opened(), "the link's opening")
        self.assertEqual([["xdg-open", url]], w.desk.opened())
        with urllib.request.urlopen(url, context=self.svc.ctx, timeout=60) as r:
            self.assertEqual(200, r.status)

        self.assertEqual("OK", w.desk.hook("wxCheckBox.toggle", str(TOS_CHECK)))
        w.go(NEXT, ACCTINFO)
        w.type(EMAIL, " New@Test.Example ")
        w.type(PASSWD1, "Abcdefg1")
        w.type(PASSWD2, "Abcdefg1")
        w.desk.shot("account-page")
        before = len(w.commands("emailexists"))
        w.go(NEXT, COMPINFO)
        asked = w.commands("emailexists")[before:]
        self.assertEqual(1, len(asked))
        self.assertEqual("new@test.example", b64(asked[0]["body"]["email_b64"]))
        self.assertNotIn("password", asked[0]["body"])
        self.assertEqual(w.home, w.win(FOLDER)["value"])
        self.assertEqual(short_host(), w.win(DEVICE)["value"])
        w.desk.shot("computer-page")

        w.provision_next()
        sent = [c for c in w.commands("provision2") if b64(c["body"]["username_b64"]) == "new@test.example"]
        self.assertEqual(1, len(sent))
        self.assertIn("signup", sent[0]["body"])
        self.assertEqual("new@test.example", b64(sent[0]["body"]["username_b64"]))
        folder = os.path.join(w.home, "Zelvo")
        self.assertEqual(0o750, stat.S_IMODE(os.stat(folder).st_mode))
        w.desk.shot("completion-page")

        w.click_until(NEXT, lambda: "wizard finished" in w.out(), "the finished notification")
        self.assertEqual(0, w.desk.wait_exit(w.p))
        prefs = w.prefs()
        self.assertEqual(("1", short_host(), folder),
                         (prefs.get("isready"), prefs.get("devicename"), prefs.get("sharedfolder")))

    def test_password_fields_line_up_whole(self):
        w = Wizard(self, self.svc)
        self.to_account_page(w)
        page = w.win(ACCTINFO)
        px, py, ph, pw = page["pos"]
        email, first, second = (w.win(wid)["pos"] for wid in (EMAIL, PASSWD1, PASSWD2))
        w.desk.shot("account-page")
        # One above the other, of one size, wide enough for a password of
        # some length, and whole on the page.
        self.assertEqual((first[0], first[2], first[3]), (second[0], second[2], second[3]), (first, second))
        self.assertGreater(second[1], first[1] + first[2], (first, second))
        self.assertGreaterEqual(first[3], email[3] // 2, (first, email))
        for x, y, h, wd in (first, second):
            self.assertTrue(px <= x and x + wd <= px + pw and py <= y and y + h <= py + ph, ((x, y, h, wd), page["pos"]))

    def test_strength_meter_while_typing(self):
        w = Wizard(self, self.svc)
        self.to_account_page(w)
        bar = [b for b in records([w.win(ACCTINFO)]) if b["class"] == "wxStaticBitmap"][0]
        x, y, h, width = bar["pos"]

        def strength():
            kids = w.win(ACCTINFO)["kids"]
            i = [k["id"] for k in kids].index(PASSWD1)
            return kids[i + 1]

        w.click_until(PASSWD1, lambda: True, "the password field's focus")
        w.desk._x("xdotool", "type", "--delay", "60", "Abcdef1!")
        w.desk.wait_until(lambda: strength()["label"] == "Very strong", what="the rating")
        self.assertEqual("#02fd00", strength()["fg"])

        def column(shot, cx):
            return {w.desk.pixel(cx, y + row, shot) for row in range(h)}
        w.desk.wait_until(lambda: (2, 253, 0) in column(w.desk.shot("very-strong"), x + 119),
                          what="the bar's last column in green")

        w.desk._x("xdotool", "key", "--clearmodifiers", *(["BackSpace"] * 8))
        w.desk.wait_until(lambda: strength()["label"] == "", what="the empty rating")

        def one_red_column():
            shot = w.desk.shot("empty")
            reds = column(shot, x)
            rest = w.desk.colours(shot, x + 1, y, width - 1, h)
            return (255, 0, 0) in reds and all(max(c) - min(c) < 40 for c in rest)
        w.desk.wait_until(one_red_column, what="one red column and nothing else")

    def test_prefill(self):
        def prefill(wiz):
            with open(os.path.join(wiz.desk.env["ZELVO_LOG_DIR"], "prefill"), "w"):
                pass
        w = Wizard(self, self.svc, "--debug=1", before_start=prefill)
        w.go(NEXT, PERINFO)
        self.assertEqual(1, w.win(TOS_CHECK)["checked"])
        w.go(NEXT, ACCTINFO)
        self.assertRegex(w.win(EMAIL)["value"], r"^[0-9a-f]{1,6}@example\.test$")
        self.assertEqual(("*" * 10, "*" * 10), (w.win(PASSWD1)["value"], w.win(PASSWD2)["value"]))
        kids = w.win(ACCTINFO)["kids"]
        self.assertEqual("", kids[[k["id"] for k in kids].index(PASSWD1) + 1]["label"])


if __name__ == "__main__":
    unittest.main()
