"""The GUI test hook's switch over the real tray program: only an exact
"--debug=1" among the first 40 arguments starts it, on loopback only."""
import os
import subprocess
import unittest

from desk import BUILD, HERE, Desk, HookError

# The configured start runs the worker program's stand-in, never the real one.
FAKEWORKER = os.path.relpath(os.path.join(HERE, "fakeworker.py"), os.path.join(BUILD, "bin"))

EMPTY = '{  "windows": []}'


def listeners(port):
    """The local addresses listening on port (ss)."""
    out = subprocess.run(["ss", "-ltnH"], capture_output=True, text=True, check=True, timeout=60).stdout
    return [f[3] for f in (line.split() for line in out.splitlines()) if f[3].endswith(f":{port}")]


def idle(p):
    """Whether p's main thread waits in its event loop (its start is over)."""
    try:
        with open(f"/proc/{p.pid}/wchan") as f:
            return "poll" in f.read()
    except OSError:
        return False


class SwitchTest(unittest.TestCase):
    def desk(self):
        desk = Desk(self, OVERRIDE_isready="1", OVERRIDE_helpercmd=FAKEWORKER)
        desk.__enter__()
        self.addCleanup(desk.close)
        return desk

    def test_switch_over_the_real_program(self):
        # Known options: an unknown one is refused before the program starts.
        filler = [f"--forcefreshconfig={i + 2}" for i in range(40)]
        cases = (
            ("first of one", ["--debug=1"], True),
            # The program's path is the first of the 41.
            ("40th of 41", filler[:38] + ["--debug=1", "--forcefreshconfig=0"], True),
            ("41st of 41", filler[:39] + ["--debug=1"], False),
            ("trailing blank", ["--debug=1 "], False),
            # Option names are exact: this one is refused, and nothing starts.
            ("upper case", ["--DEBUG=1"], None),
        )
        for what, args, on in cases:
            with self.subTest(what):
                desk = self.desk()
                p = desk.start(*args)
                if on is None:
                    self.assertEqual(2, desk.wait_exit(p), desk.output(p))
                    self.assertEqual([], listeners(desk.hook_port))
                    continue
                if on:
                    desk.wait_hook(p)
                    self.assertEqual([f"127.0.0.1:{desk.hook_port}"], listeners(desk.hook_port))
                    self.assertEqual(EMPTY, desk.hook("dump"))
                    # The configured start leaves the hidden top window alone.
                    top = [(10065, "TopWindow", "Zelvo", 0)]
                    desk.wait_until(lambda: [tuple(w[k] for k in ("id", "class", "label", "visible"))
                                             for w in desk.dumpall()] == top, what="the top window alone")
                else:
                    desk.wait_until(lambda: idle(p) or p.poll() is not None, what="the program's event loop")
                    self.assertIsNone(p.poll(), desk.output(p))
                    self.assertEqual([], listeners(desk.hook_port))
                    with self.assertRaises(HookError):
                        desk.hook("dump", limit=60)
                desk.end(p)


if __name__ == "__main__":
    unittest.main()
