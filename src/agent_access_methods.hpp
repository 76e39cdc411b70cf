// Method handlers of agent access rules and the audit log.
#pragma once

#include "rpc/call.hpp"

namespace orvix::agent_access {

// Method handlers, not built yet: each answers "<method> is not available yet".
inline constexpr rpc::Handler handle_get_access = rpc::not_available;  // "agents.getAccess"
inline constexpr rpc::Handler handle_set_access = rpc::not_available;  // "agents.setAccess"
inline constexpr rpc::Handler handle_audit = rpc::not_available;  // "agents.audit"

}  // namespace orvix::agent_access
