// Method handlers of the library: one asset's view, thumbnails, removal and
// paths, and the reads and edits of segments, speakers, keyframes, tasks,
// stage metrics, watched folders, settings, model packages, tags, notes,
// view tabs and translations.
#include <algorithm>
#include <string>

#include "db/assets.hpp"
#include "db/library_state.hpp"
#include "db/segments.hpp"
#include "db/tags_notes.hpp"
#include "db/tasks_queries.hpp"
#include "db/upkeep.hpp"
#include "db/watch_sources.hpp"
#include "env_paths.hpp"
#include "error.hpp"
#include "library.hpp"
#include "log.hpp"
#include "manifest.hpp"
#include "media/media.hpp"
#include "runtime/notify.hpp"
#include "topics.hpp"
#include "util.hpp"

namespace orvix::library {

using json = nlohmann::json;

namespace {

// For rows whose fields go out in record order; each object passes through rpc::in_record_order.
// The overload of db::to_json for a row type must be declared above this template, because a
// qualified name is looked up here and not where the template is used.
template <typename Row>
json record_items(const std::vector<Row>& rows) {
  json items = json::array();
  for (const auto& row : rows) items.push_back(rpc::in_record_order(db::to_json(row)));
  return items;
}

// Leaves the objects as db::to_json gives them, with the keys sorted as nlohmann's default object
// keeps them.
template <typename Row>
json sorted_items(const std::vector<Row>& rows) {
  json items = json::array();
  for (const auto& row : rows) items.push_back(db::to_json(row));
  return items;
}

bool is_transcript_kind(std::string_view kind) {
  return kind == "speech" || kind == "utterance" || kind == "document_body";
}

// Every element is read, and its id checked, before anything is written.
std::vector<db::SegmentEdit> read_edits(const json& list) {
  std::vector<db::SegmentEdit> edits;
  for (const auto& element : list) {
    // An element that is no object is read as an empty one, so it fails the id check below like an
    // object without an id.
    const json& item = element.is_object() ? element : json::object();
    db::SegmentEdit edit;
    if (auto it = item.find("startMs"); it != item.end()) edit.start = rpc::as_integer(*it);
    if (auto it = item.find("endMs"); it != item.end()) edit.end = rpc::as_integer(*it);
    auto id = item.find("id");
    // One bad id rejects the whole request. Since handle_update_segments writes only after this
    // function returns, none of the edits is applied.
    if (id == item.end() || !id->is_string()) throw Error("segment id required");
    edit.id = id->get<std::string>();
    // A text or speaker id of another type is ignored, and the edit leaves that field unset.
    if (auto it = item.find("text"); it != item.end() && it->is_string()) edit.text = it->get<std::string>();
    if (auto it = item.find("speakerId"); it != item.end() && it->is_string()) {
      edit.speaker_id = it->get<std::string>();
    }
    edits.push_back(std::move(edit));
  }
  return edits;
}

// Asks topics for the active domains instead of echoing a request, so setting and getting answer
// alike.
json active_domains_reply(db::Connection& conn) { return json{{"active", topics::active_domains(conn)}}; }

}  // namespace

nlohmann::json handle_get_asset(rpc::Call& call) {
  const auto id = call.required_text("assetId");
  return asset_view(call.conn, id);
}

// Works through the assets one by one, and a failure only adds to the count. Assets of other kinds
// appear in none of the three counts.
nlohmann::json handle_generate_thumbnails(rpc::Call& call) {
  const bool force = call.boolean("force", false);
  std::int64_t generated = 0, skipped = 0, failed = 0;
  for (const auto& row : db::list_recent_assets(call.conn, 10000, false)) {
    if (row.kind != "video" && row.kind != "image") continue;
    // The id becomes part of the thumbnail's path, so it is checked before the path is built. The
    // log line cleans the id because it may not be valid UTF-8.
    if (!env_paths::is_safe_asset_id(row.id)) {
      log::warn("orvix_engine::db", "thumbnail failed for {}: invalid asset id", util::lossy_utf8(row.id));
      ++failed;
      continue;
    }
    const auto thumb = env_paths::thumb_path(call.data_dir, row.id);
    // An existing file is enough to skip the work; whether it still matches the source is not
    // checked, which is what "force" is for.
    if (!force && db::path_exists(thumb)) {
      ++skipped;
      continue;
    }
    // The duration is optional help for the thumbnail: if it cannot be read, the attempt goes on
    // without one.
    std::optional<std::int64_t> duration;
    try {
      auto stmt = call.conn.prepare("SELECT duration_ms FROM assets WHERE id = ?1");
      stmt.bind(1, row.id);
      if (stmt.step()) duration = db::optional_int_column(stmt, 0);
    } catch (...) {
      duration.reset();
    }
    try {
      media::make_thumbnail(row.path, thumb, row.kind, duration);
      ++generated;
    } catch (...) {
      // Logged and counted, so one unreadable source does not end the run for the rest.
      log::warn("orvix_engine::db", "thumbnail failed for {}: {}", row.id, current_error().what());
      ++failed;
    }
  }
  return nlohmann::json{{"generated", generated}, {"skipped", skipped}, {"failed", failed}};
}

json handle_remove_assets(rpc::Call& call) {
  auto removed = remove_assets(call.conn, call.data_dir, call.texts("assetIds"));
  // Published after the removal has returned, so an error announces nothing. A request that
  // removed nothing still announces a count of 0.
  runtime::notify::publish("libraryChanged", {{"removed", removed}});
  return {{"removed", removed}};
}

// The reply's status is fixed text; `updated` tells whether a stored row matched the path.
json handle_mark_path_missing(rpc::Call& call) {
  auto path = call.required_path("path");
  auto updated = db::mark_path_missing(call.conn, path);
  return {{"updated", updated}, {"path", path}, {"status", "missing"}};
}

// Both paths are read before the database is touched, so a missing one changes nothing.
json handle_update_asset_path(rpc::Call& call) {
  auto old_path = call.required_path("oldPath");
  auto new_path = call.required_path("newPath");
  auto updated = db::update_asset_path(call.conn, old_path, new_path);
  return {{"updated", updated}, {"oldPath", old_path}, {"newPath", new_path}};
}

json handle_reconcile_missing_paths(rpc::Call& call) { return {{"updated", db::reconcile_missing_paths(call.conn)}}; }

json handle_rename_file(rpc::Call& call) {
  auto asset_id = call.required_text("assetId");
  auto name = call.required_text("name");
  auto value = db::rename_asset_file(call.conn, asset_id, name);
  // Reached only when the rename succeeded, since a failure throws past it.
  runtime::notify::publish("libraryChanged", {{"assetId", asset_id}});
  return value;
}

// The limit goes to the query as the caller gave it, with 30 when there is none.
json handle_list_tasks(rpc::Call& call) {
  return json{{"items", sorted_items(db::list_tasks(call.conn, call.integer("limit", 30), call.text("status")))}};
}

json handle_stage_metrics(rpc::Call& call) {
  // Keeps the limit within 1 to 5000: 0 becomes 1 and 9000 becomes 5000.
  std::int64_t limit = std::clamp<std::int64_t>(call.integer("limit", 500), 1, 5000);
  return json{{"items", sorted_items(db::list_stage_metrics(call.conn, call.text("assetId"), limit))}};
}

// Watching is on unless the caller turns it off. The reply repeats the request and is not read
// back from the store.
json handle_watch_add(rpc::Call& call) {
  std::string path = call.required_path("path");
  bool watch = call.boolean("watch", true);
  db::add_watch_source(call.conn, path, watch);
  return json{{"path", path}, {"watched", watch}};
}

json handle_watch_list(rpc::Call& call) {
  json items = json::array();
  for (const auto& row : db::list_watch_sources(call.conn)) {
    items.push_back(json{{"id", row.id}, {"path", row.path}, {"enabled", row.enabled}, {"createdAt", row.created_at}});
  }
  return json{{"items", std::move(items)}};
}

json handle_set_domains(rpc::Call& call) {
  json list = call.texts("domains");
  // The list is stored as compact JSON text. With `replace`, invalid UTF-8 in a domain becomes the
  // replacement character, where the default handler would throw.
  db::set_setting(call.conn, "domains.active", list.dump(-1, ' ', false, json::error_handler_t::replace));
  return active_domains_reply(call.conn);
}

json handle_get_domains(rpc::Call& call) { return active_domains_reply(call.conn); }

// Gives segments of every kind unless "transcript" is true; then those that are not speech,
// utterance or document body are dropped after the read.
json handle_list_segments(rpc::Call& call) {
  std::string asset = call.required_text("assetId");
  auto rows = db::list_segments(call.conn, asset);
  if (call.boolean("transcript", false)) {
    std::erase_if(rows, [](const db::SegmentRow& row) { return !is_transcript_kind(row.kind); });
  }
  return json{{"items", record_items(rows)}};
}

json handle_list_speakers(rpc::Call& call) {
  return json{{"items", record_items(db::list_speakers(call.conn, call.required_text("assetId")))}};
}

json handle_list_keyframes(rpc::Call& call) {
  return json{{"items", record_items(db::list_keyframes(call.conn, call.required_text("assetId")))}};
}

json handle_get_view_tabs(rpc::Call& call) {
  return json{{"tabs", db::get_view_tabs(call.conn, call.required_text("assetId"))}};
}

// Answers a bare null, not an object, when there is no translation in that language.
json handle_get_translation(rpc::Call& call) {
  std::string asset = call.required_text("assetId");
  std::string lang = call.required_text("lang");
  auto value = db::get_translation(call.conn, asset, lang);
  return value ? std::move(*value) : json(nullptr);
}

// Checks and reads the whole list of edits first, then passes edits and deletions to the store in
// one call.
json handle_update_segments(rpc::Call& call) {
  std::string asset = call.required_text("assetId");
  if (!call.is_array("segments")) throw Error("segments array required");
  auto edits = read_edits(call.param("segments"));
  auto count = db::update_segments(call.conn, asset, edits, call.texts("deleted"));
  // The segments are read again after the update, so the caller gets the stored state and not its
  // own edits back.
  return json{{"updated", count}, {"items", record_items(db::list_segments(call.conn, asset))}};
}

// Fills in a reply that another handler has begun; "items" and "segments" already in it are
// replaced, and its other keys stay.
json with_speaker_lists(db::Connection& conn, std::string_view asset_id, json reply) {
  reply["items"] = record_items(db::list_speakers(conn, asset_id));
  reply["segments"] = record_items(db::list_segments(conn, asset_id));
  return reply;
}

json handle_set_view_tabs(rpc::Call& call) {
  std::string asset = call.required_text("assetId");
  const json& tabs = call.param("tabs");
  // A request without "tabs" stores an empty array, while an explicit null is passed on as null.
  db::set_view_tabs(call.conn, asset, tabs.is_null() && !call.params.contains("tabs") ? json::array() : tabs);
  return json{{"ok", true}};
}

json handle_reindex_fts(rpc::Call& call) {
  // The tokenizer's name is fixed text, not read from the index, so it must be changed by hand
  // along with the tokenizer.
  return json{{"reindexed", db::reindex_fts(call.conn)}, {"tokenizer", "unicode61+zh-dict-hmm"}};
}

json handle_list_models(rpc::Call& call) { return json{{"items", manifest::list_model_packages(call.conn)}}; }

json handle_list_notes(rpc::Call& call) {
  return json{{"items", sorted_items(db::list_notes(call.conn, call.required_text("assetId")))}};
}

// A note without a "source" is recorded as coming from "chat". The reply is whatever the store
// returns for the new note.
json handle_add_note(rpc::Call& call) {
  std::string asset = call.required_text("assetId");
  std::string content = call.required_text("content");
  return db::add_note(call.conn, asset, content, call.text_or("source", "chat"));
}

// The note's id alone selects it; no asset is asked for.
json handle_delete_note(rpc::Call& call) {
  return json{{"deleted", db::delete_note(call.conn, call.required_text("noteId"))}};
}

json handle_list_tags(rpc::Call& call) { return json{{"tags", db::list_user_tags(call.conn)}}; }

// Answers with the tags the store returns, not with the list as it was sent.
json handle_set_tags(rpc::Call& call) {
  std::string asset = call.required_text("assetId");
  return json{{"tags", db::set_user_tags(call.conn, asset, call.texts("tags"))}};
}

json handle_import_local_tags(rpc::Call& call) {
  const json& tags = call.param("tags");
  // Anything but an object counts as an empty one, so a malformed "tags" is not refused here.
  return json{{"imported", db::import_local_tags(call.conn, tags.is_object() ? tags : json::object())}};
}

}  // namespace orvix::library
