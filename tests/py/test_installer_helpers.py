"""The installer helpers, run as root against a private root folder.

The test builds (zelvo-setup-helper-test, zelvo-installer-helper-test) put
<build>/helper-root in front of every system folder they change and of the
service manager, and start <build>/helper-root/authorize instead of pkexec.
Each test lays that root out afresh: the authorizer and a systemctl stub
that records its calls (tests/installer/). The installed forms are run only
where polkit cannot answer.
"""
import os
import re
import shutil
import stat
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ET

BUILD = os.environ.get("ZELVO_BUILD_DIR", "")
SOURCE_DIR = os.environ.get("ZELVO_SOURCE_DIR", "")
TMP = os.environ.get("ZELVO_TEST_TMP", "")
BIN = os.path.join(BUILD, "bin")
ROOT = os.path.join(BUILD, "helper-root")
STUBS = os.path.join(SOURCE_DIR, "tests/installer")
BUILD_SOURCE = os.path.join(BUILD, "Resources/ZelvoOverlays")

UNIT_DIR = ROOT + "/etc/systemd/system"
UNITS = ("invalid.zelvo.watch.service", "invalid.zelvo.legacy.watch.service")

SETUP = "zelvo-setup-helper"
INSTALLER = "zelvo-installer-helper"
HELPERS = (SETUP, INSTALLER)
NOBODY = 65534


def read(path):
    with open(path) as f:
        return f.read()


# The version marker's version: the engine's own.
VERSION = re.search(r'#define ZELVO_VERSION "([^"]+)"', read(os.path.join(SOURCE_DIR, "engine/net/api.h"))).group(1)
PARENT = ROOT + "/usr/local/share/zelvo/overlays"
ADDITION = PARENT + "/ZelvoOverlays"
MARKER = ADDITION + "/Contents/v" + VERSION


def tree(root):
    """Every entry below root: relative path -> (kind, mode, content or link target)."""
    out = {}
    if not os.path.lexists(root):
        return None
    for dirpath, dirs, files in os.walk(root):
        for name in dirs + files:
            p = os.path.join(dirpath, name)
            st = os.lstat(p)
            rel = os.path.relpath(p, root)
            if stat.S_ISLNK(st.st_mode):
                out[rel] = ("link", 0, os.readlink(p))
            elif stat.S_ISDIR(st.st_mode):
                out[rel] = ("dir", stat.S_IMODE(st.st_mode), None)
            else:
                with open(p, "rb") as f:
                    out[rel] = ("file", stat.S_IMODE(st.st_mode), f.read())
    return out


def commands(stderr):
    """The logged commands, in order: ([tool, word, ...], exit code)."""
    out, cur = [], None
    for line in stderr.splitlines():
        if line == "Running with privileges:":
            cur = []
            continue
        if cur is None:
            continue
        m = re.fullmatch(r"  \(exitcode: (-?\d+)\)", line)
        if m:
            out.append((cur, int(m.group(1))))
            cur = None
        elif line.startswith("  "):
            # The tool stands alone; each word after it ends with a blank.
            cur.append(line[2:-1] if cur and line.endswith(" ") else line[2:])
    return out


def overlay_steps(source):
    return [["/usr/bin/rm", "-rf", ADDITION], ["/usr/bin/mkdir", "-p", PARENT],
            ["/usr/bin/cp", "-r", source, ADDITION], ["/usr/bin/touch", MARKER]]


def unit_steps(unit):
    return [[ROOT + "/usr/bin/systemctl", "disable", "--now", unit], ["/usr/bin/rm", "-f", f"{UNIT_DIR}/{unit}"]]


def system_bus_present():
    return bool(os.environ.get("DBUS_SYSTEM_BUS_ADDRESS")) or any(
        os.path.exists(p) for p in ("/run/dbus/system_bus_socket", "/var/run/dbus/system_bus_socket"))


def unsafe_ancestor(path):
    """The first folder from path up to "/" that a user other than root could
    change (the helpers refuse to run below one), or None."""
    while True:
        st = os.lstat(path)
        if st.st_uid != 0 or (st.st_mode & 0o022 and not st.st_mode & stat.S_ISVTX):
            return path
        if path == "/":
            return None
        path = os.path.dirname(path)


@unittest.skipUnless(os.geteuid() == 0, "the helpers' privileged half runs as root only")
@unittest.skipIf(os.geteuid() == 0 and unsafe_ancestor(BIN),
                 f"the build tree lies below a folder others can change ({unsafe_ancestor(BIN)}): "
                 "the helpers refuse to run there")
