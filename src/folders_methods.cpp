#include "folders_methods.hpp"

#include "db/asset_listing.hpp"
#include "folders.hpp"

namespace orvix::folders {

nlohmann::json handle_list_recent(rpc::Call& call) {
  const auto limit = call.integer("limit", 50);
  const bool media_only = call.boolean("mediaOnly", true);
  db::ReadSnapshot snapshot(call.conn);
  auto rows = db::list_recent_listed(call.conn, limit, media_only);
  nlohmann::json items = nlohmann::json::array();
  for (auto& item : listed_items(call.conn, call.data_dir, std::move(rows))) items.push_back(std::move(item));
  return nlohmann::json{{"items", std::move(items)}};
}

nlohmann::json handle_list_folder(rpc::Call& call) {
  auto path = call.text("path");
  if (path && path->empty()) path.reset();
  return list_folder(call.conn, call.data_dir, path);
}

}  // namespace orvix::folders
