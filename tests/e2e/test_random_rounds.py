"""Seeded random rounds: two running workers, clients A and B of one
account, and a third device S that writes at the emulator (its fixtures),
make changes that cross, round after round.

A round makes a few changes within a second or two of each other: edits,
new files and folders, renames and moves of files and folders (into other
folders too, and a folder into a sub-folder of one renamed elsewhere at the
same moment), deletions of files and of whole folders (rm -rf), case twins
(`x` beside `X`) and renames that change only case, by A and B on their
disks and by S at the emulator. Some actions cross on purpose: a deletion
and a rename or move of its folder by another device (or in place at the
emulator), two spellings of one new name made at once on both clients, a
synced folder moved beside its case twin. Writes may keep an old date (a
copy with an earlier written time over a file, `cp -p` of another file's
bytes, `mv` of a file over another). A client's link may be slow for a
while: its puts reach the emulator 1-5 s late. A worker may be stopped
(SIGTERM or SIGKILL) while its user makes changes on its disk: a few
hundred (time offline), or a rename that changes only case crossed by the
other client; it starts again while the other side goes on changing. In
some rounds one worker is killed with SIGKILL and started again. Every
content written is unique (seed, round, actor, a counter), so it is known
by its SHA-1 wherever it goes (a copy of another file's bytes is that
content at one more path). After each round:

  - in step: both workers say they are in step and both folders hold the
    same names and contents as the emulator's active tree (what a client
    lists as left out aside), twice a second apart, within STEP_LIMIT
    seconds;
  - nothing lost: every content written is at the emulator and on both
    disks under some name (a conflict copy counts), unless an actor
    overwrote or deleted it having seen it, that is its own disk (for S
    the emulator) held that content at that path just then: the actor
    reads what it replaces or deletes just before. A content that stands
    at a left-out path counts where it is.
  - no deleted file back: a content a client deleted, where no other actor
    touched that path in the round (a rename or move of a folder above it
    does not touch it: the deletion follows the item), is nowhere
    afterwards; a content gone everywhere at the end of a round never
    comes back.
  - an action's own check where the rules above cannot see its fault: two
    spellings made at once each end on both disks, not left out; the files
    of a folder moved beside its case twin stay on every disk and at the
    emulator.

Each round counts the conflict copies that appeared at the emulator (by
name and content, so a copy moved later is not counted again), prints the
count as it ends and, when the run ends, the total by round and by the kind
of action that touched the copied name (the scripted case's name for a
scripted round).

SCRIPTED holds named crossings; each runs as a test of its own, and random
runs draw them now and then (under a folder of the round's own).
KNOWN_FAULTS names those the engine fails today: their tests are skipped
and random runs leave them out, unless --known.

By hand (a seed is random unless given, and always printed):

    /usr/bin/python3 test_random_rounds.py --seed=123 --rounds=40
        [--kills=0.3] [--scripted=0.15] [--known] [--without=rmtree,case_twin] [--show]
    /usr/bin/python3 test_random_rounds.py RandomRounds.test_scripted_folders_swapped_through_a_temporary_name

--kills is the share of rounds with a kill, --scripted the share of rounds
drawn from SCRIPTED, --without leaves actions of CLIENT_MENU and
SERVICE_MENU out (e.g. --without=offline,slow_link), --show prints what
each round did as it ends. A failing round ends the run: its problems by
kind, what every round did (and the changes of its batches), the lines
each worker's log repeats at its end, and the command line that runs it
again; the client homes are kept (their logs/zelvo-worker.log). Without
arguments, as ctest runs it, the program runs CI_RUNS (without the actions
of CI_WITHOUT) and the scripted tests.
"""
import base64
import errno
import hashlib
import os
import random
import re
import signal
import sys
import time
import unicodedata
import unittest

SRC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
# By hand from a checkout: the build's probe and test folder.
os.environ.setdefault("ZELVO_PROBE", os.path.join(SRC, "build", "bin", "zelvo-probe"))
os.environ.setdefault("ZELVO_TEST_TMP", os.path.join(SRC, "build", "testtmp"))

from harness import CACHE, E2ECase, all_in_step, read_log_whole, shard  # noqa: E402
from pollwait import poll_pause  # noqa: E402

# Scripted crossings the engine fails today (name: what goes wrong). Their
# tests are skipped and random runs leave them out; --known runs them.
KNOWN_FAULTS = {
    "edit_crossed_by_another_devices_edit":
        "the third device writes straight at the emulator, keeping nothing of its own: when B's version lands "
        "before A took the third device's in, no client ever held it (a client in its place keeps its own)",
}

# Actions that meet faults being fixed (action: the fault). The default run
# leaves them out (its rounds stay as they were); the long runs draw them.
# Time offline also costs the default run a few hundred files.
KNOWN_FAULT_ACTIONS = {
}

# The default run (ctest): (seed, rounds, share of rounds with a kill), with
# the actions of CI_WITHOUT left out. Seed 216 kills a worker in each of its
# first three rounds (once right after an edit of the killed side).
CI_RUNS = [
    (216, 3, 0.5),
]
# What the default run leaves out: the third device's edits, which write
# straight at the emulator and keep nothing of their own: one that a client's
# edit replaces before any client took it in is gone, as no client can see
# it; and the actions of KNOWN_FAULT_ACTIONS.
CI_WITHOUT = ",".join(["s_edit", *KNOWN_FAULT_ACTIONS])

STEP_LIMIT = 150  # seconds for both workers to come in step after a round
STEADY = 1.0  # seconds the in-step view must hold unchanged
# Seconds both workers may say they are in step while the three places
# differ (a change on its way to the other worker) before that is a fault.
WRONG_STEP = 45
# Lines no worker log may hold.
CHECK_LOGS = ("assert failed", "AddressSanitizer", "LeakSanitizer", "ThreadSanitizer", "runtime error:")
DIR = "DIR"

OPTIONS = {"seed": None, "rounds": None, "kills": 0.3, "scripted": 0.15, "known": False, "without": "", "show": False}


def parse_options(argv):
    """Takes this program's own options out of argv (unittest gets the
    rest)."""
    for arg in list(argv[1:]):
        name, _, value = arg.partition("=")
        if name == "--without":
            argv.remove(arg)
            OPTIONS["without"] = value
        elif name in ("--seed", "--rounds", "--kills", "--scripted"):
            argv.remove(arg)
            key = name[2:]
            if key == "seed":
                OPTIONS[key] = random.randrange(1, 10 ** 6) if value == "random" else int(value)
            else:
                OPTIONS[key] = int(value) if key == "rounds" else float(value)
        elif arg in ("--known", "--show"):
            argv.remove(arg)
            OPTIONS[arg[2:]] = True


def sha1(data):
    return hashlib.sha1(data).hexdigest()


def norm(path):
    """A path as the name comparison of the service and the clients sees
    it: NFC, case-blind."""
    return unicodedata.normalize("NFC", path).casefold()


def related(p, q):
    """Whether one path is the other or lies below it (names compared as
    the service compares them)."""
    p, q = norm(p), norm(q)
    return p == q or p.startswith(q + "/") or q.startswith(p + "/")


def under(path, roots):
    """Whether path is one of roots or lies below one."""
    return any(path == r or path.startswith(r + "/") for r in roots)


def parent_of(rel):
    return rel.rsplit("/", 1)[0] if "/" in rel else ""


def join(folder, name):
    return f"{folder}/{name}" if folder else name


def strictly_below(path, folder):
    """Whether path lies below folder (names compared as the service
    compares them)."""
    return norm(path).startswith(norm(folder) + "/")


def when(mtime):
    """A written time as the actions plan it: seconds from now (an hour ago
    is -3600), or a date of its own (more than 10**9)."""
    return None if mtime is None else mtime if mtime > 10 ** 9 else time.time() + mtime


CONFLICT_MARK = "-CONFLICT-"
# A conflict copy's mark in its name, (device id) included: what is left is
# the name it was made from.
CONFLICT_NAME = re.compile(r"-CONFLICT-\d+(-\(\d+\))?")


def twin_name(name):
    """The name with its first letter's case turned: `x` for `X`."""
    for i, ch in enumerate(name):
        if ch.swapcase() != ch:
            return name[:i] + ch.swapcase() + name[i + 1:]
    return None


def disk_listing(c):
    """({path: sha1} of the files, [folders]) of a sync folder, left-out
    items included, without the cache folder."""
    files, dirs = {}, []
    for dirpath, dnames, fnames in os.walk(c.sync):
        rel = os.path.relpath(dirpath, c.sync)
        rel = "" if rel == "." else rel
        for d in list(dnames):
            r = join(rel, d)
            if r == CACHE or os.path.islink(os.path.join(dirpath, d)):
                dnames.remove(d)
                continue
            dirs.append(r)
        for n in fnames:
            p = os.path.join(dirpath, n)
            try:
                with open(p, "rb") as f:
                    files[join(rel, n)] = sha1(f.read())
            except (FileNotFoundError, IsADirectoryError):
                pass
    return files, sorted(dirs)


class Snapshot:
    """What the three places hold at one moment."""

    def __init__(self, run):
        self.excluded = {k: c.excluded() for k, c in run.clients.items()}
        self.disk = {k: disk_listing(c) for k, c in run.clients.items()}
        self.service, self.twice, _ = run.service_view()

    def view(self, side):
        """{path: sha1 | DIR} as the in-step check compares them."""
        if side == "S":
            both = self.excluded["A"] & self.excluded["B"]
            return {p: (DIR if i["is_dir"] else i.get("sha1")) for p, i in self.service.items() if not under(p, both)}
        files, dirs = self.disk[side]
        out = {p: DIR for p in dirs}
        out.update(files)
        return {p: v for p, v in out.items() if not under(p, self.excluded[side])}

    def places(self):
        """{sha1: {place: [paths]}} of every file anywhere."""
        out = {}
        for side in ("A", "B"):
            for p, h in self.disk[side][0].items():
                out.setdefault(h, {}).setdefault(side, []).append(p)
        for p, i in self.service.items():
            if not i["is_dir"] and i.get("sha1"):
                out.setdefault(i["sha1"], {}).setdefault("S", []).append(p)
        return out

    def parked(self, path):
        """A path some client lists as left out (or one below it)."""
        return under(path, self.excluded["A"] | self.excluded["B"])

    def differences(self):
        va, vb, vs = self.view("A"), self.view("B"), self.view("S")
        out = []
        for name, x, y in (("A", va, vs), ("B", vb, vs)):
            only_x = sorted(set(x) - set(y))
            only_s = sorted(set(y) - set(x))
            differ = sorted(p for p in set(x) & set(y) if x[p] != y[p])
            if only_x or only_s or differ:
                out.append(f"{name} vs the emulator: only on {name} {only_x}, only at the emulator {only_s}, "
                           f"other content {differ}")
        return out

    def key(self):
        return (self.view("A"), self.view("B"), self.view("S"))


LOG_TIME = re.compile(r"^\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4} ")


# Lines every pass writes, in step or not.
QUIET_LINES = ("net.cpp", "net_fetch.cpp", "net_multipart.cpp", "walk: ", "delete_remote_inactive", "mlock '",
               "plock '", "opt.cpp", "init.cpp")


def repeated_lines(log, tail=400, least=3):
    """The lines the end of a log (since the worker's last start) holds at
    least `least` times (time stamps aside), the most frequent first: what a
    worker that never comes in step does over and over."""
    counts = {}
    start = log.rfind("sharedfolder = ")
    for line in log[max(start, 0):].splitlines()[-tail:]:
        line = LOG_TIME.sub("", line)
        if any(quiet in line for quiet in QUIET_LINES):
            continue
        counts[line] = counts.get(line, 0) + 1
    return [f"{n:4d}x {line[:300]}" for line, n in sorted(counts.items(), key=lambda kv: -kv[1])[:8] if n >= least]


class Written:
    def __init__(self, digest, rnd, actor, path, size):
        self.digest, self.round, self.actor, self.path, self.size = digest, rnd, actor, path, size

    def __str__(self):
        return (f"the content {self.digest[:10]} ({self.size} bytes) {self.actor} wrote at {self.path!r} "
                f"in round {self.round}")


# The random actions and their weights.
CLIENT_MENU = [("edit", 22), ("new_file", 14), ("mkdir", 6), ("rename_file", 8), ("move_file", 8),
               ("rename_folder", 7), ("move_folder", 7), ("delete_file", 9), ("rmtree", 5), ("case_twin", 5),
               ("case_rename", 4), ("cross_folder_moves", 5), ("slow_link", 8), ("kept_date", 6), ("offline", 2),
               ("stopped_case_rename", 2), ("delete_crossing_move", 5), ("twin_at_once", 3),
               ("move_beside_twin", 3)]
# Actions that stop the actor's worker for a while.
STOPPING = ("offline", "stopped_case_rename")
# Words in a step that are no paths: how a worker stops, how a file moves.
FLAGS = ("term", "kill", "over", "keep")
# The pauses before an action.
GAPS = [0, 0, 0.05, 0.1, 0.2, 0.3, 0.5, 0.7, 1.0, 1.5]
SERVICE_MENU = [("s_edit", 30), ("s_new_file", 30), ("s_mkdir", 10), ("s_delete_file", 14), ("s_rmtree", 8),
                ("s_case_twin", 8)]


