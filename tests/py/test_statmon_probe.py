"""What the worker shows, as processes: the status monitor's JSON file and
terminal screen (in tmux) against a progress block set with zelvo-probe shm,
the badge refresh against overlay tables written here, and the title line of
a worker started by hand."""
import fcntl
import json
import os
import re
import shlex
import select
import shutil
import sqlite3
import struct
import subprocess
import sys
import tempfile
import time
import unittest

from proberun import PROBE, TMP, ProbeCase, children, probe_env, run_probe, start_probe

BUILD = os.environ.get("ZELVO_BUILD_DIR", "")
WORKER = os.path.join(BUILD, "bin", "zelvo-worker.exe")
TABLE_SIZE = 16777216
SEC = 1000000


def monitor_argv(*args):
    """The status monitor: the worker program's readshm.exe once it is built,
    else the probe's copy of the same entry."""
    if os.access(WORKER, os.X_OK):
        return [WORKER, "readshm.exe", *args]
    return [PROBE, "readshm", *args]


def now_us():
    return int(time.time() * SEC)


class MonitorCase(ProbeCase):
    EXTRA_ENV = {"OVERRIDE_username": "ada@example.test", "OVERRIDE_userid": "4242", "OVERRIDE_blurlogs": "0"}

    def setUp(self):
        super().setUp()
        self.folder = os.path.join(self.base, "Zelvo")
        os.makedirs(self.folder)
        self.env["OVERRIDE_sharedfolder"] = self.folder
        self.ok("state-size")  # the configuration directory and state.db

    def shm(self, *pairs):
        r = self.probe("shm", "set", *pairs)
        self.assertEqual(0, r.returncode, r.stderr)

    def start(self, *args, **kw):
        p = subprocess.Popen(monitor_argv(*args), env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             **kw)
        self.addCleanup(lambda: (p.kill(), p.wait()))
        return p


