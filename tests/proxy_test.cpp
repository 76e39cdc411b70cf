// Proxy media: the ffmpeg argument list and progress lines, then real
// transcodes with Debian's ffmpeg on generated clips, through the method
// handlers in process and through the engine binary over its standard streams.
// Wrapper scripts in front of the real ffmpeg hold runs at a gate, log when
// they start and end, or fail on purpose.
#include "proxy.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "error.hpp"
#include "library_fixture.hpp"
#include "media/media.hpp"
#include "media_checks.hpp"
#include "rpc/dispatch.hpp"
#include "runtime/notify.hpp"
#include "support.hpp"

namespace orvix {
namespace proxy_test {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using testing::EnvGuard;
using testing::lines_of;
using testing::streams_by_type;
using testing::top_level_boxes;
using testing::write_script;
using testing::Library;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Built on the source folder macro, so the path does not depend on the directory the tests start
// in. Tests reach the ffmpeg here through ORVIX_FFMPEG and read the runs it records from the file
// named by FAKE_FFMPEG_LOG.
const std::string kDoubles = std::string(ORVIX_SOURCE_DIR) + "/tests/doubles";
// The height is capped at 720 but never raised, and -2 lets ffmpeg derive an even width that keeps
// the proportions: 1280x960 becomes 960x720, while 160x120 stays as it is. The quotes keep the
// comma inside min() from being read as the start of another filter.
const std::string kScale = "scale=-2:'min(720,ih)'";

// ---- fixtures --------------------------------------------------------------

TempDir& clip_dir() {
  // A function-local static is made at the first call and outlives single tests, so a clip
  // generated for one test is there for the next.
  static TempDir dir;
  return dir;
}

// Generated once per test process, on first use.
std::string clip(const std::string& name) {
  // Each recipe exists for one property: tall.mp4 is higher than 720 lines and must shrink,
  // small.mp4 is lower and must not grow, tone.wav has no picture, and pq.mkv is HDR without
  // sound. Changing a size here changes the dimensions that the tests expect.
  static const std::map<std::string, std::vector<std::string>> recipes = {
      {"tall.mp4",
       {"-f", "lavfi", "-i", "testsrc2=s=1280x960:r=10:d=2", "-f", "lavfi", "-i", "sine=f=440:d=2", "-c:v", "libx264",
        "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"}},
      {"small.mp4",
       {"-f", "lavfi", "-i", "testsrc2=s=160x120:r=5:d=1", "-f", "lavfi", "-i", "sine=f=440:d=1", "-c:v", "libx264",
        "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"}},
      {"tone.wav", {"-f", "lavfi", "-i", "sine=f=330:d=2"}},
      // PQ transfer, no sound.
      {"pq.mkv",
       {"-f", "lavfi", "-i", "testsrc2=s=64x36:r=5:d=1", "-pix_fmt", "yuv420p10le", "-c:v", "libx265", "-x265-params",
        "log-level=none", "-color_primaries", "bt2020", "-color_trc", "smpte2084", "-colorspace", "bt2020nc"}},
  };
  auto path = clip_dir().file(name);
  // The file's presence is the whole cache. A name without a recipe throws from at() below, and a
  // failed ffmpeg run throws with its error text, so a test stops there and does not go on with a
  // clip that was never made.
  if (!fs::exists(path)) {
    process::Command command("/usr/bin/ffmpeg");
    command.args = {"-nostdin", "-y", "-v", "error"};
    const auto& recipe = recipes.at(name);
    command.args.insert(command.args.end(), recipe.begin(), recipe.end());
    command.args.push_back("file:" + path);
    auto out = process::run(command, {}, std::chrono::seconds(120));
    if (!out.success()) throw std::runtime_error("cannot generate " + name + ": " + out.err);
  }
  return path;
}

// Shell text that the wrapper scripts put first. What follows it in those scripts reads $out, the
// output path of the run, so this prefix has to stay ahead of the rest.
const std::string& kTranscodesOnly = testing::kProgressRunsOnly;

// Polls observable state until `done` holds; false after `limit`.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 120s) {
  // The condition is checked before the deadline, so it runs at least once even with a zero limit.
  // It runs on the calling thread about every 10 ms, which lets callers use the database
  // connection or an engine call inside it.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::vector<std::vector<std::string>> logged_transcodes(const std::string& log) {
  return testing::logged_progress_runs(log);
}

// Collects the asset ids of "proxyReady" events while alive.
class ReadyEvents {
 public:
  // Construct this before asking for a proxy: an event sent before the subscription exists would
  // be missed. The text is parsed before the mutex is taken, so the lock covers only the append to
  // the ids.
  ReadyEvents() {
    id_ = runtime::notify::subscribe(std::vector<std::string>{"proxyReady"}, [this](std::string text) {
      auto params = json::parse(text).at("params");
      std::lock_guard lock(mutex_);
      ids_.push_back(params.at("payload").at("assetId").get<std::string>());
      return true;
    });
  }
  // The callback holds `this`, so the subscription ends here, before the mutex and the list are
  // destroyed. For the same reason the object cannot be copied.
  ~ReadyEvents() { runtime::notify::unsubscribe(id_); }
  ReadyEvents(const ReadyEvents&) = delete;
  ReadyEvents& operator=(const ReadyEvents&) = delete;
  // Returns a copy made under the lock, so the caller can walk it while further events arrive.
  std::vector<std::string> ids() {
    std::lock_guard lock(mutex_);
    return ids_;
  }
  // Looks at a fresh copy on each poll and asks only that every wanted id is present: order,
  // repeats and extra ids do not matter. Tests that need exactly one event compare ids()
  // themselves.
  bool wait_for(const std::vector<std::string>& wanted) {
    return wait_until([&] {
      auto seen = ids();
      return std::all_of(wanted.begin(), wanted.end(),
                         [&](const std::string& id) { return std::count(seen.begin(), seen.end(), id) > 0; });
    });
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> ids_;
  std::uint64_t id_ = 0;
};

// Writes the row directly, with no import, so the path need not exist and the extension and size
// are fixed values unrelated to the file. A missing duration is stored as NULL. The duration is in
// milliseconds, whereas progress_from_line takes seconds.
void add_asset(Library& lib, const std::string& id, const std::string& path, const std::string& kind,
               std::optional<std::int64_t> duration_ms) {
  lib.conn.execute(
      "INSERT INTO assets (id, path, file_name, ext, size_bytes, kind, status, duration_ms, imported_at, updated_at) "
      "VALUES (?1, ?2, ?3, 'x', 10, ?4, 'ready', ?5, datetime('now'), datetime('now'))",
      id, path, fs::path(path).filename().string(), kind, duration_ms);
}

// A copy of a clip under the library's media folder, so a test may delete it.
std::string media_copy(Library& lib, const std::string& clip_name, const std::string& as) {
  auto path = lib.media + "/" + as;
  fs::copy_file(clip(clip_name), path, fs::copy_options::overwrite_existing);
  return path;
}

// ---- argument list and progress lines --------------------------------------

TEST(ProxyArgs, ListsEveryArgumentInOrder) {
  // Expected lists are put together from shared pieces: head with the input, then the case's own
  // part, then the output as the last argument. The vectors are compared whole, so a moved
  // argument fails as surely as a missing one.
  const std::string src = "file:/m/in.mov", out = "file:/d/proxies/A.part.mp4";
  const std::vector<std::string> head = {"-y", "-hide_banner", "-nostats", "-progress", "pipe:1", "-i", src};
  auto with = [&](std::vector<std::string> rest) {
    auto all = head;
    all.insert(all.end(), rest.begin(), rest.end());
    all.push_back(out);
    return all;
  };
  // Shared by the four video cases. The audio-only cases bypass it, so they expect neither a pixel
  // format nor -movflags, and their sound is 160k where video has 128k.
  const std::vector<std::string> tail = {"-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k", "-movflags", "+faststart"};
  auto video = [&](const std::string& filter, std::vector<std::string> encoder) {
    std::vector<std::string> rest = {"-map", "0:v:0", "-map", "0:a:0?", "-vf", filter};
    rest.insert(rest.end(), encoder.begin(), encoder.end());
    rest.insert(rest.end(), tail.begin(), tail.end());
    return with(rest);
  };
  const std::vector<std::string> x264 = {"-c:v", "libx264", "-preset", "veryfast", "-crf", "23"};
  const std::vector<std::string> openh264 = {"-c:v", "libopenh264", "-b:v", "2500k", "-maxrate", "4M"};
  const std::string tone_mapped = std::string(media::kToneMapChain) + "," + kScale;

  // The HDR flag changes only the filter and the libx264 flag only the encoder, so the four video
  // cases cover both independently. The last case sets both against an audio-only run and expects
  // no effect.
  struct Case {
    const char* what;
    bool audio_only, hdr, libx264;
    std::vector<std::string> expected;
  } cases[] = {
      {"video", false, false, true, video(kScale, x264)},
      {"HDR video", false, true, true, video(tone_mapped, x264)},
      {"no libx264", false, false, false, video(kScale, openh264)},
      {"HDR without libx264", false, true, false, video(tone_mapped, openh264)},
      {"audio only", true, false, true, with({"-vn", "-c:a", "aac", "-b:a", "160k"})},
      {"audio only ignores HDR and encoder", true, true, false, with({"-vn", "-c:a", "aac", "-b:a", "160k"})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(proxy::ffmpeg_args("/m/in.mov", "/d/proxies/A.part.mp4", c.audio_only, c.hdr, c.libx264), c.expected)
        << c.what;
  }
}

TEST(ProxyArgs, PathsAreAbsoluteFilePathsSoNoNameReadsAsAnOption) {
  // Index 6 is the input: five arguments come first, -i is at index 5 and its value follows.
  // Relative names are resolved against the current folder, so a name starting with a dash ends up
  // in the middle of a file: path.
  const std::string here = fs::current_path().string();
  auto args = proxy::ffmpeg_args("-i:odd.mp4", "out.part.mp4", false, false, true);
  EXPECT_EQ(args.at(6), "file:" + here + "/-i:odd.mp4");
  EXPECT_EQ(args.back(), "file:" + here + "/out.part.mp4");
}

TEST(ProxyProgress, ReadsOutTimeAsMicrosecondsClampedBelowOne) {
  // Durations are in seconds and the values in microseconds: 30000000 is 30 s, which is 0.5 of 60
  // s. Against 20 s it would be 1.5 and is held at 0.99, so a running job never reads as complete.
  // Negative times give 0. Text that is not wholly a number, a zero duration and other keys give
  // no value at all.
  struct Case {
    const char* line;
    double duration;
    std::optional<double> expected;
  } cases[] = {
      {"out_time_us=30000000", 60, 0.5},
      {"out_time_us=30000000", 20, 0.99},
      {"out_time_ms=30000000", 60, 0.5},  // microseconds too, whatever the name says
      {"out_time_us= 15000000 ", 60, 0.25},
      {"out_time_us=+6000000", 60, 0.1},
      {"out_time_us=-5000", 60, 0.0},
      {"out_time_us=N/A", 60, std::nullopt},
      {"out_time_us=12abc", 60, std::nullopt},
      {"out_time_us=", 60, std::nullopt},
      {"out_time_us=nan", 60, std::nullopt},
      {"out_time_us=30000000", 0, std::nullopt},
      {"out_time=00:00:30.000000", 60, std::nullopt},
      {"total_size=30000000", 60, std::nullopt},
      {"progress=end", 60, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = proxy::progress_from_line(c.line, c.duration);
    // Asserted first, because the comparison below dereferences both optionals.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.line << " / " << c.duration;
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *c.expected) << c.line << " / " << c.duration;
    }
  }
}

// ---- transcodes in process -------------------------------------------------

class Proxy : public ::testing::Test {
 protected:
  // Runs after the test body and before the fixture's members are destroyed, so the jobs are told
  // to stop while the library and the tools folder still exist. Jobs belong to the process and not
  // to the fixture, so they would otherwise reach into the next test.
  void TearDown() override { proxy::stop_all(); }

