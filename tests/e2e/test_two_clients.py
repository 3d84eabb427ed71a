"""Continuous sync: two worker processes, clients A and B of one account,
keep their folders in step through the emulator on their own; local changes
reach each worker through its file-system watcher, remote ones through its
long-poll.

ROWS is the scenario table: each row names the acting side, the set-up both
clients hold first, the action, when its effect has arrived, and the row's
own checks. Rows with side "either" run twice, once acted on A and once on
B. Every row ends with the shared convergence check (wait_converged) and the
checks of CHECK_LOGS on both workers."""
import os
import subprocess
import sys
import time
import unicodedata
import unittest
from dataclasses import dataclass, field
from typing import Callable, Optional, Tuple

from harness import CONFLICT, Client, E2ECase, conflict_copy, shard
from test_passes import blob, sha1, third_device_file

# Lines no worker log may hold.
CHECK_LOGS = ("assert failed", "AddressSanitizer", "LeakSanitizer", "ThreadSanitizer", "runtime error:")

OLD = b"the first version\n" * 10
NEW = b"the second version, longer\n" * 10
BIG = blob(300_000, "moved about")
TREE = [f"tree/d{k % 3}/s{k % 2}/f{k:02d}.bin" for k in range(20)]
FOLDER = [f"box/f{k:02d}.bin" for k in range(20)]
NFD = unicodedata.normalize("NFD", "caf\u00e9.txt")
NFC = unicodedata.normalize("NFC", NFD)


def wait_until(pred, timeout=60):
    deadline = time.monotonic() + timeout
    while not pred():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.2)
    return True


def has(c, rel, data=None):
    """Whether c holds rel (with data); a file the worker moves away or
    replaces meanwhile is not held."""
    try:
        return c.exists(rel) and (data is None or c.read(rel) == data)
    except (FileNotFoundError, IsADirectoryError, NotADirectoryError):
        return False


# --- set-ups (on A, before the workers start) -----------------------------

def seed_note(t, a):
    a.write("doc/note.txt", OLD)


def seed_big(t, a):
    a.write("doc/big.bin", BIG)
    os.makedirs(a.path("other"))
    a.write("other/keep.txt", b"a folder to move into\n")


def seed_folder(t, a):
    for k, rel in enumerate(FOLDER):
        a.write(rel, blob(1000 + 7 * k, rel))
    a.write("dest/keep.txt", b"a folder to move below\n")


def seed_lower(t, a):
    a.write("a.txt", b"lower case\n")


def seed_nfc(t, a):
    a.write(NFC, b"composed\n")


# --- transfers seen at the emulator ---------------------------------------

def transfers(t, since):
    """The content transfers after seq since: uploads and downloads."""
    return [x["command"] for x in t.requests(since) if x["command"] in ("uploadmultichunk", "download", "downloadmulti")]


# --- rows -----------------------------------------------------------------

def create_file(t, x, y):
    x.write("hello.txt", os.urandom(5 * 1024), mtime=1_650_000_000.25)
    t.expect = x.read("hello.txt")


