// Catalog search: the library's catalogs side by side for one query (people,
// their clips, transcript hits, files and visual or description hits), and
// the small lookups other searches share: the nearest keyframe of a moment
// and how often a word is mentioned across the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.hpp"
#include "rpc/call.hpp"

namespace orvix::search {

// The LIKE pattern that finds display names containing the text, every
// character of it taken literally (with "\" as the escape character).
std::string contains_pattern(std::string_view text);

// The content list of a catalog: the visual hits, then the hybrid hits,
// without transcript-only hits, weak ones and later hits of an asset's same
// two seconds, each copy given its "matchReason"; at most n.
nlohmann::json catalog_content(const nlohmann::json& visual, const nlohmann::json& hybrid, std::string_view query,
                               std::size_t n);

// {"query" (trimmed), "people", "personClips", "transcript", "files",
// "content"}; the limit is clamped to 1..50. Fails with "query required" for
// a blank query, and with the database error of the people or file
// statement or of the people search.
nlohmann::json search_catalogs(db::Connection& conn, const std::string& data_dir, std::string_view query,
                               std::int64_t limit);

// The frame file of the asset's keyframe nearest the time; none when it has
// none or the lookup fails.
std::optional<std::string> nearest_keyframe_path(db::Connection& conn, std::string_view asset_id, std::int64_t time_ms);

// How many segments mention the word (by a prefix of each of its forms, or by
// the full-text expression of a Chinese word); when none do, how many speaker
// labels and people names contain it. Never fails: errors count as 0.
std::int64_t mention_count(db::Connection& conn, std::string_view word);

nlohmann::json handle_catalogs(rpc::Call& call);  // "search.catalogs"

}  // namespace orvix::search
