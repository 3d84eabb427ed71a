"""Two clients of one account in step through the emulator, pass by pass.

Each row of SCENARIOS is one test: a set-up both clients sync first, the
change made by the acting client (or by a third device at the emulator),
the order of the `sync-pass` runs, and the row's own checks. Every row ends
with the shared convergence check of the harness."""
import base64
import hashlib
import os
import sys
import unicodedata
import unittest
from dataclasses import dataclass, field
from typing import Callable, Optional, Tuple

from harness import E2ECase, conflict_copy, shard


def sha1(data):
    return hashlib.sha1(data).hexdigest()


def blob(n, seed):
    """n bytes of repeatable content."""
    out, block = bytearray(), hashlib.sha256(seed.encode()).digest()
    while len(out) < n:
        block = hashlib.sha256(block).digest()
        out += block
    return bytes(out[:n])


def third_device_file(t, name, data, parent=None):
    """A file put at the emulator by a third device of the account."""
    if not hasattr(t, "device_c"):
        t.device_c = t.svc.admin("POST", "/_admin/fixture/device", {"email": t.email})
    return t.svc.admin("POST", "/_admin/fixture/file", {
        "email": t.email, "parent": parent or t.account["sync_id"], "name": name,
        "content_b64": base64.b64encode(data).decode(), "device_id": t.device_c["device_id"]})


def dumps_with_changes(lines):
    return [x for x in lines if ((x.get("body") or {}).get("changes"))]


# --- actions (t: the test, x: the acting client, y: the other one) ----------

TREE = [f"tree/d{k % 3}/s{k % 2}/f{k:02d}.bin" for k in range(20)]


def create_tree(t, x, y):
    x.write("one.txt", b"a file on its own\n", mtime=1_600_000_000.123456)
    for k, rel in enumerate(TREE):
        x.write(rel, blob(500 + 97 * k, rel))