class Model:
    """The files and folders one actor sees, as a round is planned."""

    def __init__(self, snap, side):
        if side == "S":
            self.files = {p for p, i in snap.service.items() if not i["is_dir"]}
            self.dirs = {p for p, i in snap.service.items() if i["is_dir"]}
        else:
            self.files, self.dirs = set(snap.disk[side][0]), set(snap.disk[side][1])

    def apply(self, op, *args):
        """A planned step's change (ops that change no path change
        nothing)."""
        if op not in ("write", "mkdir", "delete", "move", "copy"):
            return
        path = args[0] if op != "copy" else args[1]
        other = args[1] if op == "move" else None
        if op in ("write", "copy"):
            self.files.add(path)
        elif op == "mkdir":
            self.dirs.add(path)
        elif op == "delete":
            self.files = {p for p in self.files if not under(p, [path])}
            self.dirs = {p for p in self.dirs if not under(p, [path])}
        elif op == "move":
            moved = lambda p: other + p[len(path):] if under(p, [path]) else p  # noqa: E731
            self.files = {moved(p) for p in self.files}
            self.dirs = {moved(p) for p in self.dirs}
        up = parent_of(other if op == "move" else path)
        while up and op != "delete":
            self.dirs.add(up)
            up = parent_of(up)


class RoundFailed(AssertionError):
    pass


