"""Deletions and moves that cross new content: two worker processes, clients
A and B of one account, where one side deletes, renames or moves a folder
while content it has not seen goes into that folder (from the other client
or a third device).

ROWS is the table of crossings. Each row names the tree both clients hold
first, the crossing (its timing made certain by holding one side's put, or
the other side's remote update, at the emulator until the other action has
landed), and the tree that must result: every content written is there, at
the emulator and on both disks, in its folder (made again under its old
name where the folder went), and what a user deleted or moved away knowingly
stays gone. Every row ends with both workers in step, the shared
convergence check and clean logs."""
import os
import shutil
import sys
import time
import unittest
from dataclasses import dataclass
from typing import Callable, Dict, Optional

from harness import CONFLICT, DIR, E2ECase, shard
from test_passes import third_device_file

# Lines no worker log may hold.
CHECK_LOGS = ("assert failed", "AddressSanitizer", "LeakSanitizer", "ThreadSanitizer", "runtime error:")


def wait_until(pred, timeout=60):
    deadline = time.monotonic() + timeout
    while not pred():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.2)
    return True


def content(rel):
    """The content a row writes at a path: its own name, so that a file
    found elsewhere is still told apart."""
    return f"the content written as {rel}\n".encode() * 4


# --- holding one side at the emulator ----------------------------------------

def hold(t, client, with_changes=True):
    """A rule that holds the client's next put (with_changes) or its next
    history page without changes (its remote update) at the emulator: its
    id. The test releases it with release()."""
    rule = {"command": "dump", "query_has": f"deviceid={client.prefs['deviceid']}&", "action": "hold",
            "seconds": 120}
    if with_changes:
        rule["with_changes"] = True
    rid = t.svc.admin("POST", "/_admin/faults", {"rules": [rule]})["ids"][0]
    t.holds.append(rid)
    return rid


def hold_look(t, client):
    """A rule that holds the answer to the client's next history page
    without changes (its look before a put), answered with what the service
    held when it came: its id."""
    rid = t.svc.admin("POST", "/_admin/faults", {"rules": [{
        "command": "dump", "with_changes": False, "query_has": f"deviceid={client.prefs['deviceid']}&",
        "action": "hold_reply", "seconds": 120}]})["ids"][0]
    t.holds.append(rid)
    return rid


def held(t, rid):
    return any(r["id"] == rid and r["hits"] >= 1 for r in t.svc.admin("GET", "/_admin/faults")["rules"])


def release(t, rid):
    t.svc.admin("POST", "/_admin/faults/release", {"id": rid})


def must(t, what, pred, timeout=90, show=lambda: ""):
    t.assertTrue(wait_until(pred, timeout), f"{what}: not within {timeout} s\n{show()}\n" + "\n".join(
        f"--- {w} ---\n{w.log()[-4000:]}" for w in t.workers.values()))


def at_service(t, rel):
    return rel in t.service_tree()


def gone_at_service(t, rel):
    return rel not in t.service_tree()


# --- trees ---------------------------------------------------------------

def files(*rels):
    return {rel: content(rel) for rel in rels}


FOLD = files("fold/a.txt", "fold/b.txt")
RENAMED = {"fold-ren/a.txt": content("fold/a.txt"), "fold-ren/b.txt": content("fold/b.txt")}
FOLD_AND_ELSEWHERE = dict(FOLD, **files("elsewhere.txt"))
SUB = files("D/sub/f0.txt", "D/sub/f1.txt", "D/sub/f2.txt", "D/keep.txt")
MOVES = files("P/sub/x.txt", "Q/q1.txt", "Q/deep/q2.txt")
TREE_T = files("T/a/b/c/c1.txt", "T/a/a1.txt", "T/t1.txt", "other/y.txt")


# --- crossings (t: the test; a, b: the clients; each returns the tree that
# must result, as {path: content}) --------------------------------------------

def either(rest, moved, old, new):
    """The trees a crossed move may end in: the moved items (written as
    {first path: path moved to}) at their new place, made again under the
    folder's old name `old`, or under its new name `new`; the rest as it is."""
    trees = []
    for folder in (old, new):
        tree = dict(rest)
        for first, to in moved.items():
            tree[new + to[len(old):] if folder == new else to] = content(first)
        trees.append(tree)
    return trees


def rename_over_new_file(t, a, b):
    """B renames fold while A writes a file into it; B's put waits until A's
    file is at the service, so the rename's deletion of fold takes it."""
    rid = hold(t, b)
    os.rename(b.path("fold"), b.path("fold-ren"))
    must(t, "B's rename held", lambda: held(t, rid))
    a.write("fold/new-A.txt", content("fold/new-A.txt"))
    must(t, "A's file at the service", lambda: at_service(t, "fold/new-A.txt"))
    release(t, rid)
    return dict(RENAMED, **files("fold/new-A.txt"))


def new_file_into_renamed(t, a, b):
    """A writes a file into fold while B renames it; A's put waits until
    the rename is at the service, so the service refuses A's file (its
    folder is gone)."""
    rid = hold(t, a)
    a.write("fold/new-A.txt", content("fold/new-A.txt"))
    must(t, "A's put held", lambda: held(t, rid))
    os.rename(b.path("fold"), b.path("fold-ren"))
    must(t, "B's rename at the service", lambda: gone_at_service(t, "fold") and at_service(t, "fold-ren/b.txt"))
    release(t, rid)
    return dict(RENAMED, **files("fold/new-A.txt"))


