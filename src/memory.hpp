// The memory of events and connections, and answers with citations.
#pragma once

#include <string_view>

#include "rpc/call.hpp"

namespace orvix::db {
class Connection;
}

namespace orvix::memory {

// Rebuilds what the memory holds of the asset from its current segments and
// keyframes. Memory events and connections are not part of this build yet, so
// only the asset's index records are refreshed.
void rebuild_asset(db::Connection& conn, std::string_view asset_id);

// Method handlers, not built yet: each answers "<method> is not available yet".
inline constexpr rpc::Handler handle_ask = rpc::not_available;  // "memory.ask"
inline constexpr rpc::Handler handle_stats = rpc::not_available;  // "memory.stats"
inline constexpr rpc::Handler handle_list_events = rpc::not_available;  // "memory.listEvents"
inline constexpr rpc::Handler handle_graph_snapshot = rpc::not_available;  // "memory.graphSnapshot"
inline constexpr rpc::Handler handle_sync_library = rpc::not_available;  // "memory.syncLibrary"

}  // namespace orvix::memory
