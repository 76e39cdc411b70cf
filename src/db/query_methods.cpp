// Method handlers over segments, speakers, keyframes, tasks, stage metrics,
// watched folders, settings, model packages, tags, notes, view tabs and
// translations.
#include <algorithm>

#include "db/library_state.hpp"
#include "db/segments.hpp"
#include "db/tags_notes.hpp"
#include "db/tasks_queries.hpp"
#include "db/watch_sources.hpp"
#include "db_methods.hpp"
#include "topics.hpp"

namespace orvix::db {

using json = nlohmann::json;

namespace {

// Builds the array sent under "items" for segments, speakers and keyframes, passing each row's
// JSON through rpc::in_record_order. Starting from json::array() matters: a default json value is
// null, so an empty result would otherwise be sent as null instead of [].
template <typename Row>
json record_items(const std::vector<Row>& rows) {
  json items = json::array();
  for (const auto& row : rows) items.push_back(rpc::in_record_order(to_json(row)));
  return items;
}

// Like record_items but without the reordering: nlohmann::json keeps object keys sorted by name,
// and the rows go out that way.
template <typename Row>
json sorted_items(const std::vector<Row>& rows) {
  json items = json::array();
  for (const auto& row : rows) items.push_back(to_json(row));
  return items;
}

bool is_transcript_kind(std::string_view kind) {
  return kind == "speech" || kind == "utterance" || kind == "document_body";
}

// Every element is read, and its id checked, before anything is written.
std::vector<SegmentEdit> read_edits(const json& list) {
  std::vector<SegmentEdit> edits;
  for (const auto& element : list) {
    // An element that is not an object is read as an empty one, so it ends in the same "segment id
    // required" error as an object without an id.
    const json& item = element.is_object() ? element : json::object();
    SegmentEdit edit;
    if (auto it = item.find("startMs"); it != item.end()) edit.start = rpc::as_integer(*it);
    if (auto it = item.find("endMs"); it != item.end()) edit.end = rpc::as_integer(*it);
    auto id = item.find("id");
    if (id == item.end() || !id->is_string()) throw Error("segment id required");
    edit.id = id->get<std::string>();
    // A text or speakerId of another type, null included, is ignored just like an absent key; only
    // a bad id rejects the request here.
    if (auto it = item.find("text"); it != item.end() && it->is_string()) edit.text = it->get<std::string>();
    if (auto it = item.find("speakerId"); it != item.end() && it->is_string()) {
      edit.speaker_id = it->get<std::string>();
    }
    edits.push_back(std::move(edit));
  }
  return edits;
}

// Shared by the get and set handlers, so a set answers with the domains read back through the
// connection, not with an echo of the request.
json active_domains_reply(Connection& conn) { return json{{"active", topics::active_domains(conn)}}; }

}  // namespace

json handle_list_tasks(rpc::Call& call) {
  return json{{"items", sorted_items(list_tasks(call.conn, call.integer("limit", 30), call.text("status")))}};
}

json handle_stage_metrics(rpc::Call& call) {
  // The limit is held to 1..5000: 0 or -5 becomes 1, 20000 becomes 5000, and a call without one
  // gets 500.
  std::int64_t limit = std::clamp<std::int64_t>(call.integer("limit", 500), 1, 5000);
  return json{{"items", sorted_items(list_stage_metrics(call.conn, call.text("assetId"), limit))}};
}

json handle_watch_add(rpc::Call& call) {
  std::string path = call.required_text("path");
  bool watch = call.boolean("watch", true);
  add_watch_source(call.conn, path, watch);
  return json{{"path", path}, {"watched", watch}};
}

json handle_watch_list(rpc::Call& call) {
  json items = json::array();
  for (const auto& row : list_watch_sources(call.conn)) {
    items.push_back(json{{"id", row.id}, {"path", row.path}, {"enabled", row.enabled}, {"createdAt", row.created_at}});
  }
  return json{{"items", std::move(items)}};
}

json handle_set_domains(rpc::Call& call) {
  json list = call.texts("domains");
  // The whole list is stored as one compact JSON text. With the replace handler, invalid UTF-8 in
  // a name becomes U+FFFD; the default handler would make dump throw.
  set_setting(call.conn, "domains.active", list.dump(-1, ' ', false, json::error_handler_t::replace));
  return active_domains_reply(call.conn);
}

json handle_get_domains(rpc::Call& call) { return active_domains_reply(call.conn); }

json handle_list_segments(rpc::Call& call) {
  std::string asset = call.required_text("assetId");
  auto rows = list_segments(call.conn, asset);
  if (call.boolean("transcript", false)) {
    // The filter runs on the loaded rows and keeps their order.
    std::erase_if(rows, [](const SegmentRow& row) { return !is_transcript_kind(row.kind); });
  }
  return json{{"items", record_items(rows)}};
}

json handle_list_speakers(rpc::Call& call) {
  return json{{"items", record_items(list_speakers(call.conn, call.required_text("assetId")))}};
}

json handle_list_keyframes(rpc::Call& call) {
  return json{{"items", record_items(list_keyframes(call.conn, call.required_text("assetId")))}};
}

json handle_get_view_tabs(rpc::Call& call) {
  return json{{"tabs", get_view_tabs(call.conn, call.required_text("assetId"))}};
}

json handle_get_translation(rpc::Call& call) {
  std::string asset = call.required_text("assetId");
  std::string lang = call.required_text("lang");
  auto value = get_translation(call.conn, asset, lang);
  // A translation that is not found is answered with a bare null, not an error.
  return value ? std::move(*value) : json(nullptr);
}

json handle_update_segments(rpc::Call& call) {
  std::string asset = call.required_text("assetId");
  // Checked before read_edits, whose loop would also walk the values of an object. All edits are
  // parsed before update_segments is called, so a bad element fails the request with nothing
  // changed.
  if (!call.is_array("segments")) throw Error("segments array required");
  auto edits = read_edits(call.param("segments"));
  auto count = update_segments(call.conn, asset, edits, call.texts("deleted"));
  // The segments are listed again after the update, so the caller gets the rows as they now stand.
  return json{{"updated", count}, {"items", record_items(list_segments(call.conn, asset))}};
}

// Adds the asset's current speakers and segments to a reply, replacing any "items" or "segments"
// already in it. The reply must be an object or null, since indexing another JSON type by key
// throws. Call it after the change it reports, as both lists are read here.
json with_speaker_lists(Connection& conn, std::string_view asset_id, json reply) {
  reply["items"] = record_items(list_speakers(conn, asset_id));
  reply["segments"] = record_items(list_segments(conn, asset_id));
  return reply;
}

json handle_set_view_tabs(rpc::Call& call) {
  std::string asset = call.required_text("assetId");
  const json& tabs = call.param("tabs");
  // An absent "tabs" is stored as an empty array, while an explicit null is handed on as null; the
  // contains test tells the two apart.
  set_view_tabs(call.conn, asset, tabs.is_null() && !call.params.contains("tabs") ? json::array() : tabs);
  return json{{"ok", true}};
}

json handle_reindex_fts(rpc::Call& call) {
  return json{{"reindexed", reindex_fts(call.conn)}, {"tokenizer", "unicode61+zh-dict-hmm"}};
}

json handle_list_models(rpc::Call& call) { return json{{"items", list_model_packages(call.conn)}}; }

json handle_list_notes(rpc::Call& call) {
  return json{{"items", sorted_items(list_notes(call.conn, call.required_text("assetId")))}};
}

json handle_add_note(rpc::Call& call) {
  std::string asset = call.required_text("assetId");
  std::string content = call.required_text("content");
  // The result of add_note is the whole reply, with no wrapping key; a note sent without a source
  // is recorded as "chat".
  return add_note(call.conn, asset, content, call.text_or("source", "chat"));
}

json handle_delete_note(rpc::Call& call) {
  return json{{"deleted", delete_note(call.conn, call.required_text("noteId"))}};
}

json handle_list_tags(rpc::Call& call) { return json{{"tags", list_user_tags(call.conn)}}; }

json handle_set_tags(rpc::Call& call) {
  std::string asset = call.required_text("assetId");
  return json{{"tags", set_user_tags(call.conn, asset, call.texts("tags"))}};
}

json handle_import_local_tags(rpc::Call& call) {
  const json& tags = call.param("tags");
  // Anything but an object, an absent "tags" included, is imported as an empty object rather than
  // refused.
  return json{{"imported", import_local_tags(call.conn, tags.is_object() ? tags : json::object())}};
}

}  // namespace orvix::db
