// "visual.setPoster" and "visual.info" through the engine binary over its
// standard streams, on generated videos and pictures made with Debian's ffmpeg.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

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
namespace visual_methods_test {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::Library;
using testing::TempDir;

// The directory is a function-local static, so it appears on the first call and lives until the
// process ends, and fixtures made for one test serve the later ones.
TempDir& fixture_dir() {
  static TempDir dir;
  return dir;
}

// Looks the name up in the shared folder and runs ffmpeg just when the file is absent. A name
// without a recipe makes `at` throw, which fails the calling test.
std::string fixture(const std::string& name) {
  static const std::map<std::string, std::vector<std::string>> recipes = {
      // Ten seconds, 1600 pixels wide: a black second, then the test pattern.
      {"blackstart.mp4",
       {"-f", "lavfi", "-i", "color=c=black:s=1600x900:r=5:d=1", "-f", "lavfi", "-i", "testsrc2=s=1600x900:r=5:d=9",
        "-filter_complex", "[0:v][1:v]concat=n=2:v=1:a=0", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
        "yuv420p"}},
      {"flat.mp4",
       {"-f", "lavfi", "-i", "color=c=0xb4643c:s=320x180:r=5:d=3", "-c:v", "libx264", "-preset", "ultrafast",
        "-pix_fmt", "yuv420p"}},
      {"flat_tall.mp4",
       {"-f", "lavfi", "-i", "color=c=0xb4643c:s=180x320:r=5:d=3", "-c:v", "libx264", "-preset", "ultrafast",
        "-pix_fmt", "yuv420p"}},
      {"pattern10.mp4",
       {"-f", "lavfi", "-i", "testsrc2=s=320x180:r=5:d=10", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
        "yuv420p"}},
      {"pattern.mp4",
       {"-f", "lavfi", "-i", "testsrc2=s=320x180:r=5:d=3", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
        "yuv420p"}},
      {"picture.png", {"-f", "lavfi", "-i", "testsrc2=s=400x300", "-frames:v", "1"}},
  };
  auto path = fixture_dir().file(name);
  if (!fs::exists(path)) {
    process::Command command("/usr/bin/ffmpeg");
    command.args = {"-nostdin", "-y", "-v", "error"};
    const auto& recipe = recipes.at(name);
    command.args.insert(command.args.end(), recipe.begin(), recipe.end());
    // The output goes last, after the recipe's inputs and options, as ffmpeg expects. The "file:"
    // prefix makes ffmpeg take the rest as a plain path, even if it holds a colon.
    command.args.push_back("file:" + path);
    auto out = process::run(command, {}, std::chrono::seconds(120));
    if (!out.success()) throw std::runtime_error("cannot generate " + name + ": " + out.err);
  }
  return path;
}

// What python3-blurhash answers for a flat 32 x 32 picture of one colour.
std::string oracle_flat_blurhash(int r, int g, int b, int x, int y) {
  process::Command python("/usr/bin/python3");
  // With "-c", Python puts "-c" itself in sys.argv[0], so the colour arrives in 1 to 3 and the
  // component counts in 4 and 5.
  python.args = {"-c",
                 "import sys, tempfile, blurhash\nfrom PIL import Image\n"
                 "f = tempfile.NamedTemporaryFile(suffix='.png')\n"
                 "Image.new('RGB', (32, 32), tuple(int(v) for v in sys.argv[1:4])).save(f.name)\n"
                 "print(blurhash.encode(f.name, int(sys.argv[4]), int(sys.argv[5])))",
                 std::to_string(r), std::to_string(g), std::to_string(b), std::to_string(x), std::to_string(y)};
  auto out = process::run(python, {}, std::chrono::seconds(60));
  if (!out.success()) throw std::runtime_error("python3-blurhash: " + out.err);
  // `print` ends its output with a newline, which must go before the text can equal a hash from
  // the record.
  return std::string(util::trim(out.out));
}

// The error-code form of the iterator yields an empty range for a folder that does not exist, so
// such a folder counts as having no temporary file.
bool has_temp_file(const std::string& folder) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (entry.path().filename().string().find(".tmp-") != std::string::npos) return true;
  }
  return false;
}

// Each test gets a fresh library. It adds rows and media through its own connection, then calls
// `start()`, and from there on sends requests and reads the stored result back from the same
// database and folders.
class VisualMethods : public ::testing::Test {
 protected:
  // Copies the media under the asset's id, so a test can damage its own copy without touching the
  // shared fixture. An empty duration is stored as NULL. The returned path is the one written to
  // the row.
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

