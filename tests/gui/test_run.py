"""tools/run.sh, the demo, with the programs of this build (no packages, no
build: ZELVO_RUN_PREBUILT=1) in a folder of its own (ZELVO_RUN_DIR): on a
test desktop it starts the tray program, whose worker keeps the demo folder
in step with the emulator; without a display the worker runs alone. Either
way Ctrl-C ends every process the demo started, and so does a tray that
ends by itself.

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

from desk import BUILD, HERE, TMP, TASKBAR, WAIT_LIMIT, Desk

SOURCE = os.path.dirname(os.path.dirname(HERE))
RUN = os.path.join(SOURCE, "tools", "run.sh")
CTL = os.path.join(SOURCE, "tools", "service", "ctl.py")
BIN = os.path.join(os.path.abspath(BUILD), "bin")
WORKER = os.path.join(BIN, "zelvo-worker.exe")
EMAIL = "demo@example.org"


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
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"waited {limit} s for {what}; last saw {value!r}")
        time.sleep(0.1)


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

    def ends(self, p, after):
        """The script and every process of the demo end."""
        try:
            p.wait(WAIT_LIMIT)
        except subprocess.TimeoutExpired:
            self.fail(f"run.sh still runs {WAIT_LIMIT} s after {after}: {self.output()[-2000:]}")
        deadline = time.monotonic() + 30
        while (left := demo_processes(self.demo)) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual({}, left, "still running 30 s after the script ended")

    def test_tray_starts_the_worker_on_a_display(self):
        with Desk(self, tray=True) as desk:
            p = self.start(desk.env, desk.base)
            out = self.output()
            self.assertIn("tray program", out)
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
            self.assertIn("the tray program ended", self.output())

    def test_worker_alone_without_a_display(self):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        os.makedirs(TMP, exist_ok=True)
        base = tempfile.mkdtemp(prefix="run-", dir=TMP)
        self.addCleanup(shutil.rmtree, base, ignore_errors=True)
        p = self.start(env, base)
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
