"""A name's history at the service: two worker processes, clients A and B of
one account, where an item deleted at the service stands beside the live item
that took its name later (or beside nothing). The deleted item and the live
one are one history, not two items: the deletion never comes back and never
clashes with the live item, and what lay below a deleted folder goes with it.

- `test_files_placed_here_then_deleted_there_stay_deleted`: B makes files, A
  places its copies, and B deletes some before A has looked at its own copies
  again. A's passes run one at a time (its worker stopped meanwhile), so the
  deletion certainly meets the copies A has just placed.
- SWAPS: B swaps two folders (or files) through a temporary name, with A
  running or stopped meanwhile, or with B's worker stopped and B rescanning
  after each move (so that a folder is seen gone before one of its name
  comes back); both end with the swapped tree and no stale item, as the
  service holds it.
- IN_PLACE: another device renames or moves an item at the service keeping
  its id (a state the change items cannot make: the emulator's rename
  fixture). Both take it as the rename it is: the item moves on their disks
  with what lies below it, nothing is downloaded or put again, no copy of
  the old name stays, and a later change in the moved folder arrives.

Every test ends with the shared convergence check and the log checks."""
import base64
import os
import sys
import time
import unittest

from harness import PUT_TRAVEL, E2ECase, shard
from test_passes import blob, sha1
from test_two_clients import CHECK_LOGS, has, wait_until

FILES = [f"f{k:04d}.txt" for k in range(20)]
DELETED = FILES[:10]


def content(name):
    return blob(300 + len(name), "history " + name)


def tree_of(files):
    """The service's tree holding these files (path -> content): sizes and
    their folders."""
    out = {p: len(d) for p, d in files.items()}
    for p in files:
        parts = p.split("/")[:-1]
        out.update({"/".join(parts[:k]): "DIR" for k in range(1, len(parts) + 1)})
    return out


class History(E2ECase):
    def start(self, a, b):
        self.workers = {"A": self.worker(a), "B": self.worker(b)}
        return self.workers["A"], self.workers["B"]

    def tails(self):
        return "\n".join(f"--- {w} ---\n{w.log()[-3000:]}" for w in self.workers.values())

    def check_logs(self):
        """No worker ended or logged a fault, nor took a deleted item and a
        live one of its name for a clash."""
        for w in self.workers.values():
            self.assertTrue(w.alive(), f"{w} ended")
            for bad in CHECK_LOGS + ("CONFLICT_REMOTE", "remote case-conflict"):
                self.assertEqual([], [line for line in w.log().splitlines() if bad in line], f"{w}")

    def wait_service(self, want, timeout=90):
        self.assertTrue(wait_until(lambda: self.service_tree() == want, timeout),
                        f"the service holds {sorted(self.service_tree())}\n{self.tails()}")

    def test_files_placed_here_then_deleted_there_stay_deleted(self):
        a, b = self.pair()
        wa, wb = self.start(a, b)
        self.wait_converged([wa, wb], 90)
        # A's trash store gets the content first, so that A's one pass places
        # the files B makes without waiting for a download: A makes them, B
        # deletes them, A's worker moves its copies into the trash store.
        for n in FILES:
            a.write("old/" + n, content(n))
        self.assertTrue(wait_until(lambda: all(has(b, "old/" + n) for n in FILES), 90), self.tails())
        self.wait_in_step([wa, wb], 90)
        for n in FILES:
            os.remove(b.path("old/" + n))
        self.assertTrue(wait_until(lambda: not any(a.exists("old/" + n) for n in FILES), 90), self.tails())
        self.wait_in_step([wa, wb], 90)
        self.assertIsNotNone(a.cache_locate(sha1(content(FILES[0]))))
        wa.stop()

        for n in FILES:
            b.write(n, content(n))
        self.wait_service(dict(tree_of({n: content(n) for n in FILES}), old="DIR"))
        a.run("sync-remote")
        a.run("sync-reconcile")
        self.assertEqual(sorted(FILES + ["old"]), sorted(n for n in os.listdir(a.sync) if n != "Zelvo.Cache"))
        dirty = {r[0] for r in a.state("SELECT label FROM localpaths JOIN labels USING (labelid) WHERE dirty != 0")}
        self.assertLessEqual(set(DELETED), dirty, "A's copies are looked at already: no crossing")

        for n in DELETED:
            os.remove(b.path(n))
        kept = dict(tree_of({n: content(n) for n in FILES[10:]}), old="DIR")
        self.wait_service(kept)
        a.run("sync-remote")
        a.run("sync-reconcile")

        wa = self.workers["A"] = self.worker(a)
        self.wait_in_step([wa, wb], 90)
        self.assert_converged(a, b)
        self.assertEqual(kept, self.service_tree())
        for n in DELETED:
            self.assertFalse(a.exists(n), n)
            self.assertIsNotNone(a.cache_locate(sha1(content(n))), f"A's trash store lacks {n}")
        self.check_logs()


