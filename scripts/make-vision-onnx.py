#!/usr/bin/python3
"""Writes small ONNX models with the inputs and outputs of the picture models the
engine runs in process, for tests that need the real decoding code to run on
known values.

    make-vision-onnx.py OUT.onnx '{"kind": ..., ...}'

Kinds:
- "text-detector": input "x" [1, 3, H, W]; output "maps" [1, 1, H, W], the sigmoid
  of "gain" (default 10) times the channel mean of the input, so bright pixels of
  a picture normalised as the text detector's input come out near 1 and dark ones
  near 0. With "half": true the map is pooled to half the input's size (an output
  with fewer values than the input has pixels).
- "face-detector": input "input" [1, 3, 640, 640]; the twelve outputs "cls_8",
  "obj_8", "bbox_8", "kps_8", ... "kps_32", shaped [1, anchors, 1 | 1 | 4 | 10].
  "faces" lists {"stride", "col", "row", "cls", "obj", "bbox": [4], "kps": [10]};
  every other anchor is zero. Each "cls" value is multiplied by the brightness
  (0..1) of its anchor's cell of the input, so a blank picture has no face.
  "short": a stride whose "bbox" output holds one anchor fewer than it needs.
- "face-embedder": input "data" [1, 3, 112, 112]; output "embedding" [1, "dim"]
  (default 16): the input averaged over 28 x 28 cells, times a fixed matrix.
Needs python3-onnx and python3-numpy (Debian's /usr/bin/python3).
"""
import json
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


def const(name, array):
    return helper.make_node("Constant", [], [name], value=numpy_helper.from_array(np.asarray(array), name + "_value"))


def save(nodes, inputs, outputs, path, opset=13):
    graph = helper.make_graph(nodes, "vision", inputs, outputs)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path)


def text_detector(model_json, path):
    gain = float(model_json.get("gain", 10.0))
    nodes = [
        helper.make_node("ReduceMean", ["x"], ["mean"], axes=[1], keepdims=1),
        const("gain", np.array(gain, dtype=np.float32)),
        helper.make_node("Mul", ["mean", "gain"], ["scaled"]),
    ]
    if model_json.get("half"):
        nodes.append(helper.make_node("AveragePool", ["scaled"], ["pooled"], kernel_shape=[2, 2], strides=[2, 2]))
        nodes.append(helper.make_node("Sigmoid", ["pooled"], ["maps"]))
    else:
        nodes.append(helper.make_node("Sigmoid", ["scaled"], ["maps"]))
    inputs = [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, "h", "w"])]
    outputs = [helper.make_tensor_value_info("maps", TensorProto.FLOAT, [1, 1, "mh", "mw"])]
    save(nodes, inputs, outputs, path)


def face_detector(model_json, path):
    nodes = [
        helper.make_node("ReduceMean", ["input"], ["gray"], axes=[1], keepdims=1),
        const("inv255", np.array(1.0 / 255.0, dtype=np.float32)),
        helper.make_node("Mul", ["gray", "inv255"], ["bright"]),
    ]
    outputs = []
    faces = model_json.get("faces", [])
    for stride in (8, 16, 32):
        grid = 640 // stride
        n = grid * grid
        cls = np.zeros((1, n, 1), dtype=np.float32)
        obj = np.zeros((1, n, 1), dtype=np.float32)
        bbox = np.zeros((1, n, 4), dtype=np.float32)
        kps = np.zeros((1, n, 10), dtype=np.float32)
        for face in faces:
            if face["stride"] != stride:
                continue
            j = face["row"] * grid + face["col"]
            cls[0, j, 0] = face["cls"]
            obj[0, j, 0] = face["obj"]
            bbox[0, j, :] = face["bbox"]
            kps[0, j, :] = face["kps"]
        if model_json.get("short") == stride:
            bbox = bbox[:, : n - 1, :]
        s = str(stride)
        nodes += [
            helper.make_node("AveragePool", ["bright"], ["cell_" + s], kernel_shape=[stride, stride],
                             strides=[stride, stride]),
            const("shape_" + s, np.array([1, n, 1], dtype=np.int64)),
            helper.make_node("Reshape", ["cell_" + s, "shape_" + s], ["gate_" + s]),
            const("clsv_" + s, cls),
            helper.make_node("Mul", ["gate_" + s, "clsv_" + s], ["cls_" + s]),
            const("obj_" + s, obj),
            const("bbox_" + s, bbox),
            const("kps_" + s, kps),
        ]
        outputs += [
            helper.make_tensor_value_info("cls_" + s, TensorProto.FLOAT, [1, n, 1]),
            helper.make_tensor_value_info("obj_" + s, TensorProto.FLOAT, [1, n, 1]),
            helper.make_tensor_value_info("bbox_" + s, TensorProto.FLOAT, list(bbox.shape)),
            helper.make_tensor_value_info("kps_" + s, TensorProto.FLOAT, [1, n, 10]),
        ]
    inputs = [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, 640, 640])]
    save(nodes, inputs, outputs, path)


def face_embedder(model_json, path):
    dim = int(model_json.get("dim", 16))
    weights = np.random.default_rng(7).standard_normal((48, dim)).astype(np.float32)
    nodes = [
        helper.make_node("AveragePool", ["data"], ["cells"], kernel_shape=[28, 28], strides=[28, 28]),
        helper.make_node("Flatten", ["cells"], ["flat"], axis=1),
        const("weights", weights),
        helper.make_node("MatMul", ["flat", "weights"], ["embedding"]),
    ]
    inputs = [helper.make_tensor_value_info("data", TensorProto.FLOAT, [1, 3, 112, 112])]
    outputs = [helper.make_tensor_value_info("embedding", TensorProto.FLOAT, [1, dim])]
    save(nodes, inputs, outputs, path)


def main():
    out_path, model_json = sys.argv[1], json.loads(sys.argv[2])
    kinds = {"text-detector": text_detector, "face-detector": face_detector, "face-embedder": face_embedder}
    kinds[model_json["kind"]](model_json, out_path)


if __name__ == "__main__":
    main()