def check_create_file(t, x, y, seq):
    t.assertEqual(os.stat(x.path("hello.txt")).st_mtime_ns // 1000, os.stat(y.path("hello.txt")).st_mtime_ns // 1000)


def create_tree(t, x, y):
    for k, rel in enumerate(TREE):
        x.write(rel, blob(500 + 97 * k, rel))


def check_tree(t, x, y, seq):
    for rel in TREE:
        t.assertEqual(x.read(rel), y.read(rel), rel)


def modify(t, x, y):
    x.write("doc/note.txt", NEW)


def check_modify(t, x, y, seq):
    where = y.cache_locate(sha1(OLD))
    t.assertIsNotNone(where, f"{y.name}'s trash store lacks the replaced content")
    with open(where, "rb") as f:
        t.assertEqual(OLD, f.read())


def rename_file(t, x, y):
    os.rename(x.path("doc/big.bin"), x.path("doc/renamed.bin"))


def move_file(t, x, y):
    os.rename(x.path("doc/big.bin"), x.path("other/big.bin"))


def check_no_transfer(t, x, y, seq):
    t.assertEqual([], transfers(t, seq))


def rename_folder(t, x, y):
    os.rename(x.path("box"), x.path("crate"))


def move_folder(t, x, y):
    os.rename(x.path("box"), x.path("dest/box"))


def delete_file(t, x, y):
    os.unlink(x.path("doc/note.txt"))


def check_deleted(t, x, y, seq):
    t.assertIsNotNone(y.cache_locate(sha1(OLD)), f"{y.name}'s trash store lacks the deleted content")
    item = t.service_item("doc/note.txt")
    t.assertIsNotNone(item)
    t.assertLessEqual(item["active"], 0)


def delete_tree(t, x, y):
    for rel in FOLDER:
        t.contents = getattr(t, "contents", {})
        t.contents[rel] = x.read(rel)
    import shutil
    shutil.rmtree(x.path("box"))


def check_tree_deleted(t, x, y, seq):
    for rel, data in t.contents.items():
        t.assertIsNotNone(y.cache_locate(sha1(data)), rel)
        item = t.service_item(rel)
        t.assertTrue(item is None or item["active"] <= 0, rel)


def case_clash(t, x, y):
    x.write("A.txt", b"upper case, left out\n")


def check_case_clash(t, x, y, seq):
    t.assertFalse(y.exists("A.txt"))
    t.assertNotIn("A.txt", t.service_tree())
    t.assertIn("A.txt", x.excluded())
    rows = x.state("SELECT count(*), max(id) FROM localpaths")
    time.sleep(10)
    t.assertEqual(rows, x.state("SELECT count(*), max(id) FROM localpaths"), "left-out name churns rows")
    log = t.workers[x.name].log()
    t.assertEqual(1, sum(1 for line in log.splitlines() if "A.txt" in line and "case" in line), log[-3000:])
    # The name that keeps syncing still does.
    x.write("a.txt", b"lower case, edited\n")
    t.assertTrue(wait_until(lambda: has(y, "a.txt", b"lower case, edited\n")), "the edit of a.txt did not arrive")


def create_nfd(t, x, y):
    x.write(NFD, b"accented\n")


def check_nfc(t, x, y, seq):
    for c in (x, y):
        names = os.listdir(c.sync)
        t.assertIn(NFC, names, c.name)
        t.assertNotIn(NFD, names, c.name)
    t.assertIn(NFC, t.service_tree())
    t.assertNotIn(NFD, t.service_tree())


def nfd_twin(t, x, y):
    x.write(NFD, b"decomposed twin\n")


def check_nfd_twin(t, x, y, seq):
    t.assertEqual(b"composed\n", x.read(NFC))
    t.assertEqual(b"decomposed twin\n", x.read(NFD))
    t.assertIn(NFD, x.excluded())
    t.assertEqual(b"composed\n", y.read(NFC))
    t.assertNotIn(NFD, os.listdir(y.sync))
    t.assertEqual([], [c for c in transfers(t, seq) if c == "uploadmultichunk"])


APPENDER = (
    "import os, sys, time\n"
    "with open(sys.argv[1], 'ab') as f:\n"
    "    for _ in range(10):\n"
    "        f.write(os.urandom(1 << 20)); f.flush(); time.sleep(0.5)\n")


def append_open(t, x, y):
    # Ended by its own process id when the test ends early.
    t.child = subprocess.Popen([sys.executable, "-c", APPENDER, x.path("growing.bin")])
    t.addCleanup(lambda: t.child.poll() is None and t.child.kill())


def appended_arrived(t, x, y):
    return t.child.poll() is not None and has(y, "growing.bin") and y.read("growing.bin") == x.read("growing.bin")


def check_appended(t, x, y, seq):
    t.assertEqual(0, t.child.returncode)
    t.assertEqual(10 << 20, len(y.read("growing.bin")))
    t.assertEqual([], [p for p in os.listdir(y.sync) if CONFLICT in p])


BAD_NAMES = ["..", "a/b"]


def remote_bad_names(t, x, y):
    # The test's own folder: its neighbours belong to tests that run alongside.
    t.outside_before = sorted(os.listdir(t.home))
    for name in BAD_NAMES:
        third_device_file(t, name, b"must not land anywhere\n")
    third_device_file(t, "fine.txt", b"synced\n")


def check_bad_names(t, x, y, seq):
    for c in (x, y):
        t.assertEqual(b"synced\n", c.read("fine.txt"))
        t.assertEqual(sorted(["conf", "logs", "data", "sync", "worker.out"]), sorted(os.listdir(c.home)))
    t.assertEqual(t.outside_before, sorted(os.listdir(t.home)))


@dataclass
class Row:
    name: str
    side: str  # "a", "b" or "either"; "-" for a third device at the emulator
    action: Callable
    arrived: Callable  # (x, y) -> bool: the action's effect is on the other side
    check: Optional[Callable] = None
    setup: Optional[Callable] = None
    timeout: int = 60
    conflicts: bool = False
    leave_out: Tuple[str, ...] = field(default_factory=tuple)
    pass_test: bool = False  # arrived takes the test too: (t, x, y)
    known_defect: str = ""  # skipped with this reason until the defect is mended


ROWS = [
    Row("create_file", "either", create_file, lambda x, y: has(y, "hello.txt"), check_create_file),
    Row("create_tree", "either", create_tree, lambda x, y: all(has(y, r) for r in TREE), check_tree),
    Row("modify", "either", modify, lambda x, y: has(y, "doc/note.txt", NEW), check_modify, setup=seed_note),
    Row("rename_file", "either", rename_file, lambda x, y: has(y, "doc/renamed.bin", BIG) and not y.exists("doc/big.bin"),
        check_no_transfer, setup=seed_big),
    Row("move_file", "either", move_file, lambda x, y: has(y, "other/big.bin", BIG) and not y.exists("doc/big.bin"),
        check_no_transfer, setup=seed_big),
    Row("rename_folder", "either", rename_folder,
        lambda x, y: all(has(y, r.replace("box/", "crate/")) for r in FOLDER) and not y.exists("box"),
        check_no_transfer, setup=seed_folder),
    Row("move_folder", "either", move_folder,
        lambda x, y: all(has(y, "dest/" + r) for r in FOLDER) and not y.exists("box"),
        check_no_transfer, setup=seed_folder),
    Row("delete_file", "either", delete_file, lambda x, y: not y.exists("doc/note.txt"), check_deleted,
        setup=seed_note),
    Row("delete_tree", "either", delete_tree, lambda x, y: not y.exists("box"), check_tree_deleted,
        setup=seed_folder),
    Row("case_only_clash", "a", case_clash, lambda x, y: "A.txt" in x.excluded(), check_case_clash,
        setup=seed_lower),
    Row("nfd_name", "a", create_nfd, lambda x, y: has(y, NFC), check_nfc),
    Row("nfd_twin", "a", nfd_twin, lambda x, y: NFD in x.excluded(), check_nfd_twin, setup=seed_nfc),
    Row("open_for_writing", "a", append_open, appended_arrived, check_appended, timeout=90, pass_test=True),
    Row("bad_remote_names", "-", remote_bad_names, lambda x, y: has(x, "fine.txt") and has(y, "fine.txt"),
        check_bad_names, leave_out=tuple(BAD_NAMES)),
]


class TwoClients(E2ECase):
    def start_pair(self, setup=None):
        a, b = self.pair()
        if setup:
            setup(self, a)
        expect = a.tree()
        wa, wb = self.worker(a), self.worker(b)
        self.workers = {"A": wa, "B": wb}
        self.wait_converged([wa, wb], 90, check=lambda: b.tree() == expect)
        return a, b, wa, wb

    def check_logs(self):
        for w in self.workers.values():
            self.assertTrue(w.alive(), f"{w} ended")
            log = w.log()
            for bad in CHECK_LOGS:
                self.assertNotIn(bad, log, f"{w}")

    def row(self, r, actor):
        a, b, wa, wb = self.start_pair(r.setup)
        x, y = (b, a) if actor == "b" else (a, b)
        seq = self.svc.last_seq()
        r.action(self, x, y)
        arrived = (lambda: r.arrived(self, x, y)) if r.pass_test else (lambda: r.arrived(x, y))
        self.assertTrue(wait_until(arrived, r.timeout),
                        f"{r.name}: not arrived within {r.timeout} s\n" + "\n".join(
                            f"--- {w} ---\n{w.log()[-3000:]}" for w in (wa, wb)))
        self.wait_in_step([wa, wb], r.timeout)
        self.assert_converged(a, b, conflicts=r.conflicts, leave_out=r.leave_out)
        if not r.conflicts:
            self.assertEqual([], [p for p in self.service_tree() if CONFLICT in p])
        if r.check:
            r.check(self, x, y, seq)
        self.check_logs()

    def test_conflicting_edits(self):
        a, b, wa, wb = self.start_pair(seed_note)
        wb.stop()
        a.write("doc/note.txt", b"edited on A\n", mtime=1_700_000_100)
        self.assertTrue(wait_until(lambda: self.service_tree().get("doc/note.txt") == len(b"edited on A\n")))
        self.wait_converged([wa], 60)
        b.write("doc/note.txt", b"edited on B, differently\n", mtime=1_700_000_200)
        wb = self.worker(b)
        self.workers["B"] = wb
        name = conflict_copy("doc/note.txt", b)
        self.assertTrue(wait_until(lambda: a.exists(name) and b.exists(name), 90), "no conflict copy on both sides")
        self.wait_in_step([wa, wb], 60)
        self.assert_converged(a, b, conflicts=True)
        for c in (a, b):
            self.assertEqual(b"edited on A\n", c.read("doc/note.txt"), c.name)
            self.assertEqual(b"edited on B, differently\n", c.read(name), c.name)
        self.check_logs()


# Both sides change one file at once: (name, A's content, B's content).
RACES = [
    ("same_length", b"edited on A at once\n", b"edited on B at once\n"),
    ("other_lengths", b"edited on A at once\n", b"edited on B at the same moment, and longer\n"),
]


def _race(self, mine, theirs):
    """Both workers run; A's put waits at the emulator until B has uploaded
    its content, so that neither device has seen the other's version when it
    sends its own. Both versions must end up everywhere, one of them under
    the conflict name, also for a third device."""
    a, b, wa, wb = self.start_pair(seed_note)
    ida, idb = a.prefs["deviceid"], b.prefs["deviceid"]
    seq = self.svc.last_seq()
    rule = self.svc.admin("POST", "/_admin/faults", {"rules": [{
        "command": "dump", "with_changes": True, "query_has": f"deviceid={ida}&",
        "action": "hold", "seconds": 120}]})["ids"][0]
    a.write("doc/note.txt", mine)
    b.write("doc/note.txt", theirs)
    held = lambda: self.svc.admin("GET", "/_admin/faults")["rules"][0]["hits"] == 1  # noqa: E731
    b_sent = lambda: any(r["query"].get("deviceid") == str(idb)  # noqa: E731
                         for r in self.requests(seq, "uploadmultichunk"))
    both = wait_until(lambda: held() and b_sent(), 90)
    self.svc.admin("POST", "/_admin/faults/release", {"id": rule})
    self.assertTrue(both, f"A's put held: {held()}, B's upload seen: {b_sent()}")
    # Whichever client meets the other's version first keeps its own as the copy.
    copies = [conflict_copy("doc/note.txt", c) for c in (a, b)]
    copy = None

    def copied():
        nonlocal copy
        copy = next((n for n in copies if a.exists(n) and b.exists(n)), None)
        return copy is not None
    self.assertTrue(wait_until(copied, 120),
                    "no conflict copy on both sides\n" + "\n".join(
                        f"--- {w} ---\n{w.log()[-3000:]}" for w in (wa, wb)))
    self.wait_in_step([wa, wb], 90)
    self.assert_converged(a, b, conflicts=True)
    want = sorted([mine, theirs])
    for c in (a, b):
        self.assertEqual(want, sorted([c.read("doc/note.txt"), c.read(copy)]), c.name)
    self.assertEqual({"doc": "DIR", "doc/note.txt": len(c.read("doc/note.txt")), copy: len(c.read(copy))},
                     self.service_tree())
    dev = self.svc.admin("POST", "/_admin/fixture/device", {"email": self.email})
    third = Client(self.svc, "C", dev["prefs"], os.path.join(self.home, "c1"))
    third.sync_pass()
    self.assertEqual(want, sorted([third.read("doc/note.txt"), third.read(copy)]))
    self.check_logs()


def _later_edit(self):
    """B's change reaches A before A edits: A's later edit replaces it
    everywhere and no conflict copy is made (both files carry the current
    time, as a user's edits do)."""
    a, b, wa, wb = self.start_pair(seed_note)
    first, later = b"B edits first\n", b"A edits later, having seen B's edit\n"
    b.write("doc/note.txt", first)
    self.assertTrue(wait_until(lambda: has(a, "doc/note.txt", first), 60), "B's edit did not reach A")
    self.wait_in_step([wa, wb], 60)
    a.write("doc/note.txt", later)
    self.assertTrue(wait_until(lambda: has(b, "doc/note.txt", later), 60), "A's edit did not reach B")
    self.wait_in_step([wa, wb], 60)
    self.assert_converged(a, b)
    self.assertEqual([], [p for p in self.service_tree() if CONFLICT in p])
    self.check_logs()


def _deleted_unseen(self):
    """B deletes the file while its put waits at the emulator until A's edit
    has reached the service: the deletion takes A's version, which B never
    saw. That content comes back under the file's name, on both clients and
    at the emulator, and no conflict copy is made."""
    a, b, wa, wb = self.start_pair(seed_note)
    idb = b.prefs["deviceid"]
    edit = b"edited on A, never seen by B\n"
    rule = self.svc.admin("POST", "/_admin/faults", {"rules": [{
        "command": "dump", "with_changes": True, "query_has": f"deviceid={idb}&",
        "action": "hold", "seconds": 120}]})["ids"][0]
    os.remove(b.path("doc/note.txt"))
    held = lambda: self.svc.admin("GET", "/_admin/faults")["rules"][0]["hits"] == 1  # noqa: E731
    b_held = wait_until(held, 90)
    if b_held:
        a.write("doc/note.txt", edit)
    a_done = b_held and wait_until(lambda: self.service_tree().get("doc/note.txt") == len(edit), 90)
    self.svc.admin("POST", "/_admin/faults/release", {"id": rule})
    self.assertTrue(a_done, f"B's put held: {b_held}, A's edit at the service: {a_done}")
    self.assertTrue(wait_until(lambda: has(a, "doc/note.txt", edit) and has(b, "doc/note.txt", edit), 120),
                    "the edit is not back on both sides\n" + "\n".join(
                        f"--- {w} ---\n{w.log()[-3000:]}" for w in (wa, wb)))
    # Which side brings it back depends on timing: B puts back what its
    # deletion took, or A, still holding its edit when the deletion comes,
    # puts the file again (then B's put-back finds the name taken and stays
    # quiet). Either way exactly one file of the edit remains.
    self.wait_in_step([wa, wb], 90)
    self.assert_converged(a, b)
    self.assertEqual({"doc": "DIR", "doc/note.txt": len(edit)}, self.service_tree())
    self.check_logs()


def _deleted_after_seeing(self):
    """B deletes the file after A's edit has reached it: the deletion holds
    on both clients and at the emulator."""
    a, b, wa, wb = self.start_pair(seed_note)
    edit = b"edited on A, then seen by B\n"
    a.write("doc/note.txt", edit)
    self.assertTrue(wait_until(lambda: has(b, "doc/note.txt", edit), 60), "A's edit did not reach B")
    self.wait_in_step([wa, wb], 60)
    os.remove(b.path("doc/note.txt"))
    self.assertTrue(wait_until(lambda: not a.exists("doc/note.txt"), 60), "B's deletion did not reach A")
    self.wait_in_step([wa, wb], 60)
    self.assert_converged(a, b)
    self.assertEqual({"doc": "DIR"}, self.service_tree())
    self.check_logs()


# --- a name clash at the service and its end --------------------------------
#
# A folder "Twin" (with a file) and, newer, a file "twin" in the sync root:
# both clients place "twin" and list "Twin" as left out. Once "twin" goes,
# wherever it goes, "Twin" comes down with its content on both.

IN_TWIN = b"inside the folder that lost the name\n"


def make_clash(t):
    t.device_c = t.svc.admin("POST", "/_admin/fixture/device", {"email": t.email})
    folder = t.svc.admin("POST", "/_admin/fixture/mkdir", {
        "email": t.email, "parent": t.account["sync_id"], "name": "Twin",
        "device_id": t.device_c["device_id"]})["sync_id"]
    third_device_file(t, "in-twin.txt", IN_TWIN, parent=folder)
    third_device_file(t, "twin", b"the file that keeps the name\n")


def delete_at_service(t, a, b, wa):
    t.svc.admin("POST", "/_admin/fixture/delete", {
        "email": t.email, "parent": t.account["sync_id"], "name": "twin", "device_id": t.device_c["device_id"]})
    return wa


def delete_at_service_while_stopped(t, a, b, wa):
    wa.stop()
    delete_at_service(t, a, b, wa)
    t.assertTrue(wait_until(lambda: has(b, "Twin/in-twin.txt", IN_TWIN), 90), "B did not fetch the loser")
    wa = t.worker(a)
    t.workers["A"] = wa
    return wa


def delete_here(t, a, b, wa):
    os.remove(b.path("twin"))
    return wa


def rename_here(t, a, b, wa):
    os.rename(a.path("twin"), a.path("twin renamed"))
    return wa


def make_exact_clash(t):
    """The folder "Twin" (with a file) and, newer, a file of byte for byte
    the same name: a state the change items refuse, made by renaming the
    file in place before any client saw it."""
    make_clash(t)
    winner = t.service_item("twin")["sync_id"]
    t.svc.admin("POST", "/_admin/fixture/rename", {"email": t.email, "sync_id": winner, "name": "Twin"})
    t.winner = winner


def delete_winner_at_service(t, a, b, wa):
    t.svc.admin("POST", "/_admin/fixture/delete", {"email": t.email, "sync_id": t.winner,
                                                  "device_id": t.device_c["device_id"]})
    return wa


def delete_winner_while_stopped(t, a, b, wa):
    wa.stop()
    delete_winner_at_service(t, a, b, wa)
    t.assertTrue(wait_until(lambda: has(b, "Twin/in-twin.txt", IN_TWIN), 90), "B did not fetch the loser")
    wa = t.worker(a)
    t.workers["A"] = wa
    return wa


# (name, end, the winner's new name when it stays, the clash, the winner's name)
CLASH_ENDS = [
    ("deleted_at_the_service", delete_at_service, None),
    ("deleted_at_the_service_while_a_worker_is_stopped", delete_at_service_while_stopped, None),
    ("deleted_on_a_client", delete_here, None),
    ("renamed_on_a_client", rename_here, "twin renamed"),
    ("exact_name_winner_deleted_at_the_service", delete_winner_at_service, None, make_exact_clash, "Twin"),
    ("exact_name_winner_deleted_while_a_worker_is_stopped", delete_winner_while_stopped, None,
     make_exact_clash, "Twin"),
]


def _clash_ends(self, end, renamed, make=make_clash, winner="twin"):
    a, b = self.pair()
    make(self)
    wa, wb = self.worker(a), self.worker(b)
    self.workers = {"A": wa, "B": wb}
    # The winner is a file; the listed folder is not here.
    listed = lambda: all(os.path.isfile(c.path(winner)) and "Twin" in c.excluded()  # noqa: E731
                         and not c.exists("Twin/in-twin.txt") and (winner == "Twin" or not c.exists("Twin"))
                         for c in (a, b))
    self.assertTrue(wait_until(listed, 90), "the clash was not listed on both\n" + "\n".join(
        f"--- {w} ---\n{w.log()[-3000:]}" for w in (wa, wb)))
    self.wait_in_step([wa, wb], 60)
    wa = end(self, a, b, wa)
    back = lambda: all(has(c, "Twin/in-twin.txt", IN_TWIN) and not c.exists("twin") and "Twin" not in c.excluded()  # noqa: E731
                       for c in (a, b))
    self.assertTrue(wait_until(back, 90), "the loser did not come down on both\n" + "\n".join(
        f"--- {w} ---\n{w.log()[-3000:]}" for w in (wa, wb)))
    self.wait_in_step([wa, wb], 60)
    self.assert_converged(a, b)
    want = {"Twin": "DIR", "Twin/in-twin.txt": len(IN_TWIN)}
    if renamed:
        want[renamed] = len(b"the file that keeps the name\n")
    self.assertEqual(want, self.service_tree())
    for c in (a, b):
        self.assertEqual(set(), c.excluded(), c.name)
    self.check_logs()


def _clash_loser_deleted(self):
    """The loser deleted at the service while the clash lasts leaves the
    list; the winner stays everywhere."""
    a, b = self.pair()
    make_clash(self)
    wa, wb = self.worker(a), self.worker(b)
    self.workers = {"A": wa, "B": wb}
    self.assertTrue(wait_until(lambda: all("Twin" in c.excluded() for c in (a, b)), 90), "the clash was not listed")
    self.svc.admin("POST", "/_admin/fixture/delete", {
        "email": self.email, "parent": self.account["sync_id"], "name": "Twin", "device_id": self.device_c["device_id"]})
    self.assertTrue(wait_until(lambda: all("Twin" not in c.excluded() for c in (a, b)), 90),
                    "the deleted loser stays listed\n" + "\n".join(f"--- {w} ---\n{w.log()[-3000:]}" for w in (wa, wb)))
    self.wait_in_step([wa, wb], 60)
    self.assert_converged(a, b)
    self.assertEqual({"twin": len(b"the file that keeps the name\n")}, self.service_tree())
    for c in (a, b):
        self.assertTrue(has(c, "twin", b"the file that keeps the name\n"), c.name)
        self.assertFalse(c.exists("Twin"), c.name)
    self.check_logs()


for _name, _end, _renamed, *_how in CLASH_ENDS:
    setattr(TwoClients, f"test_clash_ends_{_name}",
            lambda self, e=_end, r=_renamed, h=tuple(_how): _clash_ends(self, e, r, *h))
TwoClients.test_clash_loser_deleted_leaves_the_list = _clash_loser_deleted

TwoClients.test_deletion_of_an_unseen_edit_keeps_it = _deleted_unseen
TwoClients.test_deletion_after_seeing_the_edit_deletes = _deleted_after_seeing


for _name, _mine, _theirs in RACES:
    setattr(TwoClients, f"test_simultaneous_edits_{_name}",
            lambda self, m=_mine, t=_theirs: _race(self, m, t))
TwoClients.test_later_edit_makes_no_copy = _later_edit


def _make(r, actor):
    return lambda self: self.row(r, actor)


for _r in ROWS:
    for _actor in (("a", "b") if _r.side == "either" else (_r.side,)):
        _t = _make(_r, _actor)
        if _r.known_defect:
            _t = unittest.skip(_r.known_defect)(_t)
        setattr(TwoClients, f"test_{_r.name}" + (f"_from_{_actor}" if _r.side == "either" else ""), _t)


if __name__ == "__main__":
    shard(TwoClients, sys.argv)
    unittest.main()
