"""The facade's report files through zelvo-probe: the CSV export of remote
rows stored with state-remote-put (golden bytes built here), the install
log, the newest vault report, and the crash reports that the engine's
programs write when they die of a signal (in child processes only)."""
import json
import os
import re
import resource
import stat
import time
import unittest

from proberun import ProbeCase

ROOT, VAULT = 100, 105


class CsvExport(ProbeCase):
    def setUp(self):
        super().setUp()
        self.sync = os.path.join(self.base, "sync")
        os.makedirs(self.sync)
        self.env.update(OVERRIDE_sharedfolder=self.sync, OVERRIDE_rootsyncid=str(ROOT),
                        OVERRIDE_websyncid=str(VAULT))
        self.n = 0

    def put(self, rows):
        self.n += 1
        path = os.path.join(self.base, f"page{self.n}.json")
        with open(path, "w") as f:
            json.dump([{"id": ROOT, "pid": 0, "label": "", "filetype": 2, "active": 1},
                       {"id": VAULT, "pid": 0, "label": "vault", "filetype": 2, "active": 1}] + rows, f)
        self.ok("state-remote-put", path)

    @staticmethod
    def row(id_, pid, label, size=0, folder=False):
        return {"id": id_, "pid": pid, "label": label, "filetype": 2 if folder else 1, "active": 1, "size": size}

    def export(self, *args):
        out = self.ok("gui-csv", *args).strip()
        m = re.fullmatch(r"result=(\d) path=(.*)", out)
        self.assertIsNotNone(m, out)
        return int(m.group(1)), m.group(2)

    def csv(self):
        rc, path = self.export()
        self.assertEqual(0, rc)
        self.assertEqual(self.sync, os.path.dirname(path))
        self.assertRegex(os.path.basename(path), r"^zelvo-report-\d{4}-\d{6}\.csv$")
        with open(path, "rb") as f:
            return f.read()

    def test_lines_quoting_and_order(self):
        odd = 'a"b\\c\nd\r'
        self.put([self.row(101, ROOT, "A", folder=True), self.row(102, 101, "b.txt", 3),
                  self.row(103, ROOT, odd, 7), self.row(106, VAULT, "v.txt", 9),
                  self.row(107, VAULT, "Sub", folder=True)])
        want = (b"PATH,ID,SIZE,BASE\r\n"
                b'"A/b.txt",102,3,"Zelvo"\r\n'
                b'"a\\"b\\\\c\\nd\\r",103,7,"Zelvo"\r\n'
                b'"v.txt",106,9,"Vault"\r\n')
        self.assertEqual(want, self.csv())

    def test_long_paths_are_cut_and_extreme_numbers_fit(self):
        lo, hi = -9223372036854775808, 9223372036854775807
        self.put([self.row(101, ROOT, "x" * 5000, 5),
                  {"id": str(lo), "pid": VAULT, "label": "y" * 5000, "filetype": 1, "active": 1, "size": str(hi)},
                  {"id": str(hi), "pid": VAULT, "label": "z" * 5000, "filetype": 1, "active": 1, "size": str(lo)}])
        want = (b"PATH,ID,SIZE,BASE\r\n"
                + b'"' + b"x" * 4046 + b'....",101,5,"Zelvo"\r\n'
                + b'"' + b"y" * 4046 + b'....",%d,%d,"Vault"\r\n' % (lo, hi)
                + b'"' + b"z" * 4046 + b'....",%d,%d,"Vault"\r\n' % (hi, lo))
        self.assertEqual(want, self.csv())

    def test_header_comes_with_the_first_row(self):
        cases = [("no rows at all", [], b""),
                 ("a folder first", [self.row(101, ROOT, "F", folder=True)], b"PATH,ID,SIZE,BASE\r\n")]
        for what, rows, want in cases:
            with self.subTest(what):
                self.put(rows)
                self.assertEqual(want, self.csv())

    def test_progress_counts_across_both_trees_and_a_stop_removes_the_file(self):
        # 60 rows in the main tree and 50 in the vault: the 100th row, and
        # so the only progress call, falls in the vault's dump.
        rows = [self.row(1000 + i, ROOT, f"m{i:03}", 1) for i in range(60)]
        rows += [self.row(2000 + i, VAULT, f"v{i:03}", 1) for i in range(50)]
        self.put(rows)
        rc, path = self.export("--stop-after=1")
        self.assertEqual(1, rc)
        self.assertRegex(os.path.basename(path), r"^zelvo-report-\d{4}-\d{6}\.csv$")
        self.assertFalse(os.path.exists(path))
        self.assertEqual([], [n for n in os.listdir(self.sync) if n.endswith(".csv")])
        rc, path = self.export("--stop-after=2")
        self.assertEqual(0, rc)
        with open(path, "rb") as f:
            self.assertEqual(111, f.read().count(b"\r\n"))


