// Clip export: the range rules and the stream facts in process, then exports
// through the engine binary over its standard streams with Debian's ffmpeg on
// clips generated here. The recording ffmpeg of tests/doubles logs the exact
// argument vector; small shell scripts in ffmpeg's place fail on purpose,
// flood standard error or hold a run at a gate. Jobs are followed by polling
// "asset.exportStatus".
#include "clip_export.hpp"

#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <regex>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>

#include "engine_client.hpp"
#include "error.hpp"
#include "library_fixture.hpp"
#include "media/media.hpp"
#include "media_checks.hpp"
#include "rpc/clip_params.hpp"
#include "rpc/dispatch.hpp"
#include "support.hpp"
#include "util/new_file.hpp"

namespace orvix {
namespace clip_export_test {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using rpc::ClipRange;
using testing::Library;
using testing::read_text;
using testing::TempDir;
using testing::write_script;
using testing::write_text;

const std::string kDoubles = std::string(ORVIX_SOURCE_DIR) + "/tests/doubles";
// Taken from the engine's own constant, so the graph tests check where the tone mapping stands in
// the chain and not how it is written.
const std::string kToneMap = std::string(media::kToneMapChain);

// ---- generated media -------------------------------------------------------

TempDir& media_dir() {
  // Created on first use and kept until the test program exits, so the clips in it can be shared
  // by all tests. A test that needs a file of its own copies a clip instead of changing it.
  static TempDir dir;
  return dir;
}

// 10 s of testsrc2 with a 440 Hz tone.
const std::string& tone_clip() {
  // The initialiser runs once per process, so the clip is encoded once however many tests ask for
  // it, and not at all when none does.
  static const std::string path = [] {
    auto p = media_dir().file("tone10.mp4");
    testing::make_tone_video(p, 10);
    return p;
  }();
  return path;
}

// 3 s of video tagged with the PQ transfer, with sound.
const std::string& hdr_clip() {
  // The picture is the ordinary test pattern; just its colour tags say PQ. Those tags in the probe
  // data are what should bring in the tone mapping. The height of 120 is what the unscaled HDR
  // export is checked against.
  static const std::string path = [] {
    auto p = media_dir().file("pq.mp4");
    testing::make_media({"-f", "lavfi", "-i", "testsrc2=s=160x120:r=10:d=3", "-f", "lavfi", "-i", "sine=f=440:d=3",
                         "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-color_primaries",
                         "bt2020", "-color_trc", "smpte2084", "-colorspace", "bt2020nc", "-c:a", "aac", "-shortest"},
                        p);
    return p;
  }();
  return path;
}

std::string probe_json(const std::string& path) { return media::probe(path).json; }

// Writes the row directly, with no import, so a test can store probe data or a duration that does
// not match the file. An absent value becomes NULL. The kind is fixed as video and the size is a
// filler; tests about pictures and documents update the row afterwards.
void add_clip_asset(Library& lib, const std::string& id, const std::string& path,
                    const std::optional<std::string>& probe, std::optional<std::int64_t> duration_ms) {
  lib.conn.execute(
      "INSERT INTO assets (id, path, file_name, ext, size_bytes, kind, status, duration_ms, probe_json, imported_at, "
      "updated_at) VALUES (?1, ?2, ?3, 'mp4', 10, 'video', 'ready', ?4, ?5, datetime('now'), datetime('now'))",
      id, path, fs::path(path).filename().string(), duration_ms, probe);
}

// Scripts that stand in for ffmpeg start with this text and rely on it to set the shell variable
// $out.
const std::string& kExportsOnly = testing::kProgressRunsOnly;

std::vector<std::vector<std::string>> logged_exports(const std::string& log) {
  return testing::logged_progress_runs(log);
}

// `arg` is the name ffmpeg is given for `out`: the engine's descriptor of
// the new file it made and holds ("file:/proc/<pid>/fd/<n>"), never `out`
// itself.
void expect_new_file_for(const std::string& arg, const std::string& out) {
  (void)out;
  // The process and descriptor numbers differ from run to run, so the form is checked instead of a
  // fixed string. The match has to cover the whole argument.
  const std::regex form("file:/proc/[0-9]+/fd/[0-9]+");
  EXPECT_TRUE(std::regex_match(arg, form)) << arg;
}

// Looks at the first occurrence alone: where "-map" is given for video and then for sound, the
// video's label comes back. A key that is absent or stands last gives "(none)", which shows up in
// the failed comparison.
std::string arg_after(const std::vector<std::string>& argv, const std::string& key) {
  auto it = std::find(argv.begin(), argv.end(), key);
  return it == argv.end() || it + 1 == argv.end() ? "(none)" : *(it + 1);
}

// Passes the pairs on in the given order and unchecked, so tests can send reversed, overlapping or
// unsorted ranges.
json ranges_of(const std::vector<std::pair<std::int64_t, std::int64_t>>& pairs) {
  json out = json::array();
  for (auto [start, end] : pairs) out.push_back({{"startMs", start}, {"endMs", end}});
  return out;
}

// ---- the engine --------------------------------------------------------------

class ClipEngine {
 public:
  // The wrapper is a command placed in front of the engine, such as `env -C` to start it in
  // another folder.
  ClipEngine(const Library& lib, testing::EnvList env = {}, std::vector<std::string> wrapper = {})
      : engine_(lib.data, with_defaults(std::move(env)), std::move(wrapper)) {}
  // Tests declare the engine after the library and the temporary folders, so it is destroyed first
  // and has ended before its folders go. Some tests call finish() themselves, so it must bear a
  // second call.
  ~ClipEngine() { engine_.finish(); }
  ClipEngine(const ClipEngine&) = delete;
  ClipEngine& operator=(const ClipEngine&) = delete;

  json call(const std::string& method, const json& params) { return engine_.call(method, params); }

  // An absent height leaves the parameter out altogether instead of sending null.
  json export_clips(const std::string& asset_id, const std::string& out, const json& ranges,
                    std::optional<std::int64_t> height = std::nullopt) {
    json params = {{"assetId", asset_id}, {"outPath", out}, {"ranges", ranges}};
    if (height) params["height"] = *height;
    return call("asset.exportClips", params);
  }
  json status(const std::string& job_id) { return call("asset.exportStatus", {{"jobId", job_id}}); }

  // Polls the job until it leaves "running"; every status seen, in order.
  std::vector<json> follow(const std::string& job_id) {
    std::vector<json> seen;
    // The status is stored before it is tested, so the list has an entry by the time back() is
    // read. A reply without a state, such as an error, also ends the polling. Running out of time
    // records a failure but still returns what was seen.
    const bool ended = testing::eventually(
        [&] {
          seen.push_back(status(job_id));
          return seen.back().value("state", "") != "running";
        },
        120s);
    if (!ended) ADD_FAILURE() << "job " << job_id << " still running: " << seen.back().dump();
    return seen;
  }
  json outcome(const std::string& job_id) { return follow(job_id).back(); }

