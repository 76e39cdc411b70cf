#!/usr/bin/python3
"""Reference hash embedding and content fingerprint, computed independently of
the engine: Python's hash of bytes is SipHash-1-3, and with PYTHONHASHSEED=0
its keys are both zero.

Reads a JSON list of texts on standard input; writes a JSON list with, per text,
{"fingerprint": 16 hex digits, "vector": hex of the 256 little-endian float32}.
"""
import json
import os
import sys

if os.environ.get("PYTHONHASHSEED") != "0":
    os.execve(sys.executable, [sys.executable] + sys.argv, dict(os.environ, PYTHONHASHSEED="0"))

import numpy  # noqa: E402

MASK = (1 << 64) - 1


def siphash(data):
    return hash(bytes(data)) & MASK


def hash_embed(text):
    chars = [ord(c) for c in text.strip().lower()]
    buckets = numpy.zeros(256, dtype=numpy.float32)
    for n, weight in ((1, 1.0), (2, 1.5), (3, 2.0)):
        for i in range(len(chars) - n + 1):
            gram = b"".join(c.to_bytes(4, "little") for c in chars[i : i + n])
            buckets[siphash(gram) & 0xFF] += numpy.float32(weight)
    total = numpy.float32(0)
    for x in buckets:
        total = numpy.float32(total + x * x)
    norm = numpy.sqrt(total)
    if norm > numpy.float32(1e-9):
        buckets = (buckets / norm).astype(numpy.float32)
    return buckets.astype("<f4").tobytes().hex()


def fingerprint(text):
    return "%016x" % siphash(text.strip().encode("utf-8") + b"\xff")


texts = json.load(sys.stdin)
json.dump([{"fingerprint": fingerprint(t), "vector": hash_embed(t)} for t in texts], sys.stdout)
