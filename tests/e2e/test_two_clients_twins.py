"""Case twins made in the sync folder, with two worker processes, clients A
and B of one account.

An item synced on both clients keeps its place when the user makes beside
it, on B, a new item whose name differs from its name only in case: B lists
the newcomer as left out, uploads nothing of it and leaves it on disk as it
is, and nothing made inside it reaches the synced item at the service.

TWINS: (the synced item A makes, what B makes beside it, the path B lists).

CHANGES: A changes what both hold in step beside a twin A made (listed), or
renames an item in case only: (the files both hold, the twin A makes first
or None, the change on A, the service's tree after, the paths A lists
after). A folder renamed or moved keeps its synced child synced and its
twin listed; a rename in case only reaches the service and B as a rename
(the old spelling deleted, never a second spelling beside it); a twin whose
synced sibling is deleted or moved away is no twin and goes up; a synced
item moved beside its twin is set aside under a free name and stays synced.

CROSSED: B renames an item in case only while its worker is stopped, and A
changes the item meanwhile (an edit, a new file, a deletion, a move inside
it); once B starts, B's rename holds and A's change lands in the new
spelling, each with B's worker stopped by SIGKILL and by SIGTERM, and (B's
worker killed) with A's change stored in B's state before B's scan finds
the rename and after it, each order made certain by B running that step
alone before its worker starts.
"""
import os
import shutil
import signal
import sys
import unittest

from harness import CONFLICT, DIR, E2ECase, conflict_copy, shard
from test_two_clients import CHECK_LOGS, has, wait_until

SYNCED = b"synced on both clients\n"
TWIN = b"made on B beside the synced item\n"

TWINS = [
    ("folder_beside_a_synced_folder", "d/f.txt", ["D/twin.txt"], "D"),
    ("folder_tree_beside_a_synced_folder", "d/f.txt", ["D/sub/deep.txt", "D/top.txt"], "D"),
    ("file_beside_a_synced_file", "d/f.txt", ["d/F.txt"], "d/F.txt"),
    ("folder_beside_a_synced_file", "x.txt", ["X.TXT/inner.txt"], "X.TXT"),
    ("file_beside_a_synced_folder", "d/f.txt", ["D"], "D"),
]


class Twins(E2ECase):
    def tails(self):
        def tail(w):
            return "\n".join(line for line in w.log().splitlines() if "net.cpp(" not in line)[-4000:]
        return "\n".join(f"--- {w} ---\n{tail(w)}" for w in self.workers)

    def wait(self, pred, what, timeout=90):
        self.assertTrue(wait_until(pred, timeout), f"{what}\n{self.tails()}")

    def settled(self, a, b, conflicts=False):
        self.wait_in_step(self.workers, 90)
        self.assert_converged(a, b, conflicts=conflicts)

    def check_logs(self):
        for w in self.workers:
            self.assertTrue(w.alive(), f"{w} ended")
            for bad in CHECK_LOGS:
                self.assertNotIn(bad, w.log(), f"{w}")


def _stat(c, rel):
    st = os.stat(c.path(rel))
    return st.st_size, st.st_mtime_ns


def _local_twin(self, synced, made, listed):
    """A's `synced` is on both; B makes `made` (the twin `listed` or items
    inside it). B lists `listed`, the synced item stays on both and at the
    service as it was, and B's new items stay on its disk untouched."""
    a, b = self.pair()
    self.workers = [self.worker(a), self.worker(b)]
    a.write(synced, SYNCED)
    self.wait(lambda: has(b, synced, SYNCED), f"`{synced}` did not reach B")
    self.settled(a, b)
    before = self.service_tree()
    for rel in made:
        b.write(rel, TWIN + rel.encode())
    marks = {rel: _stat(b, rel) for rel in made}
    self.wait(lambda: b.excluded(), "B listed nothing")
    self.settled(a, b)
    self.assertEqual({listed}, b.excluded(), self.tails())
    self.assertEqual(set(), a.excluded())
    self.assertEqual(before, self.service_tree(), "the twin made on B changed the service")
    for c in (a, b):
        self.assertTrue(has(c, synced, SYNCED), f"{c.name} lost `{synced}`")
    for rel in made:
        self.assertEqual(marks[rel], _stat(b, rel), f"B's `{rel}` was changed")
        self.assertFalse(a.exists(rel), f"B's `{rel}` reached A")
    self.check_logs()


