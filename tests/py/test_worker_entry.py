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


def run(*args, exe=WORKER, argv0=None, cwd=None, env=None):
    return subprocess.run([argv0 or exe, *args], executable=exe, capture_output=True, cwd=cwd, env=env, timeout=30)


class Entry(unittest.TestCase):
    def test_invocations(self):
        # The program named as typed, without its folder; one line per program.
        listing = (r"usage: zelvo-worker\.exe PROGRAM \[ARGUMENT\]\.\.\.\n[^\n]*\n"
                   + "".join(rf"  {re.escape(n)} +\S[^\n]*\n" for n in NAMES) + r"  SHELL +\S[^\n]*\n")

        def unknown(typed, near):
            tail = f"did you mean `{near}`?" if near else "`zelvo-worker.exe --help` lists the programs"
            return re.escape(f"zelvo-worker.exe: unknown program `{typed}`; {tail}\n")

        # (arguments, exit status, standard output, standard error: whole-text patterns)
        cases = [
            ((), 2, "", listing),
            (("--help",), 0, listing, ""),
            (("-h",), 0, listing, ""),
            (("help",), 0, listing, ""),
            (("readshm",), 2, "", unknown("readshm", "readshm.exe")),
            (("ZELVO-WORKER.EXE",), 2, "", unknown("ZELVO-WORKER.EXE", "zelvo-worker.exe")),
            (("nosuch.exe", "--help"), 2, "", unknown("nosuch.exe", None)),
            (("SHELL", "ignored"), 0, r"cat <<'EOF' > buildlocal\.sh .*", ""),
        ]
        for args, status, out, err in cases:
            with self.subTest(args=args):
                r = run(*args, argv0="/some/where/zelvo-worker.exe")
                self.assertEqual(status, r.returncode, r.stderr)
                self.assertRegex(r.stdout.decode(), re.compile(f"^{out}$", re.S))
                self.assertRegex(r.stderr.decode(), re.compile(f"^{err}$", re.S))

    def test_each_program_answers_help_and_refuses_mistakes(self):
        d = tempfile.mkdtemp(dir=TMP)
        self.addCleanup(shutil.rmtree, d, ignore_errors=True)
        env = probe_env(d)
        takes = {"testupload.exe": ["FILE"], "uploadfile.exe": ["FILE"], "readshm.exe": ["out.json"],
                 "verify.exe": ["y"]}
        for name in NAMES:
            usage = f"usage: {name} [--OPTION VALUE]..."
            args = takes.get(name, [])
            # (arguments, exit status, the line that says what is wrong, or None for the help)
            cases = [
                (["--help"], 0, None),
                (["-h", "--nosuch"], 0, None),
                (["--nosuch", "1"], 2, "unknown option `--nosuch`"),
                (["-x"], 2, "unknown option `-x`"),
                (["--blurlogs"], 2, "option `--blurlogs` needs a value"),
                (["--blurlogs=0", *args, "extra"], 2, "unexpected argument `extra`"),
            ]
            if args:
                cases.append(([*args, "--blurlogs", "0"], 2, "option `--blurlogs` must come before the arguments"))
            if name in ("testupload.exe", "uploadfile.exe"):
                cases.append(([], 2, "missing FILE"))
            for argv, status, wrong in cases:
                with self.subTest(name=name, argv=argv):
                    r = run(name, *argv, argv0="zelvo-worker.exe", cwd=d, env=env)
                    self.assertEqual(status, r.returncode, r.stderr)
                    text = (r.stdout if wrong is None else r.stderr).decode()
                    self.assertEqual(1, text.count("usage:"), text)
                    if wrong is None:
                        self.assertTrue(text.startswith(usage), text)
                        self.assertEqual(b"", r.stderr)
                    else:
                        self.assertTrue(text.startswith(f"{name}: {wrong}\n{usage}"), text)
                        self.assertEqual(b"", r.stdout)
        # None of it touched a configuration or a log.
        self.assertEqual([], os.listdir(d))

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
            ("w/zelvo-worker.exe", "testupload.exe", ("missing.txt",), 1,
             "testupload.exe: no such file: `missing.txt`\n", "testupload.log"),
            ("w/zelvo-worker.exe", "printappdir.exe", (), 0, "", "printappdir.log"),
            ("zelvo-worker.exe", "uploadfile.exe", ("w",), 1, "uploadfile.exe: `w` is not a regular file\n",
             "uploadfile.log"),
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

