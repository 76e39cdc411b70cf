#!/usr/bin/env python3
"""One batch of sentence embeddings for the engine, in one run.

Reads one JSON object {"texts": [...]} from standard input and writes one JSON
object to standard output: {"modelId": ..., "vectors": [[...], ...]} with one
unit-length vector per text (mean pooling over the tokens), or {"error": ...}
when the model or a package it needs is missing. The exit status is 0 in both
cases; the engine then falls back to its hash embedder.

The model is an ONNX sentence-embedding export in the folder named by
ORVIX_EMBED_MODEL, with "tokenizer.json" there; its file is ORVIX_EMBED_ONNX
when set, else the first of onnx/model_quantized.onnx, onnx/model_fp16.onnx,
onnx/model.onnx and model.onnx. It runs with the onnxruntime and tokenizers
Python packages when those are installed.
"""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ml_sidecar  # noqa: E402  (the shared tokenisation and session feed)


def embed(texts):
    folder = os.environ.get("ORVIX_EMBED_MODEL", "")
    numpy, tok, session = ml_sidecar.open_export(folder, "ORVIX_EMBED_ONNX", "embedding")
    if not texts:
        return []
    (hidden, *_), mask = ml_sidecar.feed(numpy, session, tok.encode_batch(texts))
    weights = mask[:, :, None].astype(numpy.float32)
    pooled = (hidden * weights).sum(axis=1) / numpy.maximum(weights.sum(axis=1), 1e-9)
    norms = numpy.maximum(numpy.linalg.norm(pooled, axis=1, keepdims=True), 1e-12)
    return (pooled / norms).tolist()


def main():
    try:
        request = json.loads(sys.stdin.read() or "{}")
        texts = ml_sidecar.texts_of(request.get("texts") if isinstance(request, dict) else None)
        reply = {"modelId": ml_sidecar.EMBED_MODEL_ID, "vectors": embed(texts)}
    except ml_sidecar.ModelMissing as e:
        reply = {"error": str(e)}
    except Exception as e:  # the engine falls back on any failure
        reply = {"error": f"{type(e).__name__}: {e}"}
    sys.stdout.write(json.dumps(reply, separators=(",", ":")))


if __name__ == "__main__":
    main()
