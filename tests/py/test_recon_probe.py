"""zelvo-probe's reconciliation sub-commands (state-pathcrc maintenance forms,
state-exclusions, state-propagate, state-remote-tree) against trees written
with Python's sqlite3, and every path CRC against an independent CRC-64."""
import sqlite3
import unittest

from stateprobe import StateProbeCase, crc64_jones

POLY = 0x95AC9329AC4BC9B5  # CRC-64/REDIS (Jones), reflected


def crc64(crc, data):
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ POLY if crc & 1 else crc >> 1
    return crc


def signed(v):
    return v - (1 << 64) if v >= 1 << 63 else v


def pathcrc(parent, label):
    """The child's path CRC: the parent's continued over "/" and the folded label."""
    return signed(crc64(parent & (1 << 64) - 1, ("/" + label).casefold().encode()))


# (id, pid, filetype, label) on both sides; remote 10 is the sync root.
LOCAL = [(1, 0, 2, "Photos"), (2, 1, 2, "2019"), (3, 2, 2, "Jan"), (4, 3, 1, "IMG_0001.JPG"),
         (5, 1, 2, "Straße"), (6, 0, 2, "Docs"), (7, 6, 1, "Résumé.pdf")]
REMOTE = [(10, 0, 2, ""), (11, 10, 2, "Photos"), (12, 11, 2, "2019"), (13, 12, 2, "Jan"),
          (14, 13, 1, "IMG_0001.JPG"), (15, 11, 2, "Straße"), (16, 10, 2, "Docs"), (17, 16, 1, "Résumé.pdf"),
          (20, 0, 2, "web"), (21, 20, 2, "Vault")]


