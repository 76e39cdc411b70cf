// "library.listRecent" and "library.listFolder" write their items straight
// into the reply text; the reply must be byte for byte the one written from
// the items as objects, whatever the rows hold.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "db/asset_listing.hpp"
#include "db/migrations.hpp"
#include "db/open.hpp"
#include "db/sqlite.hpp"
#include "env_paths.hpp"
#include "folders.hpp"
#include "rpc/call.hpp"
#include "rpc/reply.hpp"
#include "support.hpp"
#include "visual.hpp"

namespace orvix {
namespace listing_text_test {

using nlohmann::json;
using testing::TempDir;

// Texts that need escapes, replacement of invalid UTF-8, or neither.
const std::vector<std::string> kOddTexts = {
    "plain",          "caf\xc3\xa9",  "\xe6\x97\x85\xe8\xa1\x8c", "bad \xff byte", "half \xc3",
    "quote \" here",  "back\\slash",  "tab\there",                "line\nbreak",   std::string("nul\0in", 6),
    "\x7f del",       "\x1f unit",    "",
};

class ListingText : public ::testing::Test {
 protected:
  // The thumbs folder is made before fill() runs, and create_directories makes data_dir itself on
  // the way.
  ListingText() : conn(db::open(dir.file("library.db"))), data_dir(dir.file("data")) {
    db::migrate(conn);
    std::filesystem::create_directories(data_dir + "/thumbs");
    fill();
  }

  // Wraps round the 13 texts, so callers can add any offset to a row number: odd(15) is entry 2.
  // The cast needs i to be zero or more.
  const std::string& odd(int i) { return kOddTexts[static_cast<std::size_t>(i) % kOddTexts.size()]; }

  // Builds the library from the row number alone, so each run sees the same data. The remainders
  // by 2, 3, 4, 5, 6, 7 and 9 overlap differently from row to row, which mixes missing, blank,
  // broken and odd values across the columns.
  void fill() {
    db::Transaction tx(conn);
    // The second source lies inside the first and is disabled. The third has an invalid UTF-8 byte
    // in its path and no assets below it.
    conn.execute("INSERT INTO watch_sources (id, path, enabled, created_at) VALUES ('w0', '/m', 1, '2024'), "
                 "('w1', '/m/trips', 0, '2025'), ('w2', '/gone\xff', 1, '2026')");
    for (int i = 0; i < kAssets; ++i) {
      const auto id = "a" + std::to_string(1000 + i);
      // Remainders 3 and 4 both give /x, which is no watch source. Row 16 has remainder 1 and odd
      // text 3, so it lands in the folder with the bad byte that the folder test lists.
      const std::string folder = i % 5 == 0 ? "/m/trips" : i % 5 == 1 ? "/m/" + odd(i) : i % 5 == 2 ? "/m" : "/x";
      // The id is part of the path, so paths stay distinct although the odd texts repeat. ?8 fills
      // both imported_at and updated_at. Row 7, for example, is a document of 128 bytes in /m with
      // duration -5, odd(11) as title and "{broken" as probe_json.
      conn.execute(
          "INSERT INTO assets (id, path, file_name, ext, size_bytes, kind, status, imported_at, updated_at, "
          "memory_channel, duration_ms, title, probe_json, searchable_at, visual_at, deep_at) VALUES (?1, ?2, ?3, "
          "?4, ?5, ?6, ?7, ?8, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)",
          id, folder + "/" + odd(i + 3) + id + ".mp4", odd(i + 1) + ".mp4", i % 3 ? "mp4" : odd(i),
          std::int64_t{1} << (i % 40), i % 7 == 0 ? "document" : i % 7 == 1 ? "audio" : "video",
          i % 4 ? "ready" : odd(i + 2), "2024-03-0" + std::to_string(i % 9) + " " + odd(i),
          i % 2 ? "default" : odd(i + 5),
          i % 6 == 0 ? std::nullopt : std::optional<std::int64_t>(i % 6 == 1 ? -5 : 1000 * i),
          i % 4 == 0 ? std::nullopt : std::optional<std::string>(i % 4 == 1 ? "  " : odd(i + 4)),
          i % 3 == 0 ? std::optional<std::string>(
                           R"({"streams":[{"codec_type":"video","codec_name":"h264","width":1920,"height":1080,)"
                           R"("avg_frame_rate":"25"},{"codec_type":"audio","codec_name":"aac"}]})")
                     : i % 3 == 1 ? std::optional<std::string>("{broken") : std::nullopt,
          i % 2 ? std::optional<std::string>(odd(i + 6)) : std::nullopt,
          i % 3 ? std::optional<std::string>("2024-05-05") : std::nullopt,
          i % 5 ? std::nullopt : std::optional<std::string>(odd(i + 7)));
      if (i % 2 == 0) {
        conn.execute("INSERT INTO asset_topic_tags (asset_id, tag) VALUES (?1, ?2), (?1, 'y')", id, odd(i + 8));
      }
      // The domain and topic facets get two labels each, and the two domain rows do not stand next
      // to each other.
      if (i % 3 == 0) {
        conn.execute("INSERT INTO asset_classes (asset_id, facet, label) VALUES (?1, 'domain', ?2), "
                     "(?1, 'topic', 'beach'), (?1, 'topic', ?3), (?1, 'keypoint', 'k'), (?1, 'domain', 'last'), "
                     "(?1, 'camera_motion', 'pan'), (?1, 'unknown', 'u')",
                     id, odd(i), odd(i + 9));
      }
      if (i % 4 == 0) add_visuals(id, i);
      const auto thumb = env_paths::thumb_path(data_dir, id);
      if (i % 3 == 1) testing::write_text(thumb, "t");
      // Cannot meet the file written above: a remainder of 2 by 9 is also a remainder of 2 by 3,
      // never 1.
      if (i % 9 == 2) std::filesystem::create_directory(thumb);  // not a regular file: no thumbnail
    }
    // Values of other storage classes, which each reading treats in its own way.
    conn.execute("UPDATE asset_topic_tags SET tag = x'35' WHERE asset_id IN ('a1004', 'a1300') AND tag = 'y'");
    // SQLite keeps a blob as a blob whatever the column's affinity. Row 6 divides by 3, so it has
    // the keypoint class this changes.
    conn.execute("UPDATE asset_classes SET label = x'00' WHERE asset_id = 'a1006' AND facet = 'keypoint'");
    conn.execute("UPDATE assets SET probe_json = x'37' WHERE id IN ('a1008', 'a1301')");
    conn.execute("UPDATE assets SET deep_at = x'31' WHERE id IN ('a1010', 'a1302')");
    conn.execute("UPDATE assets SET title = x'41' WHERE id = 'a1012'");
    tx.commit();
  }