def _mv(src, dst):
    return lambda a: os.rename(a.path(src), a.path(dst))


def _rm(rel):
    return lambda a: shutil.rmtree(a.path(rel)) if os.path.isdir(a.path(rel)) else os.unlink(a.path(rel))


def _then(*steps):
    def run(a):
        for s in steps:
            s(a)
    return run


def _write(rel):
    return lambda a: a.write(rel, TWIN + rel.encode())


def _stopped(step):
    """The step made while A's worker is stopped."""
    step.stopped = True
    return step


CHI = ["x/chi0/f1.txt", "x/chi0/sub/f2.txt"]
D_XY = ["d/x.txt", "d/y.txt"]
CHANGES = [
    # A folder holding a twin renamed: the synced item stays synced.
    ("folder_renamed_with_a_synced_folder_and_its_twin", CHI, "x/CHI0/n.txt", _mv("x", "y"),
     ["y/", "y/chi0/", "y/chi0/f1.txt", "y/chi0/sub/", "y/chi0/sub/f2.txt"], {"y/CHI0"}),
    ("folder_renamed_with_a_synced_file_and_its_twin", ["x/chi0.txt"], "x/CHI0.txt", _mv("x", "y"),
     ["y/", "y/chi0.txt"], {"y/CHI0.txt"}),
    # A rename in case only is a rename.
    ("folder_renamed_in_case_only", D_XY, None, _mv("d", "D"), ["D/", "D/x.txt", "D/y.txt"], set()),
    ("folder_renamed_in_case_only_then_a_file_deleted", D_XY, None, _then(_mv("d", "D"), _rm("D/x.txt")),
     ["D/", "D/y.txt"], set()),
    ("folder_renamed_in_case_only_then_a_file_added", D_XY, None, _then(_mv("d", "D"), _write("D/new.txt")),
     ["D/", "D/x.txt", "D/y.txt", "D/new.txt"], set()),
    ("folder_renamed_in_case_only_after_a_file_deleted_while_stopped", D_XY, None,
     _stopped(_then(_rm("d/x.txt"), _mv("d", "D"))), ["D/", "D/y.txt"], set()),
    ("file_renamed_in_case_only", ["f.txt"], None, _mv("f.txt", "F.txt"), ["F.txt"], set()),
    # A twin no longer a twin goes up.
    ("twin_file_once_its_synced_sibling_is_deleted", ["x.txt"], "X.txt", _rm("x.txt"), ["X.txt"], set()),
    ("twin_folder_once_its_synced_sibling_is_deleted", ["pics/p.txt"], "Pics/q.txt", _rm("pics"),
     ["Pics/", "Pics/q.txt"], set()),
    ("twin_folder_once_its_synced_sibling_is_moved_away", ["s/d/f.txt", "x/keep.txt"], "s/D/t.txt",
     _mv("s/d", "x/d"), ["s/", "s/D/", "s/D/t.txt", "x/", "x/keep.txt", "x/d/", "x/d/f.txt"], set()),
    # A synced item moved beside its case twin is set aside under A's
    # conflict name and stays synced; its old place goes.
    ("synced_folder_moved_beside_its_case_twin", ["c/f8.txt", "c/sub/f9.txt", "p/C/f4.txt"], None,
     _mv("c", "p/c"), ["p/", "p/C/", "p/C/f4.txt", "p/c-CONFLICT-1-({a})/", "p/c-CONFLICT-1-({a})/f8.txt",
                       "p/c-CONFLICT-1-({a})/sub/", "p/c-CONFLICT-1-({a})/sub/f9.txt"], set()),
    ("synced_file_moved_beside_its_case_twin", ["f.txt", "d/F.txt"], None, _mv("f.txt", "d/f.txt"),
     ["d/", "d/F.txt", "d/f-CONFLICT-1-({a}).txt"], set()),
    # The same out of a folder whose rescan runs first, the one that turns
    # the old place into a deletion.
    ("synced_folder_moved_beside_its_case_twin_out_of_a_folder_rescanned_first",
     ["x/c/f8.txt", "x/c/sub/f9.txt", "p/C/f4.txt"], None, _mv("x/c", "p/c"),
     ["p/", "p/C/", "p/C/f4.txt", "p/c-CONFLICT-1-({a})/", "p/c-CONFLICT-1-({a})/f8.txt",
      "p/c-CONFLICT-1-({a})/sub/", "p/c-CONFLICT-1-({a})/sub/f9.txt", "x/"], set()),
    ("synced_file_moved_beside_its_case_twin_out_of_a_folder_rescanned_first", ["x/f.txt", "d/F.txt"], None,
     _mv("x/f.txt", "d/f.txt"), ["d/", "d/F.txt", "d/f-CONFLICT-1-({a}).txt", "x/"], set()),
]


