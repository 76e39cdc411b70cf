// "visual.get", "visual.waveform" and "visual.backfill" through the engine
// binary over its standard streams, on media generated with Debian's ffmpeg;
// ffmpeg runs are counted through the argument-logging wrapper.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>

#include "library_fixture.hpp"
#include "support.hpp"
#include "util.hpp"
#include "visual.hpp"

namespace orvix {
namespace visual_files_test {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::Library;
using testing::TempDir;

// One folder for the whole test process, created at the first call, so a generated file is shared
// by the tests instead of being encoded again for each.
TempDir& fixture_dir() {
  static TempDir dir;
  return dir;
}

// Makes a media file once per name and returns its path. The name alone decides about reuse: a
// second recipe under the same name gets the first file. It runs Debian's ffmpeg directly and not
// the logging wrapper, so generating media does not add to the runs the tests count.
std::string generate(const std::string& name, const std::vector<std::string>& recipe) {
  auto path = fixture_dir().file(name);
  if (!fs::exists(path)) {
    process::Command command("/usr/bin/ffmpeg");
    command.args = {"-nostdin", "-y", "-v", "error"};
    command.args.insert(command.args.end(), recipe.begin(), recipe.end());
    // The "file:" prefix makes ffmpeg take the rest as a plain path, even if it contains a colon.
    command.args.push_back("file:" + path);
    auto out = process::run(command, {}, std::chrono::seconds(120));
    if (!out.success()) throw std::runtime_error("cannot generate " + name + ": " + out.err);
  }
  return path;
}

// Looks up a recipe by file name; an unknown name throws from at(). The 20-second video has 100
// frames at 5 per second, below x264's default keyframe interval of 250, which is why it has a
// single keyframe. The shared files must stay as they are: add() copies them, and tests that
// damage media damage the copy.
std::string fixture(const std::string& name) {
  static const std::map<std::string, std::vector<std::string>> recipes = {
      {"pattern.mp4",
       {"-f", "lavfi", "-i", "testsrc2=s=320x180:r=5:d=3", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
        "yuv420p"}},
      // Twenty seconds with a single keyframe at its start (no keyframe rows in the library).
      {"pattern20.mp4",
       {"-f", "lavfi", "-i", "testsrc2=s=320x180:r=5:d=20", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
        "yuv420p"}},
      // Tone, a silent gap from 2 s to 3 s, tone again: 5 s at 8 kHz.
      {"speech.wav",
       {"-f", "lavfi", "-i", "sine=f=440:r=8000:d=5", "-af", "volume=enable='between(t,2,3)':volume=0", "-ac", "1"}},
      {"picture.png", {"-f", "lavfi", "-i", "testsrc2=s=400x300", "-frames:v", "1"}},
      {"frame640.jpg", {"-f", "lavfi", "-i", "testsrc2=s=640x360", "-frames:v", "1"}},
  };
  return generate(name, recipes.at(name));
}

// Width and height of a picture file as ffprobe reads it (WebP included).
std::pair<std::uint32_t, std::uint32_t> picture_size(const std::string& path) {
  process::Command probe("/usr/bin/ffprobe");
  // This output format prints the two numbers without a section name and joined by "x", such as
  // 320x180.
  probe.args = {"-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height", "-of", "csv=p=0:s=x",
                "file:" + path};
  auto out = process::run(probe, {}, std::chrono::seconds(60));
  auto text = std::string(util::trim(out.out));
  auto x = text.find('x');
  // Output without an "x" counts as a failure too, for example when the file has no picture
  // stream.
  if (!out.success() || x == std::string::npos) throw std::runtime_error("ffprobe " + path + ": " + out.err);
  return {static_cast<std::uint32_t>(std::stoul(text.substr(0, x))),
          static_cast<std::uint32_t>(std::stoul(text.substr(x + 1)))};
}

// Drives the engine from outside. Tests write rows and media into the library, start the engine on
// the same data folder and send it requests; the replies, the files under thumbs/v2 and the log of
// ffmpeg runs are then checked. Rows may also be changed while the engine runs, as both sides use
// the same database.
class VisualFiles : public ::testing::Test {
 protected:
  // Adds a ready asset with its own copy of the media, named after the id, and returns the path of
  // that copy. A missing duration is stored as NULL, which the waveform tests use to have it
  // worked out from the sound.
  std::string add(const std::string& id, const std::string& kind, const std::string& media,
                  std::optional<std::int64_t> duration_ms) {
    auto path = lib.media + "/" + id + fs::path(media).extension().string();
    fs::copy_file(media, path, fs::copy_options::overwrite_existing);
    lib.conn.execute(
        "INSERT INTO assets (id, path, file_name, ext, size_bytes, kind, status, duration_ms, imported_at, updated_at) "
        "VALUES (?1, ?2, ?3, 'x', 10, ?4, 'ready', ?5, datetime('now'), datetime('now'))",
        id, path, fs::path(path).filename().string(), kind, duration_ms);
    return path;
  }

