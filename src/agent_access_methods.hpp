// Method handlers of agent access rules and the audit log.
#pragma once

#include "rpc/call.hpp"

namespace orvix::agent_access {

nlohmann::json handle_get_access(rpc::Call& call);  // "agents.getAccess"
nlohmann::json handle_set_access(rpc::Call& call);  // "agents.setAccess"
nlohmann::json handle_audit(rpc::Call& call);       // "agents.audit"

}  // namespace orvix::agent_access
