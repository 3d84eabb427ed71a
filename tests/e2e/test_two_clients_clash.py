"""Name clashes at the service, with two worker processes, clients A and B
of one account, and a third device writing at the emulator.

Of two items of one folder whose names differ only in case, the newer item
(made later at the service) is placed, under its own name and with its own
content, on both clients; the other is listed as left out and comes down
once nothing clashes with it any more. An edit here goes only to the item
placed: the one listed stays as it is at the service. A name in decomposed
form (not NFC) cannot be placed here: it is listed as left out.

NEWER_TWINS: a twin made after a file was placed (a file, a folder; a file
with a kill of one worker at the point where the loser's row is forgotten).
RACES: the clash made from the two clients at once, both puts held at the
emulator and let land one after the other: the item made here never leaves
its maker's disk for the clash; the one that landed first is set aside
under its maker's conflict name. MOVED_INTO_CLASHES: an item moved in place
at the service beside the new spelling of a rename A made in case only: A
sets its copy aside the same way; so does it beside a twin A made, when
the folder it moved into is itself moved in place while A changed it
(nothing of the item counts as deleted at that folder's old place).
MOVED_LOSERS: the listed item renamed or
moved at the service (in place, keeping its id). NFD_NAMES: a decomposed
name at the service, alone or beside its composed twin. A client's copy of
the listed item, changed here beside the long-sent deletion of the newer
twin's spelling (a rename of this client's), steps aside for the twin under
the client's conflict name: it is no rename in case only."""
import base64
import os
import signal
import sys
import unicodedata
import unittest

from harness import DIR, E2ECase, conflict_copy, shard
from test_passes import sha1
from test_two_clients import CHECK_LOGS, has, wait_until

OLD = b"the file placed first\n"
NEW = b"the newer twin, longer than the first\n"
EDIT = b"edited here, after the clash\n"
INNER = b"inside the newer twin\n"
NFD = unicodedata.normalize("NFD", "caf\u00e9.txt")
NFC = unicodedata.normalize("NFC", NFD)


class Clash(E2ECase):
    def start(self, **env_a):
        a, b = self.pair()
        self.device_c = self.svc.admin("POST", "/_admin/fixture/device", {"email": self.email})
        wa, wb = self.worker(a, **env_a), self.worker(b)
        self.workers = {"A": wa, "B": wb}
        return a, b, wa, wb

    # Changes of the third device.
    def fix(self, kind, **args):
        return self.svc.admin("POST", "/_admin/fixture/" + kind, {
            "email": self.email, "device_id": self.device_c["device_id"], **args})

    def file(self, name, data, parent=None):
        return self.fix("file", parent=parent or self.account["sync_id"], name=name,
                        content_b64=base64.b64encode(data).decode())

    def mkdir(self, name, parent=None):
        return self.fix("mkdir", parent=parent or self.account["sync_id"], name=name)

    def delete(self, name, parent=None):
        return self.fix("delete", parent=parent or self.account["sync_id"], name=name)

    def item(self, sync_id):
        """The emulator's item of that id."""
        return next(i for i in self.service_items() if i["sync_id"] == sync_id)

    def tails(self):
        """The workers' log tails without the transport's lines."""
        def tail(w):
            return "\n".join(line for line in w.log().splitlines() if "net.cpp(" not in line)[-4000:]
        return "\n".join(f"--- {w} ---\n{tail(w)}" for w in self.workers.values())

    def wait(self, pred, what, timeout=90):
        self.assertTrue(wait_until(pred, timeout), f"{what}\n{self.tails()}")

    def settled(self, a, b, hist=0, leave_out=()):
        """Both workers in step, having seen the history up to hist, and
        converged but for leave_out and what lies in listed folders."""
        def seen():
            return all(int(w.shm("lasthistid").get("lasthistid", "0")) >= hist for w in self.workers.values())
        self.wait(seen, f"history {hist} not seen")
        self.wait_in_step(list(self.workers.values()), 90)
        listed = a.excluded() | b.excluded()
        inside = [p for p in self.service_tree() if any(p.startswith(x + "/") for x in listed)]
        self.assert_converged(a, b, leave_out=tuple(leave_out) + tuple(inside))

    def check_logs(self):
        for w in self.workers.values():
            self.assertTrue(w.alive(), f"{w} ended")
            log = w.log()
            for bad in CHECK_LOGS:
                self.assertNotIn(bad, log, f"{w}")


