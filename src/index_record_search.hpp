// Memory search for agents: the index records and moments matching a query,
// with the links that open each moment in the local player.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"
#include "rpc/call.hpp"

namespace orvix::index_record {


// The records matching the query, best first: a query of ASCII letters,
// digits, "-" and "_" alone is one term (a quoted phrase when it holds "-" or
// is a query operator), anything else goes through the search's term rules.
// No hits when the tables are missing.
std::vector<nlohmann::json> search_records(db::Connection& conn, std::string_view query, std::int64_t limit);

// Moments matching the query: from the index records when their tables
// exist, else from the hybrid search; only assets under one of `folders`
// (all when none).
nlohmann::json search_memory(db::Connection& conn, const std::string& data_dir, std::string_view query,
                             std::int64_t limit, const std::vector<std::string>& folders);

struct PlayLinks {
  std::string open_url, orvix_uri, markdown_link;
};
// Links that open the moment in the local player; the base is
// ORVIX_MCP_PLAY_BASE, read on every call, else kDefaultPlayBase.
inline constexpr std::string_view kDefaultPlayBase = "http://127.0.0.1:7878";
PlayLinks play_links(std::string_view asset_id, std::int64_t start_ms, std::int64_t end_ms);

// Whether the asset's path lies under one of the folders (backslashes read
// as slashes, byte-wise); true for no folders.
bool asset_in_folders(db::Connection& conn, std::string_view asset_id, const std::vector<std::string>& folders);
std::optional<std::int64_t> asset_rowid(db::Connection& conn, std::string_view asset_id);
// "visual", "speech" or "other" from a hit's content type and kind.
std::string modality_hint(const nlohmann::json& hit);
// Trimmed; over 400 characters, its first 399 and "…".
std::string short_snippet(std::string_view text);

nlohmann::json handle_search_memory(rpc::Call& call);  // "memory.searchMemory"

}  // namespace orvix::index_record