  // Gives tests the process itself, for its id, its log and its exit status.
  testing::StdioEngine& raw() { return engine_; }

 private:
  static testing::EnvList with_defaults(testing::EnvList env) {
    env.emplace_back("ORVIX_PIPELINE_WORKER", "off");
    return env;
  }
  testing::StdioEngine engine_;
};

// ---- ranges, params and streams in process -----------------------------------

TEST(ClipRanges, ParamsKeepOnlyElementsWithBothIntegerTimes) {
  // Elements are judged one by one, so a bad one does not spoil its neighbours. The unsigned value
  // 18446744073709551615 does not fit a signed 64-bit time and is dropped rather than wrapped to
  // -1. The reversed pair 4000 to 3000 stays, because order is judged later, when ranges are
  // merged.
  json ranges = json::parse(R"([
      {"startMs": 1000, "endMs": 2000},
      {"startMs": 5},
      {"endMs": 9},
      {"startMs": 1.5, "endMs": 3000},
      {"startMs": "1", "endMs": 2},
      {"startMs": 18446744073709551615, "endMs": 3},
      "text", 7, null,
      {"startMs": -9223372036854775808, "endMs": 9223372036854775807, "other": true},
      {"startMs": 4000, "endMs": 3000}])");
  EXPECT_EQ(rpc::clip_ranges(ranges),
            (std::vector<ClipRange>{{1000, 2000},
                                    {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()},
                                    {4000, 3000}}));
  // Anything but an array counts as no ranges, which a request then answers with "no clip
  // selected".
  for (const auto& not_array : {json(), json::object(), json("x"), json(3)}) {
    EXPECT_TRUE(rpc::clip_ranges(not_array).empty()) << not_array.dump();
  }
}

// Ranges are first cut to the recording, then dropped if nothing remains, then sorted and joined.
// With a duration of 10000, 9000 to 12000 becomes 9000 to 10000, while 11000 to 12000 would end
// before it starts and goes. Ranges that merely touch are joined as well, so 1000 to 2000 and 2000
// to 3000 give a single clip.
TEST(ClipRanges, ClampDropSortAndJoin) {
  struct Case {
    const char* what;
    std::vector<ClipRange> given;
    std::optional<std::int64_t> duration;
    std::vector<ClipRange> expected;
  } cases[] = {
      {"overlapping ranges join", {{5000, 8000}, {7000, 9000}}, 10000, {{5000, 9000}}},
      {"touching ranges join", {{1000, 2000}, {2000, 3000}}, 10000, {{1000, 3000}}},
      {"out of order comes back in time order", {{4000, 5000}, {1000, 2500}}, 10000, {{1000, 2500}, {4000, 5000}}},
      {"a range inside another vanishes into it", {{1000, 9000}, {2000, 3000}}, 10000, {{1000, 9000}}},
      {"a negative start becomes 0", {{-500, 1000}}, 10000, {{0, 1000}}},
      {"the end stops at the duration", {{9000, 12000}}, 10000, {{9000, 10000}}},
      {"a range past the duration is dropped", {{1000, 2000}, {11000, 12000}}, 10000, {{1000, 2000}}},
      {"without a duration nothing is cut at the end", {{11000, 12000}}, std::nullopt, {{11000, 12000}}},
      {"empty and reversed ranges are dropped", {{3000, 3000}, {5000, 4000}}, 10000, {}},
      {"extremes do not overflow",
       {{std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}},
       std::nullopt,
       {{0, std::numeric_limits<std::int64_t>::max()}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clip_export::merge_ranges(c.given, c.duration), c.expected) << c.what;
  }
}

// Without a usable list of streams the asset is treated as sound alone. A list with entries is
// taken at its word, so subtitles by themselves give neither track. Cover art is stored as a video
// stream and is told apart by its attached_pic flag, which counts only as an integer. An entry
// that is no object, like the 5, is passed over.
TEST(ClipStreams, ProbeJsonDecidesVideoAndAudio) {
  struct Case {
    const char* what;
    std::optional<std::string> probe;
    bool video, audio;
  } cases[] = {
      {"no probe data is audio only", std::nullopt, false, true},
      {"unreadable probe data is audio only", "{not json", false, true},
      {"no streams array is audio only", R"({"format": {}})", false, true},
      {"an empty streams array is audio only", R"({"streams": []})", false, true},
      {"video and audio", R"({"streams": [{"codec_type": "video"}, {"codec_type": "audio"}]})", true, true},
      {"video without sound", R"({"streams": [{"codec_type": "video", "disposition": {"attached_pic": 0}}]})", true,
       false},
      {"cover art is no video",
       R"({"streams": [{"codec_type": "audio"}, {"codec_type": "video", "disposition": {"attached_pic": 1}}]})",
       false, true},
      {"a flag that is not an integer is no attached picture",
       R"({"streams": [{"codec_type": "video", "disposition": {"attached_pic": "1"}}]})", true, false},
      {"subtitles alone are neither", R"({"streams": [{"codec_type": "subtitle"}, 5]})", false, false},
  };
  for (const auto& c : cases) {
    auto streams = clip_export::streams_of(c.probe);
    EXPECT_EQ(streams.video, c.video) << c.what;
    EXPECT_EQ(streams.audio, c.audio) << c.what;
  }
}

// ---- exports through the engine ----------------------------------------------

TEST(ClipExport, TwoRangesBecomeOneH264AacFileWithItsIndexFirst) {
  Library lib;
  TempDir out_dir;
  auto log = out_dir.file("ffmpeg.log");
  add_clip_asset(lib, "T1", tone_clip(), probe_json(tone_clip()), 10000);
  // The recording ffmpeg writes its arguments to the log and still produces a real file, so one
  // run can be checked both ways.
  ClipEngine engine(lib, {{"ORVIX_FFMPEG", kDoubles + "/ffmpeg"}, {"FAKE_FFMPEG_LOG", log}});

  auto out = out_dir.file("two.mp4");
  // The later range is given first on purpose; the graph below must have them in time order.
  auto reply = engine.export_clips("T1", out, ranges_of({{4000, 5000}, {1000, 2500}}));
  ASSERT_TRUE(reply.contains("jobId")) << reply.dump();
  // The length is the sum of the merged ranges, 1500 + 1000 = 2500, and is known before ffmpeg has
  // finished.
  EXPECT_EQ(reply.value("durationMs", -1), 2500);
  EXPECT_EQ(reply.value("out", ""), out);
  // A UUID in text form has 32 digits and 4 hyphens.
  EXPECT_EQ(reply.at("jobId").get<std::string>().size(), 36u);

  auto seen = engine.follow(reply["jobId"]);
  // Progress may stand still but not fall, and a running job stays at 0.99 or below so that 1.0
  // means done. The default of -1 makes a status without progress fail.
  double last = 0;
  for (const auto& status : seen) {
    double progress = status.value("progress", -1.0);
    EXPECT_GE(progress, last) << status.dump();
    last = progress;
    if (status.value("state", "") == "running") {
      EXPECT_LE(progress, 0.99) << status.dump();
    }
  }
  // Comparing the whole text also catches a field too many. The JSON library sorts the keys of an
  // object, so their order here does not matter.
  EXPECT_EQ(seen.back().dump(), (json{{"error", nullptr}, {"out", out}, {"progress", 1.0}, {"state", "done"}}).dump());

  auto streams = testing::streams_by_type(out);
  EXPECT_EQ(streams["video"].value("codec_name", ""), "h264");
  EXPECT_EQ(streams["video"].value("pix_fmt", ""), "yuv420p");
  EXPECT_EQ(streams["audio"].value("codec_name", ""), "aac");
  auto duration = media::probe(out).duration_ms.value_or(0);
  // Video and sound are stored in whole frames, so the written length can differ a little from the
  // request.
  EXPECT_NEAR(static_cast<double>(duration), 2500.0, 250.0);
  auto boxes = testing::top_level_boxes(out);
  // The index (moov) ahead of the media data (mdat) lets a player start before it has read the
  // whole file.
  auto moov = std::find(boxes.begin(), boxes.end(), "moov"), mdat = std::find(boxes.begin(), boxes.end(), "mdat");
  ASSERT_NE(moov, boxes.end());
  ASSERT_NE(mdat, boxes.end());
  EXPECT_LT(moov, mdat);

  // Times are in seconds with three decimals. Each cut has its timestamps set back to zero, since
  // concat expects every segment to start there, and its inputs go segment by segment, video
  // before sound. With no scaling or tone mapping, the null filter merely carries the picture to
  // the label that "-map" names.
  const std::string graph =
      "[0:v]trim=start=1.000:end=2.500,setpts=PTS-STARTPTS[v0];"
      "[0:a]atrim=start=1.000:end=2.500,asetpts=PTS-STARTPTS[a0];"
      "[0:v]trim=start=4.000:end=5.000,setpts=PTS-STARTPTS[v1];"
      "[0:a]atrim=start=4.000:end=5.000,asetpts=PTS-STARTPTS[a1];"
      "[v0][a0][v1][a1]concat=n=2:v=1:a=1[vc][ac];"
      "[vc]null[vo]";
  auto runs = logged_exports(log);
  ASSERT_EQ(runs.size(), 1u);
  // ffmpeg writes the engine's new file through the engine's descriptor of
  // it, renamed over the output when ffmpeg has succeeded.
  expect_new_file_for(runs[0].back(), out);
  // The last argument has been checked by its form; a fixed value in its place lets the whole
  // vector be compared at once.
  runs[0].back() = "file:" + out;
  EXPECT_EQ(runs[0], (std::vector<std::string>{"-nostdin", "-v", "error", "-y", "-i", "file:" + tone_clip(),
                                               "-filter_complex", graph, "-map", "[vo]", "-c:v", "libx264",
                                               "-preset", "veryfast", "-crf", "20", "-pix_fmt", "yuv420p", "-map",
                                               "[ac]", "-c:a", "aac", "-b:a", "160k", "-movflags", "+faststart",
                                               "-progress", "pipe:1", "-nostats", "-f", "mp4", "file:" + out}));

  // Overlapping ranges make one clip.
  auto merged = engine.export_clips("T1", out_dir.file("merged.mp4"), ranges_of({{5000, 8000}, {7000, 9000}}));
  // 5000 to 9000 is 4000 ms; adding up the two ranges as given would count the shared second twice
  // and make 5000.
  EXPECT_EQ(merged.value("durationMs", -1), 4000);
  EXPECT_EQ(engine.outcome(merged["jobId"]).value("state", ""), "done");
  EXPECT_NEAR(static_cast<double>(media::probe(out_dir.file("merged.mp4")).duration_ms.value_or(0)), 4000.0, 250.0);

  // A file at the output is replaced, and nothing of the write is left beside it.
  auto again = engine.export_clips("T1", out, ranges_of({{0, 1000}}));
  // The new length of one second shows that the earlier file of 2.5 seconds was replaced.
  EXPECT_EQ(engine.outcome(again["jobId"]).value("state", ""), "done");
  EXPECT_NEAR(static_cast<double>(media::probe(out).duration_ms.value_or(0)), 1000.0, 250.0);
  for (const auto& entry : fs::directory_iterator(out_dir.path())) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
  }
}

// With no setting the search path supplies ffmpeg.
TEST(ClipExport, AnUnsetFfmpegSettingLeavesTheChoiceToThePath) {
  Library lib;
  TempDir out_dir;
  auto log = out_dir.file("ffmpeg.log");
  fs::create_directories(out_dir.file("bin"));
  // The link carries the plain name "ffmpeg", which is the name a search of the path looks for.
  fs::create_symlink(kDoubles + "/ffmpeg", out_dir.file("bin/ffmpeg"));
  add_clip_asset(lib, "T1", tone_clip(), probe_json(tone_clip()), 10000);
  // The engine would otherwise inherit a setting from the environment the tests were started in.
  testing::EnvGuard unset("ORVIX_FFMPEG", std::nullopt);
  // The test's folder comes first, so its ffmpeg is found before the system's.
  ClipEngine engine(lib, {{"PATH", out_dir.file("bin") + ":/usr/bin:/bin"}, {"FAKE_FFMPEG_LOG", log}});
  auto out = out_dir.file("clip.mp4");
  auto reply = engine.export_clips("T1", out, ranges_of({{1000, 2500}}));
  ASSERT_TRUE(reply.contains("jobId")) << reply.dump();
  EXPECT_EQ(engine.outcome(reply["jobId"]).value("state", ""), "done");
  // The entry in the log proves that the ffmpeg from the test's folder ran and not the one in
  // /usr/bin.
  EXPECT_EQ(logged_exports(log).size(), 1u);
  EXPECT_NEAR(static_cast<double>(media::probe(out).duration_ms.value_or(0)), 1500.0, 250.0);
}

TEST(ClipExport, RequestsThatCannotStartAnswerWithTheirError) {
  Library lib;
  TempDir out_dir;
  add_clip_asset(lib, "T1", tone_clip(), probe_json(tone_clip()), 10000);
  // No ffmpeg to run: the setting names no file (and is never replaced by a search).
  ClipEngine engine(lib, {{"ORVIX_FFMPEG", out_dir.file("no-such-ffmpeg")}});
  auto out = out_dir.file("x.mp4");
  // This engine has no ffmpeg for any of the cases, so each other error also shows that its check
  // comes before the search for ffmpeg. Likewise "asset not found" comes before any complaint
  // about the missing folder. The height 4294967296 is 2^32, which would turn into 0 if it were
  // cut to 32 bits.
  struct Case {
    const char* what;
    std::string method;
    json params;
    std::string error;
  } cases[] = {
      {"no asset id", "asset.exportClips", {{"outPath", out}}, "assetId required"},
      {"an asset id that is no string", "asset.exportClips", {{"assetId", 5}, {"outPath", out}}, "assetId required"},
      {"no output path", "asset.exportClips", {{"assetId", "T1"}}, "outPath required"},
      {"an unknown asset", "asset.exportClips", {{"assetId", "nope"}, {"outPath", out}}, "asset not found"},
      {"an unknown asset sent to a missing folder",
       "asset.exportClips",
       {{"assetId", "nope"}, {"outPath", out_dir.file("missing/x.mp4")}},
       "asset not found"},
      {"no ranges", "asset.exportClips", {{"assetId", "T1"}, {"outPath", out}}, "no clip selected"},
      {"ranges that are no array",
       "asset.exportClips",
       {{"assetId", "T1"}, {"outPath", out}, {"ranges", {{"startMs", 0}, {"endMs", 10}}}},
       "no clip selected"},
      {"ranges past the duration",
       "asset.exportClips",
       {{"assetId", "T1"}, {"outPath", out}, {"ranges", ranges_of({{10000, 12000}, {15000, 16000}})}},
       "no clip selected"},
      {"a height beyond 32 bits",
       "asset.exportClips",
       {{"assetId", "T1"}, {"outPath", out}, {"ranges", ranges_of({{0, 1000}})}, {"height", 4294967296LL}},
       "height out of range"},
      {"no ffmpeg to run",
       "asset.exportClips",
       {{"assetId", "T1"}, {"outPath", out}, {"ranges", ranges_of({{0, 1000}})}},
       "ORVIX_FFMPEG not a file: " + out_dir.file("no-such-ffmpeg")},
      {"no job id", "asset.exportStatus", json::object(), "jobId required"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(engine.call(c.method, c.params).dump(), (json{{"error", c.error}}).dump()) << c.what;
  }
  // An id nobody issued is a state of its own and not an error.
  EXPECT_EQ(engine.status("00000000-0000-4000-8000-000000000000").dump(), R"({"state":"unknown"})");
  // The refused requests used this path, so a file there would mean that one of them had started
  // writing.
  EXPECT_FALSE(fs::exists(out));
}

// A clip is one file: a name that makes ffmpeg write several, and a source
// with nothing to cut, are refused at the request; no ffmpeg export runs and
// nothing is made beside the output, no private folder either.
TEST(ClipExport, OutputsOfSeveralFilesAndSourcesWithoutTracksAreRefused) {
  Library lib;
  TempDir out_dir;
  auto log = out_dir.file("ffmpeg.log");
  add_clip_asset(lib, "T1", tone_clip(), probe_json(tone_clip()), 10000);
  testing::write_text(lib.media + "/notes.pdf", "%PDF-1.4\n%%EOF\n");
  add_clip_asset(lib, "DOC", lib.media + "/notes.pdf", std::nullopt, std::nullopt);
  // The helper stores each asset as a video, so the kind is corrected afterwards.
  lib.conn.execute("UPDATE assets SET kind = 'document', ext = 'pdf' WHERE id = 'DOC'");
  // The file does have picture and sound; just the stored probe data says otherwise. The refusal
  // therefore rests on the stored data and not on opening the file.
  fs::copy_file(tone_clip(), lib.media + "/subs.mkv");
  add_clip_asset(lib, "SUBS", lib.media + "/subs.mkv", R"({"streams": [{"codec_type": "subtitle"}]})", 10000);
  testing::write_text(lib.media + "/pic.png", "a picture");
  // The probe data lists a video stream, as it can for a still picture, so the asset's kind is
  // what must lead to the refusal.
  add_clip_asset(lib, "PIC", lib.media + "/pic.png", R"({"streams": [{"codec_type": "video"}]})", std::nullopt);
  lib.conn.execute("UPDATE assets SET kind = 'image', ext = 'png' WHERE id = 'PIC'");
  // The outputs get a folder of their own, apart from the log, so that it can be checked for being
  // empty.
  const std::string exports = out_dir.file("exports");
  fs::create_directories(exports);
  ClipEngine engine(lib, {{"ORVIX_FFMPEG", kDoubles + "/ffmpeg"}, {"FAKE_FFMPEG_LOG", log}});

  const std::string one_file = "; a clip is written as one file, such as .mp4, .mov, .mkv or .m4a";
  const std::string such_as = "; a clip is written as .mp4, .mov, .mkv or .m4a";
  const std::string playlist = "a streaming playlist with its segments in files of their own";
  const std::string sequence = "an image sequence, one file per frame";
  // Extensions are compared without regard to case, as "clip.MPD" and "clip.GIF" show. A picture
  // name is refused with or without a number pattern in it. The last name has 252 + 4 = 256
  // characters, one more than the 255 that Linux file systems commonly allow.
  struct Case {
    std::string asset, name, error;
  } cases[] = {
      {"T1", "clip.m3u8", "outPath \"clip.m3u8\" would make ffmpeg write " + playlist + one_file},
      {"T1", "clip.MPD", "outPath \"clip.MPD\" would make ffmpeg write " + playlist + one_file},
      {"T1", "clip.chk", "outPath \"clip.chk\" would make ffmpeg write WebM chunks, each a file of its own" + one_file},
      {"T1", "frame%03d.png", "outPath \"frame%03d.png\" would make ffmpeg write " + sequence + one_file},
      {"T1", "still.jpg", "outPath \"still.jpg\" would make ffmpeg write " + sequence + one_file},
      {"T1", "frame%d.webp", "outPath \"frame%d.webp\" would make ffmpeg write " + sequence + one_file},
      {"DOC", "doc.mp4", "the asset has no video or sound track to clip"},
      {"SUBS", "subs.mp4", "the asset has no video or sound track to clip"},
      // Containers that H.264 video and AAC sound do not go into.
      {"T1", "clip.webm",
       "outPath \"" + exports + "/clip.webm\": the clip's H.264 video and AAC sound do not go into \".webm\"" + such_as},
      {"T1", "clip.GIF",
       "outPath \"" + exports + "/clip.GIF\": the clip's H.264 video and AAC sound do not go into \".gif\"" + such_as},
      {"T1", "clip", "outPath \"" + exports + "/clip\": the clip's H.264 video and AAC sound do not go into a file "
                     "without an extension" + such_as},
      {"T1", "clip.aac", "outPath \"" + exports + "/clip.aac\": \".aac\" holds sound alone, and the clip has video" + such_as},
      {"PIC", "pic.mp4", "the asset is a picture, with no time to clip"},
      {"T1", std::string(252, 'n') + ".mp4",
       "create " + exports + "/" + std::string(252, 'n') + ".mp4: File name too long"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(engine.export_clips(c.asset, exports + "/" + c.name, ranges_of({{0, 1000}})).dump(),
              (json{{"error", c.error}}).dump())
        << c.name;
  }
  // Checked after the whole table: no case may have run an export or left a file, not even a
  // temporary one.
  EXPECT_TRUE(logged_exports(log).empty());
  EXPECT_TRUE(fs::is_empty(exports));

  // A percent sign in the name of a one-file container is only a name.
  auto reply = engine.export_clips("T1", exports + "/frame%03d.mp4", ranges_of({{0, 1000}}));
  ASSERT_TRUE(reply.contains("jobId")) << reply.dump();
  EXPECT_EQ(engine.outcome(reply["jobId"]).value("state", ""), "done");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(exports)) names.push_back(entry.path().filename().string());
  // Exactly one file with the percent sign intact shows that the pattern was not expanded to a
  // frame number and that no temporary file stayed behind.
  EXPECT_EQ(names, std::vector<std::string>{"frame%03d.mp4"});
  EXPECT_EQ(testing::streams_by_type(exports + "/frame%03d.mp4")["video"].value("codec_name", ""), "h264");
}

// The graph's last part and the stream arguments for each kind of source.
TEST(ClipExport, SourceAndHeightShapeTheGraphAndTheStreamArguments) {
  Library lib;
  TempDir out_dir;
  auto log = out_dir.file("ffmpeg.log");
  // The clip behind this probe data does have sound. If the export has none, that follows from the
  // probe data and not from the file.
  const std::string video_only_probe = R"({"streams": [{"codec_type": "video"}]})";
  add_clip_asset(lib, "SDR", tone_clip(), probe_json(tone_clip()), 10000);
  add_clip_asset(lib, "HDR", hdr_clip(), probe_json(hdr_clip()), 3000);
  // Copies, since every asset has a path of its own.
  fs::copy_file(tone_clip(), lib.media + "/noprobe.mp4");
  fs::copy_file(tone_clip(), lib.media + "/mute.mp4");
  // With no duration stored either, the range is not cut at the end.
  add_clip_asset(lib, "NOPROBE", lib.media + "/noprobe.mp4", std::nullopt, std::nullopt);
  add_clip_asset(lib, "MUTE", lib.media + "/mute.mp4", video_only_probe, 10000);
  ClipEngine engine(lib, {{"ORVIX_FFMPEG", kDoubles + "/ffmpeg"}, {"FAKE_FFMPEG_LOG", log}});

  // Every case exports the same second, 1000 to 2000 ms, so the cases differ only in which of
  // these two parts they use and in what follows.
  const std::string v0 = "[0:v]trim=start=1.000:end=2.000,setpts=PTS-STARTPTS[v0]";
  const std::string a0 = "[0:a]atrim=start=1.000:end=2.000,asetpts=PTS-STARTPTS[a0]";
  // A missing out_height marks an export of sound alone. A height of 721 becomes 720 because
  // yuv420p needs even sizes, and -2 lets ffmpeg choose an even width that keeps the proportions.
  // Tone mapping comes before scaling. Where no height is asked for, the source's own is expected:
  // 120 for the HDR clip and 180 for the other.
  struct Case {
    const char* what;
    std::string asset;
    std::optional<std::int64_t> height;
    std::string graph;
    std::optional<int> out_height;  // of the written file
  } cases[] = {
      {"SDR scaled to 720", "SDR", 720, v0 + ";" + a0 + ";[v0][a0]concat=n=1:v=1:a=1[vc][ac];[vc]scale=-2:720[vo]",
       720},
      {"an odd height rounds down", "SDR", 721,
       v0 + ";" + a0 + ";[v0][a0]concat=n=1:v=1:a=1[vc][ac];[vc]scale=-2:720[vo]", 720},
      {"HDR is tone-mapped", "HDR", std::nullopt,
       v0 + ";" + a0 + ";[v0][a0]concat=n=1:v=1:a=1[vc][ac];[vc]" + kToneMap + "[vo]", 120},
      {"HDR tone-mapped, then scaled", "HDR", 60,
       v0 + ";" + a0 + ";[v0][a0]concat=n=1:v=1:a=1[vc][ac];[vc]" + kToneMap + ",scale=-2:60[vo]", 60},
      {"no probe data is audio only", "NOPROBE", 720, a0 + ";[a0]concat=n=1:v=0:a=1[ac]", std::nullopt},
      {"video without sound", "MUTE", std::nullopt, v0 + ";[v0]concat=n=1:v=1:a=0[vc];[vc]null[vo]", 180},
  };
  // Numbers the output files and, once raised, equals the count of exports so far, which the size
  // of the log is checked against.
  std::size_t n = 0;
  for (const auto& c : cases) {
    // The extension follows the kind of export, as a file of sound alone is written as .m4a.
    auto out = out_dir.file(std::to_string(n++) + (c.out_height ? ".mp4" : ".m4a"));
    auto reply = engine.export_clips(c.asset, out, ranges_of({{1000, 2000}}), c.height);
    ASSERT_TRUE(reply.contains("jobId")) << c.what << ": " << reply.dump();
    EXPECT_EQ(engine.outcome(reply["jobId"]).value("state", ""), "done") << c.what;

    auto runs = logged_exports(log);
    ASSERT_EQ(runs.size(), n) << c.what;
    // The log grows over the whole test, so this case's run is the last one.
    const auto& argv = runs.back();
    EXPECT_EQ(arg_after(argv, "-filter_complex"), c.graph) << c.what;
    auto streams = testing::streams_by_type(out);
    if (c.out_height) {
      // The video label is mapped before the sound, so the first "-map" shows whether there is a
      // picture.
      EXPECT_EQ(arg_after(argv, "-map"), "[vo]") << c.what;
      EXPECT_EQ(streams["video"].value("height", 0), *c.out_height) << c.what;
    } else {
      EXPECT_EQ(arg_after(argv, "-map"), "[ac]") << c.what;
      // An export of sound alone must not name a video encoder at all.
      EXPECT_EQ(std::count(argv.begin(), argv.end(), "-c:v"), 0) << c.what;
      EXPECT_EQ(streams.count("video"), 0u) << c.what;
    }
    // The arguments and the written file are both checked, so a sound track that ffmpeg added by
    // itself would show too.
    bool audio = c.asset != "MUTE";
    EXPECT_EQ(std::count(argv.begin(), argv.end(), "-c:a"), audio ? 1 : 0) << c.what;
    EXPECT_EQ(streams.count("audio"), audio ? 1u : 0u) << c.what;
  }
}

TEST(ClipExport, WithoutLibx264TheExportAsksForOpenH264) {
  Library lib;
  TempDir tools;
  auto log = tools.file("ffmpeg.log");
  // An encoder list without libx264; every other run goes to the recording ffmpeg.
  write_script(tools.file("ffmpeg"),
               "case \" $* \" in *\" -encoders \"*) printf ' V..... libopenh264          OpenH264\\n A..... aac  "
               "AAC\\n'; exit 0 ;; esac\nexec '" +
                   kDoubles + "/ffmpeg' \"$@\"\n");
  add_clip_asset(lib, "T1", tone_clip(), probe_json(tone_clip()), 10000);
  // The engine asks this script for its encoders and gets a list with libopenh264 alone for video,
  // which is what should make it choose that encoder.
  ClipEngine engine(lib, {{"ORVIX_FFMPEG", tools.file("ffmpeg")}, {"FAKE_FFMPEG_LOG", log}});

  auto reply = engine.export_clips("T1", tools.file("o.mp4"), ranges_of({{0, 1000}}));
  auto outcome = engine.outcome(reply["jobId"]);
  // Debian's ffmpeg has no OpenH264 encoder, so the run fails with its own words.
  EXPECT_EQ(outcome.value("state", ""), "error");
  auto error = outcome.value("error", "");
  // The encoder's name in the message shows that ffmpeg's own words reach the job's error.
  EXPECT_NE(error.find("libopenh264"), std::string::npos) << error;

  auto runs = logged_exports(log);
  // The question about encoders is answered by the script and does not reach the log, so the
  // export is the one entry.
  ASSERT_EQ(runs.size(), 1u);
  auto at = std::find(runs[0].begin(), runs[0].end(), "-c:v");
  ASSERT_NE(at, runs[0].end());
  // These are the eight arguments from "-c:v" on. A bit rate with an upper limit takes the place
  // of the "-preset" and "-crf" used with libx264.
  EXPECT_EQ(std::vector<std::string>(at, at + 8),
            (std::vector<std::string>{"-c:v", "libopenh264", "-b:v", "8M", "-maxrate", "12M", "-pix_fmt", "yuv420p"}));
}

// How a run ends decides the job's outcome; standard error is drained
// alongside the progress output however much ffmpeg writes there.
TEST(ClipExport, TheOutcomeFollowsFfmpegsExitAndLastErrorLine) {
  Library lib;
  TempDir tools;
  // The bytes are no media file, but the stored probe data is that of a good clip, so the request
  // is accepted and the failure comes from ffmpeg.
  write_text(tools.file("broken.mp4"), std::string(4096, '\x17'));
  add_clip_asset(lib, "T1", tone_clip(), probe_json(tone_clip()), 10000);
  add_clip_asset(lib, "BROKEN", tools.file("broken.mp4"), probe_json(tone_clip()), 10000);
  // ffmpeg is given no name of the output, only the engine's descriptor: the
  // script does what the source's name says.
  for (const char* name : {"last", "silent", "killed", "flood-ok", "flood-fail"}) {
    // Each copy's name picks a branch of the script below, by way of the "-i" argument.
    fs::copy_file(tone_clip(), lib.media + "/" + name + ".mp4");
    add_clip_asset(lib, name, lib.media + "/" + name + ".mp4", probe_json(tone_clip()), 10000);
  }
  // One megabyte is more than a pipe holds, commonly 64 KiB on Linux. The script would block here,
  // and the job would hang, if standard error were read only after ffmpeg had ended.
  const std::string flood = "head -c 1048576 /dev/zero | tr '\\0' x >&2; echo >&2\n";
  // The broken source goes to the real ffmpeg, to get a genuine message. A source that matches no
  // branch ends with 9. The blank line after "last words" must be skipped when the message is
  // chosen.
  write_script(tools.file("ffmpeg"),
               kExportsOnly + "case \"$*\" in\n"
                              "*/broken.mp4*) exec /usr/bin/ffmpeg \"$@\" ;;\n"
                              "*/last.mp4*) printf 'first words\\nlast words\\n\\n' >&2; exit 1 ;;\n"
                              "*/silent.mp4*) exit 1 ;;\n"
                              "*/killed.mp4*) kill -9 $$ ;;\n"
                              "*/flood-ok.mp4*) " + flood + "echo out_time_us=500000; echo progress=end; : > \"$out\"; exit 0 ;;\n"
                              "*/flood-fail.mp4*) " + flood + "echo 'final line' >&2; exit 3 ;;\n"
                              "esac\nexit 9\n");
  ClipEngine engine(lib, {{"ORVIX_FFMPEG", tools.file("ffmpeg")}});

  // A case without check_error is one that succeeds. A kill by a signal leaves nothing on standard
  // error, so it ends with the same general message as a silent failure.
  struct Case {
    const char* what;
    std::string asset, out;
    std::string state;
    std::function<void(const std::string&)> check_error;
  } cases[] = {
      {"a corrupt input", "BROKEN", "real.mp4", "error",
       [](const std::string& e) { EXPECT_NE(e.find("Invalid data found when processing input"), std::string::npos) << e; }},
      {"the last line with text", "last", "last.mp4", "error", [](const std::string& e) { EXPECT_EQ(e, "last words"); }},
      {"nothing on standard error", "silent", "silent.mp4", "error",
       [](const std::string& e) { EXPECT_EQ(e, "ffmpeg failed"); }},
      {"killed by a signal", "killed", "killed.mp4", "error", [](const std::string& e) { EXPECT_EQ(e, "ffmpeg failed"); }},
      {"a megabyte of standard error, then success", "flood-ok", "flood-ok.mp4", "done", nullptr},
      {"a megabyte of standard error, then failure", "flood-fail", "flood-fail.mp4", "error",
       [](const std::string& e) { EXPECT_EQ(e, "final line"); }},
  };
  for (const auto& c : cases) {
    auto reply = engine.export_clips(c.asset, tools.file(c.out), ranges_of({{0, 1000}}));
    ASSERT_TRUE(reply.contains("jobId")) << c.what << ": " << reply.dump();
    auto outcome = engine.outcome(reply["jobId"]);
    EXPECT_EQ(outcome.value("state", ""), c.state) << c.what << ": " << outcome.dump();
    if (c.check_error) {
      SCOPED_TRACE(c.what);
      // Reading a null error as a string would throw, so its type is settled first.
      ASSERT_TRUE(outcome["error"].is_string()) << outcome.dump();
      c.check_error(outcome["error"].get<std::string>());
    } else {
      EXPECT_EQ(outcome.dump(),
                (json{{"error", nullptr}, {"out", tools.file(c.out)}, {"progress", 1.0}, {"state", "done"}}).dump());
    }
  }
}

TEST(ClipExport, ProgressStaysBelowOneUntilFfmpegHasSucceeded) {
  Library lib;
  TempDir tools;
  auto gate = tools.file("gate");
  // Opening a FIFO for reading waits until someone opens it for writing, which holds the script at
  // that point without any timing.
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  // The clip lasts one second, so 250000 microseconds are a quarter of it. The N/A line must be
  // passed over, and 99999999999 is far beyond the end and has to be held at 0.99.
  write_script(tools.file("ffmpeg"), kExportsOnly +
                                         "echo out_time_us=250000\necho out_time_ms=N/A\n"
                                         "echo out_time_us=99999999999\nread x < '" + gate + "'\n: > \"$out\"\nexit 0\n");
  add_clip_asset(lib, "T1", tone_clip(), probe_json(tone_clip()), 10000);
  ClipEngine engine(lib, {{"ORVIX_FFMPEG", tools.file("ffmpeg")}});

  auto reply = engine.export_clips("T1", tools.file("o.mp4"), ranges_of({{0, 1000}}));
  auto job = reply.at("jobId").get<std::string>();
  json status;
  // The result is not looked at here, because the two checks after it fail if the progress was not
  // reached.
  testing::eventually(
      [&] {
        status = engine.status(job);
        return status.value("progress", 0.0) >= 0.99;
      },
      60s);
  // ffmpeg has reported far more than the clip's length but has not exited, so the job may not be
  // done yet.
  EXPECT_EQ(status.value("state", ""), "running");
  EXPECT_DOUBLE_EQ(status.value("progress", 0.0), 0.99);

  // Opening the gate's writing end lets the script's read finish.
  ::close(::open(gate.c_str(), O_WRONLY));
  // The script now leaves its read, creates the output and exits with 0, and that exit is what
  // lets the job reach 1.0.
  auto outcome = engine.outcome(job);
  EXPECT_EQ(outcome.value("state", ""), "done");
  EXPECT_DOUBLE_EQ(outcome.value("progress", 0.0), 1.0);
}

// An export still running when the engine ends does not outlive it: ffmpeg is
// stopped and its watcher joined before the engine exits.
TEST(ClipExport, AnExportRunningWhenTheEngineEndsEndsWithIt) {
  Library lib;
  TempDir tools;
  auto gate = tools.file("gate");
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  // Never opened for writing: the script waits for good.
  write_script(tools.file("ffmpeg"), kExportsOnly + "echo $$ > '" + tools.file("pid") +
                                         "'\necho out_time_us=250000\nread x < '" + gate + "'\nexit 0\n");
  add_clip_asset(lib, "T1", tone_clip(), probe_json(tone_clip()), 10000);
  ClipEngine engine(lib, {{"ORVIX_FFMPEG", tools.file("ffmpeg")}});
  // at() throws if the reply is an error, so the test stops here and does not poll for a job that
  // does not exist.
  auto job = engine.export_clips("T1", tools.file("o.mp4"), ranges_of({{0, 1000}})).at("jobId").get<std::string>();
  // The script writes its process id before it reports progress, so once progress is seen the id
  // can be read below.
  ASSERT_TRUE(testing::eventually([&] { return engine.status(job).value("progress", 0.0) > 0.0; }, 60s));
  const pid_t ffmpeg = static_cast<pid_t>(std::stol(testing::read_text(tools.file("pid"))));

  // finish() returns the engine's exit status; 0 means that it ended by itself in good order with
  // an export still running.
  EXPECT_EQ(engine.raw().finish(), 0) << engine.raw().log().text();
  // Signal 0 sends nothing and just asks whether the process exists. The polling allows for the
  // moment until the system has cleared it away.
  EXPECT_TRUE(testing::eventually([&] { return ::kill(ffmpeg, 0) != 0; }, 10s)) << "ffmpeg outlived the engine";
  // The unfinished output went with it: nothing is left beside "o.mp4".
  for (const auto& entry : fs::directory_iterator(tools.path())) {
    EXPECT_EQ(entry.path().filename().string().find("o.mp4"), std::string::npos) << entry.path();
  }
}

// Killed while ffmpeg writes: the unfinished output is the engine's new file
// beside the output, and the next start removes it.
TEST(ClipExport, AnExportKilledWithTheEngineIsRemovedAtTheNextStart) {
  Library lib;
  TempDir tools;
  auto gate = tools.file("gate");
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  // The order of the lines matters: the id and the word "partial" are on disk before progress is
  // reported, so the test can kill the engine as soon as it sees progress.
  write_script(tools.file("ffmpeg"), kExportsOnly + "echo $$ > '" + tools.file("pid") +
                                         "'\nprintf partial > \"$out\"\necho out_time_us=250000\nread x < '" +
                                         gate + "'\nexit 0\n");
  add_clip_asset(lib, "T1", tone_clip(), probe_json(tone_clip()), 10000);
  // Lists what an export could leave: the output itself, anything whose name starts with it, and
  // files with the engine's temporary names. The script, the gate and the id file are not counted.
  const auto unfinished = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(tools.path())) {
      const auto name = entry.path().filename().string();
      if (name.starts_with("o.mp4") || util::is_temp_name(name)) names.push_back(name);
    }
    return names;
  };
  {
    // The block makes sure that the first engine object is gone before the next engine starts on
    // the same library.
    ClipEngine engine(lib, {{"ORVIX_FFMPEG", tools.file("ffmpeg")}});
    auto job = engine.export_clips("T1", tools.file("o.mp4"), ranges_of({{0, 1000}})).at("jobId").get<std::string>();
    ASSERT_TRUE(testing::eventually([&] { return engine.status(job).value("progress", 0.0) > 0.0; }, 60s));
    ::kill(engine.raw().pid(), SIGKILL);
    // Waits until the killed engine is really gone, so that what is left on disk can be looked at.
    engine.raw().wait();
  }
  // ffmpeg leads its own group and outlives a killed engine; it is ended here.
  const pid_t ffmpeg = static_cast<pid_t>(std::stol(testing::read_text(tools.file("pid"))));
  ::kill(ffmpeg, SIGKILL);
  const auto left = unfinished();
  ASSERT_EQ(left.size(), 1u);
  // The file has a temporary name and not "o.mp4", so a killed export does not leave a
  // half-written file under the name the user asked for.
  EXPECT_TRUE(util::is_temp_name(left[0])) << left[0];
  // The content shows that this is the very file ffmpeg was writing to.
  EXPECT_EQ(testing::read_text(tools.file(left[0])), "partial");

