// The "collections." methods as a client sees them: the real engine over its
// standard streams on a library file, with the rows checked in that file.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>

#include "db/open.hpp"
#include "db_pool.hpp"
#include "library_fixture.hpp"
#include "rpc/lanes.hpp"
#include "serve/executor.hpp"
#include "util/unicode.hpp"

namespace orvix {
namespace collections_test {

using json = nlohmann::json;

// Fixture that drives the engine by JSON-RPC and checks what it did to the library file. Tests
// seed asset rows by SQL through `lib.conn`, make calls through `call` and its wrappers, then
// compare both the replies and the rows, so a reply that disagrees with the stored data fails. The
// engine session starts at the first call and stays up for the rest of that test. GoogleTest
// builds a new fixture for each test, so no collection carries over from one test to the next.
class Collections : public ::testing::Test {
 protected:
  // An asset row of the given kind and status (no media file needed).
  void asset(const std::string& id, const std::string& kind, const std::string& status = "ready") {
    // The id doubles as the file name and the last part of the path, so different ids also get
    // different paths.
    lib.conn.execute(
        "INSERT INTO assets (id, path, file_name, ext, size_bytes, kind, status, imported_at, updated_at) "
        "VALUES (?1, ?2, ?3, 'x', 1, ?4, ?5, datetime('now'), datetime('now'))",
        id, lib.media + "/" + id, id, kind, status);
  }

  testing::EngineSession& engine() {
    // The test's folder is the engine's home, so the start-up tidy's look for tool and model folders above a
    // document stops there and never depends on what else lies in the shared temporary folder.
    if (!session) {
      session.emplace(
          std::vector<std::pair<std::string, std::string>>{{"ORVIX_DATA_DIR", lib.data}, {"HOME", lib.dir.path()}});
    }
    return *session;
  }

  // The result of one call, or {"error": message}.
  json call(const std::string& method, const json& params = json::object()) {
    // Ids count up from 1 within a test, and the reply must echo the id just sent, so an answer to
    // another request cannot pass unnoticed.
    json request = {{"jsonrpc", "2.0"}, {"id", ++next_id}, {"method", method}, {"params", params}};
    auto reply = json::parse(engine().request(request.dump()));
    EXPECT_EQ(reply["id"], next_id) << reply;
    // Only the message of an error is kept, not its code. Success and failure thus come back as
    // plain JSON that a single EXPECT_EQ can compare whole.
    return reply.contains("error") ? json{{"error", reply["error"]["message"]}} : reply["result"];
  }

  // If the call fails, the returned object has no "id", and converting the resulting null to a
  // string throws, which ends the test there.
  std::string create(const std::string& name) { return call("collections.create", {{"name", name}})["id"]; }

  json add(const std::string& id, const json& items) {
    return call("collections.addItems", {{"id", id}, {"items", items}});
  }

  std::int64_t count(const std::string& sql) { return lib.conn.query_int64(sql); }

  // Finds a collection's entry in a fresh "collections.list" reply, so each use sees the current
  // state. Gives JSON null when the id is not listed.
  json summary_of(const std::string& id) {
    const auto listed = call("collections.list");
    for (const auto& item : listed["items"]) {
      if (item["id"] == id) return item;
    }
    return nullptr;
  }

