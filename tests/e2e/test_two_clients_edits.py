"""Edits of one file that cross at the service. A put carries no base
version and a history page gives only an item's latest state, so the device
whose put lands on a version it never took in cannot learn it from the
service; it must not be lost all the same. Both texts end up on both clients
and at the emulator, one of them as a conflict copy, and the clients stay in
step.

A client reads the history just before each put and holds back an edit whose
file changed at the service meanwhile: it keeps its own edit aside and takes
the other version in (NATURAL rows: the late client is blind, it never looks
at the history on its own, yet its look before the put finds the other
version). What no look can see is the put in flight: CROSSINGS make that
race certain. The late client's looks are answered as the history stood
before the crossing, and its put is held at the emulator until the other
version has landed (and, where that is the third device's, until A holds
it); the put then lands over it, and the client that holds the replaced
version keeps it. The file both clients hold at the start comes from the
third device, before either client starts.

The third device ("C") writes at the emulator (fixture/file); it is blind:
it never sees the clients' versions. An edit made after seeing the other
version makes no copy, also over the third device's version.

RESTORES: while a client is stopped (or before it takes the change in),
another device edits or deletes the file and the client's user puts back an
earlier version (or another file's bytes): both are kept, whatever blobs of
that content the account holds.

SLOW_PUTS: B's put is still on its way when A's edit lands first, seconds
before B's put; B's written time tells nothing (a kept date, a clock ahead,
an edit made offline), so A keeps its own as a conflict copy.

KEPT_DATES: a copy with a kept date over a version B holds makes a conflict
copy only within a put's travel after that version landed.

LATE_PUTS: B's put of a copy over the file (another synced file's bytes,
dated an hour earlier: a date that tells nothing) reaches the service late,
and A's edit lands meanwhile. A put of B's goes only after a look at the
history, compared with what its items were built on (not only with the
look before), and is given up when it is not answered within its deadline
of that look: B keeps its copy aside and takes A's edit in.

AT_ONCE is the table of conflict copies made at once on both clients: A and
B each hold a version the other never saw when the third device's version
reaches them, so each keeps its own as a conflict copy, and both copies are
put while the other's is on its way (both puts held at the emulator until
both are made; B's lands once A has taken its own in). The copies never take
one name: each carries its device's id."""
import os
import sys
import time
import unittest
from dataclasses import dataclass
from typing import Optional

from harness import CONFLICT, PUT_TRAVEL, E2ECase, conflict_copy, shard
from test_passes import third_device_file

CHECK_LOGS = ("assert failed", "AddressSanitizer", "LeakSanitizer", "ThreadSanitizer", "runtime error:")
NAME = "f.txt"
OLD = b"the version both clients hold\n"
# Of different lengths: the emulator's tree tells versions apart by size.
TEXTS = {
    "a": b"edit saved on A\n",
    "b": b"the edit saved on B\n",
    "c": b"the third device's own text\n",
}


def read(c, rel):
    """The file's bytes, or None while it is not there (a graft or a rename
    aside may be under way)."""
    try:
        return c.read(rel)
    except FileNotFoundError:
        return None


def wait_until(pred, timeout=60, pause=0.05):
    deadline = time.monotonic() + timeout
    while not pred():
        if time.monotonic() > deadline:
            return False
        time.sleep(pause)
    return True


@dataclass
class Crossing:
    name: str
    first: str  # who edits first: "a", "b" or "c" (the third device)
    second: str  # who edits `gap` seconds after the first edit (or after it landed)
    gap: float
    last: str  # whose version the file holds at the end
    after_landing: bool = False  # the gap counts from the first version's landing
    # Whether the late client's look before its put is held (answered with
    # what the service held when it came) until the other version landed, so
    # that its put lands on it unseen; else it looks as it always does.
    race: bool = True
    mtime: Optional[float] = None  # the second edit's written time, seconds from now (None: now)
    absolute: bool = False  # mtime is a time of its own (a copied file's kept date)


CROSSINGS = [
    # The fault as seen: B's put lands after the third device's write.
    Crossing("third_device_replaced_by_b", "b", "c", 0.25, last="b"),
    # The other way round: the third device, blind, replaces B's version as
    # soon as it has landed.
    Crossing("b_replaced_by_third_device", "b", "c", 0.0, last="c", after_landing=True),
    # Between the clients: A's version replaced by B's, written 0.35 s later.
    Crossing("a_replaced_by_later_b", "a", "b", 0.35, last="b"),
    # The other way round: B's later edit replaced by A's earlier one.
    Crossing("later_b_replaced_by_a", "a", "b", 0.35, last="a"),
]