# --- a newer twin arrives after a file was placed ---------------------------

def newer_file(t):
    t.file("Clash", NEW)
    return lambda c: has(c, "Clash", NEW)


def newer_folder(t):
    folder = t.mkdir("Clash")["sync_id"]
    t.file("inner.txt", INNER, parent=folder)
    return lambda c: has(c, "Clash/inner.txt", INNER)


def edit_file(t, c):
    c.write("Clash", EDIT)
    return "Clash", lambda x: has(x, "Clash", EDIT)


def edit_folder(t, c):
    c.write("Clash/added.txt", EDIT)
    return "Clash/added.txt", lambda x: has(x, "Clash/added.txt", EDIT)


NEWER_TWINS = [
    ("a_file", newer_file, edit_file, False),
    ("a_folder", newer_folder, edit_folder, False),
    # A's worker killed -9 right after the round that forgot `clash`'s row,
    # before anything else of that round.
    ("a_file_with_a_kill_after_the_loser_is_forgotten", newer_file, edit_file, True),
]


def _newer_twin(self, make, edit, kill):
    """`clash` is placed; then a newer `Clash` arrives. Both clients place
    `Clash` under its own name with its own content and list `clash`, whose
    copy here goes to the cache's trash. An edit of `Clash` here reaches
    only `Clash` at the service. Once `Clash` is deleted there, `clash`
    comes down with its own content. With kill, A's worker stops for good
    just after it forgot `clash`'s row and starts again: A still lists
    `clash` and brings it back, as it recorded the loser with that step."""
    a, b, wa, wb = self.start(**({"ZELVO_TEST_HOLD_AFTER_LOSER_MS": 120000} if kill else {}))
    first = self.file("clash", OLD)
    self.wait(lambda: all(has(c, "clash", OLD) for c in (a, b)), "`clash` was not placed")
    self.settled(a, b, first["hist_id"])
    placed = make(self)
    if kill:
        self.assertIsNotNone(wa.wait_log("test hook: holding", 90), f"A did not forget `clash`\n{self.tails()}")
        os.kill(wa.pid, signal.SIGKILL)
        wa.proc.wait(30)
        wa = self.workers["A"] = self.worker(a)
    self.wait(lambda: all(placed(c) and not c.exists("clash") and c.excluded() == {"clash"} for c in (a, b)),
              "`Clash` was not placed under its own name with `clash` listed")
    self.settled(a, b)
    for c in (a, b):
        self.assertIsNotNone(c.cache_locate(sha1(OLD)), f"{c.name}'s trash lacks the displaced `clash`")
    rel, arrived = edit(self, a)
    self.wait(lambda: arrived(b), "the edit of `Clash` did not reach B")
    self.settled(a, b)
    self.assertEqual((first["hist_id"], len(OLD)), (self.item(first["sync_id"])["hist_id"],
                                                    self.item(first["sync_id"])["size_bytes"]),
                     "the listed `clash` was changed at the service")
    self.assertEqual(len(EDIT), self.service_tree()[rel])
    self.assertEqual({"clash"}, a.excluded() & b.excluded())
    # The clash ends: `clash` comes down under its own name.
    gone = self.delete("Clash")
    self.wait(lambda: all(has(c, "clash", OLD) and not c.exists("Clash") and not c.excluded() for c in (a, b)),
              "`clash` did not come down")
    self.settled(a, b, gone["hist_id"])
    self.assertEqual({"clash": len(OLD)}, self.service_tree())
    self.check_logs()


# --- the placed item stays when the listed one changes or arrives late ------