class Run:
    """One account's rounds: the clients, their workers, S, what was
    written and what each actor knowingly dropped, and the log of every
    round's actions."""

    def __init__(self, t, seed, kills=0.0, scripted=0.0, known=False, without=""):
        self.t, self.seed, self.kills, self.scripted, self.known = t, seed, kills, scripted, known
        self.without = set(filter(None, without.split(",")))
        self.a, self.b = t.pair()
        self.clients = {"A": self.a, "B": self.b}
        self.device_c = t.svc.admin("POST", "/_admin/fixture/device", {"email": t.email})
        self.workers = {}
        self.written = {}  # sha1 -> Written
        self.dropped = {}  # sha1 -> (round, actor, how, path): knowingly overwritten or deleted
        self.gone = set()  # contents nowhere at the end of a round
        self.last_places = {}  # where each content was at the end of the last round
        self.lines = []  # what every round did
        self.round = 0
        self.counter = 0
        self.rng = random.Random(f"{seed}:0")
        self.problems = []  # (kind, text) of the current round
        self.stopped = set()  # clients whose worker is stopped
        self.rules = {}  # fault rules of the round: id -> (monotonic end or None, what their end means)
        self.copies_seen = set()  # (name, sha1 | DIR) of the conflict copies met so far
        self.copy_counts = []  # (round, what, {kind: copies}) of every round
        self.quiet = False  # a batch of changes is noted apart
        self.actions = []  # (kind, [paths]) of the round's actions, to tell what made a copy
        self.round_checks = []  # the round's own checks of its actions: (run, snap) -> None
        self.log_marks = {}
        self.again = None  # the arguments that run this again, when not the seed's
        self.shown = 0  # the lines printed so far (--show)
        self.batch_lines, self.copied_now = [], set()
        self.round_kind = None  # what made the round's copies, when one thing did (a scripted crossing)

    # --- bookkeeping ---------------------------------------------------------

    def note(self, text):
        now = time.time()
        (self.batch_lines if self.quiet else self.lines).append(f"r{self.round} {time.strftime('%H:%M:%S', time.localtime(now))}.{int(now * 100) % 100:02d} "
                          f"+{time.monotonic() - self.t0:5.2f}s {text}")

    def problem(self, kind, text):
        self.problems.append((kind, text))

    def touch(self, actor, *paths, moved=None):
        """actor changed these paths; moved: the folder it renamed or moved
        (the first path), which moves what lies below it without touching
        it."""
        self.touched.append((actor, paths, moved))

    def content(self, actor, path, small=False):
        """New unique bytes, mostly small, now and then a few hundred kB
        (never with small)."""
        self.counter += 1
        head = f"seed {self.seed} round {self.round} {actor} #{self.counter} {path}\n".encode()
        pick = self.rng.random() * (0.7 if small else 1.0)
        n = self.rng.randint(0, 2000) if pick < 0.7 else (
            self.rng.randint(2000, 60000) if pick < 0.95 else self.rng.randint(200_000, 700_000))
        return head + self.rng.randbytes(n)

    def wrote(self, actor, path, data):
        d = sha1(data)
        self.written[d] = Written(d, self.round, actor, path, len(data))
        # Written again (an earlier version put back): alive again.
        self.dropped.pop(d, None)
        self.gone.discard(d)
        return d

    def drop(self, digest, actor, how, path):
        if digest in self.written and digest not in self.dropped:
            self.dropped[digest] = (self.round, actor, how, path)
        if how == "deleted" and actor != "S":
            self.deleted_now[digest] = (actor, path)

    # --- the clients' disks ---------------------------------------------------

    def read(self, c, rel):
        try:
            with open(c.path(rel), "rb") as f:
                return f.read()
        except (FileNotFoundError, IsADirectoryError, NotADirectoryError):
            return None

    def c_write(self, actor, rel, data=None, mtime=None):
        """A new file or an edit: what stands there is read first."""
        c = self.clients[actor]
        data = data if data is not None else self.content(actor, rel)
        old = self.read(c, rel)
        try:
            c.write(rel, data, mtime=mtime)
        except OSError as e:
            self.note(f"{actor} write {rel!r}: skipped ({e.strerror})")
            return None
        if old is not None:
            self.drop(sha1(old), actor, "overwritten", rel)
        self.touch(actor, rel)
        dated = f", written {time.strftime('%Y-%m-%d %H:%M', time.localtime(mtime))}" if mtime is not None else ""
        self.note(f"{actor} {'edit' if old is not None else 'write'} {rel!r} ({len(data)} bytes{dated})")
        return self.wrote(actor, rel, data)

    def c_copy(self, actor, src, dst, mtime):
        """cp -p of another file's bytes over dst (or to a new dst): no new
        content, one more path of src's; what dst held is read first."""
        c = self.clients[actor]
        data, old = self.read(c, src), self.read(c, dst)
        if data is None:
            self.note(f"{actor} cp -p {src!r} {dst!r}: skipped (no file {src!r})")
            return None
        try:
            c.write(dst, data, mtime=mtime)
        except OSError as e:
            self.note(f"{actor} cp -p {src!r} {dst!r}: skipped ({e.strerror})")
            return None
        if old is not None:
            self.drop(sha1(old), actor, "overwritten", dst)
        d = sha1(data)
        self.copied_now.add(d)
        self.dropped.pop(d, None)
        self.gone.discard(d)
        self.touch(actor, dst)
        self.note(f"{actor} cp -p {src!r} {dst!r} (written {time.strftime('%Y-%m-%d %H:%M', time.localtime(mtime))})")
        return d

    def c_mkdir(self, actor, rel):
        try:
            os.makedirs(self.clients[actor].path(rel))
        except OSError as e:
            self.note(f"{actor} mkdir {rel!r}: skipped ({e.strerror})")
            return False
        self.touch(actor, rel)
        self.note(f"{actor} mkdir {rel!r}")
        return True

    def c_move(self, actor, src, dst, over=False):
        """mv; over: of a file over another file (which it replaces, read
        first), else only to a free name."""
        c = self.clients[actor]
        old = None
        if os.path.lexists(c.path(dst)):
            if not over or not os.path.isfile(c.path(dst)) or not os.path.isfile(c.path(src)):
                self.note(f"{actor} mv {src!r} {dst!r}: skipped (the target exists)")
                return False
            old = self.read(c, dst)
        folder = os.path.isdir(c.path(src)) and not os.path.islink(c.path(src))
        try:
            os.rename(c.path(src), c.path(dst))
        except OSError as e:
            self.note(f"{actor} mv {src!r} {dst!r}: skipped ({e.strerror})")
            return False
        if old is not None:
            self.drop(sha1(old), actor, "overwritten", dst)
        self.touch(actor, src, dst, moved=src if folder else None)
        self.note(f"{actor} mv {src!r} {dst!r}" + (" (over a file)" if old is not None else ""))
        return True

    def c_delete(self, actor, rel):
        """rm of a file, or rm -rf of a folder: each file read just before
        it goes."""
        c = self.clients[actor]
        if not os.path.isdir(c.path(rel)) or os.path.islink(c.path(rel)):
            old = self.read(c, rel)
            try:
                os.unlink(c.path(rel))
            except OSError as e:
                self.note(f"{actor} rm {rel!r}: skipped ({e.strerror})")
                return False
            if old is not None:
                self.drop(sha1(old), actor, "deleted", rel)
            self.touch(actor, rel)
            self.note(f"{actor} rm {rel!r}")
            return True
        gone = []

        def rm_tree(path, rel_path, tries=20):
            for _ in range(tries):
                try:
                    entries = sorted(os.scandir(path), key=lambda e: e.name)
                except FileNotFoundError:
                    return
                for e in entries:
                    r = join(rel_path, e.name)
                    if e.is_dir(follow_symlinks=False):
                        rm_tree(e.path, r)
                        continue
                    old = self.read(c, r)
                    try:
                        os.unlink(e.path)
                    except FileNotFoundError:
                        continue
                    if old is not None:
                        self.drop(sha1(old), actor, "deleted", r)
                    gone.append(r)
                try:
                    os.rmdir(path)
                    return
                except FileNotFoundError:
                    return
                except OSError as e:
                    if e.errno != errno.ENOTEMPTY:
                        raise
        rm_tree(c.path(rel), rel)
        self.touch(actor, rel)
        self.note(f"{actor} rm -rf {rel!r} ({len(gone)} files)")
        return True

    # --- the third device at the emulator --------------------------------------

    def service_view(self):
        """({plain path: item with sha1} of the active items, [(path, n)] of
        paths held by more than one active item, the highest hist id)."""
        items = self.t.svc.admin("GET", f"/_admin/tree?email={self.t.email}&plain=1&sha1=1")["items"]
        by_id = {i["sync_id"]: i for i in items}
        root = self.t.account["sync_id"]
        out, count = {}, {}
        for i in items:
            parts, j = [], i
            while j is not None and j["sync_id"] != root and j["active"] > 0:
                parts.append(j["name"])
                j = by_id.get(j["sync_pid"])
            if j is None or j["sync_id"] != root or not parts:
                continue
            p = "/".join(reversed(parts))
            out[p] = i
            count[p] = count.get(p, 0) + 1
        return out, sorted((p, n) for p, n in count.items() if n > 1), max(i["hist_id"] for i in items)

    def s_call(self, kind, rel, data=None):
        """A fixture change of S at rel; the items it replaces or deletes
        are read just before. Where another change landed in between (the
        hist ids say so), the contents written this round at or below rel
        count as seen."""
        view, _, highest = self.service_view()
        parent = parent_of(rel)
        pid = self.t.account["sync_id"] if not parent else (view.get(parent) or {}).get("sync_id")
        if pid is None or (parent and not view[parent]["is_dir"]):
            self.note(f"S {kind} {rel!r}: skipped (no folder {parent!r} at the emulator)")
            return None
        old = [(p, i) for p, i in view.items() if (p == rel or (kind == "delete" and p.startswith(rel + "/")))]
        body = {"email": self.t.email, "parent": pid, "name": rel.rsplit("/", 1)[-1],
                "device_id": self.device_c["device_id"]}
        if data is not None:
            body["content_b64"] = base64.b64encode(data).decode()
        try:
            reply = self.t.svc.admin("POST", f"/_admin/fixture/{kind}", body)
        except Exception as e:  # the emulator refuses: a file where a folder is, or the reverse
            self.note(f"S {kind} {rel!r}: refused ({str(e)[:120]})")
            return None
        how = "deleted" if kind == "delete" else "overwritten"
        for p, i in old:
            if not i["is_dir"] and i.get("sha1"):
                self.drop(i["sha1"], "S", how, p)
        if reply["hist_id"] != highest + 1:
            self.note(f"S {kind} {rel!r}: another change landed since S looked (hist {highest} -> "
                      f"{reply['hist_id']}); what was written there this round counts as seen")
            for d, w in self.written.items():
                if w.round == self.round and w.actor != "S" and (w.path == rel or w.path.startswith(rel + "/")):
                    self.drop(d, "S", how + " (maybe seen)", w.path)
        self.touch("S", rel)
        return reply

    def s_write(self, rel, data=None):
        data = data if data is not None else self.content("S", rel)
        if self.s_call("file", rel, data) is None:
            return None
        self.note(f"S write {rel!r} ({len(data)} bytes)")
        return self.wrote("S", rel, data)

    def s_mkdir(self, rel):
        if self.s_call("mkdir", rel) is not None:
            self.note(f"S mkdir {rel!r}")

    def s_delete(self, rel):
        if self.s_call("delete", rel) is not None:
            self.note(f"S delete {rel!r}")

    def s_move_in_place(self, rel, new_rel):
        """S renames or moves the item at rel to new_rel keeping its id (the
        emulator's rename fixture: a state a real service can hold that no
        change item makes)."""
        view, _, _ = self.service_view()
        folder, name = parent_of(new_rel), new_rel.rsplit("/", 1)[-1]
        item, parent = view.get(rel), view.get(folder) if folder else {"sync_id": self.t.account["sync_id"]}
        if item is None or parent is None:
            self.note(f"S mv in place {rel!r} {new_rel!r}: skipped (not at the emulator)")
            return
        body = {"email": self.t.email, "sync_id": item["sync_id"], "device_id": self.device_c["device_id"]}
        if name != rel.rsplit("/", 1)[-1]:
            body["name"] = name
        if parent["sync_id"] != item["sync_pid"]:
            body["parent"] = parent["sync_id"]
        self.t.svc.admin("POST", "/_admin/fixture/rename", body)
        self.touch("S", rel, new_rel, moved=rel if item["is_dir"] else None)
        self.note(f"S mv in place {rel!r} {new_rel!r}")
        return item

    # --- workers -------------------------------------------------------------

    def start_workers(self):
        for k, c in self.clients.items():
            self.workers[k] = self.t.worker(c)

    def stop(self, actor, how="kill"):
        """Stops actor's worker: "kill" (SIGKILL) or "term" (SIGTERM, its
        own way out)."""
        if actor in self.stopped:
            return
        w = self.workers[actor]
        if how == "kill":
            os.kill(w.pid, signal.SIGKILL)
            w.proc.wait(30)
        else:
            w.stop(grace=60)
        self.stopped.add(actor)
        self.note(f"{'kill -9' if how == 'kill' else 'SIGTERM'} {actor}'s worker")

    def kill(self, actor):
        self.stop(actor, "kill")

    def restart(self, actor):
        if actor not in self.stopped:
            if not self.workers[actor].alive():
                self.problem("worker ended", f"{actor}'s worker ended by itself "
                                             f"(status {self.workers[actor].proc.returncode})")
            return
        self.workers[actor] = self.t.worker(self.clients[actor])
        self.stopped.discard(actor)
        self.note(f"{actor}'s worker started again")

    # --- fault rules at the emulator -------------------------------------------------

    def device_query(self, actor):
        return f"deviceid={self.clients[actor].prefs['deviceid']}&"

    def add_rule(self, rule, seconds=None, end_note=None):
        """A fault rule of this round (its id); seconds: it ends by itself
        that long from now (at a step or a poll of the settling), else the
        round ends it. Only this rule's end touches it: a round may hold
        several."""
        rid = self.t.svc.admin("POST", "/_admin/faults", {"rules": [rule]})["ids"][0]
        self.rules[rid] = (None if seconds is None else time.monotonic() + seconds, end_note)
        return rid

    def put_rule(self, actor, **rule):
        """A rule on actor's puts (the requests that carry changes)."""
        return self.add_rule(dict(rule, command="dump", with_changes=True, query_has=self.device_query(actor)))

    def look_rule(self, actor, **rule):
        """A rule on actor's looks at the history (pages without changes)."""
        return self.add_rule(dict(rule, command="dump", with_changes=False, query_has=self.device_query(actor)))

    def hits(self, rid):
        return next((r["hits"] for r in self.t.svc.admin("GET", "/_admin/faults")["rules"] if r["id"] == rid), None)

    def release(self, rid):
        """Lets what a hold rule keeps go on."""
        self.t.svc.admin("POST", "/_admin/faults/release", {"id": rid})

    def end_rule(self, rid):
        """Ends one rule of the round, and lets what it holds go on."""
        _, end_note = self.rules.pop(rid, (None, None))
        self.t.svc.admin("POST", "/_admin/faults/remove", {"id": rid})
        self.release(rid)
        if end_note:
            self.note(end_note)

    def end_rules(self, due_only=True):
        now = time.monotonic()
        for rid, (until, _) in list(self.rules.items()):
            if not due_only or (until is not None and until <= now):
                self.end_rule(rid)

    def slow_link(self, actor, delay, seconds):
        """actor's puts reach the emulator delay s late for seconds (what
        left by then still comes late)."""
        self.add_rule({"command": "dump", "with_changes": True, "delay_s": delay, "count": -1,
                       "query_has": self.device_query(actor)}, seconds, f"{actor}'s puts on time again")
        self.note(f"{actor}'s puts reach the emulator {delay:.1f} s late for {seconds:.1f} s")

    def wait_for(self, pred, timeout, what):
        """Waits until pred() holds (a scripted crossing's set-up); a problem
        of the round when it does not within timeout seconds."""
        deadline = time.monotonic() + timeout
        pause = 0.05
        while not pred():
            if time.monotonic() > deadline:
                self.problem("scripted set-up", f"{what} within {timeout} s")
                return False
            pause = poll_pause(pause, deadline, 0.2)
        return True

    def at_service(self, rel, digest=None):
        """Whether the emulator holds a file at rel (with this content)."""
        item = self.service_view()[0].get(rel)
        return item is not None and not item["is_dir"] and (digest is None or item.get("sha1") == digest)

    # --- a round ------------------------------------------------------------------

    def begin(self, rnd):
        self.round = rnd
        self.rng = random.Random(f"{self.seed}:{rnd}")
        self.problems, self.touched, self.deleted_now = [], [], {}
        self.copied_now = set()  # contents copied to one more path in the round
        self.actions, self.round_checks, self.batch_lines = [], [], []
        self.t0 = time.monotonic()

    def settle(self):
        """Waits for both workers in step with one view everywhere, held
        STEADY seconds; the last snapshot, whether they came in step."""
        deadline = time.monotonic() + STEP_LIMIT
        order = list(self.workers.values())
        pause, agreed, since, wrong = 0.1, None, 0.0, None
        while True:
            self.end_rules()
            dead = [(k, w.proc.returncode) for k, w in self.workers.items() if not w.alive()]
            if dead:
                self.problem("worker ended", f"{dead}")
                return Snapshot(self), False
            if all_in_step(order):
                snap = Snapshot(self)
                differences = snap.differences()
                if differences:
                    agreed = None
                    wrong = wrong or time.monotonic()
                    if time.monotonic() - wrong >= WRONG_STEP and not any(
                            k == "in step, other names" for k, _ in self.problems):
                        self.problem("in step, other names", f"both workers have said they are in step for "
                                     f"{WRONG_STEP} s while\n" + "\n".join(differences))
                elif agreed is not None and snap.key() == agreed:
                    if time.monotonic() - since >= STEADY:
                        return snap, True
                else:
                    agreed, since, wrong = snap.key(), time.monotonic(), None
            else:
                agreed, wrong = None, None
            if time.monotonic() > deadline:
                snap = Snapshot(self)
                marks = {k: w.shm("localdirty", "remotedirty", "insyncsince") for k, w in self.workers.items()}
                self.problem("out of step", f"not in step after {STEP_LIMIT} s: {marks}\n" +
                             "\n".join(snap.differences()))
                return snap, False
            pause = poll_pause(pause, deadline, 1.0)

    def check(self, snap, in_step):
        """The oracle over the round's end."""
        if in_step:
            try:
                # What lies below a listed folder is left out with it.
                inside = [p for p in snap.service if snap.parked(p)]
                self.t.assert_converged(self.a, self.b, conflicts=True, leave_out=inside)
            except AssertionError as e:
                self.problem("convergence check", str(e)[:3000])
        if snap.twice:
            self.problem("a path twice at the emulator", f"{snap.twice}")
        places = snap.places()
        for d, w in self.written.items():
            if d in self.dropped:
                continue
            where = places.get(d, {})
            if any(snap.parked(p) for ps in where.values() for p in ps):
                missing = [] if where else ["A", "B", "S"]
            else:
                missing = [k for k in ("A", "B", "S") if not where.get(k)]
            if len(missing) == 3:
                self.problem("lost content", f"{w} is nowhere")
            elif missing and in_step:
                self.problem("lost content", f"{w} is missing on {missing}, found at {where}")
        # A content the round began with at more than one path (a crossing
        # may leave two copies) may well stay after one of them is deleted.
        before = self.last_places
        # Another actor's change at any path the content had in the round
        # (where the deleter found it, or where the round began with it: the
        # deleter may have moved it first) crosses the deletion, also where
        # that actor had moved a folder above it first. A rename or move of a
        # folder above every place of the content moves the deleted item
        # without touching it: the deletion follows it.
        for d, (actor, path) in self.deleted_now.items():
            copies = {p for ps in before.get(d, {}).values() for p in ps}
            paths = copies | {path}
            crossing = [(k, ps) for k, ps, moved in self.touched
                        if k != actor and any(related(q, a) for p in ps for a in self.earlier_names(k, p) for q in paths)
                        and not (moved is not None and all(strictly_below(q, moved) for q in paths))]
            if not crossing and len(copies) <= 1 and d not in self.copied_now and d in places:
                self.problem("deleted file back", f"{self.written[d]}, deleted by {actor} at {path!r}, "
                                                  f"is back: {places[d]}")
        back = sorted(d for d in self.gone if d in places)
        for d in back:
            self.problem("content back in a later round", f"{self.written[d]}, gone at the end of an earlier "
                                                           f"round, is back: {places[d]}")
        self.gone |= {d for d in self.written if d not in places}
        self.last_places = places
        copies = self.count_copies(snap)
        for k, c in self.clients.items():
            log = read_log_whole(os.path.join(c.logs, "zelvo-worker.log"))
            for bad in CHECK_LOGS:
                n = log.count(bad)
                if n > self.log_marks.get((k, bad), 0):
                    self.problem("bad log line", f"{k}'s worker log holds {bad!r}")
                self.log_marks[(k, bad)] = n
        return copies

    def earlier_names(self, actor, path):
        """path, and what it was named before the folder moves actor made in
        the round."""
        names = [path]
        for k, ps, moved in reversed(self.touched):
            if k == actor and moved is not None:
                src, dst = ps[0], ps[1]
                names += [src + p[len(dst):] for p in names if p == dst or strictly_below(p, dst)]
        return names

    def count_copies(self, snap):
        """The conflict copies that appeared at the emulator since the last
        round, each put down to the last action of the round that touched
        the name it was made from (a file or a folder above one)."""
        kinds = {}
        for p, i in sorted(snap.service.items()):
            name = p.rsplit("/", 1)[-1]
            if CONFLICT_MARK not in name:
                continue
            key = (name, DIR if i["is_dir"] else i.get("sha1"))
            if key in self.copies_seen:
                continue
            self.copies_seen.add(key)
            w = None if i["is_dir"] else self.written.get(i.get("sha1"))
            if w is not None and CONFLICT_MARK in w.path.rsplit("/", 1)[-1]:
                continue  # an edit of a copy
            origin = norm(CONFLICT_NAME.sub("", name))
            kind = self.round_kind or next((k for k, ps in reversed(self.actions)
                                            if any(origin in norm(q).split("/") for q in ps)), "unattributed")
            kinds[kind] = kinds.get(kind, 0) + 1
        return kinds

    def end(self, what, extra=None):
        """Settles the round and checks it; raises RoundFailed with the
        whole report when anything is wrong."""
        for actor in sorted(self.stopped):
            self.restart(actor)
        # A scripted crossing ends its own rules; one left over would hold
        # the settling up.
        for rid, (until, _) in list(self.rules.items()):
            if until is None:
                self.end_rule(rid)
        waited = time.monotonic()
        snap, in_step = self.settle()
        waited = time.monotonic() - waited
        self.end_rules(due_only=False)
        self.last = snap
        copies = self.check(snap, in_step)
        self.copy_counts.append((self.round, what, copies))
        if extra and in_step:
            extra(self, snap)
        for round_check in self.round_checks if in_step else ():
            round_check(self, snap)
        n = sum(copies.values())
        self.note(f"end of {what}: {'in step' if in_step else 'NOT in step'}, {len(self.problems)} problems, "
                  f"{n} conflict copies {copies or ''}")
        print(f"  seed {self.seed}, {what}: {'in step' if in_step else 'NOT in step'} after {waited:.1f} s, "
              f"{n} conflict cop{'y' if n == 1 else 'ies'}" + (f" {copies}" if n else ""), file=sys.stderr)
        if OPTIONS["show"]:
            print("\n".join(f"    {line}" for line in self.lines[self.shown:]), file=sys.stderr)
            self.shown = len(self.lines)
        if self.problems:
            raise RoundFailed(self.report(what))
        return snap

    def report(self, what):
        kinds = sorted({k for k, _ in self.problems})
        print(f"\nRANDOM-ROUNDS FAILED seed={self.seed} round={self.round} ({what}) kinds={kinds}", file=sys.stderr)
        out = [f"seed {self.seed}, round {self.round} ({what}) failed: {', '.join(kinds)}"]
        for kind, text in self.problems:
            out.append(f"[{kind}] {text}")
        out.append("--- what each round did ---")
        out.extend(self.lines)
        if self.batch_lines:
            out.append(f"--- the changes of round {self.round}'s batches ---")
            out.extend(self.batch_lines)
        cmd = [sys.executable, os.path.relpath(os.path.abspath(__file__))] + (self.again or [
            f"--seed={self.seed}", f"--rounds={self.round}", f"--kills={self.kills}", f"--scripted={self.scripted}"]
            + ([f"--without={','.join(sorted(self.without))}"] if self.without else []))
        if self.known:
            cmd.append("--known")
        out.append("run it again: " + " ".join(cmd))
        for k, c in self.clients.items():
            log = read_log_whole(os.path.join(c.logs, "zelvo-worker.log"))
            out.append(f"--- {k}: {self.orphans(c)} local rows whose folder row is gone; the lines its log "
                       f"repeats at its end ---")
            out.extend(repeated_lines(log))
            out.append(f"--- {k}'s worker log (end), {c.logs} ---")
            out.append(log[-2500:])
        return "\n".join(out)

    def copy_summary(self):
        """The conflict copies of the run: by round, in all, and by the kind
        of action that made them."""
        total, by_kind = 0, {}
        for _, _, kinds in self.copy_counts:
            for k, n in kinds.items():
                total += n
                by_kind[k] = by_kind.get(k, 0) + n
        rounds = [f"r{r} {sum(kinds.values())}" for r, _, kinds in self.copy_counts if kinds]
        print(f"  conflict copies, seed {self.seed}: {total} in {len(self.copy_counts)} rounds"
              + (f" ({', '.join(rounds)})" if rounds else "")
              + (f"; by action: {', '.join(f'{k} {n}' for k, n in sorted(by_kind.items(), key=lambda kv: -kv[1]))}"
                 if by_kind else ""), file=sys.stderr)

    @staticmethod
    def orphans(c):
        try:
            return c.state("SELECT count(*) FROM localpaths c LEFT JOIN localpaths p ON p.id = c.pid "
                           "WHERE c.pid > 0 AND p.id IS NULL")[0][0]
        except Exception as e:  # a report of a failure: the state.db may be the trouble
            return f"({e})"

    # --- the start: a tree on A, then both workers ---------------------------------

    def seed_tree(self):
        """A few folders, sub-folders and files on A before the workers
        start (round 0)."""
        self.begin(0)
        for k in range(3):
            folder = f"d0a{k}"
            for n in range(self.rng.randint(1, 3)):
                self.c_write("A", f"{folder}/f0a{k}{n}.txt")
            for n in range(self.rng.randint(0, 2)):
                self.c_write("A", f"{folder}/s0a{k}/g0a{k}{n}.txt")
        for n in range(2):
            self.c_write("A", f"top0a{n}.txt")
        self.start_workers()
        self.end("the first sync")

    # --- random rounds -------------------------------------------------------------
    #
    # A round is planned whole before it starts, from the view all three
    # places agreed on at the end of the last one, each actor's later picks
    # from its own view with its own earlier changes of the round applied:
    # the same seed plans the same round from the same tree.

    def pick(self, paths):
        """One of paths, half the time one near what the round changed so
        far."""
        if not paths:
            return None
        hot = [p for p in paths if any(related(p, q) for q in self.planned)]
        return self.rng.choice(hot if hot and self.rng.random() < 0.5 else paths)

    def new_name(self, actor, kind):
        self.counter += 1
        return f"{kind}{self.round}{actor.lower()}{self.counter}" + (".txt" if kind == "f" else "")

    def plan_action(self, actor, models, gap, nested=False):
        """The steps of one random action, (gap, actor, op, args...), applied
        to the models as planned. nested: an action of the other side while
        a client is stopped (it stops no worker itself)."""
        rng, model = self.rng, models[actor]
        files, dirs = sorted(model.files), sorted(model.dirs)
        menu = [(m, w) for m, w in (SERVICE_MENU if actor == "S" else CLIENT_MENU) if m not in self.without]
        action = rng.choices([m for m, _ in menu], [w for _, w in menu])[0].removeprefix("s_")
        folder = self.pick([""] + dirs)
        other = "B" if actor == "A" else "A"
        if action in STOPPING and (nested or actor in self.plan_stopped):
            action = "edit"
        if action in ("edit", "delete_file", "rename_file", "move_file", "kept_date") and not files:
            action = "new_file"
        if action == "case_rename" and not files and not dirs:
            action = "new_file"
        if action in ("rmtree", "rename_folder", "move_folder", "cross_folder_moves", "delete_crossing_move",
                      "stopped_case_rename", "move_beside_twin") and not dirs:
            action = "mkdir"
        steps = []

        def step(who, op, *args, after=None):
            """A step; after: its own pause (the first step of the action
            waits the action's gap)."""
            steps.append((after if after is not None else gap if not steps else 0, who, op) + args)
            models[who].apply(op, *args)
            self.planned.extend(a for a in args if isinstance(a, str) and a not in FLAGS)

        def write(who, path, mtime=None, after=None):
            step(who, "write", path, self.content(who, path), mtime, after=after)

        def others(n):
            """n actions of the other side, each after a pause of its own."""
            for _ in range(n):
                steps.extend(self.plan_action(rng.choice([other, other, "S"]), models, rng.choice(GAPS), True))

        if action == "new_file":
            write(actor, join(folder, self.new_name(actor, "f")))
        elif action == "mkdir":
            name = join(folder, self.new_name(actor, "d"))
            step(actor, "mkdir", name)
            if rng.random() < 0.5:
                write(actor, join(name, self.new_name(actor, "f")))
        elif action == "edit":
            write(actor, self.pick(files))
        elif action == "delete_file":
            step(actor, "delete", self.pick(files))
        elif action == "rmtree":
            step(actor, "delete", self.pick(dirs))
        elif action == "case_twin":
            target = self.pick(files + dirs)
            twin = join(parent_of(target), twin_name(target.rsplit("/", 1)[-1]) or "X")
            if target in model.dirs:
                step(actor, "mkdir", twin)
                twin = join(twin, self.new_name(actor, "f"))
            write(actor, twin)
        elif action == "case_rename":
            # A rename that changes only the case of the name.
            target = self.pick(files + dirs)
            step(actor, "move", target, join(parent_of(target), twin_name(target.rsplit("/", 1)[-1]) or "X"))
        elif action == "rename_file":
            f = self.pick(files)
            step(actor, "move", f, join(parent_of(f), self.new_name(actor, "f")))
        elif action == "move_file":
            f = self.pick(files)
            step(actor, "move", f, join(rng.choice([""] + dirs), f.rsplit("/", 1)[-1]))
        elif action == "rename_folder":
            d = self.pick(dirs)
            step(actor, "move", d, join(parent_of(d), self.new_name(actor, "d")))
        elif action == "move_folder":
            d = self.pick(dirs)
            dests = [x for x in [""] + dirs if not under(x, [d]) and x != parent_of(d)]
            if dests:
                step(actor, "move", d, join(rng.choice(dests), d.rsplit("/", 1)[-1]))
        elif action == "cross_folder_moves":
            # This actor renames folder P while the other client moves its
            # folder Q into a sub-folder of P (or P itself).
            p = self.pick(dirs)
            target = rng.choice([x for x in dirs if under(x, [p])])
            qs = [q for q in sorted(models[other].dirs) if not related(q, target) and not related(q, p)]
            q = rng.choice(qs) if qs else None
            step(actor, "move", p, join(parent_of(p), self.new_name(actor, "d")))
            if q and target in models[other].dirs:
                step(other, "move", q, join(target, q.rsplit("/", 1)[-1]), after=rng.choice([0, 0.05, 0.1, 0.2]))
        elif action == "slow_link":
            # Now and then crossed at once: this actor writes a file with a
            # kept date or deletes it, and the other client's edit of it
            # lands while that put travels.
            delay = round(rng.uniform(1, 5), 1)
            step(actor, "slow", delay, round(rng.uniform(2, 8), 1))
            f, cross = self.pick(files), rng.choice(["none", "kept_date", "delete"])
            if cross != "none" and f in models[other].files:
                if cross == "delete":
                    step(actor, "delete", f)
                else:
                    write(actor, f, self.kept_date())
                write(other, f, after=round(rng.uniform(0.2, max(0.3, delay - 0.8)), 2))
        elif action == "kept_date":
            # A write that keeps an earlier date over a file: new bytes, a
            # copy of another file's bytes (cp -p), or a file moved over it.
            f = self.pick(files)
            how = rng.choice(["write", "copy", "move"])
            sources = [g for g in files if g != f]
            if how == "write" or not sources:
                write(actor, f, self.kept_date())
            elif how == "copy":
                step(actor, "copy", rng.choice(sources), f, self.kept_date())
            else:
                step(actor, "move", rng.choice(sources), f, "over")
        elif action == "offline":
            # The worker stopped, a few hundred changes on its disk, the
            # other side changing meanwhile and after it starts again.
            # Some of the files changed meanwhile are edited on the other
            # side as its first puts travel.
            self.plan_stopped.add(actor)
            step(actor, "stop", rng.choice(["term", "kill"]))
            batch = self.plan_batch(actor, model, rng.randint(100, 700))
            step(actor, "batch", batch)
            others(rng.randint(1, 3))
            step(actor, "start", after=rng.choice(GAPS))
            changed = sorted({op[2] if op[0] == "copy" else op[1] for op in batch if op[0] in ("write", "copy")}
                             & model.files & models[other].files)
            for f in rng.sample(changed, min(len(changed), rng.randint(0, 2))):
                write(other, f, after=rng.choice([0.1, 0.3, 0.6, 1.0]))
            others(rng.randint(1, 3))
        elif action == "stopped_case_rename":
            self.plan_case_rename_while_stopped(actor, other, models, step, write)
        elif action == "delete_crossing_move":
            self.plan_delete_crossing_move(actor, other, models, step)
        elif action == "twin_at_once":
            self.plan_two_spellings(actor, other, models, step)
        elif action == "move_beside_twin":
            self.plan_move_beside_twin(actor, other, models, step)
        if steps:
            self.actions.append((action, [a for st in steps for a in st[3:] if isinstance(a, str) and a not in FLAGS]))
        return steps

    def kept_date(self):
        """A written time a copy or an unpacked file keeps: an hour, a day or
        a month ago, or a date years back."""
        return self.rng.choice([-3600.0, -86400.0, -30 * 86400.0, 1_500_000_000.0])

    def plan_batch(self, actor, model, n):
        """n changes made on a stopped client's disk, applied to its model:
        new files (now and then in new folders), edits (half of them with a
        kept date, as made offline an hour before or unpacked), copies of
        other files' bytes, renames and moves of files, a few folder renames,
        deletions; [(op, args...)]."""
        rng, ops = self.rng, []
        for _ in range(n):
            files, dirs = sorted(model.files), sorted(model.dirs)
            r = rng.random()
            if r < 0.45 or len(files) < 2:
                folder = rng.choice([""] + dirs)
                if rng.random() < 0.1:
                    folder = join(folder, self.new_name(actor, "d"))
                path = join(folder, self.new_name(actor, "f"))
                op = ("write", path, self.content(actor, path, small=True), None)
            elif r < 0.65:
                f = rng.choice(files)
                op = ("write", f, self.content(actor, f, small=True), self.kept_date() if rng.random() < 0.5 else None)
            elif r < 0.72:
                src, dst = rng.sample(files, 2)
                op = ("copy", src, dst, self.kept_date())
            elif r < 0.78:
                f = rng.choice(files)
                op = ("move", f, join(parent_of(f), self.new_name(actor, "f")))
            elif r < 0.83:
                f = rng.choice(files)
                op = ("move", f, join(rng.choice([""] + dirs), self.new_name(actor, "f")))
            elif r < 0.85 and dirs:
                d = rng.choice(dirs)
                op = ("move", d, join(parent_of(d), self.new_name(actor, "d")))
            elif r < 0.98 or not dirs:
                op = ("delete", rng.choice(files))
            else:
                op = ("delete", rng.choice(dirs))
            model.apply(*op)
            ops.append(op)
        return ops

    def plan_case_rename_while_stopped(self, actor, other, models, step, write):
        """actor's worker stopped; on its disk a file below a folder deleted
        and the folder renamed in case only (now and then a file renamed in
        case only); the other client edits or adds a file in it, or moves
        it; actor starts again."""
        rng, model, theirs = self.rng, models[actor], models[other]
        dirs = sorted(d for d in model.dirs if d in theirs.dirs)
        files = sorted(f for f in model.files if f in theirs.files)
        if not dirs or (files and rng.random() < 0.25):
            target = self.pick(files) if files else None
        else:
            target = self.pick(dirs)
        if target is None:
            return
        self.plan_stopped.add(actor)
        step(actor, "stop", rng.choice(["term", "kill"]))
        below = sorted(f for f in model.files if strictly_below(f, target))
        if below and rng.random() < 0.7:
            step(actor, "delete", rng.choice(below))
        step(actor, "move", target, join(parent_of(target), twin_name(target.rsplit("/", 1)[-1]) or "X"))
        cross, after = rng.choice(["edit", "new", "move"]), rng.choice([0.1, 0.3, 0.6, 1.0])
        inside = sorted(f for f in theirs.files if strictly_below(f, target))
        if target in theirs.files or (cross == "edit" and inside):
            write(other, target if target in theirs.files else rng.choice(inside), after=after)
        elif cross == "move":
            dests = [x for x in [""] + sorted(theirs.dirs) if not under(x, [target]) and x != parent_of(target)]
            dest = join(rng.choice(dests), target.rsplit("/", 1)[-1]) if dests and rng.random() < 0.5 else \
                join(parent_of(target), self.new_name(other, "d"))
            step(other, "move", target, dest, after=after)
        else:
            write(other, join(target, self.new_name(other, "f")), after=after)
        step(actor, "start", after=rng.choice([0.3, 0.8, 1.5, 2.5]))

    def plan_delete_crossing_move(self, actor, other, models, step):
        """actor deletes below a folder (a file, a sub-folder, or a file it
        replaces by a folder) and 0.3-1 s later the other client renames
        the folder, in case only or not, or moves it into another folder;
        or the emulator renames or moves it in place first and actor, still
        showing the old name, deletes below it (or the folder itself) 0.3 s
        later."""
        rng, model = self.rng, models[actor]
        at_service = rng.random() < 0.35
        mover = "S" if at_service else other
        theirs = models[mover]
        dirs = sorted(d for d in model.dirs if d in theirs.dirs and any(strictly_below(p, d) for p in model.files))
        d = self.pick(dirs)
        if d is None:
            return
        name = d.rsplit("/", 1)[-1]
        how = rng.choice(["rename", "case", "move"])
        dests = [x for x in [""] + sorted(theirs.dirs) if not under(x, [d]) and x != parent_of(d)
                 and join(x, name) not in theirs.dirs and join(x, name) not in theirs.files]
        if how == "move" and dests:
            dest = join(rng.choice(dests), name)
        elif how == "case" and twin_name(name):
            dest = join(parent_of(d), twin_name(name))
        else:
            dest = join(parent_of(d), self.new_name(mover, "d"))
        files = sorted(f for f in model.files if strictly_below(f, d))
        subs = sorted(x for x in model.dirs if strictly_below(x, d))
        what = rng.choice(["file", "file", "tree", "kind"] + (["whole"] if at_service else []))

        def delete(after):
            if what == "tree" and subs:
                step(actor, "delete", rng.choice(subs), after=after)
            elif what == "whole":
                step(actor, "delete", d, after=after)
            else:
                f = rng.choice(files)
                step(actor, "delete", f, after=after)
                if what == "kind":
                    step(actor, "mkdir", f)
                    step(actor, "write", join(f, "inside.txt"), self.content(actor, join(f, "inside.txt")), None)

        if at_service:
            step("S", "move", d, dest)
            delete(rng.choice([0.2, 0.3, 0.5]))
        else:
            delete(None)
            step(other, "move", d, dest, after=rng.choice([0.3, 0.5, 0.7, 1.0]))

    def plan_two_spellings(self, actor, other, models, step):
        """Two spellings of one new name, a folder with a file in it or a
        file, made on both clients 0.05-0.45 s apart; each maker's file must
        stay on its maker's disk (the later one, made once the other
        spelling had come, may well be left out there)."""
        rng = self.rng
        folder = self.pick([""] + sorted(models[actor].dirs & models[other].dirs))
        self.counter += 1
        word = f"tw{self.round}x{self.counter}"
        first = "".join(ch.upper() if rng.random() < 0.5 else ch for ch in word)
        second = twin_name(first)
        made = []
        is_folder = rng.random() < 0.6
        for who, spelling, after in ((actor, first, None), (other, second, rng.choice([0.05, 0.08, 0.15, 0.3, 0.45]))):
            path = join(folder, spelling) + ("/in_" + who.lower() + ".txt" if is_folder else ".txt")
            data = self.content(who, path)
            made.append((sha1(data), who))
            step(who, "write", path, data, None, after=after)
        self.round_checks.append(lambda run, snap: [
            run.check_kept(snap, [d], "a file made under one of two spellings at once", who, parked=True)
            for d, who in made])

    def plan_move_beside_twin(self, actor, other, models, step):
        """A synced folder moved into a folder that holds (or is just given)
        its case twin: by actor, or by the emulator in place; the twin made
        0.8-3 s before by the emulator or the other client when there is
        none. The moved files must stay on every disk and at the
        emulator."""
        rng = self.rng
        mover = "S" if rng.random() < 0.3 else actor
        maker = rng.choice([other, actor]) if mover == "S" else rng.choice(["S", other])
        mine = models[mover]
        dirs = sorted(d for d in mine.dirs if d in models[maker].dirs)
        c = self.pick(dirs)
        if c is None:
            return
        name = c.rsplit("/", 1)[-1]
        dests = [x for x in [""] + dirs if not under(x, [c]) and x != parent_of(c) and join(x, name) not in mine.dirs
                 and join(x, name) not in mine.files]
        if not dests or not twin_name(name):
            return
        p = rng.choice(dests)
        if not any(parent_of(x) == p and norm(x.rsplit("/", 1)[-1]) == norm(name) for x in mine.dirs):
            twin = join(p, twin_name(name))
            inside = join(twin, self.new_name(maker, "f"))
            if maker == "S":
                step(maker, "mkdir", twin)
            step(maker, "write", inside, self.content(maker, inside), None)
            after = rng.choice([0.8, 1.5, 2.2, 3.0])
        else:
            after = None
        step(mover, "move", c, join(p, name), "keep", after=after)

    def perform(self, actor, op, *args):
        if op == "stop":
            self.stop(actor, *args)
        elif op == "start":
            self.restart(actor)
        elif op == "slow":
            self.slow_link(actor, *args)
        elif op == "batch":
            self.batch(actor, *args)
        elif op == "move":
            src, dst, *how = args
            if "keep" in how:
                self.keep_moved(actor, src)
            if actor == "S":
                self.s_move_in_place(src, dst)
            else:
                self.c_move(actor, src, dst, over="over" in how)
        elif actor == "S":
            {"write": lambda rel, data, mtime=None: self.s_write(rel, data), "mkdir": self.s_mkdir,
             "delete": self.s_delete}[op](*args)
        elif op == "write":
            rel, data, mtime = args
            self.c_write(actor, rel, data, when(mtime))
        elif op == "copy":
            src, dst, mtime = args
            self.c_copy(actor, src, dst, when(mtime))
        else:
            {"mkdir": self.c_mkdir, "delete": self.c_delete}[op](actor, *args)

    def batch(self, actor, ops):
        """Many changes on one disk at once, noted apart (the report of a
        failing round shows them)."""
        counts = {}
        self.quiet = True
        try:
            for op, *args in ops:
                kind = op + (" with a kept date" if op in ("write", "copy") and args[-1] is not None else "")
                counts[kind] = counts.get(kind, 0) + 1
                self.perform(actor, op, *args)
        finally:
            self.quiet = False
        self.note(f"{actor} made {len(ops)} changes on its disk: "
                  + ", ".join(f"{n} {k}" for k, n in sorted(counts.items())))

    def keep_moved(self, actor, folder):
        """The files below folder, as actor holds them just before it moves
        the folder, must stay on every disk and at the emulator (those that
        stood there at the round's start: a listed twin inside stays
        where it is)."""
        if actor == "S":
            view = self.service_view()[0]
            found = {i.get("sha1") for p, i in view.items() if strictly_below(p, folder) and not i["is_dir"]}
        else:
            found = set()
            for dirpath, _, names in os.walk(self.clients[actor].path(folder)):
                for n in names:
                    data = self.read(self.clients[actor], os.path.relpath(os.path.join(dirpath, n),
                                                                         self.clients[actor].sync))
                    if data is not None:
                        found.add(sha1(data))
        found = {d for d in found if all(any(not self.last.parked(p) for p in self.last_places.get(d, {}).get(k, []))
                                         for k in "ABS")}
        self.round_checks.append(lambda run, snap: run.check_kept(snap, found, f"a file of {folder!r}, moved beside "
                                                                                f"its case twin", "ABS"))

    def check_kept(self, snap, digests, what, sides, parked=False):
        """Each content of digests not knowingly dropped stands on every one
        of sides, outside the items left out unless parked."""
        places = snap.places()
        for d in sorted(digests):
            if d not in self.written or d in self.dropped:
                continue
            missing = [k for k in sides if not any(parked or not snap.parked(p) for p in places.get(d, {}).get(k, []))]
            if missing:
                self.problem("action check", f"{what}: {self.written[d]} is not on {missing}"
                             + ("" if parked else " outside the items left out") + f": {places.get(d, {})}")

    def random_round(self, rnd):
        self.begin(rnd)
        self.round_kind = None
        rng = self.rng
        names = sorted(n for n in SCRIPTED if self.known or n not in KNOWN_FAULTS)
        if names and rng.random() < self.scripted:
            name = rng.choice(names)
            self.note(f"scripted round {name}")
            return self.scripted_round(name, f"s{rnd}/")
        models = {k: Model(self.last, k) for k in ("A", "B", "S")}
        self.planned, self.plan_stopped = [], set()
        steps = []
        for _ in range(rng.randint(2, 7)):
            gap = rng.choice(GAPS)
            steps.extend(self.plan_action(rng.choices("ABS", [4, 4, 2])[0], models, gap))
        n = len(steps)
        kill = None
        if rng.random() < self.kills:
            at = rng.randint(0, n)
            # (whose, before which step, before which step it starts again,
            # the pause after the last step, the pause before the start)
            kill = (rng.choice("AB"), at, rng.randint(at, n), rng.uniform(0, 2), rng.uniform(0, 1.5))
        stops = [f"{actor} stopped" for _, actor, op, *_ in steps if op == "stop"]
        what = f"round {rnd} ({n} steps" + "".join(f", {x}" for x in stops) + (f", kill -9 {kill[0]})" if kill else ")")
        for i in range(n + 1):
            if kill and i == kill[1]:
                time.sleep(kill[3] if i == n else 0)
                self.kill(kill[0])
            if kill and i == kill[2]:
                time.sleep(kill[4])
                self.restart(kill[0])
            if i < n:
                gap, actor, op, *args = steps[i]
                time.sleep(gap)
                self.end_rules()
                self.perform(actor, op, *args)
        self.end(what)

    def scripted_round(self, name, base):
        """A named crossing below base: its set-up settled first."""
        self.base, self.round_kind = base, name
        setup, act, extra = SCRIPTED[name]
        if setup:
            setup(self, base)
            self.end(f"the set-up of {name}")
            self.begin(self.round)
            self.note(f"the crossing of {name}")
        act(self, base)
        self.end(name, extra)