# The late client never took the other version in (blind), yet looks just
# before its put: it keeps its own edit aside, and the name holds the version
# that landed first.
NATURAL = [
    # B writes 0.2 s after A's version landed, B not having looked.
    Crossing("a_then_b_written_after_it_landed", "a", "b", 0.2, last="a", after_landing=True, race=False),
    # Edits 1.9 s and 3 s apart, as a busy client meets them.
    Crossing("a_then_b_1_9_s_later", "a", "b", 1.9, last="a", race=False),
    Crossing("a_then_b_3_s_later", "a", "b", 3.0, last="a", race=False),
    # B writes a copy that kept an old date (cp -p, unzip, rsync -t), its put
    # landing 1.5 s after A's version; and a fresh write with B's clock a
    # minute ahead, or behind.
    Crossing("a_then_a_copy_with_an_old_date_on_b", "a", "b", 1.5, last="a", after_landing=True, race=False,
             mtime=1_500_000_000.0, absolute=True),
    Crossing("a_then_b_with_its_clock_a_minute_ahead", "a", "b", 1.5, last="a", after_landing=True, race=False,
             mtime=60.0),
    Crossing("a_then_b_with_its_clock_a_minute_behind", "a", "b", 1.5, last="a", after_landing=True, race=False,
             mtime=-60.0),
]

# (name, what the third device does, whether A's worker is stopped meanwhile,
# what A's user writes over the file: "earlier" (the version before) or
# "other" (another synced file's bytes))
EARLIER = b"the version before the last one\n"
OTHER_NAME, OTHER_TEXT = "other.txt", b"another synced file, somewhat longer\n"
RESTORES = [
    ("earlier_version_over_an_edit_while_stopped", "edit", True, "earlier"),
    ("earlier_version_over_a_deletion_while_stopped", "delete", True, "earlier"),
    ("another_files_bytes_over_a_deletion_while_stopped", "delete", True, "other"),
    ("earlier_version_over_an_edit_while_running", "edit", False, "earlier"),
    ("earlier_version_over_a_deletion_while_running", "delete", False, "earlier"),
]


# SLOW_PUTS: B's put of its own NAME is still on its way (held at the
# emulator, as on a slow link) when A's edit lands first; B had looked before
# A's edit landed, so its put replaces A's version unseen, seconds after it
# landed. B's written time tells nothing there, so A keeps its edit as a
# conflict copy. (name, B's written time: seconds from now, or a date of its
# own when absolute; whether B's worker is stopped while its user writes
# another synced file's bytes over NAME)
SLOW_PUTS = [
    # A copy that kept its date (cp -p, unzip, rsync -t).
    ("a_copy_with_a_kept_date", 1_500_000_000.0, True, False),
    # A fresh write by a clock a minute ahead.
    ("a_fresh_write_by_a_clock_a_minute_ahead", 60.0, False, False),
    # An edit made an hour before it went up (offline).
    ("an_edit_made_an_hour_before", -3600.0, False, False),
    # Written while B's worker was stopped: another file's bytes, dated an
    # hour earlier; B's first put after its start is the slow one.
    ("another_files_bytes_written_while_stopped", -3600.0, False, True),
]

# KEPT_DATES: B, holding A's edit, copies a file with a kept date over it
# (cp -p), `pause` seconds after A's edit landed. Its time tells A nothing:
# within a put's travel A cannot tell B's copy from a put that was on its
# way before A's edit landed, and keeps its edit as a conflict copy; later,
# B had certainly looked since. (name, pause, whether A keeps a copy)
KEPT_DATES = [
    ("soon_after", 0.0, True),
    ("later_than_a_put_travels", PUT_TRAVEL, False),
]


@dataclass
class LatePut:
    name: str
    folders: int  # new folders B's user makes, named after NAME: the walk meets them first (500 items a slot)
    stopped: bool  # B's worker stopped while its user writes
    rule: dict  # the fault on B's first put
    says: str  # what B's log says of its copy's put
    hold_for: float = 0.0  # a held put is let go this long after A's edit landed


