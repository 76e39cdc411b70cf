#!/usr/bin/python3
"""Writes a tiny ONNX model from a JSON description, for tests that need a model
with given input and output names, element types, shapes and metadata.

    make-tiny-onnx.py OUT.onnx '{"inputs": [...], "outputs": [...], "metadata": {...}}'

Each input is {"name", "type", "shape"}; each output is {"name", "type", "shape"}
and either "from" (an input passed through unchanged), "value" (a constant, a flat
list of numbers laid out in "shape"), "sum" (an input summed over all its
values, a scalar), "reshape" (an input reshaped to "shape", all of whose
entries are numbers), or "table" ({"key": an input of one integer, "bounds":
ascending numbers, "values": one flat list per entry, one entry more than
bounds}: the entry whose index is the number of bounds below the key, laid out
in "shape", whose first entry is 1; so one model answers differently per input
length; a key past the last entry's band makes the run fail), or "lookup" ({"ids":
an input of ids shaped [1, n], "rows": one flat row of C numbers per id, and
optionally "positions": one row of C numbers per position, at least as many as
the longest input, added to the rows by position}: the rows of the ids, shaped [1, n, C]; so a model answers
per token and can mark where each run of tokens begins). Types are "float", "int32" and "int64"; a shape entry may be a
name for a dimension the model leaves open. Needs python3-onnx (Debian's
/usr/bin/python3).
"""
import json
import sys

import onnx
from onnx import TensorProto, helper

TYPES = {"float": TensorProto.FLOAT, "int32": TensorProto.INT32, "int64": TensorProto.INT64}


def values_of(type_name, values):
    """Numbers as the tensor type takes them (whole numbers for integer types)."""
    return [float(v) for v in values] if type_name == "float" else [int(v) for v in values]


def table_nodes(o):
    t, name = o["table"], o["name"]
    entries = t["values"]
    if not t["bounds"] or not 1 <= len(entries) <= len(t["bounds"]) + 1:
        raise SystemExit(f"{name}: a table needs at least one bound and at most one entry more than bounds")
    bounds = helper.make_tensor(name + "_bounds", TensorProto.INT64, [len(t["bounds"])], t["bounds"])
    flat = values_of(o["type"], [v for entry in entries for v in entry])
    table = helper.make_tensor(name + "_table", TYPES[o["type"]], [len(entries)] + o["shape"][1:], flat)
    return [
        helper.make_node("Cast", [t["key"]], [name + "_key"], to=TensorProto.INT64),
        helper.make_node("Constant", [], [name + "_bounds"], value=bounds),
        helper.make_node("Less", [name + "_bounds", name + "_key"], [name + "_below"]),
        helper.make_node("Cast", [name + "_below"], [name + "_count"], to=TensorProto.INT64),
        helper.make_node("ReduceSum", [name + "_count"], [name + "_index"], keepdims=1),
        helper.make_node("Constant", [], [name + "_table"], value=table),
        helper.make_node("Gather", [name + "_table", name + "_index"], [name], axis=0),
    ]


def lookup_nodes(o):
    t, name = o["lookup"], o["name"]
    width = len(t["rows"][0])
    rows = helper.make_tensor(name + "_rows", TYPES[o["type"]], [len(t["rows"]), width],
                              values_of(o["type"], [v for row in t["rows"] for v in row]))
    nodes = [
        helper.make_node("Constant", [], [name + "_rows"], value=rows),
        helper.make_node("Gather", [name + "_rows", t["ids"]], [name if "positions" not in t else name + "_picked"], axis=0),
    ]
    if "positions" in t:
        positions = helper.make_tensor(name + "_positions", TYPES[o["type"]], [1, len(t["positions"]), width],
                                       values_of(o["type"], [v for row in t["positions"] for v in row]))
        one = helper.make_tensor(name + "_one", TensorProto.INT64, [1], [1])
        two = helper.make_tensor(name + "_two", TensorProto.INT64, [1], [2])
        zero = helper.make_tensor(name + "_zero", TensorProto.INT64, [1], [0])
        nodes += [
            helper.make_node("Constant", [], [name + "_positions"], value=positions),
            helper.make_node("Constant", [], [name + "_c1"], value=one),
            helper.make_node("Constant", [], [name + "_c2"], value=two),
            helper.make_node("Constant", [], [name + "_c0"], value=zero),
            helper.make_node("Shape", [t["ids"]], [name + "_shape"]),
            helper.make_node("Slice", [name + "_shape", name + "_c1", name + "_c2"], [name + "_n"]),
            helper.make_node("Slice", [name + "_positions", name + "_c0", name + "_n", name + "_c1"], [name + "_bias"]),
            helper.make_node("Add", [name + "_picked", name + "_bias"], [name]),
        ]
    return nodes


def main():
    out_path, model_json = sys.argv[1], json.loads(sys.argv[2])
    nodes = []
    for o in model_json["outputs"]:
        if "from" in o:
            nodes.append(helper.make_node("Identity", [o["from"]], [o["name"]]))
        elif "sum" in o:
            nodes.append(helper.make_node("ReduceSum", [o["sum"]], [o["name"]], keepdims=0))
        elif "reshape" in o:
            shape = helper.make_tensor(o["name"] + "_shape", TensorProto.INT64, [len(o["shape"])], o["shape"])
            nodes.append(helper.make_node("Constant", [], [o["name"] + "_shape"], value=shape))
            nodes.append(helper.make_node("Reshape", [o["reshape"], o["name"] + "_shape"], [o["name"]]))
        elif "table" in o:
            nodes.extend(table_nodes(o))
        elif "lookup" in o:
            nodes.extend(lookup_nodes(o))
        else:
            value = helper.make_tensor(o["name"] + "_value", TYPES[o["type"]], o["shape"], values_of(o["type"], o["value"]))
            nodes.append(helper.make_node("Constant", [], [o["name"]], value=value))
    graph = helper.make_graph(
        nodes,
        model_json.get("graph", "tiny"),
        [helper.make_tensor_value_info(i["name"], TYPES[i["type"]], i["shape"]) for i in model_json["inputs"]],
        [helper.make_tensor_value_info(o["name"], TYPES[o["type"]], o["shape"]) for o in model_json["outputs"]],
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    if model_json.get("metadata"):
        helper.set_model_props(model, model_json["metadata"])
    onnx.save(model, out_path)


if __name__ == "__main__":
    main()
