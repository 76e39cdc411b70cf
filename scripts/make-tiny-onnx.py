#!/usr/bin/python3
"""Writes a tiny ONNX model from a JSON description, for tests that need a model
with given input and output names, element types, shapes and metadata.

    make-tiny-onnx.py OUT.onnx '{"inputs": [...], "outputs": [...], "metadata": {...}}'

Each input is {"name", "type", "shape"}; each output is {"name", "type", "shape"}
and either "from" (an input passed through unchanged), "value" (a constant, a flat
list of numbers laid out in "shape"), or "sum" (an input summed over all its
values, a scalar). Types are "float", "int32" and "int64"; a shape entry may be a
name for a dimension the model leaves open. Needs python3-onnx (Debian's
/usr/bin/python3).
"""
import json
import sys

import onnx
from onnx import TensorProto, helper

TYPES = {"float": TensorProto.FLOAT, "int32": TensorProto.INT32, "int64": TensorProto.INT64}


def main():
    out_path, spec = sys.argv[1], json.loads(sys.argv[2])
    nodes = []
    for o in spec["outputs"]:
        if "from" in o:
            nodes.append(helper.make_node("Identity", [o["from"]], [o["name"]]))
        elif "sum" in o:
            nodes.append(helper.make_node("ReduceSum", [o["sum"]], [o["name"]], keepdims=0))
        else:
            value = helper.make_tensor(o["name"] + "_value", TYPES[o["type"]], o["shape"], o["value"])
            nodes.append(helper.make_node("Constant", [], [o["name"]], value=value))
    graph = helper.make_graph(
        nodes,
        spec.get("graph", "tiny"),
        [helper.make_tensor_value_info(i["name"], TYPES[i["type"]], i["shape"]) for i in spec["inputs"]],
        [helper.make_tensor_value_info(o["name"], TYPES[o["type"]], o["shape"]) for o in spec["outputs"]],
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    if spec.get("metadata"):
        helper.set_model_props(model, spec["metadata"])
    onnx.save(model, out_path)


if __name__ == "__main__":
    main()
