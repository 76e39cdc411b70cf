// The registered model packages, each with its manifest checked again.
#include <filesystem>
#include <system_error>

#include "db/sqlite.hpp"
#include "manifest.hpp"
#include "util.hpp"
#include "util/regular_file.hpp"

namespace orvix::manifest {

using json = nlohmann::json;

namespace {

// Turns a failed read or validation into a report with "ok" false, so one broken package does not
// stop list_model_packages from returning the others.
json check_manifest(const std::string& manifest_path) {
  std::error_code ec;
  // With the error code passed in, a path that cannot be examined counts as not found instead of
  // throwing.
  if (!std::filesystem::is_regular_file(manifest_path, ec)) {
    return json{{"ok", false}, {"detail", "manifest file not found"}, {"manifestPath", manifest_path}};
  }
  json manifest;
  try {
    manifest = validate_pack_manifest(util::read_regular_file(manifest_path, kManifestLimit, "read"));
  } catch (const Error& e) {
    return json{{"ok", false}, {"detail", os_text_or_what(e)}};
  }
  return verify_manifest_modules(manifest_path, manifest);
}

}  // namespace

// Each row checks its manifest afresh, hashing the module files that have a digest, so the time
// taken grows with their size. The column numbers below follow the order of the SELECT.
std::vector<json> list_model_packages(db::Connection& conn) {
  auto stmt = conn.cached(
      "SELECT id, name, tier, manifest_path, installed_at, last_validation_json FROM model_packages "
      "ORDER BY installed_at DESC");
  std::vector<json> rows;
  while (stmt->step()) {
    std::string manifest_path = stmt->column_text(3);
    json row{{"id", stmt->column_text(0)},
             {"name", stmt->column_text(1)},
             {"tier", stmt->column_text(2)},
             {"manifestPath", manifest_path},
             {"installedAt", stmt->column_text(4)},
             {"validation", check_manifest(manifest_path)}};
    // A null column adds no key. Parsing with exceptions turned off yields a discarded value for
    // broken text, which is left out too.
    if (auto stored = stmt->column_optional_text(5)) {
      json parsed = json::parse(*stored, nullptr, false);
      if (!parsed.is_discarded()) row["validationAtRegister"] = std::move(parsed);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace orvix::manifest