def copy_into_renamed(t, a, b):
    """As above with a copy of a file the service holds elsewhere: its
    content is at the service, the file in fold is not."""
    rid = hold(t, a)
    shutil.copyfile(a.path("elsewhere.txt"), a.path("fold/copy.txt"))
    must(t, "A's put held", lambda: held(t, rid))
    os.rename(b.path("fold"), b.path("fold-ren"))
    must(t, "B's rename at the service", lambda: gone_at_service(t, "fold") and at_service(t, "fold-ren/b.txt"))
    release(t, rid)
    return dict(RENAMED, **files("elsewhere.txt"), **{"fold/copy.txt": content("elsewhere.txt")})


CASED = {"Fold/a.txt": content("fold/a.txt"), "Fold/b.txt": content("fold/b.txt")}


def case_rename_over_new_file(t, a, b):
    """As rename_over_new_file with B's rename changing only case: A's file
    ends in the folder's one spelling, never in a second one beside it."""
    rid = hold(t, b)
    os.rename(b.path("fold"), b.path("Fold"))
    must(t, "B's rename held", lambda: held(t, rid))
    a.write("fold/new-A.txt", content("fold/new-A.txt"))
    must(t, "A's file at the service", lambda: at_service(t, "fold/new-A.txt"))
    release(t, rid)
    return dict(CASED, **{"Fold/new-A.txt": content("fold/new-A.txt")})


def new_file_into_case_renamed(t, a, b):
    """As new_file_into_renamed with B's rename changing only case."""
    rid = hold(t, a)
    a.write("fold/new-A.txt", content("fold/new-A.txt"))
    must(t, "A's put held", lambda: held(t, rid))
    os.rename(b.path("fold"), b.path("Fold"))
    must(t, "B's rename at the service", lambda: gone_at_service(t, "fold") and at_service(t, "Fold/b.txt"))
    release(t, rid)
    return dict(CASED, **{"Fold/new-A.txt": content("fold/new-A.txt")})


def delete_over_new_file(t, a, b):
    """B deletes fold while A writes a file into it, A's file reaching the
    service first: B's deletion holds for what B had, and A's file stays in
    fold made again."""
    rid = hold(t, b)
    shutil.rmtree(b.path("fold"))
    must(t, "B's deletion held", lambda: held(t, rid))
    a.write("fold/new-A.txt", content("fold/new-A.txt"))
    must(t, "A's file at the service", lambda: at_service(t, "fold/new-A.txt"))
    release(t, rid)
    return files("fold/new-A.txt")


def delete_as_file_arrives(t, a, b):
    """A third device adds D/sub/new.txt; B, not having seen it, deletes
    D/sub. B's remote update waits until the deletion is on B's disk, so
    that B learns of the new file before it sends the deletion."""
    rid = hold(t, b, with_changes=False)
    parent = t.service_item("D/sub")["sync_id"]
    third_device_file(t, "new.txt", content("D/sub/new.txt"), parent=parent)
    must(t, "B's remote update held", lambda: held(t, rid))
    shutil.rmtree(b.path("D/sub"))
    time.sleep(0.3)  # the watcher's events are in before the page lands
    release(t, rid)
    return files("D/keep.txt", "D/sub/new.txt")


def delete_after_file_arrived(t, a, b):
    """As above, but B deletes D/sub once the new file is on its disk: B
    saw it, and the whole folder goes."""
    parent = t.service_item("D/sub")["sync_id"]
    third_device_file(t, "new.txt", content("D/sub/new.txt"), parent=parent)
    must(t, "the new file on B", lambda: b.exists("D/sub/new.txt") and a.exists("D/sub/new.txt"))
    t.wait_in_step(list(t.workers.values()), 60)
    shutil.rmtree(b.path("D/sub"))
    return files("D/keep.txt")


def move_into_renamed(t, a, b):
    """A renames P to P2 while B moves Q into P/sub; B's put waits until the
    rename is at the service, which then refuses B's new place for Q."""
    rid = hold(t, b)
    os.rename(b.path("Q"), b.path("P/sub/Q"))
    must(t, "B's move held", lambda: held(t, rid))
    os.rename(a.path("P"), a.path("P2"))
    must(t, "A's rename at the service", lambda: gone_at_service(t, "P") and at_service(t, "P2/sub/x.txt"))
    release(t, rid)
    return either({"P2/sub/x.txt": content("P/sub/x.txt")}, {"Q/q1.txt": "P/sub/Q/q1.txt", "Q/deep/q2.txt": "P/sub/Q/deep/q2.txt"},
                  "P", "P2")


def file_into_renamed(t, a, b):
    """As above with a single file moved into P."""
    rid = hold(t, b)
    os.rename(b.path("Q/q1.txt"), b.path("P/q1.txt"))
    must(t, "B's move held", lambda: held(t, rid))
    os.rename(a.path("P"), a.path("P2"))
    must(t, "A's rename at the service", lambda: gone_at_service(t, "P") and at_service(t, "P2/sub/x.txt"))
    release(t, rid)
    return either({"P2/sub/x.txt": content("P/sub/x.txt"), "Q/deep/q2.txt": content("Q/deep/q2.txt")},
                  {"Q/q1.txt": "P/q1.txt"}, "P", "P2")