def _listed_twin_edited(self):
    """`Photo.JPG` and the newer `photo.jpg`: `photo.jpg` is placed and
    `Photo.JPG` listed. `Photo.JPG` edited at the service changes nothing
    here, nor does a restart. Once `photo.jpg` is deleted there, `Photo.JPG`
    comes down under its own name with its own (edited) bytes, fetched by
    its own id."""
    a, b = self.pair()
    self.device_c = self.svc.admin("POST", "/_admin/fixture/device", {"email": self.email})
    older = self.file("Photo.JPG", b"the older photo\n")
    self.file("photo.jpg", b"the newer photo, placed\n")
    wa, wb = self.worker(a), self.worker(b)
    self.workers = {"A": wa, "B": wb}
    placed = b"the newer photo, placed\n"
    listed = lambda: all(has(c, "photo.jpg", placed) and c.excluded() == {"Photo.JPG"}  # noqa: E731
                         and not c.exists("Photo.JPG") for c in (a, b))
    self.wait(listed, "`Photo.JPG` was not listed")
    self.settled(a, b)
    edited = self.file("Photo.JPG", b"the older photo, edited at the service\n")
    self.assertEqual(older["sync_id"], edited["sync_id"])
    self.settled(a, b, edited["hist_id"])
    self.assertTrue(listed(), self.tails())
    # A restart keeps it listed (the record is read again from state.db).
    mark = len(wa.log())
    wa.stop()
    wa = self.workers["A"] = self.worker(a)
    self.assertIsNotNone(wa.wait_log(r"`Photo.JPG` \(id \d+\) is listed", 90, mark),
                         f"A did not take the listed item back in\n{self.tails()}")
    self.settled(a, b)
    self.assertTrue(listed(), self.tails())
    seq = self.svc.last_seq()
    gone = self.delete("photo.jpg")
    self.wait(lambda: all(has(c, "Photo.JPG", b"the older photo, edited at the service\n")
                          and not c.exists("photo.jpg") and not c.excluded() for c in (a, b)),
              "`Photo.JPG` did not come down under its own name")
    self.settled(a, b, gone["hist_id"])
    self.assertEqual({"Photo.JPG": len(b"the older photo, edited at the service\n")}, self.service_tree())
    # Each client fetched the listed item's own subtree, nothing wider.
    fetched = {(r["query"].get("deviceid"), (r.get("body") or {}).get("get_pid"))
               for r in self.requests(seq, "dumpdir")}
    self.assertEqual({(a.prefs["deviceid"], older["sync_id"]), (b.prefs["deviceid"], older["sync_id"])}, fetched)
    self.check_logs()


def _older_twin_arriving_late(self):
    """An older item that the clients never held (its name was one they
    leave out) is renamed at the service into the name of a placed file but
    for case: the placed file stays, the newcomer is listed. An edit of the
    placed file reaches only it."""
    a, b, wa, wb = self.start()
    older = self.file("older.crdownload", NEW)
    placed = self.file("clash", OLD)
    self.wait(lambda: all(has(c, "clash", OLD) for c in (a, b)), "`clash` was not placed")
    self.settled(a, b, placed["hist_id"], leave_out=("older.crdownload",))
    late = self.fix("rename", sync_id=older["sync_id"], name="Clash")
    self.wait(lambda: all(c.excluded() == {"Clash"} for c in (a, b)), "the older `Clash` was not listed")
    self.settled(a, b, late["hist_id"])
    for c in (a, b):
        self.assertTrue(has(c, "clash", OLD), c.name)
        self.assertFalse(c.exists("Clash"), c.name)
        self.assertEqual({"Clash"}, c.excluded(), c.name)
    b.write("clash", EDIT)
    self.wait(lambda: has(a, "clash", EDIT), "the edit of `clash` did not reach A")
    self.settled(a, b)
    self.assertEqual((late["hist_id"], len(NEW)), (self.item(older["sync_id"])["hist_id"],
                                                   self.item(older["sync_id"])["size_bytes"]),
                     "the listed `Clash` was changed at the service")
    self.assertEqual(len(EDIT), self.item(placed["sync_id"])["size_bytes"])
    self.check_logs()


# --- a clash made from both clients at once ---------------------------------

IN_A = b"made on A\n"
IN_B = b"made on B, a little longer\n"
RACES = [
    # (name, what A makes, what B makes, the side whose put lands last)
    ("folder_lands_last", {"ClashN/a.txt": INNER}, {"clashN": OLD}, "A"),
    ("file_lands_last", {"ClashN/a.txt": INNER}, {"clashN": OLD}, "B"),
    # Two spellings of one new folder, and of one new file.
    ("two_folders", {"XIsP/in_a.txt": IN_A}, {"xIsP/in_b.txt": IN_B}, "B"),
    ("two_files", {"XISp.txt": IN_A}, {"xIsp.txt": IN_B}, "A"),
]