def _change(self, synced, twin, change, service, listed):
    """Both hold `synced` (and A its twin, listed); A makes the change. A,
    B and the service end in step with the service holding `service` (a
    folder ending in "/", "{a}" standing for A's device id), A listing
    `listed` and B nothing; no content lost and no twin at the service."""
    a, b = self.pair()
    self.workers = [self.worker(a), self.worker(b)]
    for rel in synced:
        a.write(rel, SYNCED + rel.encode())
    self.wait(lambda: all(has(b, rel) for rel in synced), "the synced files did not reach B")
    self.settled(a, b)
    if twin:
        a.write(twin, TWIN + twin.encode())
        self.wait(lambda: a.excluded(), "A listed nothing")
        self.settled(a, b)
    if getattr(change, "stopped", False):
        self.workers[0].stop()
        change(a)
        self.workers[0] = self.worker(a)
    else:
        change(a)
    service = [p.format(a=a.prefs["deviceid"]) for p in service]
    want = {p.rstrip("/"): (DIR if p.endswith("/") else None) for p in service}

    def done():
        tree = self.service_tree()
        return set(tree) == set(want) and all(b.exists(p) for p in want) and a.excluded() == listed
    self.wait(done, f"the service did not come to {sorted(want)}: {sorted(self.service_tree())}")
    self.settled(a, b, conflicts=any(CONFLICT in p for p in want))
    self.assertEqual(sorted(want), sorted(self.service_tree()), self.tails())
    self.assertEqual((listed, set()), (a.excluded(), b.excluded()))
    for p, v in want.items():
        if v is None:
            self.assertEqual(a.read(p), b.read(p), p)
            if CONFLICT in p:
                self.assertIn(a.read(p), {SYNCED + rel.encode() for rel in synced}, f"`{p}` is no synced file")
    self.check_logs()


def test_folder_renamed_in_case_only_by_an_earlier_version_then_changed(self):
    """A's row of `d` took the new spelling `D` in place, as an earlier
    version kept a rename in case only (the service keeps `d`). Once A adds
    a file in `D`, the rename goes as such: the service and B end with `D`
    holding all three files, and no `d`."""
    a, b = self.pair()
    wa, wb = self.worker(a), self.worker(b)
    self.workers = [wa, wb]
    for rel in D_XY:
        a.write(rel, SYNCED + rel.encode())
    self.wait(lambda: all(has(b, rel) for rel in D_XY), "the synced files did not reach B")
    self.settled(a, b)
    wa.stop()
    os.rename(a.path("d"), a.path("D"))
    row = a.state("SELECT l.id FROM localpaths l JOIN labels USING (labelid) WHERE l.pid = 0 AND label = 'd'")[0][0]
    a.run("state-local", "label", row, "D")
    wa = self.workers[0] = self.worker(a)
    self.wait_in_step(self.workers, 90)
    a.write("D/new.txt", TWIN)
    want = {"D": DIR, "D/x.txt": None, "D/y.txt": None, "D/new.txt": None}
    self.wait(lambda: set(self.service_tree()) == set(want) and all(b.exists(p) for p in want),
              "the rename did not reach the service and B")
    self.settled(a, b)
    self.assertEqual((set(), set()), (a.excluded(), b.excluded()))
    self.check_logs()


