"""The emulator's crypto helper zcrypto and the engine (through zelvo-probe)
agree on every format: what one side seals, the other opens, and a flipped
byte fails on both sides. The zcrypto side runs as the command that shell
checks use, where it has one."""
import base64
import concurrent.futures
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SRC = os.environ.get("ZELVO_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..")
ZCRYPTO = os.path.join(SRC, "tools", "service", "zcrypto.py")
sys.path.insert(0, os.path.dirname(ZCRYPTO))
import zcrypto  # noqa: E402

from proberun import TMP, probe_env, run_probe  # noqa: E402

WORK = tempfile.mkdtemp(prefix="py-zcrypto-", dir=TMP)
ENV = probe_env(WORK)


def result(r):
    return r.returncode, r.stdout.decode(errors="replace").rstrip("\n")


def probe(*args):
    return result(run_probe(*args, env=ENV, text=False))


def zc(*args, stdin=None):
    return result(subprocess.run([sys.executable, ZCRYPTO, *args], env=ENV, input=stdin, capture_output=True))


def b64(raw):
    return base64.b64encode(raw).decode()


def flipped(envelope, at=-13):
    """The envelope with one byte of its ciphertext (by default the last one
    before the tag) changed."""
    prefix, _, text = envelope.rpartition(":")
    raw = bytearray(base64.b64decode(text))
    raw[at] ^= 1
    return (prefix + ":" if prefix else "") + b64(bytes(raw))


def path(name):
    return os.path.join(WORK, name)


