#!/usr/bin/env python3
"""Stand-in for the ML sidecar: speaks its line protocol and misbehaves on request.

Before each reply it reads the mode from the file named by FAKE_SIDECAR_MODE:
  good      answers every op well
  mismatch  "embed" gets one vector too many
  notok     "ok": false without an error text
  error     "ok": false with the error text "model exploded"
  eof       exits without answering
  blank     answers with an empty line
  hang      never answers
  pingfail  fails even "ping"
Every request line is appended, with the process id, to FAKE_SIDECAR_LOG.
"""
import json
import os
import sys
import time


def mode():
    try:
        with open(os.environ["FAKE_SIDECAR_MODE"]) as f:
            return f.read().strip() or "good"
    except OSError:
        return "good"


def log(line):
    with open(os.environ["FAKE_SIDECAR_LOG"], "a") as f:
        f.write(json.dumps({"pid": os.getpid(), "request": line.strip(),
                            "dataDir": os.environ.get("ORVIX_DATA_DIR"),
                            "embedModel": os.environ.get("ORVIX_EMBED_MODEL"),
                            "rerankModel": os.environ.get("ORVIX_RERANK_MODEL")}) + "\n")


def reply(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


for line in sys.stdin:
    log(line)
    req = json.loads(line)
    m = mode()
    op = req.get("op")
    if op == "shutdown":
        break
    if m == "eof":
        sys.exit(0)
    if m == "hang":
        while True:
            time.sleep(60)
    if m == "blank":
        sys.stdout.write("\n")
        sys.stdout.flush()
        continue
    if op == "ping":
        reply({"ok": m != "pingfail", "error": "ping refused"} if m == "pingfail" else {"ok": True})
    elif m == "notok":
        reply({"ok": False})
    elif m == "error":
        reply({"ok": False, "error": "model exploded"})
    elif op == "embed":
        texts = req.get("texts", [])
        vectors = [[float(len(t)), None, 3] for t in texts]
        if m == "mismatch":
            vectors.append([0.0])
        reply({"ok": True, "vectors": vectors, "modelId": "fake-embed"})
    elif op == "rerank":
        reply({"ok": True, "scores": [float(len(d)) for d in req.get("documents", [])]})
    else:
        reply({"ok": False, "error": "unknown op"})
