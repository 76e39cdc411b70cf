/*
 * Splits an ONNX model into protobuf fields, finds ScatterElements nodes that add int32 constants,
 * and writes a copy of the model in which they run on floats. patch_onnx_gpu_safe reuses a current
 * copy or calls rewrite_model, which passes the graph to rewrite_graph and copies other top-level
 * fields as they are. For a qualifying node the graph gains a float version, a Cast back to int32
 * under the old output name, and float initializers. Fields are views, so the buffer given to
 * read_proto_field must outlive them; a Tensor owns its bytes.
 */
#include "onnx_patch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "error.hpp"
#include "log.hpp"
#include "util.hpp"

namespace orvix::onnx_patch {
namespace {

constexpr std::string_view kTarget = "orvix_engine::onnx_patch";
constexpr std::string_view kFloatSuffix = "_orvix_f32";
constexpr std::size_t kSlack = 1 << 20;

// Field numbers of the ONNX messages read and written here.
namespace model_field {
constexpr std::uint64_t graph = 7;
}
namespace graph_field {
constexpr std::uint64_t node = 1;
constexpr unsigned initializer = 5;
}  // namespace graph_field
namespace node_field {
constexpr std::uint64_t input = 1, output = 2, name = 3, op_type = 4, attribute = 5;
}
namespace attr_field {
constexpr std::uint64_t name = 1, s = 4, t = 5;
}
namespace tensor_field {
constexpr std::uint64_t dims = 1, data_type = 2, raw_data = 9;
constexpr unsigned name_out = 8, raw_data_out = 9;
}  // namespace tensor_field

// The "to" = INT32 attribute of the added Cast node: name "to", i 6, type INT.
constexpr unsigned char kCastToInt32[] = {0x0A, 0x02, 't', 'o', 0x18, 0x06, 0xA0, 0x01, 0x02};

// Reads seven bits per byte, lowest group first, until a byte without the top bit, and leaves pos
// after it: 0x96 0x01 gives 0x16 | 1 << 7 = 150. Ten groups of seven are enough for 64 bits.
std::uint64_t read_varint(std::string_view bytes, std::size_t& pos) {
  std::uint64_t value = 0;
  for (unsigned i = 0; i < 10; ++i) {
    if (pos >= bytes.size()) throw Error("truncated varint");
    auto byte = static_cast<unsigned char>(bytes[pos++]);
    value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) return value;
  }
  throw Error("varint too long");
}

void write_varint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

const Field* first(const Fields& fields, std::uint64_t number) {
  for (const Field& f : fields)
    if (f.number == number) return &f;
  return nullptr;
}

// An absent field gives nullopt, which compares unequal to any string, so callers can test a name
// or op_type directly and treat a missing one as no match.
std::optional<std::string> first_text(const Fields& fields, std::uint64_t number) {
  const Field* f = first(fields, number);
  if (f == nullptr) return std::nullopt;
  return util::lossy_utf8(f->payload);
}

std::vector<std::string> all_texts(const Fields& fields, std::uint64_t number) {
  std::vector<std::string> out;
  for (const Field& f : fields)
    if (f.number == number) out.push_back(util::lossy_utf8(f.payload));
  return out;
}

Tensor read_tensor(std::string_view bytes) {
  Fields fields = read_proto_field(bytes);
  Tensor tensor;
  for (const Field& f : fields) {
    if (f.number != tensor_field::dims) continue;
    // Dims arrive in either protobuf form: one varint field per dimension, whose payload is empty,
    // or a packed field holding several. A packed payload 02 80 01 gives the dims 2 and 128.
    if (f.payload.empty()) {
      tensor.dims.push_back(static_cast<std::int64_t>(f.value));
      continue;
    }
    std::size_t pos = 0;
    while (pos < f.payload.size()) tensor.dims.push_back(static_cast<std::int64_t>(read_varint(f.payload, pos)));
  }
  const Field* type = first(fields, tensor_field::data_type);
  if (type == nullptr) throw Error("tensor without data_type");
  tensor.data_type = static_cast<std::int32_t>(type->value);
  const Field* raw = first(fields, tensor_field::raw_data);
  if (raw == nullptr) throw Error("tensor without raw_data");
  tensor.raw_data.assign(raw->payload);
  return tensor;
}

bool has_reduction_add(const Fields& node) {
  for (const Field& f : node) {
    if (f.number != node_field::attribute) continue;
    Fields attr;
    try {
      attr = read_proto_field(f.payload);
    } catch (const std::exception&) {
      continue;
    }
    if (first_text(attr, attr_field::name) != "reduction") continue;
    const Field* s = first(attr, attr_field::s);
    if (s != nullptr && s->payload == "add") return true;
  }
  return false;
}

// What a qualifying node's rewrite needs: its three value names and output.
struct Candidate {
  std::string data, updates, output, name;
  Tensor data_tensor, updates_tensor;
};

std::optional<Candidate> qualifying(const Fields& node, const std::vector<Fields>& nodes) {
  if (first_text(node, node_field::op_type) != "ScatterElements") return std::nullopt;
  if (!has_reduction_add(node)) return std::nullopt;
  auto inputs = all_texts(node, node_field::input);
  auto outputs = all_texts(node, node_field::output);
  if (inputs.size() != 3 || outputs.size() != 1) return std::nullopt;
  Candidate c;
  // constant_tensor throws when a name is not the output of a Constant, for example a computed
  // value. That only means this node does not qualify, so it must not end the rewrite.
  try {
    c.data_tensor = constant_tensor(nodes, inputs[0]);
    c.updates_tensor = constant_tensor(nodes, inputs[2]);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (c.data_tensor.data_type != kInt32 || c.updates_tensor.data_type != kInt32) return std::nullopt;
  c.data = inputs[0];
  c.updates = inputs[2];
  c.output = outputs[0];
  c.name = first_text(node, node_field::name).value_or("");
  return c;
}

// The node with its inputs and output renamed to the float values; every other
// field copied as it stands.
void write_float_node(std::string& graph, const Fields& node, const Candidate& c) {
  std::string out;
  out.reserve(node.size() * 16 + 64);
  unsigned input_index = 0;
  // ONNX inputs are positional, so they are counted as they appear: with data d, indices i and
  // updates u, the new node reads d_orvix_f32, i and u_orvix_f32. The indices keep their integer
  // type.
  for (const Field& f : node) {
    if (f.number == node_field::input) {
      if (input_index == 0)
        write_proto_bytes(out, node_field::input, c.data + std::string(kFloatSuffix));
      else if (input_index == 2)
        write_proto_bytes(out, node_field::input, c.updates + std::string(kFloatSuffix));
      else
        out.append(f.raw);
      ++input_index;
    } else if (f.number == node_field::output) {
      write_proto_bytes(out, node_field::output, c.output + std::string(kFloatSuffix));
    } else {
      out.append(f.raw);
    }
  }
  write_proto_bytes(graph, static_cast<unsigned>(graph_field::node), out);
}

// The Cast writes to the original output name, so the nodes that read that value and the graph's
// outputs need no change. The float node's own output carries the suffix, which keeps the two
// names distinct.
void write_cast_node(std::string& graph, const Candidate& c) {
  std::string out;
  write_proto_bytes(out, node_field::input, c.output + std::string(kFloatSuffix));
  write_proto_bytes(out, node_field::output, c.output);
  write_proto_bytes(out, node_field::name, c.name + "_orvix_to_int32");
  write_proto_bytes(out, node_field::op_type, "Cast");
  write_proto_bytes(out, node_field::attribute,
                    std::string_view(reinterpret_cast<const char*>(kCastToInt32), sizeof kCastToInt32));
  write_proto_bytes(graph, static_cast<unsigned>(graph_field::node), out);
}

struct GraphRewrite {
  std::string bytes;
  unsigned nodes = 0;
};

GraphRewrite rewrite_graph(std::string_view graph_bytes) {
  Fields graph = read_proto_field(graph_bytes);
  // All nodes are parsed before the first is rewritten, because qualifying looks up Constants by
  // name across the whole list. Only this graph's own nodes are covered; graphs nested in
  // attributes are copied as bytes.
  std::vector<Fields> nodes;
  for (const Field& f : graph)
    if (f.number == graph_field::node) nodes.push_back(read_proto_field(f.payload));

  GraphRewrite result;
  result.bytes.reserve(graph_bytes.size() + kSlack);
  std::vector<std::pair<std::string, Tensor>> initializers;
  std::size_t node_index = 0;
  for (const Field& f : graph) {
    if (f.number != graph_field::node) {
      result.bytes.append(f.raw);
      continue;
    }
    // nodes holds one entry per node field in the same order, so the index must advance for each
    // node field, whether it qualifies or not.
    const Fields& node = nodes[node_index++];
    auto candidate = qualifying(node, nodes);
    if (!candidate) {
      result.bytes.append(f.raw);
      continue;
    }
    // The Cast goes directly after the node it reads from, since ONNX wants nodes in topological
    // order. The integer Constant nodes stay in the graph, as other nodes may read them.
    write_float_node(result.bytes, node, *candidate);
    write_cast_node(result.bytes, *candidate);
    // Nodes that read the same Constant share its float initializer: a graph
    // may name an initializer only once.
    auto add_initializer = [&](const std::string& constant, const Tensor& tensor) {
      std::string name = constant + std::string(kFloatSuffix);
      auto same = [&](const auto& entry) { return entry.first == name; };
      if (std::none_of(initializers.begin(), initializers.end(), same))
        initializers.emplace_back(std::move(name), int32_to_f32(tensor));
    };
    add_initializer(candidate->data, candidate->data_tensor);
    add_initializer(candidate->updates, candidate->updates_tensor);
    ++result.nodes;
  }
  for (const auto& [name, tensor] : initializers)
    write_proto_bytes(result.bytes, graph_field::initializer, encode_tensor(name, tensor));
  return result;
}

// Equal times count as current. A missing copy sets an error code and gives false, which leads to
// a new rewrite.
bool copy_is_current(const std::filesystem::path& model, const std::filesystem::path& copy) {
  std::error_code ec_model, ec_copy;
  auto model_time = std::filesystem::last_write_time(model, ec_model);
  auto copy_time = std::filesystem::last_write_time(copy, ec_copy);
  return !ec_model && !ec_copy && copy_time >= model_time;
}

}  // namespace

Fields read_proto_field(std::string_view bytes) {
  Fields fields;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t start = pos;
    std::uint64_t tag = read_varint(bytes, pos);
    Field f;
    // The low three bits of the tag are the wire type and the rest the field number: 0x3A is 58,
    // so number 7 and type 2.
    f.number = tag >> 3;
    f.wire_type = static_cast<unsigned>(tag & 7);
    switch (f.wire_type) {
      case 0:
        f.value = read_varint(bytes, pos);
        break;
      case 1:
        if (bytes.size() - pos < 8) throw Error("truncated fixed64");
        f.payload = bytes.substr(pos, 8);
        pos += 8;
        break;
      case 5:
        if (bytes.size() - pos < 4) throw Error("truncated fixed32");
        f.payload = bytes.substr(pos, 4);
        pos += 4;
        break;
      case 2: {
        std::uint64_t length = read_varint(bytes, pos);
        // The length is compared with what remains instead of being added to pos, as a length near
        // 2^64 would wrap the sum. pos never exceeds the size, so the subtraction cannot wrap.
        if (length > bytes.size() - pos) throw Error(fmt::format("truncated field {}", f.number));
        f.payload = bytes.substr(pos, static_cast<std::size_t>(length));
        pos += static_cast<std::size_t>(length);
        break;
      }
      default:
        throw Error(fmt::format("unsupported wire type {}", f.wire_type));
    }
    f.raw = bytes.substr(start, pos - start);
    fields.push_back(f);
  }
  return fields;
}

