// Scene checks: the scene hits a client already holds judged by the
// picture-capable chat model, one keyframe per asset, the failures marked
// weak and the confirmed scenes moved to the front.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "db/sqlite.hpp"
#include "rpc/call.hpp"

namespace orvix::search {

// {"query", "judged": false, "reason", "items": the hits as sent}.
nlohmann::json unjudged_reply(std::string_view query, const nlohmann::json& hits, std::string_view reason);

// {"query", "judged": true, "checked", "ms", "items"} with the hits marked and
// reordered, or the unjudged reply when no check can be made ("no scene
// hits", "no vision model", "busy", "check failed"). Never fails.
nlohmann::json apply_scene_checks(db::Connection& conn, const std::string& data_dir, std::string_view query,
                                  const nlohmann::json& hits);

nlohmann::json handle_judge_scenes(rpc::Call& call);  // "search.judgeScenes"

}  // namespace orvix::search
