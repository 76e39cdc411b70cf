// Picture search: keyframes found by comparing a query with their picture
// vectors.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "db.hpp"

namespace orvix::picture {

// The keyframe hits of a picture search, best first, and a note saying why
// the list is empty when picture search could not run.
struct SearchResult {
  nlohmann::json hits = nlohmann::json::array();
  std::optional<std::string> note;
};

// At most `limit` keyframe hits for the query. This build has no picture
// index: it answers no hits and no note, as an install without a picture
// model does.
SearchResult search(db::Connection& conn, const std::string& data_dir, std::string_view query, std::int64_t limit);

}  // namespace orvix::picture
