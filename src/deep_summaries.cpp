/*
 * Keeps one summary row per asset and template in `asset_summaries`, and reads it back for the
 * request handler. Writing is an upsert that ignores results not worth keeping, so an unusable new
 * result leaves the earlier row in place. Reading maps old template ids to current ones first,
 * while writing takes the id as given; callers that save must therefore pass the current id, or
 * the row will not be found again.
 */
#include "deep_summaries.hpp"

#include "db/sqlite.hpp"
#include "util.hpp"

namespace orvix::deep {

nlohmann::json SummaryRecord::to_json() const {
  return {{"assetId", asset_id}, {"templateId", template_id}, {"content", content},
          {"engine", engine},    {"createdAt", created_at},    {"cached", true}};
}

// Returns either a literal or the caller's own view, so the result must not outlive the argument.
std::string_view summary_template_alias(std::string_view template_id) {
  if (template_id == "brief") return "brief_summary";
  if (template_id == "bullets") return "detailed_summary";
  if (template_id == "meeting") return "meeting_discussion";
  return template_id;
}

void save_summary(db::Connection& conn, std::string_view asset_id, std::string_view template_id,
                  const nlohmann::json& summary) {
  // `value` throws on anything but an object, hence the check first; a non-object counts as having
  // no content.
  const auto& content_value = summary.is_object() ? summary.value("content", nlohmann::json()) : nlohmann::json();
  const auto content =
      content_value.is_string() ? std::string(util::trim(content_value.get_ref<const std::string&>())) : std::string();
  if (content.empty()) return;
  const auto& engine_value = summary.is_object() ? summary.value("engine", nlohmann::json()) : nlohmann::json();
  const auto engine = engine_value.is_string() ? engine_value.get<std::string>() : std::string();
  // Leaves before the upsert, so an extractive result can't overwrite a stored summary.
  if (engine == "extract-v1") return;
  // A second save for the same pair replaces content and engine and also renews `created_at`,
  // which thus tells the last save, not the first.
  conn.execute(
      "INSERT INTO asset_summaries (asset_id, template_id, content, engine, created_at) VALUES (?1, ?2, ?3, ?4, "
      "datetime('now'))\n"
      "ON CONFLICT(asset_id, template_id) DO UPDATE SET content = excluded.content, engine = excluded.engine, "
      "created_at = excluded.created_at",
      asset_id, template_id, content, engine);
}

std::optional<SummaryRecord> load_summary(db::Connection& conn, std::string_view asset_id,
                                          std::string_view template_id) {
  const auto id = summary_template_alias(template_id);
  auto row = conn.cached(
      "SELECT content, engine, created_at FROM asset_summaries WHERE asset_id = ?1 AND template_id = ?2 AND engine "
      "<> 'template-v1'");
  row->bind_all(asset_id, id);
  if (!row->step()) return std::nullopt;
  return SummaryRecord{std::string(asset_id), std::string(id), row->column_text(0), row->column_text(1),
                       row->column_text(2)};
}

nlohmann::json handle_get_summary(rpc::Call& call) {
  const auto asset_id = call.required_text("assetId");
  const auto template_id = call.text_or("templateId", "brief_summary");
  // A hit answers the mapped template id, a miss the id as asked: "brief" comes back as
  // "brief_summary" when stored, but as "brief" with null content when not.
  if (auto record = load_summary(call.conn, asset_id, template_id)) return record->to_json();
  return {{"assetId", asset_id}, {"templateId", template_id}, {"content", nullptr}};
}

}  // namespace orvix::deep