class InstallLogAndVaultReport(ProbeCase):
    def setUp(self):
        super().setUp()
        self.sync = os.path.join(self.base, "sync")
        os.makedirs(self.sync)
        self.env.update(OVERRIDE_sharedfolder=self.sync)
        self.install = os.path.join(self.base, "zelvo-install-log.txt")

    def test_install_log_modes(self):
        r = self.probe("gui-homelog", "1", "first-marker")
        self.assertEqual("result=0\n", r.stdout)
        with open(self.install) as f:
            text = f.read()
        self.assertIn("first-marker", text)
        self.assertIn(f"writing the install log to '{self.install}'", text)
        self.assertEqual(0o600, stat.S_IMODE(os.stat(self.install).st_mode))
        r = self.probe("gui-homelog", "0", "second-marker")
        self.assertEqual("result=0\n", r.stdout)
        with open(self.install) as f:
            self.assertNotIn("second-marker", f.read())
        self.assertEqual("result=0\n", self.probe("gui-homelog", "-1").stdout)
        self.assertFalse(os.path.exists(self.install))
        r = self.probe("gui-homelog", "2", "third-marker")
        self.assertEqual("result=0\n", r.stdout)
        # An unknown mode writes nothing, and no line claims it does.
        self.assertNotIn("install log", r.stderr)
        self.assertFalse(os.path.exists(self.install))

    def vault_report(self, *args):
        out = self.probe("gui-vault-report", *args)
        m = re.fullmatch(r"result=(\d) path=(.*)\n", out.stdout)
        self.assertIsNotNone(m, out.stdout)
        return int(m.group(1)), m.group(2), out.stderr

    def test_newest_vault_report_by_time(self):
        rc, path, err = self.vault_report()
        self.assertEqual((1, ""), (rc, path))
        self.assertIn("no zelvo-vault-report-*.txt files found on desktop", err)
        d = os.path.join(self.sync, "Zelvo.Cache", "report")
        os.makedirs(d, exist_ok=True)
        year = time.localtime().tm_year
        dec = os.path.join(d, "zelvo-vault-report-1231-235959.txt")
        jan = os.path.join(d, "zelvo-vault-report-0101-000001.txt")
        for p, when in ((dec, (year - 1, 12, 31, 23, 59, 59)), (jan, (year, 1, 1, 0, 0, 1))):
            with open(p, "w") as f:
                f.write("report\r\n")
            t = time.mktime(when + (0, 0, -1))
            os.utime(p, (t, t))
        self.assertEqual((0, jan), self.vault_report()[:2])
        rc, path, err = self.vault_report("--buflen=10")
        self.assertEqual((1, ""), (rc, path))
        self.assertIn("buflen 10 too small", err)
        self.assertEqual((0, jan), self.vault_report(f"--buflen={len(jan) + 1}")[:2])


def no_core():
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


def sanitized():
    """Whether the programs under test carry a sanitizer, whose own handler
    takes the crash signals."""
    try:
        with open(os.path.join(os.environ.get("ZELVO_BUILD_DIR", ""), "CMakeCache.txt")) as f:
            return re.search(r"^ZELVO_SANITIZE:STRING=\S", f.read(), re.M) is not None
    except OSError:
        return False


@unittest.skipIf(sanitized(), "a sanitizer handles the crash signals")
class CrashReports(ProbeCase):
    def crash(self, sig):
        return self.probe("crash", str(sig), preexec_fn=no_core)

    def crashdir(self):
        return os.path.join(self.base, "data", "Logs", "DiagnosticReports")

    def test_crash_report_of_a_signal(self):
        cases = [(11, "SIGSEGV"), (6, "SIGABRT"), (8, "SIGFPE")]
        for sig, name in cases:
            with self.subTest(name):
                before = set(os.listdir(self.crashdir())) if os.path.isdir(self.crashdir()) else set()
                r = self.crash(sig)
                self.assertEqual(-sig, r.returncode, "the signal still ends the program")
                # The shell sees the usual status.
                sh = self.probe("crash", str(sig), prefix=("sh", "-c", '"$@"; echo "status $?"', "sh"),
                                preexec_fn=no_core)
                self.assertIn(f"status {128 + sig}", sh.stdout)
                new = sorted(set(os.listdir(self.crashdir())) - before)
                self.assertEqual(2, len(new), new)
                self.assertEqual(0o700, stat.S_IMODE(os.stat(self.crashdir()).st_mode))
                for n in new:
                    self.assertRegex(n, r"^zelvo-probe-\d{8}-\d{6}-\d+\.crash$")
                    p = os.path.join(self.crashdir(), n)
                    self.assertEqual(0o600, stat.S_IMODE(os.stat(p).st_mode))
                    with open(p) as f:
                        text = f.read()
                    pid = n.rsplit("-", 1)[1].split(".")[0]
                    self.assertIn("program probe\n", text)
                    self.assertIn(f"signal {sig} ({name})\n", text)
                    self.assertIn(f"pid {pid}\n", text)
                    self.assertRegex(text, r"time \d{10}\n")
                    self.assertRegex(text, r"version \d+\.\d+\.\d+\n")
                    self.assertIn("zelvo-probe", text.split("\n\n", 1)[1], "a stack follows")

    def test_unsent_count(self):
        self.assertEqual("unsent=0\n", self.ok("debug-crashes"))
        self.assertEqual(-11, self.crash(11).returncode)
        lines = self.ok("debug-crashes").splitlines()
        self.assertEqual("unsent=1", lines[0])
        self.assertEqual(1, len(lines[1:]))
        self.assertTrue(lines[1].startswith(self.crashdir() + "/zelvo-probe-"), lines[1])
        # A time-stamp file made after the report marks it sent; one with
        # the very same time does not.
        logdir = os.path.join(self.base, "logs")
        stamp = os.path.join(logdir, "debugsent.timestamp.txt")
        with open(stamp, "w") as f:
            f.write("1\n")
        t = os.stat(lines[1]).st_mtime_ns
        os.utime(stamp, ns=(t + 1000, t + 1000))
        self.assertEqual("unsent=0\n", self.ok("debug-crashes"))
        os.utime(stamp, ns=(t, t))
        self.assertEqual("unsent=1", self.ok("debug-crashes").splitlines()[0])


if __name__ == "__main__":
    unittest.main()
