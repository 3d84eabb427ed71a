"""The checks of the setup wizard's account page against the service
emulator, one table, each entry correcting the one before on the same
wizard: the messages and captions, the order of the checks, and the
question for an address that has an account, with its way to the login
page (the wizard and its helpers: test_setup_pages.py)."""
import unittest

from test_setup_pages import (ACCTINFO, ATTACH_RADIO, BACK, EMAIL, LOGIN, LOGIN_EMAIL, PASSWD1, PASSWD2, WELCOME,
                              SetupPagesBase, Wizard)


class PageChecksTest(SetupPagesBase):
    def test_account_page_checks(self):
        self.account("taken@test.example", "Taken-pass1")
        w = Wizard(self, self.svc)
        self.to_account_page(w)
        email_error, passwd_error = "Email Error", "Password Error"
        cases = [
            # (what, address, password, confirmation, (caption, message), service down)
            ("empty address", "  ", "", "", (email_error, "Email cannot be empty."), False),
            ("one-letter last label", "a@b.c", "", "", (email_error, "Email address is not valid."), False),
            # Asked before any password check.
            ("service refuses connections", "fresh@test.example", "", "",
             ("Error", "Network Connection Failed."), True),
            ("both passwords empty", "fresh@test.example", "", "", (passwd_error, "Password cannot be empty."), False),
            ("confirmation empty", "fresh@test.example", "abcde", "",
             (passwd_error, "Please confirm your password by retyping it."), False),
            ("seven characters", "fresh@test.example", "abcdefg", "abcdefg",
             (passwd_error, "Password should be at least 8 characters long."), False),
            ("101 characters", "fresh@test.example", "a" * 101, "a" * 101,
             ("Password is too long", "Password cannot be longer than 100 characters."), False),
            ("different", "fresh@test.example", "abcdefgh", "abcdefgi",
             (passwd_error, "New password and repeated password do not match."), False),
            # Blanks around a password count.
            ("blank after the password", "fresh@test.example", "abcdefg ", "abcdefg",
             (passwd_error, "New password and repeated password do not match."), False),
        ]
        for what, address, p1, p2, want, down in cases:
            with self.subTest(what):
                w.type(EMAIL, address)
                w.type(PASSWD1, p1)
                w.type(PASSWD2, p2)
                if down:
                    w.hosts(False)
                try:
                    title, msg, _ = w.box()
                finally:
                    if down:
                        w.hosts(True)
                self.assertEqual(want, (title, msg))
                self.assertTrue(w.settled_on(ACCTINFO))

        question = "An account with this email already exists. Would you like to attach to that account instead?"
        w.type(EMAIL, "Taken@Test.Example")
        self.assertEqual(("Error", question, ["yes_no"]), w.box("no"))
        self.assertTrue(w.settled_on(ACCTINFO))
        self.assertEqual("Taken@Test.Example", w.win(EMAIL)["value"])
        self.assertEqual(("Error", question, ["yes_no"]), w.box("yes"))
        w.desk.wait_until(lambda: w.visible(LOGIN), what="the login page")
        # The login page keeps what it was built with.
        self.assertEqual("", w.win(LOGIN_EMAIL)["value"])
        w.go(BACK, WELCOME)
        self.assertEqual(1, w.win(ATTACH_RADIO)["checked"])


if __name__ == "__main__":
    unittest.main()