def move_out_while_moved_in(t, a, b):
    """B moves T/a to moved while A moves a file into T/a/b/c; A's put
    waits until B's move is at the service."""
    rid = hold(t, a)
    os.rename(a.path("other/y.txt"), a.path("T/a/b/c/y.txt"))
    must(t, "A's move held", lambda: held(t, rid))
    os.rename(b.path("T/a"), b.path("moved"))
    must(t, "B's move at the service", lambda: gone_at_service(t, "T/a") and at_service(t, "moved/b/c/c1.txt"))
    release(t, rid)
    return either({"T/t1.txt": content("T/t1.txt"), "moved/a1.txt": content("T/a/a1.txt"),
                   "moved/b/c/c1.txt": content("T/a/b/c/c1.txt")}, {"other/y.txt": "T/a/b/c/y.txt"}, "T/a", "moved")


def copies_of(tree, data):
    """The paths of tree holding data under a conflict name."""
    return [p for p, d in tree.items() if d == data and CONFLICT in p]


def folder_over_a_file_deleted_unseen(t, a, b):
    """A deletes x.txt and makes a folder of its name while B's edit of the
    old file lands: A's look before its put is answered as it was before
    B's edit, so A's deletion takes B's version unseen. B's version comes
    back under a conflict name (the name is the folder's now)."""
    rid = hold_look(t, a)
    os.unlink(a.path("x.txt"))
    os.mkdir(a.path("x.txt"))
    a.write("x.txt/inside.txt", content("x.txt/inside.txt"))
    must(t, "A's look held", lambda: held(t, rid))
    edit = b"B's edit of x.txt, unseen by A\n" * 3
    b.write("x.txt", edit)
    must(t, "B's edit at the service", lambda: (t.service_item("x.txt") or {}).get("size_bytes") == len(edit))
    release(t, rid)
    return lambda tree: (set(tree) - set(copies_of(tree, edit)) == {"x.txt/inside.txt"}
                         and tree["x.txt/inside.txt"] == content("x.txt/inside.txt") and copies_of(tree, edit))


def file_replaced_by_a_folder_as_its_version_lands(t, a, b):
    """B's version of f.txt lands, and at once a third device that never
    saw it replaces the file by a folder of its name: B's version is kept
    under a conflict name."""
    if not hasattr(t, "device_c"):
        t.device_c = t.svc.admin("POST", "/_admin/fixture/device", {"email": t.email})
    edit = b"B's version of f.txt\n" * 3
    b.write("f.txt", edit)
    must(t, "B's version at the service", lambda: (t.service_item("f.txt") or {}).get("size_bytes") == len(edit))
    root = t.account["sync_id"]
    t.svc.admin("POST", "/_admin/fixture/delete", {"email": t.email, "parent": root, "name": "f.txt",
                                                   "device_id": t.device_c["device_id"]})
    folder = t.svc.admin("POST", "/_admin/fixture/mkdir", {"email": t.email, "parent": root, "name": "f.txt",
                                                          "device_id": t.device_c["device_id"]})["sync_id"]
    third_device_file(t, "inside.txt", content("f.txt/inside.txt"), parent=folder)
    return lambda tree: (set(tree) - set(copies_of(tree, edit)) == {"f.txt/inside.txt"} and copies_of(tree, edit))


def folder_to_file_crossing_a_move_into_it(t, a, b):
    """A deletes D and writes a file D; 0.2 s later B moves Q into D/b. What
    A deleted stays deleted; Q's files, which A never saw, stay (in a folder
    of a free name, or in D while A's file takes a free name)."""
    shutil.rmtree(a.path("D"))
    a.write("D", content("D as a file"))
    time.sleep(0.2)
    os.rename(b.path("Q"), b.path("D/b/Q"))
    qs = {content("Q/q1.txt"), content("Q/deep/q2.txt")}
    return lambda tree: (sorted(tree.values()) == sorted(qs | {content("D as a file")})
                         and all(CONFLICT in p for p, d in tree.items() if d in qs)
                         != all(CONFLICT in p for p, d in tree.items() if d == content("D as a file")))


def empty_folder_into_a_folder_whose_deletion_travels(t, a, b):
    """A's deletion of P reaches the service late: once it is on its way, B
    makes the empty folder P/q/newempty, which lands first (1.5 s before
    A's deletion). A's own deletion comes back listing a folder A never
    had: A makes it again, in P/q made again; what A deleted stays
    deleted."""
    rid = hold(t, a)
    shutil.rmtree(a.path("P"))
    must(t, "A's deletion held", lambda: held(t, rid))
    os.mkdir(b.path("P/q/newempty"))
    must(t, "B's folder at the service", lambda: at_service(t, "P/q/newempty"))
    time.sleep(1.5)
    release(t, rid)
    return {"P": DIR, "P/q": DIR, "P/q/newempty": DIR}


