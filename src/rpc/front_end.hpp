// Methods the engine answers itself, from settings and process-wide flags.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "rpc/call.hpp"

namespace orvix::rpc {

nlohmann::json handle_ping(Call& call);              // "ping"
// What "ping" answers: it reads no library and never waits.
nlohmann::json ping_result(const std::string& data_dir);
nlohmann::json handle_set_tier(Call& call);          // "engine.setTier"
nlohmann::json handle_set_concurrency(Call& call);   // "engine.setConcurrency"
nlohmann::json handle_ui_ready(Call& call);          // "system.uiReady"
nlohmann::json handle_set_hold(Call& call);          // "tasks.setHold"

}  // namespace orvix::rpc
