// List items (one at a time and from whole-table reads), the newest assets,
// and the folder listing over a real library file.
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <string>

#include "db/assets.hpp"
#include "db/migrations.hpp"
#include "db/open.hpp"
#include "db/sqlite.hpp"
#include "env_paths.hpp"
#include "folders.hpp"
#include "support.hpp"
#include "visual.hpp"

namespace orvix {
namespace folders_test {

using nlohmann::json;
using testing::TempDir;

// Fixture that gives each test its own library file, migrated to the current schema, in its own
// temporary folder. The data directory is only a path here, so a test that needs thumbnails
// creates the folders itself.
class LibraryFolders : public ::testing::Test {
 protected:
  LibraryFolders() : conn(db::open(dir.file("library.db"))), data_dir(dir.file("data")) { db::migrate(conn); }

  // Adds only a database row; no file is made at `path`. The extension is stored as 'mp4' even for
  // a .pdf or .jpg path, so the tests vary `kind` instead. Rows added with the default time tie on
  // `imported_at`, which leaves their order to the tie-break.
  void add(const std::string& id, const std::string& path, const std::string& kind = "video",
           const std::string& imported_at = "2024-01-01 00:00:00") {
    auto name = std::filesystem::path(path).filename().string();
    conn.execute(
        "INSERT INTO assets (id, path, file_name, ext, size_bytes, kind, imported_at, updated_at) "
        "VALUES (?1, ?2, ?3, 'mp4', 10, ?4, ?5, ?5)",
        id, path, name, kind, imported_at);
  }

  void watch(const std::string& path, int enabled = 1) {
    // The suffix of `created_at` is the number of sources already stored, padded to five digits:
    // the first gets 00000, the second 00001. The text therefore sorts in the order of the calls,
    // even within one second.
    conn.execute("INSERT INTO watch_sources (id, path, enabled, created_at) "
                 "VALUES (?1, ?1, ?2, '2024-01-01 ' || printf('%05d', (SELECT COUNT(1) FROM watch_sources)))",
                 path, enabled);
  }

  // Keeps the order of the items, so a comparison with its result checks sorting as well as
  // content.
  std::vector<std::string> ids(const json& items) {
    std::vector<std::string> out;
    for (const auto& item : items) out.push_back(item.at("id").get<std::string>());
    return out;
  }

  // Passes all rows in one call, which lets `library_facets` choose between whole-table and
  // per-asset reads by their number.
  json items_of(const std::vector<db::AssetRow>& rows) {
    json out = json::array();
    for (auto& item : folders::library_facets(conn, data_dir, rows)) out.push_back(item);
    return out;
  }

