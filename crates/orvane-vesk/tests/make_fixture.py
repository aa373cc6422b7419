#!/usr/bin/env python3
"""Writes fixture.hpp: envelopes, message hashes, signatures and stamps made
with Python's hashlib and hmac and the cryptography package's Ed25519, none
of our code. The MessagePack bytes are written by hand from the format's
rules. Run once; the output is checked in."""

import hashlib
import hmac
import struct
import sys

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives import serialization


def sha256(b):
    return hashlib.sha256(b).digest()


def mp_uint(n):
    if n < 0x80:
        return bytes([n])
    if n < 0x100:
        return bytes([0xCC, n])
    if n < 0x10000:
        return b"\xcd" + struct.pack(">H", n)
    return b"\xce" + struct.pack(">I", n)


def mp_bin(b):
    if len(b) < 0x100:
        return bytes([0xC4, len(b)]) + b
    if len(b) < 0x10000:
        return b"\xc5" + struct.pack(">H", len(b)) + b
    return b"\xc6" + struct.pack(">I", len(b)) + b


def mp_str(b):
    if len(b) < 32:
        return bytes([0xA0 | len(b)]) + b
    if len(b) < 0x100:
        return bytes([0xD9, len(b)]) + b
    return b"\xda" + struct.pack(">H", len(b)) + b


def mp_f64(x):
    return b"\xcb" + struct.pack(">d", x)


def hkdf(ikm, salt, length):
    prk = hmac.new(salt, ikm, hashlib.sha256).digest()
    out, t, i = b"", b"", 1
    while len(out) < length:
        t = hmac.new(prk, t + bytes([i]), hashlib.sha256).digest()
        out += t
        i += 1
    return out[:length]


def workblock_state(m):
    h = hashlib.sha256()
    for n in range(3000):
        h.update(hkdf(m, sha256(m + mp_uint(n)), 256))
    return h


def meets(digest, cost):
    return int.from_bytes(digest, "big") <= 1 << (256 - cost)


def highest(digest):
    return max(c for c in range(257) if meets(digest, c))


def first_stamp(state, seed, cost, limit):
    for counter in range(1, limit + 1):
        cand = seed + struct.pack("<Q", counter)
        h = state.copy()
        h.update(cand)
        if meets(h.digest(), cost):
            return counter, cand, h.digest()
    return None


def signer(seed):
    key = Ed25519PrivateKey.from_private_bytes(seed)
    pub = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    return key, pub


def c_bytes(name, b):
    hexs = b.hex()
    lines = [hexs[i:i + 96] for i in range(0, len(hexs), 96)] or [""]
    body = "\n".join('    "%s"' % l for l in lines)
    return "inline const char* const %s =\n%s;\n" % (name, body)


def main():
    out = []
    emit = out.append
    emit("// Made by make_fixture.py; do not edit.\n#pragma once\n\n#include <cstdint>\n\nnamespace fixture {\n\n")

    dest = bytes(range(0x10, 0x20))
    src = bytes(range(0x20, 0x30))
    key, pub = signer(bytes(range(0x40, 0x60)))
    emit(c_bytes("kDest", dest))
    emit(c_bytes("kSource", src))
    emit(c_bytes("kSignerSeed", bytes(range(0x40, 0x60))))
    emit(c_bytes("kSignerEd25519", pub))

    # A message as the node writes it.
    ts = 1767225600.0
    content = b"hello over the mesh"
    payload = b"\x94" + mp_f64(ts) + mp_bin(b"") + mp_bin(content) + b"\x80"
    mhash = sha256(dest + src + payload)
    sig = key.sign(dest + src + payload + mhash)
    emit("inline constexpr double kTimestamp = %r;\n" % ts)
    emit(c_bytes("kContent", content))
    emit(c_bytes("kPayload", payload))
    emit(c_bytes("kMessageHash", mhash))
    emit(c_bytes("kEnvelope", dest + src + sig + payload))

    # Stamps for that message at costs 1 and 8, each from a seed of its own,
    # and at the ceiling from the first of a run of seeds whose stamp comes
    # early; with each the highest cost it meets.
    state = workblock_state(mhash)
    emit(c_bytes("kWorkblockHashEmpty", state.copy().digest()))
    for cost, seed in ((1, bytes(range(0xA0, 0xB8))), (8, bytes(range(0x01, 0x19)))):
        counter, cand, digest = first_stamp(state, seed, cost, 1 << 16)
        emit(c_bytes("kSeedCost%d" % cost, seed))
        emit("inline constexpr std::uint64_t kCounterCost%d = %d;\n" % (cost, counter))
        emit(c_bytes("kStampCost%d" % cost, cand))
        emit("inline constexpr unsigned kHighestCost%d = %d;\n" % (cost, highest(digest)))
        if cost == 8:
            stamped = b"\x95" + payload[1:] + mp_bin(cand)
            emit(c_bytes("kStampedEnvelope", dest + src + sig + stamped))
    for i in range(1000):
        s = sha256(b"ceiling seed %d" % i)[:24]
        found = first_stamp(state, s, 20, 60000)
        if found:
            counter, cand, digest = found
            emit(c_bytes("kCeilingSeed", s))
            emit("inline constexpr std::uint64_t kCounterCeiling = %d;\n" % counter)
            emit(c_bytes("kStampCeiling", cand))
            emit("inline constexpr unsigned kHighestCeiling = %d;\n" % highest(digest))
            break

    # A message from elsewhere: array16 header with 5 elements, str title,
    # bin16 content, a nested map for fields, and a str stamp.
    title = "re: the north ridge".encode()
    content2 = bytes((i * 7 + 3) & 0xFF for i in range(300))
    fields = b"\x81" + mp_str(b"k") + b"\x92\x01\xc0"
    stamp2 = bytes(range(0x60, 0x80))
    four = mp_f64(1767225601.5) + mp_str(title) + mp_bin(content2) + fields
    payload2 = b"\xdc\x00\x05" + four + mp_str(stamp2)
    hash2 = sha256(dest + src + b"\x94" + four)
    sig2 = key.sign(dest + src + b"\x94" + four + hash2)
    emit(c_bytes("kForeignTitle", title))
    emit(c_bytes("kForeignContent", content2))
    emit(c_bytes("kForeignFields", fields))
    emit(c_bytes("kForeignStamp", stamp2))
    emit(c_bytes("kForeignMessageHash", hash2))
    emit(c_bytes("kForeignEnvelope", dest + src + sig2 + payload2))

    emit("\n}  // namespace fixture\n")
    sys.stdout.write("".join(out))


if __name__ == "__main__":
    main()
