// Method handlers of agent access rules and the audit log.
#include <algorithm>

#include "agent_access.hpp"

namespace orvix::agent_access {

nlohmann::json handle_get_access(rpc::Call& call) { return get_access(call.data_dir); }

nlohmann::json handle_set_access(rpc::Call& call) {
  return set_access(call.data_dir, call.required_text("client"), call.params);
}

nlohmann::json handle_audit(rpc::Call& call) {
  // 0 counts as 1 and the list stops at 2000; anything but a non-negative
  // integer asks for 200.
  auto limit = std::clamp<std::uint64_t>(call.non_negative("limit", 200), 1, 2000);
  return read_audit(call.data_dir, static_cast<std::size_t>(limit), call.text("client"));
}

}  // namespace orvix::agent_access