  // Must stay the first member: `conn` and `data_dir` are built from it, and members are
  // initialised in declaration order and destroyed in reverse, so the connection closes before the
  // folder object goes.
  TempDir dir;
  db::Connection conn;
  std::string data_dir;
};

// A library of `n` assets with every kind of facet, some damaged.
void fill_varied(db::Connection& conn, const std::string& data_dir, int n) {
  // The facets repeat at different intervals, so they meet in many combinations. Row 0 gets a
  // document kind, a blank title, a broken probe, a readiness time, no duration and a thumbnail at
  // once.
  for (int i = 0; i < n; ++i) {
    auto id = "as" + std::to_string(1000 + i);
    // Import seconds wrap at 60, so rows 60 to 63 share their times with rows 0 to 3 and a bulk
    // run of 64 also covers ties.
    conn.execute(
        "INSERT INTO assets (id, path, file_name, ext, size_bytes, kind, imported_at, updated_at, title, "
        "probe_json, searchable_at, duration_ms) VALUES (?1, '/lib/' || ?1 || '.mp4', ?1 || '.mp4', 'mp4', ?2, "
        "?3, '2024-03-01 00:00:' || printf('%02d', ?2 % 60), datetime('now'), ?4, ?5, ?6, ?7)",
        id, static_cast<std::int64_t>(i), i % 4 == 0 ? "document" : "video",
        i % 3 == 0 ? std::optional<std::string>("  ") : std::optional<std::string>("Title " + std::to_string(i)),
        i % 5 == 0   ? std::optional<std::string>("{broken")
        : i % 5 == 1 ? std::optional<std::string>()
                     : std::optional<std::string>(
                           R"({"streams":[{"codec_type":"video","codec_name":"h264","width":1280,"height":720}]})"),
        i % 2 == 0 ? std::optional<std::string>("2024-03-02 00:00:00") : std::nullopt,
        i % 7 == 0 ? std::optional<std::int64_t>() : std::optional<std::int64_t>(i * 1000));
    // 'zeta' goes in before 'alpha', so sorted output would differ from insertion order. The 'odd'
    // facet is one that the list item has to leave out.
    if (i % 3 == 1) {
      conn.execute("INSERT INTO asset_topic_tags (asset_id, tag) VALUES (?1, 'zeta'), (?1, 'alpha')", id);
      conn.execute("INSERT INTO asset_classes (asset_id, facet, label) VALUES (?1, 'topic', 'budget'), "
                   "(?1, 'scenario', 'meeting'), (?1, 'topic', 'hiring'), (?1, 'odd', 'x')",
                   id);
    }
    // Rows 1, 5, 9 and so on get a visuals row together with its poster and sprite files, but no
    // waveform file.
    if (i % 4 == 1) {
      conn.execute("INSERT INTO asset_visuals (asset_id, source_sig, poster_time_ms, dominant_color, blurhash, "
                   "sprite_frames, sprite_frame_w, sprite_frame_h, updated_at) "
                   "VALUES (?1, '1:2:3', 1500, '#112233', 'LKO2?U', 10, 240, 135, datetime('now'))",
                   id);
      auto folder = visual::thumbs_dir(data_dir, id);
      std::filesystem::create_directories(folder);
      testing::write_text(folder + "/poster_640.jpg", "p");
      testing::write_text(folder + "/sprite.jpg", "s");
    }
    if (i % 6 == 0) {
      std::filesystem::create_directories(data_dir + "/thumbs");
      testing::write_text(env_paths::thumb_path(data_dir, id), "t");
    }
  }
}

TEST_F(LibraryFolders, PerAssetAndBulkItemsAgree) {
  fill_varied(conn, data_dir, 64);
  // A limit of -1 means no limit, and `false` keeps documents in the list.
  auto rows = db::list_recent_assets(conn, -1, false);
  ASSERT_EQ(rows.size(), 64u);
  auto bulk = items_of(rows);  // 64 rows: whole-table reads
  json single = json::array();
  for (const auto& row : rows) single.push_back(folders::asset_list_item(conn, data_dir, row));
  // Comparing the dumped text is stricter than comparing JSON values, where the integer 1 equals
  // the float 1.0.
  EXPECT_EQ(bulk.dump(), single.dump());

  // 63 rows take the per-asset path and give the same items.
  std::vector<db::AssetRow> first63(rows.begin(), rows.begin() + 63);
  // The shorter list is a prefix of the same rows, so item i here must match bulk item i.
  auto small = items_of(first63);
  ASSERT_EQ(small.size(), 63u);
  for (std::size_t i = 0; i < 63; ++i) EXPECT_EQ(small[i].dump(), bulk[i].dump()) << i;

  // Spot checks of what the items hold.
  auto find = [&](const std::string& id) {
    for (const auto& item : bulk)
      if (item["id"] == id) return item;
    return json();
  };
  auto a0 = find("as1000");  // blank title, broken probe, thumbnail, document, readiness
  EXPECT_TRUE(a0["title"].is_null());
  EXPECT_EQ(a0["mediaTags"], json::array());
  EXPECT_EQ(a0["thumbnailPath"], env_paths::thumb_path(data_dir, "as1000"));
  EXPECT_EQ(a0["readiness"]["searchableAt"], "2024-03-02 00:00:00");
  EXPECT_TRUE(a0["durationMs"].is_null());
  // Row 0 has no visuals row. Poster keys are then left out altogether, while a missing thumbnail
  // stays in the item as null.
  EXPECT_FALSE(a0.contains("posterPath"));
  auto a1 = find("as1001");  // tags, classes, visuals
  // Tags come back in insertion order, not alphabetically.
  EXPECT_EQ(a1["topicTags"], json({"zeta", "alpha"}));
  EXPECT_EQ(a1["classes"]["topics"], json({"budget", "hiring"}));
  // Topics form a list, a scenario is a single value, and a class without a label, such as the
  // sector here, is null.
  EXPECT_EQ(a1["classes"]["scenario"], "meeting");
  EXPECT_TRUE(a1["classes"]["sector"].is_null());
  EXPECT_FALSE(a1["classes"].contains("odd"));
  EXPECT_EQ(a1["dominantColor"], "#112233");
  EXPECT_EQ(a1["posterTimeMs"], 1500);
  EXPECT_EQ(a1["posterPath"], visual::thumbs_dir(data_dir, "as1001") + "/poster_640.jpg");
  EXPECT_EQ(a1["sprite"]["frameWidth"], 240);
  EXPECT_FALSE(a1.contains("waveformPath"));
  EXPECT_TRUE(a1["thumbnailPath"].is_null());
  auto a2 = find("as1002");
  EXPECT_EQ(a2["title"], "Title 2");
  // Row 2 has the intact probe, 1280 by 720 in h264, and all three tags derive from it.
  EXPECT_EQ(a2["mediaTags"], json({"HD", "Landscape", "H264"}));
}

TEST_F(LibraryFolders, DamagedRowsStillGiveItems) {
  fill_varied(conn, data_dir, 64);
  // A title stored as a blob and a visual row of the wrong type.
  conn.execute("UPDATE assets SET title = x'00ff', searchable_at = 5 WHERE id = 'as1002'");
  // SQLite keeps text that is no number as text even in a numeric column, so the reader meets the
  // wrong type.
  conn.execute("UPDATE asset_visuals SET sprite_frames = 'many' WHERE asset_id = 'as1001'");
  auto rows = db::list_recent_assets(conn, -1, false);
  auto bulk = items_of(rows);
  json single = json::array();
  for (const auto& row : rows) single.push_back(folders::asset_list_item(conn, data_dir, row));
  ASSERT_EQ(bulk.size(), 64u);
  // Both read paths have to cope with the damage in the same way.
  for (const auto& list : {bulk, single}) {
    for (const auto& item : list) {
      if (item["id"] == "as1001") {
        // The stored colour is still valid, so its absence shows that one bad column drops all
        // visuals of that asset, not just the sprite.
        EXPECT_FALSE(item.contains("dominantColor"));
      }
      if (item["id"] == "as1002") {
        // Only the title is lost; the rest of the row still makes an item.
        EXPECT_TRUE(item["title"].is_null());
        EXPECT_EQ(item["fileName"], "as1002.mp4");
      }
    }
  }
  // A deleted thumbnail reads as none.
  std::filesystem::remove(env_paths::thumb_path(data_dir, "as1000"));
  // Row 0 had a thumbnail file until the line above, so a null path shows that the file's
  // existence is checked when the item is built.
  auto row = db::get_asset(conn, "as1000");
  EXPECT_TRUE(folders::asset_list_item(conn, data_dir, *row)["thumbnailPath"].is_null());
}

TEST_F(LibraryFolders, RecentAssetsOrderLimitAndKinds) {
  add("old", "/a/old.mp4", "video", "2024-01-01 00:00:00");
  add("doc", "/a/notes.pdf", "document", "2024-01-02 00:00:00");
  add("first", "/a/first.mp4", "audio", "2024-01-03 00:00:00");
  add("second", "/a/second.mp4", "image", "2024-01-03 00:00:00");
  // `true` leaves out documents but keeps audio and images. "first" and "second" share a time, and
  // the row added later comes first.
  EXPECT_EQ(ids(items_of(db::list_recent_assets(conn, 50, true))), (std::vector<std::string>{"second", "first", "old"}));
  EXPECT_EQ(ids(items_of(db::list_recent_assets(conn, -1, false))),
            (std::vector<std::string>{"second", "first", "doc", "old"}));
  EXPECT_EQ(db::list_recent_assets(conn, 2, false).size(), 2u);
  EXPECT_EQ(db::list_recent_assets(conn, 0, false).size(), 0u);

  // A damaged size is not tolerated like a damaged title: the whole listing throws.
  conn.execute("UPDATE assets SET size_bytes = 'big' WHERE id = 'old'");
  EXPECT_THROW((void)db::list_recent_assets(conn, -1, false), Error);
}

TEST_F(LibraryFolders, RootViewOrdersRootsAndCountsInnermost) {
  watch("/m");
  watch("/m-old", 0);
  watch("/m/trips");
  watch(dir.path());
  // Lies under both /m and /m/trips, but counts for the inner one alone.
  add("a", "/m/trips/2024/a.mp4");
  add("b", "/m/b.mp4");
  add("c", "/m-old/c.mp4");
  add("d", "/elsewhere/d.mp4");
  testing::write_text(dir.file("e.mp4"), "e");
  add("e", dir.file("e.mp4"));
  // An absent path and an empty one both ask for the root view.
  for (const auto& path : std::vector<std::optional<std::string>>{std::nullopt, std::string()}) {
    auto listing = folders::list_folder(conn, data_dir, path);
    EXPECT_TRUE(listing["path"].is_null());
    EXPECT_EQ(listing["breadcrumb"], json::array());
    std::vector<std::string> order;
    for (const auto& f : listing["folders"]) order.push_back(f["path"]);
    // This is neither the order of the `watch` calls nor plain byte order, where '-' sorts before
    // '/' and /m-old would precede /m/trips. A nested root follows its parent directly.
    EXPECT_EQ(order, (std::vector<std::string>{"/m", "/m/trips", "/m-old", dir.path()}));
    const auto& folders = listing["folders"];
    // The count is 1 for b.mp4 only. "missing" is true because no /m folder exists on disk, yet
    // the root is still listed.
    EXPECT_EQ(folders[0].dump(),
              R"({"assetCount":1,"missing":true,"name":"m","path":"/m","root":true,"watched":true})");
    EXPECT_EQ(folders[1]["assetCount"], 1);
    // A disabled source stays in the list and is marked as not watched.
    EXPECT_EQ(folders[2]["watched"], false);
    EXPECT_EQ(folders[3]["missing"], false);
    EXPECT_EQ(folders[3]["assetCount"], 1);
    // An asset under no root appears as an item of the root view, so it remains reachable.
    EXPECT_EQ(ids(listing["items"]), (std::vector<std::string>{"d"}));
  }
}

TEST_F(LibraryFolders, FolderViewSkipsHiddenAndCountsBelow) {
  watch("/a");
  add("x", "/a/x.mp4", "video", "2024-01-05 00:00:00");
  add("y", "/a/b/y.mp4");
  add("z", "/a/b/c/z.mp4");
  add("w", "/a/.cache/w.mp4");
  add("h", "/a/.hidden.mp4");
  add("h2", "/a/b/.thumbs/q.mp4");
  add("p", "/a/pics/p.jpg", "image");
  // Shares the prefix "/a" but not the folder, so matching has to stop at a path separator.
  add("n", "/ab/x.mp4");
  add("doc", "/a/read.txt", "document", "2024-01-04 00:00:00");
  auto listing = folders::list_folder(conn, data_dir, std::string("/a/"));
  EXPECT_EQ(listing["path"], "/a/");
  EXPECT_EQ(ids(listing["items"]), (std::vector<std::string>{"x", "doc"}));
  // Folder b counts y.mp4 and c/z.mp4, so deeper levels are included, while its .thumbs entry is
  // not. For a folder that is no root, "watched" is null rather than false.
  EXPECT_EQ(listing["folders"].dump(),
            R"([{"assetCount":2,"missing":true,"name":"b","path":"/a/b","root":false,"watched":null},)"
            R"({"assetCount":1,"missing":true,"name":"pics","path":"/a/pics","root":false,"watched":null}])");
  // The reply keeps the caller's trailing slash in "path", but the breadcrumb drops it.
  EXPECT_EQ(listing["breadcrumb"].dump(), R"([{"name":"a","path":"/a"}])");

  auto deeper = folders::list_folder(conn, data_dir, std::string("/a/b/c"));
  EXPECT_EQ(ids(deeper["items"]), (std::vector<std::string>{"z"}));
  EXPECT_EQ(deeper["breadcrumb"].dump(),
            R"([{"name":"a","path":"/a"},{"name":"b","path":"/a/b"},{"name":"c","path":"/a/b/c"}])");

  // Outside every watched root there is no trail to show, but the items are still listed.
  auto outside = folders::list_folder(conn, data_dir, std::string("/ab"));
  EXPECT_EQ(outside["breadcrumb"], json::array());
  EXPECT_EQ(ids(outside["items"]), (std::vector<std::string>{"n"}));

  // A folder without assets is an empty listing, not an error, and its breadcrumb still has both
  // steps, a and none.
  auto nothing = folders::list_folder(conn, data_dir, std::string("/a/none"));
  EXPECT_EQ(nothing["items"], json::array());
  EXPECT_EQ(nothing["breadcrumb"].size(), 2u);
}

TEST_F(LibraryFolders, FolderNamesThatAreNotUtf8) {
  // The lone byte e9 is not valid UTF-8, which a file name on Linux may contain but a JSON string
  // may not.
  const std::string bad = "/v/caf\xe9";
  add("f", bad + "/sub/clip.mp4");
  add("g", bad + "/clip2.mp4");
  auto listing = folders::list_folder(conn, data_dir, std::string("/v"));
  ASSERT_EQ(listing["folders"].size(), 1u);
  // The invalid byte becomes U+FFFD, in the path as well as the name, and both assets still group
  // under the one folder.
  EXPECT_EQ(listing["folders"][0]["name"], "caf\xef\xbf\xbd");
  EXPECT_EQ(listing["folders"][0]["path"], "/v/caf\xef\xbf\xbd");
  EXPECT_EQ(listing["folders"][0]["assetCount"], 2);
  EXPECT_EQ(folders::folder_name("/"), "/");
  EXPECT_EQ(folders::folder_name("/a/b/"), "b");
  // A path ending in ".." has no name of its own, so the whole path is returned.
  EXPECT_EQ(folders::folder_name("/a/.."), "/a/..");
}

TEST_F(LibraryFolders, DeepestRootPrefersLaterOfEqualDepth) {
  std::vector<std::string> roots = {"/m/trips", "/m/trips/", "/m/x", "/m/trips/2024"};
  // The last two arguments are the fallback folder and its depth. Depth counts the leading slash
  // as a component: /m is 2 and /m/trips/2024 is 4.
  auto [root, depth] = folders::deepest_root(roots, "/m/trips/2024/a.mp4", "/m", 2);
  EXPECT_EQ(root, "/m/trips/2024");
  EXPECT_EQ(depth, 4u);
  // These two spell the same folder and have equal depth, so the one later in the list wins.
  std::span<const std::string> first_two(roots.data(), 2);
  EXPECT_EQ(folders::deepest_root(first_two, "/m/trips/a.mp4", "/m", 2).first, "/m/trips/");
  // Neither root contains the file, so the fallback comes back unchanged.
  EXPECT_EQ(folders::deepest_root(first_two, "/q/a.mp4", "/q", 2).first, "/q");
}

TEST_F(LibraryFolders, BulkFolderListingMatchesItems) {
  // Seventy items are above the 64 at which whole-table reads begin, and all share one import
  // time.
  for (int i = 0; i < 70; ++i) add("k" + std::to_string(100 + i), "/big/f" + std::to_string(i) + ".mp4");
  auto listing = folders::list_folder(conn, data_dir, std::string("/big"));
  ASSERT_EQ(listing["items"].size(), 70u);
  EXPECT_EQ(listing["items"][0]["id"], "k169");  // equal times: later row first
  EXPECT_EQ(listing["items"][0].dump(), folders::asset_list_item(conn, data_dir, *db::get_asset(conn, "k169")).dump());
}

}  // namespace folders_test
}  // namespace orvix
