#!/usr/bin/env python3
"""The picture vector of one keyframe for the engine's picture search.

Usage: siglip_embed.py IMAGE. Writes one JSON object to standard output:
{"modelId": ..., "vector": [...]} for a vector, {"error": ...} when none can be
made (the exit status is 0 then too; the engine skips the keyframe).

With ORVIX_SIGLIP_DEMO=1 the vector is the demo embedding "siglip-demo-v1":
the picture shrunk to 8 x 8 pixels, its RGB values centred and scaled to unit
length, so that alike pictures get alike vectors without any model. Otherwise
the SigLIP image encoder named by ORVIX_SIGLIP_MODEL (an ONNX file, or a
folder holding "vision_model.onnx" or "model.onnx") runs with the onnxruntime
Python package when it is installed.
"""
import json
import math
import os
import sys

SIDE = 8
DEMO_MODEL_ID = "siglip-demo-v1"
MODEL_ID = "siglip-base-v1"


def unit(values):
    norm = math.sqrt(sum(v * v for v in values))
    return [v / norm for v in values] if norm > 1e-12 else values


def demo_vector(path):
    from PIL import Image

    with Image.open(path) as picture:
        small = picture.convert("RGB").resize((SIDE, SIDE))
        values = [channel / 255.0 for pixel in small.getdata() for channel in pixel]
    mean = sum(values) / len(values)
    return unit([v - mean for v in values])


def model_file(configured):
    if os.path.isfile(configured):
        return configured
    for name in ("vision_model.onnx", "model.onnx"):
        path = os.path.join(configured, name)
        if os.path.isfile(path):
            return path
    return None


def model_vector(path):
    model = model_file(os.environ.get("ORVIX_SIGLIP_MODEL", ""))
    if model is None:
        raise RuntimeError("no SigLIP model: set ORVIX_SIGLIP_MODEL")
    try:
        import numpy
        import onnxruntime
        from PIL import Image
    except ImportError as e:
        raise RuntimeError(f"SigLIP needs the Python package {e.name}") from e
    session = onnxruntime.InferenceSession(model, providers=["CPUExecutionProvider"])
    with Image.open(path) as picture:
        pixels = numpy.asarray(picture.convert("RGB").resize((224, 224)), dtype=numpy.float32) / 255.0
    pixels = ((pixels - 0.5) / 0.5).transpose(2, 0, 1)[None, ...]
    name = session.get_inputs()[0].name
    out = session.run(None, {name: pixels})
    embedding = out[1] if len(out) > 1 else out[0]
    return unit([float(v) for v in numpy.asarray(embedding).reshape(-1)])


def main():
    if len(sys.argv) != 2:
        reply = {"error": "usage: siglip_embed.py IMAGE"}
    else:
        try:
            if os.environ.get("ORVIX_SIGLIP_DEMO") == "1":
                reply = {"modelId": DEMO_MODEL_ID, "vector": demo_vector(sys.argv[1])}
            else:
                reply = {"modelId": MODEL_ID, "vector": model_vector(sys.argv[1])}
        except Exception as e:  # the engine skips the keyframe
            reply = {"error": f"{type(e).__name__}: {e}"}
    sys.stdout.write(json.dumps(reply, separators=(",", ":")))


if __name__ == "__main__":
    main()
