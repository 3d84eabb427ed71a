"""The facade's desktop operations through zelvo-probe: the login item, the
sidebar bookmark, overlays by system version and the command that shows a
file's folder, on HOME and XDG_CONFIG_HOME of the test's own."""
import os
import shutil
import subprocess
import unittest

from proberun import ProbeCase, PROBE


class DesktopTest(ProbeCase):
    def setUp(self):
        super().setUp()
        self.config = os.path.join(self.base, "config")
        self.env["XDG_CONFIG_HOME"] = self.config
        info = dict(l.split("=", 1) for l in self.ok("init").splitlines())
        self.sync = os.path.join(self.base, "Sync Folder")
        os.makedirs(self.sync)
        self.assertEqual("result=0\n", self.ok("gui-pref", "set", "sharedfolder", self.sync))
        self.logs = os.path.join(self.base, "logs")

    def log(self):
        text = ""
        for name in os.listdir(self.logs):
            if name.endswith(".log"):
                with open(os.path.join(self.logs, name), errors="replace") as f:
                    text += f.read()
        return text

    def test_login_item_through_the_facade(self):
        for step, want in (("status", "result=0 enabled=0"), ("enable", "result=0"), ("status", "result=0 enabled=1"),
                           ("disable", "result=0"), ("status", "result=0 enabled=0")):
            self.assertEqual(want + "\n", self.ok("gui-autostart", step), step)
        # A file where the autostart folder belongs: the entry cannot be written.
        shutil.rmtree(os.path.join(self.config, "autostart"))
        with open(os.path.join(self.config, "autostart"), "w") as f:
            f.write("not a folder")
        self.assertEqual("result=1\n", self.ok("gui-autostart", "enable"))
        self.assertIn("autostart_enable(defaults, mp) failed", self.log())

    def test_bookmark_is_made_once(self):
        for _ in range(3):
            self.assertEqual("result=0\n", self.ok("gui-favourite"))
        with open(os.path.join(self.config, "gtk-3.0", "bookmarks")) as f:
            lines = f.read().splitlines()
        self.assertEqual(["file://" + self.sync.replace(" ", "%20") + " Zelvo"], lines)

    def test_overlays_by_version_start_no_program(self):
        files = "overlay badges: kept in the overlay files for a file-manager extension"
        for major, minor, want, text in ((10, 15, 0, files),
                                         (11, 0, 0, files),
                                         (10, 6, 0, "overlay not supported on 10.6"),
                                         (10, 8, 1, "overlay scripting addition is not available on this platform")):
            with self.subTest(version=(major, minor)):
                self.assertEqual("result=%d\n" % want, self.ok("gui-overlay", major, minor))
                self.assertIn(text, self.log())
        if not shutil.which("strace"):
            self.skipTest("no strace to count child processes")
        # LeakSanitizer cannot run under a tracer: off for this run in a sanitizer build.
        env = dict(self.env, ASAN_OPTIONS=(self.env.get("ASAN_OPTIONS", "") + ":detect_leaks=0").lstrip(":"))
        r = subprocess.run(["strace", "-f", "-qq", "-e", "trace=execve,fork,vfork", "-e", "signal=none",
                            PROBE, "gui-overlay", "10", "8"], env=env, capture_output=True, text=True)
        if "Operation not permitted" in r.stderr:
            self.skipTest("tracing not permitted")
        self.assertEqual("result=1\n", r.stdout)
        self.assertEqual(1, r.stderr.count("execve("), r.stderr)  # the probe itself, nothing else

    def test_reveal_command(self):
        rel = "sub/file.txt"
        full = os.path.join(self.sync, rel)
        size = len(full) + 200
        out = self.ok("gui-reveal", rel, "--size=%d" % size)
        self.assertEqual("result=0\nargv[0]=xdg-open\nargv[1]=%s\n" % os.path.dirname(full), out)
        self.assertEqual("result=1\n", self.ok("gui-reveal", rel, "--size=%d" % (size - 1)))
        self.assertIn("want %d bytes got %d" % (size, size - 1), self.log())


if __name__ == "__main__":
    unittest.main()
