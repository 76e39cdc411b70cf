// One asset's analysis as a client runs it: the real engine over its standard
// streams imports generated media and works the queue with
// "tasks.processNext" (no pipeline workers, no speech recognition).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <sstream>

#include "db/open.hpp"
#include "media/media.hpp"
#include "support.hpp"
#include "tasks/process_next.hpp"

namespace orvix {
namespace analysis_engine_test {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Replies line up with the requests by index. The progress events of all requests share one flat
// list, so a test that sends several requests has to tell them apart by their payload.
struct EngineRun {
  std::vector<json> replies;     // result, or {"error": message}
  std::vector<json> progress;    // "taskProgress" payloads in order
};

// The tests talk to the engine through run() and then check its work in the database and the files
// on disk. What one request leaves for the next lies in the data folder, which each engine start
// is given again.
class AnalysisEngine : public ::testing::Test {
 protected:
  // One engine run per request, so each is answered before the next starts.
  EngineRun run(const std::vector<json>& requests) {
    EngineRun result;
    for (const auto& r : requests) {
      json request = r;
      // A fixed id is enough, because each engine run gets a single request.
      request["jsonrpc"] = "2.0";
      request["id"] = 1;
      // With the worker on, it could claim an imported task before the test asks for it. Switched
      // off, the queue moves when a test calls process_next().
      auto out = testing::run_engine({}, request.dump() + "\n",
                                     {{"ORVIX_DATA_DIR", data}, {"ORVIX_PIPELINE_WORKER", "off"}, {"ORVIX_ASR", "off"}});
      // EXPECT and not ASSERT, because ASSERT needs a function that returns void. A bad exit code
      // is reported with the error output, and the parsing below still runs.
      EXPECT_EQ(out.exit_code, 0) << out.err;
      // The first output line is the reply. Empty output makes the parser throw, which fails the
      // test.
      auto reply = json::parse(out.out.substr(0, out.out.find('\n')));
      // An error is cut down to its message, so one entry in replies is either a plain result or a
      // small object with "error".
      result.replies.push_back(reply.contains("error") ? json{{"error", reply["error"]["message"]}} : reply["result"]);
      std::istringstream err(out.err);
      // Notifications come on the error stream, mixed with other output, so lines without the
      // prefix are skipped.
      for (std::string line; std::getline(err, line);) {
        constexpr std::string_view prefix = "ORVIX_NOTIFY ";
        if (!line.starts_with(prefix)) continue;
        auto event = json::parse(line.substr(prefix.size()));
        if (event["event"] == "taskProgress") result.progress.push_back(event["payload"]);
      }
    }
    return result;
  }

  // Imports one file; gives its asset and task ids.
  std::pair<std::string, std::string> import(const std::string& path) {
    // at() throws when the reply is an error or nothing was imported, so a failed import stops the
    // test here and not later at an empty id.
    auto reply = run({{{"method", "library.importPaths"}, {"params", {{"paths", {path}}}}}}).replies.at(0);
    auto entry = reply.at("imported").at(0);
    return {entry.at("id").get<std::string>(), entry.at("taskId").get<std::string>()};
  }

  EngineRun process_next() { return run({{{"method", "tasks.processNext"}}}); }

  // Opens the database anew for each call, after the engine run has ended. In SQLite, joining with
  // NULL gives NULL, so a query that joins several columns returns "<null>" as a whole if one of
  // them is unset.
  std::string text(const std::string& sql, const std::string& arg) {
    auto conn = db::open(data + "/library.db");
    return conn.query_text(sql, arg).value_or("<null>");
  }
  std::int64_t count(const std::string& sql, const std::string& arg) {
    auto conn = db::open(data + "/library.db");
    return conn.query_int64(sql, arg);
  }
  // Returns a copy, because the parsed document is gone at the end of the statement. A file
  // without streams makes at(0) throw.
  static json first_stream(const std::string& path) {
    return json::parse(media::probe(path).json).at("streams").at(0);
  }
  // Counts direct entries, subfolders included. A folder that doesn't exist throws.
  static std::size_t files_in(const std::string& folder) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++n;
    return n;
  }

  // Must stay above data and media: members are initialised in the order they are declared, and
  // both paths come from dir.
  testing::TempDir dir;
  std::string data = dir.file("data");
  std::string media = dir.file("media");

