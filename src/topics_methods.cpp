/*
 * Serves two tagging requests: one asset is classified before the reply, while a backfill runs
 * inside the call only when "sync" is true and otherwise goes to the deep-analysis backfill.
 */
#include "topics_methods.hpp"

#include "deep.hpp"
#include "topics.hpp"

namespace orvix::topics {

using json = nlohmann::json;

json handle_generate_topic_tags(rpc::Call& call) {
  const auto asset_id = call.required_text("assetId");
  return {{"assetId", asset_id}, {"tags", classify_asset(call.conn, call.data_dir, asset_id)}};
}

json handle_backfill_topic_tags(rpc::Call& call) {
  const auto limit = call.integer("limit", 4);
  if (call.boolean("sync", false)) return backfill_topic_tags(call.conn, call.data_dir, limit);
  return deep::backfill_async(call.data_dir, limit);
}

}  // namespace orvix::topics
