#!/usr/bin/env python3
"""Speaker ids for the engine's transcript segments, one request per run.

The request is one JSON object on standard input:
  {"segments": [{"start_ms": int, "end_ms": int}, ...], "wav": path or null,
   "dataDir": path or null}
The reply is one JSON object on standard output, nothing else:
  {"speakers": [id per segment], "engine": tag, ...}

With ORVIX_DIARIZE_DEMO set to "1" the speakers follow the pauses between
segments (a new speaker after every pause of ORVIX_DIARIZE_GAP_MS, rotating
through ORVIX_DIARIZE_MAX_SPEAKERS ids), tagged "diarize-demo". Otherwise this
script diarizes nothing itself: the model work runs inside the engine, and the
reply is an empty "speakers" list with "skipped" saying why, so the engine
uses its own fallback.

Standard library only.
"""
import json
import os
import sys

ENGINE = "diarize-onnx-py"
DEMO_ENGINE = "diarize-demo"


def setting_int(name, default, low, high):
    text = os.environ.get(name, "").strip()
    try:
        value = int(text)
    except ValueError:
        return default
    return max(low, min(high, value))


def demo_speakers(segments):
    gap = setting_int("ORVIX_DIARIZE_GAP_MS", 1200, 200, 1 << 62)
    most = setting_int("ORVIX_DIARIZE_MAX_SPEAKERS", 2, 1, 8)
    speakers = []
    current = 0
    previous_end = None
    for segment in segments:
        start = int(segment["start_ms"])
        end = int(segment["end_ms"])
        if previous_end is not None and start - previous_end >= gap:
            current = (current + 1) % most
        speakers.append("spk-%d" % (current + 1))
        previous_end = max(start, end)
    return speakers


def onnxruntime_importable():
    try:
        import onnxruntime  # noqa: F401
    except Exception:
        return False
    return True


def answer(request, engine):
    segments = request.get("segments") or []
    if os.environ.get("ORVIX_DIARIZE_DEMO") == "1":
        return {"speakers": demo_speakers(segments), "engine": DEMO_ENGINE, "modelLoaded": False}
    model = os.environ.get("ORVIX_DIARIZE_ONNX", "").strip()
    if not model or not os.path.isfile(model):
        skipped = "no model"
    elif not onnxruntime_importable():
        skipped = "no onnxruntime"
    else:
        skipped = "model diarization runs in the engine"
    return {"speakers": [], "skipped": skipped, "engine": engine, "modelLoaded": False}


def main(engine=ENGINE):
    try:
        request = json.loads(sys.stdin.read() or "{}")
        if not isinstance(request, dict):
            raise ValueError("the request is not a JSON object")
        reply = answer(request, engine)
    except (ValueError, KeyError, TypeError) as error:
        sys.stderr.write("bad diarization request: %s\n" % error)
        return 1
    sys.stdout.write(json.dumps(reply))
    return 0


if __name__ == "__main__":
    sys.exit(main())