  void SetUp() override { fs::create_directories(media); }
};

// The 1600 pixel wide source is larger than both derived pictures, so the widths show real
// scaling: at most 320 for the thumbnail and exactly 1280 for the keyframe.
TEST_F(AnalysisEngine, PictureGetsThumbnailKeyframeAndReadiness) {
  const auto picture = media + "/photo.png";
  testing::make_picture(picture, 1600, 900);
  auto [asset, task] = import(picture);
  auto reply = process_next().replies.at(0);
  EXPECT_EQ(reply, (json{{"assetId", asset}, {"status", "probed"}, {"taskId", task}}));

  EXPECT_EQ(text("SELECT status || ' ' || progress || ' ' || message FROM tasks WHERE id = ?1", task),
            "completed 1.0 image probed — 1 keyframe(s)");
  EXPECT_LE(first_stream(data + "/thumbs/" + asset + ".jpg").at("width").get<int>(), 320);
  EXPECT_EQ(first_stream(data + "/keyframes/" + asset + "/kf_0001.jpg").at("width").get<int>(), 1280);
  // group_concat joins rows with commas, so a plain "0" means one keyframe, at time zero.
  EXPECT_EQ(text("SELECT group_concat(time_ms) FROM keyframes WHERE asset_id = ?1", asset), "0");
  EXPECT_NE(text("SELECT searchable_at FROM assets WHERE id = ?1", asset), "<null>");
  EXPECT_NE(text("SELECT visual_at FROM assets WHERE id = ?1", asset), "<null>");
  EXPECT_EQ(text("SELECT status FROM assets WHERE id = ?1", asset), "probed");
}

// The number of keyframes isn't fixed in advance. It is counted in the folder, and the task
// message and the database rows must then agree with it.
TEST_F(AnalysisEngine, SilentVideoIsIndexedFromItsKeyframes) {
  const auto video = media + "/silent.mp4";
  testing::make_silent_video(video, 12);
  auto [asset, task] = import(video);
  auto reply = process_next().replies.at(0);
  EXPECT_EQ(reply, (json{{"assetId", asset}, {"status", "indexed"}, {"taskId", task}}));

  const auto k = files_in(data + "/keyframes/" + asset);
  EXPECT_GE(k, 5u);
  EXPECT_EQ(text("SELECT message FROM tasks WHERE id = ?1", task), "video-only — " + std::to_string(k) + " keyframe(s)");
  EXPECT_EQ(count("SELECT COUNT(*) FROM keyframes WHERE asset_id = ?1", asset), static_cast<std::int64_t>(k));
  EXPECT_EQ(text("SELECT step FROM task_graph_meta WHERE task_id = ?1", task), "done");
  EXPECT_EQ(text("SELECT status FROM tasks WHERE id = ?1", task), "completed");
  // Without an audio stream there is nothing to extract, so neither the cached file nor its path
  // in the asset row may exist.
  EXPECT_FALSE(fs::exists(data + "/cache/" + asset + ".16k.wav"));
  EXPECT_EQ(text("SELECT derived_audio_path FROM assets WHERE id = ?1", asset), "<null>");
}

TEST_F(AnalysisEngine, VideoWithSoundKeepsItsSpeechRegionsAndGetsKeyframesAfterwards) {
  const auto video = media + "/tone.mp4";
  testing::make_tone_video(video, 6);
  auto [asset, task] = import(video);
  auto run_result = process_next();
  EXPECT_EQ(run_result.replies.at(0), (json{{"assetId", asset}, {"status", "vad_ready"}, {"taskId", task}}));

  // The number of regions depends on the detector, so it is read from the stored rows and put into
  // the expected messages.
  const auto n = count("SELECT COUNT(*) FROM segments WHERE asset_id = ?1 AND kind = 'speech'", asset);
  EXPECT_GE(n, 1);
  const auto message = "vad: " + std::to_string(n) + " segments — ASR skipped";
  EXPECT_EQ(text("SELECT status || ' ' || message FROM tasks WHERE id = ?1", task), "completed " + message);
  const auto wav = data + "/cache/" + asset + ".16k.wav";
  auto stream = first_stream(wav);
  // ffprobe writes the sample rate as a string but the channel count as a number.
  EXPECT_EQ(stream.at("sample_rate"), "16000");
  EXPECT_EQ(stream.at("channels"), 1);
  EXPECT_EQ(text("SELECT derived_audio_path FROM assets WHERE id = ?1", asset), wav);
  EXPECT_GE(count("SELECT COUNT(*) FROM keyframes WHERE asset_id = ?1", asset), 2);
  EXPECT_EQ(text("SELECT step FROM task_graph_meta WHERE task_id = ?1", task), "done");

  std::vector<std::string> seen;
  for (const auto& e : run_result.progress) {
    if (e.at("taskId") != task) continue;
    // fmt prints a double in its shortest form, so the final 1.0 appears as "1" in the list below,
    // while SQLite shows the same value as "1.0".
    seen.push_back(fmt::format("{} {} {}", e.at("message").get<std::string>(), e.at("progress").get<double>(),
                               e.at("status").get<std::string>()));
  }
  // The whole list is compared, so a step that is added, dropped, moved or given another fraction
  // fails the test.
  const std::vector<std::string> expected = {
      "pipeline start 0.05 running", "probing 0.08 running",  "probe ok 0.18 running",
      "thumbnail 0.22 running",      "thumbnail done 0.32 running", "extract audio 0.38 running",
      "vad 0.48 running",            "vad: " + std::to_string(n) + " segments 0.58 running",
      "asr 0.62 running",            "finalize 0.85 running", message + " 1 completed"};
  EXPECT_EQ(seen, expected);
}

// The three cases share one library and depend on their order. The first task ends cancelled and
// the second failed, so neither is queued any more when the last call expects an idle queue.
TEST_F(AnalysisEngine, MissingFileUnreadableFileAndEmptyQueue) {
  const auto gone = media + "/gone.mp4";
  testing::make_silent_video(gone, 2);
  auto [gone_asset, gone_task] = import(gone);
  // Removed after the import, so the queued task points to a path that is gone.
  fs::remove(gone);
  auto missing = process_next();
  EXPECT_EQ(missing.replies.at(0), (json{{"missing", true}, {"taskId", gone_task}}));
  EXPECT_EQ(text("SELECT status || ' ' || message FROM tasks WHERE id = ?1", gone_task),
            "cancelled missing: The file is no longer there (moved or deleted).");
  EXPECT_EQ(text("SELECT status FROM assets WHERE id = ?1", gone_asset), "missing");
  std::vector<json> cancelled;
  for (const auto& e : missing.progress) {
    if (e.at("status") == "cancelled") cancelled.push_back(e);
  }
  // ASSERT, because the next lines read element 0. Exactly one event may report the cancellation,
  // with its progress back at 0.
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_EQ(cancelled[0].at("progress"), 0.0);
  EXPECT_EQ(cancelled[0].at("taskId"), gone_task);

  const auto fake = media + "/notes.mp4";
  testing::write_text(fake, "these are only words, not a video at all\n");
  auto [fake_asset, fake_task] = import(fake);
  EXPECT_EQ(process_next().replies.at(0), (json{{"failed", true}, {"taskId", fake_task}}));
  auto failure = text("SELECT status || ' ' || message FROM tasks WHERE id = ?1", fake_task);
  // Just the start is compared; the reason after "unsupported: " is left open.
  EXPECT_TRUE(failure.starts_with("failed probe failed: unsupported: ")) << failure;
  EXPECT_EQ(text("SELECT status FROM assets WHERE id = ?1", fake_asset), "failed");

  EXPECT_EQ(process_next().replies.at(0), (json{{"idle", true}}));
}

// Both tasks get the same failure text, yet just the silent video goes back to the queue. The
// message alone must not decide it, since the tone video does have sound.
TEST_F(AnalysisEngine, StartUpRequeuesSilentVideosThatFailedAtAudioExtraction) {
  const auto silent = media + "/silent.mp4";
  const auto tone = media + "/tone.mp4";
  testing::make_silent_video(silent, 2);
  testing::make_tone_video(tone, 2);
  auto [silent_asset, silent_task] = import(silent);
  auto [tone_asset, tone_task] = import(tone);
  {
    // The block closes this connection before the next engine run opens the same database.
    auto conn = db::open(data + "/library.db");
    conn.exec("UPDATE tasks SET status = 'failed', message = 'extract_audio failed: no-audio: no audio stream'");
    conn.exec("UPDATE assets SET status = 'failed'");
  }
  // The request itself doesn't matter and its reply is ignored. Starting the engine is what
  // triggers the requeue.
  run({{{"method", "tasks.queueStats"}}});
  EXPECT_EQ(text("SELECT status || ' ' || message FROM tasks WHERE id = ?1", silent_task),
            "queued requeued after retry");
  EXPECT_EQ(text("SELECT status FROM assets WHERE id = ?1", silent_asset), "pending");
  EXPECT_EQ(text("SELECT status FROM tasks WHERE id = ?1", tone_task), "failed");
  EXPECT_EQ(text("SELECT status FROM assets WHERE id = ?1", tone_asset), "failed");
}

}  // namespace analysis_engine_test
}  // namespace orvix
