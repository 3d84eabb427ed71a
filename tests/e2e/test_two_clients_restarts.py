"""Continuous sync across worker restarts and replaced items: two worker
processes, clients A and B of one account, stay able to get in step after
a folder rename followed by a restart, after a folder left out by selective
sync across a restart, and when a file is replaced by a folder of its name
(or the other way round) at once.

ROWS is the scenario table: each row names the set-up A holds first, the
action (which may stop and restart workers through `t.restart`), when its
effect has arrived, and the tree the emulator must then hold. Every row ends
with the shared check (`settle`): both workers in step, both trees and the
emulator's equal (no conflict copies), both state.db files sound and without
a local row whose folder row is gone, clean logs."""
import os
import shutil
import signal
import sys
import time
import unittest
from dataclasses import dataclass
from typing import Callable

from harness import E2ECase, conflict_copy, shard
from test_passes import blob, third_device_file

# Lines no worker log may hold: the sanitizers', and a path of a local row
# that cannot be built (the row's folder row is gone).
CHECK_LOGS = ("assert failed", "AddressSanitizer", "LeakSanitizer", "ThreadSanitizer", "runtime error:",
              "QGET_VA(select_label_by_lid")

IN = blob(3000, "in the folder")
F1 = b"the file A renames while B leaves its folder out\n"
F2 = b"its neighbour, untouched\n"
KEEP = b"outside the folder left out\n"
OLD = b"a file that becomes a folder\n"
INNER = b"inside the folder that took the file's name\n"
NEW = b"added to the folder on a device that had not seen it replaced\n"

# Local rows whose parent row does not exist (the root, id 0, has none).
ORPHANS = ("SELECT c.id FROM localpaths AS c LEFT JOIN localpaths AS p ON (p.id = c.pid) "
           "WHERE c.id > 0 AND p.id IS NULL")


def wait_until(pred, timeout=60):
    deadline = time.monotonic() + timeout
    while not pred():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.2)
    return True


def has(c, rel, data=None):
    return c.exists(rel) and (data is None or c.read(rel) == data)


def tails(t):
    return "\n".join(f"--- {w} ---\n{w.log()[-3000:]}" for w in t.workers.values())


def stop_term(w):
    w.stop()


def stop_kill(w):
    os.kill(w.pid, signal.SIGKILL)
    w.proc.wait(30)


# --- a folder renamed, then a restart -----------------------------------------

def seed_fold(t, a):
    a.write("fold/in.txt", IN)


def rename_restart_copy(stop):
    """B renames the folder and gets in step; B's worker is stopped and
    started again; then a third device adds a copy of the folder's file,
    which B may take from its own copy or download."""
    def action(t, a, b):
        os.rename(b.path("fold"), b.path("fold-ren"))
        t.assertTrue(wait_until(lambda: has(a, "fold-ren/in.txt", IN) and not a.exists("fold"), 60),
                     "the rename did not reach A\n" + tails(t))
        t.wait_in_step(list(t.workers.values()), 60)
        # The rename itself leaves no row behind (the start-up repair would
        # hide one that it did).
        t.assertEqual([], b.state(ORPHANS), "B: local rows whose folder row is gone")
        t.restart("B", stop)
        t.wait_in_step(list(t.workers.values()), 60)
        third_device_file(t, "copy.txt", IN)
    return action


# --- a folder left out, a restart, a rename in it, the folder back ------------

def seed_d3(t, a):
    a.write("D3/f1.txt", F1)
    a.write("D3/f2.txt", F2)
    a.write("keep.txt", KEEP)


def selsync_rename(stop):
    """B leaves D3 out and its worker is restarted (D3 stays on B's disk,
    listed as left out); A renames a file in D3; then B takes D3 back."""
    def action(t, a, b):
        # The worker takes a new exclusion at its start, as the control
        # panel's "Apply" around a stopped worker has it.
        t.assertEqual("result=0\n", b.run("gui-selsync", "save", "D3/").stdout)
        t.restart("B", stop)
        t.assertTrue(wait_until(lambda: "D3" in b.excluded(), 60), "B does not list D3 as left out\n" + tails(t))
        t.wait_in_step([t.workers["B"]], 60)
        os.rename(a.path("D3/f1.txt"), a.path("D3/ren_f1.txt"))
        t.assertTrue(wait_until(lambda: set(t.service_tree()) >= {"D3/ren_f1.txt"}
                                and "D3/f1.txt" not in t.service_tree(), 60),
                     "A's rename did not reach the service\n" + tails(t))
        t.wait_in_step(list(t.workers.values()), 60)
        # Taken back as the control panel does it: around a stopped worker.
        t.restart("B", stop_term, lambda: t.assertEqual("result=0\n", b.run("gui-selsync", "save").stdout))
    return action


# --- an item replaced by one of the other kind at once --------------------------

def seed_file(t, a):
    a.write("x.txt", OLD)


def file_to_folder(t, a, b):
    os.remove(a.path("x.txt"))
    os.mkdir(a.path("x.txt"))
    a.write("x.txt/inner.txt", INNER)


def seed_folder(t, a):
    a.write("y/inner.txt", INNER)


