"""The setup wizard in a program of its own (zelvo-hookhost --setup, made
and shown as the start-up window does), read through the test hook and
driven by clicks on its buttons: the names of its windows, the first page,
the streams there and back, the overwrite question through the hook's
files, the end notifications and the side image on the screen."""
import json
import os
import sqlite3
import unittest

from desk import HOOKHOST, Desk, DeskError

NEXT, BACK, CANCEL = 5106, 5107, 5101
SETUP, WELCOME, PERINFO, LOGIN = 10000, 10001, 10004, 10021
SIGNUP_RADIO, ATTACH_RADIO, RESTORE_RADIO, RESTORE_CHOICE = 10003, 10002, 10010, 10020
# The side image's emblem: its centre and colour (resources/make_gui_images.py).
EMBLEM_X, EMBLEM_Y, EMBLEM_RGB = 82, 70, (0xF2, 0xA8, 0x1D)
SIDE_W, SIDE_H = 164, 311


def records(windows):
    for w in windows:
        yield w
        yield from records(w["kids"])


class SetupWizardTest(unittest.TestCase):
    def wizard(self):
        desk = Desk(self)
        desk.__enter__()
        self.addCleanup(desk.close)
        p = desk.start("--setup", program=HOOKHOST)
        desk.wait_until(lambda: "host ready" in desk.output(p) or p.poll() is not None, what="the wizard's start")
        self.assertIsNone(p.poll(), desk.output(p))
        desk.wait_hook(p)
        desk.wait_until(lambda: self.visible(desk, WELCOME), what="the welcome page")
        return desk, p

    @staticmethod
    def root(desk):
        windows = json.loads(desk.hook("dump"))["windows"]
        return windows[0] if windows else None

    def visible(self, desk, wid):
        root = self.root(desk)
        return any(w["id"] == wid and w["visible"] for w in records([root])) if root else False

    def click_until(self, desk, button, predicate, what):
        """Clicks until predicate holds: a click the X server delivered
        before the window could take it (a loaded machine) is made once
        more, after the program has had 10 s to handle the first."""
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

    def cfgdb(self, desk):
        return os.path.join(desk.env["ZELVO_CONF_DIR"], "1.1", "cfg.db")

    def pref(self, desk, name):
        with sqlite3.connect(self.cfgdb(desk)) as db:
            row = db.execute("SELECT val FROM prefs WHERE name = ?", (name,)).fetchone()
        return row[0] if row else None

    def test_first_page_and_the_streams(self):
        desk, p = self.wizard()
        root = self.root(desk)
        self.assertEqual(("Setup", "ID_SETUP", SETUP), (root["class"], root["name"], root["id"]))
        by_id = {}
        for w in records([root]):
            by_id.setdefault(w["id"], []).append(w)
        welcome = by_id[WELCOME][0]
        self.assertEqual(("ID_WZPAGE_WELCOME", 1), (welcome["name"], welcome["visible"]))
        # Attach is selected while the page is built, then the wizard selects
        # sign-up.
        self.assertEqual(1, by_id[SIGNUP_RADIO][0]["checked"])
        self.assertEqual(0, by_id[ATTACH_RADIO][0]["checked"])
        for wid, name in ((RESTORE_RADIO, "ID_RADIOBUTTON"), (RESTORE_CHOICE, "ID_RESTORE_CHOICE")):
            self.assertEqual((name, 0), (by_id[wid][0]["name"], by_id[wid][0]["visible"]))
        # The warning panel and the folder link share a number and a name.
        self.assertEqual(["ID_PANEL1", "ID_PANEL1"], [w["name"] for w in by_id[10067]])

        self.go(desk, NEXT, PERINFO)
        self.go(desk, BACK, WELCOME)
        self.assertEqual("OK", desk.hook("wxRadioButton.select", str(ATTACH_RADIO)))
        self.go(desk, NEXT, LOGIN)
        self.go(desk, BACK, WELCOME)
        self.go(desk, NEXT, LOGIN)
        self.click_until(desk, CANCEL, lambda: p.poll() is not None, "the program's end")
        self.assertEqual(0, desk.wait_exit(p))
        self.assertIn(f"wizard cancelled {LOGIN}", desk.output(p))

    def test_cancel_names_the_page(self):
        for steps, page in (((), WELCOME), (((NEXT, PERINFO),), PERINFO)):
            with self.subTest(page=page):
                desk, p = self.wizard()
                for button, want in steps:
                    self.go(desk, button, want)
                self.click_until(desk, CANCEL, lambda: p.poll() is not None, "the program's end")
                self.assertEqual(0, desk.wait_exit(p))
                self.assertIn(f"wizard cancelled {page}", desk.output(p))
                self.assertFalse(os.path.exists(desk.question_path()), "no question on the way")

    def test_overwrite_question_on_a_ready_computer(self):
        desk, p = self.wizard()
        with sqlite3.connect(self.cfgdb(desk)) as db:
            db.execute("UPDATE prefs SET val = '1' WHERE name = 'isready'")
        q = self.click_until(desk, NEXT, lambda: os.path.exists(desk.question_path()), "the question")
        q = desk.question()["modal"]
        self.assertEqual(("Error", "This computer already has Zelvo installed on it._"
                                   "Do you want to overwrite this installation?", ["yes_no"]),
                         (q["title"], q["msg"], q["styledesc"]))
        desk.answer("no")
        desk.wait_until(lambda: not os.path.exists(desk.question_path()), what="the answer taken")
        self.assertTrue(self.visible(desk, WELCOME))
        self.assertEqual("1", self.pref(desk, "isready"))
        self.click_until(desk, NEXT, lambda: os.path.exists(desk.question_path()), "the question again")
        desk.answer("yes")
        desk.wait_until(lambda: self.visible(desk, PERINFO), what="the terms page")
        self.assertEqual("0", self.pref(desk, "isready"))

    def test_side_image_on_the_screen(self):
        desk, p = self.wizard()
        root = self.root(desk)
        bitmaps = [w for w in records([root]) if w["class"] == "wxStaticBitmap" and w["visible"]]
        self.assertTrue(bitmaps, "no side image in the dump")
        x, y, h, w = bitmaps[0]["pos"]
        self.assertGreaterEqual((w, h), (SIDE_W, SIDE_H))
        # The image is centred in its control when that is larger.
        px, py = x + (w - SIDE_W) // 2 + EMBLEM_X, y + (h - SIDE_H) // 2 + EMBLEM_Y
        desk.wait_until(lambda: desk.pixel(px, py, desk.shot("welcome")) == EMBLEM_RGB,
                        what="the emblem's colour on the screen")


if __name__ == "__main__":
    unittest.main()
