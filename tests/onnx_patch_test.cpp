/*
 * Exercises the ONNX patcher end to end and at byte level. The OnnxPatch tests have Python write a
 * fixture model, pass its path to patch_onnx_gpu_safe, then check the copy three ways: the onnx
 * checker lists its nodes, ONNX Runtime computes its output, and the protobuf reader compares its
 * raw fields with the source. The OnnxPatchWire tests skip the files and feed hand-built bytes to
 * the reader, the tensor lookup and the int32-to-float conversion. Each file-based test works in
 * its own TempDir, since the patcher puts its copy beside the model.
 */
#include "onnx_patch.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "asr_onnx/runtime.hpp"
#include "error.hpp"
#include "support.hpp"

namespace orvix {
namespace onnx_patch_test {

namespace fs = std::filesystem;
namespace rt = asr_onnx::runtime;
using testing::TempDir;

// Writes a small model: Constants D and U, ScatterElements(D, I, U) -> O with
// the graph input I as indices, then Identity(O) -> Y. The mode picks the
// variant; "shared" has a second node N2 reading the same D and U into O2, and
// Y = O + O2.
const char* kMakeModel = R"(
import sys, onnx, numpy
from onnx import helper, TensorProto as T
mode, path = sys.argv[1], sys.argv[2]
dtype = T.INT64 if mode == "int64" else T.INT32
def tensor(name, dims, vals):
    t = T(name=name, data_type=dtype, dims=dims)
    t.raw_data = numpy.array(vals, dtype=numpy.int64 if mode == "int64" else numpy.int32).tobytes()
    if mode == "badlen" and name == "D":
        t.raw_data = t.raw_data[:6]
    return t
d = tensor("D", [2, 3], [1, 2, 3, 4, 5, 6])
u = tensor("U", [1, 3], [10, 20, 30])
nodes, inits = [], []
if mode == "initializer":
    inits = [d, u]
else:
    nodes += [helper.make_node("Constant", [], ["D"], value=d, name="const_d"),
              helper.make_node("Constant", [], ["U"], value=u, name="const_u")]
if mode == "plain":
    nodes.append(helper.make_node("Add", ["D", "D"], ["O"], name="N"))
else:
    nodes.append(helper.make_node("ScatterElements", ["D", "I", "U"], ["O"],
                                  name="" if mode == "unnamed" else "N", axis=0,
                                  reduction="none" if mode == "none" else "add"))
if mode == "shared":
    nodes.append(helper.make_node("ScatterElements", ["D", "I", "U"], ["O2"], name="N2", axis=0, reduction="add"))
    nodes.append(helper.make_node("Add", ["O", "O2"], ["Y"], name="tail"))
else:
    nodes.append(helper.make_node("Identity", ["O"], ["Y"], name="tail"))
g = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("I", T.INT64, [1, 3])],
                      [helper.make_tensor_value_info("Y", dtype, [2, 3])], initializer=inits,
                      doc_string="graph notes")
m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 16)], producer_name="fixture",
                      doc_string="model notes")
m.ir_version = 8
helper.set_model_props(m, {"origin": "test"})
onnx.save(m, path)
)";

// Checks a model with onnx.checker and lists its nodes and initializers.
const char* kDescribe = R"(
import sys, json, onnx, onnx.numpy_helper
m = onnx.load(sys.argv[1])
onnx.checker.check_model(m)
print(json.dumps({
  "nodes": [{"name": n.name, "op": n.op_type, "in": list(n.input), "out": list(n.output),
             "attrs": {a.name: onnx.helper.get_attribute_value(a) if a.type != 3 else a.s.decode()
                       for a in n.attribute if a.type in (2, 3)}} for n in m.graph.node],
  "inits": [{"name": t.name, "type": t.data_type, "dims": list(t.dims),
             "values": list(onnx.numpy_helper.to_array(t).flatten().tolist())} for t in m.graph.initializer],
}))
)";

// A failed script is recorded without stopping the test, so the path comes back even when no file
// was written. Passing a different name lets one directory hold several models.
std::string make_model(const TempDir& dir, const std::string& mode, const std::string& name = "model.onnx") {
  std::string path = dir.file(name);
  auto out = process::run(process::Command("/usr/bin/python3").arg("-c").arg(kMakeModel).arg(mode).arg(path));
  EXPECT_TRUE(out.success()) << out.err;
  return path;
}

