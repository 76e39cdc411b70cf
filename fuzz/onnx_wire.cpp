// The ONNX wire-format pass: any bytes are rewritten or refused with an
// error, and a rewritten model reads back as well-formed fields.
#include <cstdlib>

#include "error.hpp"
#include "fuzz_support.hpp"
#include "onnx_patch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orvix::onnx_patch::ModelRewrite rewritten;
  try {
    rewritten = orvix::onnx_patch::rewrite_model(orvix::fuzz::as_text(data, size));
  } catch (const orvix::Error&) {
    return 0;
  }
  if (rewritten.nodes == 0) return 0;
  try {
    (void)orvix::onnx_patch::read_proto_field(rewritten.bytes);
  } catch (const orvix::Error&) {
    std::abort();
  }
  return 0;
}
