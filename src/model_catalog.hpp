// The model catalog, model installs and registered model packages.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "rpc/call.hpp"

namespace orvix::model_catalog {

// True while an install of the pack is running. Installs are not part of this
// build yet, so none ever is.
bool is_install_running(std::string_view pack_key);

// The GPU runtime pack ("gpu-cuda-llama") as the engine report shows it:
// {"available", "id", "installed", "recommended"}. The catalog of this build
// lists no GPU runtime pack, so it is never available.
nlohmann::json gpu_pack_status(const std::string& data_dir);

// Method handlers, not built yet: each answers "<method> is not available yet".
inline constexpr rpc::Handler handle_catalog = rpc::not_available;  // "models.catalog"
inline constexpr rpc::Handler handle_install_pack = rpc::not_available;  // "models.installPack"
inline constexpr rpc::Handler handle_install_queue = rpc::not_available;  // "models.installQueue"
inline constexpr rpc::Handler handle_cancel_install = rpc::not_available;  // "models.cancelInstall"

// Method handlers.
nlohmann::json handle_delete_package(rpc::Call& call);     // "models.delete"
nlohmann::json handle_register_offline(rpc::Call& call);   // "models.registerOffline"

}  // namespace orvix::model_catalog