def put_back_as_another_file_takes_its_name(t, a, b):
    """A deletes x.txt while B's edit of it lands (A's look answered as the
    history stood before it, A's deletion landing 1.5 s after the edit): A
    puts B's version back. Before that put-back,
    a third device puts a new x.txt, which A's pages have not brought (A's
    next page answered as the history stood); B takes nothing in meanwhile.
    The put-back looks first and leaves the new file alone: B's version
    comes back under a conflict name beside it."""
    if not hasattr(t, "device_c"):
        t.device_c = t.svc.admin("POST", "/_admin/fixture/device", {"email": t.email})
    mine = f"deviceid={a.prefs['deviceid']}&"
    t.svc.admin("POST", "/_admin/faults", {"rules": [{
        "command": "dirty", "query_has": f"deviceid={b.prefs['deviceid']}&", "action": "api_error",
        "error_code": 100, "count": -1}]})
    look = hold_look(t, a)
    os.unlink(a.path("x.txt"))
    must(t, "A's look held", lambda: held(t, look))
    edit = b"B's edit of x.txt, unseen by A\n" * 3
    b.write("x.txt", edit)
    must(t, "B's edit at the service", lambda: (t.service_item("x.txt") or {}).get("size_bytes") == len(edit))
    # Late enough that B, holding its edit, lets it go: putting it back is
    # the deleter's.
    time.sleep(1.5)
    rid = t.svc.admin("POST", "/_admin/faults", {"rules": [{
        "command": "dump", "with_changes": True, "query_has": mine, "action": "hold_reply", "seconds": 120}]})["ids"][0]
    t.holds.append(rid)
    release(t, look)
    must(t, "A's deletion at the service", lambda: held(t, rid) and "x.txt" not in t.service_tree())
    top = max(i["hist_id"] for i in t.service_items())
    newer = b"the third device's new x.txt\n"
    third_device_file(t, "x.txt", newer)
    t.svc.admin("POST", "/_admin/faults", {"rules": [{
        "command": "dump", "with_changes": False, "query_has": mine, "action": "page_upto", "hist_id": top}]})
    start = len(t.workers["A"].log())
    release(t, rid)
    must(t, "A's put-back", lambda: t.workers["A"].wait_log(
        "put back as|changed at the service since this change was made", 0, start))
    t.svc.admin("DELETE", "/_admin/faults")
    return lambda tree: (tree.get("x.txt") == newer and set(tree) - {"x.txt"} == set(copies_of(tree, edit))
                         and len(copies_of(tree, edit)) == 1)


# --- deletions crossing a rename or move of their folder ---------------------

def rename_at_service(t, old, name=None, parent=None):
    """Another device renames or moves the item at old in place at the
    service, keeping its id (the emulator's rename fixture)."""
    if not hasattr(t, "device_c"):
        t.device_c = t.svc.admin("POST", "/_admin/fixture/device", {"email": t.email})
    change = {"email": t.email, "sync_id": t.service_item(old)["sync_id"], "device_id": t.device_c["device_id"]}
    if name:
        change["name"] = name
    if parent:
        change["parent"] = t.service_item(parent)["sync_id"]
    t.svc.admin("POST", "/_admin/fixture/rename", change)


IN_D = files("d/f.txt", "d/g.txt")


def deleted_after_a_move_out_of_it_at_service(t, a, b):
    """While A's worker is stopped, A's user writes d/new.txt and another
    device moves d/x in place to p/x, then deletes d. A starts and pages
    both at once: d stays on A for the file its deletion never saw, which
    goes up in d made again; x goes with the move; the old place of x is
    settled with d's deletion (nothing below d stays waiting for a walk
    that never enters it)."""
    t.workers["A"].stop()
    a.write("d/new.txt", content("d/new.txt"))
    rename_at_service(t, "d/x", parent="p")
    t.svc.admin("POST", "/_admin/fixture/delete", {"email": t.email, "sync_id": t.service_item("d")["sync_id"],
                                                   "device_id": t.device_c["device_id"]})
    t.workers["A"] = t.worker(a)
    return dict(files("p/keep.txt", "d/new.txt"), **{"p/x/f.txt": content("d/x/f.txt")})


def deleted_as_renamed_at_service(rel, name, unseen_by):
    """B deletes rel (a file, or d with all it holds) while d is renamed to
    name in place at the service. B's walk builds the deletion before B
    pages the rename ("walk": its remote update is answered as the service
    stood before), or B pages the rename before its walk meets the deletion
    on its disk ("update": its remote update waits until B deleted it). The
    deletion holds at the new name: what B deleted had been in step on B."""
    def cross(t, a, b):
        rid = hold_look(t, b) if unseen_by == "walk" else None
        if rid is not None:
            remove(b, rel)
            must(t, "B's history page held", lambda: held(t, rid))
            rename_at_service(t, "d", name)
        else:
            rid = hold(t, b, with_changes=False)
            rename_at_service(t, "d", name)
            must(t, "B's remote update held", lambda: held(t, rid))
            remove(b, rel)
            time.sleep(0.3)  # the watcher's events are in before the page lands
        release(t, rid)
        return {f"{name}/{p[2:]}": data for p, data in IN_D.items() if p != rel and not p.startswith(rel + "/")}
    return cross


def remove(c, rel):
    if os.path.isdir(c.path(rel)):
        shutil.rmtree(c.path(rel))
    else:
        os.remove(c.path(rel))


RENAMED_AT_SERVICE = [
    (f"{what}_deleted_{when}_b_pages_d_{how}_at_the_service", IN_D, deleted_as_renamed_at_service(rel, name, unseen))
    for what, rel in (("file", "d/f.txt"), ("folder", "d"))
    for how, name in (("renamed", "e"), ("renamed_in_case_only", "D"))
    for when, unseen in (("before", "walk"), ("while", "update"))
    if what == "file" or how == "renamed"
]


