#!/usr/bin/python3
"""The client's formats, written from their descriptions alone and
independently of the client's code, for the emulator's fixtures and for tests
that check what the client produced. Never calls the client's programs.

Formats:
- name envelope "1:": base64(IV12 | ct | tag12); IV = the first 12 bytes of
  HMAC-SHA1(key[0:32], name); AES-256-GCM under key[32:64]; deterministic;
- "2:" data keys and digests: base64(IV12 | ct | tag12), AES-256-GCM under the
  first 32 key bytes, random IV (a digest seals the 20 raw SHA-1 bytes);
- "30:": base64(salt12 | IV12 | ct | tag12), key = PBKDF2-HMAC-SHA256(password,
  salt, 10000, 32);
- RSA-2048 with PKCS#1 v1.5 over the text, base64; PEM texts with their line
  breaks folded to "%"; public-link texts prefixed "50:";
- the packet stream: 131,072-byte packets of head (8-byte big-endian plain
  offset and 4 zero bytes, authenticated) | IV12 | up to 131,036 data | tag12;
- the login hash: bcrypt("$2a$11$...", sha256hex(h | h[4:24])), h = sha1hex;
- CRC-64/REDIS (reflected Jones polynomial, start 0, no final inversion) and
  the signed label ids made from it.

Every GCM tag is 12 bytes. Opening a damaged or foreign envelope raises
EnvelopeError. Keys are bytes or base64 text.

Run as a command for shell checks: see main() below."""
import base64
import hashlib
import hmac
import os
import struct
import sys

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

TAG_LEN = 12
PBKDF_ITER = 10000
PACKET = 131072
PACKET_OVERHEAD = 36  # head 12, IV 12, tag 12
PACKET_DATA = PACKET - PACKET_OVERHEAD


class EnvelopeError(ValueError):
    """A malformed envelope or stream, or a failed authentication tag."""


def b64(raw):
    return base64.b64encode(raw).decode()


def key_bytes(key):
    return base64.b64decode(key, validate=True) if isinstance(key, str) else bytes(key)


def _text(value):
    return value.encode() if isinstance(value, str) else bytes(value)


def gcm_seal(key, iv, plain, aad=b""):
    """(ciphertext, 12-byte tag) of AES-256-GCM under the first 32 key bytes."""
    enc = Cipher(algorithms.AES(key[:32]), modes.GCM(iv)).encryptor()
    enc.authenticate_additional_data(aad)
    ct = enc.update(plain) + enc.finalize()
    return ct, enc.tag[:TAG_LEN]


def gcm_open(key, iv, ct, tag, aad=b""):
    dec = Cipher(algorithms.AES(key[:32]), modes.GCM(iv, tag, min_tag_length=TAG_LEN)).decryptor()
    dec.authenticate_additional_data(aad)
    try:
        return dec.update(ct) + dec.finalize()
    except InvalidTag:
        raise EnvelopeError("auth check failed") from None


def envelope(text, type_):
    """The raw bytes of a "<type>:" envelope."""
    prefix = f"{type_}:"
    if not isinstance(text, str) or not text.startswith(prefix):
        raise EnvelopeError(f"not a type-{type_} envelope")
    try:
        return base64.b64decode(text[len(prefix):], validate=True)
    except ValueError:
        raise EnvelopeError(f"type-{type_} envelope is not base64") from None


# Name envelope "1:"

def name_seal(key, name):
    key, name = key_bytes(key), _text(name)
    iv = hmac.new(key[:32], name, hashlib.sha1).digest()[:12]
    ct, tag = gcm_seal(key[32:64], iv, name)
    return "1:" + b64(iv + ct + tag)


def name_open(key, text):
    key, raw = key_bytes(key), envelope(text, 1)
    if len(raw) < 24:
        raise EnvelopeError("type-1 envelope too short")
    return gcm_open(key[32:64], raw[:12], raw[12:-12], raw[-12:]).decode()


# Data keys and digests "2:"

def seal2(key, data, rand=os.urandom):
    iv = rand(12)
    ct, tag = gcm_seal(key_bytes(key), iv, _text(data))
    return "2:" + b64(iv + ct + tag)


def open2(key, text):
    raw = envelope(text, 2)
    if len(raw) < 24:
        raise EnvelopeError("type-2 envelope too short")
    return gcm_open(key_bytes(key), raw[:12], raw[12:-12], raw[-12:])


