// The task queue on a real library file: the claim and its guards, the
// re-queueing of work that waited for models, speech readiness and the
// free-disk guard.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "library_fixture.hpp"
#include "model_catalog.hpp"
#include "runtime/notify.hpp"
#include "tasks.hpp"

namespace orvix {
namespace task_queue_test {

using json = nlohmann::json;
using testing::EnvGuard;

// The "taskProgress" payloads published while alive.
struct ProgressEvents : testing::EventRecorder {
  ProgressEvents() : EventRecorder("taskProgress") {}
  std::vector<json> events() { return payloads(); }
};

// Each test gets its own library file and unset data directory, but the flags it drives (HOLD,
// MODELS_CHANGED, stderr_events) belong to the whole process. Tests put rows in with add_task,
// call the tasks functions on lib.conn directly, then read the result back as text with task().
class Queue : public ::testing::Test {
 protected:
  Queue() { runtime::notify::stderr_events.store(false); }
  // Both flags outlive the fixture, so they are cleared here even when a failed ASSERT leaves a
  // test early. A HOLD left set would make every claim of the next test come back empty.
  ~Queue() override {
    tasks::HOLD.store(false);
    model_catalog::MODELS_CHANGED.store(false);
  }
  // Both timestamps are bound from the one created_at value, and started_at is not written.
  // Nothing here requires the asset to exist, which lets a test insert a task for an asset id that
  // has no row.
  void add_task(const std::string& id, const std::string& kind, std::optional<std::string> asset_id,
                const std::string& created_at = "2026-01-01 00:00:00", const std::string& status = "queued",
                const std::string& message = "queued for analysis pipeline") {
    lib.conn.execute(
        "INSERT INTO tasks (id, kind, status, progress, message, asset_id, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, 0, ?4, ?5, ?6, ?6)",
        id, kind, status, message, asset_id, created_at);
  }
  // The column name is spliced into the SQL because a placeholder can only stand for a value.
  // Results come back as text, so numbers are compared as strings such as "0.05" and a NULL reads
  // as "<null>".
  std::string task(const std::string& id, const std::string& column) {
    return lib.text("SELECT " + column + " FROM tasks WHERE id = ?1", id);
  }
  testing::Library lib;
  EnvGuard no_data_dir{"ORVIX_DATA_DIR", std::nullopt};
};

// The same row is tried under HOLD and again after it is released: the held claim must leave it
// queued, not fail it or use it up.
TEST_F(Queue, EmptyOrHeldQueueClaimsNothing) {
  ProgressEvents events;
  EXPECT_EQ(tasks::claim_next(lib.conn), std::nullopt);
  lib.add_asset("a1", "a1.m4a");
  add_task("t1", "analyze", "a1");
  tasks::HOLD.store(true);
  EXPECT_EQ(tasks::claim_next(lib.conn), std::nullopt);
  EXPECT_EQ(task("t1", "status"), "queued");
  tasks::HOLD.store(false);
  EXPECT_TRUE(tasks::claim_next(lib.conn).has_value());
  // Three claims were made while the recorder lived, and only the last one took a task, so the
  // empty and the held claim must have published nothing.
  EXPECT_EQ(events.events().size(), 1u);
}

// A row that cannot run is settled inside claim_next, which then returns nothing because no other
// row is queued. Each round makes a fresh recorder, so the count of one event belongs to that
// claim alone.
TEST_F(Queue, RowsThatCannotRunAreFailedWithOneEvent) {
  lib.add_asset("a1", "a1.m4a");
  struct Case {
    std::string kind;
    std::optional<std::string> asset_id;
    std::string message;
  } cases[] = {{"other", "a1", "unknown task kind"},
               {"analyze", std::nullopt, "analyze task missing asset_id"},
               {"analyze", "deleted", "asset not found"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    add_task("t-" + c.message, c.kind, c.asset_id);
    ProgressEvents events;
    EXPECT_EQ(tasks::claim_next(lib.conn), std::nullopt);
    EXPECT_EQ(task("t-" + c.message, "status"), "failed");
    EXPECT_EQ(task("t-" + c.message, "message"), c.message);
    auto seen = events.events();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["status"], "failed");
    EXPECT_EQ(seen[0]["progress"], 0.0);
    EXPECT_EQ(seen[0]["message"], c.message);
    EXPECT_EQ(seen[0]["taskId"], "t-" + c.message);
  }
  // a1 is the asset of the "unknown task kind" case. Failing its task must leave the asset's own
  // status as it was.
  EXPECT_EQ(lib.status("a1"), "ready");
}

// The claim finishes a document task on the spot: it returns nothing, writes progress 1.0 and,
// unlike the failing rows above, publishes no event.
TEST_F(Queue, DocumentTaskCompletesWithoutTouchingTheAsset) {
  lib.add_asset("d1", "notes.pdf");
  // searchable_at gets a value so that a wrongly run start would show, since starting a media task
  // clears that column.
  lib.conn.execute("UPDATE assets SET kind = 'document', searchable_at = '2026-01-01 00:00:00' WHERE id = 'd1'");
  add_task("t1", "analyze", "d1");
  ProgressEvents events;
  EXPECT_EQ(tasks::claim_next(lib.conn), std::nullopt);
  EXPECT_EQ(task("t1", "status"), "completed");
  EXPECT_EQ(task("t1", "progress"), "1.0");
  EXPECT_EQ(task("t1", "message"), "no media pipeline for documents");
  EXPECT_TRUE(events.events().empty());
  EXPECT_EQ(lib.status("d1"), "ready");
  EXPECT_EQ(lib.text("SELECT searchable_at FROM assets WHERE id = ?1", "d1"), "2026-01-01 00:00:00");
  EXPECT_EQ(lib.text("SELECT COUNT(1) FROM task_graph_meta WHERE task_id = ?1", "t1"), "0");
}

// The rows go in out of order, t2 before t1, so the result shows that created_at decides and not
// insertion order. The "done" row is older than both but is passed over because it is not queued.
TEST_F(Queue, ClaimStartsTheOldestQueuedTask) {
  auto path = lib.add_asset("a1", "talk.m4a");
  lib.add_asset("a2", "later.m4a");
  lib.conn.execute(
      "UPDATE assets SET searchable_at = 'x', visual_at = 'y', deep_at = 'z' WHERE id = 'a1'");
  add_task("t2", "analyze", "a2", "2026-01-02 00:00:00");
  add_task("t1", "analyze", "a1", "2026-01-01 00:00:00");
  add_task("done", "analyze", "a1", "2025-01-01 00:00:00", "completed");
  ProgressEvents events;
  auto claimed = tasks::claim_next(lib.conn);
  ASSERT_TRUE(claimed.has_value());
  EXPECT_EQ(*claimed, (tasks::ClaimedTask{"t1", "a1", path, "audio"}));
  EXPECT_EQ(task("t1", "status"), "running");
  EXPECT_EQ(task("t1", "progress"), "0.05");
  EXPECT_EQ(task("t1", "message"), "pipeline start");
  EXPECT_NE(task("t1", "started_at"), "<null>");
  EXPECT_EQ(task("t2", "status"), "queued");
  EXPECT_EQ(lib.status("a1"), "processing");
  // COALESCE yields its first non-NULL argument, so 'cleared' comes back only if all three
  // timestamps, set to x, y and z above, are NULL now.
  EXPECT_EQ(lib.text("SELECT COALESCE(searchable_at, visual_at, deep_at, 'cleared') FROM assets WHERE id = ?1", "a1"),
            "cleared");
  EXPECT_EQ(lib.text("SELECT step || ' ' || pipeline_version FROM task_graph_meta WHERE task_id = ?1", "t1"),
            "start v5-keyframes-ocr");
  auto seen = events.events();
  ASSERT_EQ(seen.size(), 1u);
  // The payload is compared as a whole object, so an added or missing key fails the test as much
  // as a wrong value does.
  EXPECT_EQ(seen[0], (json{{"taskId", "t1"}, {"progress", 0.05}, {"message", "pipeline start"},
                           {"stage", "pipeline start"}, {"status", "running"}, {"assetId", "a1"},
                           {"fileName", "talk.m4a"}}));
  {
    // OPEN_STAGES is shared state and is read under its own mutex. The enclosing block lets the
    // lock go before fail_task is called below.
    std::lock_guard lock(tasks::OPEN_STAGES.mutex);
    auto it = tasks::OPEN_STAGES.by_task.find("t1");
    ASSERT_NE(it, tasks::OPEN_STAGES.by_task.end());
    EXPECT_EQ(it->second.stage, "pipeline start");
    EXPECT_EQ(it->second.asset_id, "a1");
  }
  tasks::fail_task(lib.conn, "t1", "test over");
}

// Speech recognition counts as ready through the whisper.cpp route when its
// program and model files exist.
class ReadyWhisper {
 public:
  // The variables point at the two files only while this object lives, so a test has to keep it as
  // a local for as long as it makes claims.
  explicit ReadyWhisper(const testing::TempDir& dir)
      : bin_("ORVIX_WHISPER_BIN", dir.file("whisper-cli")), model_("ORVIX_WHISPER_MODEL", dir.file("ggml.bin")) {
    testing::write_text(dir.file("whisper-cli"), "");
    testing::write_text(dir.file("ggml.bin"), "");
  }

