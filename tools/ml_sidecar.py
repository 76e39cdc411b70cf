#!/usr/bin/env python3
"""Sentence embeddings and reranking scores for the engine, over line JSON.

Each request is one JSON line on standard input with "op" one of "ping",
"embed" ({"texts": [...]}), "rerank" ({"query": ..., "documents": [...]}) or
"shutdown"; each reply is one JSON line on standard output with "ok" and,
on failure, "error". Nothing else is ever written to standard output.

The models are ONNX exports with a "tokenizer.json" beside "model.onnx", in
the folders named by ORVIX_EMBED_MODEL and ORVIX_RERANK_MODEL. They run with
the onnxruntime and tokenizers Python packages when those are installed; when
a model or a package is missing, the request is answered with "ok": false and
an error that says what is missing, and the sidecar keeps serving.
"""
import json
import math
import os
import sys

EMBED_MODEL_ID = "minilm-multilingual-l12-v2"
MAX_TOKENS = 256


class ModelMissing(Exception):
    pass


def load_model(folder, what):
    model = os.path.join(folder, "model.onnx")
    tokenizer = os.path.join(folder, "tokenizer.json")
    for path in (model, tokenizer):
        if not os.path.isfile(path):
            raise ModelMissing(f"{what} model not installed: {path} is missing")
    return open_session(model, tokenizer, f"{what} model")


def open_session(model, tokenizer, what):
    """(numpy, tokenizer, session) for an ONNX model and its "tokenizer.json"."""
    try:
        import numpy
        import onnxruntime
        from tokenizers import Tokenizer
    except ImportError as e:
        raise ModelMissing(f"{what} needs the Python package {e.name}") from e
    tok = Tokenizer.from_file(tokenizer)
    tok.enable_truncation(MAX_TOKENS)
    tok.enable_padding()
    return numpy, tok, onnxruntime.InferenceSession(model, providers=["CPUExecutionProvider"])


ONNX_CANDIDATES = ("onnx/model_quantized.onnx", "onnx/model_fp16.onnx", "onnx/model.onnx", "model.onnx")


def onnx_export(folder, setting):
    """The file the setting names (None unless it is a file), else the first export in the folder."""
    configured = os.environ.get(setting)
    if configured is not None:
        return configured if os.path.isfile(configured) else None
    for rel in ONNX_CANDIDATES:
        path = os.path.join(folder, rel)
        if os.path.isfile(path):
            return path
    return None


def open_export(folder, setting, what):
    """The export in the folder (`onnx_export`) with its "tokenizer.json", opened."""
    model = onnx_export(folder, setting)
    tokenizer = os.path.join(folder, "tokenizer.json")
    if model is None:
        raise ModelMissing(f"no ONNX model under {folder}")
    if not os.path.isfile(tokenizer):
        raise ModelMissing(f"{tokenizer} is missing")
    return open_session(model, tokenizer, what)


def feed(numpy, session, encodings):
    ids = numpy.array([e.ids for e in encodings], dtype=numpy.int64)
    mask = numpy.array([e.attention_mask for e in encodings], dtype=numpy.int64)
    inputs = {"input_ids": ids, "attention_mask": mask}
    names = {i.name for i in session.get_inputs()}
    if "token_type_ids" in names:
        inputs["token_type_ids"] = numpy.array([e.type_ids for e in encodings], dtype=numpy.int64)
    return session.run(None, {k: v for k, v in inputs.items() if k in names}), mask


class Models:
    def __init__(self):
        self.embedder = None
        self.reranker = None

    def embed(self, texts):
        if self.embedder is None:
            self.embedder = load_model(os.environ.get("ORVIX_EMBED_MODEL", ""), "embedding")
        numpy, tok, session = self.embedder
        if not texts:
            return []
        (hidden, *_), mask = feed(numpy, session, tok.encode_batch(texts))
        weights = mask[:, :, None].astype(numpy.float32)
        pooled = (hidden * weights).sum(axis=1) / numpy.maximum(weights.sum(axis=1), 1e-9)
        norms = numpy.maximum(numpy.linalg.norm(pooled, axis=1, keepdims=True), 1e-12)
        return (pooled / norms).tolist()

    def rerank(self, query, documents):
        if self.reranker is None:
            self.reranker = load_model(os.environ.get("ORVIX_RERANK_MODEL", ""), "reranking")
        numpy, tok, session = self.reranker
        if not documents:
            return []
        (logits, *_), _ = feed(numpy, session, tok.encode_batch([(query, d) for d in documents]))
        return [float(row[0]) if hasattr(row, "__len__") else float(row) for row in logits]


def texts_of(value):
    return [t if isinstance(t, str) else "" for t in value] if isinstance(value, list) else []


def answer(models, request):
    op = request.get("op")
    if op == "ping":
        return {"ok": True}
    if op == "embed":
        vectors = models.embed(texts_of(request.get("texts")))
        return {"ok": True, "vectors": vectors, "modelId": EMBED_MODEL_ID}
    if op == "rerank":
        query = request.get("query") if isinstance(request.get("query"), str) else ""
        scores = models.rerank(query, texts_of(request.get("documents")))
        return {"ok": True, "scores": [s if math.isfinite(s) else 0.0 for s in scores]}
    return {"ok": False, "error": f"unknown op: {op}"}


def main():
    models = Models()
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        request = None
        try:
            request = json.loads(line)
            if not isinstance(request, dict):
                raise ValueError("request is not an object")
        except ValueError as e:
            reply = {"ok": False, "error": f"bad request: {e}"}
        else:
            if request.get("op") == "shutdown":
                break
            try:
                reply = answer(models, request)
            except ModelMissing as e:
                reply = {"ok": False, "error": str(e)}
            except Exception as e:  # keep serving; the engine falls back
                reply = {"ok": False, "error": f"{type(e).__name__}: {e}"}
        if isinstance(request, dict) and "id" in request:
            reply["id"] = request["id"]
        sys.stdout.write(json.dumps(reply, separators=(",", ":")) + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
