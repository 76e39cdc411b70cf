// Visual search: scene-description hits of the vector search and keyframe
// hits of picture search, each judged strong or weak against its own list,
// fused with weak hits counting half, strong hits first.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "db/sqlite.hpp"

namespace orvix::search {

// Sets "weak" on every hit of one list: true when its "vectorZ" is a number
// below max(z, rel x the list's best "vectorZ"), else false. An empty list
// stays as it is.
void mark_weak_hits(nlohmann::json& hits, double z, double rel);

// {"items", "mode": "visual", "pictureSearch", "query"} and
// "visualUnavailable" when picture search gave a note. The limit is clamped
// to 1..100. Fails with the error of the vector search or of picture search.
nlohmann::json search_visual(db::Connection& conn, const std::string& data_dir, std::string_view query,
                             std::int64_t limit);

}  // namespace orvix::search
