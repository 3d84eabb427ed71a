"""The upgrade gate and the install hand-off through zelvo-probe, run from a
copy of the installation made here (so that its owner can change), with
private temporary, home and desktop configuration folders. The reinstall
script is a test script that records what it was given, where it runs and
what its argument opens there."""
import glob
import os
import re
import shutil
import stat
import time
import unittest

from proberun import ProbeCase, PROBE

SOURCE = os.environ["ZELVO_SOURCE_DIR"]
RESOURCES = os.path.join(os.path.dirname(os.path.dirname(PROBE)), "Resources")

with open(os.path.join(SOURCE, "engine", "net", "api.h")) as f:
    OWN_VERSION = re.search(r'#define ZELVO_VERSION "([^"]+)"', f.read()).group(1)

SCRIPT = """#!/bin/sh
exec >/dev/null 2>&1
d=$(dirname "$0")
{
  echo "arg=$1"
  echo "dir=$d"
  echo "mode=$(stat -c %a "$d")"
  echo "list=$(ls "$d" | tr '\\n' ' ')"
  echo "cwd=$(pwd -P)"
  echo "read=$(cat "./$1" 2>/dev/null)"
} > "$RECORD.tmp"
mv "$RECORD.tmp" "$RECORD"
# held until the test lets it go (at most 5 minutes)
n=0
while [ ! -e "$RECORD.go" ] && [ $n -lt 3000 ]; do sleep 0.1; n=$((n+1)); done
echo done > "$RECORD.done"
"""

PLANTED = """#!/bin/sh
echo planted > "$RECORD.planted"
"""


class UpgradeCase(ProbeCase):
    def setUp(self):
        super().setUp()
        self.inst = os.path.join(self.base, "inst", "bin")
        os.makedirs(self.inst)
        os.symlink(RESOURCES, os.path.join(self.base, "inst", "Resources"))
        self.exe = os.path.join(self.inst, "zelvo-probe")
        shutil.copy2(PROBE, self.exe)
        self.logs = os.path.join(self.base, "logs")
        self.tmp = os.path.join(self.base, "tmp")
        self.sync = os.path.join(self.base, "sync")
        for d in (self.logs, self.tmp, self.sync):
            os.makedirs(d, exist_ok=True)
        os.chmod(self.logs, 0o700)
        self.record = os.path.join(self.base, "record")
        self.env.update(TMPDIR=self.tmp, XDG_CONFIG_HOME=os.path.join(self.base, "config"), RECORD=self.record,
                        OVERRIDE_sharedfolder=self.sync)
        self.addCleanup(self.wait_script)

    def wait_script(self):
        """A started script ends before the test's folder goes."""
        if os.path.exists(self.record):
            self.release_script()
            self.wait_for(self.record + ".done", 120)

    def release_script(self):
        open(self.record + ".go", "w").close()

    @staticmethod
    def wait_for(path, seconds):
        end = time.monotonic() + seconds
        while not os.path.exists(path) and time.monotonic() < end:
            time.sleep(0.05)
        return os.path.exists(path)

    def run_copy(self, *args, **env):
        e = dict(self.env, **env)
        r = self.probe(*args, env=e, exe=self.exe)
        self.assertEqual(0, r.returncode, r.stderr[-2000:])
        return r.stdout.strip(), r.stderr

    def package(self, version="1.4.0"):
        path = os.path.join(self.logs, version + "-latest.tar.gz")
        with open(path, "w") as f:
            f.write("package")
        return path

    def possible(self, latest, **env):
        out, err = self.run_copy("gui-upgrade", "possible", OVERRIDE_latestversion=latest, **env)
        return int(out.split("=")[1]), err


