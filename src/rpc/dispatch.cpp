// The dispatcher: every built-in method name and the handler that answers it,
// in the order of the method tables; names no handler knows go to the
// installed extensions.
#include "rpc/dispatch.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "agent_access.hpp"
#include "asr.hpp"
#include "asset_pack.hpp"
#include "chapters.hpp"
#include "clip_export.hpp"
#include "collections.hpp"
#include "deep.hpp"
#include "deep_summaries.hpp"
#include "entities.hpp"
#include "extension.hpp"
#include "folders.hpp"
#include "gpu_probe_mode.hpp"
#include "index_record.hpp"
#include "index_record_search.hpp"
#include "intent.hpp"
#include "library.hpp"
#include "memory.hpp"
#include "model_catalog.hpp"
#include "model_runtime.hpp"
#include "moments.hpp"
#include "pack_import.hpp"
#include "package_export.hpp"
#include "people.hpp"
#include "person_samples_methods.hpp"
#include "proxy.hpp"
#include "rerank.hpp"
#include "rpc/front_end.hpp"
#include "samples.hpp"
#include "scan.hpp"
#include "search.hpp"
#include "subtitles.hpp"
#include "summary.hpp"
#include "task_table.hpp"
#include "tasks.hpp"
#include "tasks/process_next.hpp"
#include "topics.hpp"
#include "topics_methods.hpp"
#include "usage.hpp"
#include "vad.hpp"
#include "vector.hpp"
#include "visual.hpp"

