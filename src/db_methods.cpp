/*
 * Answers calls on the library store: a handler takes its arguments from the call, works on
 * `call.conn` and returns JSON. Removing assets and renaming a file publish "libraryChanged" only
 * after the work has returned, so an error thrown by it leaves no event behind. The path handlers
 * publish nothing and report the number of changed rows instead.
 */
#include "db_methods.hpp"

#include <string>

#include "db/assets.hpp"
#include "db/upkeep.hpp"
#include "env_paths.hpp"
#include "error.hpp"
#include "log.hpp"
#include "media.hpp"
#include "runtime/notify.hpp"
#include "util.hpp"

namespace orvix::db {

using json = nlohmann::json;

nlohmann::json handle_get_asset(rpc::Call& call) {
  const auto id = call.required_text("assetId");
  return asset_view(call.conn, id);
}

// Every video or picture ends in exactly one of the three counters, other kinds in none, and one
// bad asset does not stop the run. Without "force", an audio file, two pictures with thumbnails
// and one new video give generated 1, skipped 2, failed 0.
nlohmann::json handle_generate_thumbnails(rpc::Call& call) {
  const bool force = call.boolean("force", false);
  std::int64_t generated = 0, skipped = 0, failed = 0;
  for (const auto& row : list_recent_assets(call.conn, 10000, false)) {
    if (row.kind != "video" && row.kind != "image") continue;
    // The id becomes part of a file path, so it is checked before thumb_path gets it.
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
    // The duration is optional: no row, a NULL or a failing query leaves it empty, and the
    // thumbnail is still tried.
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

json handle_remove_assets(rpc::Call& call) {
  auto removed = remove_assets(call.conn, call.data_dir, call.texts("assetIds"));
  runtime::notify::publish("libraryChanged", {{"removed", removed}});
  return {{"removed", removed}};
}

json handle_mark_path_missing(rpc::Call& call) {
  auto path = call.required_text("path");
  auto updated = mark_path_missing(call.conn, path);
  // The status is a fixed word; only `updated` tells whether a row changed.
  return {{"updated", updated}, {"path", path}, {"status", "missing"}};
}

json handle_update_asset_path(rpc::Call& call) {
  auto old_path = call.required_text("oldPath");
  auto new_path = call.required_text("newPath");
  auto updated = update_asset_path(call.conn, old_path, new_path);
  return {{"updated", updated}, {"oldPath", old_path}, {"newPath", new_path}};
}

json handle_reconcile_missing_paths(rpc::Call& call) { return {{"updated", reconcile_missing_paths(call.conn)}}; }

json handle_rename_file(rpc::Call& call) {
  auto asset_id = call.required_text("assetId");
  auto name = call.required_text("name");
  auto value = rename_asset_file(call.conn, asset_id, name);
  runtime::notify::publish("libraryChanged", {{"assetId", asset_id}});
  return value;
}

}  // namespace orvix::db
