"""End-to-end harness: two clients of one account kept in step through the
service emulator.

One emulator serves a whole test class (`E2ECase.setUpClass`); every test
makes its own fixture account with `self.pair()`, which gives two clients:

    a, b = self.pair()            # a: the account's own device, b: a second one
    a.write("d/x.txt", b"one")
    a.sync_pass(); b.sync_pass()
    self.assert_converged(a, b)   # trees, the emulator's tree, both state.db

A client (`Client`) is one device's private home under the test's temporary
folder (never under /tmp): "conf" (ZELVO_CONF_DIR), "logs" (ZELVO_LOG_DIR),
"data" (XDG_DATA_HOME and HOME) and "sync" (the sync folder). Its cfg.db is
seeded with `zelvo-probe opt-set` from the fixture's `prefs`, with isready 1,
its own sharedfolder and blurlogs 0; its environment carries the emulator's
`env` map and ZELVO_CAINFO. `client.run(...)` runs one zelvo-probe command
as that client; `client.sync_pass()` runs the passes until it is in step.

Checks:
  - `tree()` lists a sync folder (relative path -> size, SHA-1, mtime in
    microseconds; folders as DIR), without the cache folder and the items
    the client lists as excluded;
  - `service_tree()` lists the emulator's active items under the account's
    sync root by plain path (-> size; folders as DIR);
  - `state_problems()` checks a state.db: integrity, empty queue tables, and
    no clean folder with a dirty child on either side;
  - `assert_converged(a, b, ...)` runs them all and also refuses
    "-CONFLICT-" names unless asked for.

A test's client homes and the emulator's directory are removed when it
passes and kept (their place printed) when it fails, logs included;
ZELVO_E2E_KEEP=1 keeps them always.

Worker processes: a later section (`Worker`, `Client.start_worker()`) runs
the real worker program for a client; everything above stays as it is.
"""
import codecs
import concurrent.futures
import hashlib
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

SRC = os.environ.get("ZELVO_SOURCE_DIR") or os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path.insert(0, os.path.join(SRC, "tools", "service", "tests"))
sys.path.insert(0, os.path.join(SRC, "tools", "service"))
sys.path.insert(0, os.path.join(SRC, "tests", "py"))
from svc import Service  # noqa: E402

from pollwait import POLL_FIRST, poll_pause  # noqa: E402
from proberun import PROBE, TMP, probe_env  # noqa: E402

CACHE = "Zelvo.Cache"
DIR = "DIR"
CONFLICT = "-CONFLICT-"
# Seconds a put of the client may travel from its look (the engine's
# STATE_SEEN_PUT_TRAVEL): a version replaced later than that after it landed
# was replaced by a device that had seen it, whatever its written time says.
# A replacement with a kept date (mv, cp -p) sooner than that is kept as a
# conflict copy by the device that held the version.
PUT_TRAVEL = 32.0


def conflict_copy(rel, c, n=1):
    """The name of client c's n-th conflict copy of rel: each device's copies
    carry its id, so that copies made at once on two devices differ."""
    stem, ext = os.path.splitext(rel)
    return f"{stem}{CONFLICT}{n}-({c.prefs['deviceid']}){ext}"


# The emulator's life in seconds from the start of a class: the limit ctest
# sets on one end-to-end program, so that it never ends under a class still
# running on a slow machine. It also stops within 2 s of this process ending.
SERVICE_LIFETIME = 1800
KEEP = os.environ.get("ZELVO_E2E_KEEP") == "1"


def tmp_root():
    base = TMP or os.path.join(SRC, "build", "testtmp")
    os.makedirs(base, exist_ok=True)
    return base


def sha1_file(path):
    h = hashlib.sha1()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 16), b""):
            h.update(block)
    return h.hexdigest()


def shard(case, argv):
    """--shard=K/N in argv keeps every Nth test of case from the Kth (sorted
    by name, the tests that run before those skipped), so that CI runs one
    table as N processes side by side, each with an emulator of its own and
    about as many tests that take time."""
    for arg in list(argv):
        if arg.startswith("--shard="):
            argv.remove(arg)
            k, n = (int(v) for v in arg[len("--shard="):].split("/"))
            names = sorted(m for m in dir(case) if m.startswith("test_"))
            names.sort(key=lambda m: bool(getattr(getattr(case, m), "__unittest_skip__", False)))
            for i, m in enumerate(names):
                if i % n != k:
                    delattr(case, m)