def _race(self, made_a, made_b, last):
    """A and B make items whose names differ only in case, at once: both
    puts wait at the emulator, then land one after the other. The item that
    landed last (the newer) keeps its name; the one that landed first is
    set aside by its maker under its conflict name, never given up for the
    trash: both clients and the service end with both contents, nothing
    listed."""
    a, b, wa, wb = self.start()
    self.wait_in_step([wa, wb], 60)
    rules = {}
    for c in (a, b):
        rules[c.name] = self.svc.admin("POST", "/_admin/faults", {"rules": [{
            "command": "dump", "with_changes": True, "query_has": f"deviceid={c.prefs['deviceid']}&",
            "action": "hold", "seconds": 120}]})["ids"][0]
    for c, made in ((a, made_a), (b, made_b)):
        for rel, data in made.items():
            c.write(rel, data)

    def held():
        hits = {r["id"]: r["hits"] for r in self.svc.admin("GET", "/_admin/faults")["rules"]}
        return all(hits.get(i) for i in rules.values())
    ok = wait_until(held, 90)
    first = "B" if last == "A" else "A"
    self.svc.admin("POST", "/_admin/faults/release", {"id": rules[first]})
    landed = next(iter(made_b if first == "B" else made_a))
    ok = ok and wait_until(lambda: landed in self.service_tree(), 90)
    self.svc.admin("POST", "/_admin/faults/release", {"id": rules[last]})
    self.assertTrue(ok, f"both puts held, then {first}'s landed: {ok}\n{self.tails()}")
    # The first to land loses the clash: its maker renames it aside.
    maker, lost = (b, made_b) if first == "B" else (a, made_a)
    top = next(iter(lost)).split("/")[0]
    aside = conflict_copy(top, maker)
    want = dict(made_a if last == "A" else made_b)
    want.update({aside + rel[len(top):]: data for rel, data in lost.items()})
    tree = {p: len(d) for p, d in want.items()}
    tree.update({p.rsplit("/", 1)[0]: "DIR" for p in want if "/" in p})
    self.wait(lambda: self.service_tree() == tree and all(has(c, p, d) for c in (a, b) for p, d in want.items()),
              f"both contents did not end on both clients and at the service: {self.service_tree()}")
    self.wait_in_step([wa, wb], 90)
    self.assert_converged(a, b, conflicts=True)
    self.assertEqual((set(), set()), (a.excluded(), b.excluded()))
    self.assertEqual(tree, self.service_tree())
    self.check_logs()


# --- a newer twin beside a spelling this client renamed away -----------------

def _twin_beside_a_spelling_renamed_away(self):
    """B renamed `Clash` away (its row of that spelling stays, a deletion
    long sent) and took in the other device's new `clash`. While B's worker
    is stopped, B's user adds a file in `clash` and a newer `Clash` arrives:
    `clash` is listed, and B's copy of it is no `Clash` renamed here in case
    only. `Clash` comes down on both clients, B's added file goes up under
    B's conflict name, and `clash` stays at the service as it was."""
    a, b, wa, wb = self.start()
    first = self.mkdir("Clash")["sync_id"]
    self.file("in-first.txt", OLD, parent=first)
    self.wait(lambda: all(has(c, "Clash/in-first.txt", OLD) for c in (a, b)), "`Clash` was not placed")
    self.settled(a, b)
    os.rename(b.path("Clash"), b.path("away"))
    self.wait(lambda: "away" in self.service_tree() and "Clash" not in self.service_tree(), "B's rename did not land")
    older = self.mkdir("clash")["sync_id"]
    placed = self.file("old.txt", OLD, parent=older)
    self.wait(lambda: all(has(c, "clash/old.txt", OLD) for c in (a, b)), "`clash` was not placed")
    self.settled(a, b, placed["hist_id"])
    wb.stop()
    b.write("clash/added.txt", EDIT)
    newer = self.mkdir("Clash")["sync_id"]
    self.file("inner.txt", INNER, parent=newer)
    wb = self.workers["B"] = self.worker(b)
    aside = conflict_copy("clash", b) + "/added.txt"
    self.wait(lambda: all(has(c, "Clash/inner.txt", INNER) and has(c, aside, EDIT) and c.excluded() == {"clash"}
                          for c in (a, b)),
              f"`Clash` and B's added file did not reach both with `clash` listed: {sorted(self.service_tree())}")
    self.wait_in_step([wa, wb], 90)
    self.assert_converged(a, b, conflicts=True, leave_out=("clash", "clash/old.txt"))
    for c in (a, b):
        self.assertFalse(c.exists("clash"), c.name)
    self.assertEqual(len(OLD), self.service_tree().get("clash/old.txt"), "the listed `clash` lost its file")
    self.assertNotIn("clash/added.txt", self.service_tree())
    self.check_logs()


