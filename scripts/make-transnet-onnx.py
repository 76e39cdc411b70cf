#!/usr/bin/python3
"""Writes a small shot-boundary model for tests, with the input "input" (float,
[1, 100, 27, 48, 3]: 100 frames of 48 x 27 RGB, values 0..255) and one output
value per frame of the window.

    make-transnet-onnx.py OUT.onnx KIND

KIND is one of:
  index  the frame's index / 1000, read from its first pixel (R + 256 x G), so a
         test can see which frame each window position held;
  logit  the same index as a raw score, index / 10 - 5 (mostly outside [0, 1]);
  diff   a transition score: the mean absolute difference to the next frame of
         the window through a steep logistic step at 25 levels (0 for the last).
Needs python3-onnx (Debian's /usr/bin/python3).
"""
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

FRAME = [27, 48, 3]


def const(name, array):
    return helper.make_node("Constant", [], [name], value=numpy_helper.from_array(np.asarray(array), name + "_v"))


def index_nodes(scale, bias):
    weights = np.zeros(FRAME, dtype=np.float32)
    weights[0, 0, 0] = scale
    weights[0, 0, 1] = 256.0 * scale
    return [
        const("weights", weights),
        const("axes", np.array([2, 3, 4], dtype=np.int64)),
        const("bias", np.array(bias, dtype=np.float32)),
        helper.make_node("Mul", ["input", "weights"], ["weighted"]),
        helper.make_node("ReduceSum", ["weighted", "axes"], ["index"], keepdims=0),
        helper.make_node("Add", ["index", "bias"], ["scores"]),
    ]


def diff_nodes():
    i64 = lambda values: np.array(values, dtype=np.int64)
    return [
        const("one", i64([1])), const("end", i64([100])), const("zero", i64([0])), const("last", i64([99])),
        const("axis", i64([1])), const("pads", i64([0, 0, 0, 1])),
        const("level", np.array(25.0, dtype=np.float32)), const("steep", np.array(1.0, dtype=np.float32)),
        helper.make_node("Slice", ["input", "one", "end", "axis"], ["later"]),
        helper.make_node("Slice", ["input", "zero", "last", "axis"], ["earlier"]),
        helper.make_node("Sub", ["later", "earlier"], ["delta"]),
        helper.make_node("Abs", ["delta"], ["size"]),
        helper.make_node("ReduceMean", ["size"], ["mean"], axes=[2, 3, 4], keepdims=0),
        helper.make_node("Pad", ["mean", "pads"], ["padded"]),
        helper.make_node("Sub", ["padded", "level"], ["above"]),
        helper.make_node("Mul", ["above", "steep"], ["logit"]),
        helper.make_node("Sigmoid", ["logit"], ["scores"]),
    ]


def main():
    out_path, kind = sys.argv[1], sys.argv[2]
    nodes = {"index": lambda: index_nodes(1.0 / 1000.0, 0.0), "logit": lambda: index_nodes(0.1, -5.0),
             "diff": diff_nodes}[kind]()
    graph = helper.make_graph(
        nodes,
        "shots-" + kind,
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 100] + FRAME)],
        [helper.make_tensor_value_info("scores", TensorProto.FLOAT, [1, 100])],
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    # Model files of 1 KiB or less count as unfinished downloads.
    model.doc_string = ("Shot-boundary test model (" + kind + "). ") * 64
    onnx.checker.check_model(model)
    onnx.save(model, out_path)


if __name__ == "__main__":
    main()