class ProbeFailed(AssertionError):
    pass


class Client:
    """One device of the account: its home, environment and probe runs."""

    def __init__(self, svc, name, prefs, home):
        self.svc, self.name, self.prefs = svc, name, prefs
        self.home = home
        self.sync = os.path.join(home, "sync")
        self.conf = os.path.join(home, "conf")
        self.logs = os.path.join(home, "logs")
        for d in (self.sync, os.path.join(home, "data")):
            os.makedirs(d)
        self.env = probe_env(os.path.join(home, "data"), ZELVO_CONF_DIR=self.conf, ZELVO_LOG_DIR=self.logs,
                             ZELVO_CAINFO=svc.ready["ca"])
        self.env.update(svc.ready["env"])
        # `init` makes the configuration with every option's row; opt-set
        # only changes rows that exist.
        self.run("init")
        seed = dict(prefs, isready="1", sharedfolder=self.sync, blurlogs="0")
        # By hand: ZELVO_E2E_VERBOSE=1024 logs the state store's decisions.
        if os.environ.get("ZELVO_E2E_VERBOSE"):
            seed["verbose"] = os.environ["ZELVO_E2E_VERBOSE"]
        # One run for every pair: a probe start costs more than the writes.
        self.run("opt-set", *[x for kv in seed.items() for x in kv])

    def __repr__(self):
        return f"Client({self.name})"

    # Running probe commands as this client.
    def run(self, *args, timeout=180, check=True):
        """zelvo-probe ARGS as this client: the completed process (text).
        With check, a non-zero exit raises with its errors and log tail."""
        argv = [PROBE] + [a if isinstance(a, str) else str(a) for a in args]
        r = subprocess.run(argv, env=self.env, capture_output=True, text=True, timeout=timeout)
        if check and r.returncode != 0:
            raise ProbeFailed(f"{self.name}: {' '.join(argv[1:])} exited {r.returncode}\n{r.stderr[-3000:]}\n"
                              f"--- log tail ---\n{self.log()[-4000:]}")
        return r

    def sync_pass(self, timeout=120):
        """One `sync-pass`: the passes until this client is in step."""
        return self.run("sync-pass", f"--timeout={timeout}", timeout=timeout + 60)

    def log(self):
        """This client's probe log (all of it)."""
        path = os.path.join(self.logs, "zelvo-probe.log")
        if not os.path.exists(path):
            return ""
        with open(path, errors="replace") as f:
            return f.read()

    # The sync folder.
    def path(self, rel):
        return os.path.join(self.sync, rel)

    def write(self, rel, data, mtime=None):
        """Writes a file (folders made as needed); mtime in seconds (float)."""
        p = self.path(rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data)
        if mtime is not None:
            os.utime(p, (mtime, mtime))
        return p

    def read(self, rel):
        with open(self.path(rel), "rb") as f:
            return f.read()

    def exists(self, rel):
        return os.path.lexists(self.path(rel))

    def excluded(self):
        """The paths this client lists in its excluded-items file."""
        path = os.path.join(self.logs, "excludeditems.txt")
        if not os.path.exists(path):
            return set()
        with open(path, "rb") as f:
            return {p.decode("utf-8", "replace") for p in f.read().split(b"\0") if p}

    def tree(self, leave_out=()):
        """{relative path: (size, sha1, mtime_us) | DIR} of the sync folder,
        without the cache folder, the client's excluded items and leave_out."""
        skip = self.excluded() | set(leave_out)
        out = {}
        for dirpath, dirs, files in os.walk(self.sync):
            rel_dir = os.path.relpath(dirpath, self.sync)
            rel_dir = "" if rel_dir == "." else rel_dir + "/"
            for d in list(dirs):
                rel = rel_dir + d
                if rel == CACHE or rel in skip or os.path.islink(os.path.join(dirpath, d)):
                    dirs.remove(d)
                    continue
                out[rel] = DIR
            for n in files:
                rel = rel_dir + n
                if rel in skip:
                    continue
                p = os.path.join(dirpath, n)
                st = os.lstat(p)
                out[rel] = (st.st_size, sha1_file(p), st.st_mtime_ns // 1000)
        return out

    # state.db.
    def state_db(self):
        return os.path.join(self.conf, "1.1", "state.db")

    def state(self, sql, args=()):
        db = sqlite3.connect(self.state_db())
        try:
            return db.execute(sql, args).fetchall()
        finally:
            db.close()

    def state_problems(self):
        """What is wrong with this client's state.db after a pass, as texts."""
        problems = []
        integrity = self.state("PRAGMA integrity_check")
        if integrity != [("ok",)]:
            problems.append(f"integrity_check: {integrity[:5]}")
        for table in ("upqueue", "downqueue"):
            n = self.state(f"SELECT count(*) FROM {table}")[0][0]  # table: fixed list
            if n:
                problems.append(f"{table} holds {n} rows")
        # Excluded remote rows (the web root among them) stay outside the
        # sync and keep their own dirty marks.
        for table, rows_in_sync in (("localpaths", ""), ("remotepaths", " AND c.excluded = 0")):
            rows = self.state(f"SELECT p.id, c.id, c.dirty FROM {table} p JOIN {table} c ON c.pid = p.id "
                              f"WHERE p.dirty = 0 AND c.dirty != 0 AND c.id != p.id{rows_in_sync} LIMIT 5")
            if rows:
                problems.append(f"{table}: clean folders with dirty children (parent, child, dirty): {rows}")
        return problems

    def cache_locate(self, digest):
        """The path of the content with this SHA-1 in the cache's restored
        files or trash store, or None."""
        r = self.run("cache-locate", digest)
        m = re.search(r"path=(\S*)", r.stdout)
        return (m.group(1) or None) if m else None

    # Worker processes: see the section at the end of this file.


class E2ECase(unittest.TestCase):
    """One emulator for the class, one fresh account per `pair()`. Homes
    live under ZELVO_TEST_TMP and stay when the test fails."""

    SERVICE_ARGS = ()

    @classmethod
    def setUpClass(cls):
        # The later --lifetime wins over the helper's own.
        cls.svc = Service("--lifetime", str(SERVICE_LIFETIME), *cls.SERVICE_ARGS)

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()
        if getattr(cls, "_failed", False) or KEEP:
            print(f"\nemulator directory kept: {cls.svc.dir}", file=sys.stderr)
        else:
            shutil.rmtree(cls.svc.dir, ignore_errors=True)

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="e2e-" + self._testMethodName[:40] + "-", dir=tmp_root())
        self.svc.admin("DELETE", "/_admin/faults")
        self._accounts = 0

    def run(self, result=None):
        result = result or self.defaultTestResult()
        before = len(result.failures) + len(result.errors)
        super().run(result)
        home = getattr(self, "home", None)
        if len(result.failures) + len(result.errors) != before or KEEP:
            type(self)._failed = True
            if home:
                print(f"\nclient homes kept: {home}", file=sys.stderr)
        elif home:
            shutil.rmtree(home, ignore_errors=True)
        return result

    def pair(self):
        """A fresh fixture account: (a, b), a its own device, b a second
        device (fixture/device). self.account holds the fixture's answer."""
        self._accounts += 1
        tag = re.sub(r"[^a-z0-9]", "", self._testMethodName.lower())[:40]
        self.email = f"{tag}-{self._accounts}-{os.getpid()}@example.org"
        self.account = self.svc.admin("POST", "/_admin/fixture/account", {"email": self.email})
        dev = self.svc.admin("POST", "/_admin/fixture/device", {"email": self.email})
        self.device_b = dev
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            fa = pool.submit(Client, self.svc, "A", self.account["prefs"], os.path.join(self.home, f"a{self._accounts}"))
            fb = pool.submit(Client, self.svc, "B", dev["prefs"], os.path.join(self.home, f"b{self._accounts}"))
            return fa.result(), fb.result()

    # The emulator's view.
    def service_items(self):
        return self.svc.admin("GET", f"/_admin/tree?email={self.email}&plain=1")["items"]

    def service_tree(self, active_only=True):
        """{plain path under the sync root: size | DIR} of the account's
        items at the emulator (active ones unless told otherwise)."""
        items = self.service_items()
        by_id = {i["sync_id"]: i for i in items}
        root = self.account["sync_id"]

        def path(i):
            parts = []
            while i is not None and i["sync_id"] != root:
                if active_only and i["active"] <= 0:
                    return None
                parts.append(i["name"])
                i = by_id.get(i["sync_pid"])
            return "/".join(reversed(parts)) if i is not None and parts else None
        out = {}
        for i in items:
            p = path(i)
            if p is not None:
                out[p] = DIR if i["is_dir"] else i["size_bytes"]
        return out

    def service_item(self, rel):
        """The emulator's item at a plain path under the sync root (active
        or not, the newest), or None."""
        items = self.service_items()
        by_id = {i["sync_id"]: i for i in items}
        root = self.account["sync_id"]
        found = None
        for i in items:
            parts, j = [], i
            while j is not None and j["sync_id"] != root:
                parts.append(j["name"])
                j = by_id.get(j["sync_pid"])
            if j is not None and "/".join(reversed(parts)) == rel:
                found = i
        return found

    def requests(self, since, command=None):
        """The emulator's request log after seq `since`."""
        q = {"since": since, "limit": 100000}
        if command:
            q["command"] = command
        return self.svc.log(**q)

    # The shared convergence check.
    def assert_converged(self, a, b, conflicts=False, leave_out=(), any_mtime=()):
        """Both sync folders hold the same tree (path, size, SHA-1, mtime to
        the microsecond; size and SHA-1 only for the paths in `any_mtime`),
        the emulator's active tree has the same paths and sizes, both
        state.db files are sound, and no conflict copy exists unless
        `conflicts`."""
        ta, tb = a.tree(leave_out), b.tree(leave_out)
        only_a = sorted(set(ta) - set(tb))
        only_b = sorted(set(tb) - set(ta))

        def same(p):
            return ta[p][:2] == tb[p][:2] if p in any_mtime and ta[p] != DIR else ta[p] == tb[p]
        differ = sorted(p for p in set(ta) & set(tb) if not same(p))
        self.assertEqual(([], [], []), (only_a, only_b, [(p, ta[p], tb[p]) for p in differ]),
                         "trees differ (only on A, only on B, differing)")
        mine = {p: (DIR if v == DIR else v[0]) for p, v in ta.items()}
        theirs = {p: v for p, v in self.service_tree().items()
                  if p not in a.excluded() and p not in b.excluded() and p not in leave_out}
        self.assertEqual(sorted(mine.items()), sorted(theirs.items()), "the emulator's tree differs from the clients'")
        for c in (a, b):
            self.assertEqual([], c.state_problems(), f"state.db of {c.name}")
        if not conflicts:
            self.assertEqual([], [p for p in ta if CONFLICT in p], "unexpected conflict copies")
        return ta


