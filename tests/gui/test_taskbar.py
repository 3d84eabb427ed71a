"""The tray program's start on a test desktop: the single-instance lock, the
start-up failure box, a configured start that keeps running unseen."""
import fcntl
import os
import unittest

from desk import BUILD, HERE, Desk

# A configured start runs the worker program's stand-in, never the real one.
FAKEWORKER = os.path.relpath(os.path.join(HERE, "fakeworker.py"), os.path.join(BUILD, "bin"))

ANOTHER = "Another taskbar is already open, opening Zelvo folder."


def lock_path(desk):
    return os.path.join(desk.env["ZELVO_LOG_DIR"], "taskbar.lock")


def hold_lock(desk):
    """The tray's lock file, held as a running tray program holds it."""
    f = open(lock_path(desk), "w")
    fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
    return f


def lock_held(desk):
    """Whether some process holds the tray's lock now."""
    try:
        with open(lock_path(desk)) as f:
            fcntl.flock(f, fcntl.LOCK_SH | fcntl.LOCK_NB)
    except FileNotFoundError:
        return False
    except BlockingIOError:
        return True
    return False


class TaskbarCase(unittest.TestCase):
    def desk(self, ready):
        desk = Desk(self, OVERRIDE_isready=str(ready), OVERRIDE_helpercmd=FAKEWORKER)
        desk.__enter__()
        self.addCleanup(desk.close)
        desk.sync = os.path.join(desk.base, "Zelvo")
        desk.env["OVERRIDE_sharedfolder"] = desk.sync
        return desk

    def test_second_instance(self):
        # Configured, it shows the sync folder; in its first-run setup, or
        # when the lock file cannot be used at all, it opens nothing. It ends
        # with 255 in every case.
        for ready, lock, opened in ((1, "held", True), (0, "held", False), (1, "unusable", False)):
            with self.subTest(isready=ready, lock=lock):
                desk = self.desk(ready)
                if lock == "held":
                    with hold_lock(desk):
                        p = desk.start()
                        self.assertEqual(255, desk.wait_exit(p), desk.output(p))
                else:
                    os.mkdir(lock_path(desk))
                    p = desk.start()
                    self.assertEqual(255, desk.wait_exit(p), desk.output(p))
                out = desk.output(p)
                if opened:
                    self.assertIn(ANOTHER, out)
                    desk.wait_until(desk.opened, what="the xdg-open shim's record")
                    self.assertEqual([["xdg-open", desk.sync]], desk.opened())
                else:
                    self.assertNotIn(ANOTHER, out)
                    self.assertEqual([], desk.opened())

    def test_failed_start_shows_box(self):
        desk = self.desk(1)
        with open(desk.env["ZELVO_CONF_DIR"], "w") as f:
            f.write("a plain file where the configuration folder belongs\n")
        p = desk.start()
        wid = desk.window("Error starting Zelvo")

        def laid_out():
            g = desk.geometry(wid)
            return g if g[2] > 1 and g[3] > 1 else None
        x, y, w, h = desk.wait_until(laid_out, what="the box's size")
        # The background: a corner of the screen outside the box (without a
        # window manager the box may sit in the top left one).
        corner = next((cx, cy) for cx, cy in ((1279, 1023), (0, 1023), (1279, 0), (0, 0))
                      if not (x <= cx < x + w and y <= cy < y + h))
        shot = desk.shot("failure-box")
        background = desk.pixel(*corner, shot)
        inside = desk.colours(shot, x, y, w, h)
        self.assertTrue(inside - {background}, f"the box shows only the background {background}")
        self.assertIsNone(p.poll(), "the program ended before the box was closed")
        desk.key("Return", window=wid)
        self.assertEqual(1, desk.wait_exit(p), desk.output(p))

    def test_configured_start_runs_unseen(self):
        desk = self.desk(1)
        first = desk.start()
        desk.wait_until(lambda: lock_held(desk) or first.poll() is not None, what="the tray's lock")
        self.assertIsNone(first.poll(), desk.output(first))
        self.assertEqual([], desk.shown(), "a window is shown")
        second = desk.start()
        self.assertEqual(255, desk.wait_exit(second), desk.output(second))
        self.assertIsNone(first.poll(), "the first tray program ended: " + desk.output(first))
        desk.wait_until(desk.opened, what="the xdg-open shim's record")
        self.assertEqual([["xdg-open", desk.sync]], desk.opened())
        # The session's end ends it as "Quit" does.
        self.assertEqual(0, desk.end(first))


if __name__ == "__main__":
    unittest.main()