# --- swaps through a temporary name ------------------------------------------

def swap(b, x, y, rescans=False):
    """B: mv x tmp; mv y x; mv tmp y, 0.3 s apart, or each followed by a
    rescan of B's sync folder."""
    for src, dst in ((x, "tmp"), (y, x), ("tmp", y)):
        os.rename(b.path(src), b.path(dst))
        if rescans:
            b.run("sync-local", "")
        else:
            time.sleep(0.3)


# (name, the set-up A makes: path -> content, the two names swapped, whether
# A's worker is stopped while B swaps, whether B's is and B rescans after
# each move)
IN_X, IN_Y = b"lay in X first\n", b"lay in Y first\n"
FOLDERS = {"X/x.txt": IN_X, "Y/z.txt": IN_Y, "Y/sub/deep.txt": IN_Y * 2}
SWAPS = [
    ("folders_while_a_runs", FOLDERS, ("X", "Y"), False, False),
    ("folders_while_a_is_stopped", FOLDERS, ("X", "Y"), True, False),
    ("files_while_a_is_stopped", {"d/x.txt": IN_X, "d/y.txt": IN_Y}, ("d/x.txt", "d/y.txt"), True, False),
    ("folders_each_move_seen_by_b", dict(FOLDERS, **{"X/sub/old.txt": IN_X * 2}), ("X", "Y"), False, True),
]


def swapped(tree, x, y):
    """The tree after x and y traded names."""
    out = {}
    for p, v in tree.items():
        for old, new in ((x, y), (y, x)):
            if p == old or p.startswith(old + "/"):
                p = new + p[len(old):]
                break
        out[p] = v
    return out


def _swap(self, setup, names, stopped, rescans):
    a, b = self.pair()
    # Written long before: a moved file keeps its time, which tells A nothing
    # of what B had seen; so files that take each other's names are swapped
    # once a put can no longer have been on its way when A's versions landed
    # (sooner, A keeps the versions replaced as conflict copies).
    for p, data in setup.items():
        a.write(p, data, mtime=1_600_000_000)
    wa, wb = self.start(a, b)
    self.wait_converged([wa, wb], 90, check=lambda: all(has(b, p, d) for p, d in setup.items()))
    if all(n in setup for n in names):
        time.sleep(PUT_TRAVEL)
    if stopped:
        wa.stop()
    if rescans:
        wb.stop()
    x, y = names
    swap(b, x, y, rescans)
    if rescans:
        wb = self.workers["B"] = self.worker(b)
    want = swapped(setup, x, y)
    self.wait_service(tree_of(want))
    if stopped:
        wa = self.workers["A"] = self.worker(a)
    arrived = lambda: all(has(a, p, d) for p, d in want.items())  # noqa: E731
    self.assertTrue(wait_until(arrived, 90), "the swap did not reach A\n" + self.tails())
    self.wait_in_step([wa, wb], 90)
    self.assert_converged(a, b)
    self.assertEqual(tree_of(want), self.service_tree())
    for c in (a, b):
        for p, data in want.items():
            self.assertEqual(data, c.read(p), f"{c.name}: {p}")
        self.assertFalse(c.exists("tmp"), c.name)
    self.check_logs()


