"""The engine's envelopes against independent implementations: Python's
hashlib/hmac, python3-cryptography, python3-bcrypt and the openssl tool."""
import base64
import hashlib
import hmac
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import bcrypt
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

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


def gcm_seal(key, iv, plain, aad=b""):
    enc = Cipher(algorithms.AES(key[:32]), modes.GCM(iv)).encryptor()
    enc.authenticate_additional_data(aad)
    ct = enc.update(plain) + enc.finalize()
    return ct, enc.tag[:12]


def gcm_open(key, iv, ct, tag, aad=b""):
    dec = Cipher(algorithms.AES(key[:32]), modes.GCM(iv, tag, min_tag_length=12)).decryptor()
    dec.authenticate_additional_data(aad)
    return dec.update(ct) + dec.finalize()


def envelope(text, type_):
    prefix = f"{type_}:"
    assert text.startswith(prefix), text
    return base64.b64decode(text[len(prefix):])


def b64(raw):
    return base64.b64encode(raw).decode()


class NameEnvelope(unittest.TestCase):
    def expected(self, key, name):
        iv = hmac.new(key[:32], name, hashlib.sha1).digest()[:12]
        ct, tag = gcm_seal(key[32:], iv, name)
        return "1:" + b64(iv + ct + tag)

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
    def key(self, password, salt):
        return hashlib.pbkdf2_hmac("sha256", password.encode(), salt, 10000, 32)

    def test_engine_to_python(self):
        for text in ["-----BEGIN RSA PRIVATE KEY-----%abc", ""]:
            raw = envelope(out("seal30", "p\u00e4ss", text), 30)
            self.assertEqual(36 + len(text.encode()), len(raw))
            salt, iv, ct, tag = raw[:12], raw[12:24], raw[24:-12], raw[-12:]
            self.assertEqual(text.encode(), gcm_open(self.key("p\u00e4ss", salt), iv, ct, tag))

    def test_python_to_engine(self):
        salt, iv = os.urandom(12), os.urandom(12)
        ct, tag = gcm_seal(self.key("hunter2", salt), iv, b"meta key text")
        env = "30:" + b64(salt + iv + ct + tag)
        self.assertEqual("meta key text", out("open30", "hunter2", env))
        r = probe("open30", "hunter3", env, ok=False)
        self.assertNotEqual(0, r.returncode)
        self.assertIn("auth check failed", r.stderr)


class Type2Envelope(unittest.TestCase):
    def test_digest_and_datakey_engine_to_python(self):
        key = os.urandom(64)
        for hexdata in ["A9993E364706816ABA3E25717850C26C9CD0D89D", os.urandom(32).hex(), os.urandom(64).hex()]:
            raw = envelope(out("seal2", b64(key), hexdata), 2)
            self.assertEqual(len(hexdata) // 2 + 24, len(raw))
            plain = gcm_open(key, raw[:12], raw[12:-12], raw[-12:])
            self.assertEqual(bytes.fromhex(hexdata), plain)

    def test_python_to_engine(self):
        key = os.urandom(32)
        for data in [hashlib.sha1(b"abc").digest(), os.urandom(32)]:
            iv = os.urandom(12)
            ct, tag = gcm_seal(key, iv, data)
            env = "2:" + b64(iv + ct + tag)
            self.assertEqual(data.hex(), out("open2", b64(key), env))
            damaged = "2:" + b64(iv + ct[:-1] + bytes([ct[-1] ^ 1]) + tag)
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
        with open(self.priv, "rb") as f:
            key = serialization.load_pem_private_key(f.read(), password=None)
        enc = out("rsa-encrypt", self.pub, "share key 123")
        self.assertEqual(b"share key 123", key.decrypt(base64.b64decode(enc), padding.PKCS1v15()))

    def test_python_and_openssl_to_engine(self):
        with open(self.pub, "rb") as f:
            pub = serialization.load_pem_public_key(f.read())
        enc = b64(pub.encrypt(b"publink pass", padding.PKCS1v15()))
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
    @staticmethod
    def mangled(password):
        d = hashlib.sha1(password.encode()).hexdigest()
        return hashlib.sha256((d + d[4:24]).encode()).hexdigest().encode()

    def test_matches_python_bcrypt(self):
        for password in ["correct horse", "", "p\u00e4ss"]:
            salt = bcrypt.gensalt(rounds=11, prefix=b"2a")
            got = out("pwhash", password, salt.decode())
            self.assertEqual(bcrypt.hashpw(self.mangled(password), salt).decode(), got)

    def test_fresh_salt_verifies(self):
        got = out("pwhash", "pw", "-")
        self.assertTrue(got.startswith("$2a$11$"))
        self.assertTrue(bcrypt.checkpw(self.mangled("pw"), got.encode()))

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