namespace orvix::rpc {
namespace {

using json = nlohmann::json;

// The size is deduced by to_array, so a new row needs no count beside it. A name's prefix does not
// tell which module answers it: "library.listRecent" goes to folders, "memory.searchMemory" to
// index_record and "search.reindexFts" to library. Names must stay unique, because find_method
// returns a single entry and the sort behind it promises no order between equal names. A row does
// not choose a lane either: lanes.cpp matches names by its own tables and prefixes, so
// "notes.add", which it does not mention, runs on the default lane unless an extension declares
// that name with another kind.
constexpr std::array kMethods = std::to_array<MethodEntry>({
    {"ping", rpc::handle_ping},
    {"engine.setTier", rpc::handle_set_tier},
    {"engine.setConcurrency", rpc::handle_set_concurrency},
    {"engine.setComputeMode", gpu_probe::handle_set_compute_mode},
    {"engine.selfCheck", tasks::handle_self_check},
    {"system.uiReady", rpc::handle_ui_ready},
    {"tasks.list", library::handle_list_tasks},
    {"tasks.listAll", task_table::handle_list_all},
    {"tasks.queueStats", tasks::handle_queue_stats},
    {"tasks.stageMetrics", library::handle_stage_metrics},
    {"tasks.retry", tasks::handle_retry},
    {"tasks.cancel", tasks::handle_cancel},
    {"tasks.setHold", rpc::handle_set_hold},
    {"tasks.processNext", tasks::handle_process_next},
    {"watch.add", library::handle_watch_add},
    {"watch.list", library::handle_watch_list},
    {"settings.setDomains", library::handle_set_domains},
    {"settings.getDomains", library::handle_get_domains},
    {"usage.tokens", usage::handle_tokens},
    {"agents.getAccess", agent_access::handle_get_access},
    {"agents.setAccess", agent_access::handle_set_access},
    {"agents.audit", agent_access::handle_audit},
    {"library.getAsset", library::handle_get_asset},
    {"library.listRecent", folders::handle_list_recent},
    {"library.listFolder", folders::handle_list_folder},
    {"library.listSegments", library::handle_list_segments},
    {"library.listSpeakers", library::handle_list_speakers},
    {"library.listKeyframes", library::handle_list_keyframes},
    {"library.getViewTabs", library::handle_get_view_tabs},
    {"library.getTranslation", library::handle_get_translation},
    {"library.updateSegments", library::handle_update_segments},
    {"library.renameSpeaker", people::handle_rename_speaker},
    {"library.setViewTabs", library::handle_set_view_tabs},
    {"library.removeAssets", library::handle_remove_assets},
    {"library.markPathMissing", library::handle_mark_path_missing},
    {"library.updateAssetPath", library::handle_update_asset_path},
    {"library.reconcileMissingPaths", library::handle_reconcile_missing_paths},
    {"library.generateThumbnails", library::handle_generate_thumbnails},
    {"library.importPaths", scan::handle_import_paths},
    {"library.exportPack", asset_pack::handle_export_pack},
    {"library.importPack", asset_pack::handle_import_pack},
    {"library.exportPackage", package_export::handle_export_package},
    {"library.exportPackageStatus", package_export::handle_status},
    {"library.exportPackageCancel", package_export::handle_cancel},
    {"library.listPeople", people::handle_list_people},
    {"library.getPerson", people::handle_get_person},
    {"library.listPeopleForAsset", people::handle_list_people_for_asset},
    {"library.peopleInAssets", people::handle_people_in_assets},
    {"library.personMedia", people::handle_person_media},
    {"library.renamePerson", people::handle_rename_person},
    {"library.mergePeople", people::handle_merge_people},
    {"library.mergePeopleByName", people::handle_merge_people_by_name},
    {"library.deletePerson", people::handle_delete_person},
    {"library.reindexPeopleFaces", people::handle_reindex_people_faces},
    {"library.stageStats", deep::handle_stage_stats},
    {"library.getSummary", deep::handle_get_summary},
    {"library.listMoments", moments::handle_list_moments},
    {"library.listChapters", chapters::handle_list_chapters},
    {"library.listEntities", entities::handle_list_entities},
    {"library.refreshEntities", entities::handle_refresh_entities},
    {"library.suggestQueries", entities::handle_suggest_queries},
    {"library.generateTopicTags", topics::handle_generate_topic_tags},
    {"library.backfillTopicTags", topics::handle_backfill_topic_tags},
    {"library.backfillDeep", deep::handle_backfill_deep},
    {"library.listIndexRecords", index_record::handle_list_index_records},
    {"search.query", search::handle_query},
    {"search.hybrid", search::handle_hybrid},
    {"search.smart", search::handle_smart},
    {"search.people", people::handle_search_people},
    {"search.intent", intent::handle_intent},
    {"search.catalogs", search::handle_catalogs},
    {"search.visual", search::handle_visual},
    {"search.overview", search::handle_overview},
    {"search.judgeScenes", search::handle_judge_scenes},
    {"search.reindexFts", library::handle_reindex_fts},
    {"vector.stats", vector::handle_stats},
    {"vector.processPending", vector::handle_process_pending},
    {"vector.reindexLibrary", vector::handle_reindex_library},
    {"rerank.stats", rerank::handle_stats},
    {"visual.get", visual::handle_get},
    {"visual.info", visual::handle_info},
    {"visual.waveform", visual::handle_waveform},
    {"visual.backfill", visual::handle_backfill},
    {"visual.setPoster", visual::handle_set_poster},
    {"asr.transcribeFile", asr::handle_transcribe_file},
    {"asr.transcribeChunk", asr::handle_transcribe_chunk},
    {"vad.detect", vad::handle_detect},
    {"llm.chat", summary::handle_chat},
    {"llm.correct", summary::handle_correct},
    {"llm.overview", summary::handle_overview},
    {"llm.summarize", summary::handle_summarize},
    {"llm.translate", summary::handle_translate},
    {"llm.translateText", summary::handle_translate_text},
    {"llm.listTemplates", summary::handle_list_templates},
    {"memory.ask", memory::handle_ask},
    {"memory.stats", memory::handle_stats},
    {"memory.listEvents", memory::handle_list_events},
    {"memory.graphSnapshot", memory::handle_graph_snapshot},
    {"memory.syncLibrary", memory::handle_sync_library},
    {"memory.searchMemory", index_record::handle_search_memory},
    {"people.samples", person_samples::handle_samples},
    {"people.cutVoiceClip", person_samples::handle_cut_voice_clip},
    {"people.createWithSamples", person_samples::handle_create_with_samples},
    {"samples.status", samples::handle_status},
    {"samples.install", samples::handle_install},
    {"samples.remove", samples::handle_remove},
    {"models.list", library::handle_list_models},
    {"models.catalog", model_catalog::handle_catalog},
    {"models.installPack", model_catalog::handle_install_pack},
    {"models.installQueue", model_catalog::handle_install_queue},
    {"models.cancelInstall", model_catalog::handle_cancel_install},
    {"models.syncPackEnv", model_runtime::handle_sync_pack_env},
    {"models.delete", model_catalog::handle_delete_package},
    {"models.registerOffline", model_catalog::handle_register_offline},
    {"models.importOfflinePack", pack_import::handle_import_offline_pack},
    {"notes.list", library::handle_list_notes},
    {"notes.add", library::handle_add_note},
    {"notes.delete", library::handle_delete_note},
    {"tags.list", library::handle_list_tags},
    {"tags.set", library::handle_set_tags},
    {"tags.importLocal", library::handle_import_local_tags},
    {"collections.list", collections::handle_list},
    {"collections.get", collections::handle_get},
    {"collections.create", collections::handle_create},
    {"collections.rename", collections::handle_rename},
    {"collections.delete", collections::handle_delete_collection},
    {"collections.addItems", collections::handle_add_items},
    {"collections.removeItems", collections::handle_remove_items},
    {"collections.importLocal", collections::handle_import_local},
    {"export.subtitles", subtitles::handle_export_subtitles},
    {"asset.renameFile", library::handle_rename_file},
    {"asset.exportClips", clip_export::handle_export_clips},
    {"asset.exportStatus", clip_export::handle_status},
    {"asset.ensureProxy", proxy::handle_ensure_proxy},
    {"asset.proxyStatus", proxy::handle_proxy_status},
});

// The table sorted by name, for a look-up that allocates nothing.
const std::vector<const MethodEntry*>& by_name() {
  // Built on the first call. The language makes threads that arrive together wait for one
  // initialisation, and afterwards the vector is only read, so look-ups take no lock of their own.
  static const std::vector<const MethodEntry*> sorted = [] {
    std::vector<const MethodEntry*> entries;
    // The loop variable has to be a reference: the pointers must lead into kMethods, which lives
    // as long as the program, and not to a copy that ends with each turn of the loop.
    for (const auto& entry : kMethods) entries.push_back(&entry);
    // Names compare character by character and a prefix sorts before its extensions:
    // "library.exportPack", then "library.exportPackage", then "library.exportPackageStatus". The
    // binary search in find_method relies on this same order, so the two comparisons must change
    // together.
    std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->name < b->name; });
    return entries;
  }();
  return sorted;
}