// The script runs the checker before it prints, so an invalid model fails here and yields a null
// JSON value; callers test is_object() before indexing into arrays. Only integer and string
// attributes (types 2 and 3) are listed, which leaves out the tensor held by a Constant.
nlohmann::json describe(const std::string& path) {
  auto out = process::run(process::Command("/usr/bin/python3").arg("-c").arg(kDescribe).arg(path));
  EXPECT_TRUE(out.success()) << out.err;
  return out.success() ? nlohmann::json::parse(out.out) : nlohmann::json();
}

// Feeds I = {1, 0, 1}, so along axis 0 the three updates go to row 1, row 0 and row 1 of their own
// columns. The result is read as int32, so a model whose Y had become float would not pass.
std::vector<std::int32_t> run_model(const std::string& path) {
  ::setenv("ORT_DYLIB_PATH", testing::runtime_path("ort-lib").c_str(), 1);
  auto session = rt::load_session(path, 1);
  auto out = session.run({{"I", rt::Tensor::i64({1, 3}, {1, 0, 1})}}, {"Y"});
  return out.at(0).int32s();
}

// Keeps each remaining field whole, tag and length included, in file order, so two results compare
// equal only if the encoded bytes match. The fields are copied into strings and do not depend on
// the input's lifetime.
std::vector<std::string> raw_fields_except(std::string_view bytes, std::uint64_t skipped) {
  std::vector<std::string> out;
  for (const auto& f : onnx_patch::read_proto_field(bytes))
    if (f.number != skipped) out.emplace_back(f.raw);
  return out;
}

// The returned view points into the buffer that the fields were read from, not into the Fields
// object, so that buffer must outlive it. A repeated field is reported and the last one wins; a
// missing one is reported and gives an empty view.
std::string_view only_field(const onnx_patch::Fields& fields, std::uint64_t number) {
  std::optional<std::string_view> found;
  for (const auto& f : fields)
    if (f.number == number) {
      EXPECT_FALSE(found) << "field " << number << " twice";
      found = f.payload;
    }
  EXPECT_TRUE(found);
  return found.value_or("");
}

TEST(OnnxPatch, RewritesIntegerScatterAddIntoAFloatCopyThatComputesTheSame) {
  TempDir dir;
  std::string model = make_model(dir, "add");
  auto copy = onnx_patch::patch_onnx_gpu_safe(model);
  ASSERT_TRUE(copy);
  EXPECT_EQ(*copy, dir.file("model.orvix-gpu.onnx"));
  EXPECT_FALSE(fs::exists(*copy + ".tmp"));

  auto info = describe(*copy);
  ASSERT_TRUE(info.is_object());
  std::vector<std::string> ops;
  for (const auto& n : info["nodes"]) ops.push_back(n["name"].get<std::string>() + ":" + n["op"].get<std::string>());
  // The Cast must sit right after the node that feeds it and before the Identity that reads it,
  // because ONNX requires nodes in topological order. The integer Constants stay in the graph.
  EXPECT_EQ(ops, (std::vector<std::string>{"const_d:Constant", "const_u:Constant", "N:ScatterElements",
                                           "N_orvix_to_int32:Cast", "tail:Identity"}));
  const auto& scatter = info["nodes"][2];
  EXPECT_EQ(scatter["in"], nlohmann::json({"D_orvix_f32", "I", "U_orvix_f32"}));
  EXPECT_EQ(scatter["out"], nlohmann::json({"O_orvix_f32"}));
  EXPECT_EQ(scatter["attrs"], nlohmann::json({{"axis", 0}, {"reduction", "add"}}));
  const auto& cast = info["nodes"][3];
  EXPECT_EQ(cast["in"], nlohmann::json({"O_orvix_f32"}));
  // The Cast takes over the original output name O, which is why the Identity behind it needs no
  // change.
  EXPECT_EQ(cast["out"], nlohmann::json({"O"}));
  // 6 is INT32 in ONNX's type numbering, and 1, in the initializers below, is FLOAT.
  EXPECT_EQ(cast["attrs"], nlohmann::json({{"to", 6}}));
  EXPECT_EQ(info["inits"], nlohmann::json::parse(R"([
    {"name": "D_orvix_f32", "type": 1, "dims": [2, 3], "values": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]},
    {"name": "U_orvix_f32", "type": 1, "dims": [1, 3], "values": [10.0, 20.0, 30.0]}])"));

  // Both models give the same integers: D with U added at rows I.
  EXPECT_EQ(run_model(model), (std::vector<std::int32_t>{1, 22, 3, 14, 5, 36}));
  // D is {1, 2, 3} over {4, 5, 6}: 20 lands on the 2 in row 0, while 10 and 30 land on the 4 and 6
  // in row 1, giving 22, 14 and 36.
  EXPECT_EQ(run_model(*copy), run_model(model));

  // Every field the rewrite does not own is the source's bytes, in order.
  std::string src = testing::read_text(model), out = testing::read_text(*copy);
  EXPECT_EQ(raw_fields_except(out, 7), raw_fields_except(src, 7));
  // Field 7 of the model is the graph, and field 1 of the graph is a node. Both views stay valid
  // after the temporary field lists are gone because src and out own the bytes.
  auto src_graph = only_field(onnx_patch::read_proto_field(src), 7);
  auto out_graph = only_field(onnx_patch::read_proto_field(out), 7);
  auto src_rest = raw_fields_except(src_graph, 1), out_rest = raw_fields_except(out_graph, 1);
  ASSERT_EQ(out_rest.size(), src_rest.size() + 2);  // the two float initializers at the end
  EXPECT_EQ(std::vector<std::string>(out_rest.begin(), out_rest.begin() + static_cast<long>(src_rest.size())),
            src_rest);
  auto src_nodes = onnx_patch::read_proto_field(src_graph);
  for (const auto& f : src_nodes) {
    // The operator name is stored as plain text inside the node's bytes, so a substring search is
    // enough to skip the one node that is meant to differ.
    if (f.number != 1 || f.raw.find("ScatterElements") != std::string_view::npos) continue;
    EXPECT_NE(out_graph.find(f.raw), std::string_view::npos) << "a node not rewritten was changed";
  }
}

