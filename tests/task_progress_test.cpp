// Task progress on a real library file: stage names, stage timings in
// `stage_metrics`, the "taskProgress" payload and `task_graph_meta`.
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "library_fixture.hpp"
#include "runtime/notify.hpp"
#include "tasks.hpp"

namespace orvix {
namespace task_progress_test {

using json = nlohmann::json;

// Drives the task progress functions directly on a library and checks what they leave in three
// places: the database rows, the open stage held in memory and the published events.
// `set_progress` names the stage from the message, writes a metrics row for the previous stage
// when the name changes, updates the task and publishes an event. The open stages belong to the
// process and are keyed by task id, so a test that leaves one open must close it with
// `record_stage` and no stage, or by failing the task.
class Progress : public ::testing::Test {
 protected:
  Progress() {
    // This flag belongs to the whole process and is not set back. The recorder receives the events
    // regardless.
    runtime::notify::stderr_events.store(false);
    lib.add_asset("a1", "talk.m4a");
    add_task("t1", "a1");
  }
  // Inserts the row directly, so it publishes no event and opens no stage, and the counts in the
  // tests start from zero. An empty `asset_id` is stored as NULL.
  void add_task(const std::string& id, const std::optional<std::string>& asset_id) {
    lib.conn.execute(
        "INSERT INTO tasks (id, kind, status, progress, message, asset_id, created_at, updated_at) "
        "VALUES (?1, 'analyze', 'running', 0, 'x', ?2, datetime('now'), datetime('now'))",
        id, asset_id);
  }
  std::vector<json> events() { return recorder_.payloads(); }
  // (stage, asset id) of the task's metrics rows in the order written.
  std::vector<std::string> metrics(const std::string& task_id) {
    std::vector<std::string> rows;
    // COALESCE is needed because joining text with NULL gives NULL in SQL, which would lose the
    // stage name as well. Ordering by id gives the order in which the stages were closed.
    auto stmt = lib.conn.prepare(
        "SELECT stage || '|' || COALESCE(asset_id, '<null>') FROM stage_metrics WHERE task_id = ?1 ORDER BY id");
    stmt.bind(1, task_id);
    while (stmt.step()) rows.push_back(stmt.column_text(0));
    return rows;
  }
  // Looks into the shared map under its own mutex and returns a copy of the name; nothing means
  // that the task has no open stage.
  std::optional<std::string> open_stage(const std::string& task_id) {
    std::lock_guard lock(tasks::OPEN_STAGES.mutex);
    auto it = tasks::OPEN_STAGES.by_task.find(task_id);
    if (it == tasks::OPEN_STAGES.by_task.end()) return std::nullopt;
    return it->second.stage;
  }
  testing::Library lib;

