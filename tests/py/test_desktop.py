"""The desktop-session touch points through zelvo-probe: overlay.todo in an
unwritable log directory, the sync folder icon through a stand-in `gio`, the
login item as an XDG autostart entry and the sidebar favourite as a GTK
bookmark. Every test has its own HOME and XDG_CONFIG_HOME."""
import os
import shutil
import stat
import struct
import subprocess
import sys
import time
import unittest
import urllib.parse
import zlib

from proberun import NOBODY, PROBE, ProbeCase, run_probe, unprivileged_probe

BIN = os.path.dirname(PROBE)
RESOURCES = os.path.realpath(os.path.join(BIN, "..", "Resources"))
ICON = os.path.join(RESOURCES, "zelvo-folder.png")
TRAY = os.path.join(BIN, "zelvo-taskbar.exe")


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def words(text):
    return dict(w.split("=", 1) for w in text.split())


def file_uri(path):
    # Python's own encoder: unreserved bytes and "/" stay, upper-case escapes.
    return "file://" + urllib.parse.quote(path, safe="/")


class DesktopCase(ProbeCase):
    UNPRIVILEGED = True

    def setUp(self):
        super().setUp()
        self.home = os.path.join(self.base, "home")
        self.config = os.path.join(self.base, "config")
        self.logs = self.env["ZELVO_LOG_DIR"]
        os.mkdir(self.home)
        self.env.update(HOME=self.home, XDG_CONFIG_HOME=self.config)

    def tearDown(self):
        # Folders a test closed open again, so that the directory can go.
        for root, dirs, _ in os.walk(self.base):
            for d in dirs:
                os.chmod(os.path.join(root, d), 0o755)

    def probe(self, *args, exe=None, env=None, prefix=()):
        """Runs the probe; its words and its standard error (the log lines)."""
        exe = exe or (unprivileged_probe() if prefix == NOBODY else PROBE)
        r = run_probe(*args, exe=exe, env=env or self.env, prefix=prefix, text=False)
        self.assertEqual(0, r.returncode, r.stderr)
        return words(r.stdout.decode()), r.stderr.decode(errors="replace")

    def without_write_rights(self, folder):
        """A command prefix under which folder cannot be written: the
        unprivileged user for root (whom permissions do not stop), else a
        read-only folder. Skips the test, saying why, when neither is possible."""
        if os.geteuid() != 0:
            os.chmod(folder, 0o555)
            return ()
        for root, dirs, files in os.walk(self.base):
            os.chmod(root, 0o755)
        return self.drop_rights()


class OverlayTodoTest(DesktopCase):
    def test_unwritable_log_directory_keeps_the_previous_list(self):
        os.mkdir(self.logs)
        todo = os.path.join(self.logs, "overlay.todo")
        with open(todo, "w") as f:
            f.write("old\n")
        os.chmod(todo, 0o644)
        prefix = self.without_write_rights(self.logs)
        w, _ = self.probe("overlay-todo", "a", "b", prefix=prefix)
        self.assertEqual("1", w["result"])
        with open(todo) as f:
            self.assertEqual("old\n", f.read())


STAND_IN_GIO = """#!/bin/sh
# Records its arguments, NUL-separated, then does what FAKE_GIO says.
printf '%s\\0' "$@" > "$FAKE_GIO_RECORD"
case "$FAKE_GIO" in
  fail) echo "gio: not today" >&2; exit 1 ;;
  hang) sleep 600 & echo $! > "$FAKE_GIO_RECORD.child"; wait ;;
esac
exit 0
"""