# --- scripted crossings ------------------------------------------------------------
#
# Each is (set-up on A or None, the crossing, a check of its own or None);
# paths lie below `base` ("" when the case runs alone).

def setup_fold(run, base):
    run.c_write("A", base + "fold/old.txt")
    run.c_write("A", base + "fold/sub/deep.txt")


def rename_while_writing_inside(run, base):
    run.c_move("B", base + "fold", base + "fold-ren")
    run.c_write("A", base + "fold/new-A.txt")


def setup_p_q(run, base):
    run.c_write("A", base + "P/sub/p.txt")
    run.c_write("A", base + "Q/q1.txt")
    run.c_write("A", base + "Q/inner/q2.txt")


def rename_while_moving_into(run, base):
    run.c_move("A", base + "P", base + "P2")
    run.c_move("B", base + "Q", base + "P/sub/Q")


def make_then_half_delete(run, base):
    for k in range(20):
        run.c_write("B", f"{base}g{k:02d}.txt")
    time.sleep(1.5)
    for k in range(0, 20, 2):
        run.c_delete("B", f"{base}g{k:02d}.txt")


def setup_x_y(run, base):
    run.swap = {}
    for rel in ("X/x1.txt", "X/xs/x2.txt", "Y/y1.txt"):
        run.swap[rel] = run.c_write("A", base + rel)