EDIT = b"A's edit, made while B is stopped\n"
ADDED = b"new on A while B is stopped\n"


def _kill(w):
    os.kill(w.pid, signal.SIGKILL)
    w.proc.wait(30)


def _term(w):
    w.stop()


def _content(rel):
    return SYNCED + rel.encode()


def _tree(files, folders=()):
    """The service's tree: each file's path -> its content (bytes, or the
    path it was first written at), the folders above them and `folders`
    -> DIR."""
    tree = dict.fromkeys(folders, DIR)
    for rel, content in files.items():
        parts = rel.split("/")
        tree.update(dict.fromkeys(("/".join(parts[:k]) for k in range(1, len(parts))), DIR))
        tree[rel] = content if isinstance(content, bytes) else _content(content)
    return tree


# CROSSED: B renames an item in case only while B's worker is stopped (a
# folder, after deleting a file in it), and A changes the item meanwhile:
# (the files both hold, B's steps, A's change, when the service has it, the
# service's tree after).
D_SUB = ["d/x.txt", "d/y.txt", "d/sub/z.txt", "p/keep.txt"]
B_RENAMES_D = _then(_rm("d/sub/z.txt"), _mv("d", "D"))
KEPT = {"D/x.txt": "d/x.txt", "D/y.txt": "d/y.txt", "p/keep.txt": "p/keep.txt"}
CROSSED = [
    ("an_edit", D_SUB, B_RENAMES_D, lambda a: a.write("d/x.txt", EDIT), lambda t: t.get("d/x.txt") == len(EDIT),
     _tree({**KEPT, "D/x.txt": EDIT}, ["D/sub"])),
    ("a_new_file", D_SUB, B_RENAMES_D, lambda a: a.write("d/new.txt", ADDED), lambda t: "d/new.txt" in t,
     _tree({**KEPT, "D/new.txt": ADDED}, ["D/sub"])),
    ("a_deletion", D_SUB, B_RENAMES_D, _rm("d/y.txt"), lambda t: "d/y.txt" not in t,
     _tree({"D/x.txt": "d/x.txt", "p/keep.txt": "p/keep.txt"}, ["D/sub"])),
    ("a_move_inside_it", D_SUB, B_RENAMES_D, _mv("d/x.txt", "d/sub/x.txt"),
     lambda t: "d/sub/x.txt" in t and "d/x.txt" not in t,
     _tree({"D/sub/x.txt": "d/x.txt", "D/y.txt": "d/y.txt", "p/keep.txt": "p/keep.txt"})),
    ("an_edit_of_the_file", ["f.txt", "p/keep.txt"], _mv("f.txt", "F.txt"), lambda a: a.write("f.txt", EDIT),
     lambda t: t.get("f.txt") == len(EDIT), _tree({"F.txt": EDIT, "p/keep.txt": "p/keep.txt"})),
]

# What B does alone before its worker starts: stores the history page with
# A's change before any scan of B's finds the rename, or scans (the whole
# folder, as at start) before the page comes.
FIRST = [("page", ("sync-remote",)), ("scan", ("sync-local", "--mode=3"))]


