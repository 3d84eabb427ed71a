"""The options generator turns one description into the record, the defaults
and the fill table, and refuses rows that cannot work."""
import os
import subprocess
import sys
import tempfile
import unittest

SRC = os.environ["ZELVO_SOURCE_DIR"]
GEN = os.path.join(SRC, "engine", "gen", "gen_opt_autogen.py")
DEPLOY = os.path.join(SRC, "engine", "config", "deploy.h.in")
OPTIONS = open(os.path.join(SRC, "engine", "gen", "options.txt"), encoding="utf-8").read()


class GeneratorTest(unittest.TestCase):
    def run_gen(self, extra):
        with tempfile.TemporaryDirectory(dir=os.environ.get("ZELVO_TEST_TMP")) as d:
            path = os.path.join(d, "options.txt")
            with open(path, "w", encoding="utf-8") as f:
                f.write(OPTIONS + "\n" + extra + "\n")
            r = subprocess.run([sys.executable, GEN, path, DEPLOY, d], capture_output=True, text=True)
            out = ""
            if r.returncode == 0:
                for name in ("opt_autogen.h", "opt_autogen.cpp"):
                    with open(os.path.join(d, name), encoding="utf-8") as f:
                        out += f.read()
            return r, out

    def test_one_row_gives_field_default_and_fill_position(self):
        r, out = self.run_gen('newopt text 64 156 preserved "a \\"b\\" c"\n'
                              'newurl text 256 1000 editable "${DEPLOY_WEBPANEL}/new"\n'
                              'newnum int64 - - "-5"')
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertIn("  char newopt[64];\n  char newurl[256];\n};", out)
        self.assertNotIn("newnum;", out)
        self.assertIn('{"newopt", "a \\"b\\" c", 1, 0},', out)
        self.assertIn('{"newurl", DEPLOY_WEBPANEL "/new", 0, 1},', out)
        self.assertIn('{"newnum", "-5", 0, 0},', out)
        # a deployment value is only known to the compiler
        self.assertIn('static_assert(sizeof(DEPLOY_WEBPANEL "/new") <= 256', out)
        # fill order follows the positions, not the rows
        self.assertIn("OPT_F(watchshowpath, OPT_FIELD_I32, 0),\n    OPT_F(newopt, OPT_FIELD_STR, 0),\n"
                      "    OPT_F(newurl, OPT_FIELD_STR, 0),", out)

    def test_bad_rows_are_refused(self):
        cases = [
            ("newopt int32 -", "expected 'NAME KIND WIDTH FILL"),
            ('newopt int32 - 200 "1" "2"', "expected 'NAME KIND WIDTH FILL"),
            ('VERBOSE int32 - - "1"', "repeated name VERBOSE"),
            ('newopt real - 200 "1"', "bad kind real"),
            ('newopt text 8 200 "far too long"', "does not fit width 8"),
            ('newopt text 16 200 "${DEPLOY_WEBPANEL}/a-very-long-path"', "does not fit width 16"),
            ('newopt int32 - 200 "12abc"', "is not an int32 number"),
            ('newopt int32 - 200 "2147483648"', "is not an int32 number"),
            ('newopt int32 8 200 "1"', "an int32 has no width"),
            ('newopt text - 200 "x"', "needs its width"),
            ('newopt text 64 - "x"', "a width without a fill position"),
            ('newopt text 64 1 "x"', "fill position 1 repeated"),
            ('newopt text 64 200 "${DEPLOY_NOPE}"', "is not a value of the deployment"),
            ("newopt list 64 200 -", "needs its column="),
            ("newopt list 64 200 preserved column=path -", "a list has none"),
            ('newopt text 64 200 "x', "a quote outside a quoted default"),
            ("newopt text 64 200 x", "neither quoted nor '-'"),
            ("newopt text 64 200 -", "needs a default"),
            ('newopt text 64 200 shiny "x"', "unknown flag shiny"),
            ('newopt int32 - 200 once "1"', "only a text field can be filled once"),
        ]
        for row, message in cases:
            with self.subTest(row=row):
                r, _ = self.run_gen(row)
                self.assertEqual(1, r.returncode, row)
                self.assertIn(message, r.stderr, row)


if __name__ == "__main__":
    unittest.main(verbosity=2, argv=sys.argv[:1])
