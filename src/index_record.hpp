// Index records searched by agent tools (the records themselves are built by
// the memory subsystem).
#pragma once

#include <cstdint>

#include "db.hpp"

namespace orvix::index_record {

// Builds the index records of every asset when the record index is still
// empty; returns how many records were written.
std::int64_t backfill_all(db::Connection& conn);

}  // namespace orvix::index_record