def seal_digest(key, content, rand=os.urandom):
    """The digest envelope of a content: its raw SHA-1 sealed as "2:"."""
    return seal2(key, hashlib.sha1(content).digest(), rand)


# Password envelope "30:"

def _pbkdf(password, salt):
    kdf = PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=salt, iterations=PBKDF_ITER)
    return kdf.derive(_text(password))


def seal30(password, text, rand=os.urandom):
    salt, iv = rand(12), rand(12)
    ct, tag = gcm_seal(_pbkdf(password, salt), iv, _text(text))
    return "30:" + b64(salt + iv + ct + tag)


def open30(password, text):
    raw = envelope(text, 30)
    if len(raw) < 36:
        raise EnvelopeError("type-30 envelope too short")
    salt, iv, ct, tag = raw[:12], raw[12:24], raw[24:-12], raw[-12:]
    return gcm_open(_pbkdf(password, salt), iv, ct, tag).decode()


# RSA

def fold_pem(pem):
    return pem.replace("\n", "%")


def unfold_pem(pem):
    return pem.replace("%", "\n")


def rsa_pair():
    """(private PEM, public PEM), folded. Key generation draws from OpenSSL's
    own generator: a seeded emulator still makes fresh keys."""
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    priv = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL,
                             serialization.NoEncryption()).decode()
    pub = key.public_key().public_bytes(serialization.Encoding.PEM,
                                        serialization.PublicFormat.SubjectPublicKeyInfo).decode()
    return fold_pem(priv), fold_pem(pub)


def rsa_encrypt(pub_pem, text):
    """base64 of PKCS#1 v1.5 over the text; the PEM folded or not."""
    pub = serialization.load_pem_public_key(unfold_pem(pub_pem).encode())
    return b64(pub.encrypt(_text(text), padding.PKCS1v15()))


def rsa_decrypt(priv_pem, text):
    """Bytes under base64 text (with or without the links' "50:" prefix)."""
    key = serialization.load_pem_private_key(unfold_pem(priv_pem).encode(), password=None)
    if text.startswith("50:"):
        text = text[3:]
    try:
        return key.decrypt(base64.b64decode(text, validate=True), padding.PKCS1v15())
    except ValueError:
        raise EnvelopeError("RSA decryption failed") from None


# Packet stream