class HelperTest(unittest.TestCase):
    def setUp(self):
        self.reset_root()
        self.tmp = tempfile.mkdtemp(dir=TMP)
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)

    def reset_root(self):
        shutil.rmtree(ROOT, ignore_errors=True)
        os.makedirs(ROOT + "/usr/bin")
        os.makedirs(UNIT_DIR)
        shutil.copy(os.path.join(STUBS, "authorize"), ROOT + "/authorize")
        shutil.copy(os.path.join(STUBS, "systemctl"), ROOT + "/usr/bin/systemctl")
        for p in (ROOT + "/authorize", ROOT + "/usr/bin/systemctl"):
            os.chmod(p, 0o755)

    def run_helper(self, path, *args, env=None, cwd=None, user=None):
        if env is None:
            env = {k: v for k, v in os.environ.items() if k != "PKEXEC_UID"}
        kw = dict(user=user, group=user, extra_groups=[]) if user is not None else {}
        return subprocess.run([path, *args], env=env, cwd=cwd or self.tmp, capture_output=True, text=True,
                              timeout=60, **kw)

    def systemctl_calls(self):
        log = ROOT + "/systemctl.log"
        return read(log).splitlines() if os.path.exists(log) else []

    def install_stale(self):
        """An addition of an older release, with a file the new one lacks."""
        os.makedirs(ADDITION + "/Contents")
        open(ADDITION + "/Contents/v1.0.0", "w").close()
        open(ADDITION + "/stale", "w").close()

    def layout(self, source_files):
        """A copy of both test helpers in an install tree of their own:
        <tmp>/inst/bin/ and <tmp>/inst/Resources/ZelvoOverlays with
        `source_files` (relative path -> bytes; None: no source)."""
        inst = os.path.join(self.tmp, "inst")
        os.makedirs(inst + "/bin")
        os.chmod(inst, 0o755)
        for h in HELPERS:
            shutil.copy2(os.path.join(BIN, h + "-test"), inst + "/bin/" + h + "-test")
        os.makedirs(inst + "/Resources")
        if source_files is not None:
            os.makedirs(inst + "/Resources/ZelvoOverlays/Contents")
            for rel, data in source_files.items():
                p = os.path.join(inst, "Resources/ZelvoOverlays", rel)
                os.makedirs(os.path.dirname(p), exist_ok=True)
                with open(p, "wb") as f:
                    f.write(data)
        return inst

    def assert_installed(self, source, r):
        want = tree(source)
        want["Contents/v" + VERSION] = ("file", 0o644, b"")
        self.assertEqual(want, tree(ADDITION), r.stderr)


class Install(HelperTest):
    def test_setup_helper_copies_the_source_and_marks_it(self):
        rich = {"Contents/Info.plist": b"<plist/>\n", "Contents/Resources/overlay.bin": bytes(range(256))}
        for where in ("build tree", "install tree of its own"):
            with self.subTest(where=where):
                self.setUp()
                if where == "build tree":
                    helper, source = os.path.join(BIN, SETUP + "-test"), BUILD_SOURCE
                else:
                    inst = self.layout(rich)
                    helper, source = inst + "/bin/" + SETUP + "-test", inst + "/Resources/ZelvoOverlays"
                self.install_stale()
                r = self.run_helper(helper)
                self.assertEqual(0, r.returncode, r.stderr)
                self.assert_installed(source, r)
                self.assertEqual([(c, 0) for c in overlay_steps(source)], commands(r.stderr))
                self.assertEqual([], self.systemctl_calls())
                self.assertIn("Your permission is needed to enable icon overlays.", r.stderr)

    def test_installer_helper_removes_the_units_that_exist(self):
        # (unit files present before the run)
        for present in ((), UNITS[:1], UNITS[1:], UNITS):
            with self.subTest(present=present):
                self.setUp()
                for unit in present:
                    with open(f"{UNIT_DIR}/{unit}", "w") as f:
                        f.write("[Unit]\n")
                r = self.run_helper(os.path.join(BIN, INSTALLER + "-test"))
                self.assertEqual(0, r.returncode, r.stderr)
                self.assertEqual([f"disable --now {u}" for u in present], self.systemctl_calls())
                self.assertEqual([], os.listdir(UNIT_DIR))
                want = [s for u in present for s in unit_steps(u)] + overlay_steps(BUILD_SOURCE)
                self.assertEqual([(c, 0) for c in want], commands(r.stderr))
                self.assert_installed(BUILD_SOURCE, r)
                self.assertIn("Your permission is needed to install Zelvo.", r.stderr)


