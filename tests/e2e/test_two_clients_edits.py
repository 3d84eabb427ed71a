"""Edits of one file that cross at the service: one device's version lands
and another device's version, made without having seen it, replaces it a
moment later. A put carries no base version and a history page gives only an
item's latest state, so the replaced version is never seen by the device
whose put landed second; it must not be lost all the same. Both texts end up
on both clients and at the emulator, one of them as a conflict copy, and the
clients stay in step.

CROSSINGS is the table. Each row names who edits first and who second, the
gap between the two edits, and which version lands second (it replaces the
other at the service). Fault rules make each crossing certain: the client
whose put lands second is blind from its start (its `dirty` round trips
fail, and they alone wake its looks at the history, so it sees no version
made after its first look), and its put is held at the emulator until the
other version has landed (and, where that is the third device's, until A
holds it). The file both clients hold at the start comes from the third
device, before either client starts.

The third device ("C") writes at the emulator (fixture/file); it is blind:
it never sees the clients' versions. An edit made after seeing the other
version makes no copy, also over the third device's version.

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

from harness import CONFLICT, E2ECase, conflict_copy, shard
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
    last: str  # whose version lands second and replaces the other
    after_landing: bool = False  # the gap counts from the first version's landing


CROSSINGS = [
    # The fault as seen: B's put lands after the third device's write.
    Crossing("third_device_replaced_by_b", "b", "c", 0.25, last="b"),
    # The other way round: the third device, blind, replaces B's version as
    # soon as it has landed.
    Crossing("b_replaced_by_third_device", "b", "c", 0.0, last="c", after_landing=True),
    # Between the clients: A's version replaced by B's, written 0.35 s later
    # (before or after A's landed, as A's upload goes) ...
    Crossing("a_replaced_by_later_b", "a", "b", 0.35, last="b"),
    # ... and written 0.2 s after A's version landed, B not having looked.
    Crossing("a_replaced_by_b_written_after_it_landed", "a", "b", 0.2, last="b", after_landing=True),
    # The other way round: B's later edit replaced by A's earlier one.
    Crossing("later_b_replaced_by_a", "a", "b", 0.35, last="a"),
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

    def hold_put(self, who):
        """Holds the client's next put at the emulator: the id of the rule."""
        return self.svc.admin("POST", "/_admin/faults", {"rules": [{
            "command": "dump", "with_changes": True, "query_has": f"deviceid={self.clients[who].prefs['deviceid']}&",
            "action": "hold", "seconds": 120}]})["ids"][0]

    def rule(self, rid):
        return next(r for r in self.svc.admin("GET", "/_admin/faults")["rules"] if r["id"] == rid)

    def release(self, rid):
        self.svc.admin("POST", "/_admin/faults/release", {"id": rid})

    def at_service(self, text):
        item = self.service_item(NAME)
        return item is not None and item["active"] > 0 and item["size_bytes"] == len(text)

    def edit(self, who):
        if who == "c":
            third_device_file(self, NAME, TEXTS["c"])
        else:
            self.clients[who].write(NAME, TEXTS[who])

    def texts(self, c):
        """The texts of the file and its conflict copies on client c."""
        stem, ext = os.path.splitext(NAME)
        names = [n for n in os.listdir(c.sync) if n == NAME or (n.startswith(stem + CONFLICT) and n.endswith(ext))]
        return {n: t for n in names if (t := read(c, n)) is not None}

    def crossing(self, x):
        late = x.last if x.last != "c" else None
        early = x.second if x.last == x.first else x.first
        a, b, wa, wb = self.start_pair(blind=late)
        held = self.hold_put(late) if late else None
        self.edit(x.first)
        if x.after_landing:
            self.assertTrue(wait_until(lambda: self.at_service(TEXTS[x.first]), 60),
                            "the first version did not reach the emulator\n" + self.logs())
        time.sleep(x.gap)
        self.edit(x.second)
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
            self.assertEqual(TEXTS[x.last], texts[NAME], f"{c.name}: the file holds the version that landed last")
        for w in self.workers.values():
            self.assertTrue(w.alive(), f"{w} ended")
            for bad in CHECK_LOGS:
                self.assertNotIn(bad, w.log(), f"{w}")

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
        for w in self.workers.values():
            self.assertTrue(w.alive(), f"{w} ended")
            for bad in CHECK_LOGS:
                self.assertNotIn(bad, w.log(), f"{w}")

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


for _x in CROSSINGS:
    setattr(Edits, f"test_{_x.name}_keeps_both", _make(_x))
for _name, _shared in AT_ONCE:
    setattr(Edits, f"test_copies_made_at_once_of_{_name}_take_two_names",
            lambda self, shared=_shared: self.copies_at_once(shared))


if __name__ == "__main__":
    shard(Edits, sys.argv)
    unittest.main()
