/*
 * Lists searchable text records as JSON, either from the stored index tables or, when those are
 * not ready, straight from the segments. Both sources skip blank text and give rows of a similar
 * shape, and the "engine" field tells the caller which one answered. The request handler only
 * reads and bounds the parameters; list_records builds the query and picks the matching row
 * reader.
 */
#include "index_record.hpp"

#include <algorithm>
#include <limits>

#include "db/columns.hpp"
#include "db/index_records.hpp"
#include "search/hits.hpp"
#include "util.hpp"

namespace orvix::index_record {
namespace {

constexpr std::uint64_t kDefaultListLimit = 100;
constexpr std::int64_t kMaxListLimit = 500;

using json = nlohmann::json;
using ordered = nlohmann::ordered_json;

// The column numbers follow the select list of the stored query in list_records; change both
// together.
json stored_record(const db::Statement& row) {
  ordered record;
  record["rowid"] = row.column_int64(0);
  record["type"] = row.column_int64(1);
  record["recordId"] = row.column_int64(2);
  record["start"] = db::json_int_or_null(row, 3);
  record["end"] = db::json_int_or_null(row, 4);
  record["content"] = db::json_text_or_null(row, 5);
  record["contentType"] = db::json_text_or_null(row, 6);
  record["assetId"] = row.column_text(7);
  record["segmentId"] = db::json_text_or_null(row, 8);
  record["fileName"] = row.column_text(9);
  record["folderPath"] = row.column_text(10);
  return rpc::in_record_order(record);
}

// Any kind other than "ocr" and "visual" counts as a transcript.
std::int64_t compat_type(std::string_view kind) {
  if (kind == "ocr") return 5;
  if (kind == "visual") return 7;
  return db::kRecordTypeTranscript;
}

json segment_record(const db::Statement& row) {
  const auto kind = row.column_text(6);
  ordered record;
  record["rowid"] = row.column_int64(0);
  record["type"] = compat_type(kind);
  // Column 0 is the asset's rowid, so segments of one asset share both numbers; "segmentId" tells
  // them apart.
  record["recordId"] = row.column_int64(0);
  record["assetId"] = row.column_text(1);
  record["folderPath"] = row.column_text(2);
  record["start"] = row.column_int64(7);
  record["end"] = row.column_int64(8);
  record["content"] = db::json_text_or_null(row, 9);
  record["contentType"] = search::modality_label("transcript", kind);
  record["segmentId"] = row.column_text(5);
  record["speakerId"] = db::json_text_or_null(row, 10);
  record["memoryChannel"] = row.column_text(4);
  record["fileName"] = row.column_text(3);
  return rpc::in_record_order(record);
}

}  // namespace

json list_records(db::Connection& conn, const std::optional<std::string>& asset_id, std::int64_t limit) {
  // Guards direct callers too: 0 or a negative limit becomes 1, and 900 becomes 500.
  limit = std::clamp<std::int64_t>(limit, 1, kMaxListLimit);
  // Read once, because the SQL, the sort order, the row reader and the engine name must all come
  // from the same source.
  const bool stored = db::index_record_tables_ready(conn);
  std::string sql =
      stored ? "SELECT f.rowid, f.type, f.recordId, f.start, f.end, f.content, f.contentType, m.asset_uuid, "
               "m.segment_id, a.file_name, a.path FROM index_record_fts f JOIN index_record_meta m "
               "ON m.fts_rowid = f.rowid JOIN assets a ON a.id = m.asset_uuid WHERE length(trim(f.content)) > 0"
             : "SELECT a.rowid AS asset_rowid, a.id AS asset_uuid, a.path, a.file_name, a.memory_channel, "
               "s.id AS segment_id, s.kind, s.start_ms, s.end_ms, s.text, s.speaker_id FROM segments s "
               "JOIN assets a ON a.id = s.asset_id WHERE s.text IS NOT NULL AND length(trim(s.text)) > 0";
  const std::string order = stored ? " ORDER BY f.start, f.rowid LIMIT " : " ORDER BY s.start_ms LIMIT ";
  // Both queries already have a WHERE clause, so the filter can be added with AND. It takes ?1 and
  // moves the limit to ?2; the binds below follow the same rule.
  if (asset_id) sql += stored ? " AND m.asset_uuid = ?1" : " AND s.asset_id = ?1";
  sql += order + (asset_id ? "?2" : "?1");

  auto select = conn.prepare(sql);
  if (asset_id) select.bind(1, *asset_id).bind(2, limit);
  else select.bind(1, limit);
  json items = json::array();
  while (select.step()) items.push_back(stored ? stored_record(select) : segment_record(select));
  // Taken before `items` is moved into the result. It counts the rows returned, not all that
  // match.
  const auto count = items.size();
  return json{{"items", std::move(items)},
              {"count", count},
              {"engine", stored ? "index-record-fts-v1" : "index-record-compat-v1"}};
}

json handle_list_index_records(rpc::Call& call) {
  const auto limit = call.non_negative("limit", kDefaultListLimit);
  // Capped while still unsigned, because a value above the signed range could turn negative in the
  // cast and end up as a limit of 1 instead of 500.
  const auto clamped = static_cast<std::int64_t>(std::min<std::uint64_t>(limit, kMaxListLimit));
  return list_records(call.conn, call.text("assetId"), clamped);
}

}  // namespace orvix::index_record
