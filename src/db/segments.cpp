// Writes to single segments shared by the transcript editors and repairs.
#include "db.hpp"

namespace orvix::db {

bool update_segment_text(Connection& conn, std::string_view asset_id, std::string_view segment_id,
                         std::string_view text) {
  return conn.execute("UPDATE segments SET text = ?1, search_text = ?2 WHERE id = ?3 AND asset_id = ?4", text,
                      fts_search_text(text), segment_id, asset_id) > 0;
}

}  // namespace orvix::db
