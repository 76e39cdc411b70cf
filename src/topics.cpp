#include "topics.hpp"

#include "db.hpp"
#include "db/assets.hpp"
#include "db/library_state.hpp"

namespace orvix::topics {

nlohmann::json classes_json(const std::vector<ClassPair>& pairs) {
  // Built once and copied: most assets have no classes.
  static const nlohmann::json kEmpty{
      {"scenario", nullptr},       {"sector", nullptr}, {"topics", nlohmann::json::array()},
      {"keypoints", nlohmann::json::array()}, {"camera_motion", nullptr}, {"camera_focus", nullptr},
      {"domain", nullptr},         {"context", nullptr},
  };
  nlohmann::json classes = kEmpty;
  for (const auto& [facet, label] : pairs) {
    if (facet == "scenario" || facet == "sector" || facet == "camera_motion" || facet == "camera_focus" ||
        facet == "domain" || facet == "context") {
      classes[facet] = label;
    } else if (facet == "topic") {
      classes["topics"].push_back(label);
    } else if (facet == "keypoint") {
      classes["keypoints"].push_back(label);
    }
  }
  return classes;
}

std::vector<std::string> asset_topic_tags(db::Connection& conn, std::string_view asset_id) {
  try {
    auto stmt = conn.cached("SELECT tag FROM asset_topic_tags WHERE asset_id = ?1 ORDER BY rowid");
    stmt->bind(1, asset_id);
    std::vector<std::string> tags;
    while (stmt->step()) tags.push_back(db::text_column(*stmt, 0));
    return tags;
  } catch (...) {
    return {};
  }
}

nlohmann::json asset_classes(db::Connection& conn, std::string_view asset_id) {
  std::vector<ClassPair> pairs;
  try {
    auto stmt = conn.cached("SELECT facet, label FROM asset_classes WHERE asset_id = ?1 ORDER BY rowid");
    stmt->bind(1, asset_id);
    while (stmt->step()) pairs.emplace_back(db::text_column(*stmt, 0), db::text_column(*stmt, 1));
  } catch (...) {
    pairs.clear();
  }
  return classes_json(pairs);
}

std::vector<std::string> active_domains(db::Connection& conn) {
  std::vector<std::string> domains;
  auto stored = db::get_setting(conn, "domains.active");
  if (!stored) return domains;
  auto value = nlohmann::json::parse(*stored, nullptr, false);
  if (!value.is_array()) return domains;
  for (const auto& item : value) {
    if (item.is_string()) domains.push_back(item.get<std::string>());
  }
  return domains;
}

}  // namespace orvix::topics
