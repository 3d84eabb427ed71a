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

from proberun import PROBE, TMP

WORKER = os.path.join(os.path.dirname(PROBE), "zelvo-worker.exe")
NAMES = ["buildlocal.exe", "encfname.exe", "testupload.exe", "printappdir.exe", "updateremote.exe",
         "zelvo-refresh.exe", "uploadfile.exe", "decfname.exe", "readshm.exe", "verify.exe", "dumplocal.exe",
         "rebuildremote.exe", "zelvo-worker.exe", "dumpremote.exe", "testcheck.exe", "zelvo-thumbnailmaker.exe"]
USAGE = "USAGE: zelvo-worker.exe EXEFILE ARGV ...\n" + "".join(n + "\n" for n in NAMES) + "\n"


def run(*args, exe=WORKER, argv0=None, cwd=None):
    return subprocess.run([argv0 or exe, *args], executable=exe, capture_output=True, cwd=cwd, timeout=30)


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
        copy = os.path.join(d, "w", "zelvo-worker.exe")
        # (program path as given, sub-program, what the stub names)
        cases = [
            ("w/zelvo-worker.exe", "printappdir.exe", "w/printappdir.exe"),
            ("w/zelvo-worker.exe", "verify.exe", "w/verify.exe"),
            ("zelvo-worker.exe", "testcheck.exe", "testcheck.exe"),
        ]
        for argv0, name, shown in cases:
            with self.subTest(argv0=argv0, name=name):
                r = run(name, "one more", exe=copy, argv0=argv0, cwd=d)
                self.assertEqual(1, r.returncode)
                self.assertEqual(f"{shown} is not built yet\n".encode(), r.stderr)
                self.assertEqual(b"", r.stdout)


if __name__ == "__main__":
    unittest.main()