  // Goes through the RPC dispatcher and not straight to the proxy functions, so parameter checks
  // and the shape of the reply are tested too.
  json call(const std::string& method, const std::string& asset_id) {
    return rpc::dispatch(lib.conn, lib.data, method, json{{"assetId", asset_id}});
  }
  json ensure(const std::string& id) { return call("asset.ensureProxy", id); }
  json status(const std::string& id) { return call("asset.proxyStatus", id); }
  // A call that does not throw gives a text no expected message equals, so a missing error fails
  // the comparison. Exceptions other than Error pass through to the test.
  std::string error_of(const std::string& method, const json& params) {
    try {
      rpc::dispatch(lib.conn, lib.data, method, params);
    } catch (const Error& e) {
      return e.what();
    }
    return "(no error)";
  }
  bool wait_state(const std::string& id, const std::string& state) {
    return wait_until([&] { return status(id).value("state", "") == state; });
  }
  std::string proxies(const std::string& name) { return lib.data + "/proxies/" + name; }

  Library lib;
  TempDir tools;
};

// Replies are compared as dumped text. Object keys are dumped in sorted order, so the text is
// stable, and it tells 0.0 from 0, which comparing the json values would treat as equal.
const json kPreparing = {{"error", nullptr}, {"progress", 0.0}, {"state", "preparing"}};

json ready_at(const std::string& path) { return {{"path", path}, {"progress", 1.0}, {"state", "ready"}}; }

TEST_F(Proxy, VideoBecomesH264Of720LinesWithAacAndTheIndexFirst) {
  // Subscribed before the request, so even a very quick transcode cannot finish unheard.
  ReadyEvents events;
  add_asset(lib, "V1", clip("tall.mp4"), "video", 2000);

  EXPECT_EQ(ensure("V1").dump(), kPreparing.dump());
  ASSERT_TRUE(events.wait_for({"V1"}));
  EXPECT_EQ(status("V1").dump(), ready_at(proxies("V1.mp4")).dump());
  EXPECT_EQ(events.ids(), std::vector<std::string>{"V1"});

  auto streams = streams_by_type(proxies("V1.mp4"));
  EXPECT_EQ(streams["video"].value("codec_name", ""), "h264");
  EXPECT_EQ(streams["video"].value("height", 0), 720);
  EXPECT_EQ(streams["video"].value("width", 0), 960);
  EXPECT_EQ(streams["video"].value("pix_fmt", ""), "yuv420p");
  EXPECT_EQ(streams["audio"].value("codec_name", ""), "aac");
  auto boxes = top_level_boxes(proxies("V1.mp4"));
  auto moov = std::find(boxes.begin(), boxes.end(), "moov"), mdat = std::find(boxes.begin(), boxes.end(), "mdat");
  // Both boxes must be found before their positions are compared: with mdat missing, its iterator
  // would be the end, and any moov would count as coming before it.
  ASSERT_NE(moov, boxes.end());
  ASSERT_NE(mdat, boxes.end());
  EXPECT_LT(moov, mdat);
  EXPECT_FALSE(fs::exists(proxies("V1.part.mp4")));

  // Found again by name: no second job.
  EXPECT_EQ(ensure("V1").dump(), ready_at(proxies("V1.mp4")).dump());
}

TEST_F(Proxy, SmallVideoKeepsItsHeightAndHdrIsToneMappedWithoutSound) {
  auto log = tools.file("ffmpeg.log");
  EnvGuard ffmpeg("ORVIX_FFMPEG", kDoubles + "/ffmpeg");
  EnvGuard log_env("FAKE_FFMPEG_LOG", log);
  ReadyEvents events;
  add_asset(lib, "S1", clip("small.mp4"), "video", 1000);
  // Without a duration no fraction can be worked out from the progress lines; the job must still
  // end as ready.
  add_asset(lib, "H1", clip("pq.mkv"), "video", std::nullopt);

  ensure("S1");
  ensure("H1");
  ASSERT_TRUE(events.wait_for({"S1", "H1"}));

  EXPECT_EQ(streams_by_type(proxies("S1.mp4"))["video"].value("height", 0), 120);
  auto hdr = streams_by_type(proxies("H1.mp4"));
  EXPECT_EQ(hdr["video"].value("codec_name", ""), "h264");
  EXPECT_EQ(hdr.count("audio"), 0u);

  // Keyed by output name because the two jobs can overlap, so the order of their runs in the log
  // is not fixed.
  std::map<std::string, std::string> filter_by_output;
  for (const auto& argv : logged_transcodes(log)) {
    // The list from proxy::ffmpeg_args starts with -y, so this argument is added in front of it
    // when the run is started.
    EXPECT_EQ(argv.front(), "-nostdin");
    auto vf = std::find(argv.begin(), argv.end(), "-vf");
    ASSERT_NE(vf, argv.end());
    filter_by_output[fs::path(argv.back()).filename().string()] = *(vf + 1);
  }
  EXPECT_EQ(filter_by_output["S1.part.mp4"], kScale);
  EXPECT_EQ(filter_by_output["H1.part.mp4"], std::string(media::kToneMapChain) + "," + kScale);
}

TEST_F(Proxy, AudioGetsAnM4aAndASecondRequestWhilePreparingStartsNothing) {
  // The wrapper notes its start in one file before it waits at the gate, and the recording ffmpeg
  // writes the other log only after the gate opens. The first tells the test when the job is
  // really running; together they show that just one run took place.
  auto gate = tools.file("gate"), log = tools.file("ffmpeg.log"), started = tools.file("started");
  write_script(tools.file("ffmpeg"), kTranscodesOnly + "echo \"$out\" >> '" + started + "'\nwhile [ ! -e '" + gate +
                                         "' ]; do sleep 0.02; done\nexec '" + kDoubles + "/ffmpeg' \"$@\"\n");
  EnvGuard ffmpeg("ORVIX_FFMPEG", tools.file("ffmpeg"));
  EnvGuard log_env("FAKE_FFMPEG_LOG", log);
  ReadyEvents events;
  add_asset(lib, "A1", clip("tone.wav"), "audio", 2000);

  EXPECT_EQ(ensure("A1").dump(), kPreparing.dump());
  ASSERT_TRUE(wait_until([&] { return lines_of(started).size() == 1; }));
  // The run is known to be held at the gate here, so this request surely meets an unfinished job
  // and must join it.
  EXPECT_EQ(ensure("A1").dump(), kPreparing.dump());
  EXPECT_EQ(status("A1").dump(), kPreparing.dump());
  write_text(gate, "");
  ASSERT_TRUE(events.wait_for({"A1"}));

  EXPECT_EQ(status("A1").dump(), ready_at(proxies("A1.m4a")).dump());
  EXPECT_FALSE(fs::exists(proxies("A1.mp4")));
  auto streams = streams_by_type(proxies("A1.m4a"));
  EXPECT_EQ(streams["audio"].value("codec_name", ""), "aac");
  EXPECT_EQ(streams.count("video"), 0u);

  auto runs = logged_transcodes(log);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(lines_of(started).size(), 1u);
  const auto& argv = runs[0];
  EXPECT_NE(std::find(argv.begin(), argv.end(), "160k"), argv.end());
  EXPECT_EQ(std::find(argv.begin(), argv.end(), "-movflags"), argv.end());
  EXPECT_EQ(std::find(argv.begin(), argv.end(), "-map"), argv.end());
}

TEST_F(Proxy, AtMostTwoTranscodesRunTogetherAndWaitingJobsStartInOrder) {
  auto gate = tools.file("gate"), runs = tools.file("runs");
  write_script(tools.file("ffmpeg"), kTranscodesOnly + "name=$(basename \"$out\" .part.mp4)\necho \"start $name\" >> '" +
                                         runs + "'\nwhile [ ! -e '" + gate +
                                         "' ]; do sleep 0.02; done\n/usr/bin/ffmpeg \"$@\"\nrc=$?\necho \"end $name\" >> '" +
                                         runs + "'\nexit $rc\n");
  EnvGuard ffmpeg("ORVIX_FFMPEG", tools.file("ffmpeg"));
  ReadyEvents events;
  const std::vector<std::string> ids = {"Q1", "Q2", "Q3", "Q4"};
  for (const auto& id : ids) add_asset(lib, id, media_copy(lib, "small.mp4", id + ".mp4"), "video", 1000);

  for (const auto& id : ids) EXPECT_EQ(ensure(id).dump(), kPreparing.dump()) << id;
  // Two runs are now held at the gate, so the other jobs have had no slot to move into. If a third
  // run did start, its line would raise the count taken from the log below.
  ASSERT_TRUE(wait_until([&] { return lines_of(runs).size() >= 2; }));
  EXPECT_EQ(status("Q3").dump(), kPreparing.dump());
  EXPECT_EQ(status("Q4").dump(), kPreparing.dump());
  write_text(gate, "");
  ASSERT_TRUE(events.wait_for(ids));

  // Replays the log: a start adds one and an end takes one away. For start Q1, start Q2, end Q1,
  // start Q3 the count goes 1, 2, 1, 2, so the highest is 2. The script logs its end before it
  // exits, so a job that takes over its slot logs its start afterwards.
  int alive = 0, most = 0;
  std::vector<std::string> start_order;
  for (const auto& line : lines_of(runs)) {
    if (line.rfind("start ", 0) == 0) {
      most = std::max(most, ++alive);
      start_order.push_back(line.substr(6));
    } else {
      --alive;
    }
  }
  // Exactly two: more would break the limit, and fewer would mean the jobs ran one after another.
  EXPECT_EQ(most, 2);
  // Waiting jobs leave the queue in the order asked; two that start at about
  // the same moment may log their start either way round.
  ASSERT_EQ(start_order.size(), 4u);
  // Each pair is sorted by itself, so Q2, Q1, Q4, Q3 passes, while Q3 among the first two still
  // fails.
  std::sort(start_order.begin(), start_order.begin() + 2);
  std::sort(start_order.begin() + 2, start_order.end());
  EXPECT_EQ(start_order, ids);
  for (const auto& id : ids) EXPECT_EQ(status(id).value("state", ""), "ready") << id;
}

TEST_F(Proxy, UnusableIdsUnknownAssetsAndMissingSources) {
  // The row exists but its file does not, which sets this case apart from an unknown asset.
  add_asset(lib, "G1", lib.media + "/gone.mp4", "video", 1000);

  EXPECT_EQ(status("nope").dump(), R"({"state":"none"})");
  // Status answers an unusable id as one without a job, whereas ensureProxy below rejects it with
  // an error.
  EXPECT_EQ(status("../../x").dump(), R"({"state":"none"})");
  EXPECT_EQ(error_of("asset.ensureProxy", {{"assetId", "nope"}}), "asset not found");
  EXPECT_EQ(error_of("asset.ensureProxy", {{"assetId", "../../x"}}), "invalid asset id: ../../x");
  EXPECT_EQ(error_of("asset.ensureProxy", {{"assetId", "a.b"}}), "invalid asset id: a.b");
  EXPECT_EQ(error_of("asset.ensureProxy", json::object()), "assetId required");
  EXPECT_EQ(error_of("asset.proxyStatus", {{"assetId", 5}}), "assetId required");
  EXPECT_EQ(error_of("asset.ensureProxy", {{"assetId", "G1"}}), "source file not found");
  EXPECT_EQ(status("G1").dump(), R"({"state":"none"})");
  // Every request above was refused before anything was written, so not even the folder was made.
  EXPECT_FALSE(fs::exists(lib.data + "/proxies"));
}

TEST_F(Proxy, FailedRunKeepsItsProgressLeavesNoWorkFileAndRestartsAtZero) {
  auto hold = tools.file("hold"), runs = tools.file("runs");
  // Writes some output and progress, then fails; while "hold" exists it waits first.
  write_script(tools.file("ffmpeg"), kTranscodesOnly + "echo run >> '" + runs + "'\nprintf x > \"$out\"\nwhile [ -e '" +
                                         hold + "' ]; do sleep 0.02; done\n"
                                                "printf 'out_time_us=N/A\\nprogress=continue\\nout_time_us=500000\\n'\n"
                                                "exit 1\n");
  EnvGuard ffmpeg("ORVIX_FFMPEG", tools.file("ffmpeg"));
  auto source = media_copy(lib, "small.mp4", "f1.mp4");
  add_asset(lib, "F1", source, "video", 1000);
  // The script reports 500000 microseconds, half of the asset's 1000 ms, hence 0.5. The N/A line
  // before it must be passed over without ending or resetting the progress.
  const json failed = {{"error", "ffmpeg could not convert this file"}, {"progress", 0.5}, {"state", "failed"}};

  ensure("F1");
  ASSERT_TRUE(wait_state("F1", "failed"));
  EXPECT_EQ(status("F1").dump(), failed.dump());
  EXPECT_FALSE(fs::exists(proxies("F1.part.mp4")));
  EXPECT_FALSE(fs::exists(proxies("F1.mp4")));

  // Created before the retry, so the second run waits ahead of its progress lines and the return
  // to 0.0 can be observed.
  write_text(hold, "");
  EXPECT_EQ(ensure("F1").dump(), kPreparing.dump());
  // The script writes its output file before it waits, so the file's presence shows that the
  // second run has begun and not merely been queued.
  ASSERT_TRUE(wait_until([&] { return fs::exists(proxies("F1.part.mp4")); }));
  EXPECT_EQ(status("F1").dump(), kPreparing.dump());
  fs::remove(hold);
  ASSERT_TRUE(wait_state("F1", "failed"));
  EXPECT_EQ(status("F1").dump(), failed.dump());
  EXPECT_EQ(lines_of(runs).size(), 2u);

  // A proxy on disk wins over the stale failed job, even with the source gone;
  // of two proxies the video one is named.
  write_text(proxies("F1.m4a"), "a");
  EXPECT_EQ(status("F1").dump(), ready_at(proxies("F1.m4a")).dump());
  write_text(proxies("F1.mp4"), "v");
  fs::remove(source);
  EXPECT_EQ(status("F1").dump(), ready_at(proxies("F1.mp4")).dump());
  EXPECT_EQ(ensure("F1").dump(), ready_at(proxies("F1.mp4")).dump());
  // Still two: answering from a proxy on disk starts no run, even though the last job had failed.
  EXPECT_EQ(lines_of(runs).size(), 2u);
}

TEST_F(Proxy, MissingFfmpegAndAnUnmakeableFolderFailTheJob) {
  EnvGuard ffmpeg("ORVIX_FFMPEG", tools.file("no-such-ffmpeg"));
  add_asset(lib, "M1", clip("small.mp4"), "video", 1000);
  ensure("M1");
  ASSERT_TRUE(wait_state("M1", "failed"));
  auto reply = status("M1");
  EXPECT_EQ(reply.value("error", ""), "ORVIX_FFMPEG not a file: " + tools.file("no-such-ffmpeg"));
  // The fallback of -1 makes a missing progress field fail, where a fallback of 0 would hide it.
  EXPECT_EQ(reply.value("progress", -1.0), 0.0);

  // A file where the proxy folder belongs.
  Library other;
  fs::create_directories(other.data);
  write_text(other.data + "/proxies", "not a folder");
  other.conn.execute(
      "INSERT INTO assets (id, path, file_name, ext, size_bytes, kind, status, imported_at, updated_at) "
      "VALUES ('D1', ?1, 'small.mp4', 'mp4', 10, 'video', 'ready', datetime('now'), datetime('now'))",
      clip("small.mp4"));
  std::string message;
  try {
    rpc::dispatch(other.conn, other.data, "asset.ensureProxy", json{{"assetId", "D1"}});
  } catch (const Error& e) {
    message = e.what();
  }
  // Only the start is fixed; the rest is the reason for the failure. The job must keep the very
  // message the request threw, so a later status reply can still explain it.
  EXPECT_TRUE(message.starts_with("create " + other.data + "/proxies: ")) << message;
  auto failed = rpc::dispatch(other.conn, other.data, "asset.proxyStatus", json{{"assetId", "D1"}});
  EXPECT_EQ(failed.value("state", ""), "failed");
  EXPECT_EQ(failed.value("error", ""), message);
}

TEST_F(Proxy, BrokenJobMapFailsEnsureAndReadsAsNoJob) {
  add_asset(lib, "P1", clip("small.mp4"), "video", 1000);
  proxy::set_jobs_broken_for_tests(true);
  EXPECT_EQ(error_of("asset.ensureProxy", {{"assetId", "P1"}}), "proxy jobs poisoned");
  EXPECT_EQ(status("P1").dump(), R"({"state":"none"})");
  // The proxy file is placed by hand to show that status finds it on disk without needing the job
  // map.
  fs::create_directories(lib.data + "/proxies");
  write_text(proxies("P1.mp4"), "v");
  EXPECT_EQ(status("P1").dump(), ready_at(proxies("P1.mp4")).dump());
  // The switch is not tied to this fixture, so it has to be turned back for the tests that follow.
  // The checks above are EXPECTs, which do not leave the test when they fail, so this line is
  // still reached.
  proxy::set_jobs_broken_for_tests(false);
}

// ---- the engine binary -----------------------------------------------------

// The engine over its standard streams, on a library's data directory.
class Engine {
 public:
  Engine(const Library& lib, const std::vector<std::pair<std::string, std::string>>& env = {}) {
    auto command = testing::engine_command({});
    command.set_env("ORVIX_DATA_DIR", lib.data);
    command.set_env("ORVIX_PIPELINE_WORKER", "off");
    for (const auto& [name, value] : env) command.set_env(name, value);
    child_.emplace(process::Child::spawn(command));
  }

