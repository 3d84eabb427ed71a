"""Lock tests, stops and starts of the GUI engine facade through zelvo-probe,
against lock holders made with Python's fcntl.flock (the engine's holders
take exclusive flock locks). Every process a test starts is ended by its
id."""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from proberun import PROBE, ProbeCase, run_probe

TRAY = "zelvo-taskbar.exe"
# The stop by name alone reaches every process of the user so named: it is
# tried on a name of this run's own, never on the tray's, whose programs
# other tests (and other test runs) keep running meanwhile.
NAMED = f"zelvo-killtest-{os.getpid()}.exe"

HOLDER = r"""
import fcntl, signal, sys, time
if sys.argv[2] == "ignore":
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
f = open(sys.argv[1], "a")
if sys.argv[3] == "lock":
    fcntl.flock(f, fcntl.LOCK_EX)
print("ready", flush=True)
time.sleep(600)  # ended by the test
"""


class FacadeProcCase(ProbeCase):
    UNPRIVILEGED = True

    def setUp(self):
        super().setUp()
        self.logs = os.path.join(self.base, "logs")
        os.makedirs(self.logs, exist_ok=True)
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            p.wait()
        super().tearDown()

    def start(self, name, lockfile, lock=True, ignore_term=False, prefix=()):
        """A process whose argv[0] is name, holding lockfile or only having
        it open; it is ready once it said so."""
        python = "/usr/bin/python3" if prefix and os.path.exists("/usr/bin/python3") else sys.executable
        argv = [*prefix, "bash", "-c", 'exec -a "$0" "$1" -c "$2" "$3" "$4" "$5"', name, python, HOLDER,
                lockfile, "ignore" if ignore_term else "-", "lock" if lock else "-"]
        p = subprocess.Popen(argv, stdout=subprocess.PIPE, text=True)
        self.procs.append(p)
        self.assertEqual("ready\n", p.stdout.readline())
        return p

    def ended_by_term(self, p, timeout=60):
        try:
            return p.wait(timeout) == -signal.SIGTERM
        except subprocess.TimeoutExpired:
            return False

    def lock(self, what, *args):
        out = self.ok("gui-lock", what, *args).strip()
        self.assertTrue(out.startswith("running="), out)
        return int(out.split("=")[1])

    def nobody_prefix(self):
        """The command prefix that runs a process as another user, or a skip."""
        os.chmod(self.base, 0o755)
        return self.drop_rights()


class LockTestTest(FacadeProcCase):
    def test_missing_released_and_held_locks(self):
        worker = os.path.join(self.logs, "worker.lock")
        other = os.path.join(self.base, "other.lock")
        for what in ("worker", "refresh", "taskbar"):
            self.assertEqual(0, self.lock(what), what)
        self.assertEqual(0, self.lock("raw", other))
        self.assertEqual(0, self.lock("cmd", other))
        p = self.start("zelvo-worker.exe", worker)
        self.assertEqual(1, self.lock("worker"))
        self.assertEqual(1, self.lock("cmd", "worker.lock"), "a bare name lies in the log directory")
        self.assertEqual(0, self.lock("refresh"))
        p.kill()
        p.wait()
        self.assertTrue(os.path.exists(worker))
        self.assertEqual(0, self.lock("worker"), "a holder that exited leaves a free file")
        for name, what in (("refresh.lock", "refresh"), ("taskbar.lock", "taskbar")):
            self.start("x", os.path.join(self.logs, name))
            self.assertEqual(1, self.lock(what), what)

    def test_a_lock_file_that_cannot_be_opened(self):
        # Opening a socket fails even for root. A socket's address is short
        # (108 bytes): it is bound in a short place and moved into the log
        # directory, which may lie deep.
        short = tempfile.mkdtemp(prefix="zl-", dir="/tmp")
        self.addCleanup(shutil.rmtree, short, ignore_errors=True)
        for name in ("worker.lock", "taskbar.lock", "odd.lock"):
            s = socket.socket(socket.AF_UNIX)
            s.bind(os.path.join(short, name))
            self.addCleanup(s.close)
            os.rename(os.path.join(short, name), os.path.join(self.logs, name))
        odd = os.path.join(self.logs, "odd.lock")
        self.assertEqual(-1, self.lock("raw", odd))
        self.assertEqual(1, self.lock("cmd", odd))
        self.assertEqual(2, self.lock("worker"))
        self.assertEqual(-1, self.lock("taskbar"))