# ---------------------------------------------------------------------------
# Worker processes (`Worker`, `Client.start_worker()`): added with the worker
# program. Keep the sections above unchanged; add here.
# ---------------------------------------------------------------------------

import signal  # noqa: E402

WORKER = os.path.join(os.path.dirname(PROBE), "zelvo-worker.exe")


class Worker:
    """The sync worker of one client, `zelvo-worker.exe zelvo-worker.exe`,
    as a child process with the client's environment (extra on top). Its
    log is the client's logs/zelvo-worker.log, its standard output and
    errors go to worker.out in the client's home; both stay with the home
    when the test fails. Stopped by its own process id only."""

    def __init__(self, client, **extra_env):
        self.client = client
        env = dict(client.env)
        env.update({k: str(v) for k, v in extra_env.items()})
        self.out_path = os.path.join(client.home, "worker.out")
        with open(self.out_path, "ab") as out:
            self.proc = subprocess.Popen([WORKER, "zelvo-worker.exe"], env=env, stdout=out, stderr=subprocess.STDOUT,
                                         cwd=client.home)
        self.pid = self.proc.pid
        self._log = None  # LogFollower of its log

    def __repr__(self):
        return f"Worker({self.client.name}, pid {self.pid})"

    def alive(self):
        return self.proc.poll() is None

    def wait_exit(self, timeout):
        """The exit status, or None when it still runs after timeout seconds."""
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self, grace=5):
        """SIGTERM, then SIGKILL after grace seconds; the exit status."""
        if self.alive():
            os.kill(self.pid, signal.SIGTERM)
            if self.wait_exit(grace) is None:
                os.kill(self.pid, signal.SIGKILL)
                self.proc.wait()
        return self.proc.returncode

    def log(self):
        """The worker's log from its first line: the files rotated away
        (oldest first) before the current one, so that offsets into an
        earlier reading stay valid after a rotation."""
        if self._log is None:
            self._log = LogFollower(os.path.join(self.client.logs, "zelvo-worker.log"))
        return self._log.read()

    def wait_log(self, pattern, timeout, start=0):
        """The first match of the regular expression in the log after
        character `start`, waiting up to timeout seconds; None when none."""
        return wait_log(self.log, pattern, timeout, start)

    def shm(self, *fields):
        """{field: text} of the progress block, read from outside with
        `zelvo-probe shm get`."""
        out = self.client.run("shm", "get", *fields).stdout
        return dict(line.split("=", 1) for line in out.splitlines() if "=" in line)

    def in_step(self):
        """Both dirty markers 0 and an in-sync time: the worker's last pass
        found both trees clean."""
        s = self.shm("localdirty", "remotedirty", "insyncsince")
        return s.get("localdirty") == "0" and s.get("remotedirty") == "0" and s.get("insyncsince", "0") != "0"

    def threads_nice(self):
        """The nice value of every thread of the process (ps -L)."""
        r = subprocess.run(["ps", "-L", "-o", "ni=", "-p", str(self.pid)], capture_output=True, text=True, timeout=30)
        return [int(v) for v in r.stdout.split()]

    def rss_kib(self):
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def cpu_seconds(self):
        """User plus system time so far."""
        with open(f"/proc/{self.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wait_log(read, pattern, timeout, start=0):
    """The first match of the regular expression in read() (a log's text)
    after character `start`, waiting up to timeout seconds; None when none."""
    deadline = time.monotonic() + timeout
    rx = re.compile(pattern)
    pause = POLL_FIRST
    while True:
        m = rx.search(read(), start)
        if m or time.monotonic() > deadline:
            return m
        pause = poll_pause(pause, deadline)


def read_log_whole(path):
    """A log and its rotated files read whole, the oldest first."""
    text = []
    for name in [f"{path}.{n}" for n in range(LogFollower.ROTATED, 0, -1)] + [path]:
        try:
            with open(name, errors="replace") as f:
                text.append(f.read())
        except FileNotFoundError:
            pass
    return "".join(text)


class LogFollower:
    """A log and its rotated files (NAME.9 oldest ... NAME.1, then NAME;
    rotation renames each one up and starts a new NAME) as one text from its
    first line, read as it grows: each read() takes only what was written
    since the last one. It follows the file it read last by its inode, so a
    rotation in between loses nothing: the rest of that file (now NAME.1 or
    older), then every newer one. The text is what reading each file whole
    (UTF-8, bad bytes replaced, universal newlines) gives, but for a
    character whose bytes are not all written yet: it comes whole later."""

    ROTATED = 9

    def __init__(self, path):
        self.path = path
        self.parts = []  # the text read so far, in pieces
        self.ino = None  # the file read last, and how far (bytes)
        self.pos = 0
        self.decoder = None
        self.after_cr = False  # the text read last ended in "\r"

    def _opened(self):
        """[(inode, file)], newest first, down to the file read last (or all
        when it is gone). Newest first: a rotation during the scan can
        show a file twice (the copy is dropped), never hide an older one."""
        found, seen = [], set()
        for name in [self.path] + [f"{self.path}.{n}" for n in range(1, self.ROTATED + 1)]:
            try:
                f = open(name, "rb")
            except FileNotFoundError:
                continue
            ino = os.fstat(f.fileno()).st_ino
            if ino in seen:
                f.close()
                continue
            seen.add(ino)
            found.append((ino, f))
            if ino == self.ino:
                break
        return found

    def _take(self, data, final=False):
        """data's text, its line ends made "\n" as a whole read makes them:
        a "\r" at the end of what was read is one already, so a "\n" that
        comes after it in the next read is part of it. The bytes of a
        character cut in two wait for the rest."""
        text = self.decoder.decode(data, final)
        if not text:
            return
        if self.after_cr and text.startswith("\n"):
            text = text[1:]
        self.after_cr = text.endswith("\r")
        self._add(text.replace("\r\n", "\n").replace("\r", "\n"))

    def read(self):
        found = self._opened()
        try:
            if self.ino is not None and (not found or found[-1][0] != self.ino
                                         or os.fstat(found[-1][1].fileno()).st_size < self.pos):
                # The file read last fell off the end (or shrank): all again.
                for _, f in found:
                    f.close()
                self.__init__(self.path)
                found = self._opened()
            for ino, f in reversed(found):
                if ino != self.ino:
                    if self.decoder is not None:
                        self._take(b"", final=True)
                    self.ino, self.pos, self.after_cr = ino, 0, False
                    self.decoder = codecs.getincrementaldecoder("utf-8")("replace")
                f.seek(self.pos)
                data = f.read()
                self.pos += len(data)
                self._take(data)
        finally:
            for _, f in found:
                f.close()
        if len(self.parts) > 1:
            self.parts = ["".join(self.parts)]
        return self.parts[0] if self.parts else ""

    def _add(self, text):
        if text:
            self.parts.append(text)


def _client_start_worker(self, **extra_env):
    """Starts this client's worker (Worker); the test stops it (E2ECase.worker
    does so by itself)."""
    return Worker(self, **extra_env)


Client.start_worker = _client_start_worker


def _case_worker(self, client, **extra_env):
    """A worker for client, stopped when the test ends."""
    w = client.start_worker(**extra_env)
    self.addCleanup(w.stop)
    return w


# The pauses between two in-step checks (each starts a probe per worker it
# asks): the first, doubling up to the last.
STEP_POLL_FIRST = 0.1
STEP_POLL_MAX = 1.0


def all_in_step(order):
    """Whether every worker of the list is in step; the first one found
    out of step goes to the front, so the next round asks it first and,
    while it is still busy, starts one probe instead of one per worker."""
    for i, w in enumerate(order):
        if not w.in_step():
            order.insert(0, order.pop(i))
            return False
    return True


def _case_wait_converged(self, workers, timeout, check=None):
    """Waits until every worker is in step and check() (when given) holds,
    then runs assert_converged over the first two workers' clients. Fails
    with the workers' log tails after timeout seconds."""
    deadline = time.monotonic() + timeout
    pause = STEP_POLL_FIRST
    order = list(workers)
    while True:
        dead = [w for w in workers if not w.alive()]
        if dead:
            self.fail(f"worker ended: {dead} (status {[w.proc.returncode for w in dead]})\n"
                      + "\n".join(w.log()[-3000:] for w in dead))
        if all_in_step(order) and (check is None or check()):
            break
        if time.monotonic() > deadline:
            marks = ", ".join(f"{w}: {w.shm('localdirty', 'remotedirty', 'insyncsince')}" for w in workers)
            tails = "\n".join(f"--- {w} ---\n{w.log()[-3000:]}" for w in workers)
            self.fail(f"not converged after {timeout} s: {marks}\n{tails}")
        pause = poll_pause(pause, deadline, STEP_POLL_MAX)
    if len(workers) >= 2:
        return self.assert_converged(workers[0].client, workers[1].client)
    return None


def _case_wait_in_step(self, workers, timeout):
    """Every worker in step at once (the convergence check is the caller's,
    with its own allowances); fails when one ends or after timeout s."""
    deadline = time.monotonic() + timeout
    pause = STEP_POLL_FIRST
    order = list(workers)
    while not all_in_step(order):
        for w in workers:
            self.assertTrue(w.alive(), f"{w} ended\n{w.log()[-3000:]}")
        self.assertLess(time.monotonic(), deadline, "not in step: " + ", ".join(
            f"{w}: {w.shm('localdirty', 'remotedirty', 'insyncsince')}" for w in workers))
        pause = poll_pause(pause, deadline, STEP_POLL_MAX)


E2ECase.worker = _case_worker
E2ECase.wait_in_step = _case_wait_in_step
E2ECase.wait_converged = _case_wait_converged
