// Index records searched by agent tools (the records themselves are built by
// the memory subsystem).
#pragma once

#include <cstdint>

#include "db.hpp"
#include "rpc/call.hpp"

namespace orvix::index_record {

// Builds the index records of every asset when the record index is still
// empty; returns how many records were written.
std::int64_t backfill_all(db::Connection& conn);

// Method handlers, not built yet: each answers "<method> is not available yet".
inline constexpr rpc::Handler handle_list_index_records = rpc::not_available;  // "library.listIndexRecords"
inline constexpr rpc::Handler handle_search_memory = rpc::not_available;  // "memory.searchMemory"

}  // namespace orvix::index_record
