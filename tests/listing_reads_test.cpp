// Listings read only the rows they show: folder listings through path ranges
// and the few unusual paths, list items through look-ups of the listed ids.
// Their answers must stay those of walking every asset of the library.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "db/asset_listing.hpp"
#include "db/assets.hpp"
#include "db/media_facts.hpp"
#include "db/migrations.hpp"
#include "db/open.hpp"
#include "db/sqlite.hpp"
#include "env_paths.hpp"
#include "folders.hpp"
#include "support.hpp"
#include "util.hpp"
#include "visual.hpp"

namespace orvix {
namespace listing_reads_test {

using nlohmann::json;
using testing::TempDir;

// ---- the listing as walking every asset gives it ----------------------------

struct RefParts {
  bool absolute = false;
  std::vector<std::string> comps;
};

// Components as the listing compares paths: empty ones and "." dropped, a
// leading "." of a relative path kept.
RefParts ref_split(const std::string& path) {
  RefParts parts;
  parts.absolute = !path.empty() && path[0] == '/';
  std::string comp;
  bool first = true;
  auto flush = [&] {
    if (!comp.empty()) {
      if (comp != "." || (first && !parts.absolute)) parts.comps.push_back(comp);
      first = false;
    }
    comp.clear();
  };
  for (char c : path) {
    if (c == '/') {
      flush();
    } else {
      comp += c;
    }
  }
  flush();
  return parts;
}

bool ref_contains(const RefParts& outer, const RefParts& inner) {
  if (outer.absolute != inner.absolute || outer.comps.size() > inner.comps.size()) return false;
  return std::equal(outer.comps.begin(), outer.comps.end(), inner.comps.begin());
}

std::string ref_key(const RefParts& parts) {
  std::string key = parts.absolute ? "/" : ".";
  for (const auto& comp : parts.comps) key += '\0' + comp;
  return key;
}

struct Expected {
  std::map<std::string, std::int64_t> counts;  // by folder path (folder view) or root key (root view)
  std::vector<std::string> items;
};

Expected walk_folder(const std::vector<db::AssetRow>& assets, const std::string& path) {
  Expected out;
  const auto folder = ref_split(path);
  for (const auto& asset : assets) {
    const auto parts = ref_split(asset.path);
    if (!ref_contains(folder, parts)) continue;
    std::vector<std::string> rel(parts.comps.begin() + static_cast<std::ptrdiff_t>(folder.comps.size()),
                                 parts.comps.end());
    if (std::any_of(rel.begin(), rel.end(), [](const std::string& c) { return c[0] == '.'; })) continue;
    if (rel.size() <= 1) {
      out.items.push_back(asset.id);
      continue;
    }
    out.counts[util::lossy_utf8(path + (path.back() == '/' ? "" : "/") + rel[0])]++;
  }
  return out;
}

Expected walk_roots(const std::vector<db::AssetRow>& assets, const std::vector<std::string>& roots) {
  Expected out;
  std::vector<RefParts> parts;
  for (const auto& root : roots) {
    parts.push_back(ref_split(root));
    out.counts[ref_key(parts.back())] = 0;
  }
  for (const auto& asset : assets) {
    const auto target = ref_split(asset.path);
    std::optional<std::size_t> best;
    for (std::size_t r = 0; r < parts.size(); ++r) {
      if (!ref_contains(parts[r], target)) continue;
      if (!best || parts[r].comps.size() >= parts[*best].comps.size()) best = r;
    }
    if (best) {
      out.counts[ref_key(parts[*best])]++;
    } else {
      out.items.push_back(asset.id);
    }
  }
  return out;
}

std::vector<std::string> item_ids(const json& items) {
  std::vector<std::string> ids;
  for (const auto& item : items) ids.push_back(item.at("id").get<std::string>());
  return ids;
}

// Paths whose text order is not their component order, next to plain ones
// that sort between them as text.
const std::vector<std::string> kPaths = {
    "/m/a.mp4",           "/m/trips/b.mp4",   "/m/trips/deep/c.mp4", "/m-old/d.mp4",      "/m!x/e.mp4",
    "/m",                 "/m/",              "//m/f.mp4",           "/m//trips/g.mp4",   "/m/./trips/h.mp4",
    "/m/trips/",          "rel/i.mp4",        "./rel/j.mp4",         "rel",               "/",
    "/z0/k.mp4",          "/z/l.mp4",         "/z/.hidden/m.mp4",    "/m/../m/n.mp4",     "/m/..",
    "/m/.",               "/m0/o.mp4",        "/l/p.mp4",            "/\xff/q.mp4",       "/m/caf\xe9/r.mp4",
    "/m/trips/deep",      "/zz",              "/m/trips/deep/x/y/z.mp4", "/m/trips/.t/u.mp4", ".",
    "/m/trips/deep/",     "m/v.mp4",          "/m/.x/w.mp4",         "/m/./",             "///",
};

class ListingReads : public ::testing::Test {
 protected:
  ListingReads() : conn(db::open(dir.file("library.db"))), data_dir(dir.file("data")) { db::migrate(conn); }

