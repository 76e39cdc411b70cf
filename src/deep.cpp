#include "deep.hpp"

#include "config.hpp"
#include "db.hpp"
#include "job_opts.hpp"

namespace orvix::deep {

namespace {

// A failing count reads as no rows.
std::int64_t count_or_zero(db::Connection& conn, std::string_view sql, std::string_view asset_id) {
  try {
    return conn.query_int64(sql, asset_id);
  } catch (...) {
    return 0;
  }
}

}  // namespace

bool has_transcript(db::Connection& conn, std::string_view asset_id) {
  return count_or_zero(conn,
                       "SELECT COUNT(1) FROM segments WHERE asset_id = ?1 AND kind IN ('utterance','speech') "
                       "AND COALESCE(TRIM(text),'') != ''",
                       asset_id) > 0;
}

std::string asset_status(db::Connection& conn, std::string_view asset_id) {
  if (!has_transcript(conn, asset_id)) return "skipped";
  for (std::string_view sql : {"SELECT COUNT(1) FROM asset_summaries WHERE asset_id = ?1",
                               "SELECT COUNT(1) FROM asset_chapters WHERE asset_id = ?1",
                               "SELECT COUNT(1) FROM asset_topic_tags WHERE asset_id = ?1"}) {
    if (count_or_zero(conn, sql, asset_id) != 0) return "done";
  }
  return "pending";
}

bool should_defer() { return config::setting_or_env("ORVIX_DEEP_DEFER") != "0"; }

nlohmann::json run_asset(db::Connection&, const std::string&, std::string_view asset_id,
                         const std::function<void(std::string_view, double)>&) {
  auto previous = job_opts::enter_asset(asset_id);
  nlohmann::json report{{"assetId", asset_id}, {"skipped", true}, {"reason", "deep analysis is not available yet"}};
  job_opts::restore_asset(std::move(previous));
  return report;
}

nlohmann::json backfill_async(const std::string&, std::uint64_t) { return nlohmann::json{{"running", false}}; }

}  // namespace orvix::deep
