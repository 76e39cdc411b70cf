// The library above its store: the asset view that "library.getAsset"
// answers, removal of assets with everything derived from them, the start-up
// tidy of assets the import now skips, and the method handlers over assets,
// segments, speakers, keyframes, tasks, watched folders, settings, model
// packages, tags, notes, view tabs and translations.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rpc/call.hpp"

namespace orvix::db {
class Connection;
}

namespace orvix::library {

// The answer of "library.getAsset": {"asset": the detail object with
// "title", "deepStatus" (also as "deepState"), "sourceMissing" and "info"
// added}, or {"asset": null}
// for an unknown id. A database error of the detail read is thrown.
nlohmann::json asset_view(db::Connection& conn, std::string_view id);

// Removes each listed asset with its rows, search rows, vectors and derived
// files, and records its path as excluded. Ids that cannot name a file or
// that no asset holds are passed over. Returns the number removed.
std::uint64_t remove_assets(db::Connection& conn, const std::string& data_dir, const std::vector<std::string>& ids);

// Removes assets the import rules now skip and marks failed assets whose
// source is gone missing; returns (removed, marked missing). A start-up
// repair: it runs on the write connection before any worker or client.
std::pair<std::uint64_t, std::uint64_t> reconcile_failed_assets(db::Connection& conn, const std::string& data_dir);

// "library.getAsset": the asset's detail with its title, deep state, source
// check and media info, or {"asset": null}.
nlohmann::json handle_get_asset(rpc::Call& call);
// "library.generateThumbnails": makes the missing (with "force", every)
// thumbnail of the newest 10000 videos and pictures; counts what it did.
nlohmann::json handle_generate_thumbnails(rpc::Call& call);
// "library.removeAssets": removes the listed assets with everything derived
// from them and announces "libraryChanged" {"removed"}.
nlohmann::json handle_remove_assets(rpc::Call& call);
// "library.markPathMissing", "library.updateAssetPath",
// "library.reconcileMissingPaths": keep stored paths in step with the disk.
nlohmann::json handle_mark_path_missing(rpc::Call& call);
nlohmann::json handle_update_asset_path(rpc::Call& call);
nlohmann::json handle_reconcile_missing_paths(rpc::Call& call);
// "asset.renameFile": renames the asset's file in its folder and announces
// "libraryChanged" {"assetId"}.
nlohmann::json handle_rename_file(rpc::Call& call);

// Segments, speakers, keyframes, tasks, watched folders, settings, model
// packages, tags, notes, view tabs and translations.
nlohmann::json handle_list_tasks(rpc::Call& call);  // "tasks.list"
nlohmann::json handle_stage_metrics(rpc::Call& call);  // "tasks.stageMetrics"
nlohmann::json handle_watch_add(rpc::Call& call);  // "watch.add"
nlohmann::json handle_watch_list(rpc::Call& call);  // "watch.list"
nlohmann::json handle_set_domains(rpc::Call& call);  // "settings.setDomains"
nlohmann::json handle_get_domains(rpc::Call& call);  // "settings.getDomains"
nlohmann::json handle_list_segments(rpc::Call& call);  // "library.listSegments"
nlohmann::json handle_list_speakers(rpc::Call& call);  // "library.listSpeakers"
nlohmann::json handle_list_keyframes(rpc::Call& call);  // "library.listKeyframes"
nlohmann::json handle_get_view_tabs(rpc::Call& call);  // "library.getViewTabs"
nlohmann::json handle_get_translation(rpc::Call& call);  // "library.getTranslation"
nlohmann::json handle_update_segments(rpc::Call& call);  // "library.updateSegments"
nlohmann::json handle_set_view_tabs(rpc::Call& call);  // "library.setViewTabs"
nlohmann::json handle_reindex_fts(rpc::Call& call);  // "search.reindexFts"
nlohmann::json handle_list_models(rpc::Call& call);  // "models.list"
nlohmann::json handle_list_notes(rpc::Call& call);  // "notes.list"
nlohmann::json handle_add_note(rpc::Call& call);  // "notes.add"
nlohmann::json handle_delete_note(rpc::Call& call);  // "notes.delete"
nlohmann::json handle_list_tags(rpc::Call& call);  // "tags.list"
nlohmann::json handle_set_tags(rpc::Call& call);  // "tags.set"
nlohmann::json handle_import_local_tags(rpc::Call& call);  // "tags.importLocal"

// `reply` with the asset's speakers as "items" and its segments as
// "segments", as "library.listSpeakers" and "library.listSegments" give them.
nlohmann::json with_speaker_lists(db::Connection& conn, std::string_view asset_id, nlohmann::json reply);

}  // namespace orvix::library