  void add(const std::string& id, const std::string& path, const std::string& imported_at) {
    conn.execute(
        "INSERT INTO assets (id, path, file_name, ext, size_bytes, kind, imported_at, updated_at) "
        "VALUES (?1, ?2, 'f', 'mp4', 10, 'video', ?3, ?3)",
        id, path, imported_at);
  }

  void set_roots(const std::vector<std::string>& roots) {
    conn.execute("DELETE FROM watch_sources");
    for (std::size_t i = 0; i < roots.size(); ++i) {
      conn.execute("INSERT INTO watch_sources (id, path, enabled, created_at) VALUES (?1, ?2, 1, ?3)",
                   "w" + std::to_string(i), roots[i], "2024-01-01 00:00:" + std::to_string(10 + i));
    }
  }

  std::vector<db::AssetRow> every_asset() {
    return db::list_recent_assets(conn, std::numeric_limits<std::int64_t>::max(), false);
  }

  // Every path of kPaths, and forty plain ones in folders of their own.
  void fill_paths() {
    for (std::size_t i = 0; i < kPaths.size(); ++i) {
      // Some assets share a time, so the row order decides among them.
      add("p" + std::to_string(i), kPaths[i], "2024-05-01 00:00:" + std::to_string(10 + i % 7));
    }
    for (int i = 0; i < 40; ++i) {
      add("f" + std::to_string(i), "/m/trips/fill" + std::to_string(i % 4) + "/x" + std::to_string(i) + ".mp4",
          "2024-04-01 00:00:00");
    }
  }

