/*
 * Runs one query against several catalogs and gathers the results into a single JSON reply. People
 * come first, because their clips are only searched when a name matched; transcript, file, visual
 * and hybrid results follow, and the last two are merged into one content list. Keyframe paths are
 * added at the end, when the lists are already cut to size. Searches wrapped in items_or_none and
 * the small lookups turn errors into empty results, while the people and file steps let theirs
 * reach the caller.
 */
#include "search/catalogs.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "cited_words.hpp"
#include "error.hpp"
#include "people.hpp"
#include "search/filters.hpp"
#include "search/hits.hpp"
#include "search/hybrid.hpp"
#include "search/lexical.hpp"
#include "search/visual.hpp"
#include "search/words.hpp"
#include "util.hpp"
#include "util/unicode.hpp"

namespace orvix::search {

using json = nlohmann::json;

namespace {

constexpr std::int64_t kDefaultCatalogLimit = 12;
constexpr std::int64_t kMaxLimit = 50;

// ?1 must come from contains_pattern, whose backslashes match the ESCAPE clause here. The count is
// of distinct assets: a person who appears three times in one recording counts once.
constexpr std::string_view kPeopleSql =
    "SELECT p.id, p.display_name, (SELECT COUNT(DISTINCT a.asset_id) FROM person_appearances a WHERE a.person_id = "
    "p.id)\n"
    "         FROM people p WHERE p.display_name LIKE ?1 ESCAPE '\\' COLLATE NOCASE\n"
    "         ORDER BY p.display_name COLLATE NOCASE LIMIT ?2";
// Has no WHERE clause, since names are compared in matching_files after fold_case. The order
// decides what the limit drops: the newest imports are kept.
constexpr std::string_view kFilesSql =
    "SELECT id, file_name, COALESCE(title, ''), kind, duration_ms FROM assets ORDER BY imported_at DESC";
// The rowid order is what makes the entity kept by entity_matches the first one of its asset.
constexpr std::string_view kEntitiesSql = "SELECT asset_id, name FROM asset_entities ORDER BY rowid";
constexpr std::string_view kNearestKeyframeSql =
    "SELECT frame_path FROM keyframes WHERE asset_id = ?1 ORDER BY ABS(time_ms - ?2) LIMIT 1";
constexpr std::string_view kMentionsByTextSql = "SELECT count(*) FROM segments_fts WHERE segments_fts MATCH ?1";
constexpr std::string_view kMentionsByNameSql =
    "SELECT (SELECT count(*) FROM asset_speakers WHERE lower(label) LIKE ?1) + "
    "(SELECT count(*) FROM people WHERE lower(display_name) LIKE ?1)";

// SQLite columns can hold values of any type whatever their declaration, so callers test a row
// with this before reading it as text and skip it if it fails.
bool columns_are_text(db::Statement& rows, std::initializer_list<int> columns) {
  return std::all_of(columns.begin(), columns.end(), [&](int c) { return rows.column_type(c) == SQLITE_TEXT; });
}

// The items of a search whose failure only means it contributes nothing.
template <typename Search>
json items_or_none(Search&& search) {
  try {
    return reply_items(search());
  } catch (const std::exception&) {
    return json::array();
  }
}

// Asset id -> the first entity (in row order) whose folded name contains the
// folded query. A failing statement leaves the map empty.
std::unordered_map<std::string, std::string> entity_matches(db::Connection& conn, const std::string& folded) {
  std::unordered_map<std::string, std::string> matches;
  // Entities only add matches: after an error, matching_files still finds files by name and title,
  // along with any entity matches gathered before it.
  try {
    auto rows = conn.prepare(kEntitiesSql);
    while (rows.step()) {
      if (!columns_are_text(rows, {0, 1})) continue;
      auto name = rows.column_text(1);
      if (fold_case(name).find(folded) != std::string::npos) matches.try_emplace(rows.column_text(0), std::move(name));
    }
  } catch (const std::exception&) {
  }
  return matches;
}

json matching_files(db::Connection& conn, const std::string& folded, std::size_t n) {
  const auto entities = entity_matches(conn, folded);
  json files = json::array();
  auto rows = conn.prepare(kFilesSql);
  auto contains = [&](const std::string& text) { return fold_case(text).find(folded) != std::string::npos; };
  // The size is tested before the step, so no further row is read once n files are found.
  while (files.size() < n && rows.step()) {
    if (!columns_are_text(rows, {0, 1, 2, 3})) continue;
    if (rows.column_type(4) != SQLITE_INTEGER && rows.column_type(4) != SQLITE_NULL) continue;
    auto id = rows.column_text(0);
    auto file_name = rows.column_text(1);
    auto title = rows.column_text(2);
    json matched = nullptr;
    // An entity match wins over the name and title, so "matchedEntity" is filled even when the
    // file name matches too. It stays null for a file found by name or title alone.
    if (auto entity = entities.find(id); entity != entities.end()) {
      matched = entity->second;
    } else if (!contains(file_name) && (title.empty() || !contains(title))) {
      continue;
    }
    files.push_back({{"kind", "file"},
                     {"assetId", std::move(id)},
                     {"fileName", std::move(file_name)},
                     {"title", std::move(title)},
                     {"assetKind", rows.column_text(3)},
                     {"durationMs", rows.is_null(4) ? json(nullptr) : json(rows.column_int64(4))},
                     {"matchedEntity", std::move(matched)}});
  }
  return files;
}

// Why a visual or hybrid hit is shown; "Transcript" hits are not content.
std::string match_reason(const Hit& hit) {
  const std::string content = util::to_lower_ascii(text_or_empty(hit, "contentType"));
  const std::string* source = text_field(hit, "source");
  auto has = [&](std::string_view part) { return content.find(part) != std::string::npos; };
  if (source && *source == "visual") return "Visual match";
  if (has("ocr") || has("vlm") || has("description")) return "Description";
  // Only "vector" changes the outcome here: another six-byte source without "scene" in its content
  // type would end as "Transcript" on the next line as well.
  if (source && source->size() == 6 && !has("scene")) return *source == "vector" ? "Embedding" : "Transcript";
  return has("scene") ? "Description" : "Transcript";
}

// Hits of one asset starting within the same two seconds share a key.
std::string content_key(const Hit& hit) {
  // The windows are fixed, not measured from the first hit: 2000 and 3999 ms both give 1 and share
  // a key, while 3999 and 4000 ms do not. A missing start counts as 0.
  return text_or_empty(hit, "assetId") + "|" + std::to_string(integer_field(hit, "startMs").value_or(0) / 2000);
}

void attach_frame_paths(db::Connection& conn, json& hits) {
  for (auto& hit : hits) {
    if (!hit.is_object()) continue;
    // A hit without "startMs" is placed by its "timeMs", and one with neither at 0. When no
    // keyframe is found, the hit is left as it was.
    const auto time = integer_field(hit, "startMs").value_or(integer_field(hit, "timeMs").value_or(0));
    if (auto path = nearest_keyframe_path(conn, text_or_empty(hit, "assetId"), time)) hit["framePath"] = *path;
  }
}

std::string join_or(const std::vector<std::string>& terms) {
  std::string out;
  for (const auto& term : terms) {
    if (!out.empty()) out += " OR ";
    out += term;
  }
  return out;
}

bool starts_with_han(std::string_view word) {
  // Only the first character decides, and only within U+4E00 to U+9FFF; a word that opens with
  // kana or Hangul takes the prefix-term path in mention_count.
  const auto chars = util::to_utf32(word);
  return !chars.empty() && chars[0] >= 0x4E00 && chars[0] <= 0x9FFF;
}

std::int64_t mentions_by_name(db::Connection& conn, std::string_view word) {
  std::string pattern = "%";
  // kMentionsByNameSql has no ESCAPE clause, so wildcards are dropped here instead of escaped:
  // "a_b" becomes "%ab%".
  std::copy_if(word.begin(), word.end(), std::back_inserter(pattern), [](char c) { return c != '%' && c != '_'; });
  pattern += "%";
  try {
    return conn.query_int64(kMentionsByNameSql, pattern);
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

std::string contains_pattern(std::string_view text) {
  std::string pattern = "%";
  for (char c : text) {
    // The backslash needs escaping too, or it would act on the character after it. For example,
    // 50%_a becomes %50\%\_a%.
    if (c == '%' || c == '_' || c == '\\') pattern += '\\';
    pattern += c;
  }
  pattern += "%";
  return pattern;
}

json catalog_content(const json& visual, const json& hybrid, std::string_view query, std::size_t n) {
  const double threshold = weak_threshold(hybrid, query);
  std::unordered_set<std::string> kept_keys;
  json content = json::array();
  // Visual hits go first, so when both lists hold the same moment of an asset, the visual hit is
  // the one kept.
  for (const json* list : {&visual, &hybrid}) {
    if (!list->is_array()) continue;
    for (const auto& hit : *list) {
      if (content.size() >= n) return content;
      const auto reason = match_reason(hit);
      if (reason == "Transcript") continue;
      // Visual matches carry their own "weak" flag; other hits are measured against the threshold
      // drawn from the hybrid list.
      const bool weak = reason == "Visual match" ? bool_field_is(hit, "weak", true) : is_weak_hit(hit, threshold);
      // Weakness is tested before the key is inserted. In the other order, a weak hit would claim
      // its two seconds and shut out a stronger one that follows.
      if (weak || !kept_keys.insert(content_key(hit)).second) continue;
      json kept = hit;
      if (kept.is_object()) kept["matchReason"] = reason;
      content.push_back(std::move(kept));
    }
  }
  return content;
}

json search_catalogs(db::Connection& conn, const std::string& data_dir, std::string_view query, std::int64_t limit) {
  const std::string q(util::trim(query));
  if (q.empty()) throw Error("query required");
  const std::int64_t n = std::clamp<std::int64_t>(limit, 1, kMaxLimit);
  const auto max_rows = static_cast<std::size_t>(n);

  json people = json::array();
  {
    // The block ends the people statement before the other searches run on the same connection.
    auto rows = conn.prepare(kPeopleSql);
    rows.bind_all(contains_pattern(q), n);
    people = people_rows(rows);
  }
  json clips = people.empty() ? json::array() : reply_items(people::search_people(conn, q, n));

  json transcript = json::array();
  // The limit of n applies before the filter, so hits of other kinds use up places and the
  // transcript list can be shorter than n.
  for (const auto& hit : items_or_none([&] { return search_query(conn, q, n); })) {
    if (text_or_empty(hit, "kind") == "transcript") transcript.push_back(hit);
  }

  json files = matching_files(conn, fold_case(q), max_rows);

  const json visual = items_or_none([&] { return search_visual(conn, data_dir, q, n); });
  const json hybrid = items_or_none([&] { return search_hybrid(conn, data_dir, q, n); });
  json content = catalog_content(visual, hybrid, q, max_rows);

  // Done after the lists are cut, because it costs one database lookup for each hit.
  for (json* list : {&clips, &transcript, &content}) attach_frame_paths(conn, *list);
  return {{"query", q},         {"people", std::move(people)},   {"personClips", std::move(clips)},
          {"transcript", std::move(transcript)}, {"files", std::move(files)}, {"content", std::move(content)}};
}

std::optional<std::string> nearest_keyframe_path(db::Connection& conn, std::string_view asset_id, std::int64_t time_ms) {
  try {
    auto row = conn.cached(kNearestKeyframeSql);
    row->bind_all(asset_id, time_ms);
    if (!row->step() || row->column_type(0) != SQLITE_TEXT) return std::nullopt;
    return row->column_text(0);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::int64_t mention_count(db::Connection& conn, std::string_view word) {
  std::string expression;
  if (starts_with_han(word)) {
    auto match = build_fts_match(word);
    // A Chinese word that yields no full-text expression counts as 0 at once, without the lookup
    // by name.
    if (!match) return 0;
    expression = std::move(*match);
  } else {
    expression = join_or(fts_prefix_terms(cited::word_forms(word)));
  }
  try {
    // Both a zero count and a failed match expression fall through to the count by name.
    const auto count = conn.query_int64(kMentionsByTextSql, expression);
    if (count > 0) return count;
  } catch (const std::exception&) {
  }
  return mentions_by_name(conn, word);
}

json handle_catalogs(rpc::Call& call) {
  auto query = call.required_text("query");
  return search_catalogs(call.conn, call.data_dir, query, call.integer("limit", kDefaultCatalogLimit));
}

}  // namespace orvix::search