def swap_through_tmp(run, base):
    run.c_move("B", base + "X", base + "tmp")
    time.sleep(0.3)
    run.c_move("B", base + "Y", base + "X")
    time.sleep(0.3)
    run.c_move("B", base + "tmp", base + "Y")


def check_swapped(run, snap):
    base = run.base
    want = {base + "Y/x1.txt": run.swap["X/x1.txt"], base + "Y/xs/x2.txt": run.swap["X/xs/x2.txt"],
            base + "X/y1.txt": run.swap["Y/y1.txt"]}
    for side in ("A", "B", "S"):
        view = snap.view(side)
        wrong = {p: view.get(p) for p, d in want.items() if view.get(p) != d}
        if wrong:
            run.problem("scripted check", f"{side}: the swapped folders do not hold each other's files: {wrong}")


def setup_om0(run, base):
    run.om0 = {rel: run.c_write("A", base + "g/om0/" + rel) for rel in ("x.txt", "sub/y.txt")}


def rename_in_place_while_writing_inside(run, base):
    run.c_write("B", base + "g/om0/new-B.txt")
    time.sleep(0.2)
    run.s_move_in_place(base + "g/om0", base + "g/alpha")


def check_renamed_in_place(run, snap):
    """The renamed folder holds its files everywhere, and no copy of them
    stays under the old name (a file written there meanwhile may)."""
    for side in ("A", "B", "S"):
        view = snap.view(side)
        wrong = {rel: view.get(f"{run.base}g/alpha/{rel}") for rel, d in run.om0.items()
                 if view.get(f"{run.base}g/alpha/{rel}") != d}
        stale = sorted(p for p in view if p.startswith(run.base + "g/om0/") and view[p] in run.om0.values())
        if wrong or stale:
            run.problem("scripted check", f"{side}: g/alpha lacks {wrong}; left under the old name: {stale}")