TEST(OnnxPatch, NodesReadingTheSameConstantsShareTheirFloatInitializers) {
  TempDir dir;
  std::string model = make_model(dir, "shared");
  auto copy = onnx_patch::patch_onnx_gpu_safe(model);
  ASSERT_TRUE(copy);
  // The checker takes the copy: no initializer is named twice.
  auto info = describe(*copy);
  ASSERT_TRUE(info.is_object());
  std::vector<std::string> inits;
  for (const auto& t : info["inits"]) inits.push_back(t["name"]);
  // Two nodes with two constant inputs each make four reads, yet just two initializers are
  // expected.
  EXPECT_EQ(inits, (std::vector<std::string>{"D_orvix_f32", "U_orvix_f32"}));
  // Each rewritten node is followed by its own Cast, so the order is D, U, N, cast, N2, cast,
  // tail, which puts the scatters at 2 and 4.
  for (std::size_t i : {2u, 4u}) {
    EXPECT_EQ(info["nodes"][i]["op"], "ScatterElements") << info["nodes"][i];
    EXPECT_EQ(info["nodes"][i]["in"], nlohmann::json({"D_orvix_f32", "I", "U_orvix_f32"}));
  }
  // Y is O + O2 with both terms equal, so each value is twice the single-node result, such as 2 *
  // 22 = 44.
  EXPECT_EQ(run_model(model), (std::vector<std::int32_t>{2, 44, 6, 28, 10, 72}));
  EXPECT_EQ(run_model(*copy), run_model(model));
}

TEST(OnnxPatch, TheCopyIsReusedUntilTheModelChanges) {
  TempDir dir;
  std::string model = make_model(dir, "add");
  auto copy = onnx_patch::patch_onnx_gpu_safe(model);
  ASSERT_TRUE(copy);
  // Marks the copy so that a rewrite would be seen, keeping its time.
  auto written = fs::last_write_time(*copy);
  testing::write_text(*copy, "kept");
  fs::last_write_time(*copy, written);
  // The copy no longer holds a model and its path is still returned, so reuse is decided without
  // parsing the copy.
  EXPECT_EQ(onnx_patch::patch_onnx_gpu_safe(model), copy);
  EXPECT_EQ(testing::read_text(*copy), "kept");
  EXPECT_EQ(fs::last_write_time(*copy), written);

  // Puts the model five seconds ahead of the copy, which makes the copy stale. The rewrite must
  // then replace the marker text with a real model of five nodes: two Constants, the scatter, its
  // Cast and the Identity.
  fs::last_write_time(model, written + std::chrono::seconds(5));
  EXPECT_EQ(onnx_patch::patch_onnx_gpu_safe(model), copy);
  EXPECT_EQ(describe(*copy)["nodes"].size(), 5u);
}

