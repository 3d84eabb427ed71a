"""The fixed vectors of tests/fixtures/crypto (made by an earlier build of the
engine) opened with python3-cryptography, so that they are known to be the
formats themselves; and new engine output under the old keys opened here."""
import base64
import hashlib
import hmac
import os
import shutil
import struct
import sys
import tempfile
import unittest

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

from proberun import TMP, probe_env, run_probe

SRC = os.environ.get("ZELVO_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..")
FIXTURES = os.path.join(SRC, "tests", "fixtures", "crypto")
WORK = tempfile.mkdtemp(prefix="py-vectors-", dir=TMP)
ENV = probe_env(WORK)
PACKET = 131072
DATA = PACKET - 36


def vectors():
    v = {}
    with open(os.path.join(FIXTURES, "vectors.txt"), encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if line and not line.startswith("#"):
                name, _, value = line.partition(" ")
                v[name] = value
    return v


V = vectors()


def raw(env, type_):
    prefix = f"{type_}:"
    assert env.startswith(prefix), env
    return base64.b64decode(env[len(prefix):])


def gcm_open(key, iv, ct, tag, aad=b""):
    dec = Cipher(algorithms.AES(key[:32]), modes.GCM(iv, tag, min_tag_length=12)).decryptor()
    dec.authenticate_additional_data(aad)
    return dec.update(ct) + dec.finalize()


def pem(name):
    return V[name].replace("%", "\n").encode()


def probe(*args):
    r = run_probe(*args, env=ENV)
    if r.returncode != 0:
        raise AssertionError(f"zelvo-probe {args[0]} failed: {r.stderr[-2000:]}")
    return r.stdout.rstrip("\n")


class OldVectors(unittest.TestCase):
    def test_name_is_hmac_iv_then_gcm(self):
        key, name = base64.b64decode(V["namekey"]), V["name"].encode()
        env = raw(V["name_env"], 1)
        self.assertEqual(hmac.new(key[:32], name, hashlib.sha1).digest()[:12], env[:12])
        self.assertEqual(name, gcm_open(key[32:], env[:12], env[12:-12], env[-12:]))

    def test_type2_data_key_and_digest(self):
        env = raw(V["datakey_env"], 2)
        self.assertEqual(base64.b64decode(V["datakey"]),
                         gcm_open(base64.b64decode(V["sharekey"]), env[:12], env[12:-12], env[-12:]))
        env = raw(V["digest_env"], 2)
        self.assertEqual(bytes.fromhex(V["digest"]),
                         gcm_open(base64.b64decode(V["datakey"]), env[:12], env[12:-12], env[-12:]))

    def test_type30_text(self):
        env = raw(V["text_env"], 30)
        key = hashlib.pbkdf2_hmac("sha256", V["password"].encode(), env[:12], 10000, 32)
        self.assertEqual(V["text"].encode(), gcm_open(key, env[12:24], env[24:-12], env[-12:]))

    def test_rsa_pair_and_ciphertext(self):
        priv = serialization.load_pem_private_key(pem("privkey"), password=None)
        self.assertEqual(2048, priv.key_size)
        self.assertEqual(65537, priv.public_key().public_numbers().e)
        pub = serialization.load_pem_public_key(pem("pubkey"))
        self.assertEqual(priv.public_key().public_numbers(), pub.public_numbers())
        self.assertEqual(V["rsa_text"].encode(), priv.decrypt(base64.b64decode(V["rsa_env"]), padding.PKCS1v15()))

    def test_two_packet_stream(self):
        key = base64.b64decode(V["streamkey"])
        with open(os.path.join(FIXTURES, "stream_two_packets.bin"), "rb") as f:
            stream = f.read()
        plain = bytearray()
        for pos in range(0, len(stream), PACKET):
            pkt = stream[pos:pos + PACKET]
            head = pkt[:12]
            self.assertEqual(struct.pack(">Q", len(plain)) + b"\0\0\0\0", head)
            plain += gcm_open(key, pkt[12:24], pkt[24:-12], pkt[-12:], head)
        self.assertEqual(2, (len(stream) + PACKET - 1) // PACKET)
        n = int(V["stream_plain_len"])
        self.assertEqual(bytes((i * 131 + 7) & 0xff for i in range(n)), bytes(plain))
        self.assertEqual(V["stream_plain_sha1"], hashlib.sha1(plain).hexdigest())


class NewOutputUnderOldKeys(unittest.TestCase):
    def test_name_envelope_is_unchanged(self):
        self.assertEqual(V["name_env"], probe("name-encrypt", V["namekey"], V["name"]))

    def test_rsa_under_both_public_key_forms(self):
        priv = serialization.load_pem_private_key(pem("privkey"), password=None)
        for name in ("pubkey", "pubkey_pkcs1"):
            path = os.path.join(WORK, name + ".pem")
            with open(path, "wb") as f:
                f.write(pem(name))
            enc = probe("rsa-encrypt", path, "new share key")
            self.assertEqual(b"new share key", priv.decrypt(base64.b64decode(enc), padding.PKCS1v15()), name)

    def test_type2_under_the_old_share_key(self):
        key = base64.b64decode(V["sharekey"])
        data = os.urandom(32)
        env = raw(probe("seal2", V["sharekey"], data.hex()), 2)
        self.assertEqual(data, gcm_open(key, env[:12], env[12:-12], env[-12:]))


if __name__ == "__main__":
    try:
        result = unittest.main(exit=False, verbosity=2).result
    finally:
        shutil.rmtree(WORK, ignore_errors=True)
    sys.exit(0 if result.wasSuccessful() else 1)