# --- a folder's twin made while the other client's file in it lands ---------

OWN_IN_LOSER = [
    # (name, the file B makes in A's folder `s`)
    ("file_in_the_folder", "s/in_b.txt"),
    ("file_in_a_new_folder_inside", "s/g/in_b.txt"),
]


def _own_file_in_loser(self, rel):
    """A made `s`; B puts a file in it, and another device makes `S` beside
    it while A's worker is stopped: A, whose folder lost, sets its copy aside
    having never taken B's file in, so its deletion of `s` leaves that file
    in the listed loser. B, whose copy of `s` gives way to `S`, keeps the
    file it made there and puts it up with its copy: B's file never leaves
    B's disk and ends on both clients."""
    a, b, wa, wb = self.start()
    a.write("s/keep.txt", OLD)
    self.wait(lambda: has(b, "s/keep.txt", OLD), "`s` did not reach B")
    self.settled(a, b)
    wa.stop()
    b.write(rel, IN_B)
    self.wait(lambda: rel in self.service_tree(), f"B's `{rel}` did not land")
    self.file("f.txt", INNER, parent=self.mkdir("S")["sync_id"])
    wa = self.workers["A"] = self.worker(a)
    mine = conflict_copy("s", b) + rel[1:]
    want = {"S/f.txt": INNER, conflict_copy("s", a) + "/keep.txt": OLD, mine: IN_B}
    self.wait(lambda: all(has(c, p, d) for c in (a, b) for p, d in want.items()),
              f"B's file did not end on both clients: {sorted(self.service_tree())}")
    self.wait_in_step([wa, wb], 90)
    for c in (a, b):
        self.assertTrue(all(has(c, p, d) for p, d in want.items()), c.name)
        self.assertFalse(c.exists("s"), c.name)
    self.check_logs()


# --- the listed item renamed or moved at the service ------------------------

MOVED_LOSERS = [
    ("renamed", False, "Twin moved"),
    ("moved", True, "box/Twin"),
]


def _moved_loser(self, into_box, rel):
    """The folder `Twin` is listed beside the newer file `twin`; renamed or
    moved at the service in place, it comes down at its new place and leaves
    the list, and `twin` stays."""
    a, b = self.pair()
    self.device_c = self.svc.admin("POST", "/_admin/fixture/device", {"email": self.email})
    box = self.mkdir("box")["sync_id"]
    twin = self.mkdir("Twin")["sync_id"]
    self.file("in-twin.txt", INNER, parent=twin)
    self.file("twin", OLD)
    wa, wb = self.worker(a), self.worker(b)
    self.workers = {"A": wa, "B": wb}
    self.wait(lambda: all(has(c, "twin", OLD) and c.excluded() == {"Twin"} for c in (a, b)), "`Twin` was not listed")
    self.settled(a, b)
    moved = self.fix("rename", sync_id=twin, **({"parent": box} if into_box else {"name": "Twin moved"}))
    self.wait(lambda: all(has(c, rel + "/in-twin.txt", INNER) and not c.excluded() for c in (a, b)),
              f"`Twin` did not come down as `{rel}`")
    self.settled(a, b, moved["hist_id"])
    for c in (a, b):
        self.assertTrue(has(c, "twin", OLD), c.name)
        self.assertFalse(c.exists("Twin"), c.name)
    self.check_logs()


# --- an item moved in place beside a twin made here -------------------------

