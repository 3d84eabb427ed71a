"""The statement-layer generator refuses catalogue entries that cannot work."""
import os
import subprocess
import sys
import tempfile
import unittest

SRC = os.environ["ZELVO_SOURCE_DIR"]
GEN = os.path.join(SRC, "engine", "gen", "gen_state_autogen.py")
INFO = os.path.join(SRC, "engine", "gen", "state_info.txt")
SCHEMA = os.path.join(SRC, "resources", "schema", "state.sql")
CATALOGUE = open(os.path.join(SRC, "engine", "gen", "statements.txt"), encoding="utf-8").read()
LAST = max(int(line.split()[0]) for line in CATALOGUE.splitlines() if line[:1].isdigit())


class GeneratorTest(unittest.TestCase):
    def run_gen(self, extra):
        with tempfile.TemporaryDirectory(dir=os.environ.get("ZELVO_TEST_TMP")) as d:
            path = os.path.join(d, "statements.txt")
            with open(path, "w", encoding="utf-8") as f:
                f.write(CATALOGUE + "\n" + extra)
            r = subprocess.run([sys.executable, GEN, path, INFO, d, "--schema", SCHEMA],
                               capture_output=True, text=True)
            header = open(os.path.join(d, "state_autogen.h")).read() if r.returncode == 0 else ""
            return r, header

    def test_one_entry_adds_a_statement(self):
        r, header = self.run_gen(f"{LAST + 1} select_label_by_labelid read\n"
                                 "  SELECT label FROM labels WHERE labelid = :labelid__int64\n  => label\n")
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertIn(f"#define STATE_SELECT_LABEL_BY_LABELID_QUERY {LAST + 1}", header)
        self.assertIn("int state_copy_label_by_labelid(", header)

    def test_bad_entries_are_refused(self):
        cases = [
            (f"{LAST} again plain\n  DELETE FROM labels\n", "repeated or out of order"),
            (f"{LAST + 1} x write\n  DELETE FROM labels WHERE labelid = :nofield__int64\n", "names no state_info_t field"),
            (f"{LAST + 1} x write\n  DELETE FROM labels WHERE labelid = :label__int64\n", "does not match"),
            (f"{LAST + 1} x read\n  SELECT labelid FROM labels\n  => label\n", "declared columns"),
            (f"{LAST + 1} x plain\n  DELETE FROM nosuchtable\n", "no such table"),
            (f"{LAST + 1} x read\n  SELECT 1 AS id\n", "needs its result columns"),
            (f"{LAST + 1} select_num_todo plain\n  DELETE FROM labels\n", "repeated name"),
        ]
        for entry, message in cases:
            r, _ = self.run_gen(entry)
            self.assertEqual(1, r.returncode, entry)
            self.assertIn(message, r.stderr, entry)


if __name__ == "__main__":
    unittest.main(verbosity=2, argv=sys.argv[:1])