class Failures(HelperTest):
    def test_refused_authorization_runs_nothing(self):
        # (what the authorizer does: the number it exits with, or missing)
        for helper in HELPERS:
            for deny in ("126", "127", "missing"):
                with self.subTest(helper=helper, deny=deny):
                    self.setUp()
                    self.install_stale()
                    open(f"{UNIT_DIR}/{UNITS[0]}", "w").close()
                    if deny == "missing":
                        os.unlink(ROOT + "/authorize")
                    else:
                        with open(ROOT + "/deny", "w") as f:
                            f.write(deny)
                    before = tree(ROOT)
                    r = self.run_helper(os.path.join(BIN, helper + "-test"))
                    self.assertEqual(1, r.returncode, r.stderr)
                    self.assertIn("authref_get failed", r.stderr)
                    self.assertNotIn("Running with privileges:", r.stderr)
                    self.assertEqual(before, tree(ROOT))

    def test_missing_source_stops_before_the_marker(self):
        for helper in HELPERS:
            with self.subTest(helper=helper):
                self.setUp()
                inst = self.layout(None)
                self.install_stale()
                r = self.run_helper(inst + "/bin/" + helper + "-test")
                self.assertEqual(1, r.returncode, r.stderr)
                # The old addition's removal stays done; nothing was copied.
                self.assertFalse(os.path.lexists(ADDITION))
                self.assertTrue(os.path.isdir(PARENT))
                steps = commands(r.stderr)
                source = inst + "/Resources/ZelvoOverlays"
                self.assertEqual(overlay_steps(source)[:3], [c for c, _ in steps])
                self.assertEqual([0, 0], [code for _, code in steps[:2]])
                self.assertNotEqual(0, steps[2][1])

    def test_privileged_half_refuses_outside_its_conditions(self):
        def chmod(rel, mode):
            return lambda inst, h: os.chmod(os.path.join(inst, rel.format(h=h)), mode)

        def chown(rel):
            return lambda inst, h: os.lchown(os.path.join(inst, rel.format(h=h)), NOBODY, NOBODY)

        src = "Resources/ZelvoOverlays"
        refused = "refusing to run with privileges"
        # (case, how the helper is started, what is changed in a copied
        # install tree, the message expected)
        cases = [
            ("no PKEXEC_UID", "direct", None, refused),
            ("PKEXEC_UID not a number", "direct uid=abc", None, refused),
            ("PKEXEC_UID empty", "direct uid=", None, refused),
            ("user other than root", "nobody", None, refused),
            ("folder writable by others", "authorizer", chmod("bin", 0o777), refused),
            ("folder writable by others, sticky", "authorizer", chmod("bin", 0o1777), refused),
            ("folder writable by its group", "authorizer", chmod("bin", 0o775), refused),
            ("folder owned by a user", "authorizer", chown("bin"), refused),
            ("program writable by others", "authorizer", chmod("bin/{h}-test", 0o757), refused),
            ("program owned by a user", "authorizer", chown("bin/{h}-test"), refused),
            ("install root writable by others", "authorizer", chmod("", 0o777), refused),
            ("Resources writable by others", "authorizer", chmod("Resources", 0o777), refused),
            ("source writable by others", "authorizer", chmod(src, 0o777), refused),
            ("source entry writable by others", "authorizer", chmod(src + "/Contents/Info.plist", 0o666), refused),
            ("source entry owned by a user", "authorizer", chown(src + "/Contents"), refused),
            ("a word after the mode", "direct uid=0 extra", None, "usage"),
            ("another argument", "bogus", None, "usage"),
        ]
        for helper in HELPERS:
            for case, how, change, message in cases:
                with self.subTest(helper=helper, case=case):
                    self.setUp()
                    self.install_stale()
                    open(f"{UNIT_DIR}/{UNITS[0]}", "w").close()
                    inst = self.layout({"Contents/Info.plist": b"<plist/>\n"})
                    if change:
                        change(inst, helper)
                    before = tree(ROOT)
                    prog = inst + "/bin/" + helper + "-test"
                    env = {k: v for k, v in os.environ.items() if k != "PKEXEC_UID"}
                    if how == "authorizer":
                        r = self.run_helper(prog)
                    elif how == "nobody":
                        try:
                            r = self.run_helper(os.path.join(BIN, helper + "-test"), "--privileged",
                                                env=dict(env, PKEXEC_UID="0"), user=NOBODY, cwd="/")
                        except PermissionError:
                            self.skipTest("the build tree is closed to other users")
                    elif how == "bogus":
                        r = self.run_helper(prog, "--bogus")
                    else:
                        words = how.split()
                        if len(words) > 1:
                            env["PKEXEC_UID"] = words[1].split("=", 1)[1]
                        r = self.run_helper(prog, "--privileged", *words[2:], env=env)
                    self.assertEqual(1, r.returncode, r.stderr)
                    self.assertIn(message, r.stderr)
                    self.assertNotIn("Running with privileges:", r.stderr)
                    self.assertEqual(before, tree(ROOT))
                    self.assertEqual([], self.systemctl_calls())

    def test_planted_programs_and_source_are_never_used(self):
        # A folder any user can write, holding links to the helpers, programs
        # named as those a careless helper would look for beside itself or in
        # PATH, and an overlay source of its own.
        planted = os.path.join(self.tmp, "planted")
        os.makedirs(planted + "/bin")
        os.makedirs(planted + "/Resources/ZelvoOverlays/Contents")
        open(planted + "/Resources/ZelvoOverlays/Contents/planted", "w").close()
        names = ("fullsu.exe", "authorize", "systemctl", "pkexec", "rm", "cp", "mkdir", "touch")
        for name in names:
            p = f"{planted}/bin/{name}"
            with open(p, "w") as f:
                f.write(f"#!/bin/sh\n/usr/bin/touch {planted}/ran-{name}\n")
            os.chmod(p, 0o755)
        for d in ("", "/bin", "/Resources", "/Resources/ZelvoOverlays", "/Resources/ZelvoOverlays/Contents"):
            os.chmod(planted + d, 0o777)
        for helper in HELPERS:
            with self.subTest(helper=helper):
                self.reset_root()
                open(f"{UNIT_DIR}/{UNITS[0]}", "w").close()
                link = f"{planted}/bin/{helper}"
                if not os.path.lexists(link):
                    os.symlink(os.path.join(BIN, helper + "-test"), link)
                env = dict(os.environ, PATH=planted + "/bin:" + os.environ.get("PATH", "/usr/bin:/bin"))
                env.pop("PKEXEC_UID", None)
                r = self.run_helper(link, env=env, cwd=planted + "/bin")
                self.assertEqual(0, r.returncode, r.stderr)
                self.assertEqual([n for n in sorted(os.listdir(planted)) if n.startswith("ran-")], [])
                self.assert_installed(BUILD_SOURCE, r)
                self.assertEqual(["disable --now " + UNITS[0]] if helper == INSTALLER else [], self.systemctl_calls())
                self.assertNotIn(planted, r.stderr.replace(f"{planted}/bin/{helper}", ""))