def _case_rename_crossed(self, stop, files, on_b, on_a, arrived, want, first=None):
    """Both hold `files`; B's worker stops (`stop`), B's user makes on_b
    and A on_a; B runs the probe step `first`, if any, and starts. B's
    rename holds, A's change lands in the new spelling and what B deleted
    stays deleted: the service and both disks end with `want`, no conflict
    copy, nothing listed."""
    a, b = self.pair()
    self.workers = [self.worker(a), self.worker(b)]
    for rel in files:
        a.write(rel, _content(rel))
    self.wait(lambda: all(has(b, rel) for rel in files), "the synced files did not reach B")
    self.settled(a, b)
    stop(self.workers[1])
    on_b(b)
    on_a(a)
    self.wait(lambda: arrived(self.service_tree()), "A's change did not reach the service")
    if first:
        b.run(*first)
    self.workers[1] = self.worker(b)

    def done():
        return set(self.service_tree()) == set(want) and all(c.exists(p) for p in want for c in (a, b))
    if not wait_until(done, 90):
        self.fail(f"the service did not come to {sorted(want)}: {sorted(self.service_tree())}\n{self.tails()}")
    self.settled(a, b)
    self.assertEqual(sorted(want), sorted(self.service_tree()), self.tails())
    for p, v in want.items():
        if v is not DIR:
            self.assertEqual((v, v), (a.read(p), b.read(p)), p)
    self.assertEqual((set(), set()), (a.excluded(), b.excluded()))
    self.check_logs()


def test_twin_set_aside_beside_a_conflict_copy_of_the_other_spelling_goes_up(self):
    """A holds `x.txt` in step and its listed twin `X.txt`; while A's worker
    is stopped, A's user edits `x.txt` and B renames `x.txt` to `X.txt`. At
    A's start its edit goes aside as `x-CONFLICT-1-(A).txt`, then its twin,
    where B's item arrives, under a conflict name that no entry here holds
    in any spelling (not the twin of that copy): both go up, and both
    clients and the service end with all three contents, nothing listed."""
    a, b = self.pair()
    self.workers = [self.worker(a), self.worker(b)]
    a.write("x.txt", SYNCED)
    self.wait(lambda: has(b, "x.txt"), "`x.txt` did not reach B")
    self.settled(a, b)
    a.write("X.txt", TWIN)
    self.wait(lambda: a.excluded() == {"X.txt"}, "A did not list its twin")
    self.settled(a, b)
    self.workers[0].stop()
    edit = b"edited on A while stopped\n"
    a.write("x.txt", edit)
    os.rename(b.path("x.txt"), b.path("X.txt"))
    self.wait(lambda: sorted(self.service_tree()) == ["X.txt"], "B's rename did not land")
    self.workers[0] = self.worker(a)
    want = {"X.txt": SYNCED, conflict_copy("x.txt", a): edit, TWIN: TWIN}
    del want[TWIN]

    def done():
        tree = self.service_tree()
        twin = [p for p in tree if p.startswith("X" + CONFLICT)]
        return (len(tree) == 3 and len(twin) == 1 and all(has(c, p, d) for c in (a, b) for p, d in want.items())
                and all(has(c, twin[0], TWIN) for c in (a, b)))
    self.wait(done, f"A's edit and twin did not both go up: {sorted(self.service_tree())}")
    self.settled(a, b, conflicts=True)
    self.assertEqual((set(), set()), (a.excluded(), b.excluded()))
    self.check_logs()