class StopTest(FacadeProcCase):
    def stop(self, lockfile):
        start = time.monotonic()
        r = self.probe("gui-stop", TRAY, lockfile)
        self.assertEqual(0, r.returncode, r.stderr[-2000:])
        return r.stdout.strip(), r.stderr, time.monotonic() - start

    def test_only_the_holder_of_the_lock_file_is_stopped(self):
        lockfile = os.path.join(self.logs, "taskbar.lock")
        holder = self.start(TRAY, lockfile)
        namesake = self.start(TRAY, lockfile, lock=False)
        elsewhere = self.start(TRAY, os.path.join(self.base, "other.lock"))
        out, _, took = self.stop(lockfile)
        self.assertEqual("result=0", out)
        self.assertTrue(self.ended_by_term(holder))
        self.assertGreaterEqual(took, 1.0)
        for p in (namesake, elsewhere):
            self.assertIsNone(p.poll())

    def test_a_holder_that_stays_is_reported(self):
        lockfile = os.path.join(self.logs, "taskbar.lock")
        # The holder stays for the test's life: a stop that waited for it to
        # go would not return, and its answer comes while the holder runs.
        for what, name, ignore in (("ignores SIGTERM", TRAY, True), ("another name", "zelvo-other.exe", False)):
            with self.subTest(what):
                p = self.start(name, lockfile, ignore_term=ignore)
                out, err, took = self.stop(lockfile)
                self.assertEqual("result=1", out)
                self.assertIn("force kill failed: %s may still be running" % TRAY, err)
                self.assertGreaterEqual(took, 1.0)
                self.assertIsNone(p.poll())
                p.kill()
                p.wait()

    def test_kill_by_name_stops_this_users_processes_of_that_name(self):
        named = self.start(NAMED, os.path.join(self.base, "a.lock"), lock=False)
        other = self.start("zelvo-other.exe", os.path.join(self.base, "b.lock"), lock=False)
        self.assertEqual("result=0", self.ok("gui-kill", NAMED).strip())
        self.assertTrue(self.ended_by_term(named))
        self.assertIsNone(other.poll())

    def test_processes_of_another_user_are_never_signalled(self):
        prefix = self.nobody_prefix()
        shared = os.path.join(self.base, "shared")
        os.mkdir(shared)
        os.chmod(shared, 0o777)
        lockfile = os.path.join(shared, "taskbar.lock")
        open(lockfile, "w").close()
        os.chmod(lockfile, 0o666)
        theirs = self.start(TRAY, lockfile, prefix=prefix)
        out, err, _ = self.stop(lockfile)
        self.assertEqual("result=1", out, "their lock stays held")
        theirs_named = self.start(NAMED, os.path.join(shared, "x.lock"), prefix=prefix, lock=False)
        self.assertEqual("result=0", self.ok("gui-kill", NAMED).strip())
        time.sleep(0.3)
        self.assertIsNone(theirs.poll())
        self.assertIsNone(theirs_named.poll())


class SpawnTest(FacadeProcCase):
    def test_only_programs_of_the_installation_are_started(self):
        for cmd in ("../bin/x", "a/b", "/bin/true", ".", ".."):
            r = self.probe("gui-spawn", cmd)
            self.assertEqual("result=1", r.stdout.strip(), cmd)
        # A copy of the probe in an installation of the test's own.
        inst = os.path.join(self.base, "inst")
        os.makedirs(os.path.join(inst, "bin"))
        os.symlink(os.path.join(os.path.dirname(os.path.dirname(PROBE)), "Resources"),
                   os.path.join(inst, "Resources"))
        probe = os.path.join(inst, "bin", "zelvo-probe")
        shutil.copy(PROBE, probe)
        marker = os.path.join(inst, "bin", "spawned.txt")
        helper = os.path.join(inst, "bin", "zelvo-helper.sh")
        with open(helper, "w") as f:
            # Held until the test lets it go (at most 5 minutes): a probe that
            # waited for it would not return.
            f.write('#!/bin/sh\nd=$(dirname "$0")\nn=0\n'
                    'while [ ! -e "$d/go" ] && [ $n -lt 3000 ]; do sleep 0.1; n=$((n+1)); done\n'
                    'echo "$#" > "$d/spawned.txt"\n')
        os.chmod(helper, 0o755)
        # The program keeps the probe's output streams: read them from a file,
        # not a pipe, to see when the probe itself ends.
        out = os.path.join(self.base, "spawn.out")
        self.addCleanup(lambda: open(os.path.join(inst, "bin", "go"), "w").close())
        with open(out, "w") as f:
            try:
                code = run_probe("gui-spawn", "zelvo-helper.sh", env=self.env, exe=probe, stdout=f,
                                 stderr=subprocess.DEVNULL, timeout=120).returncode
            except subprocess.TimeoutExpired:
                self.fail("the probe waited for the program it started")
        self.assertEqual(0, code)
        with open(out) as f:
            self.assertEqual("result=0", f.read().strip())
        open(os.path.join(inst, "bin", "go"), "w").close()
        for _ in range(1200):
            if os.path.exists(marker) and open(marker).read():
                break
            time.sleep(0.1)
        with open(marker) as f:
            self.assertEqual("0\n", f.read(), "started without arguments")
        self.assertEqual("result=1", self.probe("gui-spawn", "zelvo-missing", exe=probe).stdout.strip())


if __name__ == "__main__":
    unittest.main()
