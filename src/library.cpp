/*
 * Builds the view of one asset by adding its title, deep status, source check and media info to
 * the stored detail.
 */
#include "library.hpp"

#include "db/assets.hpp"
#include "deep.hpp"

namespace orvix::library {

namespace {

nlohmann::json title_json(const std::optional<std::string>& title) {
  return title ? nlohmann::json(*title) : nlohmann::json(nullptr);
}

}  // namespace

nlohmann::json asset_view(db::Connection& conn, std::string_view id) {
  auto detail = db::asset_detail(conn, id);
  if (!detail) return nlohmann::json{{"asset", nullptr}};
  auto& asset = *detail;
  asset["title"] = title_json(db::asset_title(conn, id));
  asset["deepStatus"] = deep::asset_status(conn, id);
  asset["deepState"] = asset["deepStatus"];
  const auto& path_value = asset["path"];
  const std::string path = path_value.is_string() ? path_value.get<std::string>() : std::string();
  // An asset without a path text is not reported as missing; only a stored path that is not on
  // disk is.
  asset["sourceMissing"] = path_value.is_string() && !db::path_exists(path);
  asset["info"] = db::asset_media_info(conn, id, path);
  return nlohmann::json{{"asset", std::move(asset)}};
}

}  // namespace orvix::library