def setup_x_txt(run, base):
    run.c_write("A", base + "x.txt")


def file_to_folder(run, base):
    run.c_delete("A", base + "x.txt")
    run.c_mkdir("A", base + "x.txt")
    run.inside = run.c_write("A", base + "x.txt/inside.txt")


def check_folder(run, snap):
    for side in ("A", "B", "S"):
        view = snap.view(side)
        if view.get(run.base + "x.txt") != DIR or view.get(run.base + "x.txt/inside.txt") != run.inside:
            run.problem("scripted check", f"{side}: x.txt is not the folder with inside.txt: "
                                          f"{ {p: v for p, v in view.items() if 'x.txt' in p} }")


NFD = unicodedata.normalize("NFD", "caf\u00e9.txt")


def setup_base(run, base):
    if base:
        run.c_mkdir("A", base.rstrip("/"))


def nfd_at_service(run, base):
    run.nfd = run.s_write(base + NFD)


def check_nfd(run, snap):
    """Each client placed the content (under either form of the name) or
    lists the name as left out."""
    for side in ("A", "B"):
        files, _ = snap.disk[side]
        placed = [p for p, d in files.items() if d == run.nfd]
        listed = run.base + NFD in snap.excluded[side]
        if not placed and not listed:
            run.problem("scripted check", f"{side} neither placed nor lists {NFD!r}")


def setup_nfd_in_n(run, base):
    """Both hold N/; the third device writes N/ plus a name not in NFC,
    which both list and never place."""
    run.c_mkdir("A", base + "N")
    run.end("N on both")
    run.begin(run.round)
    run.nfd = run.s_write(base + "N/" + NFD)


def folder_of_nfd_gone(run, base, how):
    if how == "delete":
        run.c_delete("B", base + "N")
    else:
        run.c_move("B", base + "N", base + "M")


def setup_d_sub(run, base):
    run.sub = [run.c_write("A", f"{base}D/sub/f{k}.txt") for k in range(3)]


def delete_while_service_adds(run, base):
    run.s_write(base + "D/sub/new.txt")
    time.sleep(0.3)
    run.c_delete("B", base + "D/sub")


def check_sub_deleted(run, snap):
    places = snap.places()
    back = {d[:10]: places[d] for d in run.sub if d in places}
    if back:
        run.problem("scripted check", f"B's deletion of D/sub/f0..f2.txt did not hold: {back}")


def setup_f(run, base):
    run.c_write("A", base + "f.txt")


def edit_crossed_by_service(run, base):
    run.c_write("B", base + "f.txt")
    time.sleep(run.rng.uniform(0.2, 0.3))
    run.s_write(base + "f.txt")


# --- what random runs found, each on its own ---------------------------------

def setup_d_f(run, base):
    run.c_write("A", base + "d/f.txt")


def setup_listed_twin(run, base):
    """B holds d/f.txt and, beside it, its case twin d/F.txt, left out."""
    setup_d_f(run, base)
    run.end("A's d/f.txt on both")
    run.begin(run.round)
    run.c_write("B", base + "d/F.txt")


def new_folder_from_service(run, base):
    run.s_mkdir(base + "new")
    run.s_write(base + "new/x.txt")


def twin_folder_on_b(run, base):
    run.c_mkdir("B", base + "D")
    run.c_write("B", base + "D/twin.txt")


def setup_loser_and_a_new_twin(run, base):
    """Both hold d/f.txt; the third device makes D/g.txt, the newer twin:
    both place D and list d. Then B writes d/h.txt, a new folder d beside
    D, left out here."""
    setup_d_f(run, base)
    run.end("A's d/f.txt on both")
    run.begin(run.round)
    run.s_mkdir(base + "D")
    run.s_write(base + "D/g.txt")
    run.end("D placed on both, d listed")
    run.begin(run.round)
    run.c_write("B", base + "d/h.txt")


def setup_loser_and_winner(run, base):
    """Both hold d/f.txt; the third device makes D/g.txt, the newer twin:
    both place D and list d."""
    setup_d_f(run, base)
    run.end("A's d/f.txt on both")
    run.begin(run.round)
    run.s_mkdir(base + "D")
    run.s_write(base + "D/g.txt")


def winner_renamed_to_the_losers_spelling(run, base):
    run.c_move("B", base + "D", base + "d")
    run.s_write(base + "D/h.txt")


def case_rename_then_rename(run, base):
    run.c_move("B", base + "d", base + "D")
    run.c_move("B", base + "D/f.txt", base + "D/g.txt")
    run.c_move("B", base + "D", base + "e")


def setup_file_loser_and_winner(run, base):
    """Both hold d/f.txt; the third device writes d/F.txt, the newer twin:
    both place it and list d/f.txt."""
    setup_d_f(run, base)
    run.end("A's d/f.txt on both")
    run.begin(run.round)
    run.s_write(base + "d/F.txt")


def file_winner_renamed_to_the_losers_name(run, base):
    run.c_move("A", base + "d/F.txt", base + "d/f.txt")


def winner_deleted_at_service(run, base):
    run.s_delete(base + "D")


def twin_at_service(run, base):
    run.s_write(base + "d/F.txt")


def setup_renamed_on_b(run, base):
    """F renamed to G on B, and B's worker started again since."""
    run.c_write("A", base + "F/x.txt")
    run.c_write("A", base + "F/y.txt")
    run.end("A's F on both")
    run.begin(run.round)
    run.c_move("B", base + "F", base + "G")
    run.end("F renamed to G on B")
    run.begin(run.round)
    run.kill("B")
    run.restart("B")


def copy_on_a(run, base):
    """A copies G/x.txt to copy.txt: no new content, so nothing to track."""
    data = run.read(run.a, base + "G/x.txt")
    if data is None:
        run.problem("scripted check", f"A has no {base + 'G/x.txt'!r} to copy")
        return
    run.a.write(base + "copy.txt", data)
    run.touch("A", base + "copy.txt")
    run.note(f"A cp {base + 'G/x.txt'!r} {base + 'copy.txt'!r}")


def edits_apart(run, base, gap=1.5):
    run.c_write("A", base + "f.txt")
    time.sleep(gap)
    run.c_write("B", base + "f.txt")


def setup_f_two_versions(run, base):
    """f.txt in step in a second version; the first one kept to put back."""
    run.earlier = run.content("A", base + "f.txt")
    run.c_write("A", base + "f.txt", run.earlier)
    run.end("f.txt's first version on both")
    run.begin(run.round)
    run.c_write("A", base + "f.txt")


def restore_while_stopped(run, base, change):
    """A's worker stopped; the third device edits or deletes f.txt; A's user
    puts the first version back; A starts again."""
    run.kill("A")
    if change == "edit":
        run.s_write(base + "f.txt")
    else:
        run.s_delete(base + "f.txt")
    run.c_write("A", base + "f.txt", run.earlier)
    run.restart("A")


def copy_with_a_date(run, base, mtime, gap=1.5):
    """A edits f.txt; gap seconds later B writes it with the given written
    time (seconds from now, or a date of its own)."""
    run.c_write("A", base + "f.txt")
    time.sleep(gap)
    run.c_write("B", base + "f.txt", mtime=mtime if mtime > 10 ** 9 else time.time() + mtime)


def setup_x_file(run, base):
    run.c_write("A", base + "x.txt")


def folder_over_a_file_edited_elsewhere(run, base):
    """A deletes x.txt and makes a folder of its name; B edits x.txt."""
    run.c_delete("A", base + "x.txt")
    run.c_mkdir("A", base + "x.txt")
    run.c_write("A", base + "x.txt/inside.txt")
    time.sleep(0.2)
    run.c_write("B", base + "x.txt")


def folder_over_a_version_as_it_lands(run, base):
    """B writes x.txt; the third device replaces it by a folder at once."""
    run.c_write("B", base + "x.txt")
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        item = run.service_view()[0].get(base + "x.txt")
        if item and item.get("sha1") == sha1(run.read(run.b, base + "x.txt") or b""):
            break
        time.sleep(0.05)
    run.s_delete(base + "x.txt")
    run.s_mkdir(base + "x.txt")
    run.s_write(base + "x.txt/inside.txt")


def setup_d_q(run, base):
    for rel in ("D/y.txt", "D/b/x.txt", "Q/q1.txt", "Q/deep/q2.txt"):
        run.c_write("A", base + rel)


def folder_to_file_crossing_a_move(run, base):
    run.c_delete("A", base + "D")
    run.c_write("A", base + "D")
    time.sleep(0.2)
    run.c_move("B", base + "Q", base + "D/b/Q")


def setup_p(run, base):
    run.c_write("A", base + "P/q/p.txt")


def setup_p_e2(run, base):
    run.c_write("A", base + "P/q/p.txt")
    run.c_mkdir("A", base + "E2/e3")


def empty_folders_into_a_deleted_folder(run, base):
    run.c_delete("A", base + "P")
    time.sleep(0.2)
    run.c_mkdir("B", base + "P/q/newempty")
    run.c_move("B", base + "E2", base + "P/q/E2")


def check_empty_folders(run, snap):
    want = [run.base + p for p in ("P/q/newempty", "P/q/E2/e3")]
    for side in ("A", "B", "S"):
        view = snap.view(side)
        missing = [p for p in want if view.get(p) != DIR]
        if missing:
            run.problem("scripted check", f"{side}: the folders made or moved into P are gone: {missing}")
def setup_rd3(run, base):
    run.c_mkdir("A", base + "rd3")


def rapid_writes_from_three_devices(run, base):
    """One new file written by A, S and B within 2.8 s: both clients make
    conflict copies while the other's are on their way."""
    t0 = time.monotonic()
    for at, who in ((0, "A"), (0.64, "A"), (1.22, "S"), (1.28, "S"), (1.55, "B"), (2.03, "B"), (2.11, "A"),
                    (2.77, "A")):
        time.sleep(max(0.0, t0 + at - time.monotonic()))
        if who == "S":
            run.s_write(base + "rd3/rapid3.txt")
        else:
            run.c_write(who, base + "rd3/rapid3.txt")
def setup_twins_in_x(run, base):
    """Both hold x/chi0/ and x/chi1.txt; A makes their case twins beside
    them, which A lists."""
    run.c_write("A", base + "x/chi0/f1.txt")
    run.c_write("A", base + "x/chi0/sub/f2.txt")
    run.c_write("A", base + "x/chi1.txt")
    run.end("x on both")
    run.begin(run.round)
    run.c_write("A", base + "x/CHI0/n.txt")
    run.c_write("A", base + "x/CHI1.txt")


def rename_x(run, base):
    run.c_move("A", base + "x", base + "y")


def check_synced_twins_kept(run, snap):
    """The synced items moved with their folder stay synced; their twins
    stay A's, listed."""
    base = run.base
    for side in ("B", "S"):
        view = snap.view(side)
        missing = [p for p in ("y/chi0/f1.txt", "y/chi0/sub/f2.txt", "y/chi1.txt") if base + p not in view]
        twins = sorted(p for p in view if p.startswith(base + "y/CHI"))
        if missing or twins:
            run.problem("scripted check", f"{side}: the synced items are not kept: missing {missing}, twins {twins}")


def setup_docs(run, base):
    run.c_write("A", base + "docs/a.txt")
    run.c_write("A", base + "docs/b.txt")


def case_rename_crossed(run, base):
    """A renames docs to Docs and deletes a file in it, while B writes into
    docs."""
    run.c_move("A", base + "docs", base + "Docs")
    run.c_delete("A", base + "Docs/a.txt")
    run.c_write("B", base + "docs/new-B.txt")


def check_one_spelling(run, snap):
    """No name at the emulator beside another that differs from it only in
    case."""
    spellings = {}
    for p in snap.service:
        if p.startswith(run.base):
            spellings.setdefault(norm(p), []).append(p)
    twins = sorted(ps for ps in spellings.values() if len(ps) > 1)
    if twins:
        run.problem("scripted check", f"case twins at the emulator: {twins}")