F8, F9, F4 = b"f8 in c\n", b"f9 in c/sub, longer\n", b"f4 in p/c, longer still\n"
MOVED_INTO_CLASHES = [
    # (name, what A writes first, what A renames in case only and to what,
    # what the other device moves in place into p)
    ("folder", {"c/f8.txt": F8, "c/sub/f9.txt": F9, "p/c/f4.txt": F4}, ("p/c", "p/C"), "c"),
    ("file", {"x.txt": F8, "p/x.txt": F4}, ("p/x.txt", "p/X.txt"), "x.txt"),
]


def _moved_into_a_clash(self, setup, renamed, moved):
    """A renames `p/c` to `p/C` in case only; once that landed, another
    device moves `c` into `p` in place, the older item beside the newer
    `p/C`: A, whose change took part in the clash, moves its copy of `c`
    into `p` under its conflict name and deletes the moved item. Both
    clients and the service end with both, nothing listed, nothing lost."""
    a, b, wa, wb = self.start()
    for rel, data in setup.items():
        a.write(rel, data)
    self.wait(lambda: all(has(b, rel, data) for rel, data in setup.items()), "the set-up did not reach B")
    self.settled(a, b)
    old, new = renamed
    os.rename(a.path(old), a.path(new))
    self.wait(lambda: new in self.service_tree() and old not in self.service_tree(), "A's rename did not land")
    folder = self.service_item("p")["sync_id"]
    self.fix("rename", sync_id=self.service_item(moved)["sync_id"], parent=folder)
    aside = conflict_copy("p/" + moved, a)
    want = {(aside + rel[len(moved):] if rel.split("/")[0] == moved else
             new + rel[len(old):] if rel.startswith(old) else rel): data for rel, data in setup.items()}
    tree = {p: len(d) for p, d in want.items()}
    for p in want:
        while "/" in p:
            p = p.rsplit("/", 1)[0]
            tree[p] = "DIR"
    self.wait(lambda: self.service_tree() == tree and all(has(c, p, d) for c in (a, b) for p, d in want.items()),
              f"the moved item did not end on both clients and at the service: {sorted(self.service_tree())}")
    self.wait_in_step(list(self.workers.values()), 90)
    self.assert_converged(a, b, conflicts=True)
    self.assertEqual((set(), set()), (a.excluded(), b.excluded()))
    for c in (a, b):
        self.assertFalse(c.exists(moved), c.name)
    self.check_logs()


def _moved_with_its_new_folder_beside_a_twin(self):
    """A makes the twin `p/C`; while A's worker is stopped, A's user adds
    `p/new.txt` and another device moves `x/c` in place into `p`, beside
    `p/C`, then `p` in place into `r`. A starts and pages both moves at
    once: `c` was never in `p` here, so the old place of `p`, changed here,
    deletes nothing of it at the new place, and A sets `c` aside under its
    conflict name as for a twin renamed here; A's new file stays where A
    made it. Every content ends on both clients and at the service, nothing
    listed, in step."""
    a, b, wa, wb = self.start()
    setup = {"x/c/f8.txt": F8, "x/c/sub/f9.txt": F9, "p/keep.txt": OLD, "r/other.txt": NEW}
    for rel, data in setup.items():
        a.write(rel, data)
    self.wait(lambda: all(has(b, rel, data) for rel, data in setup.items()), "the set-up did not reach B")
    self.settled(a, b)
    a.write("p/C/f4.txt", F4)
    self.wait(lambda: has(b, "p/C/f4.txt", F4), "A's twin did not reach B")
    self.settled(a, b)
    wa.stop()
    a.write("p/new.txt", EDIT)
    self.fix("rename", sync_id=self.service_item("x/c")["sync_id"], parent=self.service_item("p")["sync_id"])
    moved = self.fix("rename", sync_id=self.service_item("p")["sync_id"], parent=self.service_item("r")["sync_id"])
    wa = self.workers["A"] = self.worker(a)
    aside = conflict_copy("r/p/c", a)
    want = {aside + "/f8.txt": F8, aside + "/sub/f9.txt": F9, "r/p/keep.txt": OLD, "r/other.txt": NEW,
            "r/p/C/f4.txt": F4, "p/new.txt": EDIT}
    tree = {p: len(d) for p, d in want.items()}
    for p in want:
        while "/" in p:
            p = p.rsplit("/", 1)[0]
            tree[p] = DIR
    tree["x"] = DIR
    self.wait(lambda: self.service_tree() == tree and all(has(c, p, d) for c in (a, b) for p, d in want.items()),
              f"the contents did not end on both clients and at the service: {sorted(self.service_tree())}")
    self.wait(lambda: all(int(w.shm("lasthistid").get("lasthistid", "0")) >= moved["hist_id"]
                          for w in self.workers.values()), "the moves were not seen")
    self.wait_in_step(list(self.workers.values()), 90)
    self.assert_converged(a, b, conflicts=True)
    self.assertEqual((set(), set()), (a.excluded(), b.excluded()))
    self.check_logs()