TASKBAR = os.path.join(os.path.dirname(PROBE), "zelvo-taskbar.exe")


class OtherPrograms(unittest.TestCase):
    """The probe's and the tray program's command lines: help on standard
    output with 0, a mistake in one line on standard error with 2, all
    before any configuration, log or display is touched."""

    def run_table(self, exe, cases, env):
        for args, status, out, err in cases:
            with self.subTest(args=args):
                r = run(*args, exe=exe, env=env)
                self.assertEqual(status, r.returncode, r.stderr[-2000:])
                self.assertRegex(r.stdout.decode(), re.compile(f"^{out}$", re.S))
                self.assertRegex(r.stderr.decode(), re.compile(f"^{err}$", re.S))

    def private_env(self):
        d = tempfile.mkdtemp(dir=TMP)
        self.addCleanup(shutil.rmtree, d, ignore_errors=True)
        # No display at all: the answers must not need one.
        env = {k: v for k, v in probe_env(d).items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        return d, env

    def test_probe(self):
        d, env = self.private_env()
        usage = r"usage: zelvo-probe COMMAND ARGS\.\.\.\ncommands:\n(  \S+[^\n]*\n){50,}"
        unknown = r"zelvo-probe: unknown command `{}`; `zelvo-probe --help` lists the commands\n"
        # (arguments, exit status, standard output, standard error: whole-text patterns)
        cases = [
            (("--help",), 0, usage, ""),
            (("-h",), 0, usage, ""),
            (("help",), 0, usage, ""),
            ((), 2, "", usage),
            (("nosuch",), 2, "", unknown.format("nosuch")),
            (("--nosuch", "init"), 2, "", unknown.format("--nosuch")),
        ]
        self.run_table(PROBE, cases, env)
        # Answered before the log starts.
        self.assertEqual([], os.listdir(d))
        self.run_table(PROBE, [(("gui-login",), 2, "", r"usage: zelvo-probe gui-login USER \(password on stdin\)\n")],
                       env)

    @unittest.skipUnless(os.access(TASKBAR, os.X_OK), "the tray program is not built")
    def test_taskbar(self):
        d, env = self.private_env()
        usage = r"usage: zelvo-taskbar\.exe \[--OPTION VALUE\]\.\.\.\n.*--version.*"
        version = r"zelvo-taskbar\.exe \d+\.\d+\.\d+\n"

        def wrong(what):
            return re.escape(f"zelvo-taskbar.exe: {what}; `zelvo-taskbar.exe --help` lists the options\n")

        cases = [
            (("--help",), 0, usage, ""),
            (("-h", "--nosuch"), 0, usage, ""),
            (("--debug=1", "--help"), 0, usage, ""),
            (("--version",), 0, version, ""),
            (("--nosuch",), 2, "", wrong("unknown option `--nosuch`")),
            (("--DEBUG=1",), 2, "", wrong("unknown option `--DEBUG`")),
            (("-x",), 2, "", wrong("unknown option `-x`")),
            (("--blurlogs=0", "extra"), 2, "", wrong("unexpected argument `extra`")),
            (("--debug=1", "--blurlogs"), 2, "", wrong("option `--blurlogs` needs a value")),
        ]
        self.run_table(TASKBAR, cases, env)
        self.assertEqual([], os.listdir(d))


if __name__ == "__main__":
    unittest.main()
