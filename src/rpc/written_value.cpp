#include "rpc/written_value.hpp"

#include <cstdint>
#include <vector>

#include "rpc/call.hpp"

namespace orvix::rpc {

nlohmann::json written_value(const std::string& text) {
  return nlohmann::json::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kRecordSubtype);
}

}  // namespace orvix::rpc
