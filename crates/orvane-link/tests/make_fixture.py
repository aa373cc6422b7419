#!/usr/bin/env python3
"""Writes fixture.hpp: one whole link handshake (request, signed proof, shared
secret, derived keys) and the tokens of an RTT packet, an identify payload
and a close payload, made with Python's hashlib and hmac and the
cryptography package's X25519, Ed25519 and AES, none of our code. Run once;
the output is checked in."""

import hashlib
import hmac
import struct
import sys

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives import serialization

RAW = serialization.Encoding.Raw
PUB = serialization.PublicFormat.Raw


def sha256(b):
    return hashlib.sha256(b).digest()


def seq(start, n):
    return bytes((start + 7 * i) & 0xFF for i in range(n))


def hkdf(ikm, salt, length):
    prk = hmac.new(salt, ikm, hashlib.sha256).digest()
    out, t, i = b"", b"", 1
    while len(out) < length:
        t = hmac.new(prk, t + bytes([i]), hashlib.sha256).digest()
        out += t
        i += 1
    return out[:length]


def token(keys, iv, plain):
    pad = 16 - len(plain) % 16
    padded = plain + bytes([pad]) * pad
    enc = Cipher(algorithms.AES(keys[32:]), modes.CBC(iv)).encryptor()
    ct = enc.update(padded) + enc.finalize()
    tag = hmac.new(keys[:32], iv + ct, hashlib.sha256).digest()
    return iv + ct + tag


def x_pub(secret):
    return X25519PrivateKey.from_private_bytes(secret).public_key().public_bytes(RAW, PUB)


def ed_pub(seed):
    return Ed25519PrivateKey.from_private_bytes(seed).public_key().public_bytes(RAW, PUB)


def ed_sign(seed, msg):
    return Ed25519PrivateKey.from_private_bytes(seed).sign(msg)


# The responder: a node identity and the ephemeral key of its proof.
resp_x = seq(0x11, 32)
resp_seed = seq(0x42, 32)
resp_pub = x_pub(resp_x) + ed_pub(resp_seed)
resp_hash = sha256(resp_pub)[:16]
name_hash = sha256(b"orvane.node")[:10]
dest = sha256(name_hash + resp_hash)[:16]
resp_eph = seq(0x73, 32)

# The initiator: its ephemeral X25519 secret and link-signing seed.
init_x = seq(0x05, 32)
init_seed = seq(0x99, 32)
request_data = x_pub(init_x) + ed_pub(init_seed)
request = bytes([0x02, 0x00]) + dest + bytes([0x00]) + request_data
link_id = sha256(bytes([0x02]) + dest + bytes([0x00]) + request_data)[:16]

signalling = bytes([0x20, 0x01, 0xF4])
signed = link_id + x_pub(resp_eph) + resp_pub[32:] + signalling
proof = ed_sign(resp_seed, signed) + x_pub(resp_eph) + signalling

shared = X25519PrivateKey.from_private_bytes(init_x).exchange(X25519PrivateKey.from_private_bytes(resp_eph).public_key())
assert shared == X25519PrivateKey.from_private_bytes(resp_eph).exchange(
    X25519PrivateKey.from_private_bytes(init_x).public_key())
keys = hkdf(shared, link_id, 64)

rtt_plain = b"\xcb" + struct.pack(">d", 0.25)
rtt_iv = bytes(range(16))
rtt_token = token(keys, rtt_iv, rtt_plain)

# Someone identifying on the link with an identity of its own.
who_x = seq(0x21, 32)
who_seed = seq(0x37, 32)
who_pub = x_pub(who_x) + ed_pub(who_seed)
identify_plain = who_pub + ed_sign(who_seed, link_id + who_pub)
identify_iv = bytes(range(0x20, 0x30))
identify_token = token(keys, identify_iv, identify_plain)

close_iv = bytes(range(0x40, 0x50))
close_token = token(keys, close_iv, link_id)


def arr(name, b):
    body = ", ".join(f"0x{x:02x}" for x in b)
    return f"inline constexpr std::array<std::uint8_t, {len(b)}> {name} = {{{body}}};\n"


out = ["// Made by make_fixture.py from Python's hashlib, hmac and the cryptography\n",
       "// package; do not edit.\n#pragma once\n\n#include <array>\n#include <cstdint>\n\n",
       "namespace fixture {\n\n"]
for name, b in [("kResponderX25519Secret", resp_x), ("kResponderSeed", resp_seed), ("kResponderPublic", resp_pub),
                ("kResponderDestination", dest), ("kResponderEphemeral", resp_eph), ("kInitiatorX25519Secret", init_x),
                ("kInitiatorSeed", init_seed), ("kRequest", request), ("kLinkId", link_id), ("kProof", proof),
                ("kShared", shared), ("kKeys", keys), ("kRttIv", rtt_iv), ("kRttToken", rtt_token),
                ("kIdentifierPublic", who_pub), ("kIdentifyPlain", identify_plain), ("kIdentifyIv", identify_iv),
                ("kIdentifyToken", identify_token), ("kCloseIv", close_iv), ("kCloseToken", close_token)]:
    out.append(arr(name, b))
out.append("\n}  // namespace fixture\n")
sys.stdout.write("".join(out))