  TempDir dir;
  db::Connection conn;
  std::string data_dir;
};


TEST_F(ListingReads, FolderViewsMatchWalkingEveryAsset) {
  fill_paths();
  set_roots({"/m", "/m/trips"});
  const auto assets = every_asset();
  const std::vector<std::string> folders = {
      "/",      "//",         "/m",         "/m/",          "/m//",    "m",        "rel",   "./rel", ".",
      "/m/trips", "/m/./trips", "/m//trips", "/m/trips/deep", "/m-old", "/z",       "/m/..", "/m/.",  "/nothing",
      "/\xff",  "/m/caf\xe9", "/m/trips/", "///",          "/m/trips/deep/x"};
  for (const auto& folder : folders) {
    SCOPED_TRACE(folder);
    const auto listing = folders::list_folder(conn, data_dir, folder);
    const auto expected = walk_folder(assets, folder);
    EXPECT_EQ(item_ids(listing["items"]), expected.items);
    std::map<std::string, std::int64_t> counts;
    for (const auto& entry : listing["folders"]) counts[entry["path"].get<std::string>()] = entry["assetCount"];
    EXPECT_EQ(counts, expected.counts);
  }
}

TEST_F(ListingReads, RootViewsMatchWalkingEveryAsset) {
  fill_paths();
  const std::vector<std::vector<std::string>> root_sets = {
      {},
      {"/"},
      {"/m", "/m-old", "/m/trips", "/m/", "rel", "/m/trips/deep", "/z"},
      {"/m//trips", "/m/./x", "/m/trips/deep"},
      {"/m/trips/deep", "/m/trips", "/m"},
      {"/", "/m", "."},
      {"/zz", "/z0", "/m0", "/m!x", "/l"},
      // Nested roots whose own paths sort between another's path and the
      // range below it, inside the root holding them.
      {"/", "/m", "/m-old", "/m!x", "/m/trips", "/m/trips/deep", "/m/trips/fill1"},
  };
  for (const auto& roots : root_sets) {
    SCOPED_TRACE(::testing::PrintToString(roots));
    set_roots(roots);
    const auto listing = folders::list_folder(conn, data_dir, std::nullopt);
    const auto expected = walk_roots(every_asset(), roots);
    EXPECT_EQ(item_ids(listing["items"]), expected.items);
    std::map<std::string, std::int64_t> counts;
    for (const auto& entry : listing["folders"]) {
      counts[ref_key(ref_split(entry["path"].get<std::string>()))] = entry["assetCount"];
    }
    EXPECT_EQ(counts, expected.counts);
  }
}

// A listing reads inside one snapshot that takes only the read lock: a writer
// on another connection is neither waited for nor held up.
TEST_F(ListingReads, SnapshotLeavesTheWriteLockFree) {
  fill_paths();
  auto writer = db::open(dir.file("library.db"));
  writer.set_busy_timeout_ms(0);
  {
    db::ReadSnapshot snapshot(conn);
    EXPECT_TRUE(conn.in_transaction());
    (void)db::list_recent_listed(conn, 5, false);
    writer.exec("BEGIN IMMEDIATE");  // would fail with "database is locked" under a write lock
    writer.exec("INSERT INTO watch_sources (id, path, enabled, created_at) VALUES ('x', '/x', 1, '2024')");
    // While the writer holds the write lock, the listing still reads.
    EXPECT_EQ(folders::list_folder(conn, data_dir, std::string("/m/trips/fill1"))["items"].size(), 10u);
    writer.exec("COMMIT");
  }
  EXPECT_FALSE(conn.in_transaction());
  // The root view, without a snapshot around it, sees the new root.
  EXPECT_EQ(folders::list_folder(conn, data_dir, std::nullopt)["folders"].size(), 1u);
}

// ---- cost that follows the listing, not the library --------------------------

std::int64_t vm_steps(db::Connection& conn, const std::function<void()>& work) {
  std::int64_t steps = 0;
  sqlite3_progress_handler(
      conn.handle(), 1, [](void* count) { return ++*static_cast<std::int64_t*>(count), 0; }, &steps);
  work();
  sqlite3_progress_handler(conn.handle(), 0, nullptr, nullptr);
  return steps;
}

// A library of `filler` assets with tags, classes and visual rows, and a
// folder of 70 files (and 10 more below it) that is the same in every size.
struct SizedLibrary {
  TempDir dir;
  db::Connection conn;
  std::string data_dir;

