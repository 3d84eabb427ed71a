"""Case twins made in the sync folder, with two worker processes, clients A
and B of one account.

An item synced on both clients keeps its place when the user makes beside
it, on B, a new item whose name differs from its name only in case: B lists
the newcomer as left out, uploads nothing of it and leaves it on disk as it
is, and nothing made inside it reaches the synced item at the service.

TWINS: (the synced item A makes, what B makes beside it, the path B lists).
"""
import os
import sys
import unittest

from harness import E2ECase, shard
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

    def settled(self, a, b):
        self.wait_in_step(self.workers, 90)
        self.assert_converged(a, b)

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


def test_folder_renamed_here_in_case_only_loses_nothing(self):
    """B renames the synced `d` to `D`: its new spelling is rescanned before
    its folder. Nothing is deleted anywhere: A and the service keep `d` with
    its file (a rename in case only stays here), B keeps `D/f.txt`, nothing
    is listed and both are in step."""
    a, b = self.pair()
    self.workers = [self.worker(a), self.worker(b)]
    a.write("d/f.txt", SYNCED)
    self.wait(lambda: has(b, "d/f.txt", SYNCED), "`d/f.txt` did not reach B")
    self.settled(a, b)
    before = self.service_tree()
    os.rename(b.path("d"), b.path("D"))
    self.wait(lambda: "case change: `d` `D`" in self.workers[1].log(), "B did not take in the new spelling")
    self.wait_in_step(self.workers, 90)
    self.assertEqual(before, self.service_tree(), self.tails())
    self.assertTrue(has(a, "d/f.txt", SYNCED), self.tails())
    self.assertTrue(has(b, "D/f.txt", SYNCED), self.tails())
    self.assertEqual((set(), set()), (a.excluded(), b.excluded()))
    self.check_logs()


Twins.test_folder_renamed_here_in_case_only_loses_nothing = test_folder_renamed_here_in_case_only_loses_nothing

for _name, _synced, _made, _listed in TWINS:
    setattr(Twins, f"test_{_name}_is_left_out",
            lambda self, s=_synced, m=_made, x=_listed: _local_twin(self, s, m, x))


if __name__ == "__main__":
    shard(Twins, sys.argv)
    unittest.main()