  // Takes the extra variables by value and appends the two fixed ones, which point the engine at
  // this test's library and keep the pipeline worker off. It is separate from the constructor so
  // that a test can choose its environment and prepare rows first.
  void start(std::vector<std::pair<std::string, std::string>> env = {}) {
    env.emplace_back("ORVIX_DATA_DIR", lib.data);
    env.emplace_back("ORVIX_PIPELINE_WORKER", "off");
    engine.emplace(env);
  }

  // The result, or {"error": message}.
  json call(const std::string& method, const json& params) {
    // Each request carries a new id. A failed call is reduced to its message, so a test can
    // compare the whole answer with one small object. `start()` must have run, since `engine` is
    // dereferenced unchecked.
    auto reply = json::parse(engine->request(
        json{{"jsonrpc", "2.0"}, {"id", ++next_id}, {"method", method}, {"params", params}}.dump()));
    if (reply.contains("error")) return {{"error", reply["error"]["message"]}};
    return reply["result"];
  }
  json set_poster(const json& params) { return call("visual.setPoster", params); }

  std::string folder(const std::string& id) { return lib.data + "/thumbs/v2/" + id; }
  // Reads the column straight from the database, so the check does not depend on what the reply
  // chooses to show.
  std::string stored_source(const std::string& id) {
    return lib.text("SELECT poster_source FROM asset_visuals WHERE asset_id = ?1", id);
  }

  // Declared before `engine`: members are destroyed in reverse order, so the session ends before
  // the library it works on goes away.
  Library lib;
  std::optional<testing::EngineSession> engine;
  int next_id = 0;
};

const std::regex kColour("#[0-9a-f]{6}");

// Skips the "#" and reads two hex digits: for "#b4643c", index 1 takes the characters at 3 and 4,
// "64", which is 100.
int channel(const std::string& colour, int index) { return std::stoi(colour.substr(1 + 2 * index, 2), nullptr, 16); }

std::uint32_t jpeg_width(const std::string& path) { return visual::image_dimensions(path).first; }

TEST_F(VisualMethods, AutomaticPosterSkipsTheBlackSecondAndWritesWebpBesideTheMaster) {
  add("V", "video", fixture("blackstart.mp4"), 10000);
  start();
  // Before any poster is built there is nothing to report, and asking does not count as an error.
  EXPECT_EQ(call("visual.info", {{"assetId", "V"}}), json::object());
  auto record = set_poster({{"assetId", "V"}});
  ASSERT_FALSE(record.contains("error")) << record;
  // The automatic candidate times for a ten-second video, less the first one, 500 ms, which falls
  // in the black second.
  const std::vector<std::int64_t> later = {1500, 3000, 4500, 6000, 7500};
  // A record without the time gives -1, which is not in the list, so the check below fails with
  // the record printed.
  auto time = record.value("posterTimeMs", -1);
  EXPECT_NE(std::find(later.begin(), later.end(), time), later.end()) << record;
  ASSERT_TRUE(record["blurhash"].is_string()) << record;
  EXPECT_TRUE(std::regex_match(record["dominantColor"].get<std::string>(), kColour)) << record;
  EXPECT_EQ(record["posterPath"], folder("V") + "/poster_640.webp");
  // A WebP file is a RIFF container: four bytes "RIFF", four of size, then "WEBP" at offset 8.
  // This proves the content and not just the extension.
  EXPECT_EQ(testing::read_text(record["posterPath"]).substr(8, 4), "WEBP");
  // The source is 1600 wide, so this shows the master being scaled down to its limit of 1280.
  EXPECT_EQ(jpeg_width(folder("V") + "/poster.jpg"), 1280u);
  EXPECT_EQ(stored_source("V"), "auto");
  EXPECT_EQ(call("visual.info", {{"assetId", "V"}}), record);
}

TEST_F(VisualMethods, JpegFormatSettingMakesJpegCopies) {
  add("V", "video", fixture("pattern.mp4"), 3000);
  start({{"ORVIX_THUMB_FORMAT", "jpeg"}});
  auto record = set_poster({{"assetId", "V"}, {"timeMs", 1000}});
  ASSERT_EQ(record["posterPath"], folder("V") + "/poster_640.jpg") << record;
  // The opening bytes of a JPEG, checked so that a WebP file under a .jpg name would not pass.
  EXPECT_EQ(testing::read_text(record["posterPath"]).substr(0, 3), "\xff\xd8\xff");
  EXPECT_EQ(jpeg_width(record["posterPath"]), 320u);  // never wider than the master
}

