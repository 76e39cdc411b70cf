// Task rows written outside the pipeline.
#include "db.hpp"

namespace orvix::db {

// The two updates share no savepoint here, so a caller that needs both or neither must hold its
// own transaction around the call.
void mark_asset_missing(Connection& conn, std::string_view task_id, std::string_view asset_id) {
  conn.execute("UPDATE tasks SET status = 'cancelled', message = ?2, updated_at = datetime('now') WHERE id = ?1",
               task_id, kMissingSourceMessage);
  conn.execute("UPDATE assets SET status = 'missing', updated_at = datetime('now') WHERE id = ?1", asset_id);
}

}  // namespace orvix::db