class MonitorJsonTest(MonitorCase):
    KEYS = ["timestamp", "username", "userid", "syncfolder", "cpupercent", "lasthistid", "dbsize", "walsize",
            "peakwalsize", "vacuumbacklog", "insync", "running", "syncworker", "localdirty", "remotedirty", "ufilerem",
            "ufilespeak", "disableupload", "ubytesrem", "ubytespeak", "ukbps", "ueta", "upqueuesize_s",
            "upqueuesize_m", "upqueuesize_l", "dfilerem", "dfilespeak", "dbytesrem", "dbytespeak", "dkbps", "deta",
            "downqueuesize_s", "downqueuesize_m", "downqueuesize_l", "autoproxyurl"]
    TEXTS = {"username", "syncfolder", "insync", "syncworker", "autoproxyurl"}
    NOT_RUNNING = "unknown: the sync worker is not running"

    def read(self):
        with open(self.out, "rb") as f:
            return json.loads(f.read())

    def wait_for(self, what, timeout=120):
        """The first object for which what holds."""
        deadline = time.time() + timeout
        last = None
        while time.time() < deadline:
            try:
                last = self.read()
                if what(last):
                    return last
            except FileNotFoundError:
                pass
            time.sleep(0.02)
        self.fail(f"no such object within {timeout} s; last: {last}")

    def test_json_file(self):
        self.shm("localdirty=1", f"indexlocal.stamp={now_us()}", "quotaflags=1", "cpupercent=2.5",
                 "autoproxyurl=http://proxy.test:8080/", "upqueuesize_m=3", "lasthistid=77")
        self.out = os.path.join(self.base, "status.json")
        p = self.start(self.out)
        # No worker at all: the block's bits are not a sync state.
        o = self.wait_for(lambda o: True)
        self.assertEqual((0, "not running", self.NOT_RUNNING), (o["running"], o["syncworker"], o["insync"]))
        self.shm("localdirty=0", "indexlocal.stamp=0")
        self.assertEqual(self.NOT_RUNNING, self.wait_for(lambda o: o["localdirty"] == 0)["insync"])
        self.shm("localdirty=1", f"indexlocal.stamp={now_us()}")

        # The worker's lock held by another process: the block speaks.
        with open(os.path.join(self.base, "logs", "worker.lock"), "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            o = self.wait_for(lambda o: o["insync"] == "NO: localdirty, scanlocal")
            self.assertEqual((1, "running"), (o["running"], o["syncworker"]))
            self.assertEqual(self.KEYS, list(o))
            for k, v in o.items():
                self.assertIsInstance(v, str if k in self.TEXTS else (int, float), k)
            self.assertLess(abs(o["timestamp"] - time.time() * 1000), 10000)
            self.assertEqual(("ada@example.test", 4242, self.folder), (o["username"], o["userid"], o["syncfolder"]))
            self.assertEqual((1, 1, 2.5, 3, 77), (o["disableupload"], o["localdirty"], o["cpupercent"],
                                                  o["upqueuesize_m"], o["lasthistid"]))
            self.assertEqual("http://proxy.test:8080/", o["autoproxyurl"])
            self.assertEqual(os.path.getsize(os.path.join(self.base, "conf", "1.1", "state.db")), o["dbsize"])
            self.assertEqual(0o600, os.stat(self.out).st_mode & 0o777)

            # Only other activity: "NO" alone; none at all: "yes".
            self.shm("localdirty=0", "indexlocal.stamp=0", f"indexdirty.stamp={now_us()}")
            self.wait_for(lambda o: o["insync"] == "NO")
            self.shm("indexdirty.stamp=0")
            self.wait_for(lambda o: o["insync"] == "yes")
        # The worker ended: its last "yes" is not shown any more.
        o = self.wait_for(lambda o: o["running"] == 0)
        self.assertEqual(("not running", self.NOT_RUNNING), (o["syncworker"], o["insync"]))

        # A reader never sees a partial object, and no child is ever started.
        parsed = 0
        for _ in range(1000):
            with open(self.out, "rb") as f:
                json.loads(f.read())
            parsed += 1
        self.assertEqual(1000, parsed)
        deadline = time.time() + 2
        seen = set()
        while time.time() < deadline:
            seen.update(children(p.pid))
            time.sleep(0.01)
        self.assertEqual(set(), seen)
        self.assertIsNone(p.poll())

    def test_json_mode_clears_the_screen_each_round(self):
        self.out = os.path.join(self.base, "status.json")
        p = subprocess.Popen(monitor_argv(self.out), env=self.env, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (p.kill(), p.wait(), p.stdout.close()))
        clear = b"\033[H\033[2J"
        got = b""
        deadline = time.time() + 30
        while len(got) < 3 * len(clear) and time.time() < deadline:
            if select.select([p.stdout], [], [], 1)[0]:
                chunk = os.read(p.stdout.fileno(), 3 * len(clear) - len(got))
                if not chunk:
                    break
                got += chunk
        self.assertEqual(3 * clear, got)
        self.wait_for(lambda o: True)

    def test_failed_writes_logged_once_per_streak(self):
        folder = os.path.join(self.base, "later")
        self.out = os.path.join(folder, "status.json")
        self.start(self.out)
        log = os.path.join(self.base, "logs", "readshm.log")

        def logged():
            if not os.path.exists(log):
                return ""
            with open(log) as f:
                return f.read()

        deadline = time.time() + 120
        while time.time() < deadline and "further failures" not in logged():
            time.sleep(0.05)
        self.assertIn("further failures", logged())
        time.sleep(1)  # a hundred more failed writes
        os.makedirs(folder)
        self.wait_for(lambda o: True)
        deadline = time.time() + 120
        while time.time() < deadline and "written again" not in logged():
            time.sleep(0.05)
        text = logged()
        self.assertEqual(1, text.count("further failures are not logged"), text[-3000:])
        self.assertEqual(1, text.count("open tempfile"), text[-3000:])
        self.assertRegex(text, r"written again after \d{2,} failed writes")


@unittest.skipUnless(shutil.which("tmux"), "tmux is not installed")
class MonitorConsoleTest(MonitorCase):
    def tmux(self, *args):
        return subprocess.run(["tmux", "-S", self.sock, "-f", "/dev/null", *args], env=self.env,
                              capture_output=True, text=True, timeout=30)

    def test_screen_in_a_terminal(self):
        t = now_us()
        self.shm("uploads[2].name=d/big.bin", "uploads[2].secondsleft=7", "uploads[2].rate=2000",
                 "uploads[2].fraction=0.5", f"uploads[2].stamp={t - 80 * SEC}",
                 "uploads[3].name=stale.bin", f"uploads[3].stamp={t - 100 * SEC}",
                 "downloads[0].name=evil\x1b]2;pwned\x07.txt", f"downloads[0].stamp={t + 60 * SEC}",
                 f"indexlocal.stamp={-(t - 5 * SEC)}", "indexlocal.msg1=walking", "quotaflags=1")
        # A socket's path is short (108 bytes) wherever the checkout is; the
        # terminal is wide enough for a long checkout path on the first line.
        short = tempfile.mkdtemp(prefix="zelvo-tmux-", dir="/tmp")
        self.addCleanup(shutil.rmtree, short, True)
        self.sock = os.path.join(short, "tmux.sock")
        r = self.tmux("new-session", "-d", "-x", "400", "-y", "100", "-s", "mon", shlex.join(monitor_argv()))
        self.assertEqual(0, r.returncode, r.stderr)
        self.addCleanup(self.tmux, "kill-server")
        self.tmux("select-pane", "-t", "mon", "-T", "monitor-title")
        deadline = time.time() + 120
        screen = ""
        while time.time() < deadline and "evil" not in screen:
            time.sleep(0.2)
            screen = self.tmux("capture-pane", "-p", "-t", "mon").stdout
        # capture-pane leaves out the blanks at line ends.
        lines = screen.split("\n")
        self.assertEqual(f"== ada@example.test (4242) {self.folder}", lines[0], screen)
        self.assertIn("  files to upload:   0/0 (disabled)", lines)
        self.assertIn("  upload queues:     0,0,0", lines)
        self.assertIn("  sync worker:       not running", lines)
        self.assertIn("  in sync:           unknown: the sync worker is not running", lines)
        self.assertIn("== INDEX LOCAL ==", lines)
        self.assertTrue(any(re.fullmatch(r"  running: \d+s silent mode", l) for l in lines), screen)
        self.assertIn("  # 2 d/big.bin" + " " * 21 + "   7s    2k/s  50%", lines)
        self.assertNotIn("stale.bin", screen)
        self.assertTrue(any(l.startswith("  # 0 evil?]2;pwned?.txt") for l in lines), screen)
        time.sleep(1)  # two more rounds
        title = self.tmux("display-message", "-p", "-t", "mon", "#{pane_title}").stdout.strip()
        self.assertEqual("monitor-title", title)


class OverlayRefreshTest(ProbeCase):
    EXTRA_ENV = {"OVERRIDE_blurlogs": "0", "OVERRIDE_verbose": str(0x400)}

    def setUp(self):
        super().setUp()
        self.ok("state-size")
        self.table = os.path.join(self.base, "logs", "overlay.mmap")
        self.todo = os.path.join(self.base, "logs", "overlay.todo")
        db = sqlite3.connect(os.path.join(self.base, "conf", "1.1", "state.db"))
        with db:
            db.executescript("INSERT INTO labels VALUES (1, 'alpha.txt'), (2, 'Zeta.txt'), (3, 'same.txt');"
                             "INSERT INTO localpaths (id, pid, filetype, labelid, pathcrc, dirty) VALUES"
                             " (1, 0, 1, 1, 101, 1), (2, 0, 1, 2, 102, 1), (3, 0, 1, 3, 103, 1);")
        db.close()

    def write_table(self, entries, size=TABLE_SIZE):
        """entries: (bucket, index, path crc, shown, drawn); written in place."""
        buf = bytearray(size)
        for b, j, crc, shown, drawn in entries:
            struct.pack_into("<Qii", buf, b * 16384 + 16 * j, crc, shown, drawn)
        mode = "r+b" if os.path.exists(self.table) else "wb"
        with open(self.table, mode) as f:
            f.write(buf)
            f.truncate(size)

    def log(self):
        with open(os.path.join(self.base, "logs", "zelvo-probe.log"), errors="replace") as f:
            return f.read()

    def test_missing_or_wrongly_sized_table(self):
        r = self.probe("overlay-refresh")
        self.assertEqual((0, "result=1\n"), (r.returncode, r.stdout), r.stderr)
        self.assertIn("overlay mmap file not available", self.log())
        self.write_table([], TABLE_SIZE - 1)
        self.assertEqual("result=1\n", self.ok("overlay-refresh"))
        self.assertIn("is not 16777216 bytes", self.log())
        self.assertFalse(os.path.exists(self.todo))

    def test_stale_badges_in_byte_order(self):
        now = int(time.time())
        # alpha and Zeta are pending but drawn in sync, same.txt drawn
        # pending; 999 has no row; an old entry and a bucket cut by an empty
        # entry 0 add nothing.
        self.write_table([(0, 0, 101, now - 10, 1), (0, 1, 103, now - 10, 5), (0, 2, 999, now, 1),
                          (0, 3, 102, now + 100, 1), (5, 1, 101, now, 1), (9, 0, 103, now - 8000, 1)])
        self.assertEqual("result=0\n", self.ok("overlay-refresh"))
        with open(self.todo, "rb") as f:
            self.assertEqual(b"Zeta.txt\nalpha.txt\n", f.read())
        self.assertEqual(0o600, os.stat(self.todo).st_mode & 0o777)

        # Every badge right: an empty list all the same.
        self.write_table([(0, 0, 103, now, 5)])
        self.assertEqual("result=0\n", self.ok("overlay-refresh"))
        self.assertEqual(0, os.path.getsize(self.todo))

    def test_shrunk_table_between_two_refreshes(self):
        now = int(time.time())
        self.write_table([(0, 0, 101, now, 1)])
        p = start_probe("overlay-refresh", "--repeat=3", "--pause=2", env=self.env,
                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (p.kill(), p.wait()))
        self.assertEqual("result=0\n", p.stdout.readline())
        os.truncate(self.table, 4096)
        self.assertEqual("result=1\n", p.stdout.readline())
        self.write_table([(0, 0, 102, now, 1)])
        self.assertEqual("result=0\n", p.stdout.readline())
        self.assertEqual(0, p.wait(timeout=30))
        p.stdout.close()
        p.stderr.close()
        self.assertIn("shrank to 4096 bytes, released", self.log())
        with open(self.todo, "rb") as f:
            self.assertEqual(b"Zeta.txt\n", f.read())


SRC = os.environ.get("ZELVO_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..")


@unittest.skipUnless(os.access(WORKER, os.X_OK), "the worker program is not built")
class TitleLineTest(unittest.TestCase):
    """A worker started by hand against the emulator."""

    LINE = re.compile(r"\x1b\]2;(\d+)  sync:(?:Y    |[L-][R-][S-][F-]) cpu:[ \d]\d+% alarm:\d+,\d+,\d+ \((.*?)\) \x07")

    @classmethod
    def setUpClass(cls):
        sys.path.insert(0, os.path.join(SRC, "tools", "service", "tests"))
        sys.path.insert(0, os.path.join(SRC, "tools", "service"))
        from svc import Service
        cls.svc = Service()

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="title-", dir=TMP)
        self.addCleanup(shutil.rmtree, self.home, ignore_errors=True)
        sync = os.path.join(self.home, "sync")
        os.makedirs(sync)
        self.env = probe_env(self.home, OVERRIDE_sharedfolder=sync, ZELVO_CAINFO=self.svc.ready["ca"],
                             **self.svc.ready["env"])
        self.assertEqual(0, run_probe("opt-dump", env=self.env).returncode)
        acct = self.svc.admin("POST", "/_admin/fixture/account", {"email": "ada@example.test"})
        db = sqlite3.connect(os.path.join(self.home, "conf", "1.1", "cfg.db"))
        with db:
            for k, v in acct["prefs"].items():
                db.execute("UPDATE prefs SET val = ? WHERE name = ?", (v, k))
            # The worker starts its loop, and with it the title thread, only
            # on a configuration marked ready.
            db.execute("UPDATE prefs SET val = '1' WHERE name = 'isready'")
        db.close()

    def run_worker(self, seconds, **extra):
        env = dict(self.env, **extra)
        p = subprocess.Popen([WORKER, "zelvo-worker.exe"], env=env, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE)
        try:
            p.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            p.kill()
        return p.communicate()[1].decode(errors="replace")

    def test_one_line_a_second_when_asked(self):
        err = self.run_worker(8, ZELVO_UPDATE_TITLE="1")
        found = self.LINE.findall(err)
        self.assertGreaterEqual(len(found), 2, err[-2000:])
        self.assertEqual(("0", "ada"), found[0])
        self.assertEqual([str(k) for k in range(len(found))], [c for c, _ in found])
        for value in (None, "0"):
            extra = {} if value is None else {"ZELVO_UPDATE_TITLE": value}
            self.assertNotIn("\x1b]2;", self.run_worker(4, **extra))


if __name__ == "__main__":
    unittest.main()