TEST(OnnxPatch, NothingToRewriteWritesNoCopy) {
  // Each mode misses one condition for the rewrite: the reduction is not add, there is no
  // ScatterElements, the data is int64, or D and U are initializers instead of Constant nodes.
  for (std::string mode : {"none", "plain", "int64", "initializer"}) {
    SCOPED_TRACE(mode);
    TempDir dir;
    std::string model = make_model(dir, mode);
    EXPECT_EQ(onnx_patch::patch_onnx_gpu_safe(model), std::nullopt);
    EXPECT_FALSE(fs::exists(dir.file("model.orvix-gpu.onnx")));
  }
  // A missing file and a directory also give nullopt instead of an exception.
  EXPECT_EQ(onnx_patch::patch_onnx_gpu_safe("/nonexistent/model.onnx"), std::nullopt);
  EXPECT_EQ(onnx_patch::patch_onnx_gpu_safe("/tmp/"), std::nullopt);
}

TEST(OnnxPatch, AnUnnamedNodeGetsACastNamedBySuffixAlone) {
  TempDir dir;
  // The dot inside the stem shows that only the last extension is replaced.
  auto copy = onnx_patch::patch_onnx_gpu_safe(make_model(dir, "unnamed", "net.v2.onnx"));
  ASSERT_TRUE(copy);
  EXPECT_EQ(*copy, dir.file("net.v2.orvix-gpu.onnx"));
  // The Cast's name is the node's name plus a suffix, so an empty name leaves the suffix alone.
  EXPECT_EQ(describe(*copy)["nodes"][3]["name"], "_orvix_to_int32");
}

TEST(OnnxPatch, DamageIsLoggedAndGivesNoCopy) {
  TempDir dir;
  std::string good = testing::read_text(make_model(dir, "add"));
  struct Case {
    std::string name, bytes, error;
  };
  // Half of the good file ends inside the graph, whose declared length then runs past the data.
  // The others are a tag followed by too little: a varint whose last byte promises another, two of
  // the four bytes of a fixed32, and three of the eight of a fixed64.
  std::vector<Case> cases = {
      {"cut.onnx", good.substr(0, good.size() / 2), "truncated field 7"},
      {"varint.onnx", std::string("\x08\x80", 2), "truncated varint"},
      {"fixed32.onnx", std::string("\x0d\x01\x02", 3), "truncated fixed32"},
      {"fixed64.onnx", std::string("\x09\x01\x02\x03", 4), "truncated fixed64"},
  };
  std::string badlen = make_model(dir, "badlen", "badlen.onnx");
  for (const auto& c : cases) testing::write_text(dir.file(c.name), c.bytes);
  // Added only after the loop that writes the files, which would otherwise overwrite this model
  // with empty bytes. Its D carries 6 bytes where dims {2, 3} of int32 need 24.
  cases.push_back({"badlen.onnx", "", "expected raw int32 tensor (type 6)"});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each case keeps one case's message from satisfying the next.
    testing::CaptureStderr err;
    EXPECT_EQ(onnx_patch::patch_onnx_gpu_safe(dir.file(c.name)), std::nullopt);
    EXPECT_NE(err.text().find("model patch failed for " + dir.file(c.name) + ": "), std::string::npos) << err.text();
    EXPECT_NE(err.text().find(c.error), std::string::npos) << err.text();
  }
  // The search covers a leftover temporary file too, since its name is the copy's name plus
  // ".tmp".
  for (const auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().string().find("orvix-gpu"), std::string::npos) << entry.path();
}