class FolderIconTest(DesktopCase):
    def setUp(self):
        super().setUp()
        self.fakebin = os.path.join(self.base, "fakebin")
        os.mkdir(self.fakebin)
        gio = os.path.join(self.fakebin, "gio")
        with open(gio, "w") as f:
            f.write(STAND_IN_GIO)
        os.chmod(gio, 0o755)
        self.record = os.path.join(self.base, "gio-args")
        self.env.update(PATH=self.fakebin + ":" + os.environ["PATH"], FAKE_GIO_RECORD=self.record)

    def recorded(self):
        with open(self.record, "rb") as f:
            return f.read().split(b"\0")[:-1]

    def test_gio_gets_the_exact_argument_vector(self):
        for name in ("Zelvo", 'my "sync" $HOME folder'):
            with self.subTest(name=name):
                folder = os.path.join(self.base, name)
                os.mkdir(folder)
                w, log = self.probe("folder-icon", folder)
                self.assertEqual("0", w["result"], log)
                self.assertEqual([b"set", b"-t", b"string", folder.encode(), b"metadata::custom-icon",
                                  file_uri(ICON).encode()], self.recorded())
                self.assertNotIn("setIcon", log)

    @staticmethod
    def ended(pid):
        for _ in range(3000):
            try:
                with open("/proc/%d/stat" % pid) as f:
                    if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                        return True
            except FileNotFoundError:
                return True
            time.sleep(0.02)
        return False

    def test_gio_failures_cost_only_the_icon(self):
        folder = os.path.join(self.base, "sync")
        os.mkdir(folder)
        emptybin = os.path.join(self.base, "emptybin")
        os.mkdir(emptybin)
        # The log line names the path taken: a hanging gio is stopped by the
        # time-out, not waited for.
        cases = [
            ("exits 1", {"FAKE_GIO": "fail"}, "gio exited with status 1: gio: not today"),
            ("hangs, stopped after 5 s", {"FAKE_GIO": "hang"}, "gio did not finish within 5 s and was stopped"),
            ("not on PATH", {"PATH": emptybin}, "gio: cannot start it"),
        ]
        for what, extra, why in cases:
            with self.subTest(what):
                start = time.monotonic()
                w, log = self.probe("folder-icon", folder, env=dict(self.env, **extra))
                took = time.monotonic() - start
                self.assertEqual("0", w["result"])
                self.assertIn("setIcon for `%s` failed" % folder, log)
                self.assertIn(why, log)
                if extra.get("FAKE_GIO") == "hang":
                    self.assertGreaterEqual(took, 4.5)
                    with open(self.record + ".child") as f:
                        child = int(f.read())
                    # The kill reaches what gio started, too.
                    self.assertTrue(self.ended(child), "pid %d still runs" % child)

    def test_missing_or_relative_folder_runs_no_gio(self):
        w, log = self.probe("folder-icon", os.path.join(self.base, "missing"))
        self.assertEqual("0", w["result"])
        self.assertIn("iconimg(0) or overlayimg(1) not defined", log)
        w, log = self.probe("folder-icon", "relative/folder")
        self.assertEqual("1", w["result"])
        self.assertFalse(os.path.exists(self.record))

    def test_shipped_image_is_a_128_pixel_png_with_transparency(self):
        with open(ICON, "rb") as f:
            png = f.read()
        self.assertEqual(b"\x89PNG\r\n\x1a\n", png[:8])
        self.assertEqual(b"IHDR", png[12:16])
        width, height, depth, colour = struct.unpack(">IIBB", png[16:26])
        self.assertEqual((128, 128, 8, 6), (width, height, depth, colour))  # 6: RGBA
        # Decoded independently: the corner is transparent, the centre is not.
        data, pos = b"", 8
        while pos < len(png):
            n, kind = struct.unpack(">I4s", png[pos:pos + 8])
            if kind == b"IDAT":
                data += png[pos + 8:pos + 8 + n]
            pos += 12 + n
        rows = zlib.decompress(data)
        self.assertEqual(128 * (1 + 128 * 4), len(rows))

        def alpha(x, y):
            row = rows[y * (1 + 512):(y + 1) * (1 + 512)]
            self.assertEqual(0, row[0])  # no filter
            return row[1 + 4 * x + 3]
        self.assertEqual(0, alpha(0, 0))
        self.assertEqual(255, alpha(64, 64))

    def test_real_gio_stores_the_icon_where_the_metadata_store_works(self):
        gio = shutil.which("gio", path=os.environ["PATH"])
        if not gio:
            self.skipTest("gio is not installed (libglib2.0-bin)")
        folder = os.path.join(self.base, "real")
        os.mkdir(folder)
        env = dict(self.env, PATH=os.environ["PATH"])
        check = subprocess.run([gio, "set", "-t", "string", folder, "metadata::zelvo-check", "x"],
                               capture_output=True, env=env)
        if check.returncode != 0:
            self.skipTest("GIO metadata store not available (needs a session bus with gvfs): %s"
                          % check.stderr.decode().strip())
        w, log = self.probe("folder-icon", folder, env=env)
        self.assertEqual("0", w["result"], log)
        info = subprocess.run([gio, "info", "-a", "metadata::custom-icon", folder], capture_output=True,
                              text=True, env=env)
        self.assertIn(file_uri(ICON), info.stdout)


