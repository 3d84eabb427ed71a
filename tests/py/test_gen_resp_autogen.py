"""The reply generator turns a description into records and readers, refuses
descriptions that cannot work, naming the file and line, and the build
regenerates only the reader whose description changed."""
import os
import subprocess
import sys
import tempfile
import unittest

SRC = os.environ["ZELVO_SOURCE_DIR"]
GEN = os.path.join(SRC, "engine", "gen", "gen_resp_autogen.py")


class GeneratorTest(unittest.TestCase):
    def run_gen(self, text, name="resp_demo.txt"):
        with tempfile.TemporaryDirectory(dir=os.environ.get("ZELVO_TEST_TMP")) as d:
            path = os.path.join(d, name)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
            r = subprocess.run([sys.executable, GEN, path, d], capture_output=True, text=True)
            out = ""
            if r.returncode == 0:
                for fn in ("demo_resp.h", "demo_resp.cpp"):
                    with open(os.path.join(d, fn), encoding="utf-8") as f:
                        out += f.read()
            return r, out, path

    def test_records_fields_and_conditions(self):
        r, out, _ = self.run_gen(
            "record demo_resp_t\n"
            "mode string optional\n"
            "count int64 digits if:mode=dump|-\n"
            "items array:demo_item_t optional if:mode=dump\n"
            "inner record:demo_inner_t\n"
            "flag int\n"
            "name string if:flag\n"
            "code int optional if:mode=dump|dirty|-\n"
            "record demo_item_t\n"
            "id int\n"
            "record demo_inner_t\n"
            "x int64\n")
        self.assertEqual(0, r.returncode, r.stderr)
        # an embedded record is declared before the record that holds it
        self.assertLess(out.index("struct demo_inner_t {"), out.index("struct demo_resp_t {"))
        self.assertIn("  int32_t _num_items;\n  demo_item_t *items;\n  demo_inner_t inner;\n", out)
        self.assertIn('if ((!record->mode || strcasecmp(record->mode, "dump") == 0)) {\n'
                      '    CHECK_RC(init_apr_int64_t(&record->count, cJSON_GetObjectItem(node, "count"), 0, 1, pool));', out)
        self.assertIn('if ((record->mode && strcasecmp(record->mode, "dump") == 0)) {', out)
        self.assertIn("CHECK_RC(init_arraysize(&record->_num_items, array, 1));", out)
        self.assertIn('CHECK_RC(init_demo_inner_t(&record->inner, cJSON_GetObjectItem(node, "inner"), 0, 0, pool));', out)
        self.assertIn("if (record->flag != 0) {", out)
        self.assertIn('if ((!record->mode || (strcasecmp(record->mode, "dump") == 0 || '
                      'strcasecmp(record->mode, "dirty") == 0))) {', out)
        self.assertIn("int create_demo_resp(demo_resp_t **out, const cJSON *root, apr_pool_t *pool);", out)

    def test_bad_descriptions_name_file_and_line(self):
        cases = [
            ("record demo_resp_t\nx int\ny float\n", 3, "unknown type float"),
            ("record demo_resp_t\nx array:nope_t\n", 2, "unknown record nope_t"),
            ("record demo_resp_t\nx int\nx int\n", 3, "repeated field x"),
            ("record demo_resp_t\nx int shiny\n", 2, "unknown flag shiny"),
            ("record demo_resp_t\nx string digits\n", 2, "only a number takes digits"),
            ("record demo_resp_t\nx int if:y\n", 2, "condition on y, which is not a field read before"),
            ("record demo_resp_t\ny int\nx int if:y=dump\n", 3, "condition on y needs an string field"),
            ("record demo_resp_t\ny string\nx int if:y=dump|-|dirty\n", 3, "unknown flag if:y=dump|-|dirty"),
            ("record other_resp_t\nx int\n", 1, "the first record must be demo_resp_t"),
            ("x int\n", 1, "a field before the first record"),
            ("record demo_resp_t\nr record:demo_resp_t\n", 2, "record demo_resp_t contains itself"),
        ]
        for text, line, message in cases:
            with self.subTest(message=message):
                r, _, path = self.run_gen(text)
                self.assertEqual(1, r.returncode, text)
                self.assertIn(f"{path}:{line}: {message}", r.stderr)

    def test_touching_a_description_rebuilds_only_its_reader(self):
        build = os.environ.get("ZELVO_BUILD_DIR")
        if not build or not os.path.exists(os.path.join(build, "build.ninja" if os.path.exists(
                os.path.join(build, "build.ninja")) else "Makefile")):
            self.skipTest("no build tree")
        gen = os.path.join(build, "engine", "gen")
        before = {n: os.stat(os.path.join(gen, n)).st_mtime_ns for n in os.listdir(gen) if n.endswith("_resp.cpp")}
        desc = os.path.join(SRC, "engine", "gen", "resp_linknew.txt")
        os.utime(desc)
        r = subprocess.run(["cmake", "--build", build, "--target", "orvane"], capture_output=True, text=True)
        self.assertEqual(0, r.returncode, r.stdout + r.stderr)
        after = {n: os.stat(os.path.join(gen, n)).st_mtime_ns for n in before}
        changed = sorted(n for n in before if after[n] != before[n])
        self.assertEqual(["linknew_resp.cpp"], changed)
        self.assertIn("linknew_resp.cpp.o", r.stdout)
        self.assertNotIn("put_resp.cpp.o", r.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2, argv=sys.argv[:1])