LATE_PUTS = [
    # B starts with 600 new folders and the copy: its first slot (500
    # folders) is held until A's edit has landed and 1.5 s more; the copy,
    # in the second slot, whose own look finds nothing new, meets the edit
    # that the first slot's reply brought.
    LatePut("copy_in_a_second_slot_after_an_edit_the_first_slots_reply_brought", 600, True,
            {"action": "hold", "seconds": 120}, "changed at the service since this change was made: held back",
            hold_for=1.5),
    # The service asks B to come back in 64 s (a busy service; a put that
    # waits makes no traffic, so the idle watchdog does not end it): B's
    # put would land long after its deadline. It is given up at the
    # deadline, and B's next look meets A's edit.
    LatePut("copy_whose_put_is_given_up_at_its_deadline", 0, False, {"action": "status", "code": 526},
            "not answered within 30 s of the look before them: given up"),
]

# (name, whether both clients hold NAME before they and the third device
# write it)
AT_ONCE = [
    # The sequence as seen: one new file, written on both clients and by the
    # third device.
    ("new_file", False),
    # An edit of the file both hold.
    ("edit", True),
]


class Edits(E2ECase):
    def start_pair(self, blind=None, seed=True):
        """Two clients in step on NAME (the third device's OLD; without seed,
        on an empty folder); blind: "a" or "b", whose `dirty` round trips fail
        from its start."""
        a, b = self.pair()
        self.clients = {"a": a, "b": b}
        if seed:
            third_device_file(self, NAME, OLD)
        if blind:
            self.svc.admin("POST", "/_admin/faults", {"rules": [{
                "command": "dirty", "query_has": f"deviceid={self.clients[blind].prefs['deviceid']}&",
                "action": "api_error", "error_code": 100, "count": -1}]})
        wa, wb = self.worker(a), self.worker(b)
        self.workers = {"a": wa, "b": wb}
        self.wait_converged([wa, wb], 90, check=lambda: all(read(c, NAME) == (OLD if seed else None) for c in (a, b)))
        return a, b, wa, wb

    def logs(self):
        return "\n".join(f"--- {w} ---\n{w.log()[-4000:]}" for w in self.workers.values())

    def add_rule(self, rule):
        return self.svc.admin("POST", "/_admin/faults", {"rules": [rule]})["ids"][0]

    def hold_put(self, who):
        """Holds the client's next put at the emulator: the id of the rule."""
        return self.add_rule({"command": "dump", "with_changes": True, "action": "hold", "seconds": 120,
                              "query_has": f"deviceid={self.clients[who].prefs['deviceid']}&"})

    def behind(self, who):
        """From now on the client's looks at the history (pages without
        changes, the one before each put among them) are answered as the
        history stands now: it takes in nothing that lands after this."""
        top = max(i["hist_id"] for i in self.service_items())
        return self.add_rule({"command": "dump", "with_changes": False, "action": "page_upto", "hist_id": top,
                              "count": -1, "query_has": f"deviceid={self.clients[who].prefs['deviceid']}&"})

    def rule(self, rid):
        return next(r for r in self.svc.admin("GET", "/_admin/faults")["rules"] if r["id"] == rid)

    def release(self, rid):
        self.svc.admin("POST", "/_admin/faults/release", {"id": rid})

    def at_service(self, text):
        item = self.service_item(NAME)
        return item is not None and item["active"] > 0 and item["size_bytes"] == len(text)

    def edit(self, who, mtime=None):
        if who == "c":
            third_device_file(self, NAME, TEXTS["c"])
        else:
            self.clients[who].write(NAME, TEXTS[who], mtime=mtime)

    def texts(self, c):
        """The texts of the file and its conflict copies on client c."""
        stem, ext = os.path.splitext(NAME)
        names = [n for n in os.listdir(c.sync) if n == NAME or (n.startswith(stem + CONFLICT) and n.endswith(ext))]
        return {n: t for n in names if (t := read(c, n)) is not None}

    def crossing(self, x):
        late = x.last if x.race else x.second
        early = x.second if late == x.first else x.first
        client = late if late != "c" else None
        a, b, wa, wb = self.start_pair(blind=client)
        held = None
        if client and x.race:
            # The late client takes in nothing of the other version, looks
            # before its put included; its put waits until that has landed.
            self.behind(client)
            held = self.hold_put(client)
        self.edit(x.first)
        if x.after_landing or not x.race:
            started = time.monotonic()
            self.assertTrue(wait_until(lambda: self.at_service(TEXTS[x.first]), 60),
                            "the first version did not reach the emulator\n" + self.logs())
            time.sleep(x.gap if x.after_landing else max(0.0, x.gap - (time.monotonic() - started)))
        else:
            time.sleep(x.gap)
        mtime = x.mtime if x.absolute or x.mtime is None else time.time() + x.mtime
        self.edit(x.second, mtime=mtime)
        if held:
            landed = wait_until(lambda: self.rule(held)["hits"] == 1 and self.at_service(TEXTS[early]), 90)
            if landed and early == "c":
                # A holds the third device's version before B's replaces it.
                landed = wait_until(lambda: read(a, NAME) == TEXTS["c"], 90)
            self.release(held)
            self.assertTrue(landed, f"the crossing was not set up: put held {self.rule(held)['hits']}, "
                            f"first version at the emulator {self.at_service(TEXTS[early])}\n" + self.logs())
            self.assertTrue(wait_until(lambda: self.at_service(TEXTS[x.last]), 90),
                            "the held put did not land\n" + self.logs())
            self.svc.admin("DELETE", "/_admin/faults")
        want = {TEXTS[x.first], TEXTS[x.second]}
        both = lambda: all(want <= set(self.texts(c).values()) for c in (a, b))  # noqa: E731
        self.assertTrue(wait_until(both, 120, pause=0.2),
                        f"an edit is lost: A {self.texts(a)}, B {self.texts(b)}\n" + self.logs())
        self.wait_in_step([wa, wb], 90)
        self.assert_converged(a, b, conflicts=True)
        for c in (a, b):
            texts = self.texts(c)
            self.assertEqual(want, set(texts.values()), c.name)
            self.assertEqual(TEXTS[x.last], texts[NAME], f"{c.name}: the file holds the version it should")
        self.check_logs()

    def check_logs(self):
        for w in self.workers.values():
            self.assertTrue(w.alive(), f"{w} ended")
            for bad in CHECK_LOGS:
                self.assertNotIn(bad, w.log(), f"{w}")

    def restore(self, change, stopped, restored):
        """A and B in step on NAME (the third device's latest version, over
        EARLIER) and OTHER_NAME; the third device edits or deletes NAME
        while A's user puts back EARLIER (or OTHER_NAME's bytes) over it,
        unseen by A's worker; then A takes the change in."""
        a, b = self.pair()
        self.clients = {"a": a, "b": b}
        third_device_file(self, NAME, EARLIER)
        third_device_file(self, OTHER_NAME, OTHER_TEXT)
        wa, wb = self.worker(a), self.worker(b)
        self.workers = {"a": wa, "b": wb}
        self.wait_converged([wa, wb], 90, check=lambda: read(a, NAME) == EARLIER and read(b, NAME) == EARLIER)
        third_device_file(self, NAME, OLD)
        self.wait_converged([wa, wb], 90, check=lambda: read(a, NAME) == OLD and read(b, NAME) == OLD)
        look = None
        if stopped:
            wa.stop()
        else:
            # A's next look at the history waits until the file is back.
            look = self.add_rule({"command": "dump", "with_changes": False, "action": "hold", "seconds": 120,
                                  "query_has": f"deviceid={a.prefs['deviceid']}&"})
        if change == "edit":
            third_device_file(self, NAME, TEXTS["c"])
        else:
            self.svc.admin("POST", "/_admin/fixture/delete", {
                "email": self.email, "parent": self.account["sync_id"], "name": NAME,
                "device_id": self.device_c["device_id"]})
        back = EARLIER if restored == "earlier" else OTHER_TEXT
        if look:
            self.assertTrue(wait_until(lambda: self.rule(look)["hits"] == 1, 60), "A did not look\n" + self.logs())
        a.write(NAME, back)
        if stopped:
            wa = self.workers["a"] = self.worker(a)
        else:
            self.release(look)
            self.svc.admin("DELETE", "/_admin/faults")
        want = {TEXTS["c"], back} if change == "edit" else {back}
        both = lambda: all(set(self.texts(c).values()) == want for c in (a, b))  # noqa: E731
        self.assertTrue(wait_until(both, 120, pause=0.2),
                        f"want {want}: A {self.texts(a)}, B {self.texts(b)}\n" + self.logs())
        self.wait_in_step([wa, wb], 90)
        self.assert_converged(a, b, conflicts=True)
        for c in (a, b):
            self.assertEqual(TEXTS["c"] if change == "edit" else back, read(c, NAME), c.name)
        self.check_logs()
    def slow_put(self, mtime, absolute, stopped):
        """A and B in step on NAME and OTHER_NAME; B writes NAME and its put
        is held until A's edit has landed and 1.5 s more (past the moment a
        device could have taken A's version in); then both versions are on
        both clients: NAME holds B's (it landed last), A's is A's conflict
        copy."""
        a, b = self.pair()
        self.clients = {"a": a, "b": b}
        third_device_file(self, NAME, OLD)
        third_device_file(self, OTHER_NAME, OTHER_TEXT)
        wa, wb = self.worker(a), self.worker(b)
        self.workers = {"a": wa, "b": wb}
        self.wait_converged([wa, wb], 90, check=lambda: read(a, NAME) == OLD and read(b, OTHER_NAME) == OTHER_TEXT)
        if stopped:
            wb.stop()
        held = self.hold_put("b")
        written = mtime if absolute else time.time() + mtime
        ours = OTHER_TEXT if stopped else TEXTS["b"]
        b.write(NAME, ours, mtime=written)
        if stopped:
            wb = self.workers["b"] = self.worker(b)
        if not wait_until(lambda: self.rule(held)["hits"] == 1, 90):
            self.release(held)
            self.fail("B's put was not held\n" + self.logs())
        self.edit("a")
        landed = wait_until(lambda: self.at_service(TEXTS["a"]), 90)
        if landed:
            time.sleep(1.5)
        self.release(held)
        self.assertTrue(landed, "A's edit did not reach the emulator\n" + self.logs())
        self.assertTrue(wait_until(lambda: self.at_service(ours), 90), "B's held put did not land\n" + self.logs())
        self.svc.admin("DELETE", "/_admin/faults")
        want = {NAME: ours, conflict_copy(NAME, a): TEXTS["a"]}
        self.assertTrue(wait_until(lambda: all(self.texts(c) == want for c in (a, b)), 120, pause=0.2),
                        f"want {want}: A {self.texts(a)}, B {self.texts(b)}\n" + self.logs())
        self.wait_in_step([wa, wb], 90)
        self.assert_converged(a, b, conflicts=True)
        self.check_logs()

    def kept_date(self, pause, copy):
        a, b, wa, wb = self.start_pair()
        self.edit("a")
        self.assertTrue(wait_until(lambda: self.at_service(TEXTS["a"]), 60), "A's edit did not land\n" + self.logs())
        self.assertTrue(wait_until(lambda: read(b, NAME) == TEXTS["a"], 60), "A's edit did not reach B\n" + self.logs())
        time.sleep(pause)
        b.write(NAME, TEXTS["b"], mtime=1_500_000_000.0)
        want = {NAME: TEXTS["b"]}
        if copy:
            want[conflict_copy(NAME, a)] = TEXTS["a"]
        self.assertTrue(wait_until(lambda: all(self.texts(c) == want for c in (a, b)), 120, pause=0.2),
                        f"want {want}: A {self.texts(a)}, B {self.texts(b)}\n" + self.logs())
        self.wait_in_step([wa, wb], 90)
        self.assert_converged(a, b, conflicts=copy)
        self.check_logs()

    def copies_at_once(self, shared):
        a, b, wa, wb = self.start_pair(seed=shared)
        for w in (wa, wb):
            w.stop()
        third_device_file(self, NAME, TEXTS["c"])
        for who in ("a", "b"):
            self.edit(who)
        held = [self.hold_put(who) for who in ("a", "b")]
        self.workers = {"a": self.worker(a), "b": self.worker(b)}
        both = wait_until(lambda: all(self.rule(r)["hits"] == 1 for r in held), 90)
        self.release(held[0])
        if not both:
            self.release(held[1])
        self.assertTrue(both, "the copies were not both held: " + str([self.rule(r)["hits"] for r in held]) + "\n"
                        + self.logs())
        # B's copy lands once A has taken its own in.
        landed = wait_until(lambda: any(CONFLICT in p and n == len(TEXTS["a"]) for p, n in self.service_tree().items()),
                            60)
        self.wait_in_step([self.workers["a"]], 60)
        self.release(held[1])
        self.assertTrue(landed, "A's copy did not reach the emulator\n" + self.logs())
        want = {NAME: TEXTS["c"], conflict_copy(NAME, a): TEXTS["a"], conflict_copy(NAME, b): TEXTS["b"]}
        self.assertTrue(wait_until(lambda: all(self.texts(c) == want for c in (a, b)), 120, pause=0.2),
                        f"A {self.texts(a)}, B {self.texts(b)}\n" + self.logs())
        self.wait_in_step(list(self.workers.values()), 90)
        self.assert_converged(a, b, conflicts=True)
        self.assertEqual({n: len(t) for n, t in want.items()}, self.service_tree())
        self.check_logs()

    def late_put(self, x):
        a, b, wa, wb = self.start_pair()
        third_device_file(self, OTHER_NAME, OTHER_TEXT)
        self.wait_converged([wa, wb], 90, check=lambda: all(read(c, OTHER_NAME) == OTHER_TEXT for c in (a, b)))
        if x.stopped:
            wb.stop()
        rid = self.add_rule(dict(x.rule, command="dump", with_changes=True,
                                 query_has=f"deviceid={b.prefs['deviceid']}&"))
        for i in range(x.folders):
            os.mkdir(b.path(f"n{i:03}"))
        b.write(NAME, OTHER_TEXT, mtime=time.time() - 3600)
        if x.stopped:
            wb = self.workers["b"] = self.worker(b)
        try:
            self.assertTrue(wait_until(lambda: self.rule(rid)["hits"] == 1, 90),
                            "B's put did not come\n" + self.logs())
            self.edit("a")
            self.assertTrue(wait_until(lambda: self.at_service(TEXTS["a"]), 60),
                            "A's edit did not reach the emulator\n" + self.logs())
            if x.hold_for:
                time.sleep(x.hold_for)
        finally:
            self.release(rid)
        self.svc.admin("DELETE", "/_admin/faults")
        want = {TEXTS["a"], OTHER_TEXT}
        both = lambda: all(set(self.texts(c).values()) == want for c in (a, b))  # noqa: E731
        self.assertTrue(wait_until(both, 150, pause=0.2),
                        f"an edit is lost: A {self.texts(a)}, B {self.texts(b)}\n" + self.logs())
        self.wait_in_step([wa, wb], 90)
        self.assert_converged(a, b, conflicts=True)
        for c in (a, b):
            self.assertEqual(TEXTS["a"], read(c, NAME), f"{c.name}: the file holds the version that landed first")
        self.assertIn(x.says, wb.log())
        self.check_logs()

    def test_later_edit_over_the_third_devices_version_makes_no_copy(self):
        """B edits once the third device's version has reached both clients:
        A, holding that version, takes B's as a later edit (no copy)."""
        a, b, wa, wb = self.start_pair()
        self.edit("c")
        self.assertTrue(wait_until(lambda: all(read(c, NAME) == TEXTS["c"] for c in (a, b)), 60, pause=0.2),
                        "the third device's version did not reach both\n" + self.logs())
        self.wait_in_step([wa, wb], 60)
        self.edit("b")
        self.assertTrue(wait_until(lambda: read(a, NAME) == TEXTS["b"], 60, pause=0.2),
                        "B's edit did not reach A\n" + self.logs())
        self.wait_in_step([wa, wb], 60)
        self.assert_converged(a, b)
        self.assertEqual([], [p for p in self.service_tree() if CONFLICT in p])