def folder_to_file(t, a, b):
    shutil.rmtree(a.path("y"))
    a.write("y", OLD)


def folder_to_file_over_new_content(t, a, b):
    """B's worker is stopped; B's user adds a file to y, and A, not having
    seen it, replaces y by a file; B starts again."""
    t.workers["B"].stop()
    b.write("y/new.txt", NEW)
    folder_to_file(t, a, b)
    t.assertTrue(wait_until(lambda: t.service_tree().get("y") == len(OLD), 60),
                 "A's file did not reach the service\n" + tails(t))
    t.workers["B"] = t.worker(b)


def kept_aside(a, b):
    """B's folder y with its new file, renamed aside under B's conflict name."""
    return conflict_copy("y", b)


def over_new_content_end(a, b):
    """y is A's file; B's folder, renamed aside, holds the new file. The file
    A had seen in it may come along (a copy too many, never a loss)."""
    kept = kept_aside(a, b)
    tree = {"y": len(OLD), kept: "DIR", kept + "/new.txt": len(NEW)}
    if a.exists(kept + "/inner.txt"):
        tree[kept + "/inner.txt"] = len(INNER)
    return tree


# --- a folder deleted elsewhere and made again while a worker is down ---------

GONE = [("P/f.txt", blob(1800, "beside the subfolders")), ("P/s/g0.txt", blob(160, "g0")),
        ("P/s/g1.txt", blob(1200, "g1"))]
FROM_S = blob(5000, "the third device's file deep in the folder")
MADE_AGAIN = b"B's file in the folder made again\n"


def seed_gone(t, a):
    for rel, data in GONE:
        a.write(rel, data)
    os.makedirs(a.path("P/d/s1"))


def deleted_and_made_again(renamed_in_case):
    """Both hold P/ with nested subfolders, one holding the third device's
    file (and, for one row, P/ was p/ until A renamed it in case only). A's
    worker is killed; the third device deletes P/ at the service, B takes
    that in and makes P/ again with a file of its own; A starts again and
    takes both changes in at once: what the deletion saw goes from A too."""
    def action(t, a, b):
        if renamed_in_case:
            os.rename(a.path("p"), a.path("P"))
            t.assertTrue(wait_until(lambda: b.exists("P/s/g0.txt") and not os.path.exists(b.path("p")), 60),
                         "the rename did not reach B\n" + tails(t))
        third_device_file(t, "f3.txt", FROM_S, parent=t.service_item("P/d/s1")["sync_id"])
        t.assertTrue(wait_until(lambda: has(a, "P/d/s1/f3.txt", FROM_S) and has(b, "P/d/s1/f3.txt", FROM_S), 60),
                     "the third device's file did not arrive\n" + tails(t))
        t.wait_in_step(list(t.workers.values()), 60)
        stop_kill(t.workers["A"])
        t.svc.admin("POST", "/_admin/fixture/delete", {
            "email": t.email, "parent": t.account["sync_id"], "name": "P", "device_id": t.device_c["device_id"]})
        t.assertTrue(wait_until(lambda: not b.exists("P"), 60), "B kept P/\n" + tails(t))
        b.write("P/new.txt", MADE_AGAIN)
        t.assertTrue(wait_until(lambda: "P/new.txt" in t.service_tree(), 60), "B's file did not go up\n" + tails(t))
        t.workers["A"] = t.worker(a)
    return action


def seed_gone_lower(t, a):
    seed_gone(t, a)
    os.rename(a.path("P"), a.path("p"))


# --- a folder deleted on a killed worker's disk while a file in it is renamed

RENAMED = blob(1400, "the file B renames while A's user deletes its folder")
BESIDE = blob(900, "its neighbour, deleted with the folder")
OUTSIDE = b"outside the folder: the sync folder is not left empty\n"


def seed_d(t, a):
    a.write("d/f.txt", RENAMED)
    a.write("d/g.txt", BESIDE)
    a.write("outside.txt", OUTSIDE)


def deleted_while_killed_as_renamed(t, a, b):
    """A's worker is killed; B renames d/f.txt to d/h.txt; A's user deletes
    d; A starts again. Its scan meets the deletion before a history page
    brings the rename: A had seen f.txt, never h.txt. What A had seen goes
    from the service too; h.txt stays and comes to A in d made again."""
    stop_kill(t.workers["A"])
    os.rename(b.path("d/f.txt"), b.path("d/h.txt"))
    t.assertTrue(wait_until(lambda: "d/h.txt" in t.service_tree() and "d/f.txt" not in t.service_tree(), 60),
                 "B's rename did not reach the service\n" + tails(t))
    shutil.rmtree(a.path("d"))
    t.workers["A"] = t.worker(a)


@dataclass
class Row:
    name: str
    setup: Callable  # (t, a) before the workers start
    action: Callable  # (t, a, b)
    arrived: Callable  # (a, b) -> bool
    service: object  # the emulator's tree at the end: a dict, or (a, b) -> dict
    timeout: int = 30
    conflicts: bool = False  # conflict copies are expected