def exec_program(entry_text):
    """The program of an autostart entry, read as a desktop environment does:
    the value's escapes, then the quoting, whose rules are the POSIX shell's
    double quotes (so a shell splits it), then %% -> %."""
    for line in entry_text.splitlines():
        if line.startswith("Exec="):
            value = line[5:]
            out, i = "", 0
            while i < len(value):
                if value[i] == "\\" and i + 1 < len(value):
                    out += {"s": " ", "n": "\n", "t": "\t", "r": "\r", "\\": "\\"}.get(value[i + 1],
                                                                                   value[i:i + 2])
                    i += 2
                else:
                    out += value[i]
                    i += 1
            first = subprocess.run(["sh", "-c", 'eval "set -- $1"; printf %s "$1"', "sh", out],
                                   capture_output=True, check=True).stdout.decode()
            return first.replace("%%", "%")
    return None


class AutostartTest(DesktopCase):
    def setUp(self):
        super().setUp()
        self.autostart = os.path.join(self.config, "autostart")

    def entries(self):
        return sorted(os.listdir(self.autostart)) if os.path.isdir(self.autostart) else []

    def add_entry(self, name, text):
        os.makedirs(self.autostart, exist_ok=True)
        with open(os.path.join(self.autostart, name), "w") as f:
            f.write(text)

    def status(self, exe=PROBE):
        w, log = self.probe("autostart", "status", exe=exe)
        self.assertEqual("0", w["result"], log)
        return int(w["enabled"])

    def test_enable_status_disable(self):
        self.assertEqual(0, self.status())
        for _ in range(2):
            w, log = self.probe("autostart", "enable")
            self.assertEqual("0", w["result"], log)
            self.assertEqual(["zelvo.desktop"], self.entries())
        entry = os.path.join(self.autostart, "zelvo.desktop")
        self.assertEqual(0o600, mode(entry))
        self.assertEqual(0o700, mode(self.autostart))
        with open(entry) as f:
            text = f.read()
        self.assertEqual("[Desktop Entry]\nType=Application\nName=Zelvo\nExec=\"%s\"\n"
                         "X-GNOME-Autostart-enabled=true\n" % TRAY, text)
        self.assertEqual(1, self.status())
        w, _ = self.probe("autostart", "disable")
        self.assertEqual("0", w["result"])
        self.assertEqual([], self.entries())
        self.assertEqual(0, self.status())

    def test_copy_in_an_odd_folder_writes_its_own_tray_path(self):
        odd = os.path.join(self.base, "odd $dir %x\\y")
        os.mkdir(odd)
        copy = os.path.join(odd, "zelvo-probe")
        shutil.copy(PROBE, copy)
        w, log = self.probe("autostart", "enable", exe=copy)
        self.assertEqual("0", w["result"], log)
        with open(os.path.join(self.autostart, "zelvo.desktop")) as f:
            text = f.read()
        escaped = odd.replace("odd $dir %x\\y", "odd \\\\$dir %%x\\\\\\\\y")
        self.assertIn('Exec="%s/zelvo-taskbar.exe"\n' % escaped, text)
        self.assertEqual(os.path.join(odd, "zelvo-taskbar.exe"), exec_program(text))
        self.assertEqual(1, self.status(exe=copy))
        self.assertEqual(0, self.status())

        # An entry naming the same tray file through a linked folder is ours too.
        with open(os.path.join(odd, "zelvo-taskbar.exe"), "w") as f:
            f.write("#!/bin/sh\n")
        link = os.path.join(self.base, "link")
        os.symlink(odd, link)
        self.add_entry("linked.desktop", "[Desktop Entry]\nExec=%s/zelvo-taskbar.exe\n" % link)
        self.probe("autostart", "disable", exe=copy)
        self.assertEqual([], self.entries())

    def test_disable_removes_every_entry_of_the_tray_and_nothing_else(self):
        self.add_entry("other.desktop", "[Desktop Entry]\nName=Old\nExec=%s --hidden\n" % TRAY)
        self.add_entry("missing.desktop",
                       "[Desktop Entry]\nExec=\"%s/zelvo-taskbar.exe\"\n" % os.path.join(self.base, "gone"))
        self.add_entry("unrelated.desktop", "[Desktop Entry]\nExec=/usr/bin/true\n")
        self.assertEqual(1, self.status())
        self.probe("autostart", "disable")
        self.assertEqual(["missing.desktop", "unrelated.desktop"], self.entries())
        self.assertEqual(0, self.status())

    def test_which_entries_count_as_enabled(self):
        cases = [
            ("plain", "[Desktop Entry]\nExec=\"%s\"\n", 1),
            ("blanks around =, comments", "# note\n[Desktop Entry]\nExec = \"%s\" --x\n", 1),
            ("hidden", "[Desktop Entry]\nExec=\"%s\"\nHidden=true\n", 0),
            ("switched off", "[Desktop Entry]\nExec=%s\nX-GNOME-Autostart-enabled=false\n", 0),
            ("localised key only", "[Desktop Entry]\nExec[de]=%s\nExec=/usr/bin/true\n", 0),
            ("other group", "[Desktop Action x]\nExec=%s\n[Desktop Entry]\nExec=/usr/bin/true\n", 0),
            ("not a .desktop file", "[Desktop Entry]\nExec=%s\n", 0),
            ("quote left open", "[Desktop Entry]\nExec=\"%s\n", 0),
        ]
        for what, text, want in cases:
            with self.subTest(what):
                shutil.rmtree(self.autostart, ignore_errors=True)
                name = "entry.txt" if what == "not a .desktop file" else "entry.desktop"
                self.add_entry(name, text % TRAY)
                self.assertEqual(want, self.status())
        shutil.rmtree(self.autostart)
        # Above 64 KiB it is no autostart entry of ours.
        self.add_entry("big.desktop", "[Desktop Entry]\nExec=%s\n" % TRAY + "#" * 70000 + "\n")
        self.assertEqual(0, self.status())

    def test_unwritable_autostart_folder(self):
        os.makedirs(self.autostart)
        prefix = self.without_write_rights(self.autostart)
        w, log = self.probe("autostart", "enable", prefix=prefix)
        self.assertEqual("1", w["result"])
        self.assertIn("cannot create a temporary file beside", log)
        self.assertEqual([], self.entries())


