"""zelvo-probe stmt against Python's sqlite3 on a copy of the template state.db."""
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import unittest

PROBE = os.environ["ZELVO_PROBE"]
TEMPLATE = os.path.join(os.environ["ZELVO_BUILD_DIR"], "Resources", "state.db")


def probe(*args):
    return subprocess.run([PROBE, "stmt", *map(str, args)], capture_output=True, text=True)


def rows(text):
    out = []
    for block in text.split("\n\n"):
        if block.strip():
            out.append([tuple(line.split("=", 1)) for line in block.strip().split("\n")])
    return out


class StmtProbeTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(dir=os.environ.get("ZELVO_TEST_TMP"))
        self.db = os.path.join(self.dir, "state.db")
        shutil.copy(TEMPLATE, self.db)

    def tearDown(self):
        shutil.rmtree(self.dir)

    def test_writes_report_changes_and_reads_match_sqlite(self):
        self.assertEqual("changes=1\n", probe(self.db, 112, "labelid=5", "label=notes").stdout)
        self.assertEqual("changes=0\n", probe(self.db, 112, "labelid=5", "label=other").stdout)
        r = probe(self.db, 137, "id=7", "pid=0", "filetype=2", "labelid=5", "active=1", "synctype=135")
        self.assertEqual("changes=1\n", r.stdout)
        got = rows(probe(self.db, 126, "id=7").stdout)
        with sqlite3.connect(self.db) as c:
            cur = c.execute("SELECT * FROM view_remotepath_details WHERE id = 7")
            want = [[(d[0], "" if v is None else str(v)) for d, v in zip(cur.description, row)] for row in cur]
        self.assertEqual(want, got)
        self.assertIn(("label", "notes"), got[0])

    def test_text_parameter_and_no_row(self):
        self.assertEqual("", probe(self.db, 109, "cachekey=nope").stdout)
        got = rows(probe(self.db, 109, "cachekey=").stdout)  # the template's blob 0
        self.assertEqual(("blobid", "0"), got[0][0])

    def test_bad_arguments(self):
        self.assertEqual(2, probe(self.db, 99).returncode)
        self.assertEqual(2, probe(self.db, 126, "nosuch=1").returncode)
        r = probe(os.path.join(self.dir, "missing.db"), 126, "id=1")
        self.assertEqual(1, r.returncode)


if __name__ == "__main__":
    unittest.main(verbosity=2, argv=sys.argv[:1])
