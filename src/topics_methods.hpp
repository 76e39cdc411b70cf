// The topic-tag methods: tagging one asset, and the backfill over the assets
// that lack tags (on the spot, or as the deep-analysis backfill).
#pragma once

#include <nlohmann/json.hpp>

#include "rpc/call.hpp"

namespace orvix::topics {

// "library.generateTopicTags"
nlohmann::json handle_generate_topic_tags(rpc::Call& call);
// "library.backfillTopicTags"
nlohmann::json handle_backfill_topic_tags(rpc::Call& call);

}  // namespace orvix::topics
