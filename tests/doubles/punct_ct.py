#!/usr/bin/python3
"""Stand-in punctuation sidecar. Run as: punct_ct.py punct --model-dir DIR
--stdin-json. Writes its pid, arguments and input to "calls.jsonl" in the
folder named by PUNCT_STAND_IN_DIR, then acts by PUNCT_STAND_IN_MODE:
"answer" (each text with " [p]" appended, but a blank answer for a text
holding "keep"),
"short" (one answer fewer than texts) or "hang" (never answers)."""
import json
import os
import sys
import time

folder = os.environ["PUNCT_STAND_IN_DIR"]
mode = os.environ.get("PUNCT_STAND_IN_MODE", "answer")
request = json.loads(sys.stdin.read())
with open(os.path.join(folder, "calls.jsonl"), "a", encoding="utf-8") as calls:
    calls.write(json.dumps({"pid": os.getpid(), "argv": sys.argv[1:], "input": request}) + "\n")
if mode == "hang":
    while True:
        time.sleep(3600)
texts = [" " if "keep" in t else t + " [p]" for t in request["texts"]]
if mode == "short":
    texts = texts[:-1]
print(json.dumps({"texts": texts}))
