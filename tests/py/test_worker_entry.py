"""The worker program's multi-call entry, as a shell sees it: the usage,
the wrapper scripts, the selection by exact name and the program path each
sub-program receives."""
import os
import re
import shutil
import stat
import subprocess
import tempfile
import unittest

from proberun import PROBE, TMP, probe_env, run_probe

WORKER = os.path.join(os.path.dirname(PROBE), "zelvo-worker.exe")
NAMES = ["buildlocal.exe", "encfname.exe", "testupload.exe", "printappdir.exe", "updateremote.exe",
         "zelvo-refresh.exe", "uploadfile.exe", "decfname.exe", "readshm.exe", "verify.exe", "dumplocal.exe",
         "rebuildremote.exe", "zelvo-worker.exe", "dumpremote.exe", "testcheck.exe", "zelvo-thumbnailmaker.exe"]
USAGE = "USAGE: zelvo-worker.exe EXEFILE ARGV ...\n" + "".join(n + "\n" for n in NAMES) + "\n"


def run(*args, exe=WORKER, argv0=None, cwd=None, env=None):
    return subprocess.run([argv0 or exe, *args], executable=exe, capture_output=True, cwd=cwd, env=env, timeout=30)


class Entry(unittest.TestCase):
    def test_invocations(self):
        # (arguments, exit status, standard output, standard error)
        cases = [
            ((), 1, b"", USAGE.encode()),
            (("zelvo-worker",), 1, b"", ("The exe file you given is not found\n" + USAGE).encode()),
            (("ZELVO-WORKER.EXE",), 1, b"", ("The exe file you given is not found\n" + USAGE).encode()),
            (("SHELL", "ignored"), 0, None, b""),
        ]
        for args, status, out, err in cases:
            with self.subTest(args=args):
                r = run(*args)
                self.assertEqual(status, r.returncode)
                if out is not None:
                    self.assertEqual(out, r.stdout)
                self.assertEqual(err, r.stderr)

    def test_shell_scripts(self):
        out = run("SHELL").stdout.decode()
        blocks = out.split("cat <<'EOF' > ")[1:]
        self.assertEqual(16, len(blocks))
        self.assertTrue(blocks[0].startswith("buildlocal.sh"))
        self.assertTrue(blocks[-1].startswith("zelvo-thumbnailmaker.sh"))
        lines = out.split("\n")
        # The blanks at the line ends, as `cat -A` shows them before its "$".
        for pattern, blanks in ((r"^cat <<'EOF' > buildlocal\.sh( *)$", 6), (r"^#!/bin/bash( *)$", 14),
                                (r"^\./zelvo-worker\.exe buildlocal\.exe \$\*( *)$", 2),
                                (r"^chmod 755 buildlocal\.sh( *)$", 10)):
            with self.subTest(line=pattern):
                m = next(re.match(pattern, line) for line in lines if re.match(pattern, line))
                self.assertEqual(blanks, len(m.group(1)))
        d = tempfile.mkdtemp(dir=TMP)
        self.addCleanup(shutil.rmtree, d, ignore_errors=True)
        subprocess.run(["bash"], input=out.encode(), cwd=d, check=True, timeout=30)
        made = sorted(os.listdir(d))
        self.assertEqual(sorted(n[:-4] + ".sh" for n in NAMES), made)
        for name in made:
            self.assertEqual(0o755, stat.S_IMODE(os.stat(os.path.join(d, name)).st_mode), name)
        with open(os.path.join(d, "readshm.sh")) as f:
            self.assertEqual("#!/bin/bash              \n\n./zelvo-worker.exe readshm.exe $*  \n", f.read())

    def test_sub_program_sees_its_own_name_in_the_program_path(self):
        d = tempfile.mkdtemp(dir=TMP)
        self.addCleanup(shutil.rmtree, d, ignore_errors=True)
        os.makedirs(os.path.join(d, "w"))
        shutil.copy(WORKER, os.path.join(d, "w", "zelvo-worker.exe"))
        # The copy's installation keeps the build's resources beside it.
        os.symlink(os.path.join(os.path.dirname(WORKER), "..", "Resources"), os.path.join(d, "Resources"))
        copy = os.path.join(d, "w", "zelvo-worker.exe")
        env = probe_env(d)
        # The tools work on an existing configuration only.
        self.assertEqual(0, run_probe("init", env=env).returncode)
        # (program path as given, sub-program, its arguments, exit status,
        # what standard error holds, the log file it writes or None)
        cases = [
            ("w/zelvo-worker.exe", "testupload.exe", (), 1, "usage: w/testupload.exe filename\n", "testupload.log"),
            ("w/zelvo-worker.exe", "printappdir.exe", ("one more",), 0, "", "printappdir.log"),
            ("zelvo-worker.exe", "testupload.exe", (), 1, "usage: testupload.exe filename\n", "testupload.log"),
        ]
        for argv0, name, args, status, err, log in cases:
            with self.subTest(argv0=argv0, name=name):
                r = run(name, *args, exe=copy, argv0=argv0, cwd=d, env=env)
                self.assertEqual(status, r.returncode, r.stderr[-2000:])
                self.assertIn(err.encode(), r.stderr)
                if log:
                    self.assertTrue(os.path.exists(os.path.join(env["ZELVO_LOG_DIR"], log)), log)
        self.assertEqual((env["ZELVO_CONF_DIR"] + "\n").encode(),
                         run("printappdir.exe", exe=copy, argv0="w/zelvo-worker.exe", cwd=d, env=env).stdout)

if __name__ == "__main__":
    unittest.main()