  // Ids count up from 1, so lines without an id, read as 0, never match and are skipped. An error
  // object is returned in the same way as a result, leaving the caller to tell them apart. Bytes
  // read beyond one line stay in out_ for the next call.
  json call(const std::string& method, const json& params) {
    int id = ++next_id_;
    child_->write_stdin(json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump() + "\n");
    for (;;) {
      auto line = testing::read_line(child_->stdout_fd(), out_, 120s);
      if (!line) throw std::runtime_error("no reply to " + method);
      auto reply = json::parse(*line);
      if (reply.value("id", 0) == id) return reply.contains("result") ? reply["result"] : reply["error"];
    }
  }

  // The payload of the next "ORVIX_NOTIFY" line naming `event` on standard error.
  std::optional<json> wait_event(const std::string& event) {
    // Reading uses up the stream: other lines and events passed on the way are gone, so several
    // events must be awaited in the order they are sent. Nothing is returned once no further line
    // comes.
    const std::string prefix = "ORVIX_NOTIFY ";
    while (auto line = testing::read_line(child_->stderr_fd(), err_, 120s)) {
      if (line->rfind(prefix, 0) != 0) continue;
      auto notice = json::parse(line->substr(prefix.size()));
      if (notice.value("event", "") == event) return notice["payload"];
    }
    return std::nullopt;
  }