void write_proto_bytes(std::string& out, unsigned number, std::string_view bytes) {
  // The tag is written as a single byte, which is why number stops at 15: 15 * 8 + 2 is 122, while
  // 16 would give 130 and need a two-byte varint.
  out.push_back(static_cast<char>(number * 8 + 2));
  write_varint(out, bytes.size());
  out.append(bytes);
}

// The tensor is taken from the attribute named value. A Constant that holds its value in another
// attribute, such as value_ints, does not match and ends in the throw at the bottom.
Tensor constant_tensor(const std::vector<Fields>& nodes, std::string_view name) {
  for (const Fields& node : nodes) {
    if (first_text(node, node_field::op_type) != "Constant") continue;
    if (first_text(node, node_field::output) != name) continue;
    for (const Field& f : node) {
      if (f.number != node_field::attribute) continue;
      Fields attr = read_proto_field(f.payload);
      if (first_text(attr, attr_field::name) != "value") continue;
      const Field* t = first(attr, attr_field::t);
      if (t == nullptr) throw Error(fmt::format("Constant {} without tensor", name));
      return read_tensor(t->payload);
    }
  }
  throw Error(fmt::format("no Constant node for {}", name));
}

std::vector<float> raw_int32_to_floats(std::string_view raw) {
  std::vector<float> out;
  out.reserve(raw.size() / 4);
  for (std::size_t i = 0; i + 4 <= raw.size(); i += 4) {
    const auto* b = reinterpret_cast<const unsigned char*>(raw.data() + i);
    // The value is assembled from bytes, so neither the alignment of raw nor the host's byte order
    // matters: FE FF FF FF becomes 0xFFFFFFFE, which is -2 as a signed integer and -2.0 as a
    // float.
    auto bits = static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
                static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
    out.push_back(static_cast<float>(static_cast<std::int32_t>(bits)));
  }
  return out;
}