def deleted_as_moved_on_a(rel, dst, replaced=False, unseen_by="page", twin=None):
    """B deletes rel (a file, or a folder with all it holds; replaced: the
    file becomes a folder holding in.txt) while A renames or moves d to dst:
    A's move is on its disk when B's deletion reaches A ("page": A's history
    page waits until B's change landed), or A's put of it is on its way when
    B's deletion lands ("put": A's put waits), or A's history page bringing
    B's deletion is on its way when A moves d ("walk": A's walk meets the
    deletion before its scan meets the move). B had seen what it deleted:
    it stays deleted at d's new place, and what B made stays too. twin: A
    first writes that case twin of rel, left out beside it; the item A moves
    is rel, not its twin, so the deletion takes rel off A's disk and the
    twin, alone under its name then, goes up."""
    def cross(t, a, b):
        if twin:
            a.write(twin, content(twin))
            must(t, "A's twin left out", lambda: twin in a.excluded())
        rid = hold(t, a, with_changes=(unseen_by == "put"))
        if unseen_by != "walk":
            os.makedirs(os.path.dirname(a.path(dst)) or a.sync, exist_ok=True)
            os.rename(a.path("d"), a.path(dst))
            must(t, "A's " + unseen_by + " held", lambda: held(t, rid))
        remove(b, rel)
        if replaced:
            b.write(rel + "/in.txt", content(rel + "/in.txt"))
            must(t, "B's folder at the service", lambda: at_service(t, rel + "/in.txt"))
        else:
            must(t, "B's deletion at the service", lambda: gone_at_service(t, rel))
        if unseen_by == "walk":
            must(t, "A's page held", lambda: held(t, rid))
            os.makedirs(os.path.dirname(a.path(dst)) or a.sync, exist_ok=True)
            os.rename(a.path("d"), a.path(dst))
        release(t, rid)
        made = dict(t.seeded, **({twin: content(twin)} if twin else {}))
        moved = {dst + p[1:]: data for p, data in made.items()
                 if p.startswith("d/") and p != rel and not p.startswith(rel + "/")}
        rest = {p: data for p, data in t.seeded.items() if not p.startswith("d/")}
        if twin:
            # Nothing stays left out: what is left out is on no list here.
            return lambda tree: tree == dict(rest, **moved) and not a.excluded() and not b.excluded()
        if not replaced:
            return dict(rest, **moved)
        return either(dict(rest, **moved), {rel + "/in.txt": rel + "/in.txt"}, "d", dst)
    return cross


def case_renamed_on_stopped_a_as_moved_on_b(deleted=None):
    """A's worker stops; A's user renames d to D (case only; deleted: then
    deletes that file under the new spelling) while B moves d to p/d; A
    starts once B's move is at the service. D is the folder B moved, not a
    copy of it: what A held in step there goes with B's move, and what A
    deleted there stays deleted in p/d. Nothing stays under D."""
    def cross(t, a, b):
        t.workers["A"].stop()
        os.rename(a.path("d"), a.path("D"))
        if deleted:
            remove(a, deleted)
        os.rename(b.path("d"), b.path("p/d"))
        must(t, "B's move at the service", lambda: gone_at_service(t, "d") and at_service(t, "p/d/g.txt"))
        t.workers["A"] = t.worker(a)
        gone = content("d/" + deleted[2:]) if deleted else None
        return {("p/" + p if p.startswith("d/") else p): data for p, data in t.seeded.items() if data != gone}
    return cross


def deleted_on_stopped_a_as_renamed_on_b(src, dst):
    """A's worker stops; A's user deletes d with all it holds while B renames
    src, inside d, to dst; A starts once B's rename is at the service. A had
    seen all of d: a rename is no new content, so A's deletion takes the
    renamed item too, and nothing of d comes back."""
    def cross(t, a, b):
        t.workers["A"].stop()
        remove(a, "d")
        os.rename(b.path(src), b.path(dst))
        moved = [dst + p[len(src):] for p in t.seeded if p.startswith(src + "/") or p == src]
        must(t, "B's rename at the service", lambda: gone_at_service(t, src) and all(at_service(t, p) for p in moved))
        # B keeps what a deletion took within a second of its landing (the
        # deleter may not have read the history): A's deletion lands later.
        landed = max(t.service_item(p)["servtime_us"] for p in moved)
        must(t, "a second past B's rename", lambda: time.time() * 1e6 > landed + 1.5e6, 10)
        t.workers["A"] = t.worker(a)
        return {p: data for p, data in t.seeded.items() if not p.startswith("d/")}
    return cross


