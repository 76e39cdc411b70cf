// "visual.get", "visual.waveform" and "visual.backfill" through the engine
// binary over its standard streams, on media generated with Debian's ffmpeg;
// ffmpeg runs are counted through the argument-logging wrapper.
#include <gtest/gtest.h>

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
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::Library;
using testing::TempDir;

TempDir& fixture_dir() {
  static TempDir dir;
  return dir;
}

std::string generate(const std::string& name, const std::vector<std::string>& recipe) {
  auto path = fixture_dir().file(name);
  if (!fs::exists(path)) {
    process::Command command("/usr/bin/ffmpeg");
    command.args = {"-nostdin", "-y", "-v", "error"};
    command.args.insert(command.args.end(), recipe.begin(), recipe.end());
    command.args.push_back("file:" + path);
    auto out = process::run(command, {}, std::chrono::seconds(120));
    if (!out.success()) throw std::runtime_error("cannot generate " + name + ": " + out.err);
  }
  return path;
}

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
  probe.args = {"-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height", "-of", "csv=p=0:s=x",
                "file:" + path};
  auto out = process::run(probe, {}, std::chrono::seconds(60));
  auto text = std::string(util::trim(out.out));
  auto x = text.find('x');
  if (!out.success() || x == std::string::npos) throw std::runtime_error("ffprobe " + path + ": " + out.err);
  return {static_cast<std::uint32_t>(std::stoul(text.substr(0, x))),
          static_cast<std::uint32_t>(std::stoul(text.substr(x + 1)))};
}

class VisualFiles : public ::testing::Test {
 protected:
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

  void start(std::vector<std::pair<std::string, std::string>> env = {}) {
    engine.reset();
    env.emplace_back("ORVIX_DATA_DIR", lib.data);
    env.emplace_back("ORVIX_PIPELINE_WORKER", "off");
    bool names_ffmpeg = false;
    for (const auto& [key, value] : env) names_ffmpeg = names_ffmpeg || key == "ORVIX_FFMPEG";
    if (!names_ffmpeg) env.emplace_back("ORVIX_FFMPEG", std::string(ORVIX_SOURCE_DIR) + "/tests/doubles/ffmpeg");
    env.emplace_back("FAKE_FFMPEG_LOG", ffmpeg_log);
    engine.emplace(env);
  }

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
    std::ifstream in(ffmpeg_log);
    std::string line;
    while (std::getline(in, line)) {
      auto entry = json::parse(line);
      if (entry["tool"] == "ffmpeg") runs.push_back(entry["argv"].get<std::vector<std::string>>());
    }
    return runs;
  }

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

  Library lib;
  std::string ffmpeg_log = lib.dir.file("ffmpeg.log");
  std::optional<testing::EngineSession> engine;
  int next_id = 0;
};

const std::regex kEtag("\"[0-9a-f]{16}\"");

TEST_F(VisualFiles, DefaultPosterIsTheWebp640AndIsReusedWithoutFfmpeg) {
  add("V", "video", fixture("pattern.mp4"), 3000);
  start();
  auto first = get({{"assetId", "V"}});
  ASSERT_FALSE(first.contains("error")) << first;
  EXPECT_EQ(first["mime"], "image/webp");
  EXPECT_EQ(first["width"], 640);
  EXPECT_TRUE(std::regex_match(first["etag"].get<std::string>(), kEtag)) << first;
  EXPECT_EQ(first["path"], folder("V") + "/poster_640.webp");
  EXPECT_EQ(picture_size(first["path"]).first, 320u);  // never wider than the master
  const auto runs = ffmpeg_runs().size();
  EXPECT_EQ(get({{"assetId", "V"}, {"kind", "poster"}}), first);
  EXPECT_EQ(ffmpeg_runs().size(), runs);
}

TEST_F(VisualFiles, PosterWidthSnapping) {
  const std::vector<std::pair<json, std::uint32_t>> cases = {
      {321, 640}, {0, 320}, {641, 1280}, {-5, 640}, {2.5, 640}, {"x", 640}, {nullptr, 640}, {4294967616ull, 320},
  };
  for (const auto& [w, width] : cases) EXPECT_EQ(visual::snapped_poster_width(w), width) << w;
}