Tensor int32_to_f32(const Tensor& tensor) {
  // A size that is not a multiple of four is refused before raw_int32_to_floats could drop the
  // remainder. rewrite_graph does not catch this error, so it ends the whole rewrite.
  if (tensor.data_type != kInt32 || tensor.raw_data.size() % 4 != 0)
    throw Error(fmt::format("expected raw int32 tensor (type {})", tensor.data_type));
  Tensor out;
  out.dims = tensor.dims;
  out.data_type = kFloat;
  out.raw_data.reserve(tensor.raw_data.size());
  for (float value : raw_int32_to_floats(tensor.raw_data)) {
    std::uint32_t fbits = 0;
    // memcpy takes the float's bit pattern, which is then written lowest byte first as raw_data
    // requires: 1.0 is 0x3F800000 and becomes 00 00 80 3F.
    std::memcpy(&fbits, &value, 4);
    for (unsigned k = 0; k < 4; ++k) out.raw_data.push_back(static_cast<char>((fbits >> (8 * k)) & 0xFF));
  }
  return out;
}

std::string encode_tensor(std::string_view name, const Tensor& tensor) {
  std::string out;
  out.reserve(tensor.raw_data.size() + name.size() + tensor.dims.size() * 4 + 16);
  for (std::int64_t dim : tensor.dims) {
    out.push_back(0x08);
    write_varint(out, static_cast<std::uint64_t>(dim));
  }
  out.push_back(0x10);
  write_varint(out, static_cast<std::uint64_t>(static_cast<std::int64_t>(tensor.data_type)));
  write_proto_bytes(out, tensor_field::name_out, name);
  write_proto_bytes(out, tensor_field::raw_data_out, tensor.raw_data);
  return out;
}