  // No request is sent: starting and ending the engine is enough to have the leftover removed.
  ClipEngine next(lib, {{"ORVIX_FFMPEG", tools.file("ffmpeg")}});
  EXPECT_EQ(next.raw().finish(), 0) << next.raw().log().text();
  EXPECT_EQ(unfinished(), std::vector<std::string>{});
}

// ---- the source is never put at risk ---------------------------------------

TEST(ClipExport, AnOutputThatIsTheSourceIsRefusedBeforeFfmpegRuns) {
  Library lib;
  TempDir tools;
  auto log = tools.file("ffmpeg.log");
  auto source = lib.media + "/own.mp4";
  fs::copy_file(tone_clip(), source);
  // A hard link is a second name for the same file with no path in common, so comparing paths does
  // not find it. The symbolic link has to be followed to its target.
  fs::create_hard_link(source, lib.media + "/hard.mp4");
  fs::create_symlink(source, lib.media + "/soft.mp4");
  // Kept to show afterwards that the source still has the same bytes.
  const auto before = read_text(source);
  add_clip_asset(lib, "OWN", source, probe_json(source), 10000);
  // A source that does not exist yet, spelt with a detour.
  add_clip_asset(lib, "GONE", lib.media + "/gone.mp4", probe_json(source), 10000);
  ClipEngine engine(lib, {{"ORVIX_FFMPEG", kDoubles + "/ffmpeg"}, {"FAKE_FFMPEG_LOG", log}});

  // The second spelling goes through a folder "sub" that this test does not create. For the asset
  // GONE there is no file on either side to compare, so the detour has to be worked out from the
  // path itself.
  for (const auto& [asset, out] : std::vector<std::pair<std::string, std::string>>{
           {"OWN", source},
           {"OWN", lib.media + "/./sub/../own.mp4"},
           {"OWN", lib.media + "/hard.mp4"},
           {"OWN", lib.media + "/soft.mp4"},
           {"GONE", lib.media + "/../media/gone.mp4"},
       }) {
    EXPECT_EQ(engine.export_clips(asset, out, ranges_of({{0, 1000}})).dump(),
              R"({"error":"outPath is the source file"})")
        << out;
  }
  // The refusal has to come before ffmpeg starts, since its "-y" overwrites an existing file
  // without asking.
  EXPECT_TRUE(logged_exports(log).empty());
  EXPECT_EQ(read_text(source), before);
  EXPECT_FALSE(fs::exists(lib.media + "/gone.mp4"));
}

