#!/usr/bin/env python3
"""Face sidecar of the engine: finds the faces of pictures.

    face_yunet.py IMAGE        prints {"faces": [...]} for one picture
    face_yunet.py --batch      reads {"images": [...]} on standard input and
                               prints {"results": [{"image", "faces"}, ...]}
                               (and "skipped": "no detector" outside the demo mode)

No face detector runs in this interpreter, so without the demo mode every
picture answers {"faces": [], "skipped": "no detector"}. With ORVIX_FACE_DEMO
set to "1" every picture shows one face: a box from the picture's size (read
from its JPEG or PNG header), "demo": true and an embedding hashed from the
picture's bytes, so that the same picture always gives the same face.
Only the Python standard library is used.
"""

import hashlib
import json
import math
import os
import struct
import sys

EMBEDDING_DIM = 128
DEMO_SCORE = 0.99


def png_size(data):
    if len(data) >= 24 and data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR":
        return struct.unpack(">II", data[16:24])
    return None


def jpeg_size(data):
    if data[:2] != b"\xff\xd8":
        return None
    at = 2
    while at + 4 <= len(data):
        if data[at] != 0xFF:
            at += 1
            continue
        marker = data[at + 1]
        if marker == 0xFF:
            at += 1
            continue
        if marker in (0xD8, 0x01) or 0xD0 <= marker <= 0xD7:
            at += 2
            continue
        (length,) = struct.unpack(">H", data[at + 2:at + 4])
        start_of_frame = 0xC0 <= marker <= 0xCF and marker not in (0xC4, 0xC8, 0xCC)
        if start_of_frame and at + 9 <= len(data):
            height, width = struct.unpack(">HH", data[at + 5:at + 9])
            return width, height
        at += 2 + length
    return None


def hashed_embedding(data):
    values = []
    block = hashlib.sha256(data).digest()
    while len(values) < EMBEDDING_DIM:
        values.extend(b / 127.5 - 1.0 for b in block)
        block = hashlib.sha256(block).digest()
    values = values[:EMBEDDING_DIM]
    norm = math.sqrt(sum(v * v for v in values)) or 1.0
    return [round(v / norm, 6) for v in values]


def demo_faces(path):
    with open(path, "rb") as f:
        data = f.read()
    size = png_size(data) or jpeg_size(data)
    if size is None:
        return []
    width, height = size
    side = min(width, height) / 2.0
    embedding = hashed_embedding(data)
    return [{
        "x": (width - side) / 2.0,
        "y": (height - side) / 3.0,
        "w": side,
        "h": side,
        "score": DEMO_SCORE,
        "embedding": embedding,
        "dim": len(embedding),
        "demo": True,
    }]


def answer(path):
    if os.environ.get("ORVIX_FACE_DEMO") == "1":
        try:
            return {"faces": demo_faces(path), "engine": "face-demo"}
        except OSError as error:
            return {"faces": [], "skipped": "unreadable: %s" % error.strerror}
    return {"faces": [], "skipped": "no detector"}


def main(argv):
    if len(argv) == 2 and argv[1] == "--batch":
        request = json.load(sys.stdin)
        answers = [(image, answer(image)) for image in request.get("images", [])]
        reply = {"results": [dict(image=image, faces=a["faces"]) for image, a in answers]}
        if os.environ.get("ORVIX_FACE_DEMO") != "1":
            reply["skipped"] = "no detector"
        json.dump(reply, sys.stdout)
    elif len(argv) == 2:
        json.dump(answer(argv[1]), sys.stdout)
    else:
        sys.stderr.write("usage: face_yunet.py IMAGE | --batch\n")
        return 2
    sys.stdout.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