  // Called for multiples of 4, so i % 8 is 0 or 4. Row 4 gets poster time 40, a colour and no
  // sprite file; row 8 gets two nulls and a sprite file. The sprite figures are stored either way.
  void add_visuals(const std::string& id, int i) {
    conn.execute("INSERT INTO asset_visuals (asset_id, source_sig, poster_time_ms, dominant_color, blurhash, "
                 "sprite_frames, sprite_frame_w, sprite_frame_h, updated_at) VALUES (?1, 's', ?2, ?3, ?4, 12, 240, "
                 "136, 'now')",
                 id, i % 8 ? std::optional<std::int64_t>(i * 10) : std::nullopt,
                 i % 8 ? std::optional<std::string>("#204060") : std::nullopt, odd(i));
    const auto folder = visual::thumbs_dir(data_dir, id);
    std::filesystem::create_directories(folder);
    testing::write_text(folder + "/poster_640." + visual::derived_ext(), "p");
    if (i % 8 == 0) testing::write_text(folder + "/sprite." + visual::derived_ext(), "s");
    if (i % 12 == 0) testing::write_text(folder + "/wave.svg", "<svg/>");
  }

  // Shares the id and the encoding with reply_of(), so two replies can differ only in the
  // handler's result.
  std::string reply(rpc::Handler handler, const json& params) {
    rpc::Call call{conn, data_dir, "test", params};
    return rpc::reply_text(rpc::result_reply(1, handler(call)));
  }
  std::string reply_of(json result) { return rpc::reply_text(rpc::result_reply(1, std::move(result))); }

  // More than the largest positive limit in the tests, 300. The ids run from a1000 to a1399, all
  // of one length.
  static constexpr int kAssets = 400;
  // Declared before conn and data_dir, which are initialised from it, and so destroyed after them.
  TempDir dir;
  db::Connection conn;
  std::string data_dir;
};

TEST_F(ListingText, RecentListsAreTheTextOfTheirItems) {
  // Short lists read each asset's facets on their own; from 64 rows on, and
  // for most of the library, whole tables and the thumbnail folder are read.
  for (std::int64_t limit : {0, 5, 63, 64, 300, -1}) {
    for (bool media_only : {true, false}) {
      SCOPED_TRACE(::testing::Message() << "limit " << limit << " mediaOnly " << media_only);
      json items = json::array();
      // The expected side: the same rows turned into objects one by one. The array is built anew
      // in each pass because it is moved into the reply below.
      for (auto& item : folders::listed_items(conn, data_dir, db::list_recent_listed(conn, limit, media_only))) {
        items.push_back(std::move(item));
      }
      EXPECT_EQ(reply(folders::handle_list_recent, {{"limit", limit}, {"mediaOnly", media_only}}),
                reply_of({{"items", std::move(items)}}));
    }
  }
}

TEST_F(ListingText, FolderListingsAreTheTextOfTheirItems) {
  // "/x" has assets but no watch source, "/none" has neither, and the fifth path carries an
  // invalid UTF-8 byte.
  for (const std::optional<std::string>& path :
       std::vector<std::optional<std::string>>{std::nullopt, "/m", "/m/trips", "/x", "/m/" + kOddTexts[3], "/none"}) {
    SCOPED_TRACE(path.value_or("(roots)"));
    json params = json::object();
    // For the roots the key is left out altogether rather than sent as null.
    if (path) params["path"] = *path;
    EXPECT_EQ(reply(folders::handle_list_folder, params), reply_of(folders::list_folder(conn, data_dir, path)));
  }
}

}  // namespace listing_text_test
}  // namespace orvix