  explicit SizedLibrary(int filler) : conn(db::open(dir.file("library.db"))), data_dir(dir.file("data")) {
    db::migrate(conn);
    db::Transaction tx(conn);
    conn.execute("INSERT INTO watch_sources (id, path, enabled, created_at) VALUES ('w', '/lib', 1, '2024')");
    auto add = [&](const std::string& id, const std::string& path, const std::string& at) {
      conn.execute(
          "INSERT INTO assets (id, path, file_name, ext, size_bytes, kind, imported_at, updated_at, probe_json) "
          "VALUES (?1, ?2, 'f', 'mp4', 10, 'video', ?3, ?3, "
          "'{\"streams\":[{\"codec_type\":\"video\",\"width\":640,\"height\":480}]}')",
          id, path, at);
      conn.execute("INSERT INTO asset_topic_tags (asset_id, tag) VALUES (?1, 'a'), (?1, 'b')", id);
      conn.execute("INSERT INTO asset_classes (asset_id, facet, label) VALUES (?1, 'topic', 't')", id);
      conn.execute("INSERT INTO asset_visuals (asset_id, source_sig, updated_at) VALUES (?1, 's', 'now')", id);
    };
    for (int i = 0; i < filler; ++i) {
      add("fill" + std::to_string(i), "/lib/a" + std::to_string(i % 30) + "/x" + std::to_string(i) + ".mp4",
          "2024-06-01");
    }
    for (int i = 0; i < 80; ++i) {
      add("fixed" + std::to_string(i),
          "/lib/fixed/" + std::string(i < 70 ? "" : "below/") + "y" + std::to_string(i) + ".mp4", "2024-05-01");
    }
    tx.commit();
  }
};

TEST(ListingCost, FixedListingsCostTheSameInSmallAndLargeLibraries) {
  SizedLibrary small(300);
  SizedLibrary large(6000);
  struct Case {
    const char* name;
    std::function<void(SizedLibrary&)> run;
  };
  const std::vector<Case> cases = {
      {"folder", [](SizedLibrary& lib) { (void)folders::list_folder(lib.conn, lib.data_dir, "/lib/fixed"); }},
      {"folder below", [](SizedLibrary& lib) { (void)folders::list_folder(lib.conn, lib.data_dir, "/lib/fixed/below"); }},
      {"listed recent 70",
       [](SizedLibrary& lib) {
         (void)folders::listed_items(lib.conn, lib.data_dir, db::list_recent_listed(lib.conn, 70, true));
       }},
      {"items of 70 rows",
       [](SizedLibrary& lib) {
         auto rows = db::list_recent_assets(lib.conn, 70, true);
         (void)folders::library_facets(lib.conn, lib.data_dir, rows);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.run(small);  // statements prepared, schema read
    c.run(large);
    const auto small_steps = vm_steps(small.conn, [&] { c.run(small); });
    const auto large_steps = vm_steps(large.conn, [&] { c.run(large); });
    EXPECT_GT(small_steps, 0);
    EXPECT_LT(static_cast<double>(large_steps), 1.5 * static_cast<double>(small_steps))
        << small_steps << " steps with 300 other assets, " << large_steps << " with 6000";
  }
}

// ---- list items read in chunks give the items of both readings ---------------

// Damage that the two readings treat differently: an unreadable tag empties an
// asset's tags when items are read one by one, and drops only that row when
// they are read for a whole list.
void fill_items(db::Connection& conn, const std::string& data_dir, int count) {
  db::Transaction tx(conn);
  std::filesystem::create_directories(data_dir + "/thumbs");
  for (int i = 0; i < count; ++i) {
    const auto id = "it" + std::to_string(10000 + i);
    conn.execute(
        "INSERT INTO assets (id, path, file_name, ext, size_bytes, kind, imported_at, updated_at, title, "
        "probe_json, searchable_at, deep_at) VALUES (?1, '/v/' || ?1, ?1, 'mp4', 1, 'video', ?2, ?2, ?3, ?4, ?5, "
        "?6)",
        id, "2024-07-01 " + std::to_string(i % 13), i % 4 == 0 ? std::optional<std::string>(" ") : "T" + id,
        i % 9 == 0 ? std::optional<std::string>("[1,") : R"({"streams":[{"codec_type":"audio","channels":6}]})",
        i % 2 == 0 ? std::optional<std::string>("2024-07-02") : std::nullopt,
        i % 5 == 0 ? std::optional<std::string>("2024-07-03") : std::nullopt);
    conn.execute("INSERT INTO asset_topic_tags (asset_id, tag) VALUES (?1, 'x' || ?1), (?1, 'y')", id);
    if (i % 3 == 0) conn.execute("INSERT INTO asset_classes (asset_id, facet, label) VALUES (?1, 'domain', 'd')", id);
    if (i % 7 == 0) {
      conn.execute("INSERT INTO asset_visuals (asset_id, source_sig, dominant_color, updated_at) "
                   "VALUES (?1, 's', '#000', 'now')",
                   id);
    }
    const auto thumb = env_paths::thumb_path(data_dir, id);
    if (i % 6 == 1) testing::write_text(thumb, "t");
    if (i % 6 == 2) std::filesystem::create_directory(thumb);  // not a regular file: no thumbnail
    if (i % 6 == 3) std::filesystem::create_symlink(env_paths::thumb_path(data_dir, "it10001"), thumb);
    if (i % 6 == 4) std::filesystem::create_symlink(thumb + ".gone", thumb);  // dangling: no thumbnail
    if (i % 6 == 5) {
      ASSERT_EQ(::mkfifo(thumb.c_str(), 0600), 0);  // not a regular file either
    }
  }
  // Blobs: the columns' text affinity would turn numbers into texts.
  conn.execute("UPDATE asset_topic_tags SET tag = x'35' WHERE asset_id IN ('it10004', 'it10300') AND tag = 'y'");
  conn.execute("UPDATE asset_classes SET label = x'00' WHERE asset_id = 'it10006'");
  conn.execute("UPDATE assets SET probe_json = x'37' WHERE id IN ('it10008', 'it10301')");
  conn.execute("UPDATE assets SET deep_at = x'31' WHERE id IN ('it10010', 'it10302')");
  conn.execute("UPDATE assets SET title = x'41' WHERE id = 'it10012'");
  tx.commit();
}

TEST(ListItems, ChunkedReadsGiveTheItemsOfBothReadings) {
  // A library large next to the lists, so facets are looked up by id, and one
  // about the size of the list, so whole tables are read.
  for (int library_size : {3000, 330}) {
    SCOPED_TRACE(library_size);
    TempDir dir;
    auto conn = db::open(dir.file("library.db"));
    db::migrate(conn);
    const auto data_dir = dir.file("data");
    fill_items(conn, data_dir, library_size);
    const auto all = db::list_recent_assets(conn, -1, true);
    for (std::size_t n : {std::size_t{10}, std::size_t{61}, std::size_t{62}, std::size_t{300}}) {
      SCOPED_TRACE(n);
      std::vector<db::AssetRow> rows;
      for (std::size_t i = 0; i < n; ++i) rows.push_back(all[(i * 7) % all.size()]);
      rows.push_back(rows.front());  // an asset twice; with the unknown one, 63 rows read one by one, 64 in bulk
      db::AssetRow unknown = rows.front();
      unknown.id = "not-there";
      rows.push_back(unknown);

      json expected = json::array();
      if (rows.size() < folders::kBulkRows) {
        for (const auto& row : rows) expected.push_back(folders::asset_list_item(conn, data_dir, row));
      } else {
        const auto maps = folders::load_facet_maps(conn);
        for (const auto& row : rows) expected.push_back(folders::item_from_facets(maps, data_dir, row));
      }
      json items = json::array();
      for (auto& item : folders::library_facets(conn, data_dir, rows)) items.push_back(std::move(item));
      EXPECT_EQ(items.dump(), expected.dump());
    }
    // The listing's own reads give the items of their rows.
    json from_rows = json::array(), listed = json::array();
    for (auto& item : folders::library_facets(conn, data_dir, db::list_recent_assets(conn, 200, true))) {
      from_rows.push_back(std::move(item));
    }
    for (auto& item : folders::listed_items(conn, data_dir, db::list_recent_listed(conn, 200, true))) {
      listed.push_back(std::move(item));
    }
    EXPECT_EQ(listed.dump(), from_rows.dump());
  }
}

// ---- media labels from the fast parser ---------------------------------------

TEST(ProbeLabels, AgreeWithTheOrdinaryParser) {
  const std::vector<std::string> probes = {
      R"({"streams":[{"codec_type":"video","codec_name":"h264","width":1920,"height":1080,"avg_frame_rate":"30000/1001"},{"codec_type":"audio","codec_name":"aac"}]})",
      R"({"streams":[{"codec_type":"video","disposition":{"attached_pic":1},"width":600,"height":600},{"codec_type":"audio","sample_rate":"44100","channels":2,"codec_name":"mp3"}]})",
      R"({"streams":[{"codec_type":"video","disposition":{"attached_pic":1}},{"codec_type":"video","width":3840,"height":2160}]})",
      R"({"streams":[{"codec_type":"video","disposition":{"attached_pic":1.0},"width":100,"height":50}]})",
      R"({"streams":[{"codec_type":"video","disposition":{"attached_pic":1,"attached_pic":0},"width":100,"height":50}]})",
      R"({"streams":[{"codec_type":"video","disposition":1,"width":100,"height":50}]})",
      R"({"streams":[{"codec_type":"audio","codec_type":"video","width":1280,"height":720}]})",
      R"({"streams":[{"codec_type":"video","width":1920,"height":1080.0}]})",
      R"({"streams":[{"codec_type":"video","width":-0,"height":720,"width":1280}]})",
      R"({"streams":[{"codec_type":"video","width":18446744073709551615,"height":720}]})",
      R"({"streams":[{"codec_type":"video","width":18446744073709551616,"height":720}]})",
      R"({"streams":[{"codec_type":"video","width":1e400,"height":720}]})",
      R"({"streams":[{"codec_type":"audio","sample_rate":"22050","channels":6,"codec_name":""}]})",
      R"({"streams":[{"codec_type":"audio","sample_rate":48000,"channels":"2"}]})",
      R"({"streams":[{"codec_type":"video","avg_frame_rate":"0/0","width":4000,"height":3000}]})",
      R"({"streams":[{"codec_type":"video","avg_frame_rate":"25","codec_name":"vp9"}]})",
      R"({"streams":[{"codec_type":"video","codec_name":"h\u0032\u0036\u0034"}]})",
      R"({"streams":[{"codec_type":"video","codec_name":"\udc00"}]})",
      R"({"streams":[],"streams":[{"codec_type":"audio","channels":1}]})",
      R"({"streams":{"codec_type":"audio"}})",
      R"({"streams":[1,"x",null,[{"codec_type":"audio"}],{"codec_type":"audio","channels":2}]})",
      R"({"format":{"bit_rate":"1"}})",
      "[1, 2]",
      "5",
      "",
      "   ",
      "{broken",
      R"({"streams":[{"codec_type":"audio","channels":2}]} trailing)",
      "\xef\xbb\xbf{\"streams\":[{\"codec_type\":\"audio\",\"channels\":2}]}",
      "{\"streams\":[{\"codec_type\":\"audio\",\"codec_name\":\"caf\xe9\"}]}",
      "{\"streams\":[{\"codec_type\":\"audio\",\"codec_name\":\"caf\xc3\xa9\"}]}",
      std::string(1200, '[') + std::string(1200, ']'),
      "{\"a\":" + std::string(1100, '[') + std::string(1100, ']') +
          R"(,"streams":[{"codec_type":"audio","channels":1}]})",
  };
  db::ProbeLabels labels;
  for (const auto& text : probes) {
    SCOPED_TRACE(text.substr(0, 120));
    auto probe = db::parse_probe(text);
    const auto expected = probe ? db::media_facts(*probe) : std::vector<std::string>{};
    EXPECT_EQ(labels(text), expected);
  }
  EXPECT_TRUE(labels(std::nullopt).empty());
  // Spot checks that the table reads what it means to.
  EXPECT_EQ(labels(probes[0]), (std::vector<std::string>{"FHD", "30FPS", "Landscape", "H264", "AAC"}));
  EXPECT_EQ(labels(probes[1]), (std::vector<std::string>{"44.1kHz", "Stereo", "MP3"}));
  EXPECT_EQ(labels(probes[8]), (std::vector<std::string>{"HD", "Landscape"}));
}

}  // namespace listing_reads_test
}  // namespace orvix
