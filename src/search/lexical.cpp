/*
 * Runs one full-text expression against two tables, segments and asset file names, and turns the
 * rows into hits of one JSON shape so that they can be ranked together. search_query builds the
 * expression and the term list first, lets the two append functions add to the same array, then
 * ranks and cuts it. Document passages are shortened on the way by document_excerpt, which centres
 * the shown text on a query word.
 */
#include "search/lexical.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <optional>

#include "db/columns.hpp"
#include "db/sqlite.hpp"
#include "error.hpp"
#include "search/hits.hpp"
#include "search/words.hpp"
#include "util/unicode.hpp"

namespace orvix::search {
namespace {

using json = nlohmann::json;

// Columns are read by position in append_file_name_hits, so their order here must match the
// indexes used there.
constexpr std::string_view kFileNamesSql =
    "SELECT asset_titles_fts.asset_id,\n"
    "snippet(asset_titles_fts, 0, '«', '»', '…', 32) AS snippet,\n"
    "asset_titles_fts.file_name\n"
    "FROM asset_titles_fts\n"
    "WHERE asset_titles_fts MATCH ?1\n"
    "ORDER BY rank\n"
    "LIMIT ?2";

constexpr std::size_t kCharsBeforeAnchor = 60;
constexpr std::size_t kCharsFromAnchor = 120;

std::string text_at(db::Statement& stmt, int column) { return db::strict_text(stmt, column); }
std::optional<std::string> optional_text_at(db::Statement& stmt, int column) {
  return db::strict_optional_text(stmt, column);
}
std::int64_t integer_at(db::Statement& stmt, int column) { return db::strict_int64(stmt, column); }

void append_segment_hits(db::Connection& conn, const std::string& match, std::int64_t n,
                         const std::vector<std::string>& terms, std::string_view query, json& items) {
  auto stmt = conn.cached(kSegmentHitsSql);
  stmt->bind_all(match, n);
  while (stmt->step()) {
    // Read as optional because the segments table is left-joined: an index row without a segment
    // row yields null here.
    auto seg_kind = optional_text_at(*stmt, 6);
    auto snippet = text_at(*stmt, 4);
    json hit = {
        {"kind", "transcript"},
        {"assetId", text_at(*stmt, 0)},
        {"segmentId", text_at(*stmt, 1)},
        {"startMs", integer_at(*stmt, 2)},
        {"endMs", integer_at(*stmt, 3)},
        {"fileName", text_at(*stmt, 5)},
        {"contentType", modality_label("transcript", seg_kind)},
        {"termsCovered", count_matches(snippet, terms)},
    };
    // Terms were counted above on the whole snippet, so shortening a document body here does not
    // lower its coverage. The move is also why this comes after the count.
    hit["snippet"] = seg_kind == "document_body" ? document_excerpt(snippet, query) : std::move(snippet);
    items.push_back(std::move(hit));
  }
}

void append_file_name_hits(db::Connection& conn, const std::string& match, std::int64_t n,
                           const std::vector<std::string>& terms, json& items) {
  auto stmt = conn.cached(kFileNamesSql);
  stmt->bind_all(match, n);
  while (stmt->step()) {
    auto file_name = text_at(*stmt, 2);
    // A braced list is evaluated left to right, so the count reads the name before the later entry
    // moves it away.
    items.push_back(json{
        {"termsCovered", count_matches(file_name, terms)},
        {"kind", "filename"},
        {"assetId", text_at(*stmt, 0)},
        {"segmentId", nullptr},
        {"startMs", 0},
        {"endMs", 0},
        {"snippet", text_at(*stmt, 1)},
        {"fileName", std::move(file_name)},
        {"contentType", "AssetName"},
    });
  }
}

// The lower-cased query words, and for a word of more than two characters
// holding CJK-range characters its two-character windows, which find Chinese
// text written without the query's exact word.
std::vector<std::string> excerpt_search_words(std::string_view query) {
  std::vector<std::string> words;
  for (const auto& piece : util::split_white_space(query)) {
    auto lower = util::to_lower_unicode(piece);
    auto chars = util::to_utf32(lower);
    words.push_back(lower);
    bool wide = std::any_of(chars.begin(), chars.end(), [](char32_t c) { return c > 0x33FF; });
    if (chars.size() > 2 && wide) {
      // The windows overlap by one character and are added to the whole word: "为什么" gives "为什么",
      // "为什" and "什么".
      for (std::size_t i = 0; i + 2 <= chars.size(); ++i) {
        words.push_back(util::to_utf8(std::u32string_view(chars).substr(i, 2)));
      }
    }
  }
  return words;
}

std::string collapse_white_space(std::u32string_view text) {
  std::string out;
  for (const auto& piece : util::split_white_space(util::to_utf8(text))) {
    if (!out.empty()) out += ' ';
    out += piece;
  }
  return out;
}

}  // namespace

std::string document_excerpt(std::string_view passage, std::string_view query) {
  auto lower = util::to_lower_unicode(passage);
  // Byte positions found in the lower-cased text only hold for the passage
  // when lower-casing kept its length.
  std::string_view haystack = lower.size() == passage.size() ? std::string_view(lower) : passage;
  std::size_t anchor_byte = std::string_view::npos;
  for (const auto& word : excerpt_search_words(query)) {
    if (word.empty()) continue;
    // npos is the largest size_t, so a word that is not found never displaces an earlier match.
    anchor_byte = std::min(anchor_byte, haystack.find(word));
  }
  auto chars = util::to_utf32(passage);
  // Converts the byte position to a character count, since the cuts below are made in characters
  // and must not split a UTF-8 sequence. With no match the excerpt starts at the beginning.
  std::size_t anchor = anchor_byte == std::string_view::npos
                           ? 0
                           : std::min(util::char_count(haystack.substr(0, anchor_byte)), chars.size());
  // An anchor at character 100 of a 500-character passage gives 40 to 220; an anchor at 30 gives 0
  // to 150, without a leading "…".
  std::size_t start = anchor > kCharsBeforeAnchor ? anchor - kCharsBeforeAnchor : 0;
  std::size_t end = std::min(chars.size(), anchor + kCharsFromAnchor);
  std::string excerpt = collapse_white_space(std::u32string_view(chars).substr(start, end - start));
  if (start > 0) excerpt = "…" + excerpt;
  if (end < chars.size()) excerpt += "…";
  return excerpt;
}

json search_query(db::Connection& conn, std::string_view query, std::int64_t limit) {
  auto match = build_fts_match(query);
  if (!match) throw Error("query required");
  // A limit of 0 becomes 1 and 500 becomes 100.
  std::int64_t n = std::clamp<std::int64_t>(limit, 1, 100);
  auto terms = query_terms(query);

  json items = json::array();
  append_segment_hits(conn, *match, n, terms, query, items);
  append_file_name_hits(conn, *match, n, terms, items);
  rank_by_coverage(items, terms.size());
  // Each statement may return n rows, so up to 2n hits are ranked before the cut.
  if (items.size() > static_cast<std::size_t>(n)) items.erase(items.begin() + n, items.end());
  return json{{"query", query}, {"match", *match}, {"items", std::move(items)}};
}

}  // namespace orvix::search
