"""tools/run.sh, the demo, with the programs of this build (no packages, no
build: ZELVO_RUN_PREBUILT=1) in a folder of its own (ZELVO_RUN_DIR): on a
test desktop it starts the tray program, whose worker keeps the demo folder
in step with the emulator; without a display the worker runs alone. Either
way Ctrl-C, a hang-up and the session's end end every process the demo
started, and so does a tray that ends by itself (a crash with a status that
says so). Its usage, its word when no system tray is there, the monitor
without a demo and the setup wizard against the demo.

The demo's processes are told apart by their environment, which they all
inherit: ZELVO_RUN_DIR names this test's own folder."""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from desk import BUILD, HERE, POLL_FIRST, TMP, TASKBAR, WAIT_LIMIT, Desk, poll_pause

SOURCE = os.path.dirname(os.path.dirname(HERE))
RUN = os.path.join(SOURCE, "tools", "run.sh")
CTL = os.path.join(SOURCE, "tools", "service", "ctl.py")
BIN = os.path.join(os.path.abspath(BUILD), "bin")
WORKER = os.path.join(BIN, "zelvo-worker.exe")
EMAIL = "demo@example.org"
NO_TRAY = "run.sh: no system tray was found"


def environ(pid):
    """The entries of process pid's environment ("NAME=value" bytes; none
    once it is gone)."""
    try:
        with open(f"/proc/{pid}/environ", "rb") as f:
            return f.read().split(b"\0")
    except (FileNotFoundError, ProcessLookupError, PermissionError):
        return []


def demo_processes(demo):
    """{pid: (argv, parent pid, exe)} of the live processes whose environment
    has ZELVO_RUN_DIR=demo (zombies left out)."""
    marker = f"ZELVO_RUN_DIR={demo}".encode()
    found = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        pid = int(name)
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                if marker not in f.read().split(b"\0"):
                    continue
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv = [a.decode(errors="replace") for a in f.read().split(b"\0")[:-1]]
            exe = os.readlink(f"/proc/{pid}/exe")
        except (FileNotFoundError, ProcessLookupError, PermissionError):
            continue
        if fields[0] == "Z":
            continue
        found[pid] = (argv, int(fields[1]), exe)
    return found


def wait_until(predicate, what, limit=WAIT_LIMIT):
    deadline = time.monotonic() + limit
    pause = POLL_FIRST
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"waited {limit} s for {what}; last saw {value!r}")
        pause = poll_pause(pause, deadline)