class UpgradeGateTest(UpgradeCase):
    def test_possible_by_version_package_and_force_file(self):
        force = os.path.join(self.logs, "zelvo-force-upgrade")
        cases = [
            # latestversion, package present, force file, answer
            ("", True, True, 0),
            ("1.4.0", False, False, 0),
            ("1.4.0", True, False, 1),
            ("1.4.0", True, True, 2),
            ("1.2.0", True, False, 0),
            ("1.2.0", True, True, 2),
            (OWN_VERSION, True, False, 0),
            (OWN_VERSION, True, True, 2),
            ("1.2.0", False, True, 0),
            # A version the comparison cannot read is also no name for a
            # package file: never, forced or not.
            ("x:1.0", True, False, 0),
            ("x:1.0", True, True, 0),
        ]
        for latest, pkg, forced, want in cases:
            with self.subTest(latest=latest, pkg=pkg, forced=forced):
                for f in glob.glob(os.path.join(self.logs, "*tar.gz")) + [force]:
                    if os.path.exists(f):
                        os.unlink(f)
                if pkg:
                    self.package(latest)
                if forced:
                    open(force, "w").close()
                self.assertEqual(want, self.possible(latest)[0])

    def test_force_file_counts_only_in_the_log_folder(self):
        self.package("1.2.0")
        for d in (self.tmp, self.base):
            open(os.path.join(d, "zelvo-force-upgrade"), "w").close()
        self.assertEqual(0, self.possible("1.2.0")[0])

    def test_installation_of_another_user_never_upgrades(self):
        if os.geteuid() != 0:
            self.skipTest("not root: cannot give the installation to another user")
        self.package("1.4.0")
        open(os.path.join(self.logs, "zelvo-force-upgrade"), "w").close()
        os.chown(self.inst, 65534, 65534)
        answer, err = self.possible("1.4.0")
        self.assertEqual(0, answer)
        self.assertIn("current uid 0 owner uid 65534 installdir %s" % self.inst, err)
        self.assertIn("Current user doesn't own Zelvo.app, abort upgrade.", err)