def setup_twins_of_synced(run, base):
    """Both hold x.txt, pics/ and s/d/; A makes their case twins, listed."""
    run.c_write("A", base + "x.txt")
    run.c_write("A", base + "pics/p.txt")
    run.c_write("A", base + "s/d/f.txt")
    run.c_mkdir("A", base + "t")
    run.end("the synced items on both")
    run.begin(run.round)
    run.c_write("A", base + "X.txt")
    run.c_write("A", base + "Pics/q.txt")
    run.c_write("A", base + "s/D/t.txt")


def synced_siblings_gone(run, base):
    run.c_delete("A", base + "x.txt")
    run.c_delete("A", base + "pics")
    run.c_move("A", base + "s/d", base + "t/d")


def check_no_twins_listed(run, snap):
    for side in ("A", "B"):
        if any(p.startswith(run.base) for p in snap.excluded[side]):
            run.problem("scripted check", f"{side} still lists {sorted(snap.excluded[side])}")


def setup_top(run, base):
    run.c_write("A", base + "Top.txt")


def case_rename_crossed_by_an_edit(run, base):
    """B renames Top.txt to top.txt while the third device edits Top.txt."""
    run.c_move("B", base + "Top.txt", base + "top.txt")
    time.sleep(0.2)
    run.s_write(base + "Top.txt")


def setup_listed_folder_in_p(run, base):
    """Both hold P/twin/; the third device makes P/Twin, the newer twin:
    both place it and list P/twin."""
    run.c_write("A", base + "P/twin/f.txt")
    run.end("P/twin on both")
    run.begin(run.round)
    run.s_mkdir(base + "P/Twin")
    run.s_write(base + "P/Twin/g.txt")


def move_p(run, base):
    run.c_move("A", base + "P", base + "Q")


# --- puts that travel, and crossings that follow an item ---------------------------

def setup_f_other(run, base):
    run.c_write("A", base + "f.txt")
    run.c_write("A", base + "other.txt")


def slow_put_crossed_by_an_edit(run, base, mtime, delay=2.5):
    """B's puts reach the emulator `delay` s late; B writes f.txt (written
    time mtime, as `when` takes it); once B's put is on its way A edits
    f.txt, whose version lands first."""
    slow = run.put_rule("B", delay_s=delay, count=-1)
    run.note(f"B's puts reach the emulator {delay} s late")
    run.c_write("B", base + "f.txt", mtime=when(mtime))
    if run.wait_for(lambda: run.hits(slow), 60, "B's put did not reach the emulator"):
        a = run.c_write("A", base + "f.txt")
        run.wait_for(lambda: run.at_service(base + "f.txt", a), 60, "A's edit did not land")
    run.end_rule(slow)


def held_first_put(run, base, before_start):
    """B's worker stopped; before_start makes B's changes; B starts and its
    first put is held until A's edit of f.txt landed and 1.5 s more."""
    run.stop("B", "term")
    before_start(run, base)
    held = run.put_rule("B", action="hold", seconds=120)
    run.restart("B")
    if run.wait_for(lambda: run.hits(held), 90, "B's first put did not reach the emulator"):
        a = run.c_write("A", base + "f.txt")
        if run.wait_for(lambda: run.at_service(base + "f.txt", a), 60, "A's edit did not land"):
            time.sleep(1.5)
    run.end_rule(held)


def copy_dated_an_hour_earlier(run, base):
    run.c_copy("B", base + "other.txt", base + "f.txt", when(-3600.0))


def many_changes_and_an_old_copy(run, base):
    """600 copies of other.txt's bytes, then f.txt made one too, dated an
    hour back: all ready at once (the service holds their content), more
    than one put slot holds them, f.txt in a later one."""
    run.quiet = True
    for k in range(600):
        run.c_copy("B", base + "other.txt", f"{base}c{k:03d}.txt", when(-3600.0))
    run.quiet = False
    run.note("B copied other.txt to c000.txt ... c599.txt, dated an hour back")
    run.c_copy("B", base + "other.txt", base + "f.txt", when(-3600.0))


def slow_deletion_crossed_by_an_empty_folder(run, base):
    """A's puts reach the emulator 2.5 s late; A deletes P; once A's put is
    on its way B makes the empty folder P/q/newempty, which lands first."""
    slow = run.put_rule("A", delay_s=2.5, count=-1)
    run.note("A's puts reach the emulator 2.5 s late")
    run.c_delete("A", base + "P")
    if run.wait_for(lambda: run.hits(slow), 60, "A's put did not reach the emulator"):
        run.c_mkdir("B", base + "P/q/newempty")
        run.wait_for(lambda: (run.service_view()[0].get(base + "P/q/newempty") or {}).get("is_dir"), 60,
                     "B's folder did not land")
    run.end_rule(slow)


def check_newempty(run, snap):
    for side in ("A", "B", "S"):
        if snap.view(side).get(run.base + "P/q/newempty") != DIR:
            run.problem("scripted check", f"{side}: the folder P/q/newempty, made while the deletion of P "
                                          f"travelled, is gone")


def put_back_crossed_by_a_new_file(run, base):
    """B, taking nothing in, deletes f.txt just after A wrote a copy with a
    kept date over it: B's deletion takes A's version unseen, and B puts it
    back under the name it knows free. That put is held: meanwhile the third
    device writes a new f.txt, and the put-back lands 1.5 s after A took
    that in."""
    top = run.service_view()[2]
    behind = run.look_rule("B", action="page_upto", hist_id=top, count=-1)
    held = run.put_rule("B", action="hold", seconds=120, skip=1)
    a = run.c_write("A", base + "f.txt", mtime=when(1_500_000_000.0))
    if not run.wait_for(lambda: run.at_service(base + "f.txt", a), 60, "A's copy did not land"):
        return
    run.c_delete("B", base + "f.txt")
    if not run.wait_for(lambda: not run.at_service(base + "f.txt"), 60, "B's deletion did not land"):
        return
    run.end_rule(behind)
    # A client that keeps the version some other way may put nothing back:
    # the third device writes all the same.
    deadline = time.monotonic() + 30
    while not run.hits(held) and time.monotonic() < deadline:
        time.sleep(0.1)
    run.note("B's put-back is held" if run.hits(held) else "B put nothing back within 30 s")
    s = run.s_write(base + "f.txt")
    if run.wait_for(lambda: sha1(run.read(run.a, base + "f.txt") or b"") == s, 60,
                    "A did not take the third device's f.txt in"):
        time.sleep(1.5)
    run.end_rule(held)


def setup_d_three(run, base):
    for rel in ("d/f.txt", "d/x.txt", "d/sub/z.txt"):
        run.c_write("A", base + rel)
    run.c_mkdir("A", base + "p")


def renamed_at_service_then_deleted(run, base, new, what):
    """The emulator renames d in place; 0.3 s later B, still showing d,
    deletes what."""
    run.s_move_in_place(base + "d", base + new)
    time.sleep(0.3)
    run.c_delete("B", base + what)


def deleted_then_folder_moved(run, base, what, new, gap=0.5):
    """B deletes what below d; gap s later A renames or moves d."""
    run.c_delete("B", base + what)
    time.sleep(gap)
    run.c_move("A", base + "d", base + new)


def replaced_by_a_folder_then_folder_renamed(run, base):
    run.c_delete("B", base + "d/f.txt")
    run.c_mkdir("B", base + "d/f.txt")
    run.c_write("B", base + "d/f.txt/inside.txt")
    time.sleep(0.3)
    run.c_move("A", base + "d", base + "e")


def case_renamed_while_stopped(run, base, how, cross):
    """B's worker stopped; on B's disk d/sub/z.txt deleted and d renamed D;
    meanwhile A edits d/x.txt, writes d/new.txt or moves d into p; B
    starts once A's change landed."""
    run.stop("B", how)
    run.c_delete("B", base + "d/sub/z.txt")
    run.c_move("B", base + "d", base + "D")
    if cross == "move":
        run.c_move("A", base + "d", base + "p/d")
        landed = lambda: (run.service_view()[0].get(base + "p/d/x.txt") is not None)  # noqa: E731
    else:
        rel = base + ("d/x.txt" if cross == "edit" else "d/new.txt")
        run.crossed = run.c_write("A", rel)
        landed = lambda: run.at_service(rel, run.crossed)  # noqa: E731
    run.wait_for(landed, 60, "A's change did not land")
    run.restart("B")


def check_case_renamed_while_stopped(run, snap, where):
    """No conflict copy of the folder; A's change (where: its path in B's
    new spelling) stands there everywhere."""
    for side in ("A", "B", "S"):
        view = snap.view(side)
        copies = sorted(p for p in view if p.startswith(run.base) and CONFLICT_MARK in p)
        wrong = where and view.get(run.base + where) != run.crossed
        if copies or wrong:
            run.problem("scripted check", f"{side}: conflict copies {copies}; {where} holds "
                                          f"{(view.get(run.base + where) or 'nothing')[:10]}, not A's change")


def two_spellings(run, base, first, second, folder):
    """A makes `first` (a folder with a file in it, or a file) and at once B
    makes `second`, the same name spelled in other case: B takes nothing
    in, and its put lands once A's has."""
    ext = "/in_{}.txt" if folder else ".txt"
    behind = run.look_rule("B", action="page_upto", hist_id=run.service_view()[2], count=-1)
    held = run.put_rule("B", action="hold", seconds=120)
    run.made = [run.c_write("A", base + first + ext.format("a"))]
    time.sleep(0.08)
    run.made.append(run.c_write("B", base + second + ext.format("b")))
    run.wait_for(lambda: run.at_service(base + first + ext.format("a"), run.made[0]) and run.hits(held), 60,
                 "A's file did not land, or B's put did not come")
    run.end_rule(held)
    run.wait_for(lambda: run.at_service(base + second + ext.format("b"), run.made[1]), 60, "B's file did not land")
    run.end_rule(behind)


def check_both_makers_files(run, snap):
    run.check_kept(snap, run.made, "a file made under one of two spellings", "AB")


def setup_c_beside(run, base, twin):
    run.moved = [run.c_write("A", base + rel) for rel in ("c/f8.txt", "c/sub/f9.txt")]
    run.c_write("A", base + f"p/{twin}/f4.txt")


def moved_beside_its_twin(run, base):
    run.c_move("B", base + "c", base + "p/c")


def moved_in_place_beside_a_case_renamed_twin(run, base):
    """A renames p/c to p/C while its worker is stopped, and the emulator
    moves c into p in place: A's look before its first put sees two items
    named exactly `c` in p, one of them the old spelling it deletes."""
    run.stop("A")
    run.c_move("A", base + "p/c", base + "p/C")
    run.s_move_in_place(base + "c", base + "p/c")
    run.restart("A")


def setup_d_beside(run, base, twin):
    """A synced folder y/d holding files, and b holding a file (or, with
    twin, a synced case twin b/D holding one, made after y/d). The walk
    meets y, the greater name, before b."""
    run.moved = [run.c_write("A", base + rel) for rel in ("y/d/f1.txt", "y/d/f2.txt")]
    if twin:
        run.wait_for(lambda: run.at_service(base + "y/d/f2.txt", run.moved[1]), 60, "y/d did not land")
    run.c_write("A", base + ("b/D/f4.txt" if twin else "b/keep.txt"))


def moved_in_place_beside_a_twin_written_into(run, base):
    """B writes into b/D (made by it, or synced); once that landed, the
    emulator moves y/d in place into b beside it and 0.4 s later deletes
    y, B taking both changes in at once."""
    made = run.c_write("B", base + "b/D/new.txt")
    if not run.wait_for(lambda: run.at_service(base + "b/D/new.txt", made), 60, "B's file did not land"):
        return
    behind = run.look_rule("B", action="page_upto", hist_id=run.service_view()[2], count=-1)
    run.s_move_in_place(base + "y/d", base + "b/d")
    time.sleep(0.4)
    run.s_delete(base + "y")
    run.end_rule(behind)


def check_moved_kept_or_listed(run, snap):
    """Each file of the moved folder is on a client's disk, or stands at
    the emulator at a path that client lists as left out."""
    places = snap.places()
    for d in run.moved:
        where = places.get(d, {})
        for side in "AB":
            listed = [p for p in where.get("S", []) if under(p, snap.excluded[side])]
            if not where.get(side) and not listed:
                run.problem("scripted check", f"{side}: {run.written[d]} neither on its disk nor listed: {where}")


def check_moved_kept(run, snap):
    run.check_kept(snap, run.moved, "a file of the folder moved beside its case twin", "ABS")


def setup_d_xy(run, base):
    run.c_write("A", base + "d/x.txt")
    run.c_write("A", base + "d/y.txt")


def edit_crossing_a_folder_rename(run, base, new):
    run.c_move("B", base + "d", base + new)
    time.sleep(0.2)
    run.crossed = run.c_write("A", base + "d/x.txt")


def check_edit_followed(run, snap, new):
    """A's edit stands in new/x.txt everywhere, no copy of it, and no d
    made again."""
    for side in ("A", "B", "S"):
        view = snap.view(side)
        back = sorted(p for p in view if p == run.base + "d" or p.startswith(run.base + "d/")
                      or (p.startswith(run.base) and CONFLICT_MARK in p))
        if view.get(f"{run.base}{new}/x.txt") != run.crossed or back:
            run.problem("scripted check", f"{side}: {new}/x.txt holds "
                                          f"{(view.get(run.base + new + '/x.txt') or 'nothing')[:10]}, not A's edit; "
                                          f"made again or copied: {back}")


