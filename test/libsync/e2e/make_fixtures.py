#!/usr/bin/env python3
"""Makes the fixed keys, certificates and vectors of the end-to-end encryption tests.

Run by hand (needs python3-cryptography); the tests only read the files it wrote.
Every vector here is computed by this independent implementation, not by the client.
"""
import base64, datetime, hashlib, os, pathlib
from cryptography import x509
from cryptography.x509.oid import NameOID, ExtendedKeyUsageOID
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa, padding
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

here = pathlib.Path(__file__).parent

def write(name, data):
    (here / name).write_bytes(data if isinstance(data, bytes) else data.encode())

def key():
    return rsa.generate_private_key(public_exponent=65537, key_size=2048)

def pem_key(k):
    return k.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL, serialization.NoEncryption())

def name(cn):
    return x509.Name([x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Halvik Test"), x509.NameAttribute(NameOID.COMMON_NAME, cn)])

def cert(subject_key, cn, issuer_key, issuer_cn, ca=False, eku=True, not_before=None, not_after=None, serial=None):
    not_before = not_before or datetime.datetime(2020, 1, 1)
    not_after = not_after or datetime.datetime(2120, 1, 1)
    b = (x509.CertificateBuilder().subject_name(name(cn)).issuer_name(name(issuer_cn))
         .public_key(subject_key.public_key()).serial_number(serial or x509.random_serial_number())
         .not_valid_before(not_before).not_valid_after(not_after))
    b = b.add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True)
    if ca:
        b = b.add_extension(x509.KeyUsage(False, False, False, False, False, True, True, False, False), critical=True)
    elif eku:
        b = b.add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.EMAIL_PROTECTION]), critical=False)
    return b.sign(issuer_key, hashes.SHA256()).public_bytes(serialization.Encoding.PEM)

ca_key, alice_key, bob_key, expired_key, noeku_key = key(), key(), key(), key(), key()
write("ca.crt", cert(ca_key, "Halvik Test CA", ca_key, "Halvik Test CA", ca=True))
write("alice.key", pem_key(alice_key))
write("alice.crt", cert(alice_key, "alice", ca_key, "Halvik Test CA"))
write("bob.key", pem_key(bob_key))
write("bob.crt", cert(bob_key, "bob", ca_key, "Halvik Test CA"))
write("expired.key", pem_key(expired_key))
write("expired.crt", cert(expired_key, "expired", ca_key, "Halvik Test CA", not_before=datetime.datetime(2010, 1, 1), not_after=datetime.datetime(2011, 1, 1)))
write("noeku.key", pem_key(noeku_key))
write("noeku.crt", cert(noeku_key, "noeku", ca_key, "Halvik Test CA", eku=False))
# A certificate that copies alice's issuer and serial number but holds another key.
alice = x509.load_pem_x509_certificate((here / "alice.crt").read_bytes())
mallory_key = key()
write("mallory.key", pem_key(mallory_key))
write("mallory.crt", cert(mallory_key, "alice", mallory_key, "Halvik Test CA", serial=alice.serial_number))

# A chain whose intermediate authority comes from the system store "CA" only.
root_key, intermediate_key, carol_key = key(), key(), key()
write("root.crt", cert(root_key, "Halvik Test Root", root_key, "Halvik Test Root", ca=True))
write("intermediate.crt", cert(intermediate_key, "Halvik Test Intermediate", root_key, "Halvik Test Root", ca=True))
write("carol.key", pem_key(carol_key))
write("carol.crt", cert(carol_key, "carol", intermediate_key, "Halvik Test Intermediate"))

# RSA-OAEP (SHA-256 for OAEP and MGF1) for alice.
secret = bytes(range(16))
oaep = padding.OAEP(mgf=padding.MGF1(hashes.SHA256()), algorithm=hashes.SHA256(), label=None)
write("oaep_for_alice.b64", base64.b64encode(alice_key.public_key().encrypt(secret, oaep)))
write("pkcs1_for_alice.b64", base64.b64encode(alice_key.public_key().encrypt(secret, padding.PKCS1v15())))

vectors = []
def v(name, value):
    vectors.append(f"{name}={value}")

# PBKDF2 of the mnemonic without spaces.
passphrase = "abandonabilityableaboutaboveabsentabsorbabstractabsurdabuseaccessaccident"
salt = b"halvik-test-salt-0123456789abcdefghijklmn"
v("pbkdf2.salt", base64.b64encode(salt).decode())
v("pbkdf2.sha256_600000", hashlib.pbkdf2_hmac("sha256", passphrase.encode(), salt, 600000, 32).hex())
v("pbkdf2.sha1_600000", hashlib.pbkdf2_hmac("sha1", passphrase.encode(), salt, 600000, 32).hex())
v("pbkdf2.sha1_1024", hashlib.pbkdf2_hmac("sha1", passphrase.encode(), salt, 1024, 32).hex())

# Private-key envelope: AES-256-GCM over Base64 of the PEM text.
pem = (here / "alice.key").read_bytes()
k32 = bytes(range(32))
for ivlen in (12, 16):
    iv = bytes(range(0xa0, 0xa0 + ivlen))
    ct = AESGCM(k32).encrypt(iv, base64.b64encode(pem), None)
    parts = [base64.b64encode(ct), base64.b64encode(iv), base64.b64encode(salt)]
    v(f"envelope.iv{ivlen}", b"|".join(parts).decode())
    v(f"envelope.iv{ivlen}.legacy", b"fA==".join(parts).decode())
v("envelope.key", k32.hex())

# String envelope: AES-128-GCM, IV 16, over Base64 of the data.
k16 = bytes(range(0x10, 0x20))
iv16 = bytes(range(0x30, 0x40))
data = b'{"metadataKey":"c2VjcmV0","files":{}}'
ct = AESGCM(k16).encrypt(iv16, base64.b64encode(data), None)
v("string.key", k16.hex())
v("string.data", data.decode())
v("string.envelope", (base64.b64encode(ct) + b"|" + base64.b64encode(iv16)).decode())

# File content: AES-128-GCM, ciphertext followed by the tag.
plain = bytes((i * 7 + 3) % 256 for i in range(2500))
v("file.key", k16.hex())
v("file.iv", iv16.hex())
v("file.plain_sha256", hashlib.sha256(plain).hexdigest())
enc = AESGCM(k16).encrypt(iv16, plain, None)
v("file.encrypted_sha256", hashlib.sha256(enc).hexdigest())
v("file.tag", enc[-16:].hex())
short = bytes(range(100))
v("stream.encrypted", AESGCM(k16).encrypt(iv16, short, None).hex())
v("empty.encrypted", AESGCM(k16).encrypt(iv16, b"", None).hex())
write("vectors.txt", "\n".join(vectors) + "\n")
