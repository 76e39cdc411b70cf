// Named entities of assets and query suggestions.
#pragma once

#include "rpc/call.hpp"

namespace orvix::entities {

// Method handlers, not built yet: each answers "<method> is not available yet".
inline constexpr rpc::Handler handle_list_entities = rpc::not_available;  // "library.listEntities"
inline constexpr rpc::Handler handle_refresh_entities = rpc::not_available;  // "library.refreshEntities"
inline constexpr rpc::Handler handle_suggest_queries = rpc::not_available;  // "library.suggestQueries"

}  // namespace orvix::entities
