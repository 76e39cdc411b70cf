#include "rpc/written_value.hpp"

#include <cstdint>
#include <vector>

#include "rpc/call.hpp"

namespace orvix::rpc {

nlohmann::json written_value(const std::string& text) {
  // Copied as one block: through the text's iterators the bytes are
  // converted one at a time.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  return nlohmann::json::binary(std::vector<std::uint8_t>(bytes, bytes + text.size()), kRecordSubtype);
}

}  // namespace orvix::rpc
