// Topic domains and topic tags.
#pragma once

#include "rpc/call.hpp"

namespace orvix::topics {

// Method handlers, not built yet: each answers "<method> is not available yet".
inline constexpr rpc::Handler handle_generate_topic_tags = rpc::not_available;  // "library.generateTopicTags"
inline constexpr rpc::Handler handle_backfill_topic_tags = rpc::not_available;  // "library.backfillTopicTags"

}  // namespace orvix::topics