  // Starts the engine, or restarts it with other settings; the old process is dropped first, so
  // two never work on the data folder together. The log path stays the same over restarts, so the
  // count of runs goes on and tests compare it before and after a request.
  void start(std::vector<std::pair<std::string, std::string>> env = {}) {
    engine.reset();
    env.emplace_back("ORVIX_DATA_DIR", lib.data);
    env.emplace_back("ORVIX_PIPELINE_WORKER", "off");
    // The logging wrapper is put in only if the caller has not named an ffmpeg, so a test can
    // point the engine at one that does not exist.
    bool names_ffmpeg = false;
    for (const auto& [key, value] : env) names_ffmpeg = names_ffmpeg || key == "ORVIX_FFMPEG";
    if (!names_ffmpeg) env.emplace_back("ORVIX_FFMPEG", std::string(ORVIX_SOURCE_DIR) + "/tests/doubles/ffmpeg");
    env.emplace_back("FAKE_FFMPEG_LOG", ffmpeg_log);
    engine.emplace(env);
  }

  // Sends one request and returns its result. An error reply is reduced to an object with just its
  // message, so refusals can be compared with a short literal and successes are told apart by the
  // absence of "error".
  json call(const std::string& method, const json& params) {
    auto reply = json::parse(engine->request(
        json{{"jsonrpc", "2.0"}, {"id", ++next_id}, {"method", method}, {"params", params}}.dump()));
    if (reply.contains("error")) return {{"error", reply["error"]["message"]}};
    return reply["result"];
  }
  json get(const json& params) { return call("visual.get", params); }

  // The ffmpeg runs logged so far, as argument lists.
  std::vector<std::vector<std::string>> ffmpeg_runs() {
    std::vector<std::vector<std::string>> runs;
    // A log that does not exist yet reads as no runs, which is what a test expects if the engine
    // never called the wrapper.
    std::ifstream in(ffmpeg_log);
    std::string line;
    while (std::getline(in, line)) {
      auto entry = json::parse(line);
      // The wrapper's log names the tool of each line; entries for other tools are not counted.
      if (entry["tool"] == "ffmpeg") runs.push_back(entry["argv"].get<std::vector<std::string>>());
    }
    return runs;
  }

  // Adds keyframe rows at 0, step_ms, 2 * step_ms and so on, each with its own copy of one 640x360
  // picture. The copies have different paths, so a reply shows by its path which keyframe was
  // chosen.
  void add_keyframes(const std::string& id, int count, std::int64_t step_ms) {
    auto frame = fixture("frame640.jpg");
    for (int k = 0; k < count; ++k) {
      auto path = lib.dir.file("kf/" + id + "_" + std::to_string(k) + ".jpg");
      fs::create_directories(fs::path(path).parent_path());
      fs::copy_file(frame, path, fs::copy_options::overwrite_existing);
      lib.conn.execute("INSERT INTO keyframes (asset_id, shot_index, time_ms, frame_path, created_at) "
                       "VALUES (?1, ?2, ?3, ?4, datetime('now'))", id,
                       k, k * step_ms, path);
    }
  }

  std::string folder(const std::string& id) { return lib.data + "/thumbs/v2/" + id; }

