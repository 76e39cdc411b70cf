/*
 * Keeps named groups of assets in two SQLite tables and answers the "collections.*" calls on them
 * with JSON. The handlers at the end unpack a call's parameters and pass them to the functions
 * above, which hold the SQL and the rules. Changes to a collection's name or items also stamp
 * `updated_at`, which decides its place in the list, while opening one stamps only `accessed_at`.
 * Import is built from the same create and add steps as single calls, run inside one savepoint.
 */
#include "collections.hpp"

#include <string>

#include "db/assets.hpp"
#include "db/sqlite.hpp"
#include "db/tags_notes.hpp"
#include "env_paths.hpp"
#include "folders.hpp"
#include "util.hpp"
#include "util/json_text.hpp"
#include "util/unicode.hpp"

namespace orvix::collections {

using json = nlohmann::json;

namespace {

constexpr std::size_t kMaxCoverAssets = 4;

// An absent bound is written as JSON null, so the key is present in the reply either way.
json optional_int(const std::optional<std::int64_t>& value) { return value ? json(*value) : json(nullptr); }

// Ties of `added_at` (second resolution) fall back to the order of insertion.
constexpr std::string_view kListSql =
    "SELECT c.id, c.name, c.created_at, c.updated_at, c.accessed_at, "
    "(SELECT COUNT(1) FROM collection_items i JOIN assets a ON a.id = i.asset_id WHERE i.collection_id = c.id), "
    "(SELECT i.asset_id FROM collection_items i JOIN assets a ON a.id = i.asset_id WHERE i.collection_id = c.id "
    "ORDER BY i.added_at, i.rowid LIMIT 1), "
    "(SELECT GROUP_CONCAT(DISTINCT a.kind) FROM collection_items i JOIN assets a ON a.id = i.asset_id "
    "WHERE i.collection_id = c.id) "
    "FROM collections c ORDER BY c.updated_at DESC, c.rowid DESC";

// There is no LIMIT here because one asset can be in a collection several times, as a whole and as
// clips. The caller drops the repeats and stops by itself once it has enough.
constexpr std::string_view kCoverSql =
    "SELECT i.asset_id FROM collection_items i JOIN assets a ON a.id = i.asset_id "
    "WHERE i.collection_id = ?1 AND a.kind IN ('video', 'image') AND a.status != 'missing' "
    "ORDER BY i.added_at, i.rowid";

// Up to four distinct videos or pictures that are not missing, in added order.
json cover_asset_ids(db::Statement& cover, const std::string& collection_id) {
  // The caller uses one statement for every collection, and SQLite refuses new bindings on a
  // statement that is still part-way through its rows.
  cover.reset();
  cover.bind(1, collection_id);
  std::vector<std::string> kept;
  // The size is tested first, so no further row is fetched once four ids are kept. Rows A, A, B,
  // C, D, E give A, B, C, D.
  while (kept.size() < kMaxCoverAssets && cover.step()) {
    auto id = cover.column_text(0);
    if (std::find(kept.begin(), kept.end(), id) == kept.end()) kept.push_back(std::move(id));
  }
  // Stopping early leaves the statement in the middle of its rows; the reset ends that read now
  // rather than at the next collection.
  cover.reset();
  return json(kept);
}

// The first item's thumbnail when it is a regular file. An id that cannot
// name a file under the data directory has no thumbnail.
json poster_path(const std::string& data_dir, const std::optional<std::string>& first_asset) {
  // The id becomes part of a file path, so it is checked before the path is built. An empty
  // collection has no first asset and gets null as well.
  if (!first_asset || !env_paths::is_safe_asset_id(*first_asset)) return nullptr;
  auto path = env_paths::thumb_path(data_dir, *first_asset);
  return env_paths::is_regular_file(path) ? json(path) : json(nullptr);
}

// Splits the GROUP_CONCAT text of distinct kinds. For "video,image" the first comma is at 5,
// giving "video"; the search goes on from 6, finds no comma and takes the rest, "image". A
// collection with no listed items has NULL here and gives an empty array.
json media_types(const std::optional<std::string>& kinds) {
  json out = json::array();
  if (!kinds) return out;
  std::size_t start = 0;
  while (true) {
    auto comma = kinds->find(',', start);
    out.push_back(kinds->substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// Asks SQLite for the time so that the stamp has the same text form as the datetime('now') used by
// the updates; the list sorts these texts against each other. A failed query gives an empty stamp
// instead of an error.
std::string database_now(db::Connection& conn) {
  try {
    return conn.query_text("SELECT datetime('now')").value_or("");
  } catch (const Error&) {
    return "";
  }
}

bool collection_exists(db::Connection& conn, std::string_view id) {
  auto stmt = conn.cached("SELECT id FROM collections WHERE id = ?1");
  stmt->bind(1, id);
  return stmt->step();
}

// Moves the collection to the front of the list, which sorts by `updated_at`. An unknown id
// matches no row and changes nothing.
void touch(db::Connection& conn, std::string_view id) {
  conn.execute("UPDATE collections SET updated_at = datetime('now') WHERE id = ?1", id);
}

// One item read out of the database, held apart from the statement that produced it.
struct ItemRow {
  std::string id;
  std::string asset_id;
  std::optional<std::int64_t> start_ms;
  std::optional<std::int64_t> end_ms;
  std::string added_at;
};

// Collects all rows before returning, so the caller can run other queries for each item without
// this statement still being open.
std::vector<ItemRow> item_rows(db::Connection& conn, std::string_view id) {
  auto stmt = conn.cached(
      "SELECT i.id, i.asset_id, i.start_ms, i.end_ms, i.added_at FROM collection_items i "
      "JOIN assets a ON a.id = i.asset_id WHERE i.collection_id = ?1 ORDER BY i.added_at, i.rowid");
  stmt->bind(1, id);
  std::vector<ItemRow> rows;
  while (stmt->step()) {
    rows.push_back({db::text_column(*stmt, 0), db::text_column(*stmt, 1), db::optional_int_column(*stmt, 2),
                    db::optional_int_column(*stmt, 3), db::text_column(*stmt, 4)});
  }
  return rows;
}

// "items" of "collections.addItems": the elements that are items.
std::vector<CollectionItem> items_param(const json& value) {
  std::vector<CollectionItem> items;
  // Anything but an array counts as no items, not as an error; elements that are not items are
  // dropped in the same quiet way below.
  if (!value.is_array()) return items;
  for (const auto& element : value) {
    if (auto item = collection_item_from_json(element)) items.push_back(std::move(*item));
  }
  return items;
}

}  // namespace

std::optional<CollectionItem> collection_item_from_json(const json& value) {
  if (!value.is_object()) return std::nullopt;
  auto id = value.find("assetId");
  if (id == value.end() || !id->is_string()) return std::nullopt;
  CollectionItem item{id->get<std::string>(), std::nullopt, std::nullopt};
  if (auto it = value.find("startMs"); it != value.end()) item.start_ms = rpc::as_integer(*it);
  if (auto it = value.find("endMs"); it != value.end()) item.end_ms = rpc::as_integer(*it);
  return item;
}

std::string clean_name(std::string_view name) {
  auto trimmed = util::trim(name);
  // The test comes after trimming, so a name of spaces alone is refused too. Trimming also comes
  // before the cut: five spaces and 130 letters are stored as the first 120 letters, the spaces
  // using up none of the limit.
  if (trimmed.empty()) throw Error("Name cannot be empty");
  return std::string(util::first_chars(trimmed, kMaxNameChars));
}

json list(db::Connection& conn, const std::string& data_dir) {
  // Prepared once and rebound for each collection. It has to be a statement of its own, since it
  // runs while the list statement is still between two rows.
  auto cover = conn.prepare(kCoverSql);
  auto stmt = conn.cached(kListSql);
  json items = json::array();
  while (stmt->step()) {
    auto id = db::text_column(*stmt, 0);
    json summary = {
        {"id", id},
        {"name", db::text_column(*stmt, 1)},
        {"createdAt", db::text_column(*stmt, 2)},
        {"updatedAt", db::text_column(*stmt, 3)},
        {"accessedAt", util::text_or_null(db::optional_text_column(*stmt, 4))},
        {"itemCount", db::int_column(*stmt, 5)},
        {"posterPath", poster_path(data_dir, db::optional_text_column(*stmt, 6))},
        {"mediaTypes", media_types(db::optional_text_column(*stmt, 7))},
    };
    // Filled in after the other fields because it needs its own query, keyed by the id just read.
    summary["coverAssetIds"] = cover_asset_ids(cover, id);
    items.push_back(std::move(summary));
  }
  return json{{"items", std::move(items)}};
}

json get(db::Connection& conn, const std::string& data_dir, std::string_view id) {
  auto head = conn.cached("SELECT name, created_at, updated_at FROM collections WHERE id = ?1");
  head->bind(1, id);
  // Thrown before the access stamp and the item query, so an unknown id has no effect.
  if (!head->step()) throw Error("collection not found");
  json detail = {{"id", id},
                 {"name", db::text_column(*head, 0)},
                 {"createdAt", db::text_column(*head, 1)},
                 {"updatedAt", db::text_column(*head, 2)}};
  // The values are already copied into `detail`; the reset ends this read before the same table is
  // updated.
  head->reset();

  // Leaves `updated_at` alone, so looking at a collection does not move it up in the list.
  conn.execute("UPDATE collections SET accessed_at = datetime('now') WHERE id = ?1", id);

  json items = json::array();
  for (const auto& row : item_rows(conn, id)) {
    auto asset = db::get_asset(conn, row.asset_id);
    // The item query has already joined `assets`, yet the full row is fetched separately; an item
    // whose asset is not returned is left out rather than listed without one.
    if (!asset) continue;
    items.push_back({{"itemId", row.id},
                     {"startMs", optional_int(row.start_ms)},
                     {"endMs", optional_int(row.end_ms)},
                     {"addedAt", row.added_at},
                     {"asset", folders::asset_list_item(conn, data_dir, *asset)}});
  }
  detail["items"] = std::move(items);
  return detail;
}

// Returns the name as stored, which can be shorter than the one given. The time is read once and
// bound to both columns through ?3, so a new collection has equal creation and update stamps.
json create(db::Connection& conn, std::string_view name) {
  auto stored = clean_name(name);
  auto id = "col-" + util::uuid_v4();
  auto now = database_now(conn);
  conn.execute("INSERT INTO collections (id, name, created_at, updated_at) VALUES (?1, ?2, ?3, ?3)", id, stored,
               now);
  return json{{"id", id}, {"name", stored}};
}

bool rename(db::Connection& conn, std::string_view id, std::string_view name) {
  // Cleaning comes first, so an empty name fails before any row is touched, even when the id is
  // unknown.
  auto stored = clean_name(name);
  return conn.execute("UPDATE collections SET name = ?1, updated_at = datetime('now') WHERE id = ?2", stored, id) >
         0;
}

bool delete_collection(db::Connection& conn, std::string_view id) {
  // One unit, so a failure never leaves an emptied collection behind.
  db::Savepoint unit(conn);
  conn.execute("DELETE FROM collection_items WHERE collection_id = ?1", id);
  bool deleted = conn.execute("DELETE FROM collections WHERE id = ?1", id) > 0;
  // Keeps both deletes. If either statement throws, this line is not reached and the unit undoes
  // what was done.
  unit.release();
  return deleted;
}

// Each item is looked up just before its insert, so the check also sees rows inserted earlier in
// the same call. Whole asset A, whole A again and A from 0 to 5000 add two items: the second is
// found present, while the third differs in its bounds.
std::int64_t add_items(db::Connection& conn, std::string_view id, const std::vector<CollectionItem>& items) {
  if (!collection_exists(conn, id)) throw Error("collection not found");
  std::int64_t added = 0;
  for (const auto& item : items) {
    // IS makes NULL equal NULL: a whole asset, or one range of it, is never in twice.
    auto present = conn.query_int64(
        "SELECT COUNT(1) FROM collection_items WHERE collection_id = ?1 AND asset_id = ?2 "
        "AND start_ms IS ?3 AND end_ms IS ?4",
        id, item.asset_id, item.start_ms, item.end_ms);
    if (present > 0) continue;
    conn.execute(
        "INSERT INTO collection_items (id, collection_id, asset_id, start_ms, end_ms, added_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, datetime('now'))",
        util::uuid_v4(), id, item.asset_id, item.start_ms, item.end_ms);
    ++added;
  }
  // Runs even when every item was present already, so the collection still moves to the front of
  // the list.
  touch(conn, id);
  return added;
}

// Both the collection and the item id must match, so an id belonging to another collection removes
// nothing. An id given twice counts once, since the second delete finds no row.
std::int64_t remove_items(db::Connection& conn, std::string_view id, const std::vector<std::string>& item_ids) {
  std::int64_t removed = 0;
  for (const auto& item_id : item_ids) {
    removed += conn.execute("DELETE FROM collection_items WHERE collection_id = ?1 AND id = ?2", id, item_id);
  }
  touch(conn, id);
  return removed;
}

json import_local(db::Connection& conn, const json& collections) {
  // One unit: an import that fails part-way leaves no collection behind,
  // so a retry is not refused as a library that has collections already.
  db::Savepoint unit(conn);
  if (conn.query_int64("SELECT COUNT(1) FROM collections") > 0) {
    // Leaves without releasing the unit; nothing has been written at this point, so there is
    // nothing to keep.
    return json{{"imported", 0}, {"skipped", "library already has collections"}};
  }
  std::int64_t imported = 0;
  if (collections.is_array()) {
    for (const auto& element : collections) {
      if (!element.is_object()) continue;
      auto name = element.find("name");
      if (name == element.end() || !name->is_string()) continue;
      // A missing or non-text name only skips its element, but a blank text makes `create` throw,
      // which ends and undoes the whole import.
      auto id = create(conn, name->get<std::string>())["id"].get<std::string>();
      std::vector<CollectionItem> items;
      if (auto ids = element.find("assetIds"); ids != element.end() && ids->is_array()) {
        for (const auto& asset_id : *ids) {
          // `add_items` does not look assets up, so ids this library does not know are dropped
          // here. The collection is made all the same, possibly empty.
          if (asset_id.is_string() && db::asset_exists(conn, asset_id.get<std::string>())) {
            items.push_back({asset_id.get<std::string>(), std::nullopt, std::nullopt});
          }
        }
      }
      add_items(conn, id, items);
      // Counts collections, not items.
      ++imported;
    }
  }
  unit.release();
  return json{{"imported", imported}};
}

json handle_list(rpc::Call& call) { return list(call.conn, call.data_dir); }

json handle_get(rpc::Call& call) { return get(call.conn, call.data_dir, call.required_text("id")); }

// A missing name is passed on as empty text and so fails with the same message as a blank one.
json handle_create(rpc::Call& call) { return create(call.conn, call.text_or("name", "")); }

json handle_rename(rpc::Call& call) {
  auto id = call.required_text("id");
  return json{{"updated", rename(call.conn, id, call.text_or("name", ""))}};
}

json handle_delete_collection(rpc::Call& call) {
  return json{{"deleted", delete_collection(call.conn, call.required_text("id"))}};
}

json handle_add_items(rpc::Call& call) {
  auto id = call.required_text("id");
  // The reply counts only new items: elements that are malformed or present already lower the
  // number without failing the call.
  return json{{"added", add_items(call.conn, id, items_param(call.param("items")))}};
}

json handle_remove_items(rpc::Call& call) {
  auto id = call.required_text("id");
  return json{{"removed", remove_items(call.conn, id, call.texts("itemIds"))}};
}

json handle_import_local(rpc::Call& call) { return import_local(call.conn, call.param("collections")); }

}  // namespace orvix::collections
