// Search-hit lists as the tests build and read them.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace orvix::testing {

// `base` with the keys of `extra` added or replaced.
inline nlohmann::json hit_with(nlohmann::json base, const nlohmann::json& extra) {
  base.update(extra);
  return base;
}

// The "segmentId" of each hit in order, "?" for a hit without one.
inline std::vector<std::string> segment_ids(const nlohmann::json& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.value("segmentId", std::string("?")));
  return out;
}

}  // namespace orvix::testing
