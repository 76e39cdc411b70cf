// Full-text, hybrid, smart, visual and catalog search.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "rpc/call.hpp"
#include "search/filters.hpp"
#include "search/hits.hpp"
#include "search/hybrid.hpp"
#include "search/lexical.hpp"
#include "search/words.hpp"

namespace orvix::search {

// "search.query": "mode" "people" searches people, "hybrid" and "vector" the
// fused search, any other mode the lexical search.
nlohmann::json handle_query(rpc::Call& call);  // "search.query"

nlohmann::json handle_hybrid(rpc::Call& call);  // "search.hybrid"

// Method handlers, not built yet: each answers "<method> is not available yet".
inline constexpr rpc::Handler handle_smart = rpc::not_available;  // "search.smart"
inline constexpr rpc::Handler handle_catalogs = rpc::not_available;  // "search.catalogs"
inline constexpr rpc::Handler handle_visual = rpc::not_available;  // "search.visual"
inline constexpr rpc::Handler handle_overview = rpc::not_available;  // "search.overview"
inline constexpr rpc::Handler handle_judge_scenes = rpc::not_available;  // "search.judgeScenes"

}  // namespace orvix::search
