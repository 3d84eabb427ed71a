"""zelvo-probe walk, vercmp and vercmp-packed from the shell: the report lines
and exit status, and folders that an unprivileged user cannot read (the probe
runs as nobody through setpriv; skipped, visibly, where that is not
possible)."""
import os
import shutil
import subprocess
import tempfile
import unittest

from proberun import PROBE, ProbeCase

NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


class WalkProbe(ProbeCase):
    def probe(self, *args, **kw):
        return super().probe(*args, cwd=self.base, **kw)

    def test_report_lines_and_exit_status(self):
        os.makedirs(os.path.join(self.base, "p/a/b"))
        open(os.path.join(self.base, "p/a/b/f"), "w").close()
        os.symlink("b", os.path.join(self.base, "p/a/lnk"))
        cases = [
            ((), 0, ["2 p/a", "2 p/a/b", "1 p/a/b/f", "2 p", "result=0"]),
            (("b=2",), 0, ["2 p/a", "2 p/a/b", "2 p", "result=0"]),
            (("x=1", "a/b=1"), 0, ["2 p/a", "2 p/a/b", "result=0"]),
            (("b=3",), 1, ["2 p/a", "2 p/a/b", "result=1"]),
            (("p/a/b/f",), 0, ["1 p/a/b/f", "result=0"]),
            (("nothing",), 1, ["result=1"]),
        ]
        for args, status, lines in cases:
            with self.subTest(args):
                root = "p"
                if args and "=" not in args[0]:
                    root, args = args[0], args[1:]
                r = self.probe("walk", root, *args)
                self.assertEqual(status, r.returncode, r.stderr)
                self.assertEqual(lines, r.stdout.splitlines())
        self.assertIn("unexpected ret 3 for `p/a/b`", self.probe("walk", "p", "b=3").stderr)
        for bad in (("walk",), ("walk", "p", "b"), ("walk", "p", "b=x"), ("walk", "p", "=1")):
            self.assertEqual(2, self.probe(*bad).returncode, bad)

    def test_unreadable_folder(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to drop privileges with setpriv")
        if shutil.which("setpriv") is None:
            self.skipTest("setpriv is not installed")
        # Under /tmp: the build tree need not be open to nobody, and a log
        # directory there keeps the log on standard error.
        base = tempfile.mkdtemp(prefix="zelvo-walk-", dir="/tmp")
        self.addCleanup(shutil.rmtree, base, ignore_errors=True)
        os.chmod(base, 0o755)
        env = dict(self.env, ZELVO_LOG_DIR=os.path.join(base, "logs"))
        check = subprocess.run([*NOBODY, "test", "-x", PROBE], capture_output=True)
        if check.returncode != 0:
            self.skipTest("nobody cannot run %s here: %s" % (PROBE, check.stderr.decode()[-200:]))

        os.makedirs(os.path.join(base, "p/a/x"))
        os.makedirs(os.path.join(base, "p/locked/inner"))
        open(os.path.join(base, "p/z"), "w").close()
        for d, _, _ in os.walk(os.path.join(base, "p")):
            os.chmod(d, 0o755)
        os.chmod(os.path.join(base, "p/locked"), 0)
        self.addCleanup(os.chmod, os.path.join(base, "p/locked"), 0o755)
        p = os.path.join(base, "p")

        r = self.probe("walk", p, prefix=NOBODY, env=env)
        self.assertEqual(0, r.returncode, r.stderr)
        lines = r.stdout.splitlines()
        self.assertEqual(["result=0", "2 " + p], lines[::-1][:2])
        self.assertEqual(sorted(["2 %s/a" % p, "2 %s/a/x" % p, "2 %s/locked" % p, "0 %s/locked" % p, "1 %s/z" % p]),
                         sorted(lines[:-2]))
        at = lines.index("2 %s/locked" % p)
        self.assertEqual("0 %s/locked" % p, lines[at + 1])
        self.assertIn("could not opendir `%s/locked`" % p, r.stderr)
        self.assertNotIn("inner", r.stdout)

        # As the root of a walk: the error report, then the root; answering
        # 1 to the error report stops the walk, without failure.
        locked = p + "/locked"
        r = self.probe("walk", locked, prefix=NOBODY, env=env)
        self.assertEqual(["0 " + locked, "2 " + locked, "result=0"], r.stdout.splitlines())
        r = self.probe("walk", locked, "locked=1", prefix=NOBODY, env=env)
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertEqual(["0 " + locked, "result=0"], r.stdout.splitlines())


class VercmpProbe(ProbeCase):
    def probe(self, *args):
        r = super().probe(*args)
        self.assertEqual(0, r.returncode, r.stderr)
        return r

    def test_relation_and_packed(self):
        cases = [
            (("vercmp", "1.3.15", ">", "1.3.14"), "result=0"),
            (("vercmp", "1.3.14", ">>", "1.3.14"), "result=1"),
            (("vercmp", "1:", "=", "1"), "result=-1"),
            (("vercmp-packed", "40000.0.0", "1.0.0"), "cmp=1 gt=1"),
            (("vercmp-packed", "1.0.0", "40000.0.0"), "cmp=2 gt=0"),
            (("vercmp-packed", "1.2.3", "1.2.3.0"), "cmp=3 gt=0"),
            (("vercmp-packed", "1.2", "1.0.0"), "cmp=0 gt=0"),
        ]
        for args, out in cases:
            with self.subTest(args):
                self.assertEqual(out, self.probe(*args).stdout.strip())
        self.assertIn("Invalid version `1:': nothing after colon in version number",
                      self.probe("vercmp", "1:", "=", "1").stderr)


if __name__ == "__main__":
    unittest.main()
