// Lexical search: the full-text query over the segments' search text and the
// assets' file names behind "search.query".
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace orvix::db {
class Connection;
}

namespace orvix::search {

// The segment statement of lexical search: ?1 the full-text expression, ?2
// the row limit.
inline constexpr std::string_view kSegmentHitsSql =
    "SELECT segments_fts.asset_id, segments_fts.segment_id, segments_fts.start_ms, segments_fts.end_ms,\n"
    "COALESCE(NULLIF(s.text, ''), snippet(segments_fts, 0, '«', '»', '…', 32)) AS snippet,\n"
    "a.file_name,\n"
    "s.kind\n"
    "FROM segments_fts\n"
    "JOIN assets a ON a.id = segments_fts.asset_id\n"
    "LEFT JOIN segments s ON s.id = segments_fts.segment_id\n"
    "WHERE segments_fts MATCH ?1\n"
    "AND COALESCE(s.kind, '') NOT IN ('camera', 'visual')\n"
    "ORDER BY rank\n"
    "LIMIT ?2";

// {"query", "match", "items"}: segment hits, then file-name hits, ranked by
// the full-text engine and then by how many query terms each covers; at most
// `limit` (clamped to 1..100) of them. Fails with "query required" when the
// query has no term, and with the database's error when a statement fails.
nlohmann::json search_query(db::Connection& conn, std::string_view query, std::int64_t limit);

// The part of a document passage shown for a hit: from 60 characters before
// the first query word found to 120 characters after it, white space
// collapsed, "…" at each end that cuts the passage.
std::string document_excerpt(std::string_view passage, std::string_view query);

}  // namespace orvix::search