def _make(x):
    return lambda self: self.crossing(x)


for _x in CROSSINGS + NATURAL:
    setattr(Edits, f"test_{_x.name}_keeps_both", _make(_x))
for _x in LATE_PUTS:
    setattr(Edits, f"test_{_x.name}_keeps_both", lambda self, x=_x: self.late_put(x))
for _name, _shared in AT_ONCE:
    setattr(Edits, f"test_copies_made_at_once_of_{_name}_take_two_names",
            lambda self, shared=_shared: self.copies_at_once(shared))

for _name, _pause, _copy in KEPT_DATES:
    setattr(Edits, f"test_a_copy_with_a_kept_date_{_name}_" + ("keeps_the_version_it_replaced" if _copy else
                                                             "makes_no_copy"),
            lambda self, p=_pause, c=_copy: self.kept_date(p, c))

for _name, _mtime, _absolute, _stopped in SLOW_PUTS:
    setattr(Edits, f"test_{_name}_over_a_slow_put_keeps_both",
            lambda self, m=_mtime, a=_absolute, s=_stopped: self.slow_put(m, a, s))

for _name, _change, _stopped, _restored in RESTORES:
    setattr(Edits, f"test_{_name}_keeps_both",
            lambda self, c=_change, s=_stopped, r=_restored: self.restore(c, s, r))


if __name__ == "__main__":
    shard(Edits, sys.argv)
    unittest.main()
