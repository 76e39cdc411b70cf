#include "model_catalog.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "db.hpp"
#include "db/library_state.hpp"
#include "error.hpp"
#include "manifest.hpp"
#include "model_runtime.hpp"
#include "util.hpp"

namespace orvix::model_catalog {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// An id that names one folder below models/packs and nothing else.
bool is_plain_folder_name(std::string_view id) {
  return !id.empty() && id.find_first_of("/\\.") == std::string_view::npos;
}

}  // namespace

bool is_install_running(std::string_view) { return false; }

json gpu_pack_status(const std::string&) {
  return json{{"id", "gpu-cuda-llama"}, {"available", false}, {"installed", false}, {"recommended", false}};
}

json handle_register_offline(rpc::Call& call) {
  const std::string manifest_path = call.required_text("manifestPath");
  struct stat st{};
  if (::stat(manifest_path.c_str(), &st) != 0) throw Error(fmt::format("manifest not found: {}", manifest_path));
  auto text = with_context("read manifest", [&] { return manifest::read_manifest_text(manifest_path); });
  const json manifest = manifest::validate_pack_manifest(text);
  json validation = manifest::verify_manifest_modules(manifest_path, manifest);

  const std::string tier = call.text("tier").value_or(manifest::text_or(manifest, "tier", "lite"));
  const std::string name = call.text("name").value_or(manifest::text_or(manifest, "name", "offline-pack"));
  const std::string id = util::uuid_v4();
  db::upsert_model_package(call.conn, id, name, tier, manifest_path,
                           manifest::report_text(validation));
  json env_sync = model_runtime::sync_pack_env(call.conn, call.data_dir);

  auto modules = manifest.find("modules");
  json module_count = modules != manifest.end() && modules->is_array() ? json(modules->size()) : json(nullptr);
  return json{{"id", id},
              {"name", name},
              {"tier", tier},
              {"moduleCount", std::move(module_count)},
              {"validation", std::move(validation)},
              {"envSync", std::move(env_sync)}};
}

json handle_delete_package(rpc::Call& call) {
  const std::string id = call.required_text("packageId");
  const int deleted = db::delete_model_package(call.conn, id);
  if (deleted > 0 && is_plain_folder_name(id)) {
    const auto folder = fs::path(call.data_dir) / "models" / "packs" / id;
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(folder, ec))) fs::remove_all(folder, ec);
  }
  json env_sync = model_runtime::sync_pack_env(call.conn, call.data_dir);
  return json{{"deleted", deleted}, {"envSync", std::move(env_sync)}};
}

}  // namespace orvix::model_catalog
