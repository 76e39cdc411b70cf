#include "db_methods.hpp"

#include <string>

#include "db/assets.hpp"
#include "env_paths.hpp"
#include "error.hpp"
#include "log.hpp"
#include "media.hpp"
#include "util.hpp"

namespace orvix::db {

nlohmann::json handle_get_asset(rpc::Call& call) {
  const auto id = call.required_text("assetId");
  return asset_view(call.conn, id);
}

nlohmann::json handle_generate_thumbnails(rpc::Call& call) {
  const bool force = call.boolean("force", false);
  std::int64_t generated = 0, skipped = 0, failed = 0;
  for (const auto& row : list_recent_assets(call.conn, 10000, false)) {
    if (row.kind != "video" && row.kind != "image") continue;
    if (!env_paths::is_safe_asset_id(row.id)) {
      log::warn("orvix_engine::db", "thumbnail failed for {}: invalid asset id", util::lossy_utf8(row.id));
      ++failed;
      continue;
    }
    const auto thumb = env_paths::thumb_path(call.data_dir, row.id);
    if (!force && path_exists(thumb)) {
      ++skipped;
      continue;
    }
    std::optional<std::int64_t> duration;
    try {
      auto stmt = call.conn.prepare("SELECT duration_ms FROM assets WHERE id = ?1");
      stmt.bind(1, row.id);
      if (stmt.step()) duration = optional_int_column(stmt, 0);
    } catch (...) {
      duration.reset();
    }
    try {
      media::make_thumbnail(row.path, thumb, row.kind, duration);
      ++generated;
    } catch (...) {
      log::warn("orvix_engine::db", "thumbnail failed for {}: {}", row.id, current_error().what());
      ++failed;
    }
  }
  return nlohmann::json{{"generated", generated}, {"skipped", skipped}, {"failed", failed}};
}

}  // namespace orvix::db