D3_END = {"D3": "DIR", "D3/ren_f1.txt": len(F1), "D3/f2.txt": len(F2), "keep.txt": len(KEEP)}

ROWS = [
    Row("folder_renamed_then_sigterm_restart", seed_fold, rename_restart_copy(stop_term),
        lambda a, b: has(a, "copy.txt", IN) and has(b, "copy.txt", IN),
        {"fold-ren": "DIR", "fold-ren/in.txt": len(IN), "copy.txt": len(IN)}),
    Row("folder_renamed_then_kill9_restart", seed_fold, rename_restart_copy(stop_kill),
        lambda a, b: has(a, "copy.txt", IN) and has(b, "copy.txt", IN),
        {"fold-ren": "DIR", "fold-ren/in.txt": len(IN), "copy.txt": len(IN)}),
    Row("left_out_folder_sigterm_restart_renamed_in", seed_d3, selsync_rename(stop_term),
        lambda a, b: has(b, "D3/ren_f1.txt", F1) and has(b, "D3/f2.txt", F2) and not b.exists("D3/f1.txt"),
        D3_END, timeout=60),
    Row("left_out_folder_kill9_restart_renamed_in", seed_d3, selsync_rename(stop_kill),
        lambda a, b: has(b, "D3/ren_f1.txt", F1) and has(b, "D3/f2.txt", F2) and not b.exists("D3/f1.txt"),
        D3_END, timeout=60),
    Row("file_replaced_by_folder", seed_file, file_to_folder, lambda a, b: has(b, "x.txt/inner.txt", INNER),
        {"x.txt": "DIR", "x.txt/inner.txt": len(INNER)}),
    Row("folder_replaced_by_file", seed_folder, folder_to_file,
        lambda a, b: os.path.isfile(b.path("y")) and has(b, "y", OLD), {"y": len(OLD)}),
    # What the replacing device never saw stays, in the folder renamed aside.
    Row("folder_replaced_by_file_over_content_it_never_saw", seed_folder, folder_to_file_over_new_content,
        lambda a, b: os.path.isfile(b.path("y")) and has(b, "y", OLD) and has(a, kept_aside(a, b) + "/new.txt", NEW),
        over_new_content_end, timeout=60, conflicts=True),
    # A takes in another device's deletion of a folder together with the
    # folder made again: what the deletion saw goes, nothing of it goes up.
    Row("folder_deleted_and_made_again_while_killed", seed_gone, deleted_and_made_again(False),
        lambda a, b: has(a, "P/new.txt", MADE_AGAIN) and not a.exists("P/s") and not a.exists("P/d"),
        {"P": "DIR", "P/new.txt": len(MADE_AGAIN)}, timeout=60),
    Row("folder_renamed_in_case_deleted_and_made_again_while_killed", seed_gone_lower, deleted_and_made_again(True),
        lambda a, b: has(a, "P/new.txt", MADE_AGAIN) and not a.exists("P/s") and not a.exists("P/d"),
        {"P": "DIR", "P/new.txt": len(MADE_AGAIN)}, timeout=60),
    Row("folder_deleted_while_killed_as_a_file_in_it_is_renamed", seed_d, deleted_while_killed_as_renamed,
        lambda a, b: has(a, "d/h.txt", RENAMED) and not a.exists("d/g.txt") and not b.exists("d/g.txt"),
        {"d": "DIR", "d/h.txt": len(RENAMED), "outside.txt": len(OUTSIDE)}, timeout=60),
]


class TwoClientsRestarts(E2ECase):
    def start_pair(self, setup):
        a, b = self.pair()
        setup(self, a)
        expect = a.tree()
        self.workers = {"A": self.worker(a), "B": self.worker(b)}
        self.wait_converged(list(self.workers.values()), 90, check=lambda: b.tree() == expect)
        return a, b

    def restart(self, side, stop, meanwhile=None):
        w = self.workers[side]
        stop(w)
        if meanwhile:
            meanwhile()
        self.workers[side] = self.worker(w.client)

    def settle(self, a, b, r):
        workers = list(self.workers.values())
        self.wait_in_step(workers, r.timeout)
        self.assert_converged(a, b, conflicts=r.conflicts)
        self.assertEqual(r.service(a, b) if callable(r.service) else r.service, self.service_tree())
        for c in (a, b):
            self.assertEqual([], c.state(ORPHANS), f"{c.name}: local rows whose folder row is gone")
        for w in workers:
            self.assertTrue(w.alive(), f"{w} ended")
            log = w.log()
            for bad in CHECK_LOGS:
                self.assertNotIn(bad, log, f"{w}")

    def row(self, r):
        a, b = self.start_pair(r.setup)
        r.action(self, a, b)
        self.assertTrue(wait_until(lambda: r.arrived(a, b), r.timeout),
                        f"{r.name}: not arrived within {r.timeout} s\n" + tails(self))
        self.settle(a, b, r)


def _make(r):
    return lambda self: self.row(r)


for _r in ROWS:
    setattr(TwoClientsRestarts, f"test_{_r.name}", _make(_r))


if __name__ == "__main__":
    shard(TwoClientsRestarts, sys.argv)
    unittest.main()
