#!/usr/bin/env python3
"""Cross-encoder relevance scores for the engine, in one run.

Reads one JSON object {"query": ..., "documents": [...]} from standard input
and writes one JSON object to standard output: {"scores": [...]} with one
score per document (the model's first logit for the pair (query, document),
higher is more relevant), or {"error": ...} when the model or a package it
needs is missing. The exit status is 0 in both cases; the engine then keeps
the fused order of its hits.

The model is an ONNX cross-encoder export in the folder named by
ORVIX_RERANK_MODEL, with "tokenizer.json" there; its file is ORVIX_RERANK_ONNX
when set, else the first of onnx/model_quantized.onnx, onnx/model_fp16.onnx,
onnx/model.onnx and model.onnx. It runs with the onnxruntime and tokenizers
Python packages when those are installed.
"""
import json
import math
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ml_sidecar  # noqa: E402  (the shared tokenisation and session feed)


def rerank(query, documents):
    folder = os.environ.get("ORVIX_RERANK_MODEL", "")
    numpy, tok, session = ml_sidecar.open_export(folder, "ORVIX_RERANK_ONNX", "reranking")
    if not documents:
        return []
    (logits, *_), _ = ml_sidecar.feed(numpy, session, tok.encode_batch([(query, d) for d in documents]))
    scores = [float(row[0]) if hasattr(row, "__len__") else float(row) for row in logits]
    return [s if math.isfinite(s) else 0.0 for s in scores]


def main():
    try:
        request = json.loads(sys.stdin.read() or "{}")
        if not isinstance(request, dict):
            raise ValueError("request is not an object")
        query = request.get("query") if isinstance(request.get("query"), str) else ""
        reply = {"scores": rerank(query, ml_sidecar.texts_of(request.get("documents")))}
    except ml_sidecar.ModelMissing as e:
        reply = {"error": str(e)}
    except Exception as e:  # the engine keeps the fused order on any failure
        reply = {"error": f"{type(e).__name__}: {e}"}
    sys.stdout.write(json.dumps(reply, separators=(",", ":")))


if __name__ == "__main__":
    main()