FOREIGN = "sftp://files.example.org/srv Server\nfile:///home/u/Music Music\n"


class FavouriteTest(DesktopCase):
    def setUp(self):
        super().setUp()
        self.bookmarks = os.path.join(self.config, "gtk-3.0", "bookmarks")

    def write(self, text):
        os.makedirs(os.path.dirname(self.bookmarks), exist_ok=True)
        with open(self.bookmarks, "wb") as f:
            f.write(text.encode())

    def read(self):
        with open(self.bookmarks, "rb") as f:
            return f.read().decode()

    def exists(self, path):
        w, _ = self.probe("favourite", "exists", path)
        return int(w["exists"])

    def test_bookmark_lines(self):
        mine = "file:///data/My%20Sync Zelvo\n"
        unchanged = None
        cases = [
            # what, starting lines after FOREIGN, command, result, lines after FOREIGN, exists afterwards
            ("make appends, encoded", "", ["make", "/data/My Sync", "Zelvo"], "0", mine, ("/data/My Sync", 1)),
            ("make under another name leaves one line", mine, ["make", "/data/My Sync", "Work"], "0",
             "file:///data/My%20Sync Work\n", ("/data/My Sync", 1)),
            ("remove with a trailing / matches nothing", mine, ["remove", "/data/My Sync/"], "0", unchanged,
             ("/data/My Sync", 1)),
            ("remove of the exact path", mine, ["remove", "/data/My Sync"], "0", "", ("/data/My Sync", 0)),
            ("as GTK writes it: lower-case escapes, bare !", "file:///data/caf%c3%a9!x Caf\u00e9\n",
             ["remove", "/data/caf\u00e9!x"], "0", "", ("/data/caf\u00e9!x", 0)),
            ("localhost form", "file://localhost/data/x\n", ["remove", "/data/x"], "0", "", ("/data/x", 0)),
            ("malformed escape designates nothing", "file:///data/x%2\n", ["remove", "/data/x%2"], "0", unchanged,
             ("/data/x%2", 0)),
            ("line feed in the folder's name", "", ["make", "/data/a\nb", "Zelvo"], "0",
             "file:///data/a%0Ab Zelvo\n", ("/data/a\nb", 1)),
            ("line feed in the display name", "", ["make", "/data/c", "Zel\nvo\t"], "0", "file:///data/c Zelvo\n",
             ("/data/c", 1)),
            ("relative folder refused", "", ["make", "data/c", "Zelvo"], "1", unchanged, ("data/c", 0)),
        ]
        for what, start, command, result, want, (path, exists) in cases:
            with self.subTest(what):
                self.write(FOREIGN + start)
                before = os.stat(self.bookmarks)
                w, log = self.probe("favourite", *command)
                self.assertEqual(result, w["result"], log)
                if want is unchanged:
                    after = os.stat(self.bookmarks)
                    self.assertEqual((before.st_ino, before.st_mtime_ns), (after.st_ino, after.st_mtime_ns))
                    self.assertEqual(FOREIGN + start, self.read())
                else:
                    self.assertEqual(FOREIGN + want, self.read())
                self.assertEqual(exists, self.exists(path))

    def test_new_and_existing_files(self):
        w, _ = self.probe("favourite", "supported")
        self.assertEqual({"result": "0", "supported": "1"}, w)
        os.mkdir(self.config, 0o755)
        w, _ = self.probe("favourite", "make", "/data/s", "Zelvo")
        self.assertEqual("0", w["result"])
        self.assertEqual(0o700, mode(os.path.dirname(self.bookmarks)))
        self.assertEqual(0o600, mode(self.bookmarks))
        self.assertEqual("file:///data/s Zelvo\n", self.read())

        # An existing file keeps its mode; a last line without a line feed gets one.
        self.write("file:///x")
        os.chmod(self.bookmarks, 0o644)
        self.probe("favourite", "make", "/data/s", "Zelvo")
        self.assertEqual(0o644, mode(self.bookmarks))
        self.assertEqual("file:///x\nfile:///data/s Zelvo\n", self.read())

        # A linked file is updated where it lives.
        real = os.path.join(self.base, "dotfiles-bookmarks")
        os.rename(self.bookmarks, real)
        os.symlink(real, self.bookmarks)
        self.probe("favourite", "remove", "/data/s")
        self.assertTrue(os.path.islink(self.bookmarks))
        with open(real) as f:
            self.assertEqual("file:///x\n", f.read())

        # A file above 1 MiB is left alone.
        big = "file:///y\n" * 110000
        self.write(big)
        w, log = self.probe("favourite", "make", "/data/s", "Zelvo")
        self.assertEqual("1", w["result"])
        self.assertEqual(big, self.read())


if __name__ == "__main__":
    unittest.main(verbosity=2, argv=sys.argv[:1])
