// The pipeline worker threads and the post lane in the real engine, over its
// standard streams and its socket, on generated media.
//
// A task's running span, as these tests read it: from its "pipeline start"
// event (written when a worker claims it) to its last event (status
// "completed", "failed" or "cancelled"), both taken from the one stream the
// engine writes its events to, so that the order of two spans is the order
// of those lines. With ORVIX_LANES off the whole span is spent on the worker
// that claimed the task; otherwise its post stages run on the post lane
// while that worker may already hold the next task. A held probe (the ffprobe stand-in waits on a FIFO until
// the test releases it) keeps a task inside its span for as long as a test
// needs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <set>
#include <cstdio>
#include <tuple>
#include <map>

#include "db/open.hpp"
#include "db/sqlite.hpp"
#include "engine_client.hpp"
#include "support.hpp"

namespace orvix {
namespace pipeline_workers_test {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using testing::EnvList;

// Every ffprobe run waits until `release`.
class HeldProbe {
 public:
  explicit HeldProbe(const testing::TempDir& dir) : fifo_(dir.file("probe.fifo")) {
    if (::mkfifo(fifo_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + fifo_);
  }
  ~HeldProbe() {
    if (writer_ >= 0) ::close(writer_);
  }
  HeldProbe(const HeldProbe&) = delete;
  HeldProbe& operator=(const HeldProbe&) = delete;

  EnvList env() const {
    return {{"ORVIX_FFPROBE", std::string(ORVIX_SOURCE_DIR) + "/tests/doubles/ffprobe"},
            {"FAKE_FFMPEG_HOLD", fifo_},
            {"FAKE_FFMPEG_HOLD_TOOL", "ffprobe"}};
  }
  // From now on every run goes through at once.
  void release() {
    if (writer_ < 0) writer_ = ::open(fifo_.c_str(), O_RDWR | O_CLOEXEC);
  }

 private:
  std::string fifo_;
  int writer_ = -1;
};

EnvList joined(EnvList a, const EnvList& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A data directory and a media folder of generated files.
struct Library {
  testing::TempDir dir;
  std::string data = dir.file("data");
  std::string media = dir.file("media");

  Library() {
    fs::create_directories(media);
    fs::create_directories(data);
  }
  std::string picture(const std::string& name) {
    auto path = media + "/" + name;
    testing::make_picture(path, 320, 240);
    return path;
  }
  std::string tone_video(const std::string& name) {
    auto path = media + "/" + name;
    testing::make_tone_video(path, 3);
    return path;
  }
  db::Connection open() { return db::open(data + "/library.db"); }
  std::string text(const std::string& sql, const std::string& arg) {
    auto conn = open();
    return conn.query_text(sql, arg).value_or("<null>");
  }
};

struct Imported {
  std::string asset;
  std::string task;
};

template <typename Engine>
Imported import(Engine& engine, const std::string& path) {
  json reply = engine.call("library.importPaths", {{"paths", {path}}});
  const json& entry = reply.at("imported").at(0);
  return {entry.at("id").get<std::string>(), entry.at("taskId").get<std::string>()};
}

bool is_end(const json& progress) {
  auto status = progress.value("status", "");
  return status == "completed" || status == "failed" || status == "cancelled";
}

// The stdio engine's "taskProgress" lines of one task as (line index, payload).
std::vector<std::pair<std::size_t, json>> progress_of(testing::StdioEngine& engine, const std::string& task) {
  std::vector<std::pair<std::size_t, json>> out;
  auto lines = engine.log().lines();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto payload = testing::event_payload(lines[i], "taskProgress");
    if (payload && payload->value("taskId", "") == task) out.emplace_back(i, *payload);
  }
  return out;
}

// Waits for the task's last event; its line index.
std::optional<std::size_t> wait_end(testing::StdioEngine& engine, const std::string& task,
                                    std::chrono::milliseconds limit = 60s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto seen = engine.log().lines().size();
    for (const auto& [index, payload] : progress_of(engine, task)) {
      if (is_end(payload)) return index;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || engine.log().ended()) return std::nullopt;
    engine.log().wait_for("\"taskProgress\"", left, seen);
  }
}

// Waits until the task has published a progress message of that text.
bool wait_message(testing::StdioEngine& engine, const std::string& task, const std::string& message) {
  auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    const auto seen = engine.log().lines().size();
    for (const auto& [index, payload] : progress_of(engine, task)) {
      if (payload.value("message", "") == message) return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || engine.log().ended()) return false;
    engine.log().wait_for("\"taskProgress\"", left, seen);
  }
}

// [first line, last line] of the task's running span.
std::pair<std::size_t, std::size_t> span_of(testing::StdioEngine& engine, const std::string& task) {
  std::optional<std::size_t> start;
  std::size_t end = 0;
  for (const auto& [index, payload] : progress_of(engine, task)) {
    if (payload.value("message", "") == "pipeline start" && !start) start = index;
    if (is_end(payload)) end = index;
  }
  EXPECT_TRUE(start) << "task " << task << " never started";
  return {start.value_or(0), end};
}

// Milliseconds since the epoch of a UTC time written "YYYY-MM-DD?HH:MM:SS[.fff...]".
std::int64_t utc_ms(const std::string& text) {
  std::tm tm{};
  int millis = 0;
  EXPECT_GE(std::sscanf(text.c_str(), "%d-%d-%d%*c%d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                        &tm.tm_min, &tm.tm_sec),
            6)
      << text;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  if (auto dot = text.find('.'); dot != std::string::npos) {
    std::string digits = text.substr(dot + 1, 3);
    millis = std::stoi(digits);
  }
  return static_cast<std::int64_t>(::timegm(&tm)) * 1000 + millis;
}

// The small embedding model installed and the scripted stand-in as the
// llama-server that serves it, logging its requests to `requests`; the
// settings that name them.
EnvList stub_embedder(Library& lib, const std::string& requests) {
  auto model = lib.data + "/models/embed/qwen3-embedding-0.6b/q8_0.gguf";
  fs::create_directories(fs::path(model).parent_path());
  testing::write_text(model, std::string(4096, 'g'));
  const auto server = lib.dir.file("llama-server");
  fs::copy_file(std::string(ORVIX_SOURCE_DIR) + "/tests/doubles/fake_llama_server.py", server);
  ::chmod(server.c_str(), 0755);
  return {{"ORVIX_LLAMA_SERVER_BIN", server}, {"FAKE_LLAMA_LOG", requests}};
}

const std::vector<std::string> kPipelineThreads = {"orvix-pipe-0", "orvix-pipe-1", "orvix-pipe-2",
                                                   "orvix-pipe-3", "orvix-post-lane", "orvix-spawn-nor"};

// Waits until each pipeline thread's name is held by `wanted` threads. A
// thread starts with its creator's name and names itself once it runs, so a
// helper a worker has just started briefly carries the worker's name and a
// worker just started may still be unnamed; a worker started twice keeps its
// name twice. `names` keeps the last list read, for the failure message.
bool each_pipeline_thread_counts(pid_t pid, std::ptrdiff_t wanted, std::vector<std::string>& names) {
  return testing::eventually([&] {
    names = testing::thread_names(pid);
    return std::all_of(kPipelineThreads.begin(), kPipelineThreads.end(),
                       [&](const std::string& name) { return std::count(names.begin(), names.end(), name) == wanted; });
  }, 30s);
}

std::string listed(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) text += name + " ";
  return text;
}

TEST(PipelineServe, AVideoWithSoundIsAnalysedAndEnrichedByTheThreads) {
  Library lib;
  auto video = lib.tone_video("tone.mp4");
  testing::ServeEngine engine(lib.data, {{"ORVIX_ASR", "off"}});
  testing::DesktopClient client(lib.data, engine.endpoint());
  auto [asset, task] = import(client, video);

  auto done = client.wait_event("taskProgress",
                                [&, task = task](const json& p) { return p["taskId"] == task && is_end(p); });
  ASSERT_TRUE(done) << engine.log().text();
  const auto& events = client.events();
  EXPECT_EQ(events[*done].second["status"], "completed") << events[*done].second;
  EXPECT_EQ(events[*done].second["progress"], 1.0);

  const std::set<std::string> post_messages = {"keyframes", "faces", "shots: camera tags", "vlm: describing scenes",
                                               "embeddings"};
  std::vector<std::string> post;
  for (std::size_t i = 0; i < *done; ++i) {
    const auto& [name, payload] = events[i];
    if (name != "taskProgress" || payload["taskId"] != task) continue;
    EXPECT_EQ(payload["status"], "running") << payload;
    auto message = payload["message"].get<std::string>();
    if (post_messages.contains(message)) post.push_back(message);
  }
  EXPECT_EQ(post, (std::vector<std::string>{"keyframes", "faces", "shots: camera tags", "vlm: describing scenes",
                                            "embeddings"}));

  EXPECT_GE(std::stoi(lib.text("SELECT COUNT(*) FROM keyframes WHERE asset_id = ?1", asset)), 1);
  std::set<std::string> stages;
  {
    auto conn = lib.open();
    auto select = conn.prepare("SELECT stage FROM stage_metrics WHERE task_id = ?1");
    select.bind(1, task);
    while (select.step()) stages.insert(select.column_text(0));
  }
  for (const auto& stage : post_messages) EXPECT_TRUE(stages.contains(stage)) << stage;
  EXPECT_NE(lib.text("SELECT visual_at FROM assets WHERE id = ?1", asset), "<null>");

  const json summary = {{"assetId", asset}, {"status", "vad_ready"}, {"taskId", task}};
  auto line = engine.log().wait_for("pipeline task done: " + summary.dump(), 30s);
  ASSERT_TRUE(line) << engine.log().text();
  EXPECT_NE(engine.log().lines()[*line].find(" orvix-post-lane "), std::string::npos) << engine.log().lines()[*line];

  std::vector<std::string> names;
  EXPECT_TRUE(each_pipeline_thread_counts(engine.pid(), 1, names)) << listed(names);
  EXPECT_EQ(engine.stop(), 0);
  EXPECT_FALSE(testing::has_sanitizer_report(engine.log().text())) << engine.log().text();
}

TEST(PipelineStdio, ProcessNextDefersToRunningWorkersAndWorksTheQueueWithoutThem) {
  struct Case {
    const char* workers;
    bool threads;
  };
  for (const auto& c : {Case{"on", true}, Case{"off", false}}) {
    SCOPED_TRACE(c.workers);
    Library lib;
    auto picture = lib.picture("photo.png");
    // The closed UI gate keeps running workers from the queue.
    testing::StdioEngine engine(lib.data, {{"ORVIX_PIPELINE_WORKER", c.workers},
                                           {"ORVIX_WAIT_UI_READY", "1"},
                                           {"ORVIX_UI_READY_GRACE_SECS", "never"}});
    auto [asset, task] = import(engine, picture);
    auto reply = engine.call("tasks.processNext");
    // Workers that are off never appear.
    std::vector<std::string> names;
    if (c.threads) {
      EXPECT_TRUE(each_pipeline_thread_counts(engine.pid(), 1, names)) << listed(names);
      EXPECT_EQ(reply, json({{"deferred", true}}));
      EXPECT_EQ(engine.call("tasks.queueStats")["queued"], 1);
      EXPECT_EQ(lib.text("SELECT status FROM tasks WHERE id = ?1", task), "queued");
    } else {
      EXPECT_TRUE(each_pipeline_thread_counts(engine.pid(), 0, names)) << listed(names);
      EXPECT_EQ(reply, json({{"assetId", asset}, {"status", "probed"}, {"taskId", task}}));
      EXPECT_EQ(lib.text("SELECT status FROM tasks WHERE id = ?1", task), "completed");
      EXPECT_EQ(engine.call("tasks.processNext"), json({{"idle", true}}));
    }
    EXPECT_EQ(engine.finish(), 0);
  }
}

TEST(PipelineStdio, TheUiGateHoldsTheQueueUntilTheInterfaceIsReady) {
  Library lib;
  auto picture = lib.picture("photo.png");
  testing::StdioEngine engine(lib.data, {{"ORVIX_WAIT_UI_READY", "1"}, {"ORVIX_UI_READY_GRACE_SECS", " Never "}});
  auto [asset, task] = import(engine, picture);
  EXPECT_EQ(engine.call("tasks.queueStats")["queued"], 1);
  EXPECT_EQ(engine.call("system.uiReady"), json({{"ok", true}}));
  EXPECT_EQ(engine.call("system.uiReady"), json({{"ok", true}}));

  auto end = wait_end(engine, task);
  ASSERT_TRUE(end) << engine.log().text();
  auto ready = engine.log().wait_for("background work enabled", 1s);
  ASSERT_TRUE(ready);
  EXPECT_LT(*ready, span_of(engine, task).first);
  EXPECT_EQ(engine.log().count("background work enabled"), 1u);
  EXPECT_EQ(lib.text("SELECT status FROM tasks WHERE id = ?1", task), "completed");
  EXPECT_EQ(engine.finish(), 0);
}

TEST(PipelineStdio, AGraceOfTwoSecondsDelaysTheFirstClaim) {
  Library lib;
  auto picture = lib.picture("photo.png");
  testing::StdioEngine engine(lib.data, {{"ORVIX_WAIT_UI_READY", "1"}, {"ORVIX_UI_READY_GRACE_SECS", "2"}});
  auto [asset, task] = import(engine, picture);
  ASSERT_TRUE(wait_end(engine, task)) << engine.log().text();

  // The start instant is fixed before the first worker logs that it started.
  auto started = engine.log().wait_for("pipeline worker 0 started", 1s);
  ASSERT_TRUE(started);
  auto started_ms = utc_ms(engine.log().lines()[*started]);
  auto claimed_ms =
      utc_ms(lib.text("SELECT started_at FROM stage_metrics WHERE task_id = ?1 AND stage = 'pipeline start'", task));
  // The log and the metrics are written to the millisecond from one clock;
  // the margin covers the time between the start instant and the log line.
  EXPECT_GE(claimed_ms - started_ms, 1900) << engine.log().text();
  EXPECT_EQ(engine.finish(), 0);
}

TEST(PipelineStdio, TwoWorkersRunTwoTasksAtOnceAndOneRunsThemInTurn) {
  struct Case {
    std::optional<std::string> workers;
    std::size_t held_at_once;
  };
  for (const auto& c : {Case{"2", 2}, Case{std::nullopt, 1}, Case{"+2", 2}, Case{"2 ", 1}}) {
    SCOPED_TRACE(c.workers.value_or("unset"));
    Library lib;
    HeldProbe hold(lib.dir);
    // With the post job on the worker, a task's whole span is one worker's.
    auto env = joined(hold.env(), {{"ORVIX_LANES", "off"}});
    if (c.workers) env.emplace_back("ORVIX_WORKERS", *c.workers);
    testing::StdioEngine engine(lib.data, env);
    engine.call("tasks.setHold", {{"hold", true}});
    auto first = import(engine, lib.picture("a.png"));
    auto second = import(engine, lib.picture("b.png"));
    engine.call("tasks.setHold", {{"hold", false}});

    // As many tasks as workers get to their probe and wait there.
    std::size_t from = 0;
    for (std::size_t held = 0; held < c.held_at_once; ++held) {
      auto line = engine.log().wait_for("\"message\":\"probing\"", 60s, from);
      ASSERT_TRUE(line) << engine.log().text();
      from = *line + 1;
    }
    hold.release();
    ASSERT_TRUE(wait_end(engine, first.task)) << engine.log().text();
    ASSERT_TRUE(wait_end(engine, second.task)) << engine.log().text();

    auto a = span_of(engine, first.task);
    auto b = span_of(engine, second.task);
    const bool overlap = a.first < b.second && b.first < a.second;
    EXPECT_EQ(overlap, c.held_at_once == 2) << engine.log().text();
    EXPECT_EQ(engine.finish(), 0);
  }
}

TEST(PipelineStdio, PostJobsRunOnThePostLaneUnlessLanesAreOff) {
  struct Case {
    std::optional<std::string> lanes;
    std::string thread;
  };
  for (const auto& c : {Case{std::nullopt, "orvix-post-lane"}, Case{"off", "orvix-pipeline-0"}}) {
    SCOPED_TRACE(c.lanes.value_or("unset"));
    Library lib;
    auto picture = lib.picture("photo.png");
    EnvList env;
    if (c.lanes) env.emplace_back("ORVIX_LANES", *c.lanes);
    testing::StdioEngine engine(lib.data, env);
    auto [asset, task] = import(engine, picture);
    auto line = engine.log().wait_for("pipeline task done: ");
    ASSERT_TRUE(line) << engine.log().text();
    EXPECT_NE(engine.log().lines()[*line].find(" " + c.thread + " "), std::string::npos) << engine.log().lines()[*line];
    EXPECT_NE(engine.log().lines()[*line].find(task), std::string::npos);
    EXPECT_EQ(engine.finish(), 0);
  }
}

// The count a stage step reports: "STAGE: DONE/TOTAL UNIT" as (done, total, unit).
std::optional<std::tuple<std::size_t, std::size_t, std::string>> step_of(const std::string& message,
                                                                        const std::string& stage) {
  std::size_t done = 0;
  std::size_t total = 0;
  int used = 0;
  if (!message.starts_with(stage + ": ")) return std::nullopt;
  if (std::sscanf(message.c_str() + stage.size() + 2, "%zu/%zu %n", &done, &total, &used) != 2 || used == 0) {
    return std::nullopt;
  }
  return std::tuple{done, total, message.substr(stage.size() + 2 + static_cast<std::size_t>(used))};
}

// The keyframe and on-screen-text stages of a video with sound, run after its
// speech stages, tell how far they are as they go: the seconds decoded and
// the pictures written, then the keyframes read, each counted up to its
// total, at the stage's fraction and under its name, so that each is still
// timed as one stage.
TEST(PipelineStdio, TheKeyframeAndTextStagesReportTheirStepsAsTheyGo) {
  Library lib;
  const auto video = lib.media + "/talk.mp4";
  testing::make_tone_video(video, 12);
  for (const auto& [name, file] : {std::pair{"ocr-det", "det.onnx"}, std::pair{"ocr-rec", "rec.onnx"},
                                   std::pair{"ocr-keys", "ppocr_keys_v1.txt"}}) {
    fs::create_directories(lib.data + "/models/ocr/ppocr-lite");
    fs::copy_file(testing::runtime_path(name), lib.data + "/models/ocr/ppocr-lite/" + file);
  }
  testing::StdioEngine engine(lib.data, {{"ORVIX_ASR", "off"}, {"ORT_DYLIB_PATH", testing::runtime_path("ort-lib")}});
  auto [asset, task] = import(engine, video);
  const auto end = wait_end(engine, task, 240s);
  ASSERT_TRUE(end) << engine.log().text();
  const auto keyframes = std::stoul(lib.text("SELECT COUNT(*) FROM keyframes WHERE asset_id = ?1", asset));
  ASSERT_GE(keyframes, 5u);

  // The messages of each stage, from its first to the next stage's.
  std::map<std::string, std::vector<json>> within;
  std::string stage;
  for (const auto& [index, payload] : progress_of(engine, task)) {
    const auto message = payload.value("message", "");
    if (message == "keyframes" || message == "ocr") stage = message;
    else if (step_of(message, stage)) within[stage].push_back(payload);
    else stage.clear();
  }
  std::map<std::string, std::pair<std::size_t, std::size_t>> last;  // by unit: (done, total)
  for (const auto& [name, payloads] : within) {
    for (const auto& payload : payloads) {
      SCOPED_TRACE(payload.dump());
      EXPECT_EQ(payload["progress"], 0.85);
      EXPECT_EQ(payload["status"], "running");
      const auto [done, total, unit] = *step_of(payload["message"], name);
      EXPECT_LE(done, total);
      const auto key = name + " " + unit;
      if (last.contains(key)) {
        EXPECT_GE(done, last[key].first);
        EXPECT_EQ(total, last[key].second);
      }
      last[key] = {done, total};
    }
  }
  // Each count reaches its total: the video's seconds, its keyframes.
  ASSERT_TRUE(last.contains("keyframes s decoded")) << engine.log().text();
  EXPECT_EQ(last["keyframes s decoded"].first, last["keyframes s decoded"].second);
  EXPECT_GE(last["keyframes s decoded"].second, 12u);
  EXPECT_EQ(last["keyframes pictures"], std::pair(keyframes, keyframes));
  EXPECT_EQ(last["ocr keyframes"], std::pair(keyframes, keyframes));

  auto conn = lib.open();
  auto timed = [&, task = task](const std::string& name) {
    return conn.query_int64("SELECT COUNT(*) FROM stage_metrics WHERE task_id = ?1 AND stage = ?2", task, name);
  };
  EXPECT_EQ(timed("keyframes"), 1);
  EXPECT_EQ(timed("ocr"), 1);
  EXPECT_EQ(engine.finish(), 0);
}

TEST(PipelineStdio, OnlyAJobWithATranslationTargetIsTranslatedAfterItsPostStages) {
  Library lib;
  testing::StdioEngine engine(lib.data, {});
  engine.call("tasks.setHold", {{"hold", true}});
  json translated =
      engine.call("library.importPaths", {{"paths", {lib.picture("a.png")}}, {"transcribe", {{"translateTo", "en"}}}});
  const auto asset = translated.at("imported").at(0).at("id").get<std::string>();
  const auto task = translated.at("imported").at(0).at("taskId").get<std::string>();
  auto plain = import(engine, lib.picture("b.png"));
  engine.call("tasks.setHold", {{"hold", false}});

  // Without a language model only the glossary translates, and that is not stored.
  auto failed = engine.log().wait_for("auto translation " + asset + " -> en not stored: no model translation");
  ASSERT_TRUE(failed) << engine.log().text();
  auto done = engine.log().wait_for("pipeline task done: ", 60s, *failed);
  ASSERT_TRUE(done) << engine.log().text();
  EXPECT_NE(engine.log().lines()[*done].find(task), std::string::npos);
  ASSERT_TRUE(wait_end(engine, plain.task)) << engine.log().text();
  ASSERT_TRUE(engine.log().wait_for("pipeline task done: {\"assetId\":\"" + plain.asset));
  EXPECT_EQ(engine.finish(), 0);
  // The unstored translation leaves the analysis complete; the other asset
  // was never translated, and no change was announced.
  EXPECT_EQ(lib.text("SELECT status FROM tasks WHERE id = ?1", task), "completed");
  EXPECT_EQ(engine.log().count("auto translation "), 1u);
  EXPECT_TRUE(engine.events("libraryChanged").empty());
}

TEST(PipelineStdio, SetConcurrencyAnswersWithTheCoresItMayUse) {
  Library lib;
  testing::StdioEngine engine(lib.data, {{"ORVIX_PIPELINE_WORKER", "off"}}, {"/usr/bin/taskset", "-c", "0"});
  EXPECT_EQ(engine.call("engine.setConcurrency", {{"workers", 4}, {"powerSave", false}}),
            json({{"cores", 1}, {"heavySlots", 1}, {"powerSave", false}, {"whisperThreads", 2}, {"workers", 4}}));
  EXPECT_EQ(engine.finish(), 0);
}

TEST(PipelineStdio, ACancelledTaskSkipsItsPostStages) {
  Library lib;
  HeldProbe hold(lib.dir);
  testing::StdioEngine engine(lib.data, hold.env());
  auto [asset, task] = import(engine, lib.picture("photo.png"));
  ASSERT_TRUE(wait_message(engine, task, "probing")) << engine.log().text();
  EXPECT_EQ(engine.call("tasks.cancel", {{"taskId", task}}), json({{"cancelled", true}}));
  hold.release();

  ASSERT_TRUE(engine.log().wait_for("post stage skipped: task " + task + " was cancelled")) << engine.log().text();
  EXPECT_EQ(lib.text("SELECT status FROM tasks WHERE id = ?1", task), "cancelled");
  // The next task still runs, and the cancelled one never completes.
  auto next = import(engine, lib.picture("next.png"));
  ASSERT_TRUE(wait_end(engine, next.task)) << engine.log().text();
  for (const auto& [index, payload] : progress_of(engine, task)) EXPECT_NE(payload["status"], "completed") << payload;
  EXPECT_EQ(engine.finish(), 0);
}

TEST(PipelineStdio, AFailedCommitOrPostStageFailsTheTaskAndTheQueueGoesOn) {
  Library lib;
  testing::StdioEngine engine(lib.data, {{"ORVIX_ASR", "off"}});
  engine.call("tasks.setHold", {{"hold", true}});
  auto post_fails = import(engine, lib.tone_video("post.mp4"));
  auto commit_fails = import(engine, lib.tone_video("commit.mp4"));
  auto fine = import(engine, lib.tone_video("fine.mp4"));
  {
    // The library refuses one asset's keyframes (written by the post
    // stages) and another's segments (written by the commit).
    auto conn = lib.open();
    conn.exec("CREATE TRIGGER refuse_keyframes BEFORE INSERT ON keyframes WHEN NEW.asset_id = '" + post_fails.asset +
              "' BEGIN SELECT RAISE(ABORT, 'keyframe rows refused'); END;");
    conn.exec("CREATE TRIGGER refuse_segments BEFORE INSERT ON segments WHEN NEW.asset_id = '" + commit_fails.asset +
              "' BEGIN SELECT RAISE(ABORT, 'segment rows refused'); END;");
  }
  engine.call("tasks.setHold", {{"hold", false}});

  struct Case {
    Imported imported;
    std::string status;
    std::string message_start;
    std::string cause;
    std::string asset_status;
  };
  const Case cases[] = {
      {post_fails, "failed", "post stage failed: ", "keyframe rows refused", "vad_ready"},
      {commit_fails, "failed", "pipeline commit failed: ", "segment rows refused", "failed"},
      {fine, "completed", "vad: ", "", "vad_ready"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message_start);
    auto end = wait_end(engine, c.imported.task);
    ASSERT_TRUE(end) << engine.log().text();
    auto event = progress_of(engine, c.imported.task).back().second;
    EXPECT_EQ(event["status"], c.status);
    auto message = lib.text("SELECT message FROM tasks WHERE id = ?1", c.imported.task);
    EXPECT_TRUE(message.starts_with(c.message_start)) << message;
    EXPECT_NE(message.find(c.cause), std::string::npos) << message;
    EXPECT_EQ(event["message"], message);
    EXPECT_EQ(lib.text("SELECT status FROM tasks WHERE id = ?1", c.imported.task), c.status);
    EXPECT_EQ(lib.text("SELECT status FROM assets WHERE id = ?1", c.imported.asset), c.asset_status);
  }
  EXPECT_EQ(engine.log().count("pipeline post stage error: "), 1u);
  EXPECT_EQ(engine.log().count("pipeline commit error: "), 1u);
  // A failed task can be queued again.
  EXPECT_EQ(engine.call("tasks.retry", {{"taskId", commit_fails.task}}), json({{"retried", true}}));
  EXPECT_EQ(engine.finish(), 0);
}

TEST(PipelineStdio, TheEmbedderIsPrewarmedOnceAfterABatch) {
  Library lib;
  const auto requests = lib.dir.file("requests.jsonl");
  const auto embedder = stub_embedder(lib, requests);
  HeldProbe hold(lib.dir);
  testing::StdioEngine engine(lib.data,
                              joined(hold.env(), joined(embedder, {{"ORVIX_DEEP_DEFER", "0"}, {"ORVIX_WORKERS", "2"}})));
  engine.call("tasks.setHold", {{"hold", true}});
  auto first = import(engine, lib.picture("a.png"));
  auto second = import(engine, lib.picture("b.png"));
  engine.call("tasks.setHold", {{"hold", false}});
  // Both tasks of the batch run at once, so that one ends while the other runs.
  ASSERT_TRUE(wait_message(engine, first.task, "probing")) << engine.log().text();
  ASSERT_TRUE(wait_message(engine, second.task, "probing")) << engine.log().text();
  hold.release();

  auto warmed = engine.log().wait_for("embedder pre-warmed after analysis");
  ASSERT_TRUE(warmed) << engine.log().text();
  EXPECT_NE(engine.log().lines()[*warmed].find(" embed-prewarm "), std::string::npos);
  // The pre-warm came after both tasks of the batch had ended.
  EXPECT_GT(*warmed, span_of(engine, first.task).second);
  EXPECT_GT(*warmed, span_of(engine, second.task).second);
  EXPECT_EQ(engine.finish(), 0);
  EXPECT_EQ(engine.log().count("embedder pre-warmed after analysis"), 1u);
  EXPECT_EQ(engine.log().count("embedder pre-warm"), 1u) << engine.log().text();
  auto received = testing::read_text(requests);
  auto first_warm_up = received.find("warm-up");
  EXPECT_NE(first_warm_up, std::string::npos) << received;
  EXPECT_EQ(received.find("warm-up", first_warm_up + 1), std::string::npos) << received;
}

TEST(PipelineStdio, AnEmbedderThatWouldNotFitIsNotPrewarmed) {
  Library lib;
  const auto requests = lib.dir.file("requests.jsonl");
  const auto embedder = stub_embedder(lib, requests);
  testing::StdioEngine engine(lib.data,
                              joined(embedder, {{"ORVIX_DEEP_DEFER", "0"}, {"ORVIX_MODEL_BUDGET_MB", "100"}}));
  auto [asset, task] = import(engine, lib.picture("a.png"));
  auto skipped = engine.log().wait_for("embedder pre-warm skipped: would evict a resident model");
  ASSERT_TRUE(skipped) << engine.log().text();
  EXPECT_GT(*skipped, span_of(engine, task).second);
  EXPECT_EQ(engine.finish(), 0);
  EXPECT_EQ(engine.log().count("embedder pre-warm"), 1u) << engine.log().text();
  EXPECT_FALSE(fs::exists(requests));
}

// The task a worker is in when the engine ends stays "running"; the next
// start queues it again.
void expect_left_for_next_start(Library& lib, const std::string& task, int status, const std::string& log) {
  EXPECT_EQ(status, 0) << log;
  EXPECT_FALSE(testing::has_sanitizer_report(log)) << log;
  EXPECT_NE(log.find("stopped with the engine"), std::string::npos) << log;
  EXPECT_EQ(lib.text("SELECT status FROM tasks WHERE id = ?1", task), "running");

  testing::StdioEngine next(lib.data, {{"ORVIX_PIPELINE_WORKER", "off"}});
  EXPECT_EQ(next.call("tasks.queueStats")["queued"], 1);
  EXPECT_EQ(lib.text("SELECT status || ': ' || message FROM tasks WHERE id = ?1", task),
            "queued: recovered after engine restart");
  EXPECT_EQ(next.finish(), 0);
}

TEST(PipelineShutdown, TheEndOfStdioInputMidTaskLeavesTheTaskForTheNextStart) {
  Library lib;
  HeldProbe hold(lib.dir);
  testing::StdioEngine engine(lib.data, hold.env());
  auto [asset, task] = import(engine, lib.picture("photo.png"));
  ASSERT_TRUE(wait_message(engine, task, "probing")) << engine.log().text();
  engine.close_input();
  ASSERT_TRUE(engine.log().wait_for("stopping the pipeline workers")) << engine.log().text();
  hold.release();
  int status = engine.wait();
  expect_left_for_next_start(lib, task, status, engine.log().text());
}

TEST(PipelineShutdown, SigtermInServeModeMidTaskLeavesTheTaskForTheNextStart) {
  Library lib;
  HeldProbe hold(lib.dir);
  auto picture = lib.picture("photo.png");
  std::string task;
  int status = 0;
  std::string log;
  {
    testing::ServeEngine engine(lib.data, hold.env());
    testing::DesktopClient client(lib.data, engine.endpoint());
    task = import(client, picture).task;
    ASSERT_TRUE(client.wait_event("taskProgress", [&](const json& p) {
      return p["taskId"] == task && p["message"] == "probing";
    })) << engine.log().text();
    engine.signal(SIGTERM);
    ASSERT_TRUE(engine.log().wait_for("stopping the pipeline workers")) << engine.log().text();
    hold.release();
    status = engine.wait();
    log = engine.log().text();
  }
  expect_left_for_next_start(lib, task, status, log);
}

}  // namespace pipeline_workers_test
}  // namespace orvix