 private:
  testing::EventRecorder recorder_{"taskProgress"};
};

// The rule the cases spell out: cut at a dash with spaces around it, then cut at the first colon
// if an ASCII digit follows it, then trim. "vad: 12 segments" gives "vad", while "deep: topics"
// has no digit and stays whole.
TEST(StageName, LeadingPartOfTheMessage) {
  struct Case {
    const char* message;
    const char* stage;
  } cases[] = {
      {"vad: 12 segments", "vad"},
      {"image probed — 3 keyframe(s), 2 ocr line(s)", "image probed"},
      {"video-only — 4 keyframe(s)", "video-only"},
      {"shots: camera tags", "shots: camera tags"},
      {"vlm: describing scenes", "vlm: describing scenes"},
      {"deep: topics", "deep: topics"},
      {"pipeline start", "pipeline start"},
      {"  asr : chunk 3 of 9  ", "asr"},
      {"a: b: 2", "a"},                         // only the first colon counts
      {"asr: done — 12 lines", "asr: done"},    // the digits after the dash are cut first
      {"probe—3", "probe—3"},                   // a dash without spaces is no separator
      {"note: ４ full-width", "note: ４ full-width"},  // ASCII digits only
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(tasks::stage_name(c.message), c.stage) << c.message;
}

TEST_F(Progress, StagesAreTimedAndClosedByFailure) {
  // Four updates but three stages: both "vad" messages shorten to the same name, so the second
  // goes on with the open stage.
  for (const char* message : {"probing", "vad: 10 segments", "vad: 12 segments", "asr"}) {
    tasks::set_progress(lib.conn, "t1", message, 0.5);
  }
  // A row is written when its stage ends, so "asr", still running, is not there yet.
  EXPECT_EQ(metrics("t1"), (std::vector<std::string>{"probing|a1", "vad|a1"}));
  EXPECT_EQ(open_stage("t1"), "asr");
  EXPECT_EQ(lib.text("SELECT message FROM tasks WHERE id = ?1", "t1"), "asr");

  // Failing the task closes "asr" too, which adds the third row and empties the open stage.
  tasks::fail_task(lib.conn, "t1", "asr failed: no model");
  EXPECT_EQ(metrics("t1"), (std::vector<std::string>{"probing|a1", "vad|a1", "asr|a1"}));
  EXPECT_EQ(open_stage("t1"), std::nullopt);
  EXPECT_EQ(lib.text("SELECT status || ' ' || message FROM tasks WHERE id = ?1", "t1"), "failed asr failed: no model");

  auto seen = events();
  // Four updates and one failure. The test must stop on another count, since elements 1 and 4 are
  // read below.
  ASSERT_EQ(seen.size(), 5u);
  for (const auto& event : seen) {
    // The event's "stage" is the whole message, for example "vad: 10 segments", not the short name
    // used for the metrics.
    EXPECT_EQ(event["stage"], event["message"]);
    EXPECT_EQ(event.size(), 7u);
  }
  EXPECT_EQ(seen[1]["message"], "vad: 10 segments");
  // The failure reports progress 0.0 although the last update said 0.5. These are also the seven
  // fields counted above.
  EXPECT_EQ(seen[4], (json{{"taskId", "t1"}, {"progress", 0.0}, {"message", "asr failed: no model"},
                           {"stage", "asr failed: no model"}, {"status", "failed"}, {"assetId", "a1"},
                           {"fileName", "talk.m4a"}}));

  // The whole text must match, so the three digits of milliseconds are required and a zone suffix
  // would fail.
  std::regex millis(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3})");
  auto stmt = lib.conn.prepare("SELECT started_at, ms FROM stage_metrics");
  while (stmt.step()) {
    EXPECT_TRUE(std::regex_match(stmt.column_text(0), millis)) << stmt.column_text(0);
    EXPECT_GE(stmt.column_int64(1), 0);
  }
  // The start is the wall clock in UTC: the same day as the database's clock.
  EXPECT_EQ(lib.text("SELECT substr(started_at, 1, 10) = date('now') FROM stage_metrics WHERE stage = ?1", "vad"), "1");
}

TEST_F(Progress, StagesWithoutDigitsAfterTheColonAreSeparate) {
  tasks::set_progress(lib.conn, "t1", "deep: topics", 0.87);
  tasks::set_progress(lib.conn, "t1", "deep: chapters", 0.9);
  // Passing no stage closes the last one without opening another; without it "deep: chapters"
  // would have no row.
  tasks::record_stage(lib.conn, "t1", std::nullopt);
  EXPECT_EQ(metrics("t1"), (std::vector<std::string>{"deep: topics|a1", "deep: chapters|a1"}));
}

TEST_F(Progress, EventPayloadEdgeValues) {
  add_task("orphan", std::nullopt);
  // JSON has no NaN or infinity. The payload holds null already, as the comparison of `seen[1]`
  // with nullptr shows, so this is not left to the dump.
  tasks::emit_task_progress(lib.conn, "orphan", "probing", "running", std::nan(""));
  // No task row has this id, yet the event is still published, with a null asset.
  tasks::emit_task_progress(lib.conn, "gone", "probing", "cancelled", std::numeric_limits<double>::infinity());
  // Removes the asset but not the task, so the id can still be read from the task row while the
  // file name has no source.
  lib.conn.execute("DELETE FROM assets WHERE id = 'a1'");
  tasks::emit_task_progress(lib.conn, "t1", "done", "completed", 1.0);
  auto seen = events();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].dump(),
            R"({"assetId":null,"fileName":null,"message":"probing","progress":null,"stage":"probing","status":"running","taskId":"orphan"})");
  EXPECT_EQ(seen[1]["assetId"], nullptr);
  EXPECT_EQ(seen[1]["progress"], nullptr);
  EXPECT_EQ(seen[2]["assetId"], "a1");  // the task row still names it
  EXPECT_EQ(seen[2]["fileName"], nullptr);
}

TEST_F(Progress, FailedUpdateThrowsAndPublishesNothing) {
  tasks::set_progress(lib.conn, "t1", "probing", 0.1);
  // Makes SQLite refuse writes on this connection, which fails the update without damaging the
  // library. It is switched off again before the checks.
  lib.conn.exec("PRAGMA query_only = 1");
  EXPECT_THROW(tasks::set_progress(lib.conn, "t1", "vad: 3 segments", 0.2), Error);
  lib.conn.exec("PRAGMA query_only = 0");
  // The one event is from the first update; the failed one threw before it could publish.
  EXPECT_EQ(events().size(), 1u);
  // The stage bookkeeping happened before the update: "vad" is open now.
  EXPECT_EQ(open_stage("t1"), "vad");
  // Closes "vad" in the shared map, because the other tests use the id "t1" as well and would find
  // it open.
  tasks::record_stage(lib.conn, "t1", std::nullopt);
}

TEST_F(Progress, GraphMetaKeepsOneRowPerTask) {
  // Five steps for one task leave a single row holding the last step, "done": a later write
  // replaces the earlier one.
  for (const char* step : {"start", "probe", "vad", "asr", "done"}) tasks::write_graph_meta(lib.conn, "t1", step);
  // A second task shows that the replacement goes by task id: its row must stand beside that of
  // "t1". It has no row in `tasks`, and none is needed.
  tasks::write_graph_meta(lib.conn, "t2", "start");
  EXPECT_EQ(lib.text("SELECT COUNT(1) FROM task_graph_meta WHERE task_id = ?1", "t1"), "1");
  EXPECT_EQ(lib.text("SELECT step || ' ' || pipeline_version FROM task_graph_meta WHERE task_id = ?1", "t1"),
            "done v5-keyframes-ocr");
  EXPECT_EQ(lib.text("SELECT COUNT(1) FROM task_graph_meta WHERE task_id != ?1", "t1"), "1");
}

}  // namespace task_progress_test
}  // namespace orvix
