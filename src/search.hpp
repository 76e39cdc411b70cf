// Full-text, hybrid, smart, visual and catalog search.
#pragma once

#include "rpc/call.hpp"

namespace orvix::search {

// Method handlers, not built yet: each answers "<method> is not available yet".
inline constexpr rpc::Handler handle_query = rpc::not_available;  // "search.query"
inline constexpr rpc::Handler handle_hybrid = rpc::not_available;  // "search.hybrid"
inline constexpr rpc::Handler handle_smart = rpc::not_available;  // "search.smart"
inline constexpr rpc::Handler handle_catalogs = rpc::not_available;  // "search.catalogs"
inline constexpr rpc::Handler handle_visual = rpc::not_available;  // "search.visual"
inline constexpr rpc::Handler handle_overview = rpc::not_available;  // "search.overview"
inline constexpr rpc::Handler handle_judge_scenes = rpc::not_available;  // "search.judgeScenes"

}  // namespace orvix::search