// Finds a built-in method by its exact, case-sensitive name, so "Ping" does not match "ping". A
// null result is no error yet: it tells dispatch to ask the extensions. The pointer leads into the
// static table, so it stays valid and the caller does not own it.
const MethodEntry* find_method(std::string_view name) {
  const auto& sorted = by_name();
  // The lambda compares an entry with a bare string_view, so the search needs no temporary
  // MethodEntry for the key.
  auto it = std::lower_bound(sorted.begin(), sorted.end(), name,
                             [](const MethodEntry* entry, std::string_view key) { return entry->name < key; });
  // lower_bound gives the first name not less than the key, which may be a different one:
  // "library.exportPac" lands on "library.exportPack" and the comparison turns that into null. A
  // key past the last name, such as "zoom" after "watch.list", gives end(), which must be tested
  // before it is dereferenced.
  return it != sorted.end() && (*it)->name == name ? *it : nullptr;
}

}  // namespace

// Gives the rows in the order they are written above, not in the sorted order used for look-ups.
// The span refers to static storage, so a caller may keep it.
std::span<const MethodEntry> methods() { return kMethods; }

// Applies no agent rule itself: call_with_agent_filter and handle_request wrap it in agent_access,
// so code that calls it directly skips that step. Failures leave as exceptions, which reply_of
// turns into error replies. Nor does it clean up a transaction that a handler leaves open;
// run_on_write_connection does so after the reply is made, while it still holds the lock.
json dispatch(db::Connection& conn, const std::string& data_dir, std::string_view method, const json& params) {
  // Built-in names come first, so an extension that declares "ping" as well is never reached for
  // it through here.
  if (const MethodEntry* entry = find_method(method)) {
    // Handlers take a Call by non-const reference, so it has to be a named object and not a
    // temporary. It lasts for this one call only.
    Call call{conn, data_dir, method, params};
    return entry->handler(call);
  }
  // Extensions are asked in the order installed() lists them, and the first one that declares the
  // name settles the call.
  for (const auto& installed : extension::installed()) {
    for (const auto& declared : installed.methods) {
      if (declared.name != method) continue;
      extension::Context context{conn, data_dir};
      // An empty result means the extension declined a name it had declared. The search then ends
      // with the error below, and a later extension declaring the same name is not tried. The move
      // is needed because *result is an lvalue, which would otherwise be copied into the returned
      // JSON.
      if (auto result = installed.extension->call(context, declared.name, params)) return std::move(*result);
      throw Error("unknown method: " + std::string(method));
    }
  }
  // Reached when no installed extension declares the name, which includes having none installed.
  // The text equals the one for a declined call, so a client sees no difference between the two.
  throw Error("unknown method: " + std::string(method));
}

}  // namespace orvix::rpc
