"""Checksums, digests and encodings of zelvo-probe against independent
implementations (the emulator's zcrypto CRC-64, sha1sum, hashlib, base64), and the
digest-progress entry of the shared status block read from another process."""
import base64
import hashlib
import mmap
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest

SRC = os.environ.get("ZELVO_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..")
sys.path.insert(0, os.path.join(SRC, "tools", "service"))
from zcrypto import crc64, signed64  # noqa: E402

from proberun import ProbeCase, start_probe  # noqa: E402

# The digest-progress entry: stamp, path[128], size, bytes hashed so far.
DIGESTPROG_OFFSET = 49116
DIGESTPROG = struct.Struct("<q128sqq")


class Base(ProbeCase):
    def out(self, *args):
        """The output of a run that must succeed, without its newline."""
        return self.ok(*args).strip()


class Crc64Test(Base):
    def test_check_value(self):
        self.assertEqual("e9c6d914c4b8d9ca", self.out("crc64", "123456789"))
        self.assertEqual("0000000000000000", self.out("crc64", ""))

    def test_random_inputs_agree(self):
        rng = random.Random(4)
        alphabet = "abcXYZ019 /._-~éßΩ漢字🙂"
        for n in [1, 2, 7, 8, 9, 63, 64, 65, 200, 1000] + [rng.randrange(1, 300) for _ in range(20)]:
            text = "".join(rng.choice(alphabet) for _ in range(n))
            want = "%016x" % crc64(text.encode())
            self.assertEqual(want, self.out("crc64", text), text)

    def test_path_crc(self):
        for parent, name, folded in [(0, "a", "a"), (0, "A", "a"), (-5, "Photos", "photos"),
                                     (123456789, "ÉTÉ.txt", "été.txt"), (0, "STRASSE", "strasse")]:
            want = signed64(crc64(("/" + folded).encode(), parent & (2**64 - 1)))
            self.assertEqual(str(want), self.out("pathcrc", str(parent), name), name)
        self.assertEqual(str(signed64(0x88A677CD00640A7F)), self.out("pathcrc", "0", "A"))


class EncodingTest(Base):
    def test_shortdigest(self):
        for data in [b"", b"abc", b"x" * 1000]:
            hexd = hashlib.sha1(data).hexdigest()
            self.assertEqual(str(int(hexd[:15], 16)), self.out("shortdigest", hexd))
        self.assertEqual("763804216667957270", self.out("shortdigest", "a9993e364706816aba3e25717850c26c9cd0d89d"))

    def test_b64(self):
        for text in ["", "a", "ab", "abc", "hello world", "é漢🙂/+=", "x" * 100]:
            self.assertEqual(base64.b64encode(text.encode()).decode(), self.out("b64", text), text)


class FileDigestTest(Base):
    def sha1sum(self, path):
        out = subprocess.run(["sha1sum", path], check=True, capture_output=True).stdout.decode()
        return out.split()[0]

    def read_entry(self):
        with open(os.path.join(self.base, "conf", "progress.shmem"), "rb") as f:
            with mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as m:
                stamp, path, size, done = DIGESTPROG.unpack_from(m, DIGESTPROG_OFFSET)
        return stamp, path.split(b"\0")[0].decode(), size, done

    def test_sizes_match_sha1sum(self):
        rng = random.Random(7)
        for size in [0, 1, 4095, 4096, 4097, (1 << 20) - 1, 1 << 20, (1 << 20) + 1, 3 * (1 << 20) + 5]:
            path = os.path.join(self.base, "f%d" % size)
            with open(path, "wb") as f:
                f.write(rng.randbytes(size))
            self.assertEqual(self.sha1sum(path), self.out("digest", path), size)

    def test_large_file_and_final_entry(self):
        path = os.path.join(self.base, "large")
        size = 64 * (1 << 20) + 12345
        with open(path, "wb") as f:
            block = os.urandom(1 << 20)
            for i in range(64):
                f.write(bytes([i]) + block[1:])
            f.write(block[:12345])
        before = time.time()
        self.assertEqual(self.sha1sum(path), self.out("digest", path))
        stamp, epath, esize, done = self.read_entry()
        self.assertEqual(path.encode()[:127].decode(), epath)
        self.assertEqual(size, esize)
        self.assertEqual(size, done)
        self.assertGreaterEqual(stamp / 1e6, before - 1)
        self.assertLessEqual(stamp / 1e6, time.time() + 1)

    def wait_for(self, cond, what):
        deadline = time.time() + 120
        while time.time() < deadline:
            if cond():
                return
            time.sleep(0.01)
        self.fail("timed out waiting for " + what)

    def test_entry_readable_while_hashing(self):
        # A pipe lets the test hold the digest half-way and look at the entry
        # from this process while the probe is still hashing.
        # The progress entry keeps a path of limited length: the pipe lives in
        # a short folder of its own, wherever the checkout is.
        short = tempfile.mkdtemp(prefix="zelvo-digest-", dir="/tmp")
        self.addCleanup(shutil.rmtree, short, True)
        fifo = os.path.join(short, "pipe")
        os.mkfifo(fifo)
        shm = os.path.join(self.base, "conf", "progress.shmem")
        proc = start_probe("digest", fifo, env=self.env, stdout=subprocess.PIPE)
        try:
            data = b""
            with open(fifo, "wb", buffering=0) as w:
                for chunk in [os.urandom(100000), os.urandom(50000)]:
                    w.write(chunk)
                    data += chunk
                    want = len(data)
                    self.wait_for(lambda: os.path.exists(shm) and self.read_entry()[3] == want,
                                  "%d bytes in the progress entry" % want)
                    stamp, epath, esize, done = self.read_entry()
                    self.assertEqual(fifo, epath)
                    self.assertEqual(0, esize)  # a pipe has no size
                    self.assertLess(abs(stamp / 1e6 - time.time()), 5)
                    self.assertIsNone(proc.poll())
            out, _ = proc.communicate(timeout=20)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        self.assertEqual(0, proc.returncode)
        self.assertEqual(hashlib.sha1(data).hexdigest(), out.decode().strip())

    def test_missing_file_fails(self):
        r = self.probe("digest", os.path.join(self.base, "missing"))
        self.assertNotEqual(0, r.returncode)
        self.assertEqual("", r.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
