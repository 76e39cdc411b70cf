// The memory of events and connections, and answers with citations.
#pragma once

#include "rpc/call.hpp"

namespace orvix::memory {

// Method handlers, not built yet: each answers "<method> is not available yet".
inline constexpr rpc::Handler handle_ask = rpc::not_available;  // "memory.ask"
inline constexpr rpc::Handler handle_stats = rpc::not_available;  // "memory.stats"
inline constexpr rpc::Handler handle_list_events = rpc::not_available;  // "memory.listEvents"
inline constexpr rpc::Handler handle_graph_snapshot = rpc::not_available;  // "memory.graphSnapshot"
inline constexpr rpc::Handler handle_sync_library = rpc::not_available;  // "memory.syncLibrary"

}  // namespace orvix::memory