class HandOffTest(UpgradeCase):
    def setUp(self):
        super().setUp()
        for name, text, mode in (("reinstall_apple.sh", SCRIPT, 0o755), ("helper.txt", "help\n", 0o644)):
            p = os.path.join(self.inst, name)
            with open(p, "w") as f:
                f.write(text)
            os.chmod(p, mode)
        self.env.update(OVERRIDE_latestversion="1.4.0", OVERRIDE_reinstallhelpercmds="reinstall_apple.sh;;helper.txt")

    def recorded(self):
        self.assertTrue(self.wait_for(self.record, 120), "the script did not start within 120 s")
        with open(self.record) as f:
            return dict(line.split("=", 1) for line in f.read().splitlines())

    def stashes(self):
        return glob.glob(os.path.join(self.base, "conf", "*.stash"))

    def handoffs(self):
        return glob.glob(os.path.join(self.tmp, "zelvo-handoff-*"))

    def test_install_runs_the_script_from_a_private_folder(self):
        self.package()
        # Planted in advance under the names the hand-off uses.
        planted = os.path.join(self.tmp, "reinstall_apple.sh")
        with open(planted, "w") as f:
            f.write(PLANTED)
        os.chmod(planted, 0o777)
        os.symlink(os.path.join(self.base, "elsewhere"), os.path.join(self.tmp, "1.4.0-latest.tar.gz"))
        # The script is held until released below: a call that waited for
        # it would never return.
        out, _ = self.run_copy("gui-upgrade", "install")
        self.assertEqual("result=0", out)
        rec = self.recorded()
        self.assertFalse(os.path.exists(self.record + ".done"), "the call does not wait for the script")
        self.assertEqual("1.4.0-latest.tar.gz", rec["arg"])
        self.assertEqual(os.path.dirname(rec["dir"]), self.tmp)
        self.assertTrue(os.path.basename(rec["dir"]).startswith("zelvo-handoff-"), rec["dir"])
        self.assertEqual("700", rec["mode"])
        self.assertEqual(["1.4.0-latest.tar.gz", "helper.txt", "reinstall_apple.sh"], sorted(rec["list"].split()))
        self.assertEqual(1, len(self.stashes()))
        with open(os.path.join(rec["dir"], "1.4.0-latest.tar.gz")) as f:
            self.assertEqual("package", f.read())
        # It runs in its folder, where the bare name it is given opens.
        self.assertEqual(os.path.realpath(rec["dir"]), rec["cwd"])
        self.assertEqual("package", rec["read"])
        self.assertEqual(0o755, stat.S_IMODE(os.stat(os.path.join(rec["dir"], "reinstall_apple.sh")).st_mode))
        self.release_script()
        self.assertTrue(self.wait_for(self.record + ".done", 120), "the released script did not end within 120 s")
        self.assertFalse(os.path.exists(self.record + ".planted"))
        self.assertFalse(os.path.exists(os.path.join(self.base, "elsewhere")))

    def test_uninstall_removes_login_item_and_bookmark_first(self):
        # The login item resolves only to an existing tray program.
        tray = os.path.join(self.inst, "zelvo-taskbar.exe")
        open(tray, "w").close()
        os.chmod(tray, 0o755)
        self.assertEqual("result=0", self.run_copy("gui-autostart", "enable")[0])
        self.run_copy("gui-favourite")
        entry = os.path.join(self.base, "config", "autostart", "zelvo.desktop")
        bookmarks = os.path.join(self.base, "config", "gtk-3.0", "bookmarks")
        self.assertTrue(os.path.exists(entry))
        with open(bookmarks) as f:
            self.assertIn(self.sync, f.read())
        out, _ = self.run_copy("gui-upgrade", "uninstall")
        self.assertEqual("result=0", out)
        rec = self.recorded()
        self.assertEqual("-", rec["arg"])
        self.assertEqual(os.path.realpath(rec["dir"]), rec["cwd"])
        self.assertFalse(os.path.exists(entry))
        with open(bookmarks) as f:
            self.assertNotIn(self.sync, f.read())

    def test_failures_stop_before_the_script(self):
        with self.subTest("no package: after the export"):
            out, _ = self.run_copy("gui-upgrade", "install")
            self.assertEqual("result=1 reason=missing file=" + os.path.join(self.logs, "1.4.0-latest.tar.gz"), out)
            self.assertEqual(1, len(self.stashes()))
        time.sleep(1.1)  # a stash is named by its second
        with self.subTest("a helper file missing: before the export"):
            self.package()
            out, _ = self.run_copy("gui-upgrade", "install", OVERRIDE_reinstallhelpercmds="reinstall_apple.sh;missing.txt")
            self.assertEqual("result=1 reason=missing file=" + os.path.join(self.inst, "missing.txt"), out)
            self.assertEqual(1, len(self.stashes()))
        time.sleep(0.5)
        self.assertFalse(os.path.exists(self.record))
        self.assertEqual([], self.handoffs(), "a failed hand-off leaves no folder")

    def test_a_failure_says_why_and_which_file(self):
        # What the user is told: the cause, and the installation's file it
        # concerns (never the private copy, which is gone).
        self.package()
        os.mkdir(os.path.join(self.inst, "folder"))
        plain = os.path.join(self.inst, "plain.sh")
        with open(plain, "w") as f:
            f.write(SCRIPT)
        os.chmod(plain, 0o644)
        cases = (
            # what, install or uninstall, options, reason, file
            ("a helper that is a folder", "install", {"OVERRIDE_reinstallhelpercmds": "reinstall_apple.sh;folder"},
             "unreadable", os.path.join(self.inst, "folder")),
            ("a script without its execute bits", "uninstall",
             {"OVERRIDE_reinstallcmd": "plain.sh", "OVERRIDE_reinstallhelpercmds": "plain.sh"},
             "not-runnable", plain),
            ("a script name that leaves the folder", "uninstall", {"OVERRIDE_reinstallcmd": "../x.sh"}, "other", ""),
        )
        for what, command, env, reason, path in cases:
            with self.subTest(what):
                out, _ = self.run_copy("gui-upgrade", command, **env)
                self.assertEqual(f"result=1 reason={reason} file={path}", out)
        self.assertFalse(os.path.exists(self.record))
        self.assertEqual([], self.handoffs(), "a failed hand-off leaves no folder")


if __name__ == "__main__":
    unittest.main()
