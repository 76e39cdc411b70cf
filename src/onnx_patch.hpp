// GPU-safe copies of ONNX models. Some GPU execution providers cannot run
// ScatterElements with reduction "add" on 32-bit integers; the copy computes
// such nodes in 32-bit floats and casts the result back to integers.
//
// The model is rewritten on the protobuf wire format itself, without a schema:
// messages are split into fields, the few that change are rebuilt, and every
// other field is copied byte for byte, so unknown fields and field order
// survive.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvix::onnx_patch {

// One field of a message: views into the buffer that was read.
struct Field {
  std::string_view raw;      // the whole field, tag included
  std::string_view payload;  // length-delimited bytes, or the 8 / 4 fixed bytes; empty for varints
  std::uint64_t number = 0;
  std::uint64_t value = 0;  // the varint of wire type 0, else 0
  unsigned wire_type = 0;
};
using Fields = std::vector<Field>;

// ONNX element type codes used here.
inline constexpr std::int32_t kFloat = 1;
inline constexpr std::int32_t kInt32 = 6;

struct Tensor {
  std::vector<std::int64_t> dims;
  std::string raw_data;
  std::int32_t data_type = 0;
};

// Splits a message into its fields, in order. Throws "truncated varint",
// "varint too long", "truncated fixed64", "truncated fixed32",
// "truncated field N" or "unsupported wire type N".
Fields read_proto_field(std::string_view bytes);

// Appends one length-delimited field; `number` must be 1 to 15.
void write_proto_bytes(std::string& out, unsigned number, std::string_view bytes);

// The tensor of the Constant node among `nodes` (each node's fields) whose
// first output is `name`. Throws when there is none or it cannot be read.
Tensor constant_tensor(const std::vector<Fields>& nodes, std::string_view name);

// Little-endian signed 32-bit integers, four bytes each, as the nearest floats;
// a trailing remainder of 1 to 3 bytes is ignored.
std::vector<float> raw_int32_to_floats(std::string_view raw);

// The same values as 32-bit floats. Throws "expected raw int32 tensor (type N)".
Tensor int32_to_f32(const Tensor& tensor);

// The bytes of a TensorProto: dims, data type, name, raw data.
std::string encode_tensor(std::string_view name, const Tensor& tensor);

// A model's bytes with every qualifying node rewritten, and how many were.
// Throws the reader's error on a malformed model.
struct ModelRewrite {
  std::string bytes;
  unsigned nodes = 0;
};
ModelRewrite rewrite_model(std::string_view model_bytes);

// The path of "{stem}.orvix-gpu.onnx" beside the model, written now or reused
// while it is not older than the model; none when the model has nothing to
// rewrite or cannot be read or rewritten (the caller then runs the source on
// the CPU). Never throws; malformed models are logged as a warning.
std::optional<std::string> patch_onnx_gpu_safe(const std::string& model_path);

}  // namespace orvix::onnx_patch
