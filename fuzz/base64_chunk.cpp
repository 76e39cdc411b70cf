// The lenient base64 decoder of dictation chunks: any text either decodes or
// is refused with an error, and what it decodes survives a round trip
// through the strict encoder.
#include <cstdlib>
#include <string>

#include "error.hpp"
#include "fuzz_support.hpp"
#include "providers/llama_server.hpp"
#include "util/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = orvix::fuzz::as_text(data, size);
  std::vector<std::uint8_t> decoded;
  try {
    decoded = orvix::util::decode_base64(text);
  } catch (const orvix::Error&) {
    return 0;
  }
  std::string bytes(decoded.begin(), decoded.end());
  auto again = orvix::util::decode_base64(orvix::providers::llama_server::base64_encode(bytes));
  if (std::string(again.begin(), again.end()) != bytes) std::abort();
  return 0;
}