IN_D_AND_P = files("d/f.txt", "d/g.txt", "p/keep.txt")
IN_D_SUB = files("d/sub/f.txt", "d/sub/h.txt", "d/g.txt", "p/keep.txt")
MOVED_ON_A = [
    ("file_deletion_crossing_a_rename_of_its_folder", IN_D, deleted_as_moved_on_a("d/f.txt", "e")),
    ("file_deletion_crossing_a_case_rename_of_its_folder", IN_D,
     deleted_as_moved_on_a("d/f.txt", "D")),
    ("file_deletion_crossing_a_case_rename_of_its_folder_holding_its_left_out_twin", IN_D,
     deleted_as_moved_on_a("d/f.txt", "D", unseen_by="walk", twin="d/F.txt")),
    ("file_deletion_crossing_a_move_of_its_folder", IN_D_AND_P, deleted_as_moved_on_a("d/f.txt", "p/d")),
    ("folder_deletion_crossing_a_move_of_its_folder", IN_D_SUB, deleted_as_moved_on_a("d/sub", "p/d")),
    ("file_made_a_folder_crossing_a_rename_of_its_folder", IN_D,
     deleted_as_moved_on_a("d/f.txt", "e", replaced=True)),
    ("file_deletion_crossing_a_rename_put_of_its_folder", IN_D,
     deleted_as_moved_on_a("d/f.txt", "e", unseen_by="put")),
    ("file_deletion_met_by_the_walk_before_a_rename_of_its_folder", IN_D,
     deleted_as_moved_on_a("d/f.txt", "e", unseen_by="walk")),
    ("file_deletion_met_by_the_walk_before_a_move_of_its_folder", IN_D_AND_P,
     deleted_as_moved_on_a("d/f.txt", "p/d", unseen_by="walk")),
    ("file_made_a_folder_met_by_the_walk_before_a_rename_of_its_folder", IN_D,
     deleted_as_moved_on_a("d/f.txt", "e", replaced=True, unseen_by="walk")),
    ("folder_renamed_in_case_only_on_stopped_a_crossing_its_move", IN_D_AND_P,
     case_renamed_on_stopped_a_as_moved_on_b()),
    ("file_deleted_in_a_folder_renamed_in_case_only_on_stopped_a_crossing_its_move", IN_D_AND_P,
     case_renamed_on_stopped_a_as_moved_on_b(deleted="D/f.txt")),
] + [
    (f"{what}_{how}_inside_a_folder_deleted_on_stopped_a", IN_D_SUB, deleted_on_stopped_a_as_renamed_on_b(src, dst))
    for what, src, cased, renamed in (("folder", "d/sub", "d/SUB", "d/sub2"), ("file", "d/g.txt", "d/G.txt", "d/g2.txt"))
    for how, dst in (("renamed_in_case_only", cased), ("renamed", renamed))
]


EDIT = b"A's edit of d/x.txt, made on the version B moved\n" * 3
IN_D_X = files("d/x.txt", "d/y.txt")


def edited_as_moved_on_b(src, dst, in_two_puts=False, deleted=None, moved_to=None):
    """B renames or moves src (d, or the file d/x.txt) to dst; A edits d/x.txt
    (deleted: deletes that file instead; moved_to: moves it there, out of
    B's moved folder, and then the file ends at A's place, and perhaps at
    B's too, never nowhere) before B's move reaches it (A's
    history page waits until B's move is at the service). in_two_puts: A
    meets B's move while only its first half has landed (the deletion; B's
    put of its new items waits until A has met it). Nobody else edited the
    file: A's edit lands at its new place, without a copy (A's deletion
    takes it there), and nothing stays at the old one."""
    def cross(t, a, b):
        rid = hold(t, a, with_changes=False)
        second = None
        if in_two_puts:
            second = t.svc.admin("POST", "/_admin/faults", {"rules": [{
                "command": "dump", "with_changes": True, "query_has": f"deviceid={b.prefs['deviceid']}&",
                "action": "hold", "seconds": 120, "skip": 1}]})["ids"][0]
            t.holds.append(second)
        os.rename(b.path(src), b.path(dst))
        moved = {dst + p[len(src):] if p == src or p.startswith(src + "/") else p: data for p, data in t.seeded.items()}
        if second is None:
            must(t, "B's move at the service", lambda: gone_at_service(t, src) and all(
                at_service(t, p) for p in moved))
        else:
            must(t, "B's new items held", lambda: held(t, second) and gone_at_service(t, src))
        must(t, "A's remote update held", lambda: held(t, rid))
        if deleted:
            remove(a, deleted)
        elif moved_to:
            os.makedirs(os.path.dirname(a.path(moved_to)), exist_ok=True)
            os.rename(a.path("d/x.txt"), a.path(moved_to))
        else:
            a.write("d/x.txt", EDIT)
        time.sleep(0.3)  # the watcher's events are in before the page lands
        release(t, rid)
        if second is not None:
            # A waits for the new place of its edit (or, not knowing it,
            # puts the edit up in d made again).
            must(t, "A's edit met", lambda: ("a while for its new place" in t.workers["A"].log()
                                             or at_service(t, "d/x.txt")))
            release(t, second)
        if deleted:
            return {p: data for p, data in moved.items() if data != content(deleted)}
        if moved_to:
            there = dict(moved, **{moved_to: content("d/x.txt")})
            return [{p: data for p, data in there.items() if p == moved_to or data != content("d/x.txt")}, there]
        return {p: (EDIT if data == content("d/x.txt") else data) for p, data in moved.items()}
    return cross


def edited_as_renamed_at_service(t, a, b):
    """Another device renames d to e in place at the service; A edits
    d/x.txt before the rename reaches it. A's edit lands in e/x.txt, without
    a copy, and d stays gone."""
    rid = hold(t, a, with_changes=False)
    rename_at_service(t, "d", "e")
    must(t, "A's remote update held", lambda: held(t, rid))
    a.write("d/x.txt", EDIT)
    time.sleep(0.3)  # the watcher's events are in before the page lands
    release(t, rid)
    return {"e/x.txt": EDIT, "e/y.txt": content("d/y.txt")}


