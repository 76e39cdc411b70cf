#!/usr/bin/env python3
"""The diarization script preferred when both diarization models are
installed; it speaks the request and reply of diarize_onnx.py, beside which it
is shipped, and answers the same way under its own engine tag."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import diarize_onnx  # noqa: E402

if __name__ == "__main__":
    sys.exit(diarize_onnx.main("diarize-pipeline-py"))
