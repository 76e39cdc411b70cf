#include "memory.hpp"

#include "index_record.hpp"

namespace orvix::memory {

void rebuild_asset(db::Connection& conn, std::string_view asset_id) {
  if (index_record::table_ready(conn)) (void)index_record::rebuild_asset(conn, asset_id);
}

}  // namespace orvix::memory
