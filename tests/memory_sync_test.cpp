// The summary row a library sync leaves on a real library file: the sync
// carries the event and link totals from asset to asset instead of counting
// the tables each time, so the row must still match the tables afterwards.
#include <gtest/gtest.h>

#include <string>

#include "db/segments.hpp"
#include "library_fixture.hpp"
#include "memory.hpp"

namespace orvix {
namespace memory_sync_test {

struct Library : testing::Library {
  // An asset of `lines` utterances (two speakers, a long pause in the
  // middle) over one shot.
  void add_talk(const std::string& asset, int lines) {
    add_asset(asset, asset + ".m4a", false);
    std::int64_t t = 0;
    for (int i = 0; i < lines; ++i) {
      t += i == lines / 2 ? 9000 : 300;
      db::insert_segment(conn, asset + "-s" + std::to_string(i), asset, t, t + 1000, "utterance",
                         "Line " + std::to_string(i) + " of the talk.", "spk-" + std::to_string(1 + i % 2));
      t += 1000;
    }
    conn.execute(
        "INSERT INTO keyframes (id, asset_id, time_ms, frame_path, shot_index, created_at) "
        "VALUES (?1, ?2, 0, '/f.jpg', 0, datetime('now'))",
        asset + "-kf", asset);
  }

  // A hand-made link from the first event of one asset to the first of another.
  void link_across(const std::string& from, const std::string& to) {
    conn.execute(
        "INSERT INTO memory_connections (id, from_event_id, to_event_id, relation, weight, created_at) "
        "SELECT ?1, f.id, t.id, 'related', 1.0, datetime('now') FROM "
        "(SELECT id FROM memory_events WHERE asset_id = ?2 LIMIT 1) f, "
        "(SELECT id FROM memory_events WHERE asset_id = ?3 LIMIT 1) t",
        "across-" + from + "-" + to, from, to);
  }

  // "events,connections,version" of the summary row, and of the tables.
  std::string summary() {
    return text("SELECT event_count || ',' || connection_count || ',' || version FROM memory_compound WHERE id = ?1",
                "1");
  }
  std::string tables() {
    return std::to_string(conn.query_int64("SELECT COUNT(1) FROM memory_events")) + "," +
           std::to_string(conn.query_int64("SELECT COUNT(1) FROM memory_connections"));
  }
  std::int64_t version() { return conn.query_int64("SELECT version FROM memory_compound WHERE id = 1"); }
};

// Names that sort in the order they were made, as the sync visits them.
std::string name(int n) { return (n < 10 ? "a0" : "a") + std::to_string(n); }

TEST(MemorySync, TheSummaryRowMatchesTheTablesAfterASync) {
  struct Case {
    const char* name;
    int assets;
    bool stale_summary;  // the row disagrees with the tables before the sync
    bool cross_links;    // links between assets that the rebuild removes
    bool inside_caller_transaction;
  };
  for (const auto& c : {Case{"one asset", 1, false, false, false},
                        Case{"more assets than one commit takes", 70, false, false, false},
                        Case{"a stale row is put right", 40, true, false, false},
                        Case{"links between assets", 40, false, true, false},
                        Case{"inside a caller's transaction", 40, true, true, true}}) {
    SCOPED_TRACE(c.name);
    Library lib;
    for (int a = 0; a < c.assets; ++a) lib.add_talk(name(a), 3 + a % 5);
    lib.add_talk("gone", 4);
    memory::sync_library(lib.conn);
    if (c.cross_links) {
      for (int a = 0; a + 1 < c.assets; a += 3) lib.link_across(name(a), name(a + 1));
      lib.link_across(name(c.assets - 1), name(0));
      lib.link_across("gone", name(0));
    }
    if (c.stale_summary) lib.conn.exec("UPDATE memory_compound SET event_count = 3, connection_count = 99999");
    // The memory of an asset whose row is gone stays in the tables, so in the totals too.
    lib.conn.exec("PRAGMA foreign_keys=OFF");
    lib.conn.exec("DELETE FROM assets WHERE id = 'gone'");
    lib.conn.exec("PRAGMA foreign_keys=ON");
    const auto version = lib.version();
    const auto cache = lib.conn.query_int64("PRAGMA cache_size");

    if (c.inside_caller_transaction) {
      db::Transaction tx(lib.conn);
      memory::sync_library(lib.conn);
      tx.commit();
    } else {
      memory::sync_library(lib.conn);
    }
    EXPECT_EQ(lib.summary(), lib.tables() + "," + std::to_string(version + c.assets));
    EXPECT_FALSE(lib.conn.in_transaction());
    EXPECT_EQ(lib.conn.query_int64("PRAGMA cache_size"), cache);
  }
}

TEST(MemorySync, AFailingAssetLeavesTheTotalsOfTheAssetsBeforeIt) {
  Library lib;
  for (int a = 0; a < 40; ++a) lib.add_talk(name(a), 4);
  memory::sync_library(lib.conn);
  // The asset after the first commit's worth changes, then refuses its records.
  db::insert_segment(lib.conn, "extra", "a35", 90000, 91000, "utterance", "A line added later on.", "spk-1");
  lib.conn.exec("DELETE FROM memory_events WHERE asset_id IN ('a02', 'a34')");
  lib.conn.exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON index_record_meta WHEN NEW.asset_uuid = 'a35' "
      "BEGIN SELECT RAISE(ABORT, 'records refused'); END");
  const auto version = lib.version();

  lib.conn.exec("PRAGMA cache_size = -3000");
  EXPECT_THROW(memory::sync_library(lib.conn), Error);
  EXPECT_FALSE(lib.conn.in_transaction());
  EXPECT_EQ(lib.conn.query_int64("PRAGMA cache_size"), -3000);
  EXPECT_EQ(lib.summary(), lib.tables() + "," + std::to_string(version + 35));
  EXPECT_GT(lib.conn.query_int64("SELECT COUNT(1) FROM memory_events WHERE asset_id = 'a34'"), 0);
  EXPECT_EQ(lib.conn.query_int64("SELECT COUNT(1) FROM memory_events WHERE segment_id = 'extra'"), 0);
}

}  // namespace memory_sync_test
}  // namespace orvix