EDITED_AS_MOVED = [
    ("edit_crossing_a_rename_of_its_folder_at_the_service", IN_D_X, edited_as_renamed_at_service),
    ("edit_crossing_a_rename_of_its_folder", IN_D_X, edited_as_moved_on_b("d", "e")),
    ("edit_crossing_a_case_rename_of_its_folder", IN_D_X, edited_as_moved_on_b("d", "D")),
    ("edit_crossing_a_rename_of_its_folder_in_two_puts", IN_D_X, edited_as_moved_on_b("d", "e", in_two_puts=True)),
    ("edit_crossing_a_move_of_the_file", dict(IN_D_X, **files("e/z.txt")), edited_as_moved_on_b("d/x.txt", "e/x.txt")),
    ("file_deletion_after_a_move_of_its_folder_landed", IN_D_AND_P,
     edited_as_moved_on_b("d", "p/d", deleted="d/f.txt")),
    ("file_moved_out_of_its_folder_after_a_move_of_the_folder_landed", dict(IN_D_X, **files("p/keep.txt")),
     edited_as_moved_on_b("d", "p/d", moved_to="x.txt")),
]


IN_S6 = files("s6/d/f.txt", "s6/d/g.txt", "s6/d/h.txt", "d0a0/keep.txt")
FROM_B = b"B's version of s6/d/h.txt\n" * 4


def deleted_offline_as_folders_above_move(case_on_b=False, twin=False):
    """B writes s6/d/h.txt; A's worker is stopped and A deletes that file
    (twin: and writes s6/new.txt and d0a0/S6/x.txt, the case twin of where
    s6 goes). Another device moves s6 into d0a0 in place at the service
    (case_on_b: as B renames s6/d to s6/D, its look answered as the service
    stood before the move, its put landing after A's deletion). A starts
    again. A had seen what it deleted: the deletion follows the file through
    both moves, and nothing of it comes back at either place."""
    def cross(t, a, b):
        b.write("s6/d/h.txt", FROM_B)
        must(t, "B's version on A", lambda: a.exists("s6/d/h.txt") and a.read("s6/d/h.txt") == FROM_B)
        t.wait_in_step(list(t.workers.values()), 60)
        t.workers["A"].stop()
        h = t.service_item("s6/d/h.txt")["sync_id"]
        os.remove(a.path("s6/d/h.txt"))
        kept = {content(p) for p in t.seeded if p != "s6/d/h.txt"}
        if twin:
            for rel in ("s6/new.txt", "d0a0/S6/x.txt"):
                a.write(rel, content(rel))
                kept.add(content(rel))
        put = None
        if case_on_b:
            look, put = hold_look(t, b), hold(t, b, with_changes=True)
            os.rename(b.path("s6/d"), b.path("s6/D"))
            must(t, "B's look held", lambda: held(t, look))
            rename_at_service(t, "s6", parent="d0a0")
            release(t, look)
            must(t, "B's put held", lambda: held(t, put))
        else:
            rename_at_service(t, "s6", parent="d0a0")
        t.workers["A"] = t.worker(a)
        must(t, "A's deletion at the service", lambda: not any(
            i["sync_id"] == h and i["active"] > 0 for i in t.service_items()))
        if put is not None:
            release(t, put)
        # Where the moved folders end is the moves' business; the contents
        # are the deletion's.
        return lambda tree: FROM_B not in tree.values() and set(tree.values()) == kept
    return cross


@dataclass
class Row:
    name: str
    seed: Dict[str, bytes]  # the tree both clients hold first (written on A)
    cross: Callable  # (t, a, b) -> the tree that must result, or a list of the trees it may
    timeout: int = 120
    known_defect: str = ""
    conflicts: bool = False  # the tree that results holds conflict copies
    folders: bool = False  # the trees compared hold the folders too (DIR)


# In the rows whose file the deletion never saw, the put-back makes fold again
# while A still holds the old one: A walks the deletion of fold before the
# folder of its name made after it.

ROWS = [
    Row("rename_takes_a_file_it_never_saw", FOLD, rename_over_new_file),
    Row("new_file_into_a_folder_renamed_meanwhile", FOLD, new_file_into_renamed),
    Row("copy_into_a_folder_renamed_meanwhile", FOLD_AND_ELSEWHERE, copy_into_renamed),
    Row("rename_in_case_only_takes_a_file_it_never_saw", FOLD, case_rename_over_new_file),
    Row("new_file_into_a_folder_renamed_in_case_only_meanwhile", FOLD, new_file_into_case_renamed),
    Row("deletion_takes_a_file_it_never_saw", FOLD, delete_over_new_file),
    Row("folder_deleted_as_a_file_arrives", SUB, delete_as_file_arrives),
    Row("folder_deleted_after_the_file_arrived", SUB, delete_after_file_arrived),
    Row("folder_moved_into_a_folder_renamed_meanwhile", MOVES, move_into_renamed),
    Row("file_moved_into_a_folder_renamed_meanwhile", MOVES, file_into_renamed),
    Row("file_moved_into_a_folder_moved_meanwhile", TREE_T, move_out_while_moved_in),
    Row("folder_made_over_a_file_whose_deletion_took_a_version_it_never_saw", files("x.txt"),
        folder_over_a_file_deleted_unseen, conflicts=True),
    Row("file_replaced_by_a_folder_as_another_devices_version_lands", files("f.txt"),
        file_replaced_by_a_folder_as_its_version_lands, conflicts=True),
    Row("folder_replaced_by_a_file_while_another_moves_into_it", files("D/y.txt", "D/b/x.txt", "Q/q1.txt",
                                                                         "Q/deep/q2.txt"),
        folder_to_file_crossing_a_move_into_it, conflicts=True),
    Row("empty_folder_made_in_a_folder_whose_deletion_travels", files("P/q/p.txt"),
        empty_folder_into_a_folder_whose_deletion_travels, folders=True),
    Row("put_back_content_meets_a_new_file_of_its_name", files("x.txt"), put_back_as_another_file_takes_its_name,
        conflicts=True),
    # The old place of d, emptied here by the deletion, may stay as a folder
    # of its own (renamed aside): conflicts.
    Row("offline_deletion_crossing_a_folder_move_and_a_case_rename", IN_S6,
        deleted_offline_as_folders_above_move(case_on_b=True), conflicts=True),
    Row("offline_deletion_beside_a_case_twin_of_its_folders_new_place", IN_S6,
        deleted_offline_as_folders_above_move(twin=True), conflicts=True),
    Row("folder_deleted_after_an_item_moved_out_of_it_in_place_keeps_a_file_it_never_saw",
        files("d/x/f.txt", "d/g.txt", "p/keep.txt"), deleted_after_a_move_out_of_it_at_service),
] + [Row(name, seed, cross) for name, seed, cross in RENAMED_AT_SERVICE + MOVED_ON_A + EDITED_AS_MOVED]


