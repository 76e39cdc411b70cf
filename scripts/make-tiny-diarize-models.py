#!/usr/bin/python3
"""Writes a small speaker-segmentation model and a small speaker-embedding
model with the layouts the in-process diarization reads, for tests:

    make-tiny-diarize-models.py DATA_DIR [--frames F]

DATA_DIR/models/diarize/pyannote-pack/segmentation.onnx maps [B, 1, 160000]
samples to [B, F, 7] class scores: each window is cut into F frames and a frame
whose mean square, or that of a frame up to 0.16 s away, passes 1e-4 scores
class 1 (local speaker 0) above class 0 (silence). F must divide 160000 (500 by default, 20 ms frames).

DATA_DIR/models/diarize/wespeaker/embedding.onnx maps [1, T, 80] filterbank
frames to a [1, 32] embedding: the standard deviation over the frames of each
of the 32 lowest bins (up to about 1.3 kHz, where the fundamental and the
first formant lie), less the mean of those deviations, so a low and a high
voice, whose harmonics move through different bins, point in different
directions.

Needs python3-onnx (Debian's /usr/bin/python3).
"""
import argparse
import os

import onnx
from onnx import TensorProto, helper

SAMPLES = 160000
CLASSES = 7
BINS = 80
PITCH_BINS = 32
SPEECH_ENERGY = 1e-4
HOLD_SECONDS = 0.16


def const(name, dims, values, kind=TensorProto.FLOAT):
    return helper.make_node("Constant", [], [name], value=helper.make_tensor(name + "_value", kind, dims, values))


def save(graph, path):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    onnx.save(model, path)


def segmentation(path, frames):
    if frames <= 0 or SAMPLES % frames:
        raise SystemExit("--frames must divide %d" % SAMPLES)
    hold = max(1, round(frames * HOLD_SECONDS / 10))
    weights = [0.0] * CLASSES
    weights[1] = 1.0
    bias = [SPEECH_ENERGY] + [0.0] + [-1.0] * (CLASSES - 2)
    nodes = [
        const("frame_shape", [3], [-1, frames, SAMPLES // frames], TensorProto.INT64),
        helper.make_node("Reshape", ["waveform", "frame_shape"], ["framed"]),
        helper.make_node("Mul", ["framed", "framed"], ["power"]),
        helper.make_node("ReduceMean", ["power"], ["frame_energy"], axes=[2], keepdims=1),
        # The loudest frame within HOLD frames either side, so the short gaps
        # between words do not end a stretch of speech.
        helper.make_node("Transpose", ["frame_energy"], ["energy_row"], perm=[0, 2, 1]),
        helper.make_node("MaxPool", ["energy_row"], ["held_row"], kernel_shape=[2 * hold + 1], pads=[hold, hold]),
        helper.make_node("Transpose", ["held_row"], ["energy"], perm=[0, 2, 1]),
        const("weights", [1, CLASSES], weights),
        const("bias", [CLASSES], bias),
        helper.make_node("MatMul", ["energy", "weights"], ["weighted"]),
        helper.make_node("Add", ["weighted", "bias"], ["scores"]),
    ]
    graph = helper.make_graph(
        nodes,
        "tiny-segmentation",
        [helper.make_tensor_value_info("waveform", TensorProto.FLOAT, ["batch", 1, SAMPLES])],
        [helper.make_tensor_value_info("scores", TensorProto.FLOAT, ["batch", frames, CLASSES])],
    )
    save(graph, path)


def embedding(path):
    nodes = [
        helper.make_node("ReduceMean", ["feats"], ["mean"], axes=[1], keepdims=1),
        helper.make_node("Sub", ["feats", "mean"], ["centred"]),
        helper.make_node("Mul", ["centred", "centred"], ["square"]),
        helper.make_node("ReduceMean", ["square"], ["variance"], axes=[1], keepdims=0),
        helper.make_node("Sqrt", ["variance"], ["deviation"]),
        const("low_start", [1], [0], TensorProto.INT64),
        const("low_end", [1], [PITCH_BINS], TensorProto.INT64),
        const("bin_axis", [1], [1], TensorProto.INT64),
        helper.make_node("Slice", ["deviation", "low_start", "low_end", "bin_axis"], ["low"]),
        helper.make_node("ReduceMean", ["low"], ["level"], axes=[1], keepdims=1),
        helper.make_node("Sub", ["low", "level"], ["embs"]),
    ]
    graph = helper.make_graph(
        nodes,
        "tiny-embedding",
        [helper.make_tensor_value_info("feats", TensorProto.FLOAT, [1, "frames", BINS])],
        [helper.make_tensor_value_info("embs", TensorProto.FLOAT, [1, PITCH_BINS])],
    )
    save(graph, path)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("data_dir")
    parser.add_argument("--frames", type=int, default=500)
    args = parser.parse_args()
    folder = os.path.join(args.data_dir, "models", "diarize")
    segmentation(os.path.join(folder, "pyannote-pack", "segmentation.onnx"), args.frames)
    embedding(os.path.join(folder, "wespeaker", "embedding.onnx"))


if __name__ == "__main__":
    main()