def gcmenc_len(plain_len):
    r = plain_len % PACKET_DATA
    return (plain_len // PACKET_DATA) * PACKET + r + (PACKET_OVERHEAD if r else 0)


def gcmdec_len(cipher_len):
    r = cipher_len % PACKET
    return cipher_len - PACKET_OVERHEAD * (cipher_len // PACKET + (1 if r else 0))


def _head(offset):
    return struct.pack(">Q", offset) + b"\0\0\0\0"


def stream_seal(key, plain, offset=0, rand=os.urandom):
    """The packets of plain bytes that start at that plain offset."""
    key, out = key_bytes(key), bytearray()
    for pos in range(0, len(plain), PACKET_DATA):
        head, iv = _head(offset + pos), rand(12)
        ct, tag = gcm_seal(key, iv, plain[pos:pos + PACKET_DATA], head)
        out += head + iv + ct + tag
    return bytes(out)


def stream_open(key, stream, offset=0):
    """The plain bytes of packets whose first one holds that plain offset."""
    key, out, want = key_bytes(key), bytearray(), offset
    for pos in range(0, len(stream), PACKET):
        pkt = stream[pos:pos + PACKET]
        if len(pkt) < PACKET_OVERHEAD:
            raise EnvelopeError("incomplete packet")
        head, iv, ct, tag = pkt[:12], pkt[12:24], pkt[24:-12], pkt[-12:]
        plain = gcm_open(key, iv, ct, tag, head)
        got = struct.unpack(">Q", head[:8])[0]
        if got != want or head[8:] != b"\0\0\0\0":
            raise EnvelopeError(f"offset mismatch: want {want} got {got}")
        out += plain
        want += len(plain)
    return bytes(out)


# Login hash

BCRYPT_B64 = "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"


def bcrypt_salt(rand=os.urandom, cost=11):
    """"$2a$<cost>$" and 22 characters of bcrypt's base64 over 16 random bytes."""
    bits = int.from_bytes(rand(16), "big") << 4  # 128 bits into 22 six-bit digits
    digits = "".join(BCRYPT_B64[(bits >> (6 * i)) & 63] for i in reversed(range(22)))
    return f"$2a${cost:02d}${digits}"


def login_hash(password, salt=None, rand=os.urandom):
    """The login hash of a password; salt is a "$2a$.." salt or a whole hash."""
    import bcrypt
    h = hashlib.sha1(_text(password)).hexdigest()
    pre = hashlib.sha256((h + h[4:24]).encode()).hexdigest().encode()
    return bcrypt.hashpw(pre, (salt or bcrypt_salt(rand)).encode()).decode()


# CRC-64

def _crc64_table():
    poly = 0x95AC9329AC4BC9B5  # Jones polynomial, reflected
    table = []
    for i in range(256):
        c = i
        for _ in range(8):
            c = (c >> 1) ^ poly if c & 1 else c >> 1
        table.append(c)
    return table


CRC64_TABLE = _crc64_table()


def crc64(data, crc=0):
    """CRC-64/REDIS of bytes, continuing from crc (unsigned)."""
    for byte in _text(data):
        crc = CRC64_TABLE[(crc ^ byte) & 0xFF] ^ (crc >> 8)
    return crc


def signed64(value):
    return value - (1 << 64) if value >= 1 << 63 else value


def label_id(name):
    """The signed 64-bit id of a label: CRC-64 of its UTF-8 bytes."""
    return signed64(crc64(_text(name)))


def rand_key(n, rand=os.urandom):
    return b64(rand(n))


# Command line

def _cli_stream(args, seal):
    # Packet by packet, so a large file never sits in memory.
    key, offset = key_bytes(args.key), args.offset
    size = PACKET_DATA if seal else PACKET
    with open(args.infile, "rb") as src, open(args.outfile, "wb") as dst:
        while True:
            block = src.read(size)
            if not block:
                return
            dst.write(stream_seal(key, block, offset) if seal else stream_open(key, block, offset))
            offset += len(block) if seal else len(block) - PACKET_OVERHEAD


def _cli_print(args, plain):
    if args.hex:
        print(plain.hex())
    else:
        sys.stdout.buffer.write((plain if isinstance(plain, bytes) else plain.encode()) + b"\n")


def _password_from_stdin():
    text = sys.stdin.buffer.read()
    return text[:-1] if text.endswith(b"\n") else text


def _read_pem(path):
    with open(path) as f:
        return f.read()


COMMANDS = {
    # name: (arguments, what it does)
    "stream-seal": (("key", "infile", "outfile"), lambda a: _cli_stream(a, True)),
    "stream-open": (("key", "infile", "outfile"), lambda a: _cli_stream(a, False)),
    "open30": (("envelope",), lambda a: _cli_print(a, open30(_password_from_stdin(), a.envelope))),
    "open2": (("key", "envelope"), lambda a: _cli_print(a, open2(a.key, a.envelope))),
    "name-open": (("key", "envelope"), lambda a: _cli_print(a, name_open(a.key, a.envelope))),
    "name-seal": (("key", "name"), lambda a: print(name_seal(a.key, a.name))),
    "rsa-open": (("privpem_file", "b64"), lambda a: _cli_print(a, rsa_decrypt(_read_pem(a.privpem_file), a.b64))),
    "crc64": (("text",), lambda a: print("%016x" % crc64(a.text))),
}


def main(argv=None):
    """Exit status 0; 1 for a failed tag or a malformed envelope or key; 2
    for a usage error."""
    import argparse
    p = argparse.ArgumentParser(prog="zcrypto.py", description="The client's formats, for shell checks.")
    common = argparse.ArgumentParser(add_help=False)
    common.add_argument("--hex", action="store_true", help="print binary plain text as hex")
    sub = p.add_subparsers(dest="command", required=True)
    for name, (params, _) in COMMANDS.items():
        sp = sub.add_parser(name, parents=[common])
        for param in params:
            sp.add_argument(param)
        if name.startswith("stream-"):
            sp.add_argument("--offset", type=int, default=0, help="plain offset of the first packet")
    args = p.parse_args(argv)
    try:
        COMMANDS[args.command][1](args)
    except (ValueError, TypeError, UnicodeDecodeError) as e:  # EnvelopeError, bad base64, bad PEM
        print(f"zcrypto {args.command}: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