  testing::Library lib;
  // Declared after `lib`, so it is destroyed first: the engine is gone before the library it works
  // on.
  std::optional<testing::EngineSession> session;
  int next_id = 0;
};

TEST_F(Collections, NamesAreTrimmedCutAndNeverBlank) {
  // 200 characters, most of them two or three bytes long, inside white space
  // that only Unicode calls white space.
  std::string long_name;
  // These 100 characters take 50*2 + 50*3 = 250 bytes. A limit counted in bytes would stop after
  // 48 characters (24 pairs of 5 bytes), so the test tells the two ways of counting apart.
  for (int i = 0; i < 100; ++i) long_name += (i % 2 == 0) ? "ü" : "名";
  for (int i = 0; i < 100; ++i) long_name += "x";
  // Trimming has to come before cutting. Cut first, the two leading spaces would use up two of the
  // 120 places and only 118 characters of the name would be left.
  auto created = call("collections.create", {{"name", "\u3000 " + long_name + "\u00a0\n"}});
  const std::string first_120 = std::string(util::first_chars(long_name, 120));
  // The expected name comes from the project's own helper, so its length is checked separately
  // before it is relied on.
  EXPECT_EQ(util::char_count(first_120), 120u);
  EXPECT_EQ(created["name"], first_120);
  const std::string id = created["id"];
  // The fixed 4 is the UUID version digit, and [89ab] holds the variant bits of a random UUID.
  const std::regex uuid_v4("col-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(id, uuid_v4)) << id;
  EXPECT_EQ(lib.text("SELECT name FROM collections WHERE id = ?1", id), first_120);
  EXPECT_EQ(count("SELECT COUNT(1) FROM collections WHERE created_at = updated_at AND created_at != ''"), 1);

  // Blank in ASCII, blank in Unicode, absent and not a string all give the same error, for create
  // and for rename alike.
  for (const json& params : {json{{"name", "   "}}, json{{"name", "\u2003\t"}}, json::object(), json{{"name", 5}}}) {
    EXPECT_EQ(call("collections.create", params), json({{"error", "Name cannot be empty"}})) << params;
    json rename = params;
    rename["id"] = id;
    EXPECT_EQ(call("collections.rename", rename), json({{"error", "Name cannot be empty"}})) << params;
  }
  EXPECT_EQ(count("SELECT COUNT(1) FROM collections"), 1);

  EXPECT_EQ(call("collections.rename", {{"id", id}, {"name", "  Trip  "}}), json({{"updated", true}}));
  EXPECT_EQ(lib.text("SELECT name FROM collections WHERE id = ?1", id), "Trip");
  // Renaming an unknown collection is no error, unlike adding to one or getting one; it only
  // reports that nothing was updated.
  EXPECT_EQ(call("collections.rename", {{"id", "col-unknown"}, {"name", "x"}}), json({{"updated", false}}));
  // The name is valid here, so a rename can fail only because of its numeric id.
  for (const char* method : {"collections.rename", "collections.delete", "collections.addItems",
                             "collections.removeItems", "collections.get"}) {
    EXPECT_EQ(call(method, {{"id", 7}, {"name", "x"}}), json({{"error", "id required"}})) << method;
  }
}

TEST_F(Collections, ItemsAreAddedOnceAndRemovedOnlyFromTheirCollection) {
  asset("a1", "video");
  const auto mine = create("mine");
  const auto other = create("other");
  struct Step {
    json items;
    std::int64_t added;
  };
  // The steps build on each other in one collection, so their order matters. An item is told apart
  // by asset, start and end together, which leaves four rows: a1 whole, a1 from 1000 to 2000, a1
  // from 1000 with no end, and "gone". The last is stored although no such asset exists. Items
  // that are not an array add nothing and raise no error.
  const std::vector<Step> steps = {
      {json::parse(R"([{"assetId":"a1"}])"), 1},
      {json::parse(R"([{"assetId":"a1"}])"), 0},
      {json::parse(R"([{"assetId":"a1","startMs":1000,"endMs":2000}])"), 1},
      {json::parse(R"([{"assetId":"a1","startMs":1000,"endMs":2000}])"), 0},
      // Bounds that are not integers mean no bound: the whole asset again.
      {json::parse(R"([{"assetId":"a1","startMs":"1000","endMs":2.5}])"), 0},
      {json::parse(R"([{"assetId":"a1","startMs":1000}])"), 1},
      // Elements without a string id are dropped; repeats within one call collapse.
      {json::parse(R"([{"assetId":5},"a1",{"assetId":"gone"},{"assetId":"gone"}])"), 1},
      {json::parse(R"({"assetId":"a1"})"), 0},
  };
  for (const auto& step : steps) EXPECT_EQ(add(mine, step.items), json({{"added", step.added}})) << step.items;
  EXPECT_EQ(count("SELECT COUNT(1) FROM collection_items"), 4);
  EXPECT_EQ(add("col-unknown", json::parse(R"([{"assetId":"a1"}])")), json({{"error", "collection not found"}}));

  // The same asset counts as new here: repeats are judged within one collection only.
  ASSERT_EQ(add(other, json::parse(R"([{"assetId":"a1"}])")), json({{"added", 1}}));
  const auto other_item = lib.text("SELECT id FROM collection_items WHERE collection_id = ?1", other);
  const auto my_item = lib.text("SELECT id FROM collection_items WHERE collection_id = ?1 AND start_ms = 1000 "
                                "AND end_ms = 2000", mine);
  // An item id that belongs to another collection is ignored, as is one that is not a string.
  EXPECT_EQ(call("collections.removeItems", {{"id", mine}, {"itemIds", {other_item, 3}}}), json({{"removed", 0}}));
  EXPECT_EQ(lib.text("SELECT collection_id FROM collection_items WHERE id = ?1", other_item), other);
  EXPECT_EQ(call("collections.removeItems", {{"id", "col-unknown"}, {"itemIds", {my_item}}}), json({{"removed", 0}}));
  // The count is of rows removed, not of ids sent, so a repeated id counts once.
  EXPECT_EQ(call("collections.removeItems", {{"id", mine}, {"itemIds", {my_item, my_item}}}), json({{"removed", 1}}));
  // Four in the first collection plus one in the other, less the one removed.
  EXPECT_EQ(count("SELECT COUNT(1) FROM collection_items"), 4);

  // A change that changes nothing still moves updated_at.
  lib.conn.execute("UPDATE collections SET updated_at = '2000-01-01 00:00:00'");
  // Both stamps were set far back, so any touch shows even if the whole test runs within one
  // second. One collection gets an add of a known item, the other a removal without "itemIds".
  EXPECT_EQ(add(mine, json::parse(R"([{"assetId":"a1"}])")), json({{"added", 0}}));
  EXPECT_EQ(call("collections.removeItems", {{"id", other}}), json({{"removed", 0}}));
  EXPECT_EQ(count("SELECT COUNT(1) FROM collections WHERE updated_at = '2000-01-01 00:00:00'"), 0);
}

TEST_F(Collections, ListAndDetailShowOnlyItemsWhoseAssetsExist) {
  asset("v1", "video");
  asset("i1", "image");
  asset("d1", "document");
  asset("au", "audio");
  asset("vm", "video", "missing");
  asset("v2", "video");
  asset("v3", "video");
  asset("v4", "video");
  const auto full = create("full");
  ASSERT_EQ(add(full, json::parse(R"([{"assetId":"au"},{"assetId":"gone"},{"assetId":"d1"},{"assetId":"vm"},
      {"assetId":"v1"},{"assetId":"v1","startMs":0,"endMs":10},{"assetId":"i1"},{"assetId":"v2"},{"assetId":"v3"},
      {"assetId":"v4"}])")),
            json({{"added", 10}}));
  const auto empty = create("empty");

  auto listed = summary_of(full);
  // Ten items are stored, but "gone" has no asset row and is left out. "vm" counts, since its row
  // exists even though its status is "missing".
  EXPECT_EQ(listed["itemCount"], 9);
  // Covers follow item order and take images and videos only. "au" and "d1" are of other kinds,
  // "vm" is missing, the second "v1" is a repeat, and "v4" falls beyond the limit of four.
  EXPECT_EQ(listed["coverAssetIds"], json({"v1", "i1", "v2", "v3"}));
  // Sorted because the order of the kinds is not part of what is checked.
  auto kinds = listed["mediaTypes"].get<std::vector<std::string>>();
  std::sort(kinds.begin(), kinds.end());
  EXPECT_EQ(kinds, (std::vector<std::string>{"audio", "document", "image", "video"}));
  // The poster follows the first item, of any kind, once its thumbnail exists.
  EXPECT_EQ(listed["posterPath"], nullptr);
  std::filesystem::create_directories(lib.data + "/thumbs");
  testing::write_text(lib.data + "/thumbs/v1.jpg", "jpeg");
  // "v1" now has a thumbnail but is not the first item, so it must not stand in for "au".
  EXPECT_EQ(summary_of(full)["posterPath"], nullptr);
  std::filesystem::create_directories(lib.data + "/thumbs/au.jpg");
  EXPECT_EQ(summary_of(full)["posterPath"], nullptr) << "a folder is no thumbnail";
  // The folder has to go before a file can be written under the same name.
  std::filesystem::remove(lib.data + "/thumbs/au.jpg");
  testing::write_text(lib.data + "/thumbs/au.jpg", "jpeg");
  EXPECT_EQ(summary_of(full)["posterPath"], lib.data + "/thumbs/au.jpg");

  auto bare = summary_of(empty);
  EXPECT_EQ(bare["createdAt"], lib.text("SELECT created_at FROM collections WHERE id = ?1", empty));
  EXPECT_EQ(bare["updatedAt"], lib.text("SELECT updated_at FROM collections WHERE id = ?1", empty));
  // The times were checked against the row above and vary by run. Without them the entry can be
  // compared whole, so an extra or missing key fails too.
  bare.erase("createdAt");
  bare.erase("updatedAt");
  EXPECT_EQ(bare, json({{"id", empty},
                        {"name", "empty"},
                        {"accessedAt", nullptr},
                        {"itemCount", 0},
                        {"posterPath", nullptr},
                        {"coverAssetIds", json::array()},
                        {"mediaTypes", json::array()}}));

  // Unknown: an error, and nothing written.
  lib.conn.execute("UPDATE collections SET updated_at = '2000-01-01 00:00:00'");
  EXPECT_EQ(call("collections.get", {{"id", "col-unknown"}}), json({{"error", "collection not found"}}));
  // The lists fetched above count as well: listing must not set accessed_at.
  EXPECT_EQ(count("SELECT COUNT(1) FROM collections WHERE accessed_at IS NULL "
                  "AND updated_at = '2000-01-01 00:00:00'"),
            2);

  auto detail = call("collections.get", {{"id", full}});
  EXPECT_EQ(detail["id"], full);
  EXPECT_EQ(detail["name"], "full");
  // Opening a collection stamps accessed_at but leaves updated_at alone.
  EXPECT_EQ(detail["updatedAt"], "2000-01-01 00:00:00");
  std::vector<std::string> assets;
  for (const auto& item : detail["items"]) {
    assets.push_back(item["asset"]["id"]);
    EXPECT_EQ(lib.text("SELECT added_at FROM collection_items WHERE id = ?1", item["itemId"]), item["addedAt"]);
  }
  // Items come in the order they were added. The asset without a row is dropped, the missing one
  // stays, and "v1" appears once whole and once as a range.
  EXPECT_EQ(assets, (std::vector<std::string>{"au", "d1", "vm", "v1", "v1", "i1", "v2", "v3", "v4"}));
  EXPECT_EQ(detail["items"][3]["startMs"], nullptr);
  // A start of 0 is a real bound and must not turn into null, which marks the whole asset at index
  // 3.
  EXPECT_EQ(detail["items"][4]["startMs"], 0);
  EXPECT_EQ(detail["items"][4]["endMs"], 10);
  EXPECT_EQ(detail["items"][0]["asset"]["kind"], "audio");

  const auto accessed = lib.text("SELECT accessed_at FROM collections WHERE id = ?1", full);
  EXPECT_NE(accessed, "<null>");
  EXPECT_EQ(summary_of(full)["accessedAt"], accessed);
  EXPECT_EQ(summary_of(empty)["accessedAt"], nullptr);

  // The list shows the most recently changed collection first.
  lib.conn.execute("UPDATE collections SET updated_at = '2001-01-01 00:00:00' WHERE id = ?1", empty);
  auto items = call("collections.list")["items"];
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["id"], empty);
}

TEST_F(Collections, DeleteTakesTheItemsWithItAllOrNothing) {
  asset("a1", "video");
  // Holds the same asset as the doomed collection, to show that deleting one leaves the other's
  // items in place.
  const auto kept = create("kept");
  const auto doomed = create("doomed");
  add(kept, json::parse(R"([{"assetId":"a1"}])"));
  add(doomed, json::parse(R"([{"assetId":"a1"},{"assetId":"a1","startMs":1,"endMs":2}])"));

  // A collection row that cannot be deleted: its items must stay with it.
  lib.conn.exec(
      "CREATE TRIGGER keep_doomed BEFORE DELETE ON collections WHEN old.name = 'doomed' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto failed = call("collections.delete", {{"id", doomed}});
  // The text raised by the trigger reaches the client inside the error message.
  EXPECT_NE(failed["error"].get<std::string>().find("refused"), std::string::npos) << failed;
  EXPECT_EQ(lib.conn.query_int64("SELECT COUNT(1) FROM collection_items WHERE collection_id = ?1", doomed), 2);

  lib.conn.exec("DROP TRIGGER keep_doomed");
  EXPECT_EQ(call("collections.delete", {{"id", doomed}}), json({{"deleted", true}}));
  // A repeated delete is no error; it reports that nothing was there to delete.
  EXPECT_EQ(call("collections.delete", {{"id", doomed}}), json({{"deleted", false}}));
  EXPECT_EQ(count("SELECT COUNT(1) FROM collection_items"), 1);
  EXPECT_EQ(count("SELECT COUNT(1) FROM collections"), 1);
  EXPECT_EQ(summary_of(kept)["itemCount"], 1);
}

TEST_F(Collections, ImportLocalRunsOnceAndAllOrNothing) {
  asset("a1", "video");
  asset("a2", "audio");
  // Only the first and last entries can be imported. The others have no name, a name that is not a
  // string, or are no object at all, and are passed over without an error.
  const json good = json::parse(R"([
      {"name":" Trips ","assetIds":["a1","unknown","a1",7,"a2"]},
      {"assetIds":["a1"]},
      {"name":3,"assetIds":["a1"]},
      "not an object",
      {"name":"Empty"}])");

  // A blank name part-way, then a failing insert part-way: nothing stays.
  json broken = good;
  // Placed third, after "Trips", so a valid collection comes before the failure. A blank name
  // stops the import, while an absent one only skips its entry.
  broken.insert(broken.begin() + 2, json{{"name", " \u3000"}});
  EXPECT_EQ(call("collections.importLocal", {{"collections", broken}}), json({{"error", "Name cannot be empty"}}));
  EXPECT_EQ(count("SELECT COUNT(1) FROM collections"), 0);
  // "a2" is the last asset of "Trips", so the insert fails after the collection and its "a1" item
  // have been dealt with.
  lib.conn.exec(
      "CREATE TRIGGER no_a2 BEFORE INSERT ON collection_items WHEN new.asset_id = 'a2' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_NE(call("collections.importLocal", {{"collections", good}})["error"].get<std::string>().find("refused"),
            std::string::npos);
  EXPECT_EQ(count("SELECT COUNT(1) FROM collections") + count("SELECT COUNT(1) FROM collection_items"), 0);
  lib.conn.exec("DROP TRIGGER no_a2");

  // The number is of collections, not items.
  EXPECT_EQ(call("collections.importLocal", {{"collections", good}}), json({{"imported", 2}}));
  auto items = call("collections.list")["items"];
  ASSERT_EQ(items.size(), 2u);
  std::map<std::string, std::int64_t> counts;
  for (const auto& item : items) counts[item["name"]] = item["itemCount"];
  // "Trips" is trimmed and keeps a1 and a2: the repeat, the 7 and the unknown id are dropped. Here
  // import differs from "collections.addItems", which stores ids that have no asset.
  EXPECT_EQ(counts, (std::map<std::string, std::int64_t>{{"Trips", 2}, {"Empty", 0}}));
  EXPECT_EQ(count("SELECT COUNT(1) FROM collection_items WHERE asset_id = 'unknown'"), 0);

  const json skipped = {{"imported", 0}, {"skipped", "library already has collections"}};
  EXPECT_EQ(call("collections.importLocal", {{"collections", good}}), skipped);
  // Once the library has collections the answer is the same without any parameters.
  EXPECT_EQ(call("collections.importLocal"), skipped);
  EXPECT_EQ(count("SELECT COUNT(1) FROM collections"), 2);
}

TEST_F(Collections, ImportLocalOfNothingImportsNothing) {
  for (const json& params : {json::object(), json{{"collections", "x"}}, json{{"collections", json::array()}}}) {
    // With an empty library the reply has no "skipped" key, which sets it apart from a refused
    // import.
    EXPECT_EQ(call("collections.importLocal", params), json({{"imported", 0}})) << params;
  }
}

// "collections.get" is a read-lane method that writes: on the server's read
// lane it is run again on the write connection, and its stamp is kept.
TEST_F(Collections, GetOnTheReadLaneStampsTheAccessTime) {
  // Created through the engine session, which stays open while the executor below works on the
  // same file with its own connections.
  const auto id = create("mine");
  const std::string db_path = lib.data + "/library.db";
  auto write = std::make_shared<WriteConnection>(db::open(db_path));
  auto pool = std::make_shared<db_pool::ReadPool>(db_path, 1);
  serve::LaneExecutor lanes(lib.data, db_path, write, pool, {});
  testing::CaptureStderr quiet;
  // The lane is named outright, so the call starts on the read lane whatever lane would otherwise
  // be picked for it.
  auto reply = json::parse(lanes.run_on_lane(
      json{{"id", 1}, {"method", "collections.get"}, {"params", {{"id", id}}}}.dump(), rpc::Lane::read));
  EXPECT_EQ(reply["result"]["name"], "mine") << reply;
  // Read through the fixture's own connection, which sees only committed data, so the stamp must
  // have been committed.
  EXPECT_NE(lib.text("SELECT accessed_at FROM collections WHERE id = ?1", id), "<null>");
  // An unknown id must still give its own error on this lane, not one about writing on a read
  // connection.
  auto unknown = json::parse(lanes.run_on_lane(
      json{{"id", 2}, {"method", "collections.get"}, {"params", {{"id", "col-x"}}}}.dump(), rpc::Lane::read));
  EXPECT_EQ(unknown["error"]["message"], "collection not found");
}

}  // namespace collections_test
}  // namespace orvix