SCRIPTED = {
    "folder_renamed_while_a_file_is_written_inside": (setup_fold, rename_while_writing_inside, None),
    "folder_renamed_while_another_moves_into_it": (setup_p_q, rename_while_moving_into, None),
    "files_made_then_half_deleted": (setup_base, make_then_half_delete, None),
    "folders_swapped_through_a_temporary_name": (setup_x_y, swap_through_tmp, check_swapped),
    "file_replaced_by_a_folder_of_its_name": (setup_x_txt, file_to_folder, check_folder),
    "decomposed_name_from_another_device": (setup_base, nfd_at_service, check_nfd),
    "folder_deleted_holding_a_decomposed_name_from_another_device":
        (setup_nfd_in_n, lambda run, base: folder_of_nfd_gone(run, base, "delete"), None),
    "folder_moved_holding_a_decomposed_name_from_another_device":
        (setup_nfd_in_n, lambda run, base: folder_of_nfd_gone(run, base, "move"), None),
    "subfolder_deleted_while_the_service_adds_to_it": (setup_d_sub, delete_while_service_adds, check_sub_deleted),
    "edit_crossed_by_another_devices_edit": (setup_f, edit_crossed_by_service, None),
    "listed_case_twin_then_a_new_folder_from_another_device": (setup_listed_twin, new_folder_from_service, None),
    "case_twin_of_a_synced_folder": (setup_d_f, twin_folder_on_b, None),
    "case_twin_of_a_synced_file_made_by_another_device": (setup_d_f, twin_at_service, None),
    "winner_renamed_in_case_only_to_the_listed_losers_name": (setup_loser_and_winner,
                                                               winner_renamed_to_the_losers_spelling, None),
    "folder_renamed_in_case_only_and_then_renamed_again": (setup_d_f, case_rename_then_rename, None),
    "file_winner_renamed_in_case_only_to_the_listed_losers_name": (setup_file_loser_and_winner,
                                                                    file_winner_renamed_to_the_losers_name, None),
    "new_folder_beside_a_listed_loser_when_the_winner_goes": (setup_loser_and_a_new_twin, winner_deleted_at_service,
                                                               None),
    "copy_of_a_file_of_a_folder_renamed_before_a_restart": (setup_renamed_on_b, copy_on_a, None),
    "edits_of_one_file_a_second_and_a_half_apart": (setup_f, edits_apart, None),
    "edits_of_one_file_four_tenths_of_a_second_apart": (setup_f, lambda run, base: edits_apart(run, base, 0.4), None),
    "edits_of_one_file_1_9_seconds_apart": (setup_f, lambda run, base: edits_apart(run, base, 1.9), None),
    "edits_of_one_file_3_seconds_apart": (setup_f, lambda run, base: edits_apart(run, base, 3.0), None),
    "earlier_version_put_back_while_stopped_over_an_edit":
        (setup_f_two_versions, lambda run, base: restore_while_stopped(run, base, "edit"), None),
    "earlier_version_put_back_while_stopped_over_a_deletion":
        (setup_f_two_versions, lambda run, base: restore_while_stopped(run, base, "delete"), None),
    "edit_crossed_by_a_copy_with_an_old_date": (setup_f, lambda run, base: copy_with_a_date(run, base, 1.5e9), None),
    "edit_crossed_by_a_clock_a_minute_ahead": (setup_f, lambda run, base: copy_with_a_date(run, base, 60.0), None),
    "edit_crossed_by_a_clock_a_minute_behind": (setup_f, lambda run, base: copy_with_a_date(run, base, -60.0), None),
    "folder_made_over_a_file_edited_elsewhere": (setup_x_file, folder_over_a_file_edited_elsewhere, None),
    "file_replaced_by_a_folder_at_the_service_as_a_version_lands": (setup_x_file, folder_over_a_version_as_it_lands,
                                                                     None),
    "folder_replaced_by_a_file_while_another_moves_into_it": (setup_d_q, folder_to_file_crossing_a_move, None),
    "empty_folders_into_a_folder_deleted_meanwhile": (setup_p_e2, empty_folders_into_a_deleted_folder,
                                                      check_empty_folders),
    "one_new_file_written_by_three_devices_within_three_seconds": (setup_rd3, rapid_writes_from_three_devices, None),
    "folder_renamed_in_place_at_the_service_while_a_file_is_written_inside":
        (setup_om0, rename_in_place_while_writing_inside, check_renamed_in_place),
    "folder_renamed_holding_synced_items_and_their_listed_twins": (setup_twins_in_x, rename_x,
                                                                   check_synced_twins_kept),
    "folder_renamed_in_case_only_while_another_writes_into_it": (setup_docs, case_rename_crossed, check_one_spelling),
    "listed_twins_once_their_synced_siblings_are_deleted_or_moved": (setup_twins_of_synced, synced_siblings_gone,
                                                                     check_no_twins_listed),
    "file_renamed_in_case_only_while_another_device_edits_it": (setup_top, case_rename_crossed_by_an_edit, None),
    "folder_moved_holding_a_listed_twin_from_another_device": (setup_listed_folder_in_p, move_p, None),
    # Puts that travel: the replacing device's look came before the other
    # version landed.
    "edit_crossing_a_slow_put_of_a_copy_with_a_kept_date":
        (setup_f, lambda run, base: slow_put_crossed_by_an_edit(run, base, 1_500_000_000.0), None),
    "edit_crossing_a_slow_put_from_a_clock_a_minute_ahead":
        (setup_f, lambda run, base: slow_put_crossed_by_an_edit(run, base, 60.0), None),
    "edit_crossing_a_slow_put_of_an_edit_made_an_hour_before":
        (setup_f, lambda run, base: slow_put_crossed_by_an_edit(run, base, -3600.0), None),
    "edit_crossing_the_first_put_after_a_start_of_a_copy_made_while_stopped":
        (setup_f_other, lambda run, base: held_first_put(run, base, copy_dated_an_hour_earlier), None),
    "edit_crossing_a_later_slot_of_the_first_put_after_time_offline":
        (setup_f_other, lambda run, base: held_first_put(run, base, many_changes_and_an_old_copy), None),
    "empty_folder_made_while_a_slow_deletion_of_its_folder_travels":
        (setup_p, slow_deletion_crossed_by_an_empty_folder, check_newempty),
    "put_back_of_a_version_deleted_unseen_crossed_by_a_new_file_of_its_name":
        (setup_f, put_back_crossed_by_a_new_file, None),
    # Deletions that follow their item where another device moved it.
    "file_deleted_in_a_folder_renamed_in_place_at_the_service":
        (setup_d_three, lambda run, base: renamed_at_service_then_deleted(run, base, "e", "d/f.txt"), None),
    "folder_deleted_after_it_was_renamed_in_place_at_the_service":
        (setup_d_three, lambda run, base: renamed_at_service_then_deleted(run, base, "e", "d"), None),
    "file_deleted_in_a_folder_renamed_in_case_only_at_the_service":
        (setup_d_three, lambda run, base: renamed_at_service_then_deleted(run, base, "D", "d/f.txt"), None),
    "file_deleted_while_another_renames_its_folder":
        (setup_d_three, lambda run, base: deleted_then_folder_moved(run, base, "d/f.txt", "e"), None),
    "file_deleted_while_another_renames_its_folder_in_case_only":
        (setup_d_three, lambda run, base: deleted_then_folder_moved(run, base, "d/f.txt", "D"), None),
    "file_deleted_while_another_moves_its_folder":
        (setup_d_three, lambda run, base: deleted_then_folder_moved(run, base, "d/f.txt", "p/d"), None),
    "subfolder_deleted_while_another_moves_its_folder":
        (setup_d_three, lambda run, base: deleted_then_folder_moved(run, base, "d/sub", "p/d"), None),
    "file_replaced_by_a_folder_while_another_renames_its_folder":
        (setup_d_three, replaced_by_a_folder_then_folder_renamed, None),
    "folder_renamed_in_case_only_while_stopped_and_a_file_edited_in_it":
        (setup_d_three, lambda run, base: case_renamed_while_stopped(run, base, "kill", "edit"),
         lambda run, snap: check_case_renamed_while_stopped(run, snap, "D/x.txt")),
    "folder_renamed_in_case_only_while_stopped_and_a_file_written_in_it":
        (setup_d_three, lambda run, base: case_renamed_while_stopped(run, base, "term", "new"),
         lambda run, snap: check_case_renamed_while_stopped(run, snap, "D/new.txt")),
    "folder_renamed_in_case_only_while_stopped_and_moved_by_another":
        (setup_d_three, lambda run, base: case_renamed_while_stopped(run, base, "kill", "move"),
         lambda run, snap: check_case_renamed_while_stopped(run, snap, None)),
    # Two spellings of one new name, made on both clients at once.
    "two_spellings_of_a_new_folder_made_at_once":
        (setup_base, lambda run, base: two_spellings(run, base, "XIsP", "xIsP", True), check_both_makers_files),
    "two_spellings_of_a_new_file_made_at_once":
        (setup_base, lambda run, base: two_spellings(run, base, "XISp", "xIsp", False), check_both_makers_files),
    # A synced folder moved beside its case twin.
    "synced_folder_moved_beside_its_case_twin":
        (lambda run, base: setup_c_beside(run, base, "C"), moved_beside_its_twin, check_moved_kept),
    "folder_moved_in_place_beside_a_twin_just_renamed_in_case_only":
        (lambda run, base: setup_c_beside(run, base, "c"), moved_in_place_beside_a_case_renamed_twin,
         check_moved_kept),
    "folder_moved_in_place_beside_a_twin_just_made_then_its_folder_deleted":
        (lambda run, base: setup_d_beside(run, base, False), moved_in_place_beside_a_twin_written_into,
         check_moved_kept),
    "folder_moved_in_place_beside_a_newer_twin_written_into_then_its_folder_deleted":
        (lambda run, base: setup_d_beside(run, base, True), moved_in_place_beside_a_twin_written_into,
         check_moved_kept_or_listed),
    # An edit that follows the rename of its folder.
    "edit_crossing_a_rename_of_its_folder":
        (setup_d_xy, lambda run, base: edit_crossing_a_folder_rename(run, base, "e"),
         lambda run, snap: check_edit_followed(run, snap, "e")),
    "edit_crossing_a_rename_of_its_folder_in_case_only":
        (setup_d_xy, lambda run, base: edit_crossing_a_folder_rename(run, base, "D"),
         lambda run, snap: check_edit_followed(run, snap, "D")),
}


class RandomRounds(E2ECase):
    def random_run(self, seed, rounds, kills, scripted, known, without=""):
        print(f"\nrandom rounds: seed {seed}, {rounds} rounds, kills {kills}, scripted {scripted}"
              + (f", without {without}" if without else ""), file=sys.stderr)
        run = Run(self, seed, kills, scripted, known, without)
        failure = None
        try:
            run.seed_tree()
            for r in range(1, rounds + 1):
                run.random_round(r)
        except RoundFailed as e:
            failure = str(e)
        run.copy_summary()
        if failure:
            self.fail(failure)

    def scripted(self, name):
        run = Run(self, 0, known=OPTIONS["known"])
        run.again = [f"{type(self).__name__}.{self._testMethodName}"]
        failure = None
        try:
            run.begin(0)
            run.start_workers()
            run.end("the start")
            run.begin(1)
            run.note(f"scripted round {name}")
            run.scripted_round(name, "")
        except RoundFailed as e:
            failure = str(e)
        if failure:
            self.fail(failure)


def _scripted_test(name):
    def test(self):
        self.scripted(name)
    if name in KNOWN_FAULTS and not OPTIONS["known"]:
        test = unittest.skip("known fault: " + KNOWN_FAULTS[name])(test)
    return test


def _random_test(seed, rounds, kills):
    return lambda self: self.random_run(seed, rounds, kills, 0.0, False, CI_WITHOUT)


def define_tests():
    if OPTIONS["seed"] is not None or OPTIONS["rounds"] is not None:
        seed = OPTIONS["seed"] if OPTIONS["seed"] is not None else random.randrange(1, 10 ** 6)
        rounds = OPTIONS["rounds"] or 10
        RandomRounds.test_random = lambda self: self.random_run(seed, rounds, OPTIONS["kills"], OPTIONS["scripted"],
                                                                OPTIONS["known"], OPTIONS["without"])
        return
    for name in SCRIPTED:
        setattr(RandomRounds, f"test_scripted_{name}", _scripted_test(name))
    for seed, rounds, kills in CI_RUNS:
        setattr(RandomRounds, f"test_random_seed_{seed}", _random_test(seed, rounds, kills))


if __name__ == "__main__":
    parse_options(sys.argv)
    define_tests()
    shard(RandomRounds, sys.argv)
    unittest.main()
