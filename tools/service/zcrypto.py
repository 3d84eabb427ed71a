"""The client's envelope formats, written independently of the client, for
fixtures and for tests that check what the client produced."""
import base64
import hashlib
import os

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

TAG_LEN = 12
PBKDF_ITER = 10000


def _gcm_encrypt(key, iv, plain):
    enc = Cipher(algorithms.AES(key[:32]), modes.GCM(iv)).encryptor()
    ct = enc.update(plain) + enc.finalize()
    return ct, enc.tag[:TAG_LEN]


def _gcm_decrypt(key, iv, ct, tag):
    dec = Cipher(algorithms.AES(key[:32]), modes.GCM(iv, tag, min_tag_length=TAG_LEN)).decryptor()
    return dec.update(ct) + dec.finalize()


def _pbkdf(password, salt):
    kdf = PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=salt, iterations=PBKDF_ITER)
    return kdf.derive(password.encode() if isinstance(password, str) else password)


def seal30(password, text, rand=os.urandom):
    """"30:" envelope: base64(salt12 | IV12 | ciphertext | tag12)."""
    plain = text.encode() if isinstance(text, str) else text
    salt, iv = rand(12), rand(12)
    ct, tag = _gcm_encrypt(_pbkdf(password, salt), iv, plain)
    return "30:" + base64.b64encode(salt + iv + ct + tag).decode()


def open30(password, envelope):
    if not envelope.startswith("30:"):
        raise ValueError("not a type-30 envelope")
    raw = base64.b64decode(envelope[3:])
    if len(raw) < 36:
        raise ValueError("type-30 envelope too short")
    salt, iv, ct, tag = raw[:12], raw[12:24], raw[24:-12], raw[-12:]
    return _gcm_decrypt(_pbkdf(password, salt), iv, ct, tag).decode()


def fold_pem(pem):
    return pem.replace("\n", "%")


def rsa_pair():
    """(private PEM, public PEM), folded: line breaks written as "%"."""
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    priv = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL,
                             serialization.NoEncryption()).decode()
    pub = key.public_key().public_bytes(serialization.Encoding.PEM,
                                        serialization.PublicFormat.SubjectPublicKeyInfo).decode()
    return fold_pem(priv), fold_pem(pub)


def rand_key(n, rand=os.urandom):
    return base64.b64encode(rand(n)).decode()


def login_hash(password, salt=None):
    """bcrypt over sha256hex(h | h[4:24]) with h = sha1hex(password)."""
    import bcrypt
    h = hashlib.sha1(password.encode()).hexdigest()
    pre = hashlib.sha256((h + h[4:24]).encode()).hexdigest().encode()
    salt = salt.encode() if salt else bcrypt.gensalt(11, prefix=b"2a")
    return bcrypt.hashpw(pre, salt).decode()