ModelRewrite rewrite_model(std::string_view model_bytes) {
  ModelRewrite result;
  Fields top = read_proto_field(model_bytes);
  result.bytes.reserve(model_bytes.size() + kSlack);
  for (const Field& f : top) {
    if (f.number != model_field::graph) {
      result.bytes.append(f.raw);
      continue;
    }
    GraphRewrite graph = rewrite_graph(f.payload);
    result.nodes += graph.nodes;
    // The graph needs a new length prefix, since the added nodes and initializers change its size.
    write_proto_bytes(result.bytes, static_cast<unsigned>(model_field::graph), graph.bytes);
  }
  return result;
}

std::optional<std::string> patch_onnx_gpu_safe(const std::string& model_path) {
  namespace fs = std::filesystem;
  fs::path model(model_path);
  if (!model.has_filename()) return std::nullopt;
  fs::path copy = model.parent_path() / (model.stem().string() + ".orvix-gpu.onnx");
  std::string copy_path = copy.string();
  // Checked before the model is read, so a current copy costs two time lookups. Its content is not
  // examined.
  if (copy_is_current(model, copy)) return copy_path;

  auto bytes = util::read_file(model_path);
  if (!bytes) return std::nullopt;
  ModelRewrite rewritten;
  try {
    rewritten = rewrite_model(*bytes);
  } catch (...) {
    log::warn(kTarget, "model patch failed for {}: {}", model_path, current_error().chained());
    return std::nullopt;
  }
  const std::string& out = rewritten.bytes;
  const unsigned nodes = rewritten.nodes;
  if (nodes == 0) return std::nullopt;

  std::string tmp_path = copy_path + ".tmp";
  // On failure the temporary file is removed, any error in doing so is ignored, and the caller
  // gets nullopt as for a model that needs no copy.
  try {
    util::write_file_replace(copy_path, out, tmp_path, 0600);
  } catch (...) {
    std::error_code ignored;
    fs::remove(tmp_path, ignored);
    return std::nullopt;
  }
  log::info(kTarget, "wrote GPU-safe model copy nodes={} path={}", nodes, copy_path);
  return copy_path;
}

}  // namespace orvix::onnx_patch