def test_case_rename_refused_until_a_folder_moved_in_under_the_old_spelling(self):
    """A renames `p/c` to `p/C` in case only; the service refuses A's put
    (503) until S has moved its folder `c` in place into `p` as `p/c`, so
    that `p` holds two items named exactly `c`. A's deletion of the old
    spelling names both and waits: A, whose `p/c` took part in the clash,
    sets S's folder aside under its conflict name, and then both `c` go.
    The rename holds and S's files stand set aside, on both clients and at
    the service, nothing listed."""
    a, b = self.pair()
    self.workers = [self.worker(a), self.worker(b)]
    for rel in ("p/c/x.txt", "c/s1.txt", "c/sub/s2.txt"):
        a.write(rel, _content(rel))
    self.wait(lambda: has(b, "c/sub/s2.txt") and has(b, "p/c/x.txt"), "the synced files did not reach B")
    self.settled(a, b)
    items = {i["sync_id"]: i for i in self.service_items()}
    folder = next(i for i in items.values() if i["name"] == "c" and i["sync_pid"] == self.account["sync_id"])
    p = next(i for i in items.values() if i["name"] == "p" and i["sync_pid"] == self.account["sync_id"])
    dev = self.svc.admin("POST", "/_admin/fixture/device", {"email": self.email})
    rid = self.svc.admin("POST", "/_admin/faults", {"rules": [{
        "command": "dump", "with_changes": True, "query_has": f"deviceid={a.prefs['deviceid']}&",
        "action": "status", "code": 503, "count": -1}]})["ids"][0]
    self.addCleanup(self.svc.admin, "POST", "/_admin/faults/remove", {"id": rid})

    def refused():
        return any(r["id"] == rid and r["hits"] > 0 for r in self.svc.admin("GET", "/_admin/faults")["rules"])
    os.rename(a.path("p/c"), a.path("p/C"))
    self.wait(refused, "A sent no put")
    self.svc.admin("POST", "/_admin/fixture/rename", {"email": self.email, "sync_id": folder["sync_id"],
                                                      "parent": p["sync_id"], "device_id": dev["device_id"]})
    self.svc.admin("POST", "/_admin/faults/remove", {"id": rid})
    aside = conflict_copy("p/c", a)
    want = {"p/C/x.txt": _content("p/c/x.txt"), f"{aside}/s1.txt": _content("c/s1.txt"),
            f"{aside}/sub/s2.txt": _content("c/sub/s2.txt")}

    def landed(c):
        return all(has(c, rel, data) for rel, data in want.items()) and not c.exists("p/c")
    self.wait(lambda: landed(a) and landed(b), "A's rename and S's folder set aside did not reach both clients", 150)
    self.settled(a, b, conflicts=True)
    self.assertEqual(sorted(["p", "p/C", aside, f"{aside}/sub", *want]), sorted(self.service_tree()))
    for c in (a, b):
        self.assertEqual(set(), c.excluded(), c.name)
    self.check_logs()


Twins.test_case_rename_refused_until_a_folder_moved_in_under_the_old_spelling = (
    test_case_rename_refused_until_a_folder_moved_in_under_the_old_spelling)

for _name, _files, _on_b, _on_a, _arrived, _want in CROSSED:
    for _how, _stop in (("kill9", _kill), ("sigterm", _term)):
        setattr(Twins, f"test_{_how}_case_rename_crossed_by_{_name}",
                lambda self, s=_stop, f=_files, b=_on_b, c=_on_a, r=_arrived, w=_want:
                _case_rename_crossed(self, s, f, b, c, r, w))
    for _order, _first in FIRST:
        setattr(Twins, f"test_{_order}_first_case_rename_crossed_by_{_name}",
                lambda self, f=_files, b=_on_b, c=_on_a, r=_arrived, w=_want, o=_first:
                _case_rename_crossed(self, _kill, f, b, c, r, w, o))


Twins.test_twin_set_aside_beside_a_conflict_copy_of_the_other_spelling_goes_up = (
    test_twin_set_aside_beside_a_conflict_copy_of_the_other_spelling_goes_up)
Twins.test_folder_renamed_in_case_only_by_an_earlier_version_then_changed = (
    test_folder_renamed_in_case_only_by_an_earlier_version_then_changed)

for _name, _synced, _twin, _change_on_a, _service, _listed in CHANGES:
    setattr(Twins, f"test_{_name}",
            lambda self, s=_synced, t=_twin, c=_change_on_a, v=_service, x=_listed: _change(self, s, t, c, v, x))

for _name, _synced, _made, _listed in TWINS:
    setattr(Twins, f"test_{_name}_is_left_out",
            lambda self, s=_synced, m=_made, x=_listed: _local_twin(self, s, m, x))


if __name__ == "__main__":
    shard(Twins, sys.argv)
    unittest.main()