class RunScriptCase(unittest.TestCase):
    def start(self, env, base):
        """run.sh in a session of its own (so Ctrl-C can be sent to its
        process group as a terminal would); its output in self.out_path."""
        self.demo = os.path.join(base, "demo")
        env = dict(env, ZELVO_RUN_DIR=self.demo, ZELVO_RUN_PREBUILT="1", ZELVO_BUILD_DIR=os.path.abspath(BUILD))
        self.out_path = os.path.join(base, "run.out")
        with open(self.out_path, "wb") as out:
            p = subprocess.Popen(["bash", RUN], env=env, stdin=subprocess.DEVNULL, stdout=out,
                                 stderr=subprocess.STDOUT, start_new_session=True)
        self.addCleanup(self.kill_all, p)
        wait_until(lambda: p.poll() is not None or "Ctrl-C stops" in self.output(),
                   "the demo's start")
        self.assertIsNone(p.poll(), self.output())
        return p

    def output(self):
        with open(self.out_path, errors="replace") as f:
            return f.read()

    def kill_all(self, p):
        """Whatever a failed test left: the script and the demo's processes,
        by their ids."""
        if p.poll() is None:
            p.kill()
            p.wait()
        for pid in demo_processes(self.demo):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def started(self, p, program, sub):
        """The pid of the demo's process `program sub`, once it runs."""
        def find():
            return [pid for pid, (argv, _, _) in demo_processes(self.demo).items()
                    if argv[:2] == [program, sub]]
        return wait_until(find, f"{program} {sub}; the script said: {self.output()[-2000:]}")[0]

    def syncs_up(self):
        """A file made in the demo folder reaches the emulator's account."""
        with open(os.path.join(self.demo, "sync", "from-the-desk.txt"), "w") as f:
            f.write("made in the demo folder\n")
        ready = os.path.join(self.demo, "service", "ready.json")

        def names():
            r = subprocess.run([sys.executable, CTL, "--ready", ready, "GET", f"/_admin/tree?email={EMAIL}&plain=1"],
                               capture_output=True, text=True, timeout=WAIT_LIMIT)
            if r.returncode != 0:
                return None
            return {i["name"] for i in json.loads(r.stdout)["items"] if i["active"]}
        wait_until(lambda: "from-the-desk.txt" in (names() or set()), "the file at the emulator")

    def interrupt(self, p):
        """Ctrl-C as a terminal sends it (to the foreground process group),
        then every process of the demo ends."""
        os.killpg(p.pid, signal.SIGINT)
        self.ends(p, "Ctrl-C")
        self.assertEqual(130, p.returncode)
        self.assertFalse(os.path.exists(os.path.join(self.demo, "demo.env")), "demo.env outlives the demo")

    def ends(self, p, after):
        """The script and every process of the demo end."""
        try:
            p.wait(WAIT_LIMIT)
        except subprocess.TimeoutExpired:
            self.fail(f"run.sh still runs {WAIT_LIMIT} s after {after}: {self.output()[-2000:]}")
        deadline = time.monotonic() + 30
        pause = POLL_FIRST
        while (left := demo_processes(self.demo)) and time.monotonic() < deadline:
            pause = poll_pause(pause, deadline)
        self.assertEqual({}, left, "still running 30 s after the script ended")

    def test_tray_starts_the_worker_on_a_display(self):
        with Desk(self, tray=True) as desk:
            p = self.start(desk.env, desk.base)
            out = self.output()
            self.assertIn("tray program", out)
            self.assertNotIn(NO_TRAY, out)
            self.assertIn("Ctrl-C stops the tray program, its worker and the emulator.", out)
            procs = demo_processes(self.demo)
            trays = [pid for pid, (_, _, exe) in procs.items() if exe == os.path.realpath(TASKBAR)]
            self.assertEqual(1, len(trays), procs)
            # The worker and the refresh helper are build/bin's, and the tray's.
            worker = self.started(p, WORKER, "zelvo-worker.exe")
            refresh = self.started(p, WORKER, "zelvo-refresh.exe")
            for pid in (worker, refresh):
                self.assertEqual(trays[0], demo_processes(self.demo)[pid][1])
            self.syncs_up()
            self.interrupt(p)

    def test_a_tray_that_ends_takes_the_demo_along(self):
        # A tray that crashed (here: killed) leaves its worker and refresh
        # helper behind; the script ends them with the emulator.
        with Desk(self, tray=True) as desk:
            p = self.start(desk.env, desk.base)
            self.started(p, WORKER, "zelvo-worker.exe")
            self.started(p, WORKER, "zelvo-refresh.exe")
            # A demo at work (the script notes the tray's helpers once a second).
            self.syncs_up()
            tray = [pid for pid, (_, _, exe) in demo_processes(self.demo).items()
                    if exe == os.path.realpath(TASKBAR)][0]
            os.kill(tray, signal.SIGKILL)
            self.ends(p, "the tray's end")
            self.assertIn("the tray program ended with status 137: it crashed", self.output())
            self.assertEqual(137, p.returncode)
            self.assertFalse(os.path.exists(os.path.join(self.demo, "demo.env")))

    def test_hang_up_and_session_end_stop_everything(self):
        # The terminal closes: the hang-up reaches the whole foreground
        # group; the session ends: the script alone may get SIGTERM. Either
        # way the tray, its worker and refresh helper and the emulator end.
        for sig, group, status in ((signal.SIGHUP, True, 129), (signal.SIGTERM, False, 143)):
            with self.subTest(signal=sig.name), Desk(self, tray=True) as desk:
                p = self.start(desk.env, desk.base)
                self.started(p, WORKER, "zelvo-worker.exe")
                self.started(p, WORKER, "zelvo-refresh.exe")
                self.syncs_up()
                if group:
                    os.killpg(p.pid, sig)
                else:
                    os.kill(p.pid, sig)
                self.ends(p, sig.name)
                self.assertEqual(status, p.returncode, self.output()[-2000:])
                self.assertFalse(os.path.exists(os.path.join(self.demo, "demo.env")))
                # The monitor knows that no demo runs.
                r = subprocess.run(["bash", RUN, "monitor"], env=dict(desk.env, ZELVO_RUN_DIR=self.demo),
                                   capture_output=True, text=True, timeout=WAIT_LIMIT)
                self.assertEqual((1, "run.sh: no demo is running (start it with tools/run.sh)\n"),
                                 (r.returncode, r.stderr))

    def test_no_system_tray_is_said(self):
        with Desk(self, tray=False) as desk:
            p = self.start(desk.env, desk.base)
            out = self.output()
            self.assertEqual(1, out.count(NO_TRAY), out)
            self.assertIn("gnome-shell-extension-appindicator", out)
            self.started(p, WORKER, "zelvo-worker.exe")
            self.interrupt(p)

    def test_wizard_against_the_demo(self):
        with Desk(self, tray=True) as desk:
            p = self.start(desk.env, desk.base)
            env = dict(desk.env, ZELVO_RUN_DIR=self.demo, ZELVO_BUILD_DIR=os.path.abspath(BUILD))
            out_path = os.path.join(desk.base, "wizard.out")
            with open(out_path, "wb") as out:
                w = subprocess.Popen(["bash", RUN, "wizard"], env=env, stdin=subprocess.DEVNULL, stdout=out,
                                     stderr=subprocess.STDOUT, start_new_session=True)
            self.addCleanup(lambda: w.poll() is None and (w.kill(), w.wait()))

            def said():
                with open(out_path, errors="replace") as f:
                    return f.read()
            wait_until(lambda: w.poll() is not None or "Ctrl-C stops it." in said(), "the wizard's start")
            self.assertIsNone(w.poll(), said())
            with open(os.path.join(self.demo, "device.json")) as f:
                password = json.load(f)["password"]
            self.assertIn(f"  email:    {EMAIL}\n  password: {password}\n", said())
            desk.window("Zelvo Setup")
            # Its tray runs on a home of its own under the demo's folder.
            home = os.path.join(self.demo, "wizard", "home")
            trays = [pid for pid, (_, _, exe) in demo_processes(self.demo).items()
                     if exe == os.path.realpath(TASKBAR) and f"HOME={home}".encode() in environ(pid)]
            self.assertEqual(1, len(trays), said())
            self.assertIn(f"ZELVO_CONF_DIR={os.path.join(self.demo, 'wizard', 'conf')}".encode(), environ(trays[0]))
            os.killpg(w.pid, signal.SIGINT)
            w.wait(WAIT_LIMIT)
            self.assertEqual(130, w.returncode, said())
            wait_until(lambda: not any(f"HOME={home}".encode() in environ(pid) for pid in demo_processes(self.demo)),
                       "the wizard's processes' end")
            self.interrupt(p)

    def start_without_display(self):
        """The demo started with no display: the worker alone."""
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        os.makedirs(TMP, exist_ok=True)
        base = tempfile.mkdtemp(prefix="run-", dir=TMP)
        self.addCleanup(shutil.rmtree, base, ignore_errors=True)
        return self.start(env, base)

    def test_a_worker_that_crashes_ends_the_demo_with_its_status(self):
        p = self.start_without_display()
        os.kill(self.started(p, WORKER, "zelvo-worker.exe"), signal.SIGKILL)
        self.ends(p, "the worker's crash")
        self.assertEqual(137, p.returncode)
        self.assertIn("run.sh: the worker ended with status 137: it crashed", self.output())
        self.assertFalse(os.path.exists(os.path.join(self.demo, "demo.env")))

    def test_usage(self):
        r = subprocess.run(["bash", RUN, "--help"], capture_output=True, text=True, timeout=WAIT_LIMIT)
        self.assertEqual((0, ""), (r.returncode, r.stderr))
        self.assertTrue(r.stdout.startswith("usage:\n  tools/run.sh "), r.stdout)
        self.assertIn("tools/run.sh wizard", r.stdout)
        r = subprocess.run(["bash", RUN, "frob"], capture_output=True, text=True, timeout=WAIT_LIMIT)
        self.assertEqual((2, ""), (r.returncode, r.stdout))
        self.assertTrue(r.stderr.startswith("usage:\n"), r.stderr)

    def test_worker_alone_without_a_display(self):
        p = self.start_without_display()
        out = self.output()
        self.assertIn("no tray program: neither DISPLAY nor WAYLAND_DISPLAY is set", out)
        self.assertIn("Ctrl-C stops the worker and the emulator.", out)
        worker = self.started(p, WORKER, "zelvo-worker.exe")
        self.assertEqual(p.pid, demo_processes(self.demo)[worker][1])
        self.assertFalse([pid for pid, (_, _, exe) in demo_processes(self.demo).items()
                          if exe == os.path.realpath(TASKBAR)])
        self.syncs_up()
        self.interrupt(p)


if __name__ == "__main__":
    unittest.main()
