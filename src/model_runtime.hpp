// Model bindings of installed packs and their settings.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "rpc/call.hpp"

namespace orvix::db {
class Connection;
}

namespace orvix::model_runtime {

// Applies the model paths of the installed packs to the settings override
// map; returns a summary whose "env" lists the settings applied.
nlohmann::json sync_pack_env(db::Connection& conn, const std::string& data_dir);

// Method handlers.
nlohmann::json handle_sync_pack_env(rpc::Call& call);  // "models.syncPackEnv"

}  // namespace orvix::model_runtime