  // The order of these members matters. The log path is built from lib.dir, so lib comes first;
  // and as members are destroyed in reverse, the engine is gone before the library it works on.
  Library lib;
  std::string ffmpeg_log = lib.dir.file("ffmpeg.log");
  std::optional<testing::EngineSession> engine;
  int next_id = 0;
};

// The double quotes are part of the value, as HTTP entity tags have them.
const std::regex kEtag("\"[0-9a-f]{16}\"");

TEST_F(VisualFiles, DefaultPosterIsTheWebp640AndIsReusedWithoutFfmpeg) {
  add("V", "video", fixture("pattern.mp4"), 3000);
  start();
  auto first = get({{"assetId", "V"}});
  ASSERT_FALSE(first.contains("error")) << first;
  EXPECT_EQ(first["mime"], "image/webp");
  // The reply gives the width class that was asked for, 640, while the file itself keeps the 320
  // pixels of the video, as the check of the real picture size below shows.
  EXPECT_EQ(first["width"], 640);
  EXPECT_TRUE(std::regex_match(first["etag"].get<std::string>(), kEtag)) << first;
  EXPECT_EQ(first["path"], folder("V") + "/poster_640.webp");
  EXPECT_EQ(picture_size(first["path"]).first, 320u);  // never wider than the master
  // Taken after the first build, whose number of runs does not matter here. The second request
  // names the default kind and must give the same reply, etag included, without a further run.
  const auto runs = ffmpeg_runs().size();
  EXPECT_EQ(get({{"assetId", "V"}, {"kind", "poster"}}), first);
  EXPECT_EQ(ffmpeg_runs().size(), runs);
}

TEST_F(VisualFiles, PosterWidthSnapping) {
  // Widths go up to the next of 320, 640 and 1280, so 321 becomes 640 and 641 becomes 1280.
  // Negative numbers, fractions, text and null give the default 640. The last value is 2^32 + 320:
  // its low 32 bits are 320 and that is the answer, where holding it at the maximum would give
  // 1280.
  const std::vector<std::pair<json, std::uint32_t>> cases = {
      {321, 640}, {0, 320}, {641, 1280}, {-5, 640}, {2.5, 640}, {"x", 640}, {nullptr, 640}, {4294967616ull, 320},
  };
  for (const auto& [w, width] : cases) EXPECT_EQ(visual::snapped_poster_width(w), width) << w;
}

TEST_F(VisualFiles, SpriteLayoutRules) {
  // Each time is the middle of an equal share: 60000 / 12 = 5000, so the first is 2500 and the
  // others follow in steps of 5000. Neither the very start nor the very end is used.
  EXPECT_EQ(visual::spread_times(60000, 12),
            (std::vector<std::int64_t>{2500, 7500, 12500, 17500, 22500, 27500, 32500, 37500, 42500, 47500, 52500, 57500}));
  // The same idea for indices, cut down to whole numbers: 40 / 16 = 2.5, so the middles 1.25, 3.75
  // and 6.25 give 1, 3 and 6.
  EXPECT_EQ(visual::spread_indices(40, 16),
            (std::vector<std::size_t>{1, 3, 6, 8, 11, 13, 16, 18, 21, 23, 26, 28, 31, 33, 36, 38}));
  // Tiles are 240 wide. 1920x1080 would need a height of 135 and gets 136; 1080x1920 needs 426.67
  // and gets 428. 100x1000 would need 2400 and is held at 480, 1000x100 would need 24 and is
  // raised to 64. An unknown width of 0 gives the 136 of a 16:9 picture.
  const std::vector<std::tuple<std::uint32_t, std::uint32_t, std::int64_t>> heights = {
      {1920, 1080, 136}, {1080, 1920, 428}, {100, 1000, 480}, {1000, 100, 64}, {0, 50, 136}, {320, 180, 136},
  };
  for (const auto& [w, h, tile] : heights) EXPECT_EQ(visual::sprite_tile_height(w, h), tile) << w << "x" << h;
  // ffmpeg's hstack needs at least two inputs, so a single tile goes through the null filter
  // instead. Each tile is shrunk to fit and padded around its centre, which gives the equal
  // heights that hstack demands.
  EXPECT_EQ(visual::sprite_filter_graph(1, 136),
            "[0:v]scale=240:136:force_original_aspect_ratio=decrease,pad=240:136:(ow-iw)/2:(oh-ih)/2,setsar=1[f0];"
            "[f0]null[out]");
  EXPECT_TRUE(visual::sprite_filter_graph(3, 64).ends_with("setsar=1[f2];[f0][f1][f2]hstack=inputs=3[out]"));
  // "t" is preferred to "timeMs". If "t" is present but is not a whole number, the result is no
  // time at all; it does not fall back to "timeMs".
  const std::vector<std::pair<json, std::optional<std::int64_t>>> moments = {
      {{{"t", 5}}, 5}, {{{"timeMs", 7}}, 7}, {{{"t", 2.5}, {"timeMs", 7}}, std::nullopt}, {json::object(), std::nullopt},
  };
  for (const auto& [params, time] : moments) EXPECT_EQ(visual::moment_time(params), time) << params;
}

TEST_F(VisualFiles, SpriteOfAVideoWithoutKeyframesExtractsTwelveFrames) {
  add("S", "video", fixture("pattern20.mp4"), 20000);
  start();
  auto sprite = get({{"assetId", "S"}, {"kind", "sprite"}});
  ASSERT_FALSE(sprite.contains("error")) << sprite;
  EXPECT_EQ(sprite["frames"], 12);
  EXPECT_EQ(sprite["frameWidth"], 240);
  EXPECT_EQ(sprite["frameHeight"], 136);
  // Twelve tiles of 240 pixels side by side.
  EXPECT_EQ(picture_size(sprite["path"]), std::make_pair(2880u, 136u));
  // The folder for the extracted single frames must be gone once the sprite is made.
  EXPECT_FALSE(fs::exists(folder("S") + "/sprite_src"));
  // The middles of twelve equal shares of 20000 ms, cut to whole milliseconds: a share is 1666.67,
  // so the times are 833.3, 2500 and 4166.7, stored as 833, 2500 and 4166.
  EXPECT_EQ(lib.text("SELECT sprite_times_json FROM asset_visuals WHERE asset_id = ?1", "S"),
            "[833,2500,4166,5833,7500,9166,10833,12500,14166,15833,17500,19166]");
  const auto runs = ffmpeg_runs().size();
  EXPECT_EQ(get({{"assetId", "S"}, {"kind", "sprite"}}), sprite);
  EXPECT_EQ(ffmpeg_runs().size(), runs);
}

TEST_F(VisualFiles, SpriteOfFortyKeyframesTakesSixteenSpreadTiles) {
  add("K", "video", fixture("pattern20.mp4"), 20000);
  // Forty keyframes are more than the sprite takes, so 16 are picked by spreading over their
  // indices: 1, 3, 6 and so on, which at 500 ms apart are the stored times 500, 1500 and 3000. The
  // width is 16 * 240 = 3840.
  add_keyframes("K", 40, 500);
  start();
  auto sprite = get({{"assetId", "K"}, {"kind", "sprite"}});
  ASSERT_FALSE(sprite.contains("error")) << sprite;
  EXPECT_EQ(sprite["frames"], 16);
  EXPECT_EQ(sprite["frameHeight"], 136);
  EXPECT_EQ(picture_size(sprite["path"]), std::make_pair(3840u, 136u));
  EXPECT_EQ(lib.text("SELECT sprite_times_json FROM asset_visuals WHERE asset_id = ?1", "K"),
            "[500,1500,3000,4000,5500,6500,8000,9000,10500,11500,13000,14000,15500,16500,18000,19000]");
}

TEST_F(VisualFiles, MomentFramesSnapToTwoSecondsOrUseTheNearestKeyframe) {
  add("M", "video", fixture("pattern20.mp4"), 20000);
  add("N", "video", fixture("pattern20.mp4"), 20000);
  add_keyframes("N", 3, 5000);
  start();
  // Without keyframes the time is cut down to a multiple of 2000, so 4999 gives 4000 and nearby
  // requests share one file. The reply still carries the time that was asked for.
  auto moment = get({{"assetId", "M"}, {"kind", "moment"}, {"t", 4999}});
  ASSERT_FALSE(moment.contains("error")) << moment;
  EXPECT_EQ(moment["path"], folder("M") + "/moment_4000.jpg");
  EXPECT_EQ(moment["requestedMs"], 4999);
  EXPECT_EQ(moment["mime"], "image/jpeg");
  auto runs = ffmpeg_runs();
  ASSERT_FALSE(runs.empty());
  // The newest logged run is the one for this frame. Its seek argument must be the snapped time in
  // seconds, not the requested one.
  auto ss = std::find(runs.back().begin(), runs.back().end(), "-ss");
  ASSERT_NE(ss, runs.back().end());
  EXPECT_EQ(*(ss + 1), "4.000");
  // A negative time is served from the start of the video, and requestedMs keeps the -100.
  auto early = get({{"assetId", "M"}, {"kind", "moment"}, {"timeMs", -100}});
  EXPECT_EQ(early["path"], folder("M") + "/moment_0.jpg");
  EXPECT_EQ(early["requestedMs"], -100);

  // Counted after the requests for M. For N the stored keyframe's own path is returned, so nothing
  // may run from here on: 2501 is 2499 away from 5000 and 2501 away from 0, so it takes keyframe
  // 1, and times before the first keyframe take keyframe 0.
  const auto before = ffmpeg_runs().size();
  // Keyframes at 0, 5000 and 10000: a tie at 2500 goes to the earlier one.
  const std::vector<std::pair<std::int64_t, int>> nearest = {{2500, 0}, {2501, 1}, {9000, 2}, {-50, 0}};
  for (const auto& [t, k] : nearest) {
    auto reply = get({{"assetId", "N"}, {"kind", "moment"}, {"t", t}});
    EXPECT_EQ(reply["path"], lib.dir.file("kf/N_" + std::to_string(k) + ".jpg")) << t;
  }
  EXPECT_EQ(ffmpeg_runs().size(), before);
}

TEST_F(VisualFiles, UnknownKindAndMissingAsset) {
  add("V", "video", fixture("pattern.mp4"), 3000);
  start();
  EXPECT_EQ(get({{"assetId", "V"}, {"kind", "banner"}}), (json{{"error", "unknown visual kind: banner"}}));
  EXPECT_EQ(get({{"kind", "sprite"}}), (json{{"error", "assetId required"}}));
  EXPECT_EQ(get({{"assetId", "nope"}}), (json{{"error", "asset not found: nope"}}));
  // A refused kind leaves no failure marker, so made-up kind names cannot fill the asset's folder
  // with files.
  EXPECT_FALSE(fs::exists(folder("V") + "/.fail-banner"));
}

TEST_F(VisualFiles, BrokenMediaIsRememberedButAMissingFfmpegIsNot) {
  auto media = add("T", "video", fixture("pattern.mp4"), 3000);
  // Overwrites the asset's own copy; the shared fixture stays intact and is used again for G
  // below.
  testing::write_text(media, std::string(20000, 'x'));
  start();
  auto first = get({{"assetId", "T"}});
  ASSERT_TRUE(first.contains("error")) << first;
  // The first failure may have cost some runs. The repeated request must give the same error from
  // memory, without trying ffmpeg again.
  auto runs = ffmpeg_runs().size();
  EXPECT_EQ(get({{"assetId", "T"}}), first);
  EXPECT_EQ(ffmpeg_runs().size(), runs);

  auto wave = get({{"assetId", "T"}, {"kind", "wave"}});
  EXPECT_EQ(wave, (json{{"error", "no audio for T"}}));
  // The drawing, its JSON and "visual.waveform" come from one build, so a failure remembered for
  // one of them answers the other two without a run.
  runs = ffmpeg_runs().size();
  EXPECT_EQ(get({{"assetId", "T"}, {"kind", "waveJson"}}), wave);
  EXPECT_EQ(call("visual.waveform", {{"assetId", "T"}}), wave);
  EXPECT_EQ(ffmpeg_runs().size(), runs);

  // Without a usable ffmpeg nothing is remembered: the good video builds once it is back.
  add("G", "video", fixture("pattern.mp4"), 3000);
  // Both the setting and PATH lead nowhere, so the engine cannot find the system's ffmpeg by its
  // name either. The broken tool is no fault of the media, which is why no failure marker may be
  // written.
  start({{"ORVIX_FFMPEG", lib.dir.file("no-such-ffmpeg")}, {"PATH", lib.dir.file("empty")}});
  for (std::string kind : {"poster", "sprite"}) {
    auto failed = get({{"assetId", "G"}, {"kind", kind}});
    EXPECT_TRUE(failed.contains("error")) << kind;
    EXPECT_FALSE(fs::exists(folder("G") + "/.fail-" + kind)) << kind;
  }
  // Restarts with the wrapper. The same requests now succeed, which they could not if the failures
  // had been stored.
  start();
  for (std::string kind : {"poster", "sprite"}) {
    auto built = get({{"assetId", "G"}, {"kind", kind}});
    EXPECT_FALSE(built.contains("error")) << kind << built;
  }
}

// The waveform object computed from the same samples by a separate reader:
// Python's own arithmetic over ffmpeg's 8000 Hz decode or the WAV's frames.
json reference_waveform(const std::string& source, bool from_wav, std::optional<std::int64_t> duration_ms,
                        const json& turns) {
  // Splits n samples into 400 buckets by whole-number division, 100 samples each for 5 s at 8000
  // Hz, and scales each bucket's loudest magnitude so that the overall loudest becomes 255.
  // floor(x + 0.5) is used because Python's round() sends halves to the even number. Silence
  // divides by 1 instead of 0. A duration of 0 means unknown and is worked out from the samples.
  // Speakers are numbered in the order they first appear.
  process::Command python("/usr/bin/python3");
  python.args = {"-c", R"(
import array, json, math, subprocess, sys, wave
source, from_wav, duration, turns = sys.argv[1], sys.argv[2] == "1", int(sys.argv[3]), json.loads(sys.argv[4])
if from_wav:
    with wave.open(source) as w:
        data, rate = w.readframes(w.getnframes()), w.getframerate()
else:
    data = subprocess.run(["/usr/bin/ffmpeg", "-v", "error", "-i", "file:" + source, "-vn", "-ac", "1", "-ar", "8000",
                           "-f", "s16le", "-"], check=True, capture_output=True).stdout
    rate = 8000
s = array.array("h")
s.frombytes(data[: len(data) // 2 * 2])
n = len(s)
raw = []
for j in range(400):
    a = n * j // 400
    b = min(max(a + 1, n * (j + 1) // 400), n)
    raw.append(max((abs(x) for x in s[a:b]), default=0))
m = max(max(raw), 1)
speakers = []
segments = []
for start, end, who in turns:
    if who not in speakers:
        speakers.append(who)
    segments.append({"startMs": start, "endMs": end, "speakerIndex": speakers.index(who)})
print(json.dumps({"buckets": 400, "durationMs": duration if duration > 0 else n * 1000 // rate,
                  "peaks": [min(int(math.floor(r / m * 255 + 0.5)), 255) for r in raw],
                  "segments": segments, "speakers": speakers}))
)",
                 source, from_wav ? "1" : "0", std::to_string(duration_ms.value_or(0)), turns.dump()};
  auto out = process::run(python, {}, std::chrono::seconds(120));
  if (!out.success()) throw std::runtime_error("reference waveform: " + out.err);
  return json::parse(out.out);
}

class Waveforms : public VisualFiles {
 protected:
  // Adds a spoken segment for the speaker lanes. Its id is made of the asset and the start time,
  // so two turns of one asset need different starts.
  void add_turn(const std::string& asset, std::int64_t start, std::int64_t end, const std::string& speaker) {
    lib.conn.execute(
        "INSERT INTO segments (id, asset_id, start_ms, end_ms, kind, text, speaker_id, created_at) "
        "VALUES (?1, ?2, ?3, ?4, 'asr', 'words', ?5, datetime('now'))",
        asset + "-" + std::to_string(start), asset, start, end, speaker);
  }
};

TEST_F(Waveforms, DecodedRecordingMatchesTheReferenceAndDrawsOneLanePerSpeaker) {
  // No duration is stored, so the 5000 ms expected below must come from the decoded samples: 40000
  // at 8000 Hz.
  auto media = add("A", "audio", fixture("speech.wav"), std::nullopt);
  // "zed" speaks first, so it is speaker 0; 1.5 s to 3 s and after 4.5 s nobody does.
  const json turns = json::array({json::array({0, 1500, "zed"}), json::array({3000, 4500, "amy"}),
                                  json::array({3200, 3400, "zed"})});
  for (const auto& turn : turns) add_turn("A", turn[0], turn[1], turn[2]);
  start();
  auto wave = call("visual.waveform", {{"assetId", "A"}});
  EXPECT_EQ(wave, reference_waveform(media, false, std::nullopt, turns));
  EXPECT_EQ(wave["durationMs"], 5000);
  EXPECT_EQ(wave["speakers"], (json{"zed", "amy"}));

  auto drawing = get({{"assetId", "A"}, {"kind", "wave"}});
  ASSERT_FALSE(drawing.contains("error")) << drawing;
  EXPECT_EQ(drawing["mime"], "image/svg+xml");
  auto svg = testing::read_text(drawing["path"]);
  // The drawing is a single line of text. Its view box is 400 wide, one unit for each bucket of
  // the waveform.
  EXPECT_EQ(svg.find('\n'), std::string::npos);
  EXPECT_TRUE(svg.starts_with(R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 400 100" )"
                              R"(preserveAspectRatio="none" data-duration-ms="5000">)"))
      << svg.substr(0, 200);
  EXPECT_TRUE(svg.ends_with("\"/></svg>"));
  std::vector<std::string> classes;
  static const std::regex kClass("<path class=\"([^\"]+)\"");
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), kClass); it != std::sregex_iterator(); ++it) {
    classes.push_back((*it)[1]);
  }
  // The lane without a speaker comes first, then one lane for each speaker in index order. "zed"
  // has two turns but still a single lane.
  EXPECT_EQ(classes, (std::vector<std::string>{"wave", "spk spk-0", "spk spk-1"}));
  // Bars of the silent second lie in the no-speaker lane, at the least height.
  auto lane = svg.substr(0, svg.find("spk spk-0"));
  // A bucket covers 12.5 ms here, so bar 200 stands at 2.5 s: inside the silent gap, and in the
  // stretch from 1.5 s to 3 s without a speaker. The bar is 0.7 wide, starts 0.15 into its unit,
  // and is still drawn although its peak is silent.
  EXPECT_NE(lane.find("M200.15 49.2h0.7v1.5h-0.7z"), std::string::npos) << lane.substr(0, 400);
  EXPECT_NE(svg.find(R"(<path class="spk spk-1" data-speaker-index="1" fill="#8c877d" d="M)"), std::string::npos);

  // Both files present: reused without ffmpeg; one gone: both made again.
  const auto runs = ffmpeg_runs().size();
  auto data = get({{"assetId", "A"}, {"kind", "waveJson"}});
  EXPECT_EQ(data["path"], folder("A") + "/wave.json");
  EXPECT_EQ(data["mime"], "application/json");
  EXPECT_EQ(ffmpeg_runs().size(), runs);
  fs::remove(folder("A") + "/wave.json");
  EXPECT_EQ(call("visual.waveform", {{"assetId", "A"}}), wave);
  // Removing the JSON alone makes both files anew, from a single decode, and the answer equals the
  // first one.
  EXPECT_EQ(ffmpeg_runs().size(), runs + 1);
}

TEST_F(Waveforms, CachedAnalysisAudioIsReadInsteadOfDecoding) {
  // The media file itself is unreadable: only the cached WAV can give the peaks.
  auto media = add("C", "audio", fixture("speech.wav"), 4321);
  testing::write_text(media, "not audio");
  fs::create_directories(lib.data + "/cache");
  // The cached sound is found by its name, the asset id followed by ".16k.wav", in the cache
  // folder.
  auto cached = lib.data + "/cache/C.16k.wav";
  process::Command ffmpeg("/usr/bin/ffmpeg");
  // Made with the system's ffmpeg directly, so the log stays empty for the check below. The
  // quieter second gives buckets with different peaks; an even tone would hide samples put into
  // the wrong bucket.
  ffmpeg.args = {"-nostdin", "-y", "-v", "error", "-f", "lavfi", "-i",
                 "sine=f=300:r=16000:d=7,volume=enable='between(t,1,2)':volume=0.1", "-ac", "1",
                 "-c:a", "pcm_s16le", "file:" + cached};
  ASSERT_TRUE(process::run(ffmpeg, {}, std::chrono::seconds(60)).success());
  start();
  auto wave = call("visual.waveform", {{"assetId", "C"}});
  EXPECT_EQ(wave, reference_waveform(cached, true, 4321, json::array()));
  EXPECT_TRUE(ffmpeg_runs().empty());
  // The request was for the data, but the drawing is written along with it. Without turns it has
  // no speaker lanes.
  auto svg = testing::read_text(folder("C") + "/wave.svg");
  EXPECT_EQ(svg.find("spk"), std::string::npos);
}

TEST_F(Waveforms, PeaksOfShortAndExtremeSounds) {
  struct Case {
    std::vector<std::int16_t> samples;
    std::vector<std::pair<std::size_t, int>> expected;  // (bucket, peak)
  };
  // With two samples, buckets 0 to 199 take the first and 200 to 399 the second. The louder one,
  // 200, becomes 255, and 100 becomes 127.5, rounded up to 128. No samples or pure silence give
  // zeros without a division by zero, and an even sound of 1000 is 255 throughout.
  const std::vector<Case> cases = {
      {{}, {{0, 0}, {399, 0}}},
      {{0, 0, 0}, {{0, 0}, {200, 0}}},
      // Fewer samples than buckets: each sample counts in several buckets.
      {{100, -200}, {{0, 128}, {199, 128}, {200, 255}, {399, 255}}},
      {std::vector<std::int16_t>(800, 1000), {{0, 255}, {399, 255}}},
  };
  for (const auto& c : cases) {
    // The number of samples has to be known beforehand, as it decides which bucket a sample
    // belongs to; the samples may then arrive in pieces.
    visual::PeakBuckets buckets(c.samples.size());
    buckets.feed(c.samples.data(), c.samples.size());
    auto peaks = buckets.finish();
    ASSERT_EQ(peaks.size(), 400u);
    for (auto [bucket, peak] : c.expected) EXPECT_EQ(peaks[bucket], peak) << c.samples.size() << " @" << bucket;
  }
  // -32768 is the loudest magnitude; fed in uneven pieces the result is the same.
  std::vector<std::int16_t> loud(4000, 16384);
  // The magnitude 32768 does not fit into 16 bits, so it has to be taken in a wider type. As the
  // last sample it lies in bucket 399, and it makes the others 16384 / 32768 * 255 = 127.5, which
  // rounds to 128.
  loud[3999] = -32768;
  visual::PeakBuckets whole(loud.size());
  whole.feed(loud.data(), loud.size());
  visual::PeakBuckets pieces(loud.size());
  // Buckets hold 10 samples here, so pieces of 7 keep crossing their borders. The last piece has
  // only 3 samples, hence the min.
  for (std::size_t at = 0; at < loud.size(); at += 7) pieces.feed(loud.data() + at, std::min<std::size_t>(7, loud.size() - at));
  // finish() is called several times on the same object and must give the same peaks each time.
  EXPECT_EQ(whole.finish(), pieces.finish());
  EXPECT_EQ(whole.finish()[399], 255);
  EXPECT_EQ(whole.finish()[0], 128);
}

TEST_F(Waveforms, OnlyRecordingsAndVideosHaveOne) {
  add("P", "image", fixture("picture.png"), std::nullopt);
  start();
  // The refusal depends on the kind of the asset and is the same for the drawing and for the data.
  EXPECT_EQ(get({{"assetId", "P"}, {"kind", "wave"}}), (json{{"error", "no waveform for kind image"}}));
  EXPECT_EQ(call("visual.waveform", {{"assetId", "P"}}), (json{{"error", "no waveform for kind image"}}));
}

// Adds people whose avatar points at a moment and a box in an asset. Face crops of all persons lie
// in one shared folder, so the tests look at file names and at what remains there after a change.
class Faces : public VisualFiles {
 protected:
  // Inserts a person or, for an id that exists, replaces the avatar, which lets a test move a face
  // while the engine runs. Missing values are stored as NULL.
  void person(const std::string& id, std::optional<std::string> asset, std::optional<std::int64_t> time,
              std::optional<std::string> box) {
    lib.conn.execute(
        "INSERT INTO people (id, display_name, created_at, avatar_asset_id, avatar_time_ms, avatar_box_json) "
        "VALUES (?1, ?1, datetime('now'), ?2, ?3, ?4) ON CONFLICT(id) DO UPDATE SET "
        "avatar_asset_id = excluded.avatar_asset_id, avatar_time_ms = excluded.avatar_time_ms, "
        "avatar_box_json = excluded.avatar_box_json",
        id, asset, time, box);
  }
  std::string faces() { return lib.data + "/thumbs/v2/faces"; }
  std::vector<std::string> crops() {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code a folder that does not exist gives an empty list instead of an
    // exception. The names are sorted because directory order is not defined.
    for (const auto& entry : fs::directory_iterator(faces(), ec)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(Faces, CropsFollowTheAvatarAndNeverTouchOtherPersons) {
  add("F", "video", fixture("pattern20.mp4"), 20000);
  const std::string box = R"({"x":0.25,"y":0.25,"w":0.2,"h":0.3})";
  person("p1", "F", 1000, box);
  // This id starts with the other id and a dash, so "p1-*" would match its crop too. Removing the
  // old crops of p1 by such a prefix would delete this person's picture.
  person("p1-2", "F", 1000, box);
  person("???", "F", 1000, box);
  start();
  auto p1 = get({{"kind", "face"}, {"personId", "p1"}});
  ASSERT_FALSE(p1.contains("error")) << p1;
  EXPECT_EQ(p1["mime"], "image/webp");
  EXPECT_TRUE(std::regex_match(p1["etag"].get<std::string>(), kEtag));
  EXPECT_TRUE(std::regex_match(fs::path(p1["path"]).filename().string(), std::regex("p1-[0-9a-f]{8}\\.webp")));
  EXPECT_EQ(picture_size(p1["path"]), std::make_pair(256u, 256u));
  auto other = get({{"kind", "face"}, {"assetId", "p1-2"}});  // "assetId" stands for the person
  auto odd = get({{"kind", "face"}, {"personId", "???"}});
  ASSERT_FALSE(other.contains("error") || odd.contains("error")) << other << odd;
  // An id without characters fit for a file name is replaced by 16 hex digits; the 8 after the
  // dash belong to the avatar, as for other persons.
  EXPECT_TRUE(std::regex_match(fs::path(odd["path"]).filename().string(), std::regex("[0-9a-f]{16}-[0-9a-f]{8}\\.webp")));
  EXPECT_EQ(crops().size(), 3u);

  const auto runs = ffmpeg_runs().size();
  EXPECT_EQ(get({{"kind", "face"}, {"personId", "p1"}}), p1);
  EXPECT_EQ(ffmpeg_runs().size(), runs);

  // A new box: a new name, the old crop gone, the others kept.
  person("p1", "F", 1000, R"({"x":0.5,"y":0.4,"w":0.1,"h":0.1})");
  auto moved = get({{"kind", "face"}, {"personId", "p1"}});
  ASSERT_FALSE(moved.contains("error")) << moved;
  // The box is part of what the 8 digits are made from, so a changed avatar gets a new path and an
  // old picture cannot be taken for the new one.
  EXPECT_NE(moved["path"], p1["path"]);
  EXPECT_FALSE(fs::exists(p1["path"].get<std::string>()));
  EXPECT_TRUE(fs::exists(other["path"].get<std::string>()));
  EXPECT_TRUE(fs::exists(odd["path"].get<std::string>()));
  // Here only the time changes and the box stays the same, which must also lead to a new crop and
  // remove the old one, leaving the crops of the other two persons.
  person("???", "F", 2000, box);
  ASSERT_FALSE(get({{"kind", "face"}, {"personId", "???"}}).contains("error"));
  EXPECT_TRUE(fs::exists(moved["path"].get<std::string>()));
  EXPECT_TRUE(fs::exists(other["path"].get<std::string>()));
  EXPECT_FALSE(fs::exists(odd["path"].get<std::string>()));
}

TEST_F(Faces, FallbacksAndRefusals) {
  auto frame = fixture("frame640.jpg");
  // The asset does not exist, so the picture can only come from the framePath stored in the box.
  person("gone", "no-such-asset", 500, json{{"x", 0.1}, {"y", 0.1}, {"w", 0.3}, {"h", 0.3}, {"framePath", frame}}.dump());
  person("empty", std::nullopt, std::nullopt, R"({"x":0.1,"y":0.1,"w":0,"h":0.3})");
  // Text is not read as a number, not even "0.3", so this box counts as empty like the one with
  // width 0.
  person("textual", std::nullopt, std::nullopt, R"({"x":"a","y":0.1,"w":"0.3","h":0.3})");
  person("faceless", std::nullopt, std::nullopt, std::nullopt);
  // Has a good box but neither an asset nor a framePath, so there is no picture to cut from.
  person("frameless", "no-such-asset", 0, R"({"x":0.1,"y":0.1,"w":0.3,"h":0.3})");
  start();
  auto fallback = get({{"kind", "face"}, {"personId", "gone"}});
  ASSERT_FALSE(fallback.contains("error")) << fallback;
  EXPECT_EQ(picture_size(fallback["path"]), std::make_pair(256u, 256u));
  // A person id that is not text, like the 7, is treated as if it were missing. The remaining
  // messages name the person, so it is clear which row has to be mended.
  const std::vector<std::pair<json, std::string>> refusals = {
      {{{"kind", "face"}, {"personId", "empty"}}, "empty face box for person empty"},
      {{{"kind", "face"}, {"personId", "textual"}}, "empty face box for person textual"},
      {{{"kind", "face"}, {"personId", "faceless"}}, "no face for person faceless"},
      {{{"kind", "face"}, {"personId", "frameless"}}, "no frame for person frameless"},
      {{{"kind", "face"}, {"personId", "nobody"}}, "person not found: nobody"},
      {{{"kind", "face"}, {"personId", 7}}, "personId required"},
      {{{"kind", "face"}}, "personId required"},
  };
  for (const auto& [params, message] : refusals) EXPECT_EQ(get(params), (json{{"error", message}})) << params;
}

TEST_F(VisualFiles, BackfillMakesTheUsualVisualsPerKind) {
  // A document has none of the usual visuals, but it is still listed, with its id and kind alone.
  add("D", "document", fixture("picture.png"), std::nullopt);
  // Needs a sound track, which pattern.mp4 does not have; without it there would be no "wave"
  // entry to check.
  add("AV", "video", generate("av.mp4", {"-f", "lavfi", "-i", "testsrc2=s=320x180:r=5:d=3", "-f", "lavfi", "-i",
                                         "sine=f=440:r=8000:d=3", "-c:v", "libx264", "-preset", "ultrafast",
                                         "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"}),
      3000);
  start();
  // With allSizes false only the 640 poster is made; left out, as in the second call, the 320 and
  // 1280 ones are made too.
  auto reply = call("visual.backfill", {{"allSizes", false}});
  ASSERT_FALSE(reply.contains("error")) << reply;
  EXPECT_EQ(reply["format"], "webp");
  ASSERT_EQ(reply["items"].size(), 2u) << reply;
  std::map<std::string, json> items;
  for (const auto& item : reply["items"]) items[item["assetId"]] = item;
  EXPECT_EQ(items["D"], (json{{"assetId", "D"}, {"kind", "document"}}));
  std::vector<std::string> keys;
  for (const auto& [key, value] : items["AV"].items()) {
    keys.push_back(key);
    if (key == "assetId" || key == "kind") continue;
    // Each visual reports its size in bytes and its time in whole milliseconds. A failed one
    // without "bytes" reads as 0 here and fails the check.
    EXPECT_GT(value.value("bytes", 0), 0) << key << value;
    EXPECT_TRUE(value["ms"].is_number_integer()) << key << value;
  }
  // JSON objects keep their keys sorted here, so the list can be compared in a fixed order.
  EXPECT_EQ(keys, (std::vector<std::string>{"assetId", "kind", "poster640", "sprite", "wave"}));

  auto all = call("visual.backfill", {{"limit", 1}});
  ASSERT_EQ(all["items"].size(), 1u) << all;
  EXPECT_EQ(all["items"][0]["assetId"], "AV");  // the newest row first
  // The 640 poster, the sprite and the wave exist since the first call; they must be listed with
  // their size again and not be left out.
  for (std::string label : {"poster320", "poster640", "poster1280", "sprite", "wave"}) {
    EXPECT_TRUE(all["items"][0][label].contains("bytes")) << label << all;
  }
}

}  // namespace visual_files_test
}  // namespace orvix
