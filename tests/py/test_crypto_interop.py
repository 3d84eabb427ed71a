"""The engine's envelopes against independent implementations: the
emulator's zcrypto (python3-cryptography, python3-bcrypt) and the openssl tool."""
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import bcrypt

SRC = os.environ.get("ZELVO_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..")
sys.path.insert(0, os.path.join(SRC, "tools", "service"))
import zcrypto  # noqa: E402
from zcrypto import b64, envelope  # noqa: E402

from proberun import TMP, probe_env, run_probe

WORK = tempfile.mkdtemp(prefix="py-crypto-", dir=TMP)
ENV = probe_env(WORK)


def probe(*args, ok=True):
    r = run_probe(*args, env=ENV)
    if ok and r.returncode != 0:
        raise AssertionError(f"zelvo-probe {args[0]} failed: {r.stderr[-2000:]}")
    return r


def out(*args):
    return probe(*args).stdout.rstrip("\n")


class NameEnvelope(unittest.TestCase):
    def expected(self, key, name):
        return zcrypto.name_seal(key, name)

    def test_byte_exact(self):
        key = os.urandom(64)
        for name in ["a", "", "Report 2024.pdf", "caf\u00e9 \u6587\u4ef6.txt", "n" * 255]:
            raw = name.encode()
            got = out("name-encrypt", b64(key), name)
            self.assertEqual(self.expected(key, raw), got, name)
            self.assertEqual(name, out("name-decrypt", b64(key), got))

    def test_wrong_key_fails(self):
        key, other = os.urandom(64), os.urandom(64)
        r = probe("name-decrypt", b64(other), self.expected(key, b"x"), ok=False)
        self.assertNotEqual(0, r.returncode)
        self.assertIn("auth check failed", r.stderr)


class Type30Envelope(unittest.TestCase):
    def test_engine_to_python(self):
        for text in ["-----BEGIN RSA PRIVATE KEY-----%abc", ""]:
            sealed = out("seal30", "p\u00e4ss", text)
            self.assertEqual(36 + len(text.encode()), len(envelope(sealed, 30)))
            self.assertEqual(text, zcrypto.open30("p\u00e4ss", sealed))

    def test_python_to_engine(self):
        env = zcrypto.seal30("hunter2", "meta key text")
        self.assertEqual("meta key text", out("open30", "hunter2", env))
        r = probe("open30", "hunter3", env, ok=False)
        self.assertNotEqual(0, r.returncode)
        self.assertIn("auth check failed", r.stderr)


class Type2Envelope(unittest.TestCase):
    def test_digest_and_datakey_engine_to_python(self):
        key = os.urandom(64)
        for hexdata in ["A9993E364706816ABA3E25717850C26C9CD0D89D", os.urandom(32).hex(), os.urandom(64).hex()]:
            sealed = out("seal2", b64(key), hexdata)
            self.assertEqual(len(hexdata) // 2 + 24, len(envelope(sealed, 2)))
            self.assertEqual(bytes.fromhex(hexdata), zcrypto.open2(key, sealed))

    def test_python_to_engine(self):
        key = os.urandom(32)
        for data in [hashlib.sha1(b"abc").digest(), os.urandom(32)]:
            env = zcrypto.seal2(key, data)
            self.assertEqual(data.hex(), out("open2", b64(key), env))
            raw = bytearray(envelope(env, 2))
            raw[-13] ^= 1  # the last ciphertext byte
            damaged = "2:" + b64(bytes(raw))
            r = probe("open2", b64(key), damaged, ok=False)
            self.assertNotEqual(0, r.returncode)
            self.assertIn("auth check failed", r.stderr)


class Rsa(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(dir=WORK)
        probe("rsa-keygen", cls.dir)
        cls.pub, cls.priv = cls.dir + "/pub.pem", cls.dir + "/priv.pem"

    def test_openssl_accepts_keys(self):
        r = subprocess.run(["openssl", "rsa", "-check", "-noout", "-in", self.priv], capture_output=True, text=True)
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertIn("RSA key ok", r.stdout)
        r = subprocess.run(["openssl", "rsa", "-pubout", "-in", self.priv], capture_output=True, text=True)
        with open(self.pub) as f:
            self.assertEqual(r.stdout, f.read())
        r = subprocess.run(["openssl", "rsa", "-noout", "-text", "-in", self.priv], capture_output=True, text=True)
        self.assertIn("Private-Key: (2048 bit", r.stdout)
        self.assertIn("publicExponent: 65537", r.stdout)
        self.assertEqual(0o600, os.stat(self.priv).st_mode & 0o777)

    def test_engine_to_python(self):
        with open(self.priv) as f:
            key = f.read()
        enc = out("rsa-encrypt", self.pub, "share key 123")
        self.assertEqual(b"share key 123", zcrypto.rsa_decrypt(key, enc))

    def test_python_and_openssl_to_engine(self):
        with open(self.pub) as f:
            enc = zcrypto.rsa_encrypt(f.read(), "publink pass")
        self.assertEqual("publink pass", out("rsa-decrypt", self.priv, "50:" + enc))
        self.assertEqual("publink pass", out("rsa-decrypt", self.priv, enc))
        # A key made by openssl works as well.
        priv2 = self.dir + "/ossl.pem"
        subprocess.run(["openssl", "genrsa", "-traditional", "-out", priv2, "2048"], check=True, capture_output=True)
        r = subprocess.run(f"printf 'from openssl' | openssl pkeyutl -encrypt -pkeyopt rsa_padding_mode:pkcs1 "
                           f"-inkey {priv2} | base64 -w0", shell=True, capture_output=True, text=True, check=True)
        self.assertEqual("from openssl", out("rsa-decrypt", priv2, r.stdout))
        # Wrong private key: fails, and no key text reaches the log.
        r = probe("rsa-decrypt", priv2, enc, ok=False)
        self.assertNotEqual(0, r.returncode)
        self.assertIn("with pk failed", r.stderr)
        with open(priv2) as f:
            body = f.read().splitlines()[1]
        self.assertNotIn(body, r.stderr)


class PasswordHash(unittest.TestCase):
    def test_matches_python_bcrypt(self):
        for password in ["correct horse", "", "p\u00e4ss"]:
            salt = bcrypt.gensalt(rounds=11, prefix=b"2a").decode()
            got = out("pwhash", password, salt)
            self.assertEqual(zcrypto.login_hash(password, salt), got)

    def test_fresh_salt_verifies(self):
        got = out("pwhash", "pw", "-")
        self.assertTrue(got.startswith("$2a$11$"))
        self.assertEqual(got, zcrypto.login_hash("pw", got))

    def test_cheap_salt_refused(self):
        r = probe("pwhash", "pw", bcrypt.gensalt(rounds=4, prefix=b"2a").decode(), ok=False)
        self.assertNotEqual(0, r.returncode)
        self.assertIn("is below 11", r.stderr)


if __name__ == "__main__":
    try:
        result = unittest.main(exit=False, verbosity=2).result
    finally:
        shutil.rmtree(WORK, ignore_errors=True)
    sys.exit(0 if result.wasSuccessful() else 1)
