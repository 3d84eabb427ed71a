"""The control panel's Progress page as the tray opens it, in zelvo-hookhost
--controlpanel, over the engine's progress block written with
`zelvo-probe shm set` and read every second by the panel's timer: the
transfer rows, the delayed items with one question answered and the reveal
it starts, the excluded files pruned one a tick, and the no-activity line.
Read with the test hook's dumpall."""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_controlpanel import CLOSE_PANEL, TITLE, ControlPanelCase, records  # noqa: E402
from proberun import run_probe  # noqa: E402

NO_IO, EXCLUDED, PAUSED = 10038, 10054, 10055
ROWS = (10012, 10035, 10033, 10031, 10029, 10025, 10023, 10010, 10014)
IDLE_TEXT = "No uploads or downloads currently in progress."


class ProgressPageTest(ControlPanelCase):
    def open(self):
        """The panel opened on its Progress page (the page remembered), where
        its controls are on the screen."""
        desk, p = super().open()
        with open(os.path.join(self.tmp, "currtab.orvane.cp"), "w") as f:
            f.write("3")
        desk.click(CLOSE_PANEL)
        desk.wait_until(lambda: not self.panels(desk), what="the first panel gone")
        self.preferences(desk)
        return desk, p

    def shm(self, desk, *pairs):
        run_probe("shm", "set", *pairs, env=desk.env, check=True)

    def page(self, desk):
        """The page's records by id, and each row's (visible, name label)."""
        w = self.by_id(self.panel(desk))
        rows = []
        for rid in ROWS:
            name = [k["label"] for k in records([w[rid]]) if k["class"] == "wxStaticText"][0]
            rows.append((w[rid]["visible"], name))
        return w, rows

    def wait_page(self, desk, test, what):
        """Waits until test(records, rows) holds on a dump; the last dump."""
        seen = []

        def check():
            w, rows = self.page(desk)
            seen[:] = [w, rows]
            return test(w, rows)
        desk.wait_until(check, what=what)
        return seen

    @staticmethod
    def future_stamp():
        # A stamp ahead of the clock counts as fresh: the rows stay while the
        # test looks, however slowly the machine runs.
        return str(int((time.time() + 86400) * 1e6))

    def transfers(self, desk, uploads, downloads):
        stamp = self.future_stamp()
        pairs = []
        for kind, names in (("uploads", uploads), ("downloads", downloads)):
            for i in range(20):
                if i < len(names):
                    pairs += [f"{kind}[{i}].stamp={stamp}", f"{kind}[{i}].name=dir/{names[i]}",
                              f"{kind}[{i}].fraction=0.5", f"{kind}[{i}].secondsleft=30"]
                else:
                    pairs.append(f"{kind}[{i}].stamp=0")
        self.shm(desk, *pairs)

    def test_rows_follow_the_transfers(self):
        desk, p = self.open()
        self.transfers(desk, [f"f{i}" for i in range(1, 13)], ["d1", "d2", "d3"])
        want = [(1, f"Uploading: f{i} ") for i in range(1, 10)]
        w, rows = self.wait_page(desk, lambda w, rows: rows == want, "nine uploads")
        self.assertFalse(any("Downloading: " in name for _, name in rows))
        self.assertEqual(0, w[NO_IO]["visible"])

        self.transfers(desk, [], ["d1", "d2"])
        self.wait_page(desk, lambda w, rows: [r[0] for r in rows] == [1, 1] + [0] * 7,
                       "two downloads, seven rows hidden")
        w, rows = self.page(desk)
        self.assertEqual([(1, "Downloading: d1 "), (1, "Downloading: d2 ")], rows[:2])
        desk.shot("downloads")

        self.transfers(desk, [], [])
        w, _ = self.wait_page(desk, lambda w, rows: w[NO_IO]["visible"] == 1, "the no-activity line")
        self.assertIn(IDLE_TEXT, [k["label"] for k in records([w[NO_IO]])])

    def test_delayed_items_kept_while_unchanged_and_explained(self):
        desk, p = self.open()
        self.shm(desk, "delayed=10#a/b\n20#c\n30#\ndocs/x\n31:77#d\n")
        order = ["d", "docs/x", "<Zelvo Folder>", "c", "a/b"]
        w, _ = self.wait_page(desk, lambda w, rows: w[PAUSED]["items"] == order and w[PAUSED]["visible"] == 1,
                              "the delayed items, newest first")
        self.assertEqual(0, w[EXCLUDED]["visible"])
        self.assertEqual(0, w[NO_IO]["visible"])

        # The top row ("d") chosen by hand, then ticks that find the same
        # entries (a transfer appearing shows that ticks ran): the choice
        # stays.
        x, y, h, wd = w[PAUSED]["pos"]
        desk.click_at(x + 40, y + 40)
        self.wait_page(desk, lambda w, rows: w[PAUSED]["selected"] == [0], "the row of d selected")
        self.transfers(desk, ["busy.bin"], [])
        w, _ = self.wait_page(desk, lambda w, rows: rows[0] == (1, "Uploading: busy.bin "), "a tick")
        self.assertEqual(order, w[PAUSED]["items"])
        self.assertEqual([0], w[PAUSED]["selected"])
        self.assertEqual(0, w[NO_IO]["visible"])

        # Return on it asks about it; Yes shows its folder.
        desk.key("Return", window=desk.window(TITLE))
        q = desk.question()["modal"]
        self.assertEqual(("Cannot Update File", "Fail to update the file. This file is in use. "),
                         (q["title"], q["msg"]))
        desk.answer("yes")
        desk.wait_until(lambda: desk.opened(), what="the reveal")
        self.assertEqual([["xdg-open", self.folder]], desk.opened())

    def test_excluded_files_shown_when_idle_and_pruned(self):
        desk, p = self.open()
        excluded = os.path.join(desk.env["ZELVO_LOG_DIR"], "excludeditems.txt")
        for n in ("a.txt", "b.txt"):
            with open(os.path.join(self.folder, n), "w") as f:
                f.write("x")
        with open(excluded, "wb") as f:
            f.write(b"a.txt\0b.txt\0")
        w, _ = self.wait_page(desk, lambda w, rows: w[EXCLUDED]["visible"] == 1, "the excluded files")
        self.assertEqual(["a.txt", "b.txt"], w[EXCLUDED]["items"])
        self.assertEqual(0, w[NO_IO]["visible"])

        # Busy: the list is hidden and not reloaded.
        self.shm(desk, "localdirty=1")
        self.wait_page(desk, lambda w, rows: w[EXCLUDED]["visible"] == 0, "the list hidden while busy")
        with open(excluded, "wb") as f:
            f.write(b"c.txt\0")
        os.utime(excluded, (time.time() + 5, time.time() + 5))
        with open(os.path.join(self.folder, "c.txt"), "w") as f:
            f.write("x")
        self.transfers(desk, ["busy.bin"], [])
        w, _ = self.wait_page(desk, lambda w, rows: rows[0][0] == 1, "a busy tick")
        self.assertEqual(["a.txt", "b.txt"], w[EXCLUDED]["items"])
        self.assertEqual(0, w[EXCLUDED]["visible"])
        self.assertEqual(0, w[NO_IO]["visible"])

        # Idle again, the file as it was loaded: both files gone, one row
        # goes a tick.
        with open(excluded, "wb") as f:
            f.write(b"a.txt\0b.txt\0")
        self.transfers(desk, [], [])
        self.shm(desk, "localdirty=0")
        self.wait_page(desk, lambda w, rows: w[EXCLUDED]["visible"] == 1, "the list back")
        os.unlink(os.path.join(self.folder, "a.txt"))
        os.unlink(os.path.join(self.folder, "b.txt"))
        self.wait_page(desk, lambda w, rows: w[EXCLUDED]["items"] == [], "the list emptied")
        w, _ = self.wait_page(desk, lambda w, rows: w[NO_IO]["visible"] == 1, "the no-activity line")
        self.assertEqual(0, w[EXCLUDED]["visible"])


if __name__ == "__main__":
    unittest.main()