# --- a name in decomposed form at the service -------------------------------

NFD_NAMES = [
    ("alone", False),
    ("beside_its_composed_twin", True),
]


def _nfd_name(self, twin):
    """`cafe\u0301.txt` (NFD) from another device: no client places it, both
    list it under its own name, also after a restart, and are in step; its
    composed twin is placed with its own content. Deleted at the service, it
    leaves the list."""
    a, b, wa, wb = self.start()
    if twin:
        self.file(NFC, b"composed\n")
    nfd = self.file(NFD, b"decomposed\n")
    listed = lambda c: c.excluded() == {NFD}  # noqa: E731
    self.wait(lambda: all(listed(c) for c in (a, b)), "the decomposed name was not listed")
    self.settled(a, b, nfd["hist_id"])
    for c in (a, b):
        names = os.listdir(c.sync)
        self.assertNotIn(NFD, names, c.name)
        if twin:
            self.assertEqual(b"composed\n", c.read(NFC), c.name)
        else:
            self.assertNotIn(NFC, names, c.name)
    wa.stop()
    wa = self.workers["A"] = self.worker(a)
    self.settled(a, b, nfd["hist_id"])
    self.assertTrue(listed(a), self.tails())
    gone = self.delete(NFD)
    self.wait(lambda: not a.excluded() and not b.excluded(), "the deleted decomposed name stays listed")
    self.settled(a, b, gone["hist_id"])
    self.check_logs()


for _name, _make, _edit, _kill in NEWER_TWINS:
    setattr(Clash, f"test_newer_twin_after_a_placed_file_{_name}",
            lambda self, m=_make, e=_edit, k=_kill: _newer_twin(self, m, e, k))
for _name, _made_a, _made_b, _last in RACES:
    setattr(Clash, f"test_clash_from_both_clients_{_name}",
            lambda self, x=_made_a, y=_made_b, z=_last: _race(self, x, y, z))
for _name, _rel in OWN_IN_LOSER:
    setattr(Clash, f"test_own_{_name}_stays_when_a_twin_of_the_folder_wins",
            lambda self, r=_rel: _own_file_in_loser(self, r))
for _name, _setup, _renamed, _moved in MOVED_INTO_CLASHES:
    setattr(Clash, f"test_{_name}_moved_in_place_beside_a_twin_made_here_stays_synced",
            lambda self, x=_setup, y=_renamed, z=_moved: _moved_into_a_clash(self, x, y, z))
for _name, _box, _rel in MOVED_LOSERS:
    setattr(Clash, f"test_listed_twin_{_name}_at_the_service_comes_down",
            lambda self, x=_box, r=_rel: _moved_loser(self, x, r))
for _name, _twin in NFD_NAMES:
    setattr(Clash, f"test_decomposed_name_{_name}_is_listed", lambda self, t=_twin: _nfd_name(self, t))
Clash.test_listed_twin_edited_at_the_service_stays_listed = _listed_twin_edited
Clash.test_older_twin_arriving_late_is_listed = _older_twin_arriving_late
Clash.test_item_moved_in_place_with_its_new_folder_beside_a_twin_made_here_stays = (
    _moved_with_its_new_folder_beside_a_twin)
Clash.test_newer_twin_beside_a_spelling_renamed_away_here_is_no_case_rename = _twin_beside_a_spelling_renamed_away


if __name__ == "__main__":
    shard(Clash, sys.argv)
    unittest.main()