TEST(OnnxPatchWire, RawInt32BytesAsFloats) {
  // Writes the low 32 bits of each value, lowest byte first, so -1 becomes four 0xff bytes.
  auto le = [](std::initializer_list<std::int64_t> values) {
    std::string out;
    for (auto v : values)
      for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((static_cast<std::uint32_t>(v) >> (8 * i)) & 0xff));
    return out;
  };
  // INT32_MAX has no exact float and rounds up to 2^31. 16777217 is 2^24 + 1, halfway between two
  // floats, and goes to the even one. Fewer than four bytes give no value at all.
  struct Case {
    std::string bytes;
    std::vector<float> want;
  } cases[] = {
      {le({0, 1, -1, 7}), {0, 1, -1, 7}},
      {le({INT32_MAX, INT32_MIN}), {2147483648.0f, -2147483648.0f}},
      {le({16777217}), {16777216.0f}},  // the nearest float
      {le({5}) + std::string("\x01\x02\x03", 3), {5}},  // a trailing remainder is ignored
      {std::string("\x01", 1), {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(onnx_patch::raw_int32_to_floats(c.bytes), c.want) << c.bytes.size();
}

TEST(OnnxPatchWire, ReaderErrorsAndViews) {
  struct Case {
    std::string bytes, error;
  };
  // Ten bytes that all have the continuation bit set exceed the longest 64-bit varint. The third
  // case declares a length of 2^64 - 1, which would wrap if added to a position, and must still be
  // reported as truncated. In the last two, the low three bits of the tag give wire types 3 and 6.
  std::vector<Case> cases = {
      {std::string(10, '\x80'), "varint too long"},
      {std::string("\x0a\x05\x01", 3), "truncated field 1"},
      {std::string("\x12\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11), "truncated field 2"},
      {std::string("\x0b", 1), "unsupported wire type 3"},
      {std::string("\x0e", 1), "unsupported wire type 6"},
  };
  for (const auto& c : cases) {
    try {
      onnx_patch::read_proto_field(c.bytes);
      ADD_FAILURE() << "no error for " << c.error;
    } catch (const Error& e) {
      EXPECT_EQ(e.chained(), c.error);
    }
  }
  EXPECT_TRUE(onnx_patch::read_proto_field("").empty());
  // 0x96 0x01 decodes as 22 + (1 << 7) = 150. The last tag takes two bytes, 0xa0 0x01 = 160, which
  // is field 20 with wire type 0.
  std::string bytes("\x08\x96\x01\x12\x02hi\x0d\x01\x02\x03\x04\xa0\x01\x02", 15);
  auto fields = onnx_patch::read_proto_field(bytes);
  ASSERT_EQ(fields.size(), 4u);
  EXPECT_EQ(fields[0].number, 1u);
  EXPECT_EQ(fields[0].value, 150u);
  EXPECT_EQ(fields[1].payload, "hi");
  // raw spans tag, length and payload, while payload is only the content.
  EXPECT_EQ(fields[1].raw, std::string_view("\x12\x02hi", 4));
  EXPECT_EQ(fields[2].payload.size(), 4u);
  EXPECT_EQ(fields[3].number, 20u);
  EXPECT_EQ(fields[3].value, 2u);
}

TEST(OnnxPatchWire, PackedAndUnpackedDimsReadAlike) {
  // Builds a Constant node by hand from the inside out: a tensor with the given dims, type 6 and 8
  // bytes of data, wrapped in an attribute called "value", wrapped in a node whose output is X.
  auto constant_with = [](const std::string& dims) {
    std::string tensor = dims + std::string("\x10\x06", 2);
    onnx_patch::write_proto_bytes(tensor, 9, std::string(8, '\0'));
    std::string attr;
    onnx_patch::write_proto_bytes(attr, 1, "value");
    onnx_patch::write_proto_bytes(attr, 5, tensor);
    std::string node;
    onnx_patch::write_proto_bytes(node, 2, "X");
    onnx_patch::write_proto_bytes(node, 4, "Constant");
    onnx_patch::write_proto_bytes(node, 5, attr);
    return node;
  };
  // The packed form is one length-delimited field holding 2 and 1; the unpacked form repeats the
  // tag 0x08 before each value. Both node strings are named variables because the parsed fields
  // are views into them.
  std::string packed_node = constant_with(std::string("\x0a\x02\x02\x01", 4));
  std::string unpacked_node = constant_with(std::string("\x08\x02\x08\x01", 4));
  std::vector<onnx_patch::Fields> packed{onnx_patch::read_proto_field(packed_node)};
  std::vector<onnx_patch::Fields> unpacked{onnx_patch::read_proto_field(unpacked_node)};
  auto a = onnx_patch::constant_tensor(packed, "X");
  auto b = onnx_patch::constant_tensor(unpacked, "X");
  EXPECT_EQ(a.dims, (std::vector<std::int64_t>{2, 1}));
  EXPECT_EQ(b.dims, a.dims);
  EXPECT_EQ(a.data_type, 6);
  EXPECT_EQ(a.raw_data.size(), 8u);
  // The lookup goes by output name, and no Constant here produces Y.
  EXPECT_THROW(onnx_patch::constant_tensor(packed, "Y"), Error);

  // Rounds to the nearest float where an integer has no exact float.
  onnx_patch::Tensor big{{1}, std::string("\x01\x00\x00\x01", 4), 6};
  auto f = onnx_patch::int32_to_f32(big);
  float value = 0;
  std::memcpy(&value, f.raw_data.data(), 4);
  EXPECT_EQ(value, 16777216.0f);
  EXPECT_EQ(f.data_type, 1);
  // The expected prefix is dims 1, data type 1, the name "t" in field 8, then field 9 with a
  // length of 4, followed by the float's own bytes.
  EXPECT_EQ(onnx_patch::encode_tensor("t", f), std::string("\x08\x01\x10\x01\x42\x01t\x4a\x04", 9) + f.raw_data);
}

}  // namespace onnx_patch_test
}  // namespace orvix
