// The memory search that agent tools call: moments from the index records,
// or from the hybrid search when the records' tables are missing, each with
// its speaker, modality and links that open it in the local player.
#include "index_record_search.hpp"

#include <algorithm>
#include <set>

#include "config.hpp"
#include "db/columns.hpp"
#include "db/index_records.hpp"
#include "index_record.hpp"
#include "memory.hpp"
#include "search/hybrid.hpp"
#include "search/words.hpp"
#include "util.hpp"

namespace orvix::index_record {
namespace {

using json = nlohmann::json;
using ordered = nlohmann::ordered_json;

// Applies when the call gives no limit; whatever the caller asks for is then held to kMaxLimit, so
// a request for 500 yields at most 50 moments.
constexpr std::uint64_t kDefaultLimit = 30;
constexpr std::int64_t kMaxLimit = 50;
constexpr std::size_t kSnippetChars = 400;
constexpr std::string_view kIndexEngine = "search-memory-orvix-index-record-v1";
constexpr std::string_view kPlainEngine = "search-memory-orvix-v1";
constexpr std::string_view kNextStep =
    "Multi-folder search completed in one call. Do not call search_memory again for the same query_text with "
    "another single path.";

// The two sources need different handling in memory_result and search_memory: index hits arrive
// already limited and carry no score, hybrid hits are fetched in surplus and may carry one.
enum class Engine { index, hybrid };

// The ranges are ASCII only, so a byte of an accented or Chinese letter fails the test and the
// whole query goes to search::build_fts_match.
bool is_term_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Compared in capitals because FTS5 knows its operators only in that form; "not" in lower case
// stays an ordinary term.
bool is_query_operator(std::string_view word) {
  return word == "AND" || word == "OR" || word == "NOT" || word == "NEAR";
}

std::string quoted_phrase(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // FTS5 writes a quote inside a quoted string as two quotes, so a"b would become "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// A single plain word is matched as it stands; FTS5 would read "-" or an
// operator word as query syntax (*wi-fi* as a column filter), so such a word
// is matched as a phrase instead.
std::string match_expression(std::string_view query) {
  const auto trimmed = util::trim(query);
  if (!trimmed.empty() && std::all_of(trimmed.begin(), trimmed.end(), is_term_char)) {
    if (trimmed.find('-') != std::string_view::npos || is_query_operator(trimmed)) return quoted_phrase(trimmed);
    return std::string(trimmed);
  }
  auto expression = search::build_fts_match(trimmed);
  // A query that gives no expression is an error, which search_memory passes on to its caller
  // instead of answering with zero results.
  if (!expression) throw Error("query required");
  return *expression;
}

// The asset name test comes first and ends the matter. A value that is not a string counts as
// "Speech", and "Correct" counts as speech in exactly that spelling.
std::string index_modality(const json& content_type) {
  const std::string type = content_type.is_string() ? content_type.get<std::string>() : "Speech";
  const auto lower = util::to_lower_ascii(type);
  if (lower == "assetname") return "other";
  if (lower.find("speech") != std::string::npos || type == "Correct") return "speech";
  if (lower.find("visual") != std::string::npos) return "visual";
  return "other";
}

std::optional<std::int64_t> hit_integer(const json& hit, const char* key) {
  auto it = hit.find(key);
  if (it == hit.end()) return std::nullopt;
  return rpc::as_integer(*it);
}

// A JSON null reads like a missing key, so a hit whose segmentId is null passes on no segment.
std::optional<std::string> hit_text(const json& hit, const char* key) {
  auto it = hit.find(key);
  if (it == hit.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

json hit_score(const json& hit) {
  // The order of the keys is the preference: a numeric "rrf" wins over "score", and a hit with
  // neither gets a JSON null.
  for (const char* key : {"rrf", "score"}) {
    auto it = hit.find(key);
    if (it != hit.end() && it->is_number()) return it->get<double>();
  }
  return nullptr;
}

// The result of one hit, or none when the hit is left out.
std::optional<json> memory_result(db::Connection& conn, const json& hit, Engine engine,
                                  const std::vector<std::string>& folders, std::set<std::int64_t>& assets) {
  if (!hit.is_object()) return std::nullopt;
  const auto asset_id = hit_text(hit, "assetId");
  if (!asset_id || asset_id->empty()) return std::nullopt;
  // Tested before the row number, speaker and links are looked up, so a hit outside the folders
  // costs no more than this check.
  if (!asset_in_folders(conn, *asset_id, folders)) return std::nullopt;

  std::int64_t row_number = 0;
  // Picks the number reported as asset_id. A hybrid hit needs the asset's rowid and is dropped
  // without one; an index hit uses its recordId, then the rowid, then 0, and is kept.
  if (engine == Engine::hybrid) {
    auto rowid = asset_rowid(conn, *asset_id);
    if (!rowid) return std::nullopt;
    row_number = *rowid;
  } else if (auto record = hit_integer(hit, "recordId")) {
    row_number = *record;
  } else {
    row_number = asset_rowid(conn, *asset_id).value_or(0);
  }

  // A missing start counts as 0 and a missing end as the start. The moment then has no length, and
  // play_links leaves out the end of the range.
  const std::int64_t start = hit_integer(hit, "startMs").value_or(0);
  const std::int64_t end = hit_integer(hit, "endMs").value_or(start);
  const auto speaker = memory::speaker_label_at(conn, *asset_id, hit_text(hit, "segmentId"), start);
  std::string modality;
  // search_records has already worked out the modality of an index hit. For hybrid hits a
  // "modalityHint" is ignored and the content type and kind decide.
  if (auto hint = hit_text(hit, "modalityHint"); engine == Engine::index && hint) {
    modality = *hint;
  } else {
    modality = modality_hint(hit);
  }
  const auto links = play_links(*asset_id, start, end);
  // Inserted only after the last point where a hit can be dropped, so asset_count covers just the
  // listed results; three moments with the same number count once.
  assets.insert(row_number);

  // An ordered object keeps the fields in the order they are set here, while the plain json type
  // would sort them by key.
  ordered result;
  result["asset_id"] = row_number;
  result["orvix_asset_id"] = *asset_id;
  result["title"] = hit_text(hit, "fileName").value_or(*asset_id);
  result["start_ms"] = start;
  result["end_ms"] = end;
  result["score"] = engine == Engine::index ? json(nullptr) : hit_score(hit);
  result["modality"] = modality;
  result["snippet"] = short_snippet(hit_text(hit, "snippet").value_or(""));
  // A lone em dash from the speaker lookup means no speaker and is reported as null.
  result["speaker"] = speaker == "\u2014" ? json(nullptr) : json(speaker);
  result["open_url"] = links.open_url;
  result["markdown_link"] = links.markdown_link;
  result["orvix_uri"] = links.orvix_uri;
  return rpc::in_record_order(result);
}

// Applied to both the stored path and the folder, so that C:\media\a.mp4 is found under C:/media.
std::string slashes(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

}  // namespace

std::vector<json> search_records(db::Connection& conn, std::string_view query, std::int64_t limit) {
  // Comes before the query is parsed, so with missing tables even a query that has no valid
  // expression gives an empty list and no error.
  if (!db::index_record_tables_ready(conn)) return {};
  const auto expression = match_expression(query);
  // FTS5's rank is lower for better matches, so ascending order puts the best first. The inner
  // joins drop index rows without a meta or asset row before the limit counts them. The snippet
  // comes from column 0, at most 32 tokens long, with matches between « and ». The column numbers
  // read below follow this SELECT list, so both must change together.
  auto select = conn.prepare(
      "SELECT f.rowid, f.type, f.recordId, f.start, f.end, f.content, f.contentType, m.asset_uuid, m.segment_id, "
      "a.file_name, snippet(index_record_fts, 0, '\u00ab', '\u00bb', '\u2026', 32) AS snip FROM index_record_fts f "
      "JOIN index_record_meta m ON m.fts_rowid = f.rowid JOIN assets a ON a.id = m.asset_uuid "
      "WHERE index_record_fts MATCH ?1 ORDER BY rank LIMIT ?2");
  // SQLite takes a negative LIMIT as no limit and nothing is checked here; search_memory clamps
  // the value before calling.
  select.bind(1, expression).bind(2, limit);
  std::vector<json> hits;
  while (select.step()) {
    // A record without a content type is treated as speech, both in the reported field and in the
    // hint derived from it.
    json content_type = select.is_null(6) ? json("Speech") : db::json_text_or_null(select, 6);
    hits.push_back(json{{"ftsRowid", select.column_int64(0)},
                        {"indexType", select.column_int64(1)},
                        {"recordId", select.column_int64(2)},
                        {"startMs", db::json_int_or_null(select, 3)},
                        {"endMs", db::json_int_or_null(select, 4)},
                        {"contentType", content_type},
                        {"assetId", select.column_text(7)},
                        {"segmentId", db::json_text_or_null(select, 8)},
                        {"fileName", select.column_text(9)},
                        {"snippet", select.column_text(10)},
                        {"modalityHint", index_modality(content_type)}});
  }
  return hits;
}

json search_memory(db::Connection& conn, const std::string& data_dir, std::string_view query, std::int64_t limit,
                   const std::vector<std::string>& folders) {
  const std::string trimmed(util::trim(query));
  // A limit of 0 or less becomes 1, and 80 becomes 50.
  limit = std::clamp<std::int64_t>(limit, 1, kMaxLimit);
  // An empty query is answered, not refused: no results, the plain engine name even when the index
  // tables exist, and no folder fields.
  if (trimmed.empty()) {
    return json{{"query", ""}, {"result_count", 0}, {"asset_count", 0}, {"results", json::array()},
                {"engine", kPlainEngine}};
  }
  const Engine engine = db::index_record_tables_ready(conn) ? Engine::index : Engine::hybrid;
  std::vector<json> hits;
  if (engine == Engine::index) {
    hits = search_records(conn, trimmed, limit);
  } else {
    // Twice the limit leaves room for hits that memory_result drops: with a limit of 30, up to 60
    // hits are asked for and the loop below stops at 30 results.
    auto reply = search::search_hybrid(conn, data_dir, trimmed, 2 * limit);
    if (auto items = reply.find("items"); items != reply.end() && items->is_array()) {
      for (const auto& item : *items) hits.push_back(rpc::record_value(item));
    }
  }

  json results = json::array();
  std::set<std::int64_t> assets;
  for (const auto& hit : hits) {
    // Index hits need no such stop because the SQL limit already holds them to the same number.
    if (engine == Engine::hybrid && static_cast<std::int64_t>(results.size()) >= limit) break;
    if (auto result = memory_result(conn, hit, engine, folders, assets)) results.push_back(std::move(*result));
  }
  // The entries of a braced list are evaluated from left to right, so result_count reads the size
  // before results is moved from. Keep it ahead of the "results" entry.
  json reply = {{"query", trimmed},
                {"result_count", results.size()},
                {"asset_count", assets.size()},
                {"results", std::move(results)},
                {"engine", db::index_record_tables_ready(conn) ? kIndexEngine : kPlainEngine}};
  // With one folder or none the reply has neither field, since the next step speaks of a search
  // over several folders.
  if (folders.size() >= 2) {
    reply["folder_paths"] = folders;
    reply["next_step"] = kNextStep;
  }
  return reply;
}

PlayLinks play_links(std::string_view asset_id, std::int64_t start_ms, std::int64_t end_ms) {
  const auto base = config::setting_or_env("ORVIX_MCP_PLAY_BASE").value_or(std::string(kDefaultPlayBase));
  std::string play_query = "seek=" + std::to_string(start_ms);
  // For asset a1 from 1500 to 4000 the query is seek=1500&end=4000; when the end is not after the
  // start, only seek=1500 remains.
  if (end_ms > start_ms) play_query += "&end=" + std::to_string(end_ms);
  PlayLinks links;
  links.open_url = base + "/play/" + std::string(asset_id) + "?" + play_query;
  links.orvix_uri = "orvix://asset/" + std::string(asset_id) + "?" + play_query;
  links.markdown_link = "[open clip](" + links.open_url + ")";
  return links;
}

bool asset_in_folders(db::Connection& conn, std::string_view asset_id, const std::vector<std::string>& folders) {
  // Returns without touching the database, so an unknown asset id also passes when no folder is
  // given.
  if (folders.empty()) return true;
  std::optional<std::string> path;
  try {
    path = conn.query_text("SELECT path FROM assets WHERE id = ?1", asset_id);
  } catch (const Error&) {
    // A failed lookup counts as outside the folders, as does a missing path, so one bad row leaves
    // out its hit and the search goes on.
    return false;
  }
  if (!path) return false;
  const auto normal = slashes(*path);
  for (const auto& folder : folders) {
    const auto f = slashes(folder);
    if (normal.starts_with(f)) return true;
    // Trailing slashes are cut and one is put back, so the folder /media// still matches
    // /media/a.mp4, which the plain prefix test misses.
    auto g = f;
    while (!g.empty() && g.back() == '/') g.pop_back();
    if (normal.starts_with(g + "/")) return true;
  }
  return false;
}

// A database error is swallowed and reads the same as an unknown asset; memory_result then drops a
// hybrid hit and gives an index hit the number 0.
std::optional<std::int64_t> asset_rowid(db::Connection& conn, std::string_view asset_id) {
  try {
    auto select = conn.cached("SELECT rowid FROM assets WHERE id = ?1");
    select->bind_all(asset_id);
    if (select->step()) return select->column_int64(0);
  } catch (const Error&) {
  }
  return std::nullopt;
}

std::string modality_hint(const json& hit) {
  auto lower = [&](const char* key) {
    auto it = hit.find(key);
    // Missing or non-string values become an empty text, which matches none of the words below.
    return it != hit.end() && it->is_string() ? util::to_lower_ascii(it->get<std::string>()) : std::string();
  };
  const auto c = lower("contentType");
  const auto k = lower("kind");
  auto has = [&](std::string_view part) { return c.find(part) != std::string::npos; };
  // Visual is tested first, so a hit with a visual content type and the kind "transcript" is
  // visual.
  if (has("embed") || has("visual") || k == "visual") return "visual";
  if (has("speech") || has("transcript") || has("correct") || k == "transcript") return "speech";
  return "other";
}

std::string short_snippet(std::string_view text) { return memory::truncate_chars(text, kSnippetChars); }

json handle_search_memory(rpc::Call& call) {
  const auto& params = call.params;
  std::string query;
  const bool has_query_text = params.is_object() && params.contains("query_text");
  // The presence of query_text decides, not its value: a null query_text is an error even if
  // "query" holds a text.
  const auto& given = call.param(has_query_text ? "query_text" : "query");
  if (!given.is_string()) throw Error("query_text required");
  query = given.get<std::string>();
  // The minimum is taken while the number is still unsigned, so a huge limit becomes 50 and cannot
  // turn negative in the cast.
  const auto limit = static_cast<std::int64_t>(std::min<std::uint64_t>(call.non_negative("limit", kDefaultLimit), kMaxLimit));
  return search_memory(call.conn, call.data_dir, query, limit, rpc::param_paths(params));
}

}  // namespace orvix::index_record
