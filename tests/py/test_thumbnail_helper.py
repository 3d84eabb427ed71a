"""The thumbnail helper process driven over its pipes from here: fields of a
4-byte little-endian length and the bytes. Answers are read back with PIL."""
import io
import os
import select
import struct
import subprocess
import time
import unittest

from PIL import Image

from proberun import PROBE, ProbeCase
from test_facade_reports_probe import sanitized

WORKER = os.path.join(os.path.dirname(PROBE), "zelvo-worker.exe")
CMD = b"THUMBNAIL_CREATE_SOURCE\0"


class Helper:
    def __init__(self, env):
        self.p = subprocess.Popen([WORKER, "zelvo-thumbnailmaker.exe"], env=env, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)

    def send(self, *fields):
        for f in fields:
            self.p.stdin.write(struct.pack("<I", len(f)) + f)
        self.p.stdin.flush()

    def read(self, timeout=30):
        head = self.exactly(4, timeout)
        if head is None:
            return None
        return self.exactly(struct.unpack("<I", head)[0], timeout)

    def exactly(self, n, timeout):
        data = b""
        end = time.monotonic() + timeout
        while len(data) < n:
            ready, _, _ = select.select([self.p.stdout], [], [], max(0, end - time.monotonic()))
            if not ready:
                raise TimeoutError("no answer")
            chunk = os.read(self.p.stdout.fileno(), n - len(data))
            if not chunk:
                return None
            data += chunk
        return data

    def quiet(self, seconds):
        """True when nothing arrives on standard output for that long."""
        ready, _, _ = select.select([self.p.stdout], [], [], seconds)
        return not ready

    def request(self, name, cmd=CMD):
        """(result field, [large, small] when "0")."""
        self.send(cmd, name.encode() + b"\0")
        result = self.read()
        if result != b"0\0":
            return result, []
        return result, [self.read(), self.read()]

    def stop(self):
        if self.p.poll() is None:
            self.p.kill()
        self.p.wait()
        self.p.stdin.close()
        self.p.stdout.close()


