// Topic classes and topic tags of assets.
#pragma once

#include "rpc/call.hpp"

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvix::db {
class Connection;
}

namespace orvix::topics {

// The enabled topic domains: the texts of the JSON array stored under the
// library setting "domains.active", in order; none when it is absent or not
// an array. (Checking the names against the known domains comes with topic
// classification.)
std::vector<std::string> active_domains(db::Connection& conn);

using ClassPair = std::pair<std::string, std::string>;  // (facet, label)

// The classes object of an asset from its (facet, label) rows in order:
// {"scenario", "sector", "camera_motion", "camera_focus", "domain",
// "context"} hold the last label of their facet (null without one), "topics"
// and "keypoints" the labels of the facets 'topic' and 'keypoint'. Other
// facets are ignored.
nlohmann::json classes_json(const std::vector<ClassPair>& pairs);

// The asset's topic tags in row order; empty when there are none or the read fails.
std::vector<std::string> asset_topic_tags(db::Connection& conn, std::string_view asset_id);

// The asset's classes object; the empty one when there are none or the read fails.
nlohmann::json asset_classes(db::Connection& conn, std::string_view asset_id);

// Method handlers, not built yet: each answers "<method> is not available yet".
inline constexpr rpc::Handler handle_generate_topic_tags = rpc::not_available;  // "library.generateTopicTags"
inline constexpr rpc::Handler handle_backfill_topic_tags = rpc::not_available;  // "library.backfillTopicTags"

}  // namespace orvix::topics