TEST_F(VisualFiles, SpriteLayoutRules) {
  EXPECT_EQ(visual::spread_times(60000, 12),
            (std::vector<std::int64_t>{2500, 7500, 12500, 17500, 22500, 27500, 32500, 37500, 42500, 47500, 52500, 57500}));
  EXPECT_EQ(visual::spread_indices(40, 16),
            (std::vector<std::size_t>{1, 3, 6, 8, 11, 13, 16, 18, 21, 23, 26, 28, 31, 33, 36, 38}));
  const std::vector<std::tuple<std::uint32_t, std::uint32_t, std::int64_t>> heights = {
      {1920, 1080, 136}, {1080, 1920, 428}, {100, 1000, 480}, {1000, 100, 64}, {0, 50, 136}, {320, 180, 136},
  };
  for (const auto& [w, h, tile] : heights) EXPECT_EQ(visual::sprite_tile_height(w, h), tile) << w << "x" << h;
  EXPECT_EQ(visual::sprite_filter_graph(1, 136),
            "[0:v]scale=240:136:force_original_aspect_ratio=decrease,pad=240:136:(ow-iw)/2:(oh-ih)/2,setsar=1[f0];"
            "[f0]null[out]");
  EXPECT_TRUE(visual::sprite_filter_graph(3, 64).ends_with("setsar=1[f2];[f0][f1][f2]hstack=inputs=3[out]"));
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
  EXPECT_EQ(picture_size(sprite["path"]), std::make_pair(2880u, 136u));
  EXPECT_FALSE(fs::exists(folder("S") + "/sprite_src"));
  EXPECT_EQ(lib.text("SELECT sprite_times_json FROM asset_visuals WHERE asset_id = ?1", "S"),
            "[833,2500,4166,5833,7500,9166,10833,12500,14166,15833,17500,19166]");
  const auto runs = ffmpeg_runs().size();
  EXPECT_EQ(get({{"assetId", "S"}, {"kind", "sprite"}}), sprite);
  EXPECT_EQ(ffmpeg_runs().size(), runs);
}

TEST_F(VisualFiles, SpriteOfFortyKeyframesTakesSixteenSpreadTiles) {
  add("K", "video", fixture("pattern20.mp4"), 20000);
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
  auto moment = get({{"assetId", "M"}, {"kind", "moment"}, {"t", 4999}});
  ASSERT_FALSE(moment.contains("error")) << moment;
  EXPECT_EQ(moment["path"], folder("M") + "/moment_4000.jpg");
  EXPECT_EQ(moment["requestedMs"], 4999);
  EXPECT_EQ(moment["mime"], "image/jpeg");
  auto runs = ffmpeg_runs();
  ASSERT_FALSE(runs.empty());
  auto ss = std::find(runs.back().begin(), runs.back().end(), "-ss");
  ASSERT_NE(ss, runs.back().end());
  EXPECT_EQ(*(ss + 1), "4.000");
  auto early = get({{"assetId", "M"}, {"kind", "moment"}, {"timeMs", -100}});
  EXPECT_EQ(early["path"], folder("M") + "/moment_0.jpg");
  EXPECT_EQ(early["requestedMs"], -100);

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
  EXPECT_FALSE(fs::exists(folder("V") + "/.fail-banner"));
}

TEST_F(VisualFiles, BrokenMediaIsRememberedButAMissingFfmpegIsNot) {
  auto media = add("T", "video", fixture("pattern.mp4"), 3000);
  testing::write_text(media, std::string(20000, 'x'));
  start();
  auto first = get({{"assetId", "T"}});
  ASSERT_TRUE(first.contains("error")) << first;
  auto runs = ffmpeg_runs().size();
  EXPECT_EQ(get({{"assetId", "T"}}), first);
  EXPECT_EQ(ffmpeg_runs().size(), runs);

  auto wave = get({{"assetId", "T"}, {"kind", "wave"}});
  EXPECT_EQ(wave, (json{{"error", "no audio for T"}}));
  runs = ffmpeg_runs().size();
  EXPECT_EQ(get({{"assetId", "T"}, {"kind", "waveJson"}}), wave);
  EXPECT_EQ(call("visual.waveform", {{"assetId", "T"}}), wave);
  EXPECT_EQ(ffmpeg_runs().size(), runs);

  // Without a usable ffmpeg nothing is remembered: the good video builds once it is back.
  add("G", "video", fixture("pattern.mp4"), 3000);
  start({{"ORVIX_FFMPEG", lib.dir.file("no-such-ffmpeg")}});
  for (std::string kind : {"poster", "sprite"}) {
    auto failed = get({{"assetId", "G"}, {"kind", kind}});
    EXPECT_TRUE(failed.contains("error")) << kind;
    EXPECT_FALSE(fs::exists(folder("G") + "/.fail-" + kind)) << kind;
  }
  start();
  for (std::string kind : {"poster", "sprite"}) {
    auto built = get({{"assetId", "G"}, {"kind", kind}});
    EXPECT_FALSE(built.contains("error")) << kind << built;
  }
}

}  // namespace
}  // namespace orvix
