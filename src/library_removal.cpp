// Removing assets with everything derived from them (their rows in every
// table, their search rows, vectors and files), and the start-up tidy that
// removes the assets the import now skips.
#include <array>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <system_error>

#include "db/assets.hpp"
#include "db/tasks_queries.hpp"
#include "env_paths.hpp"
#include "error.hpp"
#include "library.hpp"
#include "log.hpp"
#include "proxy.hpp"
#include "scan.hpp"
#include "vector.hpp"
#include "visual.hpp"

namespace orvix::library {

namespace {

constexpr std::string_view kTarget = "orvix_engine::db";

// The tables that hold rows of one asset by `asset_id`, cleared in this order
// before the asset row itself.
constexpr std::array<std::string_view, 19> kAssetTables = {
    "segments",          "keyframes",       "tasks",           "person_appearances", "person_embeddings",
    "asset_speakers",    "asset_summaries", "asset_chapters",  "asset_topic_tags",   "asset_classes",
    "asset_entities",    "asset_notes",     "asset_translations", "asset_view_tabs", "collection_items",
    "asset_user_tags",   "memory_events",   "segments_fts",    "asset_visuals",
};

// Runs one clean-up statement whose failure must not stop a removal.
template <typename... Args>
void execute_ignoring_errors(db::Connection& conn, std::string_view sql, const Args&... args) {
  try {
    conn.execute(sql, args...);
  } catch (...) {
  }
}

void remove_derived_files(const std::string& data_dir, const std::string& id) {
  std::remove(env_paths::thumb_path(data_dir, id).c_str());
  std::remove(env_paths::cache_wav_path(data_dir, id).c_str());
  std::error_code ec;
  std::filesystem::remove_all(env_paths::keyframes_dir(data_dir, id), ec);
  proxy::remove_proxy_files(data_dir, id);
  visual::remove_visuals(data_dir, id);
}

}  // namespace

std::uint64_t remove_assets(db::Connection& conn, const std::string& data_dir, const std::vector<std::string>& ids) {
  // The vectors are a derived index: a store that cannot be opened must not
  // keep the library rows and files from going.
  std::optional<db::Connection> vectors;
  try {
    vectors.emplace(vector::open_store(data_dir));
  } catch (...) {
    log::debug(kTarget, "asset removal goes on without the vector store: {}", current_error().chained());
  }

  std::uint64_t removed = 0;
  for (const auto& id : ids) {
    if (!env_paths::is_safe_asset_id(id)) continue;
    auto path = conn.query_text("SELECT path FROM assets WHERE id = ?1", id);
    if (!path) continue;

    for (auto table : kAssetTables) {
      execute_ignoring_errors(conn, "DELETE FROM " + std::string(table) + " WHERE asset_id = ?1", id);
    }
    execute_ignoring_errors(conn, "DELETE FROM asset_titles_fts WHERE asset_id = ?1", id);
    // The agent tools' index records: the full-text rows are found through
    // their meta rows, which the asset's deletion would otherwise take away
    // and leave the text rows behind.
    execute_ignoring_errors(conn,
                            "DELETE FROM index_record_fts WHERE rowid IN "
                            "(SELECT fts_rowid FROM index_record_meta WHERE asset_uuid = ?1)",
                            id);
    execute_ignoring_errors(conn, "DELETE FROM index_record_meta WHERE asset_uuid = ?1", id);

    conn.execute("DELETE FROM assets WHERE id = ?1", id);
    conn.execute("INSERT OR REPLACE INTO library_exclusions (path, removed_at) VALUES (?1, datetime('now'))", *path);

    if (vectors) {
      execute_ignoring_errors(*vectors, "DELETE FROM segment_embeddings WHERE asset_id = ?1", id);
      execute_ignoring_errors(*vectors, "DELETE FROM segment_embed_meta WHERE asset_id = ?1", id);
      vector::note_vectors_deleted();
    }
    remove_derived_files(data_dir, id);
    ++removed;
  }
  return removed;
}

std::pair<std::uint64_t, std::uint64_t> reconcile_failed_assets(db::Connection& conn, const std::string& data_dir) {
  struct AssetRow {
    std::string id;
    std::string path;
    std::optional<std::string> failed_task;
  };
  std::vector<AssetRow> assets;
  {
    auto select = conn.prepare(
        "SELECT a.id, a.path, (SELECT t.id FROM tasks t WHERE t.asset_id = a.id AND t.status = 'failed' "
        "ORDER BY t.updated_at DESC LIMIT 1) FROM assets a");
    while (select.step()) assets.push_back({select.column_text(0), select.column_text(1), select.column_optional_text(2)});
  }
  std::set<std::string, std::less<>> documents;
  {
    auto select = conn.prepare("SELECT id FROM assets WHERE kind = 'document'");
    while (select.step()) documents.insert(select.column_text(0));
  }

  std::vector<std::string> skipped;
  for (const auto& asset : assets) {
    if (scan::walk_filter(documents, asset.id, asset.path)) skipped.push_back(asset.id);
  }
  std::uint64_t removed = skipped.empty() ? 0 : remove_assets(conn, data_dir, skipped);
  const std::set<std::string, std::less<>> removed_ids(skipped.begin(), skipped.end());

  std::uint64_t missing = 0;
  for (const auto& asset : assets) {
    if (!asset.failed_task || removed_ids.contains(asset.id)) continue;
    if (db::path_exists(asset.path)) continue;
    db::mark_asset_missing(conn, *asset.failed_task, asset.id);
    ++missing;
  }
  return {removed, missing};
}

}  // namespace orvix::library
