#include "index_record.hpp"

namespace orvix::index_record {

// No record builder exists yet, so there is nothing to write: records appear
// once assets are rebuilt by the memory subsystem.
std::int64_t backfill_all(db::Connection& conn) {
  (void)conn;
  return 0;
}

}  // namespace orvix::index_record
