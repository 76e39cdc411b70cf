// Method handlers of library list items and the folder listing.
#include "db/asset_listing.hpp"
#include "folders.hpp"
#include "rpc/written_value.hpp"

namespace orvix::folders {

nlohmann::json handle_list_recent(rpc::Call& call) {
  const auto limit = call.integer("limit", 50);
  const bool media_only = call.boolean("mediaOnly", true);
  db::ReadSnapshot snapshot(call.conn);
  auto rows = db::list_recent_listed(call.conn, limit, media_only);
  // The items go into the reply as the text they are written as: a list of
  // the whole library builds no object per item.
  return nlohmann::json{{"items", rpc::written_value(listed_items_text(call.conn, call.data_dir, std::move(rows)))}};
}

nlohmann::json handle_list_folder(rpc::Call& call) {
  auto path = call.path("path");
  if (path && path->empty()) path.reset();
  db::ReadSnapshot snapshot(call.conn);
  auto listing = folder_listing(call.conn, path);
  listing.answer["items"] = rpc::written_value(listed_items_text(call.conn, call.data_dir, std::move(listing.listed)));
  return std::move(listing.answer);
}

}  // namespace orvix::folders