TEST_F(VisualMethods, FlatColourGivesItsColourAndTheFlatBlurhash) {
  struct Case {
    const char* id;
    const char* fixture;
    int x, y;
    // The first BlurHash character holds the component counts as (x - 1) + 9 * (y - 1) in base 83.
    // For 4 by 3 that is 3 + 18 = 21, written 'L'; for 3 by 4 it is 2 + 27 = 29, written 'T'.
    char first;
  };
  const std::vector<Case> cases = {{"W", "flat.mp4", 4, 3, 'L'}, {"T", "flat_tall.mp4", 3, 4, 'T'}};
  for (const auto& c : cases) add(c.id, "video", fixture(c.fixture), 3000);
  start();
  for (const auto& c : cases) {
    auto record = set_poster({{"assetId", c.id}});
    ASSERT_TRUE(record["dominantColor"].is_string()) << record;
    auto colour = record["dominantColor"].get<std::string>();
    const int source[3] = {0xb4, 0x64, 0x3c};
    // A few steps of difference per channel are allowed, because the colour passes through YUV
    // video and JPEG on its way to the poster.
    for (int i = 0; i < 3; ++i) EXPECT_LE(std::abs(channel(colour, i) - source[i]), 6) << colour;
    // The poster is as flat as the picture the reference encoder gets.
    auto poster = visual::decode_rgb8(folder(c.id) + "/poster.jpg");
    // Byte offset of the middle pixel, three bytes per pixel. For 320 by 180 it is (90 * 320 +
    // 160) * 3 = 86880.
    auto centre = (poster.height / 2 * poster.width + poster.width / 2) * 3;
    auto hash = record["blurhash"].get<std::string>();
    EXPECT_EQ(hash.front(), c.first) << hash;
    // The reference gets the colour actually found in the poster, not the nominal one, because the
    // two hashes must agree exactly and compression may have shifted the colour.
    EXPECT_EQ(hash, oracle_flat_blurhash(poster.pixels[centre], poster.pixels[centre + 1], poster.pixels[centre + 2],
                                         c.x, c.y));
  }
}

TEST_F(VisualMethods, ParameterRules) {
  add("V", "video", fixture("pattern10.mp4"), 10000);
  add("I", "image", fixture("picture.png"), std::nullopt);
  add("N", "video", fixture("pattern.mp4"), std::nullopt);  // no stored duration, three seconds long
  // The picture's poster exists before the request that must leave it alone.
  {
    // Built in process, before the engine starts, so the row and files exist when the rejected
    // picture request arrives.
    auto context = visual::refresh_source_sig(lib.conn, lib.data, "I");
    visual::poster_at_width(lib.conn, context, 640);
  }
  auto picture_before = visual::load_visual_row(lib.conn, "I").value();
  auto picture_files = testing::read_text(folder("I") + "/poster.jpg");
  start();

  struct Case {
    const char* what;
    json params;
    std::optional<std::int64_t> stored_time;  // none: automatic
    std::string error;
  };
  // A whole number is clamped to 0 and, if a duration is stored, to that duration: 999999 becomes
  // 10000 for V but stays for N. A fraction, a text or a number beyond the signed 64-bit range is
  // treated as no time at all.
  const std::vector<Case> cases = {
      {"beyond the duration", {{"assetId", "V"}, {"timeMs", 999999}}, 10000, ""},
      {"negative", {{"assetId", "V"}, {"timeMs", -20}}, 0, ""},
      {"inside", {{"assetId", "V"}, {"timeMs", 2500}}, 2500, ""},
      {"fractional is absent", {{"assetId", "V"}, {"timeMs", 12.5}}, std::nullopt, ""},
      {"text is absent", {{"assetId", "V"}, {"timeMs", "100"}}, std::nullopt, ""},
      {"above 64 bits is absent", {{"assetId", "V"}, {"timeMs", 18446744073709551615ULL}}, std::nullopt, ""},
      {"no duration: no upper bound", {{"assetId", "N"}, {"timeMs", 999999}}, 999999, ""},
      {"picture", {{"assetId", "I"}, {"timeMs", 5}}, std::nullopt, "poster time only applies to video"},
      {"unknown", {{"assetId", "nope"}}, std::nullopt, "asset not found: nope"},
      {"no id", {{"timeMs", 5}}, std::nullopt, "assetId required"},
      {"id not text", {{"assetId", 7}}, std::nullopt, "assetId required"},
  };
  // The cases share one engine and run in order. The automatic cases for V follow ones that stored
  // a user time, so they also show that a request without a usable time returns the asset to
  // "auto".
  for (const auto& c : cases) {
    auto record = set_poster(c.params);
    if (!c.error.empty()) {
      EXPECT_EQ(record, (json{{"error", c.error}})) << c.what;
      continue;
    }
    ASSERT_FALSE(record.contains("error")) << c.what << record;
    const std::string id = c.params["assetId"];
    EXPECT_TRUE(record["blurhash"].is_string()) << c.what;
    EXPECT_EQ(record["posterPath"], folder(id) + "/poster_640.webp") << c.what;
    if (c.stored_time) {
      EXPECT_EQ(record["posterTimeMs"], *c.stored_time) << c.what;
      EXPECT_EQ(stored_source(id), "user") << c.what;
    } else {
      // Which candidate wins is not fixed here, just that some whole time was chosen.
      EXPECT_TRUE(record["posterTimeMs"].is_number_integer()) << c.what;
      EXPECT_EQ(stored_source(id), "auto") << c.what;
    }
    EXPECT_EQ(call("visual.info", {{"assetId", id}}), record) << c.what;
  }
  EXPECT_EQ(visual::load_visual_row(lib.conn, "I").value(), picture_before);
  EXPECT_EQ(testing::read_text(folder("I") + "/poster.jpg"), picture_files);
  EXPECT_TRUE(fs::exists(folder("I") + "/poster_640.webp"));

  // "visual.info" answers an empty record for whatever it is given, and needs an id.
  for (const char* id : {"nope", "../..", "", "N/../V"}) EXPECT_EQ(call("visual.info", {{"assetId", id}}), json::object()) << id;
  EXPECT_EQ(call("visual.info", json::object()), (json{{"error", "assetId required"}}));
}

