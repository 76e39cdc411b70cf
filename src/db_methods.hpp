// Method handlers of the library store.
#pragma once

#include "rpc/call.hpp"

namespace orvix::db {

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

// Method handlers, not built yet: each answers "<method> is not available yet".
inline constexpr rpc::Handler handle_list_tasks = rpc::not_available;  // "tasks.list"
inline constexpr rpc::Handler handle_stage_metrics = rpc::not_available;  // "tasks.stageMetrics"
inline constexpr rpc::Handler handle_watch_add = rpc::not_available;  // "watch.add"
inline constexpr rpc::Handler handle_watch_list = rpc::not_available;  // "watch.list"
inline constexpr rpc::Handler handle_set_domains = rpc::not_available;  // "settings.setDomains"
inline constexpr rpc::Handler handle_get_domains = rpc::not_available;  // "settings.getDomains"
inline constexpr rpc::Handler handle_list_segments = rpc::not_available;  // "library.listSegments"
inline constexpr rpc::Handler handle_list_speakers = rpc::not_available;  // "library.listSpeakers"
inline constexpr rpc::Handler handle_list_keyframes = rpc::not_available;  // "library.listKeyframes"
inline constexpr rpc::Handler handle_get_view_tabs = rpc::not_available;  // "library.getViewTabs"
inline constexpr rpc::Handler handle_get_translation = rpc::not_available;  // "library.getTranslation"
inline constexpr rpc::Handler handle_update_segments = rpc::not_available;  // "library.updateSegments"
inline constexpr rpc::Handler handle_rename_speaker = rpc::not_available;  // "library.renameSpeaker"
inline constexpr rpc::Handler handle_set_view_tabs = rpc::not_available;  // "library.setViewTabs"
inline constexpr rpc::Handler handle_reindex_fts = rpc::not_available;  // "search.reindexFts"
inline constexpr rpc::Handler handle_list_models = rpc::not_available;  // "models.list"
inline constexpr rpc::Handler handle_list_notes = rpc::not_available;  // "notes.list"
inline constexpr rpc::Handler handle_add_note = rpc::not_available;  // "notes.add"
inline constexpr rpc::Handler handle_delete_note = rpc::not_available;  // "notes.delete"
inline constexpr rpc::Handler handle_list_tags = rpc::not_available;  // "tags.list"
inline constexpr rpc::Handler handle_set_tags = rpc::not_available;  // "tags.set"
inline constexpr rpc::Handler handle_import_local_tags = rpc::not_available;  // "tags.importLocal"

}  // namespace orvix::db