class InstalledForm(unittest.TestCase):
    def test_installed_helpers_hold_no_test_root(self):
        for helper in HELPERS:
            with self.subTest(helper=helper):
                with open(os.path.join(BIN, helper), "rb") as f:
                    data = f.read()
                self.assertNotIn(ROOT.encode(), data)
                self.assertNotIn(b"helper-root", data)
                self.assertIn(b"/usr/bin/pkexec", data)

    @unittest.skipIf(system_bus_present(),
                     "a system bus is present: for root polkit would grant the action and the helper "
                     "would change the system's folders")
    def test_installed_helper_fails_where_polkit_cannot_answer(self):
        for helper in HELPERS:
            with self.subTest(helper=helper):
                r = subprocess.run([os.path.join(BIN, helper)], capture_output=True, text=True, timeout=60,
                                   env={k: v for k, v in os.environ.items() if k != "PKEXEC_UID"})
                self.assertEqual(1, r.returncode, r.stderr)
                self.assertIn("authref_get failed", r.stderr)
                self.assertNotIn("Running with privileges:", r.stderr)

    def test_policy_names_both_actions(self):
        policy = os.path.join(BUILD, "polkit/invalid.zelvo.helpers.policy")
        prefix = re.search(r"^CMAKE_INSTALL_PREFIX:PATH=(.*)$", read(os.path.join(BUILD, "CMakeCache.txt")), re.M).group(1)
        actions = {a.get("id"): a for a in ET.parse(policy).getroot().findall("action")}
        # (action, message, installed program)
        want = [("invalid.zelvo.copyosax", "Your permission is needed to enable icon overlays.", SETUP),
                ("invalid.zelvo.cleanv8", "Your permission is needed to install Zelvo.", INSTALLER)]
        self.assertEqual(sorted(a for a, _, _ in want), sorted(actions))
        for action, message, program in want:
            with self.subTest(action=action):
                a = actions[action]
                self.assertEqual(message, a.findtext("message"))
                self.assertEqual("auth_admin", a.findtext("defaults/allow_active"))
                paths = [n.text for n in a.findall("annotate") if n.get("key") == "org.freedesktop.policykit.exec.path"]
                self.assertEqual([f"{prefix}/bin/{program}"], paths)


class FileManagerHost(unittest.TestCase):
    def test_exits_at_once_with_0(self):
        r = subprocess.run([os.path.join(BIN, "zelvo-fshost")], capture_output=True, timeout=30)
        self.assertEqual((0, b"", b""), (r.returncode, r.stdout, r.stderr))


if __name__ == "__main__":
    unittest.main()
