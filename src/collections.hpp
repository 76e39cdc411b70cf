// Collections: named, user-made groups of library items. An item is a whole
// asset or a clip of it (a time range in milliseconds). Items may outlive
// their assets; every read joins `assets`, so such items are neither listed
// nor counted.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/call.hpp"

namespace orvix::db {
class Connection;
}

namespace orvix::collections {

// The longest name kept, in characters (Unicode scalar values).
inline constexpr std::size_t kMaxNameChars = 120;

// One item of "collections.addItems": an "assetId" text with optional integer
// "startMs" and "endMs" (absent bounds make a whole-asset item).
struct CollectionItem {
  std::string asset_id;
  std::optional<std::int64_t> start_ms;
  std::optional<std::int64_t> end_ms;
};
// None for a value that is not an object with a string "assetId"; a bound
// that is not a signed 64-bit integer counts as absent.
std::optional<CollectionItem> collection_item_from_json(const nlohmann::json& value);

// The name as stored: trimmed of Unicode white space and cut to its first
// `kMaxNameChars` characters. Fails with "Name cannot be empty".
std::string clean_name(std::string_view name);

// {"items": [summary]}, the most recently changed collection first.
nlohmann::json list(db::Connection& conn, const std::string& data_dir);
// The collection with its items in the order they were added; stamps
// `accessed_at`. Fails with "collection not found".
nlohmann::json get(db::Connection& conn, const std::string& data_dir, std::string_view id);
// {"id", "name"} of the new collection.
nlohmann::json create(db::Connection& conn, std::string_view name);
// False for an unknown id.
bool rename(db::Connection& conn, std::string_view id, std::string_view name);
// The collection and its items, all or nothing; false for an unknown id.
bool delete_collection(db::Connection& conn, std::string_view id);
// The number of items added: an item equal to one already there (same asset,
// same bounds) is skipped. Fails with "collection not found".
std::int64_t add_items(db::Connection& conn, std::string_view id, const std::vector<CollectionItem>& items);
// The number of the collection's own items removed.
std::int64_t remove_items(db::Connection& conn, std::string_view id, const std::vector<std::string>& item_ids);
// Takes over collections a client kept on its own side, once per library:
// {"imported": n}, or {"imported": 0, "skipped": ...} when the library has
// collections already. All or nothing.
nlohmann::json import_local(db::Connection& conn, const nlohmann::json& collections);

nlohmann::json handle_list(rpc::Call& call);                // "collections.list"
nlohmann::json handle_get(rpc::Call& call);                 // "collections.get"
nlohmann::json handle_create(rpc::Call& call);              // "collections.create"
nlohmann::json handle_rename(rpc::Call& call);              // "collections.rename"
nlohmann::json handle_delete_collection(rpc::Call& call);   // "collections.delete"
nlohmann::json handle_add_items(rpc::Call& call);           // "collections.addItems"
nlohmann::json handle_remove_items(rpc::Call& call);        // "collections.removeItems"
nlohmann::json handle_import_local(rpc::Call& call);        // "collections.importLocal"

}  // namespace orvix::collections