def tree_files(c, folders=False):
    """{path: content} of a client's files (with folders, its folders too, as
    DIR); None while a file goes away under the listing (the worker is at
    work)."""
    try:
        return {p: DIR if v == DIR else c.read(p) for p, v in c.tree().items() if folders or v != DIR}
    except FileNotFoundError:
        return None


def service_files(t, folders=False):
    return {p for p, v in t.service_tree().items() if folders or v != DIR}


class TwoClientsDeletions(E2ECase):
    def setUp(self):
        super().setUp()
        self.holds = []
        self.addCleanup(self.release_holds)

    def release_holds(self):
        for rid in self.holds:
            release(self, rid)

    def check_logs(self):
        for w in self.workers.values():
            self.assertTrue(w.alive(), f"{w} ended")
            log = w.log()
            for bad in CHECK_LOGS:
                self.assertNotIn(bad, log, f"{w}")

    def row(self, r):
        a, b = self.pair()
        for rel, data in r.seed.items():
            a.write(rel, data)
        wa, wb = self.worker(a), self.worker(b)
        self.workers = {"A": wa, "B": wb}
        self.wait_converged([wa, wb], 90, check=lambda: tree_files(b) == r.seed)
        self.seeded = r.seed
        want = r.cross(self, a, b)
        choices = want if isinstance(want, list) else [want]

        def good(tree):
            return tree is not None and any(c(tree) if callable(c) else tree == c for c in choices)

        def settled():
            ta = tree_files(a, r.folders)
            return good(ta) and tree_files(b, r.folders) == ta and service_files(self, r.folders) == set(ta)

        def show():
            trees = [c if callable(c) else sorted(c) for c in choices]
            return (f"want one of: {trees}\nA: {sorted(tree_files(a, r.folders) or [])}\n"
                    f"B: {sorted(tree_files(b, r.folders) or [])}\nservice: {sorted(service_files(self, r.folders))}")
        must(self, "the expected tree on A, B and the service", settled, r.timeout, show)
        # A crossing may have started a worker again.
        self.wait_in_step(list(self.workers.values()), r.timeout)
        self.assert_converged(a, b, conflicts=r.conflicts)
        # Still so once both are in step.
        self.assertTrue(good(tree_files(a, r.folders)), show())
        self.check_logs()

    def test_empty_folders_made_or_moved_into_a_folder_deleted_meanwhile(self):
        """A deletes P; 0.2 s later B makes an empty folder in P/q and moves
        a synced empty tree into it: the folders stay everywhere, in P/q
        made again; what A deleted stays deleted."""
        a, b = self.pair()
        a.write("P/q/p.txt", content("P/q/p.txt"))
        os.makedirs(a.path("E2/e3"))
        wa, wb = self.worker(a), self.worker(b)
        self.workers = {"A": wa, "B": wb}
        self.wait_converged([wa, wb], 90, check=lambda: b.exists("E2/e3") and b.exists("P/q/p.txt"))
        shutil.rmtree(a.path("P"))
        time.sleep(0.2)
        os.mkdir(b.path("P/q/newempty"))
        os.rename(b.path("E2"), b.path("P/q/E2"))
        want = {"P": DIR, "P/q": DIR, "P/q/newempty": DIR, "P/q/E2": DIR, "P/q/E2/e3": DIR}
        places = lambda: (a.tree(), b.tree(), self.service_tree())  # noqa: E731
        must(self, "the folders on A, B and the service", lambda: all(t == want for t in places()), 120,
             lambda: f"A {a.tree()}\nB {b.tree()}\nservice {self.service_tree()}")
        self.wait_converged([wa, wb], 120)
        self.check_logs()


def _make(r):
    return lambda self: self.row(r)


for _r in ROWS:
    _t = _make(_r)
    if _r.known_defect:
        _t = unittest.skip(_r.known_defect)(_t)
    setattr(TwoClientsDeletions, f"test_{_r.name}", _t)


if __name__ == "__main__":
    shard(TwoClientsDeletions, sys.argv)
    unittest.main()
