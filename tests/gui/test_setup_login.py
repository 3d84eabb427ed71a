"""The checks of the setup wizard's login page against the service
emulator, one table, each entry correcting the one before on the same
wizard: the messages and captions, that an empty password reaches no
service, and the attach that follows once everything passes (the wizard and
its helpers: test_setup_pages.py)."""
import unittest

from test_setup_pages import (ATTACH_RADIO, COMPINFO, LOGIN, LOGIN_EMAIL, LOGIN_PASSWD, NEXT, SetupPagesBase, Wizard,
                              b64)


class LoginPageTest(SetupPagesBase):
    def test_login_page_checks_then_attach(self):
        self.account("old@test.example", "Correct-horse1")
        w = Wizard(self, self.svc)
        self.assertEqual("OK", w.desk.hook("wxRadioButton.select", str(ATTACH_RADIO)))
        w.go(NEXT, LOGIN)
        w.desk.shot("login-page")
        login = "Login Error"
        cases = [
            ("empty address", "", "", ("Empty Email", "Please enter your email address."), False),
            ("one-letter last label", "a@b.c", "", ("Email Error", "Email address is not valid."), False),
            ("empty password", "Old@Test.Example", "", ("Empty Password", "Please enter your password."), False),
            ("service refuses connections", "Old@Test.Example", "x",
             (login, "Cannot verify that this account exists. Network Connection Failed."), True),
            ("unknown address", "  X@Y.zz ", "x", (login, "An account for X@Y.zz does not exist."), False),
            ("wrong password", "Old@Test.Example", "Correct-horse2", (login, "Incorrect username or password."),
             False),
        ]
        for what, address, password, want, down in cases:
            with self.subTest(what):
                w.type(LOGIN_EMAIL, address)
                w.type(LOGIN_PASSWD, password)
                asked = len(w.commands("emailexists"))
                if down:
                    w.hosts(False)
                try:
                    title, msg, styles = w.box()
                finally:
                    if down:
                        w.hosts(True)
                self.assertEqual(want, (title, msg))
                self.assertEqual(["ok"], styles)
                self.assertTrue(w.settled_on(LOGIN))
                if not password:
                    self.assertEqual(asked, len(w.commands("emailexists")), "the service was asked")

        w.type(LOGIN_PASSWD, "Correct-horse1")
        w.go(NEXT, COMPINFO)
        w.provision_next()
        sent = w.commands("provision2")
        self.assertEqual("old@test.example", b64(sent[-1]["body"]["username_b64"]))
        self.assertNotIn("signup", sent[-1]["body"])


if __name__ == "__main__":
    unittest.main()