class Formats(unittest.TestCase):
    def both_ways(self, cases, engine_seal, zc_open, zc_seal, engine_open, flip=flipped):
        """For each (name, plain): the engine seals and zcrypto's command
        opens; zcrypto seals and the engine opens; flipped, both refuse.
        Cases run side by side: each is a handful of program starts."""
        def one(plain):
            rc, sealed = engine_seal(plain)
            if rc != 0:
                return rc, None, None, None, None
            ours = zc_seal(plain)
            return rc, zc_open(sealed), zc_open(flip(sealed))[0], engine_open(ours), engine_open(flip(ours))[0]
        with concurrent.futures.ThreadPoolExecutor(len(cases)) as pool:
            results = list(pool.map(one, [plain for _, plain in cases]))
        for (name, plain), (rc, opened, zc_flip_rc, engine_opened, engine_flip_rc) in zip(cases, results):
            with self.subTest(name):
                self.assertEqual(0, rc)
                self.assertEqual((0, plain), opened)
                self.assertEqual(1, zc_flip_rc)
                self.assertEqual((0, plain), engine_opened)
                self.assertNotEqual(0, engine_flip_rc)

    def test_name_envelope(self):
        key = b64(os.urandom(64))
        cases = [("ascii", "Report 2024.pdf"), ("one byte", "a"), ("accents and CJK", "caf\u00e9 \u6587\u4ef6.txt"),
                 ("255 bytes", "n" * 255)]
        self.both_ways(cases, lambda p: probe("name-encrypt", key, p), lambda e: zc("name-open", key, e),
                       lambda p: zc("name-seal", key, p)[1], lambda e: probe("name-decrypt", key, e))
        # Deterministic: both sides make the same envelope.
        self.assertEqual(probe("name-encrypt", key, "same")[1], zc("name-seal", key, "same")[1])

    def test_data_key_and_digest_envelope(self):
        key = b64(os.urandom(64))
        cases = [("digest", os.urandom(20).hex()), ("32-byte data key", os.urandom(32).hex()),
                 ("64-byte data key", os.urandom(64).hex())]
        self.both_ways(cases, lambda p: probe("seal2", key, p), lambda e: zc("open2", "--hex", key, e),
                       lambda p: zcrypto.seal2(key, bytes.fromhex(p)), lambda e: probe("open2", key, e))

    def test_password_envelope(self):
        cases = [("key text", "-----BEGIN RSA PRIVATE KEY-----%abc"), ("empty", ""), ("accents", "m\u00e9ta")]
        pw = "p\u00e4ss word"
        self.both_ways(cases, lambda p: probe("seal30", pw, p), lambda e: zc("open30", e, stdin=pw.encode()),
                       lambda p: zcrypto.seal30(pw, p), lambda e: probe("open30", pw, e))

    def test_rsa(self):
        keys = tempfile.mkdtemp(dir=WORK)
        probe("rsa-keygen", keys)
        with open(keys + "/pub.pem") as f:
            pub = f.read()
        cases = [("share key", b64(os.urandom(64))), ("link password", "abcd-efgh-jkmn-pqrs")]
        # PKCS#1 v1.5 carries no tag: a flipped byte in the middle of the
        # ciphertext makes the padding check fail.
        self.both_ways(cases, lambda p: probe("rsa-encrypt", keys + "/pub.pem", p),
                       lambda e: zc("rsa-open", keys + "/priv.pem", e),
                       lambda p: zcrypto.rsa_encrypt(zcrypto.fold_pem(pub), p),
                       lambda e: probe("rsa-decrypt", keys + "/priv.pem", e), flip=lambda e: flipped(e, at=100))

    def test_packet_stream(self):
        key = b64(os.urandom(32))
        data = zcrypto.PACKET_DATA

        def one(n):
            """Each side opens the other's stream, and refuses it with one
            data byte of the first packet flipped."""
            plain, f = os.urandom(n), lambda name: path(f"{n}.{name}")
            with open(f("plain"), "wb") as out:
                out.write(plain)
            rcs = [probe("encrypt", key, f("plain"), f("engine.enc"))[0],
                   zc("stream-seal", key, f("plain"), f("zc.enc"))[0],
                   zc("stream-open", key, f("engine.enc"), f("zc.out"))[0],
                   probe("decrypt", key, f("zc.enc"), f("engine.out"))[0]]
            sizes = [os.path.getsize(f("engine.enc")), os.path.getsize(f("zc.enc"))]
            opened = []
            for name in ("zc.out", "engine.out"):
                with open(f(name), "rb") as g:
                    opened.append(g.read())
            flip_rcs = []
            if n:
                for name in ("engine.enc", "zc.enc"):
                    with open(f(name), "r+b") as g:
                        g.seek(30)
                        byte = g.read(1)
                        g.seek(30)
                        g.write(bytes([byte[0] ^ 1]))
                flip_rcs = [zc("stream-open", key, f("engine.enc"), f("zc.out"))[0],
                            probe("decrypt", key, f("zc.enc"), f("engine.out"))[0]]
            return plain, rcs, sizes, opened, flip_rcs
        sizes = (0, 1, data, 2 * data + 777)
        with concurrent.futures.ThreadPoolExecutor(len(sizes)) as pool:
            results = list(pool.map(one, sizes))
        for n, (plain, rcs, lengths, opened, flip_rcs) in zip(sizes, results):
            with self.subTest(n=n):
                self.assertEqual([0, 0, 0, 0], rcs)
                self.assertEqual([zcrypto.gcmenc_len(n)] * 2, lengths)
                self.assertEqual([plain, plain], opened)
                if n:
                    self.assertEqual(1, flip_rcs[0])
                    self.assertNotEqual(0, flip_rcs[1])

    def test_crc64(self):
        for text in ["123456789", "", "web", "Photos/caf\u00e9", "x" * 1000]:
            with self.subTest(text=text[:20]):
                self.assertEqual(probe("crc64", text), zc("crc64", text))
        self.assertEqual((0, "e9c6d914c4b8d9ca"), zc("crc64", "123456789"))
        self.assertEqual(8105108555401432556, zcrypto.label_id("web"))


if __name__ == "__main__":
    try:
        result = unittest.main(exit=False, verbosity=2).result
    finally:
        shutil.rmtree(WORK, ignore_errors=True)
    sys.exit(0 if result.wasSuccessful() else 1)