TEST(ClipExport, PathsThatLookLikeOptionsAreExportedAsFiles) {
  Library lib;
  TempDir cwd, tools;
  auto log = tools.file("ffmpeg.log");
  // ffmpeg would read a bare "-in.mp4" as an option.
  fs::copy_file(tone_clip(), cwd.file("-in.mp4"));
  // Relative paths, read from the engine's working folder.
  add_clip_asset(lib, "DASH", "-in.mp4", probe_json(tone_clip()), 10000);
  // `env -C` changes to the folder and then runs the engine, so the relative paths are found there
  // and not in the folder of the tests.
  ClipEngine engine(lib, {{"ORVIX_FFMPEG", kDoubles + "/ffmpeg"}, {"FAKE_FFMPEG_LOG", log}},
                    {"/usr/bin/env", "-C", cwd.path()});

  auto reply = engine.export_clips("DASH", "-out.mp4", ranges_of({{0, 1000}}));
  // The reply repeats the path as it was asked for and not its absolute form.
  EXPECT_EQ(reply.value("out", ""), "-out.mp4");
  EXPECT_EQ(engine.outcome(reply["jobId"]).value("state", ""), "done");
  EXPECT_EQ(testing::streams_by_type(cwd.file("-out.mp4"))["video"].value("codec_name", ""), "h264");

  // The engine's working folder as getcwd() spells it.
  const auto here = fs::canonical(cwd.path()).string();
  auto runs = logged_exports(log);
  ASSERT_EQ(runs.size(), 1u);
  // ffmpeg gets the absolute path behind "file:", so the leading dash no longer stands at the
  // start of the argument.
  EXPECT_EQ(arg_after(runs[0], "-i"), "file:" + here + "/-in.mp4");
  expect_new_file_for(runs[0].back(), here + "/-out.mp4");
}