for _name, _setup, _names, _stopped, _rescans in SWAPS:
    setattr(History, f"test_swap_{_name}",
            lambda self, s=_setup, n=_names, st=_stopped, r=_rescans: _swap(self, s, n, st, r))


# --- items renamed or moved in place at the service ---------------------------

# (name, the set-up A makes: path -> content, the item's path and its new
# path, where the other device writes a file afterwards)
IN_G = {"g/om0/x.txt": IN_X, "g/om0/sub/deep.txt": IN_Y, "g/f.txt": IN_Y * 3, "h/keep.txt": IN_X * 2}
IN_PLACE = [
    ("folder_renamed", IN_G, ("g/om0", "g/alpha"), "g/alpha/later.txt"),
    ("folder_moved", IN_G, ("g/om0", "h/om0"), "h/om0/sub/later.txt"),
    ("file_renamed", IN_G, ("g/f.txt", "g/h.txt"), "g/later.txt"),
]
LATER = b"written into the moved place afterwards\n"
MOVED_BY_WIRE = ("uploadmultichunk", "download", "downloadmulti")


def _in_place(self, setup, names, later):
    a, b = self.pair()
    for p, data in setup.items():
        a.write(p, data, mtime=1_600_000_000)
    wa, wb = self.start(a, b)
    self.wait_converged([wa, wb], 90, check=lambda: all(has(b, p, d) for p, d in setup.items()))
    old, new = names
    folder, name = new.rsplit("/", 1)
    device = self.svc.admin("POST", "/_admin/fixture/device", {"email": self.email})["device_id"]
    change = {"email": self.email, "sync_id": self.service_item(old)["sync_id"], "device_id": device}
    if name != old.rsplit("/", 1)[1]:
        change["name"] = name
    if folder != old.rsplit("/", 1)[0]:
        change["parent"] = self.service_item(folder)["sync_id"]
    seq = self.svc.last_seq()
    self.svc.admin("POST", "/_admin/fixture/rename", change)
    want = swapped(setup, old, new)
    arrived = lambda: all(has(c, p, d) for c in (a, b) for p, d in want.items())  # noqa: E731
    self.assertTrue(wait_until(arrived, 90), "the rename did not reach both\n" + self.tails())
    self.wait_in_step([wa, wb], 90)
    self.assert_converged(a, b)
    self.assertEqual(tree_of(want), self.service_tree())
    for c in (a, b):
        self.assertFalse(c.exists(old), f"{c.name}: {old} stayed")
    # The content came from the disks: nothing went over the wire, and
    # neither client put anything.
    sent = [e["command"] for e in self.requests(seq)
            if e["command"] in MOVED_BY_WIRE or (e["command"] == "dump" and (e.get("body") or {}).get("changes"))]
    self.assertEqual([], sent)

    # The moved item's later changes arrive.
    parent = self.service_item(later.rsplit("/", 1)[0])["sync_id"]
    self.svc.admin("POST", "/_admin/fixture/file", {"email": self.email, "parent": parent, "name": "later.txt",
                                                     "content_b64": base64.b64encode(LATER).decode(),
                                                     "device_id": device})
    want[later] = LATER
    self.assertTrue(wait_until(lambda: has(a, later, LATER) and has(b, later, LATER), 90),
                    "the later change did not arrive\n" + self.tails())
    self.wait_in_step([wa, wb], 90)
    self.assert_converged(a, b)
    self.assertEqual(tree_of(want), self.service_tree())
    self.check_logs()


for _name, _setup, _names, _later in IN_PLACE:
    setattr(History, f"test_in_place_{_name}",
            lambda self, s=_setup, n=_names, w=_later: _in_place(self, s, n, w))


if __name__ == "__main__":
    shard(History, sys.argv)
    unittest.main()