 private:
  // Unset, because the value "off" would switch recognition off even with both files present.
  EnvGuard asr_{"ORVIX_ASR", std::nullopt};
  EnvGuard bin_;
  EnvGuard model_;
};

// With MODELS_CHANGED set, a single claim_next call queues the waiting asset, clears the flag and
// claims the new task. The later rounds check that neither a cleared flag nor a running task leads
// to a second row.
TEST_F(Queue, ModelInstallRequeuesWaitingRecordingsOnce) {
  EnvGuard data_dir("ORVIX_DATA_DIR", lib.data);
  ReadyWhisper whisper(lib.dir);
  lib.add_asset("rec", "rec.m4a", true, "vad_ready");
  auto count = [&] { return lib.text("SELECT COUNT(1) FROM tasks WHERE asset_id = ?1", "rec"); };

  EXPECT_EQ(tasks::claim_next(lib.conn), std::nullopt);  // flag not set: nothing queued
  EXPECT_EQ(count(), "0");

  model_catalog::MODELS_CHANGED.store(true, std::memory_order_release);
  auto claimed = tasks::claim_next(lib.conn);
  ASSERT_TRUE(claimed.has_value());
  EXPECT_EQ(claimed->asset_id, "rec");
  EXPECT_EQ(count(), "1");
  EXPECT_FALSE(model_catalog::MODELS_CHANGED.load());
  EXPECT_EQ(tasks::claim_next(lib.conn), std::nullopt);
  EXPECT_EQ(count(), "1");

  // Another install while the task runs adds no second task.
  lib.conn.execute("UPDATE assets SET status = 'vad_ready' WHERE id = 'rec'");
  // The asset is back in its waiting status and the flag is set again, so the running task is the
  // one thing left that keeps a second row from being added.
  model_catalog::MODELS_CHANGED.store(true, std::memory_order_release);
  EXPECT_EQ(tasks::claim_next(lib.conn), std::nullopt);
  EXPECT_EQ(count(), "1");
  tasks::fail_task(lib.conn, claimed->task_id, "test over");
}

// An audio or video asset in vad_ready is queued unless a task is live or its last outcome is
// final. The message settles that, not the status alone: "asr failed" is a completed task that is
// tried again, while "no speech recognised" is completed and left. The four expected are plain,
// video, asr-failed and failed.
TEST_F(Queue, PendingAnalysisSkipsLiveTasksAndSettledOutcomes) {
  ReadyWhisper whisper(lib.dir);
  struct Case {
    std::string id;
    std::string kind;
    std::optional<std::pair<std::string, std::string>> task;  // status, message
    bool queued;
  } cases[] = {
      {"plain", "audio", std::nullopt, true},
      {"video", "video", std::nullopt, true},
      {"picture", "image", std::nullopt, false},
      {"queued", "audio", std::pair{"queued", "x"}, false},
      {"running", "audio", std::pair{"running", "x"}, false},
      {"silent", "audio", std::pair{"completed", "vad_ready — no speech recognised"}, false},
      {"foreign", "audio", std::pair{"completed", "speech language not supported (fr)"}, false},
      {"asr-failed", "audio", std::pair{"completed", "vad_ready — asr failed"}, true},
      {"failed", "audio", std::pair{"failed", "boom"}, true},
  };
  for (const auto& c : cases) {
    lib.add_asset(c.id, c.id + ".m4a", false, "vad_ready");
    lib.conn.execute("UPDATE assets SET kind = ?1 WHERE id = ?2", c.kind, c.id);
    if (c.task) add_task("t-" + c.id, "analyze", c.id, "2026-01-01 00:00:00", c.task->first, c.task->second);
  }
  lib.add_asset("pending", "pending.m4a", false, "pending");
  EXPECT_EQ(tasks::queue_pending_analysis(lib.conn, lib.data), 4u);
  for (const auto& c : cases) {
    // The message filter matters for the "queued" case: its seeded row is also queued but carries
    // the message "x", so it is not counted and the expected 0 means that no row was added.
    auto queued = lib.text(
        "SELECT COUNT(1) FROM tasks WHERE asset_id = ?1 AND status = 'queued' "
        "AND message = 'queued for analysis pipeline' AND kind = 'analyze' AND progress = 0",
        c.id);
    EXPECT_EQ(queued, c.queued ? "1" : "0") << c.id;
    EXPECT_EQ(lib.status(c.id), "vad_ready");
  }
  // New ids are version 4 UUIDs in text form: 36 characters with the version digit at index 14,
  // after 8 digits, a dash, 4 digits and a dash.
  auto id = lib.text("SELECT id FROM tasks WHERE asset_id = ?1", "plain");
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  // Nothing is queued while recognition cannot run.
  lib.conn.execute("DELETE FROM tasks");
  // With the tasks deleted nothing else holds the audio and video assets back, so the 0 is due to
  // the setting. This guard overlays the one in ReadyWhisper and is undone before it.
  EnvGuard off("ORVIX_ASR", "off");
  EXPECT_EQ(tasks::queue_pending_analysis(lib.conn, lib.data), 0u);
}

TEST_F(Queue, SpeechReadinessFollowsTheRoutes) {
  auto& dir = lib.dir;
  testing::write_text(dir.file("bin"), "");
  testing::write_text(dir.file("model"), "");
  testing::write_text(dir.file("libonnxruntime.so"), "");
  std::string models = dir.file("asr");
  std::filesystem::create_directories(models + "/sensevoice");
  struct Case {
    const char* name;
    std::optional<std::string> asr, bin, model, ort;
    bool sensevoice;
    bool ready;
  } cases[] = {
      {"whisper program and model", std::nullopt, dir.file("bin"), dir.file("model"), std::nullopt, false, true},
      {"asr switched off", "off", dir.file("bin"), dir.file("model"), std::nullopt, false, false},
      {"program missing", std::nullopt, dir.file("nowhere"), dir.file("model"), std::nullopt, false, false},
      {"on-device model and runtime", std::nullopt, dir.file("nowhere"), dir.file("model"), dir.file("libonnxruntime.so"),
       true, true},
      {"on-device model, no runtime file", std::nullopt, dir.file("nowhere"), dir.file("model"), dir.file("none.so"),
       true, false},
      {"runtime without model", std::nullopt, dir.file("nowhere"), dir.file("model"), dir.file("libonnxruntime.so"),
       false, false},
  };
  // The search path is the temporary directory and the Python path names a file that does not
  // exist, so programs installed on the machine cannot change the outcome.
  EnvGuard path("PATH", dir.path());
  EnvGuard models_dir("ORVIX_ASR_ONNX_DIR", models);
  EnvGuard python("ORVIX_PYTHON", dir.file("no-python"));
  EnvGuard ort2("ORVIX_ORT_DYLIB", std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvGuard asr("ORVIX_ASR", c.asr);
    EnvGuard bin("ORVIX_WHISPER_BIN", c.bin);
    EnvGuard model("ORVIX_WHISPER_MODEL", c.model);
    EnvGuard ort("ORT_DYLIB_PATH", c.ort);
    // The cases share one model directory, so each round writes or removes both files to match its
    // row. Removing a file that is not there is no error.
    for (const char* file : {"sensevoice/model.int8.onnx", "sensevoice/tokens.txt"}) {
      if (c.sensevoice) {
        testing::write_text(models + "/" + file, "");
      } else {
        std::filesystem::remove(models + "/" + file);
      }
    }
    EXPECT_EQ(tasks::asr_ready(lib.data), c.ready);
  }
}

// Space is low when free is less than the floor: "+5" is low with 4 bytes free but not with 5, and
// a floor of 0 is never undercut. Text that is not a plain unsigned number, such as "-5", " 5" or
// "abc", falls back to 1 GiB.
TEST(DiskGuard, FloorFromTheSettingAgainstTheMeasurement) {
  constexpr std::uint64_t kGiB = 1073741824;
  EnvGuard data_dir("ORVIX_DATA_DIR", "/data");
  struct Case {
    std::optional<std::string> floor;
    std::uint64_t free;
    bool low;
  } cases[] = {
      {"18446744073709551615", 5'000'000'000'000, true},
      {"0", 0, false},
      {"abc", kGiB - 1, true},
      {"abc", kGiB, false},
      {std::nullopt, kGiB - 1, true},
      {"", kGiB - 1, true},
      {"-5", kGiB - 1, true},
      {" 5", kGiB - 1, true},
      {"+5", 4, true},
      {"+5", 5, false},
      {"99999999999999999999", kGiB - 1, true},  // overflow: the default
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.floor.value_or("(unset)") + " free " + std::to_string(c.free));
    EnvGuard floor("ORVIX_MIN_FREE_BYTES", c.floor);
    std::vector<std::string> measured;
    // A new guard for each case, because a guard keeps its last measurement and would answer the
    // next case from it.
    tasks::DiskGuard guard(
        [&](const std::string& path) {
          measured.push_back(path);
          return std::optional(c.free);
        },
        std::chrono::steady_clock::now);
    auto low = guard.check();
    EXPECT_EQ(low.has_value(), c.low);
    if (low) {
      EXPECT_EQ(*low, c.free);
    }
    EXPECT_EQ(measured, std::vector<std::string>{"/data"});
  }
}

TEST(DiskGuard, MeasuresAtMostEveryTenSeconds) {
  EnvGuard data_dir("ORVIX_DATA_DIR", "/data");
  EnvGuard floor("ORVIX_MIN_FREE_BYTES", "100");
  // The clock is a variable the test moves by hand, captured by reference like free, so the
  // interval is checked without waiting.
  auto now = std::chrono::steady_clock::time_point{};
  int measurements = 0;
  std::optional<std::uint64_t> free = 10;
  tasks::DiskGuard guard(
      [&](const std::string&) {
        ++measurements;
        return free;
      },
      [&] { return now; });
  EXPECT_EQ(guard.check(), 10u);
  free = 1000;
  now += std::chrono::milliseconds(9999);
  EXPECT_EQ(guard.check(), 10u);  // cached
  EXPECT_EQ(measurements, 1);
  // 9999 ms plus 1 ms makes exactly ten seconds, which is already enough for a new measurement. It
  // finds 1000 free against a floor of 100, so the answer turns to not low.
  now += std::chrono::milliseconds(1);
  EXPECT_EQ(guard.check(), std::nullopt);
  EXPECT_EQ(measurements, 2);
  // A volume that cannot be measured is not low.
  free = std::nullopt;
  now += std::chrono::seconds(10);
  EXPECT_EQ(guard.check(), std::nullopt);
  EXPECT_EQ(measurements, 3);
}

TEST(DiskGuard, NoDataDirectoryIsNotLowAndMeasuresNothing) {
  EnvGuard data_dir("ORVIX_DATA_DIR", std::nullopt);
  // With the largest 64-bit floor, the 1 byte the lambda reports would count as low, so an empty
  // answer can only come from not measuring.
  EnvGuard floor("ORVIX_MIN_FREE_BYTES", "18446744073709551615");
  int measurements = 0;
  tasks::DiskGuard guard(
      [&](const std::string&) {
        ++measurements;
        return std::optional<std::uint64_t>(1);
      },
      std::chrono::steady_clock::now);
  EXPECT_EQ(guard.check(), std::nullopt);
  EXPECT_EQ(measurements, 0);
}

}  // namespace task_queue_test
}  // namespace orvix