class ThumbnailHelper(ProbeCase):
    def setUp(self):
        super().setUp()
        self.sync = os.path.join(self.base, "sync")
        os.makedirs(self.sync)
        self.env.update(OVERRIDE_isready="1", OVERRIDE_sharedfolder=self.sync)

    def start(self, env=None):
        h = Helper(env or self.env)
        self.addCleanup(h.stop)
        return h

    def log(self):
        p = os.path.join(self.base, "logs", "zelvo-thumbnailmaker.log")
        if not os.path.exists(p):
            return ""
        with open(p, errors="replace") as f:
            return f.read()

    def picture(self, name, size=(2000, 1000), where=None):
        path = os.path.join(where or self.sync, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        Image.new("RGB", size, (10, 120, 200)).save(path, "JPEG")
        return path

    def assert_pair(self, views, large, small):
        self.assertEqual(2, len(views))
        for data, size in zip(views, (large, small)):
            img = Image.open(io.BytesIO(data))
            self.assertEqual("JPEG", img.format)
            self.assertEqual(size, img.size)

    def test_requests_and_answers(self):
        self.picture("pic.jpg")
        self.picture("sub/inner.jpg", (300, 600))
        outside = self.picture("outside.jpg", (100, 50), where=self.base)
        with open(os.path.join(self.sync, "fake.png"), "wb") as f:
            f.write(b"not a picture at all")
        self.picture("pic.tiff")
        h = self.start()
        cases = [
            # what is asked, with which command, the answer and the two sizes
            ("pic.jpg", CMD, b"0\0", ((1024, 512), (200, 100))),
            ("pic.jpg", b"thumbnail_create_source\0", b"0\0", ((1024, 512), (200, 100))),
            ("sub/inner.jpg", CMD, b"0\0", ((300, 600), (100, 200))),
            (outside, CMD, b"0\0", ((100, 50), (100, 50))),
            ("pic.tiff", CMD, b"1\0", None),
            ("fake.png", CMD, b"1\0", None),
            ("outside.jpg", CMD, b"1\0", None),  # relative names resolve in the sync folder only
            ("pic.jpg", CMD, b"0\0", ((1024, 512), (200, 100))),
        ]
        for name, cmd, result, sizes in cases:
            with self.subTest(name=name, cmd=cmd):
                got, views = h.request(name, cmd)
                self.assertEqual(result, got, self.log()[-2000:])
                if sizes:
                    self.assert_pair(views, *sizes)
        self.assertIn("sharedfolder = %s" % self.sync, self.log())

    def test_process_limits(self):
        """No core file, a bounded address space (not under a sanitizer),
        and a working folder outside the sync folder."""
        self.picture("pic.jpg")
        h = self.start()
        self.assertEqual(b"0\0", h.request("pic.jpg")[0], self.log()[-2000:])
        with open("/proc/%d/limits" % h.p.pid) as f:
            limits = {line[:26].strip(): line[26:].split()[:2] for line in f}
        self.assertEqual(["0", "0"], limits["Max core file size"])
        if not sanitized():
            bound = int(limits["Max address space"][0])
            self.assertLess(bound, 2 << 30)
            self.assertGreater(bound, 768 << 20)
        try:
            cwd = os.readlink("/proc/%d/cwd" % h.p.pid)
        except PermissionError:
            return  # a non-dumpable process of another view
        self.assertFalse((cwd + "/").startswith(self.sync + "/"), cwd)

    def test_unknown_command_gets_no_answer(self):
        self.picture("pic.jpg")
        h = self.start()
        h.send(b"MAKE_COFFEE\0")
        self.assertTrue(h.quiet(1.0))
        # The next field is taken as a command.
        result, views = h.request("pic.jpg")
        self.assertEqual(b"0\0", result)
        self.assert_pair(views, (1024, 512), (200, 100))
        self.assertIn("Unsupported operation MAKE_COFFEE!", self.log())

    def test_how_it_ends(self):
        # The worker closing the pipe between requests is the normal end:
        # status 0 and no failure in the log. A broken field is not.
        # (what, bytes before the end, exit status, failures logged)
        cases = [
            ("end of input", None, 0, False),
            ("field of length 0", struct.pack("<I", 0), 1, True),
            ("length word cut short", b"\x05\x00", 1, True),
        ]
        for what, data, status, failed in cases:
            with self.subTest(what):
                before = len(self.log())
                h = self.start()
                if data:
                    h.p.stdin.write(data)
                h.p.stdin.close()
                self.assertEqual(status, h.p.wait(timeout=30))
                self.assertEqual(b"", h.p.stdout.read())
                log = self.log()[before:]
                self.assertEqual(failed, "failed" in log or "Failed" in log, log)

    def test_killed_worker_leaves_no_helper(self):
        """The helper's parent holds its pipes; SIGKILL of the parent is end
        of input for the helper."""
        parent = subprocess.Popen(
            ["/usr/bin/python3", "-c",
             "import subprocess, sys, time\n"
             "h = subprocess.Popen([sys.argv[1], 'zelvo-thumbnailmaker.exe'], stdin=subprocess.PIPE,"
             " stdout=subprocess.PIPE)\n"
             "print(h.pid, flush=True)\n"
             "time.sleep(600)\n", WORKER],
            # A sanitizer build's leak check at exit is not what is timed here.
            env=dict(self.env, ASAN_OPTIONS="detect_leaks=0"), stdout=subprocess.PIPE, text=True)
        self.addCleanup(parent.wait)
        self.addCleanup(parent.kill)
        pid = int(parent.stdout.readline())
        time.sleep(1)  # the helper is up and waiting for a request
        self.assertTrue(os.path.exists("/proc/%d" % pid))
        parent.kill()
        parent.wait()
        # The helper, now a child of init, is reaped there once it ended.
        end = time.monotonic() + 60
        while time.monotonic() < end and self.running(pid):
            time.sleep(0.05)
        self.assertFalse(self.running(pid))

    @staticmethod
    def running(pid):
        try:
            with open("/proc/%d/stat" % pid) as f:
                return f.read().split(")")[-1].split()[0] != "Z"
        except FileNotFoundError:
            return False

    def test_probe_requests(self):
        self.picture("pic.jpg", (640, 480))
        with open(os.path.join(self.sync, "fake.png"), "wb") as f:
            f.write(b"plain text")
        out = os.path.join(self.base, "out")
        os.makedirs(out)
        r = self.probe("thumb-request", "pic.jpg", "fake.png", "--out=" + out)
        self.assertEqual(0, r.returncode, r.stderr[-2000:])
        self.assertEqual(["pic.jpg result=0", "fake.png result=1", "helper alive=1"], r.stdout.splitlines())
        for name, size in (("pic.jpg.large.jpg", (640, 480)), ("pic.jpg.small.jpg", (200, 150))):
            self.assertEqual(size, Image.open(os.path.join(out, name)).size)
        self.assertEqual(["pic.jpg.large.jpg", "pic.jpg.small.jpg"], sorted(os.listdir(out)))

    def test_configuration_not_ready(self):
        env = dict(self.env, OVERRIDE_isready="0")
        h = self.start(env)
        self.assertEqual(1, h.p.wait(timeout=30))
        self.assertIn("cfg database has not been initialized", self.log())


if __name__ == "__main__":
    unittest.main()
