"""zelvo-probe's queue, back-off and sum sub-commands against Python's sqlite3."""
import sqlite3
import sys
import time
import unittest

from stateprobe import StateProbeCase, records


class QueueProbeTest(StateProbeCase):
    def setUp(self):
        super().setUp()
        # The first call makes the configuration directory with its state.db.
        self.assertEqual("ubytes=0 ufiles=0 dbytes=0 dfiles=0\n", self.probe("state-progress").stdout)
        with sqlite3.connect(self.db) as c:
            c.execute("INSERT INTO labels VALUES (1, 'docs'), (2, 'a.txt'), (3, 'big.bin'), (4, 'r.txt')")
            c.executemany("INSERT INTO localpaths (id, pid, filetype, labelid, size, shortdigest, dirty) "
                          "VALUES (?,?,?,?,?,?,?)",
                          [(1, 0, 2, 1, 0, 0, 1), (2, 1, 1, 2, 10, 161, 1), (3, 1, 1, 3, 60000000, 162, 1)])
            c.executemany("INSERT INTO remotepaths (id, pid, filetype, labelid, blobid, size, active, "
                          "shortdigest, dirty, excluded) VALUES (?,?,?,?,0,?,?,?,?,?)",
                          [(11, 0, 2, 1, 0, 1, 0, 1, 0), (12, 11, 1, 4, 30, 1, 177, 1, 0),
                           (13, 11, 1, 4, 40, 1, 178, 1, 1)])

    def rows(self, sql):
        with sqlite3.connect(self.db) as c:
            return c.execute(sql).fetchall()

    def test_refill_cycle_of_the_upload_queue(self):
        r = self.probe("state-queue", "up", "prefill")
        self.assertEqual((0, ""), (r.returncode, r.stdout))
        queued = self.rows("SELECT queueid, id, size, shortdigest FROM upqueue ORDER BY size")
        self.assertEqual([(2, 10, 161), (3, 60000000, 162)], [q[1:] for q in queued])

        r = self.probe("state-queue", "up", "pending")
        self.assertEqual(0, r.returncode)
        recs = records(r.stdout)
        self.assertEqual(["2", "3"], [x["id"] for x in recs])  # small first
        self.assertEqual([str(q[0]) for q in queued], [x["queueid"] for x in recs])
        self.assertEqual("a.txt", recs[0]["label"])

        self.assertEqual("count=1\n", self.probe("state-queue", "up", "count", 161).stdout)
        self.assertEqual("count=0\n", self.probe("state-queue", "0", "count", 999).stdout)
        self.assertEqual("ubytes=60000010 ufiles=2 dbytes=0 dfiles=0\n", self.probe("state-progress").stdout)

        for op in ("schedule", "fail", "schedule"):
            r = self.probe("state-queue", "up", op, queued[0][0])
            self.assertEqual((0, ""), (r.returncode, r.stdout))
        self.assertEqual([(1, 2)], self.rows(f"SELECT queuestatus, pausedcount FROM upqueue WHERE queueid = {queued[0][0]}"))
        self.assertEqual("", self.probe("state-queue", "up", "stalled").stdout)
        self.assertEqual(0, self.probe("state-queue", "up", "done", queued[0][0], 12345).returncode)
        self.assertEqual([(3,)], self.rows("SELECT id FROM upqueue"))

        # The other queue, a bad type, a trim and a purge.
        self.assertEqual(0, self.probe("state-queue", "down", "prefill").returncode)
        self.assertEqual([(12, 177)], self.rows("SELECT id, shortdigest FROM downqueue"))
        r = self.probe("state-queue", "2", "purge")
        self.assertEqual((1, ""), (r.returncode, r.stdout))
        self.assertEqual(2, self.probe("state-queue", "up", "count").returncode)
        with sqlite3.connect(self.db) as c:
            c.execute("DELETE FROM localpaths WHERE id = 3")
        self.assertEqual(0, self.probe("state-queue", "up", "trim").returncode)
        self.assertEqual([], self.rows("SELECT id FROM upqueue"))
        self.assertEqual(0, self.probe("state-queue", "down", "purge").returncode)
        self.assertEqual([], self.rows("SELECT id FROM downqueue"))

    def test_stalled_entry_prints_its_path(self):
        with sqlite3.connect(self.db) as c:
            c.execute("INSERT INTO upqueue (shortdigest, id, size, pausedcount) VALUES (161, 2, 10, 3)")
        recs = records(self.probe("state-queue", "up", "stalled").stdout)
        self.assertEqual([{"id": "2", "fullpath": "docs/a.txt", "pausedcount": "3"}], recs)

    def test_delay_clean_and_dirty_counts(self):
        self.assertEqual("localdirty=3 remotedirty=2\n", self.probe("state-dirty").stdout)
        before = int(time.time() * 1e6)
        self.assertEqual(0, self.probe("state-delay", "local", 2, 2).returncode)
        self.assertEqual(0, self.probe("state-delay", "remote", 12).returncode)
        after = int(time.time() * 1e6)
        (count, until), = self.rows("SELECT pausedcount, pauseduntil FROM localpaths WHERE id = 2")
        self.assertEqual(2, count)
        self.assertTrue(before + 2_000_000 <= until <= after + 2_000_000)
        (count, until), = self.rows("SELECT pausedcount, pauseduntil FROM remotepaths WHERE id = 12")
        self.assertEqual(1, count)
        self.assertTrue(before + 1_000_000 <= until <= after + 1_000_000)

        self.assertEqual(0, self.probe("state-clean", 1, 2, 3).returncode)
        self.assertEqual([(1, 1), (2, 0), (3, 0)], self.rows("SELECT id, dirty FROM localpaths WHERE id > 0 ORDER BY id"))
        self.assertEqual("localdirty=1 remotedirty=2\n", self.probe("state-dirty").stdout)
        self.assertEqual(2, self.probe("state-delay", "sideways", 1).returncode)


if __name__ == "__main__":
    unittest.main(verbosity=2, argv=sys.argv[:1])