// ---- a watcher that cannot start ---------------------------------------------

TEST(ClipExportInProcess, AWatcherThatCannotStartStopsFfmpegAndFailsTheJob) {
  Library lib;
  TempDir tools;
  // With exec, sleep takes over the shell's process, so stopping that one process leaves nothing
  // of the script running. Left alone, it would far outlast the test.
  write_script(tools.file("ffmpeg"), kExportsOnly + "exec sleep 600\n");
  add_clip_asset(lib, "T1", tone_clip(), probe_json(tone_clip()), 10000);
  // This test has no engine process; the request is handled inside the test program, so the
  // setting goes into its own environment.
  testing::EnvGuard ffmpeg("ORVIX_FFMPEG", tools.file("ffmpeg"));
  json params = {{"assetId", "T1"}, {"outPath", tools.file("o.mp4")}, {"ranges", ranges_of({{0, 1000}})}};

  // From here on the thread that watches a job's ffmpeg fails to start, until the switch is turned
  // off again.
  clip_export::fail_watcher_start_for_tests(true);
  json reply;
  // The switch belongs to the whole process, so it is also turned off when the request throws;
  // otherwise later exports in this process would fail as well.
  try {
    reply = rpc::dispatch(lib.conn, lib.data, "asset.exportClips", params);
  } catch (...) {
    clip_export::fail_watcher_start_for_tests(false);
    throw;
  }
  clip_export::fail_watcher_start_for_tests(false);

  // The request itself still answers with a job id, and the failure is found in the job's status.
  auto status = clip_export::status(reply.at("jobId").get<std::string>());
  EXPECT_EQ(status.value("state", ""), "error");
  // rfind with position 0 tests for the start of the text; what follows is the system's own
  // wording and is left open.
  EXPECT_EQ(status.value("error", "").rfind("failed to spawn thread: ", 0), 0u) << status.dump();
  // The ffmpeg of that job has been stopped and reaped already: this process
  // has no child left.
  errno = 0;
  // With WNOHANG a child still running would give 0 and one not yet reaped would give its id. The
  // result -1 with ECHILD means there is no child of either sort. It counts children of the whole
  // process, so one left by an earlier test would fail here too.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace clip_export_test
}  // namespace orvix
