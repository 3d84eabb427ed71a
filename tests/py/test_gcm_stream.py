"""The encrypted packet stream against the emulator's zcrypto encoder and
decoder, written from the format alone; and tampering, through zelvo-probe
encrypt/decrypt."""
import base64
import hashlib
import os
import struct
import sys
import unittest

SRC = os.environ.get("ZELVO_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..")
sys.path.insert(0, os.path.join(SRC, "tools", "service"))
from zcrypto import PACKET, PACKET_DATA as DATA  # noqa: E402
from zcrypto import stream_open as py_decrypt, stream_seal as py_encrypt  # noqa: E402

from proberun import TMP as TEST_TMP, probe_env, run_probe_rss

TMP = os.path.join(TEST_TMP, "py-gcm-stream-%d" % os.getpid())


def run_probe(*args):
    """zelvo-probe in this file's own directories: (exit status, stderr text, max RSS in KiB)."""
    return run_probe_rss(*args, env=probe_env(TMP))


def path(name):
    return os.path.join(TMP, name)


def write(name, data):
    with open(path(name), "wb") as f:
        f.write(data)
    return path(name)


def read(name):
    with open(path(name), "rb") as f:
        return f.read()


class GcmStream(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(TMP, exist_ok=True)
        cls.key = os.urandom(32)
        cls.keyb64 = base64.b64encode(cls.key).decode()

    def encrypt(self, src, dst):
        rc, err, _ = run_probe("encrypt", self.keyb64, src, dst)
        self.assertEqual(0, rc, err)

    def decrypt_fails(self, stream, message):
        rc, err, _ = run_probe("decrypt", self.keyb64, write("bad.enc", stream), path("bad.out"))
        self.assertNotEqual(0, rc)
        self.assertIn(message, err)

    def test_sizes_both_ways(self):
        for n in (0, 1, 131035, 131036, 131037, 3 * DATA + 5):
            with self.subTest(n=n):
                plain = os.urandom(n)
                src = write("plain.%d" % n, plain)
                self.encrypt(src, path("ours.%d" % n))
                ours = read("ours.%d" % n)
                expect = (n // DATA) * PACKET + (n % DATA) + (36 if n % DATA else 0)
                self.assertEqual(expect, len(ours))
                self.assertEqual(plain, py_decrypt(self.key, ours))
                # heads carry the plaintext offsets, 4 zero bytes after each
                for i, pos in enumerate(range(0, len(ours), PACKET)):
                    self.assertEqual(struct.pack(">Q", i * DATA) + b"\0\0\0\0", ours[pos:pos + 12])

                theirs = write("theirs.%d" % n, py_encrypt(self.key, plain))
                rc, err, _ = run_probe("decrypt", self.keyb64, theirs, path("back.%d" % n))
                self.assertEqual(0, rc, err)
                self.assertEqual(plain, read("back.%d" % n))

    def test_chunks_encrypted_apart_form_one_stream(self):
        plain = os.urandom(2 * DATA + 1000)
        stream = py_encrypt(self.key, plain[:2 * DATA]) + py_encrypt(self.key, plain[2 * DATA:], 2 * DATA)
        rc, err, _ = run_probe("decrypt", self.keyb64, write("chunks.enc", stream), path("chunks.out"))
        self.assertEqual(0, rc, err)
        self.assertEqual(plain, read("chunks.out"))

    def test_tampering(self):
        stream = py_encrypt(self.key, os.urandom(3 * DATA + 100))
        p = [stream[i:i + PACKET] for i in range(0, len(stream), PACKET)]
        changed_head = bytearray(stream)
        changed_head[PACKET + 7] ^= 1  # second packet claims another offset
        other_key = py_encrypt(os.urandom(32), os.urandom(10))
        cases = [
            ("swapped packets", p[1] + p[0] + p[2] + p[3], "offset mismatch: want 0 got 131036"),
            ("repeated packet", p[0] + p[0], "offset mismatch: want 131036 got 0"),
            ("changed head byte", bytes(changed_head), "auth check failed"),
            ("foreign key", other_key, "auth check failed"),
            ("cut 20 into last packet", stream[:3 * PACKET + 20], "incomplete packet"),
            ("cut 40 into last packet", stream[:3 * PACKET + 40], "auth check failed"),
        ]
        for name, data, message in cases:
            with self.subTest(name):
                self.decrypt_fails(data, message)
        # a cut at a packet boundary is not detectable here (callers check the digest)
        rc, err, _ = run_probe("decrypt", self.keyb64, write("cut.enc", stream[:2 * PACKET]), path("cut.out"))
        self.assertEqual(0, rc, err)
        self.assertEqual(2 * DATA, len(read("cut.out")))

    def test_bad_key_text(self):
        rc, err, _ = run_probe("encrypt", base64.b64encode(os.urandom(31)).decode(), write("k", b"x"), path("k.enc"))
        self.assertNotEqual(0, rc)
        self.assertIn("bad key", err)

    def test_copy(self):
        data = os.urandom(100000)
        rc, err, _ = run_probe("copy", write("copy.in", data), path("sub/dir/copy.out"))
        self.assertEqual(0, rc, err)
        self.assertEqual(data, read("sub/dir/copy.out"))
        rc, err, _ = run_probe("copy", path("missing"), path("copy2.out"))
        self.assertNotEqual(0, rc)

    def test_100mb_both_ways_in_flat_memory(self):
        # Files are made and checked packet by packet so that this process stays
        # small: a child's peak RSS starts from its parent's at fork.
        packets = 100 * 1000 * 1000 // DATA + 1
        plain_sha1, stream_sha1 = hashlib.sha1(), hashlib.sha1()
        with open(path("big"), "wb") as f, open(path("big.py.enc"), "wb") as g:
            for i in range(packets):
                chunk = os.urandom(DATA if i < packets - 1 else 777)
                plain_sha1.update(chunk)
                f.write(chunk)
                g.write(py_encrypt(self.key, chunk, i * DATA))
        size = os.path.getsize(path("big"))

        _, _, rss_small = run_probe("encrypt", self.keyb64, write("small", b"x"), path("small.enc"))
        rc, err, rss_enc = run_probe("encrypt", self.keyb64, path("big"), path("big.enc"))
        self.assertEqual(0, rc, err)
        self.assertEqual(size + 36 * packets, os.path.getsize(path("big.enc")))
        got = hashlib.sha1()
        with open(path("big.enc"), "rb") as f:
            for i in range(packets):
                got.update(py_decrypt(self.key, f.read(PACKET), i * DATA))
        self.assertEqual(plain_sha1.hexdigest(), got.hexdigest())

        rc, err, rss_dec = run_probe("decrypt", self.keyb64, path("big.py.enc"), path("big.out"))
        self.assertEqual(0, rc, err)
        got = hashlib.sha1()
        with open(path("big.out"), "rb") as f:
            for block in iter(lambda: f.read(1 << 20), b""):
                got.update(block)
        self.assertEqual(plain_sha1.hexdigest(), got.hexdigest())
        # stage buffers and one packet, never the file: no growth with its size
        self.assertLess(rss_enc - rss_small, 8 * 1024)
        self.assertLess(rss_dec - rss_small, 8 * 1024)
        for name in ("big", "big.enc", "big.py.enc", "big.out"):
            os.unlink(path(name))

if __name__ == "__main__":
    unittest.main(verbosity=2)
