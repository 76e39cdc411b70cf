// Model bindings of installed packs: which model-path setting each module of
// an offline pack feeds, and the report file "config/model-bindings.json".
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rpc/call.hpp"

namespace orvix::db {
class Connection;
}

namespace orvix::model_runtime {

// One module of an installed pack, as the strongest pack listing its id has it.
struct ModuleBinding {
  std::string path_text;  // the module's "path" as the manifest writes it
  std::string resolved;   // joined to the manifest's folder unless absolute
  int tier_rank = 1;      // "pro" 3, "standard" 2, anything else 1
};

using SettingPaths = std::vector<std::pair<std::string, std::string>>;

// Feeds the modules of every installed pack to the model-path settings: a
// setting is written only while missing or blank, unless
// ORVIX_PACK_ENV_FORCE is "1". Writes "config/model-bindings.json" and
// answers {"applied", "appliedCount", "bindingsPath", "moduleCount", "ok"}.
// A manifest that cannot be read or is invalid fails the run before any
// setting or file is written.
nlohmann::json sync_pack_env(db::Connection& conn, const std::string& data_dir);
// "config/model-bindings.json" in the data directory.
std::string bindings_path(const std::string& data_dir);

// The whisper.cpp model file of a folder: a "ggml-*.bin" entry, one named
// "small" before one named "base" before the rest, by name within a rank.
std::optional<std::string> find_ggml_bin(const std::string& folder);
// The picture-embedding model file of a module path.
std::optional<std::string> resolve_siglip_file(const std::string& path);
// The language-model file of a module path: the path itself or the first
// "*.gguf" entry of the folder, by name.
std::optional<std::string> resolve_gguf_file(const std::string& path);
// Appends (setting, path) when something exists at the path.
void push_binding_if_exists(SettingPaths& list, const std::string& setting, const std::string& path);

// Method handlers.
nlohmann::json handle_sync_pack_env(rpc::Call& call);  // "models.syncPackEnv"

}  // namespace orvix::model_runtime
