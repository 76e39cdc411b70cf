#include "rpc/clip_params.hpp"

#include "db/assets.hpp"
#include "db/sqlite.hpp"
#include "error.hpp"
#include "rpc/call.hpp"

namespace orvix::rpc {

ClipSource asset_clip_source(db::Connection& conn, std::string_view asset_id) {
  auto stmt = conn.prepare("SELECT path, probe_json, duration_ms FROM assets WHERE id = ?1");
  stmt.bind(1, asset_id);
  if (!stmt.step()) throw Error("asset not found");
  return {db::text_column(stmt, 0), db::optional_text_column(stmt, 1), db::optional_int_column(stmt, 2)};
}

std::vector<ClipRange> clip_ranges(const nlohmann::json& ranges) {
  std::vector<ClipRange> out;
  if (!ranges.is_array()) return out;
  for (const auto& item : ranges) {
    if (!item.is_object()) continue;
    auto start = item.find("startMs"), end = item.find("endMs");
    if (start == item.end() || end == item.end()) continue;
    auto start_ms = as_integer(*start), end_ms = as_integer(*end);
    if (start_ms && end_ms) out.push_back({*start_ms, *end_ms});
  }
  return out;
}

}  // namespace orvix::rpc
