"""zelvo-probe stmt against Python's sqlite3 on a copy of the template state.db."""
import os
import shutil
import sqlite3
import sys
import unittest

from proberun import ProbeCase

TEMPLATE = os.path.join(os.environ["ZELVO_BUILD_DIR"], "Resources", "state.db")


def rows(text):
    out = []
    for block in text.split("\n\n"):
        if block.strip():
            out.append([tuple(line.split("=", 1)) for line in block.strip().split("\n")])
    return out


class StmtProbeTest(ProbeCase):
    def setUp(self):
        super().setUp()
        self.db = os.path.join(self.base, "state.db")
        shutil.copy(TEMPLATE, self.db)

    def stmt(self, *args):
        return self.probe("stmt", *args)

    def test_writes_report_changes_and_reads_match_sqlite(self):
        self.assertEqual("changes=1\n", self.stmt(self.db, 112, "labelid=5", "label=notes").stdout)
        self.assertEqual("changes=0\n", self.stmt(self.db, 112, "labelid=5", "label=other").stdout)
        r = self.stmt(self.db, 137, "id=7", "pid=0", "filetype=2", "labelid=5", "active=1", "synctype=135")
        self.assertEqual("changes=1\n", r.stdout)
        got = rows(self.stmt(self.db, 126, "id=7").stdout)
        with sqlite3.connect(self.db) as c:
            cur = c.execute("SELECT * FROM view_remotepath_details WHERE id = 7")
            want = [[(d[0], "" if v is None else str(v)) for d, v in zip(cur.description, row)] for row in cur]
        self.assertEqual(want, got)
        self.assertIn(("label", "notes"), got[0])

    def test_text_parameter_and_no_row(self):
        self.assertEqual("", self.stmt(self.db, 109, "cachekey=nope").stdout)
        got = rows(self.stmt(self.db, 109, "cachekey=").stdout)  # the template's blob 0
        self.assertEqual(("blobid", "0"), got[0][0])

    def test_bad_arguments(self):
        self.assertEqual(2, self.stmt(self.db, 99).returncode)
        self.assertEqual(2, self.stmt(self.db, 126, "nosuch=1").returncode)
        self.assertEqual(2, self.stmt(self.db, "126x", "id=7").returncode)  # never read as 126
        self.assertEqual(2, self.stmt(self.db, 126, "id=7x").returncode)
        r = self.stmt(os.path.join(self.base, "missing.db"), 126, "id=1")
        self.assertEqual(1, r.returncode)


if __name__ == "__main__":
    unittest.main(verbosity=2, argv=sys.argv[:1])