TEST_F(VisualMethods, NewChoiceRemovesEveryPosterFileAndItsFailureMark) {
  add("V", "video", fixture("pattern.mp4"), 3000);
  start();
  auto first = set_poster({{"assetId", "V"}, {"timeMs", 500}});
  ASSERT_EQ(first["posterTimeMs"], 500) << first;
  // Planted leftovers: copies at other widths, a failure mark and an unknown name that shares the
  // poster prefix. Their content is junk, so they could not pass for new work.
  for (const char* name : {"poster_320.webp", "poster_1280.webp", ".fail-poster", "poster_old.jpg"}) {
    testing::write_text(folder("V") + "/" + name, "stale");
  }
  // The sprite does not depend on the poster choice and has to survive it.
  testing::write_text(folder("V") + "/sprite.webp", "kept");
  auto second = set_poster({{"assetId", "V"}, {"timeMs", 2000}});
  EXPECT_EQ(second["posterTimeMs"], 2000);
  EXPECT_NE(second["blurhash"], nullptr);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder("V"))) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  // The list is sorted because directory order is unspecified. Here poster.jpg and poster_640.webp
  // are the files built again by the second request.
  EXPECT_EQ(names, (std::vector<std::string>{"poster.jpg", "poster_640.webp", "sprite.webp"}));
}

TEST_F(VisualMethods, CorruptVideoFailsCleanlyAndTheAssetBuildsOnceRepaired) {
  auto media = add("C", "video", fixture("pattern.mp4"), 3000);
  // Overwrites the asset's own copy while its row stays in place, so the asset is found but
  // nothing in its file can be decoded.
  testing::write_text(media, std::string(20000, 'x'));
  start();
  // Automatic and chosen times fail with different messages. The third attempt repeats the first,
  // to show that the failed choice in between does not alter the automatic path.
  const std::vector<std::pair<json, std::string>> attempts = {
      {{{"assetId", "C"}}, "no decodable frame for C"},
      {{{"assetId", "C"}, {"timeMs", 1000}}, "poster fallback for C"},
      {{{"assetId", "C"}}, "no decodable frame for C"},
  };
  for (const auto& [params, message] : attempts) {
    EXPECT_EQ(set_poster(params), (json{{"error", message}})) << params;
    EXPECT_FALSE(has_temp_file(folder("C"))) << params;
    EXPECT_TRUE(fs::is_directory(folder("C")));
  }
  // The failed builds left the asset's lock free: the repaired file builds at once.
  fs::copy_file(fixture("pattern.mp4"), media, fs::copy_options::overwrite_existing);
  // Same engine, same asset and no restart: earlier failures must not block a later build.
  auto record = set_poster({{"assetId", "C"}, {"timeMs", 1000}});
  EXPECT_EQ(record["posterTimeMs"], 1000) << record;
  EXPECT_TRUE(record["blurhash"].is_string()) << record;
}

}  // namespace visual_methods_test
}  // namespace orvix