class ReconProbeTest(StateProbeCase):
    EXTRA_ENV = {"OVERRIDE_rootsyncid": "10", "OVERRIDE_websyncid": "20"}

    def setUp(self):
        super().setUp()
        self.assertEqual(0, self.probe("state-size").returncode)  # makes the configuration directory
        with self.connect() as c:
            for table, rows in (("localpaths", LOCAL), ("remotepaths", REMOTE)):
                for rid, pid, ftype, label in rows:
                    c.execute("INSERT OR IGNORE INTO labels (labelid, label) VALUES (?, ?)",
                              (crc64_jones(label.encode()), label))
                    extra = ", active" if table == "remotepaths" else ""
                    c.execute(f"INSERT INTO {table} (id, pid, filetype, labelid{extra}) VALUES (?, ?, ?, ?"
                              + (", 1" if extra else "") + ")", (rid, pid, ftype, crc64_jones(label.encode())))

    def connect(self, db=None):
        return sqlite3.connect(db or self.db)

    def sql(self, query, params=()):
        c = self.connect()
        with c:
            rows = c.execute(query, params).fetchall()
        c.close()
        return rows

    @staticmethod
    def expected(rows, fixed):
        """Path CRCs of a table computed in Python from the given values down."""
        crcs = dict(fixed)
        byid = {r[0]: r for r in rows}

        def crc_of(rid):
            if rid not in crcs:
                _, pid, _, label = byid[rid]
                crcs[rid] = pathcrc(crc_of(pid), label)
            return crcs[rid]
        for rid in byid:
            crc_of(rid)
        return crcs

    def test_marked_roots_match_an_independent_crc(self):
        self.sql("UPDATE localpaths SET pathcrc = CASE id WHEN 0 THEN -1 ELSE 99 END")
        self.sql("UPDATE remotepaths SET pathcrc = CASE WHEN id IN (10, 20) THEN -1 ELSE 99 END WHERE id != 0")
        out = self.ok("state-pathcrc", "reset-if-needed")
        # Three roots and every row below them.
        self.assertEqual(f"changes={3 + len(LOCAL) + len(REMOTE) - 2}\n", out)
        local = dict(self.sql("SELECT id, pathcrc FROM localpaths"))
        self.assertEqual(self.expected(LOCAL, {0: 0}), local)
        remote = dict(self.sql("SELECT id, pathcrc FROM remotepaths"))
        # Each root reset from -1 takes the CRC-64 of its name.
        self.assertEqual(self.expected(REMOTE, {0: 0, 10: 0, 20: signed(crc64(0, b"web"))}), remote)
        self.assertEqual([(0,)], self.sql("SELECT pathcrc FROM remotepaths WHERE id = 10"))
        self.assertEqual([(8105108555401432556,)], self.sql("SELECT pathcrc FROM remotepaths WHERE id = 20"))
        self.assertEqual([(pathcrc(8105108555401432556, "Vault"),)],
                         self.sql("SELECT pathcrc FROM remotepaths WHERE id = 21"))
        self.assertEqual([(1528225523539738928,)], self.sql("SELECT pathcrc FROM localpaths WHERE id = 3"))
        # Local and remote rows of one relative path agree.
        mismatches = self.sql(
            "WITH RECURSIVE l(id, path, crc) AS (SELECT 0, '', 0 UNION ALL SELECT c.id, l.path || '/' || label, "
            "c.pathcrc FROM l JOIN localpaths AS c ON c.pid = l.id JOIN labels USING (labelid) WHERE c.id != 0), "
            "r(id, path, crc) AS (SELECT 10, '', 0 UNION ALL SELECT c.id, r.path || '/' || label, c.pathcrc "
            "FROM r JOIN remotepaths AS c ON c.pid = r.id JOIN labels USING (labelid)) "
            "SELECT count(*), sum(l.crc != r.crc) FROM l JOIN r USING (path) WHERE l.id != 0")
        self.assertEqual([(len(LOCAL), 0)], mismatches)
        # Nothing marked any more: nothing to do.
        self.assertEqual("changes=0\n", self.ok("state-pathcrc", "reset-if-needed"))

    def test_missing_remote_crcs_fill_from_row_zero(self):
        self.sql("UPDATE remotepaths SET pathcrc = NULL WHERE id != 0")
        self.assertEqual(f"changes={len(REMOTE)}\n", self.ok("state-pathcrc", "fix-remote"))
        got = dict(self.sql("SELECT id, pathcrc FROM remotepaths"))
        # The rootsyncid row gets 0; the web root follows the rule from row 0.
        self.assertEqual(self.expected(REMOTE, {0: 0, 10: 0}), got)
        self.assertEqual("changes=0\n", self.ok("state-pathcrc", "fix-remote"))
        # A subtree recomputed on request.
        self.sql("UPDATE localpaths SET pathcrc = 5")
        self.assertEqual("changes=1\n", self.ok("state-pathcrc", "reset", "local", "6"))
        self.assertEqual([(pathcrc(5, "Résumé.pdf"),)], self.sql("SELECT pathcrc FROM localpaths WHERE id = 7"))
        for bad in (("reset", "elsewhere", "1"), ("reset", "local"), ("reset", "local", "x"), ("nothing",)):
            with self.subTest(bad):
                self.assertEqual(2, self.probe("state-pathcrc", *bad).returncode)

    def test_exclusions_from_the_lists_in_cfg_db(self):
        cfg = self.connect(self.db.replace("state.db", "cfg.db"))
        with cfg:
            cfg.execute("INSERT INTO selsyncexcpaths (path) VALUES ('Photos/')")
            cfg.execute("INSERT INTO selsyncincpaths (path) VALUES ('Photos/2019/')")
        cfg.close()
        # Three marks set, two spread down and two up from 2019, four rows made dirty.
        self.assertEqual("changes=11\n", self.ok("state-exclusions", "fix"))
        marks = dict(self.sql("SELECT id, excluded FROM remotepaths WHERE id > 0"))
        self.assertEqual({10: 0, 11: 1, 12: -1, 13: -2, 14: -2, 15: 2, 16: 0, 17: 0, 20: 1, 21: 2}, marks)
        self.assertEqual([(11,), (15,), (20,), (21,)], self.sql("SELECT id FROM remotepaths WHERE dirty ORDER BY id"))
        # Seven marks wiped and set again; the dirty rows stay dirty.
        self.assertEqual("changes=14\n", self.ok("state-exclusions", "reset"))
        self.assertEqual(marks, dict(self.sql("SELECT id, excluded FROM remotepaths WHERE id > 0")))

    def test_propagation_reports_runs_and_changes(self):
        self.ok("state-pathcrc", "fix-remote")
        self.sql("UPDATE localpaths SET dirty = 1 WHERE id = 4")
        # Jan, 2019, Photos and the local root, then a run that finds nothing.
        self.assertEqual("runs=5 changes=4\n", self.ok("state-propagate", "local"))
        self.sql("UPDATE remotepaths SET dirty = 1 WHERE id = 14")
        self.assertEqual("runs=5 changes=4\n", self.ok("state-propagate", "remote"))  # up to the sync root
        self.sql("UPDATE remotepaths SET active = 0 WHERE id = 11")
        # 2019 and Straße, then Jan, then the file; then the three dirty ones
        # among them (2019, Jan, the file) made clean: nothing walks below
        # a deleted folder.
        self.assertEqual("runs=4 changes=7\n", self.ok("state-propagate", "deletions"))
        self.assertEqual([(10,), (11,)], self.sql("SELECT id FROM remotepaths WHERE dirty ORDER BY id"))
        self.assertEqual("runs=1 changes=0\n", self.ok("state-propagate", "orphans"))
        self.assertEqual("runs=1 changes=0\n", self.ok("state-propagate", "unpause"))
        # The four inactive rows below Photos, all clean now; Photos is at 0.
        self.assertEqual("runs=1 changes=4\n", self.ok("state-propagate", "delete-inactive"))
        self.assertEqual("runs=1 changes=6\n", self.ok("state-propagate", "all-dirty"))
        self.assertEqual(2, self.probe("state-propagate", "sideways").returncode)

    def test_remote_tree_walks(self):
        self.sql("UPDATE remotepaths SET synctype = 144 WHERE id = 16")
        # One child per level: children first, the start last; the limit is
        # passed by the item that finds it passed.
        self.assertEqual("id=14\nid=13\nid=12\n", self.ok("state-remote-tree", "12", "descendents"))
        self.assertEqual("id=14\nid=13\nid=12\n", self.ok("state-remote-tree", "12", "descendents", "--max=1"))
        self.assertEqual("id=14\n", self.ok("state-remote-tree", "12", "descendents", "--filter=1"))
        files = sorted(self.ok("state-remote-tree", "10", "descendents", "--filter=1").split())
        self.assertEqual(["id=14", "id=17"], files)
        self.assertEqual("id=16\n", self.ok("state-remote-tree", "10", "shareroots", "--max=0"))
        self.assertEqual("numshares=1 numitems=8\n", self.ok("state-remote-tree", "10", "count"))
        self.assertEqual("changes=2\n", self.ok("state-remote-tree", "16", "mark-dirty"))
        self.assertEqual([(16,), (17,)], self.sql("SELECT id FROM remotepaths WHERE dirty ORDER BY id"))
        self.assertEqual(1, self.probe("state-remote-tree", "999", "count").returncode)
        for bad in (("10",), ("10", "count", "--max=1"), ("10", "shareroots", "--filter=1"), ("x", "count")):
            with self.subTest(bad):
                self.assertEqual(2, self.probe("state-remote-tree", *bad).returncode)


if __name__ == "__main__":
    unittest.main()