  // Closes standard input and waits for the exit.
  process::Output finish() { return child_->communicate({}, 60s); }

 private:
  std::optional<process::Child> child_;
  std::string out_, err_;
  int next_id_ = 0;
};

TEST(ProxyEngine, VideoProxyOverStandardStreams) {
  Library lib;
  add_asset(lib, "A", clip("tall.mp4"), "video", 2000);
  Engine engine(lib);

  EXPECT_EQ(engine.call("asset.ensureProxy", {{"assetId", "A"}}).dump(), kPreparing.dump());
  // Waiting for the event first means the status below is asked once, with no polling, and must
  // already be ready.
  EXPECT_EQ(engine.wait_event("proxyReady"), (json{{"assetId", "A"}}));
  EXPECT_EQ(engine.call("asset.proxyStatus", {{"assetId", "A"}}).dump(),
            ready_at(lib.data + "/proxies/A.mp4").dump());
  EXPECT_EQ(engine.finish().exit_code, 0);
}

TEST(ProxyEngine, ExitStopsARunningTranscodeAndDeletesItsWorkFile) {
  Library lib;
  TempDir tools;
  auto pid_file = tools.file("pid");
  write_script(tools.file("ffmpeg"), kTranscodesOnly + "printf x > \"$out\"\necho $$ > '" + pid_file +
                                         "'\nexec sleep 600\n");
  add_asset(lib, "R1", clip("small.mp4"), "video", 1000);
  Engine engine(lib, {{"ORVIX_FFMPEG", tools.file("ffmpeg")}});

  EXPECT_EQ(engine.call("asset.ensureProxy", {{"assetId", "R1"}}).dump(), kPreparing.dump());
  auto work = lib.data + "/proxies/R1.part.mp4";
  // The shell creates the pid file before echo fills it, so the content is checked too; an empty
  // one would make stoi throw. The script then uses exec, so the recorded pid becomes that of the
  // sleep itself.
  ASSERT_TRUE(wait_until([&] { return fs::exists(work) && fs::exists(pid_file) && !read_text(pid_file).empty(); }));
  pid_t pid = std::stoi(read_text(pid_file));

  auto out = engine.finish();
  EXPECT_EQ(out.exit_code, 0) << out.err;
  EXPECT_FALSE(out.timed_out);
  EXPECT_FALSE(fs::exists(work));
  EXPECT_FALSE(fs::exists(lib.data + "/proxies/R1.mp4"));
  // Signal 0 only asks whether the process exists. ESRCH shows that it is gone and also reaped,
  // since a zombie would still be found. The sleep lasts 600 s, so it cannot have ended by itself
  // within the 60 s allowed for the exit.
  errno = 0;
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(ProxyEngine, WithoutLibx264TheProxyAsksForOpenH264) {
  Library lib;
  TempDir tools;
  auto log = tools.file("ffmpeg.log");
  // An encoder list without libx264; every other run goes to the recording ffmpeg.
  write_script(tools.file("ffmpeg"),
               "case \" $* \" in *\" -encoders \"*) printf ' V..... libopenh264          OpenH264\\n A..... aac  "
               "AAC\\n'; exit 0 ;; esac\nexec '" +
                   kDoubles + "/ffmpeg' \"$@\"\n");
  add_asset(lib, "O1", clip("small.mp4"), "video", 1000);
  // The encoder query is answered inside the wrapper and never reaches the recording ffmpeg, so
  // the log holds the transcode alone.
  Engine engine(lib, {{"ORVIX_FFMPEG", tools.file("ffmpeg")}, {"FAKE_FFMPEG_LOG", log}});

  engine.call("asset.ensureProxy", {{"assetId", "O1"}});
  json reply;
  // Waits for any state but preparing, since this run is expected to fail and would never become
  // ready. The last reply is kept for the checks below.
  ASSERT_TRUE(wait_until([&] {
    reply = engine.call("asset.proxyStatus", {{"assetId", "O1"}});
    return reply.value("state", "") != "preparing";
  }));
  // Debian's ffmpeg has no OpenH264 encoder, so this run fails.
  EXPECT_EQ(reply.value("state", ""), "failed");
  EXPECT_EQ(reply.value("error", ""), "ffmpeg could not convert this file");
  EXPECT_EQ(engine.finish().exit_code, 0);

  auto runs = logged_transcodes(log);
  ASSERT_EQ(runs.size(), 1u);
  const auto& argv = runs[0];
  auto at = std::find(argv.begin(), argv.end(), "-c:v");
  ASSERT_NE(at, argv.end());
  // Takes the option and the five arguments after it. A video list has the pixel format, audio and
  // output arguments behind these, so the range stays within the vector.
  EXPECT_EQ(std::vector<std::string>(at, at + 6),
            (std::vector<std::string>{"-c:v", "libopenh264", "-b:v", "2500k", "-maxrate", "4M"}));
  EXPECT_FALSE(fs::exists(lib.data + "/proxies/O1.part.mp4"));
}

}  // namespace proxy_test
}  // namespace orvix
