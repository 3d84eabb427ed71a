"""The test desktop itself: desktops side by side stay apart, input and
screenshots reach the right one, with-desk hands a command its desktop and
its status, and nothing it started outlives it."""
import os
import subprocess
import sys
import unittest

from desk import Desk, DeskError, HERE
from standin import alive

WITH_DESK = os.path.join(HERE, "with-desk")


class DeskCase(unittest.TestCase):
    def test_two_desks_stay_apart(self):
        with Desk(self.id() + ".a") as a, Desk(self.id() + ".b") as b:
            self.assertNotEqual(a.display, b.display)
            self.assertNotEqual(a.bus, b.bus)
            for k in ("HOME", "ZELVO_CONF_DIR", "ZELVO_LOG_DIR", "XDG_RUNTIME_DIR", "ZELVO_SHIM_LOG"):
                self.assertNotEqual(a.env[k], b.env[k], k)
            # A window on one is not on the other.
            with open(a.env["ZELVO_CONF_DIR"], "w") as f:
                f.write("not a folder\n")
            p = a.start()
            wid = a.window("Error starting Zelvo")
            self.assertEqual([], b.windows("Error starting Zelvo"))
            # Each bus answers on its own address.
            for desk in (a, b):
                r = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                    "/org/freedesktop/DBus", "org.freedesktop.DBus.GetId"],
                                   env=desk.env, capture_output=True, text=True, timeout=120)
                self.assertEqual(0, r.returncode, r.stderr)
            # A click on the box's button ends the program that showed it.
            x, y, w, h = a.geometry(wid)
            a.click_at(x + w // 2, y + h - 12)
            self.assertEqual(1, a.wait_exit(p), a.output(p))
            self.assertEqual([], a.windows("Error starting Zelvo"))
            started = [p.pid for d in (a, b) for p in d.procs]
        self.assertEqual([], [pid for pid in started if alive(pid)], "processes outlive their desktop")

    def test_waits_fail_with_what_they_saw(self):
        with Desk(self) as desk:
            with self.assertRaisesRegex(DeskError, "no answer within 1 s"):
                desk.window("No such window", limit=1)
            with self.assertRaisesRegex(DeskError, "the impossible; last saw 0"):
                desk.wait_until(lambda: 0, seconds=0.2, what="the impossible")

    def test_with_desk(self):
        # The command sees the desktop, its bus and the shims, and its status
        # comes back.
        script = ("xdpyinfo >/dev/null && dbus-send --session --dest=org.freedesktop.DBus "
                  "/org/freedesktop/DBus org.freedesktop.DBus.GetId && xdg-open /some/where && "
                  "grep -q /some/where \"$ZELVO_SHIM_LOG\" && exit 7")
        r = subprocess.run([sys.executable, WITH_DESK, "sh", "-c", script], capture_output=True, text=True,
                           timeout=300)
        self.assertEqual(7, r.returncode, r.stderr)
        r = subprocess.run([sys.executable, WITH_DESK, "sh", "-c", "kill -TERM $$"], capture_output=True, text=True,
                           timeout=300)
        self.assertEqual(128 + 15, r.returncode, r.stderr)


if __name__ == "__main__":
    unittest.main()