def check_tree(t, a, b, seqs):
    for rel in ["one.txt"] + TREE:
        t.assertEqual(a.read(rel), b.read(rel), rel)
    t.assertEqual(1_600_000_000_123456, os.stat(b.path("one.txt")).st_mtime_ns // 1000)


OLD = b"the first version\n" * 10
NEW = b"the second version, longer\n" * 10


def seed_file(t, a, b):
    a.write("doc/note.txt", OLD)


def modify(t, x, y):
    x.write("doc/note.txt", NEW)


def check_old_in_trash_of_a(t, a, b, seqs):
    t.assertEqual(NEW, a.read("doc/note.txt"))
    where = a.cache_locate(sha1(OLD))
    t.assertIsNotNone(where, "A's trash store lacks the replaced content")
    with open(where, "rb") as f:
        t.assertEqual(OLD, f.read())


def delete(t, x, y):
    os.unlink(x.path("doc/note.txt"))


def check_deleted(t, a, b, seqs):
    t.assertFalse(b.exists("doc/note.txt"))
    t.assertIsNotNone(b.cache_locate(sha1(OLD)), "B's trash store lacks the deleted content")
    item = t.service_item("doc/note.txt")
    t.assertIsNotNone(item)
    t.assertLessEqual(item["active"], 0)


BIG = blob(300_000, "renamed")


def seed_big(t, a, b):
    a.write("doc/big.bin", BIG)


def rename(t, x, y):
    os.rename(x.path("doc/big.bin"), x.path("doc/moved.bin"))


def check_no_transfer(t, a, b, seqs):
    t.assertEqual(BIG, b.read("doc/moved.bin"))
    t.assertFalse(b.exists("doc/big.bin"))
    start, after_a, after_b = seqs[:3]
    t.assertEqual([], [x["seq"] for x in t.requests(start, "uploadmultichunk") if x["seq"] <= after_a])
    for cmd in ("download", "downloadmulti"):
        t.assertEqual([], [x["seq"] for x in t.requests(after_a, cmd) if x["seq"] <= after_b], cmd)


MINE, THEIRS = b"edited on A\n", b"edited on B, differently\n"


def edit_both(t, x, y):
    x.write("doc/note.txt", MINE, mtime=1_700_000_100)
    y.write("doc/note.txt", THEIRS, mtime=1_700_000_200)


def check_conflict(t, a, b, seqs):
    for c in (a, b):
        t.assertEqual(MINE, c.read("doc/note.txt"), c.name)
        t.assertEqual(THEIRS, c.read(conflict_copy("doc/note.txt", b)), c.name)


# One content known at the service: every copy is a dedup, so the whole lot
# is ready in one reconcile and the put slots alone split it.
MANY = [f"many/n{k:03d}.txt" for k in range(600)]
SHARED = b"the same words in every copy\n"


def seed_many(t, a, b):
    a.run("opt-set", "putsendlimit", "500")
    a.write("many/seed.txt", SHARED)


def create_many(t, x, y):
    for rel in MANY:
        x.write(rel, SHARED)


def check_two_dumps(t, a, b, seqs):
    start, after_a = seqs[:2]
    sent = [x for x in dumps_with_changes(t.requests(start, "dump")) if x["seq"] <= after_a]
    t.assertEqual([500, 100], [len(x["body"]["changes"]) for x in sent])


def refuse_first_change(t, x, y):
    t.svc.fault(command="dump", with_changes=True, action="put_code", error_code=161)
    x.write("refused/r1.txt", b"sent twice\n")
    x.write("refused/r2.txt", b"also sent twice\n")


def item_key(item):
    return item.get("sync_pid"), item.get("name"), item.get("type")


def check_sent_again(t, a, b, seqs):
    start, after_a = seqs[:2]
    sent = [x for x in dumps_with_changes(t.requests(start, "dump")) if x["seq"] <= after_a]
    t.assertIsNotNone(sent[0]["fault"], "the first change request was not the refused one")
    refused = {item_key(i) for i in sent[0]["body"]["changes"]}
    again = {item_key(i) for x in sent[1:] for i in x["body"]["changes"]}
    t.assertTrue(refused and refused <= again, "refused items not sent again")
    t.assertEqual(b"sent twice\n", b.read("refused/r1.txt"))


BAD_NAMES = ["..", "a/b"]
BAD_CONTENT = b"must not land anywhere\n"


def remote_bad_names(t, x, y):
    t.outside_before = sorted(os.listdir(t.home)), sorted(os.listdir(os.path.dirname(t.home)))
    for name in BAD_NAMES:
        third_device_file(t, name, BAD_CONTENT)
    third_device_file(t, "fine.txt", b"synced\n")


def check_bad_names(t, a, b, seqs):
    for c in (a, b):
        t.assertEqual(b"synced\n", c.read("fine.txt"))
        t.assertEqual(sorted(["conf", "logs", "data", "sync"]), sorted(os.listdir(os.path.dirname(c.sync))))
    t.assertEqual(t.outside_before[0], sorted(os.listdir(t.home)))
    # Tests running alongside add their own files and folders up there: only
    # a new file holding what the bad names carry would be ours.
    up = os.path.dirname(t.home)

    def escaped(n):
        path = os.path.join(up, n)
        try:
            with open(path, "rb") as f:
                return not os.path.isdir(path) and f.read() == BAD_CONTENT
        except OSError:
            return False
    t.assertEqual([], [n for n in set(os.listdir(up)) - set(t.outside_before[1]) if escaped(n)])


def remote_case_pair(t, x, y):
    third_device_file(t, "Photo.JPG", b"upper case\n")
    third_device_file(t, "photo.jpg", b"lower case\n")


def check_case_pair(t, a, b, seqs):
    for c in (a, b):
        t.assertEqual(["photo.jpg"], sorted(n for n in os.listdir(c.sync) if n.lower() == "photo.jpg"), c.name)


NFD = unicodedata.normalize("NFD", "caf\u00e9.txt")
NFC = unicodedata.normalize("NFC", NFD)


def create_nfd(t, x, y):
    x.write(NFD, b"accented\n")


def check_nfc(t, a, b, seqs):
    for c in (a, b):
        names = os.listdir(c.sync)
        t.assertIn(NFC, names, c.name)
        t.assertNotIn(NFD, names, c.name)
    t.assertIn(NFC, t.service_tree())
    t.assertNotIn(NFD, t.service_tree())


@dataclass
class Scenario:
    name: str
    action: Callable
    check: Optional[Callable] = None
    actor: str = "a"  # the acting client; "-" for a third device at the emulator
    setup: Optional[Callable] = None  # before both clients' first sync
    passes: Tuple[str, ...] = ("x", "y")  # x the acting client, y the other
    conflicts: bool = False
    leave_out: Tuple[str, ...] = field(default_factory=tuple)  # emulator paths no client holds


SCENARIOS = [
    Scenario("create_file_and_tree", create_tree, check_tree),
    Scenario("modify_reaches_other", modify, check_old_in_trash_of_a, actor="b", setup=seed_file),
    Scenario("delete_reaches_other", delete, check_deleted, setup=seed_file),
    Scenario("rename_moves_no_content", rename, check_no_transfer, setup=seed_big),
    Scenario("edit_on_both_sides", edit_both, check_conflict, setup=seed_file, passes=("x", "y", "x"),
             conflicts=True),
    Scenario("send_limit_splits_changes", create_many, check_two_dumps, setup=seed_many),
    Scenario("refused_changes_sent_again", refuse_first_change, check_sent_again),
    Scenario("remote_unsafe_names", remote_bad_names, check_bad_names, actor="-", leave_out=tuple(BAD_NAMES)),
    Scenario("remote_case_twins", remote_case_pair, check_case_pair, actor="-", leave_out=("Photo.JPG",)),
    Scenario("nfd_name_arrives_as_nfc", create_nfd, check_nfc),
]


class Passes(E2ECase):
    def scenario(self, s):
        a, b = self.pair()
        if s.setup:
            s.setup(self, a, b)
        a.sync_pass()
        b.sync_pass()
        x, y = (b, a) if s.actor == "b" else (a, b)
        s.action(self, x, y)
        seqs = [self.svc.last_seq()]
        for who in s.passes:
            (x if who == "x" else y).sync_pass()
            seqs.append(self.svc.last_seq())
        self.assert_converged(a, b, conflicts=s.conflicts, leave_out=s.leave_out)
        if s.check:
            s.check(self, a, b, seqs)


def _make(s):
    return lambda self: self.scenario(s)


for _s in SCENARIOS:
    setattr(Passes, "test_" + _s.name, _make(_s))


if __name__ == "__main__":
    shard(Passes, sys.argv)
    unittest.main()
