// The visuals record, the per-asset lock, picture decoding and posters, in
// process on a real library file with Debian's ffmpeg and generated media.
// BlurHash texts are checked against Debian's python3-blurhash on the same pixels.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "error.hpp"
#include "library_fixture.hpp"
#include "media/media.hpp"
#include "support.hpp"
#include "system_env_doubles.hpp"
#include "util.hpp"
#include "visual.hpp"

namespace orvix {
namespace visual_poster_test {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::EnvGuard;
using testing::Library;
using testing::TempDir;
using testing::write_text;

// ---- fixtures --------------------------------------------------------------

TempDir& fixture_dir() {
  // Created on the first call and removed at process end, so generated media is shared by the
  // tests of this process.
  static TempDir dir;
  return dir;
}

// Runs one recipe with the output appended last, where ffmpeg expects it. The "file:" prefix keeps
// the path from being read as a protocol. A failure throws with ffmpeg's own text, so the calling
// test shows why its media could not be made.
void run_ffmpeg_fixture(const std::vector<std::string>& recipe, const std::string& path) {
  process::Command command("/usr/bin/ffmpeg");
  command.args = {"-nostdin", "-y", "-v", "error"};
  command.args.insert(command.args.end(), recipe.begin(), recipe.end());
  command.args.push_back("file:" + path);
  auto out = process::run(command, {}, std::chrono::seconds(120));
  if (!out.success()) throw std::runtime_error("cannot generate " + path + ": " + out.err);
}

// Generated once per test process, on first use.
std::string fixture(const std::string& name) {
  static const std::map<std::string, std::vector<std::string>> recipes = {
      // A black second, then nine seconds of test pattern.
      {"blackstart.mp4",
       {"-f", "lavfi", "-i", "color=c=black:s=320x180:r=10:d=1", "-f", "lavfi", "-i", "testsrc2=s=320x180:r=10:d=9",
        "-filter_complex", "[0:v][1:v]concat=n=2:v=1:a=0", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
        "yuv420p"}},
      {"pattern.mp4",
       {"-f", "lavfi", "-i", "testsrc2=s=320x180:r=10:d=4", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
        "yuv420p"}},
      {"pattern.png", {"-f", "lavfi", "-i", "testsrc2=s=400x300", "-frames:v", "1"}},
      {"mandel.png", {"-f", "lavfi", "-i", "mandelbrot=s=320x240", "-frames:v", "1"}},
      {"bars_tall.png", {"-f", "lavfi", "-i", "smptehdbars=s=240x400", "-frames:v", "1"}},
      {"narrow.png", {"-f", "lavfi", "-i", "testsrc2=s=200x150", "-frames:v", "1"}},
      {"frame.jpg", {"-f", "lavfi", "-i", "testsrc2=s=320x180", "-frames:v", "1", "-q:v", "3"}},
      {"black.jpg", {"-f", "lavfi", "-i", "color=c=black:s=320x180", "-frames:v", "1"}},
      // PQ transfer: posters tone-map it.
      {"pq.mkv",
       {"-f", "lavfi", "-i", "testsrc2=s=64x36:r=5:d=2", "-pix_fmt", "yuv420p10le", "-c:v", "libx265", "-x265-params",
        "log-level=none", "-color_primaries", "bt2020", "-color_trc", "smpte2084", "-colorspace", "bt2020nc"}},
  };
  auto path = fixture_dir().file(name);
  // The file name is the cache key, so a recipe runs at most once while its file stands. An
  // unknown name makes `at` throw.
  if (!fs::exists(path)) run_ffmpeg_fixture(recipes.at(name), path);
  return path;
}

// A picture made from a lavfi source in one pixel format.
std::string picture_in(const std::string& name, const std::string& source, const std::string& pix_fmt) {
  // Shares the folder and the name-as-key rule with `fixture`: a second call with the same name
  // but another source or format gets the first picture. Each name must therefore stand for one
  // recipe.
  auto path = fixture_dir().file(name);
  if (!fs::exists(path)) run_ffmpeg_fixture({"-f", "lavfi", "-i", source, "-frames:v", "1", "-pix_fmt", pix_fmt}, path);
  return path;
}

// ffmpeg's own RGB reading of a picture, as a cross-check of the decoder.
std::vector<std::uint8_t> ffmpeg_rgb24(const std::string& path) {
  process::Command command("/usr/bin/ffmpeg");
  // Raw video on standard output has no header, so the result is exactly width * height * 3 bytes
  // in row order, directly comparable with decoded pixels.
  command.args = {"-nostdin", "-v", "error", "-i", "file:" + path, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"};
  auto out = process::run(command, {}, std::chrono::seconds(60));
  if (!out.success()) throw std::runtime_error("ffmpeg rgb24 of " + path + ": " + out.err);
  return {out.out.begin(), out.out.end()};
}

// Returns the output untouched, because some callers read binary pixels from it. Callers that
// expect a line of text trim it themselves.
std::string run_python(const std::vector<std::string>& args) {
  process::Command python("/usr/bin/python3");
  python.args = args;
  auto out = process::run(python, {}, std::chrono::seconds(60));
  if (!out.success()) throw std::runtime_error("python: " + out.err);
  return out.out;
}

// A JPEG of the test pattern written by PIL in one of its modes.
std::string pil_jpeg(const std::string& name, const std::string& mode) {
  auto path = fixture_dir().file(name);
  if (!fs::exists(path)) {
    // The source picture is a lossless RGB PNG, and each mode is converted from that same RGB
    // picture, so the JPEGs differ in their mode and not in their origin.
    run_python({"-c", "import sys\nfrom PIL import Image\n"
                      "Image.open(sys.argv[1]).convert('RGB').convert(sys.argv[2]).save(sys.argv[3], quality=92)",
                picture_in("source.png", "testsrc2=s=64x48", "rgb24"), mode, path});
  }
  return path;
}

// PIL's RGB reading of a picture.
std::vector<std::uint8_t> pil_rgb24(const std::string& path) {
  // Writes through `sys.stdout.buffer`, since the text layer would try to encode the pixel bytes.
  auto out = run_python({"-c", "import sys\nfrom PIL import Image\n"
                               "sys.stdout.buffer.write(Image.open(sys.argv[1]).convert('RGB').tobytes())",
                         path});
  return {out.begin(), out.end()};
}

// The BlurHash that python3-blurhash computes for the same pixels.
std::string oracle_blurhash(const visual::Rgb8Image& image, int x, int y) {
  // PPM stores the bytes uncompressed, so the reference encoder sees exactly the pixels that our
  // encoder was given.
  TempDir dir;
  auto ppm = dir.file("pixels.ppm");
  // The stream is a temporary object: it is destroyed at the end of this statement, which flushes
  // and closes the file before Python opens it.
  std::ofstream(ppm, std::ios::binary) << "P6\n"
                                       << image.width << " " << image.height << "\n255\n"
                                       << std::string(image.pixels.begin(), image.pixels.end());
  auto out = run_python({"-c", "import sys, blurhash\nprint(blurhash.encode(sys.argv[1], int(sys.argv[2]), int(sys.argv[3])))",
                         ppm, std::to_string(x), std::to_string(y)});
  return std::string(util::trim(out));
}

// Repeats one colour over w * h pixels, giving w * h * 3 bytes.
visual::Rgb8Image flat(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 3> rgb) {
  visual::Rgb8Image image{w, h, {}};
  for (std::uint32_t i = 0; i < w * h; ++i) image.pixels.insert(image.pixels.end(), rgb.begin(), rgb.end());
  return image;
}

// Returns the whole chain of an `Error`, outer message first, such as "poster fallback for C:
// ffmpeg failed for ...". Other exception types pass through and fail the test.
std::string error_of(const std::function<void()>& body) {
  try {
    body();
  } catch (const Error& e) {
    return e.chained();
  }
  // A body that succeeds gives this text, so a comparison with an expected message fails readably.
  return "(no error)";
}

// Sorted, because directory order is unspecified. A folder that does not exist gives an empty
// list, so tests that must tell it from an empty folder check for the directory as well.
std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

bool has_temp_file(const std::string& folder) {
  auto names = names_in(folder);
  return std::any_of(names.begin(), names.end(), [](const std::string& n) { return n.find(".tmp-") != n.npos; });
}

// Sets whole seconds, which makes signatures and entity tags predictable. The fatal assertion ends
// just this helper; the calling test carries on, marked as failed.
void set_mtime(const std::string& path, long long seconds) {
  struct utimbuf times {};
  times.actime = seconds;
  times.modtime = seconds;
  ASSERT_EQ(::utime(path.c_str(), &times), 0);
}

// Calls the visual functions directly on a fresh library. Many tests take a context from
// `refresh`, edit its row by hand to set up a state, and hand it to a builder; `row` then reads
// what was really stored.
class Visuals : public ::testing::Test {
 protected:
  // A video or picture asset whose media file is `media` (copied into the library).
  std::string add(const std::string& id, const std::string& kind, const std::string& media,
                  std::optional<std::int64_t> duration_ms) {
    auto path = lib.media + "/" + id + fs::path(media).extension().string();
    // With an empty `media` nothing is copied, but the row still names a path. That gives an asset
    // whose file does not exist.
    if (!media.empty()) fs::copy_file(media, path, fs::copy_options::overwrite_existing);
    lib.conn.execute(
        "INSERT INTO assets (id, path, file_name, ext, size_bytes, kind, status, duration_ms, imported_at, updated_at) "
        "VALUES (?1, ?2, ?3, 'x', 10, ?4, 'ready', ?5, datetime('now'), datetime('now'))",
        id, path, fs::path(path).filename().string(), kind, duration_ms);
    return path;
  }
  // Stores the frame path as given and copies nothing. The id joins asset and time, as in
  // "A-2000", so one asset should get each time once.
  void add_keyframe(const std::string& asset, std::int64_t time_ms, const std::string& frame) {
    lib.conn.execute(
        "INSERT INTO keyframes (id, asset_id, time_ms, frame_path, created_at) VALUES (?1, ?2, ?3, ?4, datetime('now'))",
        asset + "-" + std::to_string(time_ms), asset, time_ms, frame);
  }
  std::string folder(const std::string& id) { return visual::thumbs_dir(lib.data, id); }
  visual::VisualContext refresh(const std::string& id) { return visual::refresh_source_sig(lib.conn, lib.data, id); }
  // `value()` throws when there is no row, so a test that expects one fails at that point.
  visual::VisualRow row(const std::string& id) { return visual::load_visual_row(lib.conn, id).value(); }

  Library lib;
};

// ---- the record ----------------------------------------------------------------

TEST_F(Visuals, SavedRowsReadBackAndAnEmptySourceIsStoredAsAuto) {
  add("A", "video", fixture("pattern.mp4"), 4000);
  // Gives every field a value of its own, so a column left out or swapped in saving or loading
  // breaks the comparison.
  visual::VisualRow full{"1:2:3", 1500, "user", 0.75, 1280, 720, "#102030", "LEHV6nWB2yk8", 5, 240, 135, "[0,2000]"};
  visual::save_visual_row(lib.conn, "A", full);
  EXPECT_EQ(row("A"), full);

  visual::VisualRow bare;
  bare.source_sig = "0:0:0";
  visual::save_visual_row(lib.conn, "A", bare);  // the upsert replaces every column
  auto stored = row("A");
  EXPECT_EQ(stored.poster_source, "auto");
  // The source is the one field that comes back changed, from empty to "auto". Clearing it lets
  // the whole rest be compared at once, which shows that nothing of `full` survived.
  stored.poster_source.clear();
  EXPECT_EQ(stored, bare);
  EXPECT_EQ(lib.text("SELECT updated_at IS NOT NULL FROM asset_visuals WHERE asset_id = ?1", "A"), "1");
}

TEST_F(Visuals, FirstRefreshMakesAnAutoRowAndAnEmptyFolder) {
  auto media = add("A", "video", fixture("pattern.mp4"), 4000);
  // A fixed time makes the middle part of the signature predictable.
  set_mtime(media, 1'700'000'000);
  auto context = refresh("A");
  auto size = fs::file_size(media);
  // The signature is size, modification second and number of usable keyframes, joined by colons.
  EXPECT_EQ(context.row.source_sig, std::to_string(size) + ":1700000000:0");
  EXPECT_EQ(context.row.poster_source, "auto");
  EXPECT_FALSE(context.row.poster_time_ms);
  EXPECT_EQ(context.folder, lib.data + "/thumbs/v2/A");
  EXPECT_TRUE(fs::is_directory(context.folder));
  EXPECT_TRUE(names_in(context.folder).empty());
  // The context handed back and the stored row must agree, since builders work from the first and
  // later requests read the second.
  EXPECT_EQ(row("A"), context.row);
  EXPECT_EQ(context.asset.kind, "video");
}

TEST_F(Visuals, ChangedSourcesResetRowAndFolderKeepingAUserTime) {
  auto media = add("A", "video", fixture("pattern.mp4"), 4000);
  auto frame = fixture_dir().file("kf_A.jpg");
  fs::copy_file(fixture("frame.jpg"), frame, fs::copy_options::overwrite_existing);
  set_mtime(media, 1'700'000'000);

  // One way of altering the sources, with the poster source in force beforehand and the time
  // expected to survive the reset.
  struct Change {
    const char* what;
    std::function<void()> apply;
    std::string poster_source;
    std::optional<std::int64_t> kept_time;
  };
  // These run in order on one asset, each moving one part of the signature: the second goes from
  // 1700000000 to 1700000001, then the keyframe count from 0 to 1 and back to 0.
  std::vector<Change> changes = {
      {"modification second", [&] { set_mtime(media, 1'700'000'001); }, "auto", std::nullopt},
      {"keyframe added", [&] { add_keyframe("A", 2000, frame); }, "auto", std::nullopt},
      {"user time, keyframe removed",
       [&] { lib.conn.execute("DELETE FROM keyframes WHERE asset_id = ?1", "A"); }, "user", 1234},
  };
  for (const auto& change : changes) {
    auto before = refresh("A");
    before.row.poster_source = change.poster_source;
    // Every case stores a time, including the automatic ones, so the test can tell that a time is
    // dropped for "auto" and kept for "user".
    before.row.poster_time_ms = 1234;
    before.row.blurhash = "LEHV6nWB2yk8";
    before.row.dominant_color = "#102030";
    before.row.sprite_frames = 3;
    visual::save_visual_row(lib.conn, "A", before.row);
    write_text(before.folder + "/poster.jpg", "old");
    write_text(before.folder + "/sprite.webp", "old");

    // Unchanged sources keep everything.
    EXPECT_EQ(refresh("A").row, before.row) << change.what;
    EXPECT_EQ(names_in(before.folder).size(), 2u) << change.what;

    change.apply();
    auto after = refresh("A");
    EXPECT_NE(after.row.source_sig, before.row.source_sig) << change.what;
    EXPECT_TRUE(names_in(after.folder).empty()) << change.what;
    EXPECT_TRUE(fs::is_directory(after.folder)) << change.what;
    // Starts from an empty row and fills in just the signature, source and time. The comparison
    // thus demands that hash, colour and sprite data were cleared.
    visual::VisualRow expected;
    expected.source_sig = after.row.source_sig;
    expected.poster_source = change.poster_source;
    expected.poster_time_ms = change.kept_time;
    EXPECT_EQ(after.row, expected) << change.what;
    EXPECT_EQ(row("A"), expected) << change.what;
  }
}

TEST_F(Visuals, SignatureCountsOnlyKeyframesThatReadAndExist) {
  add("A", "video", "", 4000);  // no media file
  auto frame = fixture_dir().file("kf_B.jpg");
  fs::copy_file(fixture("frame.jpg"), frame, fs::copy_options::overwrite_existing);
  // Inserted out of time order on purpose: the context has to list them by time.
  add_keyframe("A", 4000, frame);
  add_keyframe("A", 0, frame);
  add_keyframe("A", 2000, lib.dir.file("missing.jpg"));
  // SQLite stores a text that is no number even in an integer column, so this row exists but its
  // time cannot be read as a number.
  lib.conn.execute(
      "INSERT INTO keyframes (id, asset_id, time_ms, frame_path, created_at) VALUES ('t', 'A', 'soon', ?1, 'x')", frame);
  auto context = refresh("A");
  // Without a media file, size and time are both 0. Of the four keyframe rows two count: the one
  // at 2000 has no file and the one at 'soon' has no readable time.
  EXPECT_EQ(context.row.source_sig, "0:0:2");
  using Keyframes = std::vector<std::pair<std::int64_t, std::string>>;
  EXPECT_EQ(context.keyframes, (Keyframes{{0, frame}, {4000, frame}}));
}

TEST_F(Visuals, RefreshFailures) {
  EXPECT_EQ(error_of([&] { refresh("nobody"); }), "asset not found: nobody");
  // An id that would name a folder above the asset folders removes nothing.
  fs::create_directories(lib.data + "/thumbs/v2/other");
  write_text(lib.data + "/thumbs/v2/other/keep", "x");
  // The row really exists, so it is the id itself that must be refused and not a failed lookup. As
  // a folder name, ".." would mean the parent of all asset folders.
  add("..", "video", "", 1000);
  EXPECT_EQ(error_of([&] { refresh(".."); }), "invalid asset id: ..");
  EXPECT_TRUE(fs::exists(lib.data + "/thumbs/v2/other/keep"));
  // The refusal also has to come before a visuals row is written.
  EXPECT_FALSE(visual::load_visual_row(lib.conn, ".."));
}

TEST_F(Visuals, DurationIsStoredElseProbedOnce) {
  // The stored duration differs from the clip's real four seconds, so the answer shows which one
  // was used.
  add("S", "video", fixture("pattern.mp4"), 1234);
  add("P", "video", fixture("pattern.mp4"), std::nullopt);
  add("Z", "video", fixture("pattern.mp4"), 0);
  add("M", "video", "", std::nullopt);
  auto stored = refresh("S");
  EXPECT_EQ(visual::asset_duration_ms(stored), 1234);
  EXPECT_FALSE(stored.probed_duration_ms);
  // No duration and a duration of 0 are handled alike: both lead to a probe of the file.
  for (const char* id : {"P", "Z"}) {
    auto probed = refresh(id);
    // The tolerance covers what the container reports beyond the nominal four seconds.
    EXPECT_NEAR(static_cast<double>(visual::asset_duration_ms(probed)), 4000.0, 150.0) << id;
    probed.probed_duration_ms = 77;  // the second call answers from the context
    EXPECT_EQ(visual::asset_duration_ms(probed), 77) << id;
  }
  auto missing = refresh("M");
  // With nothing stored and no file to probe the answer is 0 and not an error.
  EXPECT_EQ(visual::asset_duration_ms(missing), 0);
}

TEST_F(Visuals, InfoShowsTheFilesPresentAndNeverFails) {
  add("A", "video", fixture("pattern.mp4"), 4000);
  EXPECT_EQ(visual::info(lib.conn, lib.data, "A"), json::object());
  EXPECT_EQ(visual::info(lib.conn, lib.data, "../x"), json::object());
  EXPECT_EQ(visual::info(lib.conn, lib.data, "unknown"), json::object());
  auto context = refresh("A");
  context.row.blurhash = "LEHV6nWB2yk8";
  context.row.sprite_frames = 4;
  // The sprite's frame height is left unset. Although the sprite file exists, the expected record
  // below shows the hash alone.
  context.row.sprite_frame_w = 240;
  visual::save_visual_row(lib.conn, "A", context.row);
  write_text(context.folder + "/sprite.webp", "x");
  EXPECT_EQ(visual::info(lib.conn, lib.data, "A"), (json{{"blurhash", "LEHV6nWB2yk8"}}));
  // A damaged row reads as nothing.
  lib.conn.execute("UPDATE asset_visuals SET poster_w = 'wide' WHERE asset_id = ?1", "A");
  EXPECT_EQ(visual::info(lib.conn, lib.data, "A"), json::object());
}

// ---- the lock registry ---------------------------------------------------------

TEST(AssetLock, PrunesOnlyAbove4096EntriesAndKeepsHeldOnes) {
  // The registry is shared by the whole process, so it is emptied first to make the counts below
  // exact.
  visual::clear_asset_locks_for_tests();
  // Keeping the returned pointer is what marks an entry as held. The lookups in the loop drop
  // theirs at once, so those entries belong to the registry alone.
  auto held = visual::asset_lock("held");
  for (int i = 0; i < 4095; ++i) visual::asset_lock("k" + std::to_string(i));
  // One held entry and 4095 from the loop.
  EXPECT_EQ(visual::asset_lock_entries(), 4096u);
  // At 4096 a lookup prunes nothing.
  visual::asset_lock("k0");
  EXPECT_EQ(visual::asset_lock_entries(), 4096u);
  // The size at the start of this lookup is 4096, which is not above the limit, so the entry is
  // added without pruning and the count reaches 4097.
  visual::asset_lock("k4095");
  EXPECT_EQ(visual::asset_lock_entries(), 4097u);
  // Above it, every entry nobody holds goes; the held one is the same mutex afterwards.
  auto again = visual::asset_lock("held");
  EXPECT_EQ(visual::asset_lock_entries(), 1u);
  // If pruning had replaced a held entry, two builders could each lock a different mutex for the
  // same asset.
  EXPECT_EQ(again.get(), held.get());
  EXPECT_NE(visual::asset_lock("other").get(), held.get());
  // Leaves an empty registry for the tests that follow.
  visual::clear_asset_locks_for_tests();
}

TEST(AssetLock, ABuilderThatFailsWhileHoldingTheLockReleasesIt) {
  auto lock = visual::asset_lock("failing");
  // The lock is taken on another thread because trying a `std::mutex` that the calling thread
  // already owns is undefined. Unwinding destroys the guard before the handler runs, which frees
  // the mutex.
  std::thread builder([&] {
    try {
      std::lock_guard hold(*lock);
      throw Error("builder failed");
    } catch (const Error&) {
    }
  });
  builder.join();
  auto next = visual::asset_lock("failing");
  // `lock` is still in scope, so the registry hands out the same mutex, and it has to be free
  // again.
  ASSERT_TRUE(next->try_lock());
  next->unlock();
}

// ---- shared pieces -------------------------------------------------------------

TEST(VisualPieces, TemporaryNamesEntityTagsAndTypes) {
  auto temp = visual::temp_path_beside("/d/poster_640.webp");
  EXPECT_EQ(fs::path(temp).parent_path(), "/d");
  auto name = fs::path(temp).filename().string();
  // 15 characters for "poster_640.tmp-", 36 for the UUID and 5 for ".webp", 56 in all.
  ASSERT_EQ(name.size(), std::string("poster_640.tmp-").size() + 36 + 5) << name;
  EXPECT_TRUE(name.starts_with("poster_640.tmp-")) << name;
  EXPECT_TRUE(name.ends_with(".webp")) << name;
  // The version digit is the fifteenth character of a UUID, index 14, after the 15 characters of
  // the prefix.
  EXPECT_EQ(name[15 + 14], '4') << name;  // a version-4 UUID
  // Two calls for one target must differ, or two writers could share a temporary file.
  EXPECT_NE(visual::temp_path_beside("/d/poster_640.webp"), temp);
  auto bare = fs::path(visual::temp_path_beside("/d/noext")).filename().string();
  EXPECT_TRUE(bare.starts_with("noext.tmp-") && bare.ends_with(".bin")) << bare;
  // These bytes are not valid UTF-8, so the stem is replaced by "out" while the extension is kept.
  auto bad = fs::path(visual::temp_path_beside("/d/\xff\xfe.jpg")).filename().string();
  EXPECT_TRUE(bad.starts_with("out.tmp-") && bad.ends_with(".jpg")) << bad;

  TempDir dir;
  auto file = dir.file("poster.jpg");
  write_text(file, "12345");
  set_mtime(file, 1'700'000'000);
  // The tag hashes path, size in bytes, time in milliseconds and variant, joined by "|", and keeps
  // 16 hex digits inside quotes. A change to one of the four therefore gives another tag.
  auto expected = "\"" + util::sha256_hex(file + "|5|1700000000000|640").substr(0, 16) + "\"";
  EXPECT_EQ(visual::etag(file, "640"), expected);
  // A file that does not exist counts as size 0 and time 0 and still gets a tag.
  EXPECT_EQ(visual::etag(dir.file("gone"), "v"),
            "\"" + util::sha256_hex(dir.file("gone") + "|0|0|v").substr(0, 16) + "\"");
  // The well-known SHA-256 test value for "abc".
  EXPECT_EQ(visual::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // The last extension decides, and case matters: "x.PNG" and "x.svg.gz" both fall back to JPEG,
  // as does a path without an extension.
  const std::vector<std::pair<std::string, std::string>> mimes = {
      {"a/wave.svg", "image/svg+xml"}, {"x.png", "image/png"},    {"x.webp", "image/webp"},
      {"x.PNG", "image/jpeg"},         {"x.jpg", "image/jpeg"},   {"noext", "image/jpeg"},
      {"x.svg.gz", "image/jpeg"},      {"", "image/jpeg"},        {"a/wave.json", "application/json"},
      {"x.JSON", "image/jpeg"},
  };
  for (const auto& [path, mime] : mimes) EXPECT_EQ(visual::mime_for_path(path), mime) << path;
}

TEST(VisualPieces, FailedWritesNameTheTargetAndLeaveNoTemporaryFile) {
  TempDir dir;
  auto corrupt = dir.file("corrupt.mp4");
  write_text(corrupt, std::string(4096, 'z'));
  auto target = dir.file("out/poster.jpg");
  auto message = error_of([&] {
    visual::write_with_ffmpeg(target, {"-i", media::file_arg(corrupt), "-frames:v", "1"});
  });
  // The message names the final target although ffmpeg was writing to a temporary name, so a log
  // shows which file could not be built.
  EXPECT_TRUE(message.starts_with("ffmpeg failed for " + target + ": ")) << message;
  EXPECT_NE(message.find("corrupt.mp4"), std::string::npos) << message;  // ffmpeg's own words
  EXPECT_FALSE(fs::exists(target));
  EXPECT_FALSE(has_temp_file(dir.file("out")));

  // A run that succeeds writes the target through a temporary file.
  visual::write_with_ffmpeg(target, {"-i", media::file_arg(fixture("frame.jpg")), "-frames:v", "1", "-q:v", "2"});
  EXPECT_EQ(visual::image_dimensions(target), (std::pair<std::uint32_t, std::uint32_t>{320, 180}));
  // The finished file is the sole entry, so the temporary one was renamed and not copied.
  EXPECT_EQ(names_in(dir.file("out")), std::vector<std::string>{"poster.jpg"});
}

TEST(VisualPieces, AnFfmpegThatCannotStartIsNamed) {
  TempDir tools;
  auto not_a_program = tools.file("ffmpeg");
  // The file exists but has no execute permission, so the process fails to start. This is a
  // different case from an ffmpeg that runs and reports an error.
  write_text(not_a_program, "plain text, not executable");
  EnvGuard ffmpeg("ORVIX_FFMPEG", not_a_program);
  auto target = tools.file("out/poster.jpg");
  auto message = error_of([&] { visual::write_with_ffmpeg(target, {"-i", "file:/dev/null"}); });
  EXPECT_TRUE(message.starts_with("spawn ffmpeg: " + not_a_program + ": ")) << message;
  EXPECT_FALSE(fs::exists(target));
  EXPECT_FALSE(has_temp_file(tools.file("out")));
}

TEST(VisualPieces, AStalledFfmpegIsKilledByItsWatchdog) {
  TempDir tools;
  auto script = tools.file("ffmpeg");
  auto started = tools.file("started");
  // Writes its output, says so, then hangs; its watchdog's clock runs from then on.
  write_text(script, "#!/bin/sh\nfor a in \"$@\"; do out=$a; done\nout=${out#file:}\nprintf x > \"$out\"\n: > '" +
                         started + "'\necho started\nexec sleep 600\n");
  ::chmod(script.c_str(), 0755);
  EnvGuard ffmpeg("ORVIX_FFMPEG", script);
  // The clock is tied to the marker file, so the time limit cannot expire before the script has
  // written its output, however slow the machine is.
  util::SystemEnvScope clock(std::make_shared<testing::ClockRunsOnceMarked>(started));
  auto target = tools.file("out/poster.jpg");
  auto message = error_of([&] { visual::write_with_ffmpeg(target, {"-i", "file:/dev/null"}); });
  // Shows that the script got past writing its output, so the checks below concern an output file
  // that did exist.
  EXPECT_TRUE(fs::exists(started));
  EXPECT_TRUE(message.starts_with("ffmpeg failed for " + target + ": ")) << message;
  EXPECT_NE(message.find("timed out"), std::string::npos) << message;
  // An output written before the kill must not be taken for a finished poster.
  EXPECT_FALSE(fs::exists(target));
  EXPECT_FALSE(has_temp_file(tools.file("out")));
}

// ---- decoding ------------------------------------------------------------------

TEST(Decode, EveryLayoutBecomes8BitRgbLikeAnotherDecoderReadsIt) {
  // `channels` and `bit_depth` are what the decoder should report, which can differ from the
  // layout in the file.
  struct Case {
    std::string name, pix_fmt;  // a PNG layout ffmpeg writes, or a JPEG mode PIL converts to
    int channels, bit_depth;
  };
  // Palette and CMYK pictures are expected as three channels and one-bit pictures as 8-bit grey,
  // while alpha and 16-bit depth are still visible at this stage.
  const std::vector<Case> cases = {
      {"rgb.png", "rgb24", 3, 8},      {"rgba.png", "rgba", 4, 8},         {"rgb16.png", "rgb48be", 3, 16},
      {"rgba16.png", "rgba64be", 4, 16}, {"gray.png", "gray", 1, 8},       {"gray16.png", "gray16be", 1, 16},
      {"graya.png", "ya8", 2, 8},      {"pal.png", "pal8", 3, 8},          {"mono.png", "monob", 1, 8},
      {"color.jpg", "RGB", 3, 8},      {"gray.jpg", "L", 1, 8},            {"cmyk.jpg", "CMYK", 3, 8},
  };
  for (const auto& c : cases) {
    const bool jpeg = c.name.ends_with(".jpg");
    auto path = jpeg ? pil_jpeg(c.name, c.pix_fmt) : picture_in(c.name, "testsrc2=s=64x48", c.pix_fmt);
    auto decoded = visual::decode_image_file(path);
    EXPECT_EQ(decoded.width, 64u) << c.name;
    EXPECT_EQ(decoded.height, 48u) << c.name;
    EXPECT_EQ(decoded.channels, c.channels) << c.name;
    EXPECT_EQ(decoded.bit_depth, c.bit_depth) << c.name;
    auto rgb = visual::decode_rgb8(path);
    // libjpeg-turbo under PIL upsamples chroma as ours does; ffmpeg's PNG reading is the other reference.
    auto expected = jpeg ? pil_rgb24(path) : ffmpeg_rgb24(path);
    // 64 * 48 * 3 = 9216 bytes. Checking this first keeps the loop below inside both buffers.
    ASSERT_EQ(rgb.pixels.size(), expected.size()) << c.name;
    int worst = 0;
    // Keeps the largest difference of all samples, so one wrong pixel is not averaged away. Up to
    // 3 steps are accepted between decoders.
    for (std::size_t i = 0; i < expected.size(); ++i) worst = std::max(worst, std::abs(rgb.pixels[i] - expected[i]));
    EXPECT_LE(worst, 3) << c.name;
    EXPECT_EQ(visual::image_dimensions(path), (std::pair<std::uint32_t, std::uint32_t>{64, 48})) << c.name;
  }
}

TEST(Decode, AlphaIsDroppedAndSixteenBitsScaleToEight) {
  // A half-transparent colour keeps its colour; 16-bit 0x3333 is 8-bit 0x33.
  auto rgba = picture_in("alpha.png", "color=c=0x336699@0.5:s=8x8,format=rgba", "rgba");
  auto decoded = visual::decode_image_file(rgba);
  ASSERT_EQ(decoded.channels, 4);
  // The fourth sample is the alpha of the first pixel: half opacity is about 128 of 255.
  EXPECT_NEAR(decoded.samples8[3], 128, 1);
  auto rgb = visual::decode_rgb8(rgba);
  // The colour is neither multiplied by alpha nor blended with a background; dropping alpha leaves
  // it as it was.
  EXPECT_EQ(rgb.pixels[0], 0x33);
  EXPECT_EQ(rgb.pixels[1], 0x66);
  EXPECT_EQ(rgb.pixels[2], 0x99);
  auto deep = picture_in("deep.png", "testsrc2=s=16x16", "rgb48be");
  auto wide = visual::decode_image_file(deep);
  ASSERT_EQ(wide.bit_depth, 16);
  auto narrow = visual::decode_rgb8(deep);
  ASSERT_EQ(narrow.pixels.size(), wide.samples16.size());
  for (std::size_t i = 0; i < wide.samples16.size(); ++i) {
    // 65535 / 255 = 257, so dividing by 257 and rounding maps the full 16-bit range onto 8 bits:
    // 0x3333 is 13107, and 13107 / 257 = 51, which is 0x33.
    ASSERT_EQ(narrow.pixels[i], std::lround(wide.samples16[i] / 257.0)) << i;
  }
}

// A copy of `source` whose header claims another size.
std::string with_claimed_size(const std::string& source, const std::string& name, std::uint32_t w, std::uint32_t h) {
  auto bytes = testing::read_text(source);
  // JPEG keeps sizes as two bytes with the high byte first.
  auto put16 = [&](std::size_t at, std::uint32_t v) {
    bytes[at] = static_cast<char>(v >> 8);
    bytes[at + 1] = static_cast<char>(v & 0xff);
  };
  // Byte 0 of a PNG is not a letter; the text "PNG" follows at offset 1.
  if (bytes.compare(1, 3, "PNG") == 0) {
    // IHDR data starts at 16; its CRC must be recomputed for libpng to read it.
    for (int i = 0; i < 4; ++i) {
      // Width takes bytes 16 to 19 and height 20 to 23, high byte first: i = 0 shifts by 24 and i
      // = 3 by 0.
      bytes[16 + i] = static_cast<char>(w >> (24 - 8 * i));
      bytes[20 + i] = static_cast<char>(h >> (24 - 8 * i));
    }
    std::uint32_t crc = 0xffffffffu;
    // The CRC covers the chunk type at 12 to 15 and the 13 data bytes at 16 to 28, but not the
    // length before them. Its four bytes follow at 29.
    for (std::size_t i = 12; i < 29; ++i) {
      crc ^= static_cast<std::uint8_t>(bytes[i]);
      for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    crc ^= 0xffffffffu;
    for (int i = 0; i < 4; ++i) bytes[29 + i] = static_cast<char>(crc >> (24 - 8 * i));
  } else {
    // After the two marker bytes come two of length and one of precision, so height lies at offset
    // 5 and width at 7.
    auto sof = bytes.find("\xff\xc0");
    if (sof == std::string::npos) throw std::runtime_error("no SOF0 in " + source);
    put16(sof + 5, h);
    put16(sof + 7, w);
  }
  auto path = fixture_dir().file(name);
  write_text(path, bytes);
  return path;
}

TEST(Decode, HugeOrBrokenPicturesAreRefusedFromTheirHeader) {
  struct Case {
    std::string path;
    std::string cause;
  };
  // Both sources are small, so a refusal can come only from the size that the altered header
  // claims.
  const auto png = fixture("narrow.png");
  const auto jpg = fixture("frame.jpg");
  TempDir dir;
  write_text(dir.file("text.png"), "not a picture at all");
  // Sixty bytes keep the signature and the complete 33-byte header part, so the format is
  // recognised and the failure arises further on, inside libpng.
  write_text(dir.file("cut.png"), testing::read_text(png).substr(0, 60));
  // A side of 16385 is refused whichever way it lies. The other two sizes have allowed sides but
  // too many pixels: 10001 * 10001 = 100020001 and 12000 * 9000 = 108000000.
  const std::vector<Case> cases = {
      {with_claimed_size(png, "wide.png", 16385, 10), "picture too large: 16385x10"},
      {with_claimed_size(png, "high.png", 10, 16385), "picture too large: 10x16385"},
      {with_claimed_size(png, "many.png", 10001, 10001), "picture too large: 10001x10001"},
      {with_claimed_size(jpg, "many.jpg", 12000, 9000), "picture too large: 12000x9000"},
      {with_claimed_size(jpg, "wide.jpg", 16385, 8), "picture too large: 16385x8"},
      {dir.file("text.png"), "unsupported picture format"},
      {dir.file("cut.png"), "png: "},
      {dir.file("missing.png"), "open "},
  };
  for (const auto& c : cases) {
    auto message = error_of([&] { visual::decode_rgb8(c.path); });
    // Every failure begins with the path, whether the file is missing, of an unknown format,
    // damaged or too large.
    EXPECT_TRUE(message.starts_with("decode " + c.path + ": ")) << message;
    EXPECT_NE(message.find(c.cause), std::string::npos) << message;
  }
  // The largest allowed sizes pass the header check.
  EXPECT_EQ(visual::image_dimensions(with_claimed_size(png, "edge.png", 16384, 6103)),
            (std::pair<std::uint32_t, std::uint32_t>{16384, 6103}));
}

// ---- resampling, colour and BlurHash -------------------------------------------------

TEST(PosterMeasures, AreaAverageAndLinearCopies) {
  // Four columns of 0, 100, 200, 40 averaged in pairs give 50 and 120.
  visual::Rgb8Image strip{4, 1, {0, 0, 0, 100, 100, 100, 200, 200, 200, 40, 40, 40}};
  EXPECT_EQ(visual::resize_box(strip, 2, 1).pixels, (std::vector<std::uint8_t>{50, 50, 50, 120, 120, 120}));
  // Three source pixels into two: the middle one is split between both.
  visual::Rgb8Image three{3, 1, {0, 0, 0, 90, 90, 90, 180, 180, 180}};
  // Each target pixel covers 1.5 source pixels: (0 + 90 / 2) / 1.5 = 30 and (90 / 2 + 180) / 1.5 =
  // 150.
  EXPECT_EQ(visual::resize_box(three, 2, 1).pixels, (std::vector<std::uint8_t>{30, 30, 30, 150, 150, 150}));
  // Growing repeats pixels.
  EXPECT_EQ(visual::resize_box(visual::Rgb8Image{1, 1, {7, 8, 9}}, 2, 2).pixels,
            (std::vector<std::uint8_t>{7, 8, 9, 7, 8, 9, 7, 8, 9, 7, 8, 9}));
  auto grey = flat(320, 180, {90, 90, 90});
  // Interpolating between equal pixels must not shift their value, so the copy equals a flat
  // picture made at the smaller size.
  EXPECT_EQ(visual::resize_linear(grey, 160, 90), flat(160, 90, {90, 90, 90}));
}

TEST(PosterMeasures, LumaContrastAndSharpness) {
  // A 3 x 3 frame, black but for a white centre.
  visual::Rgb8Image dot{3, 3, std::vector<std::uint8_t>(27, 0)};
  // The centre is pixel 1 * 3 + 1 = 4, so its bytes start at 12.
  for (int c = 0; c < 3; ++c) dot.pixels[12 + c] = 255;
  auto stats = visual::measure_frame(dot);
  EXPECT_NEAR(stats.mean_luma, 255.0 / 9, 1e-9);
  // Contrast is the standard deviation of luma. With one white pixel in nine the variance is 255 *
  // 255 * (1/9) * (8/9), and its root is about 80.1.
  EXPECT_NEAR(stats.contrast, std::sqrt(255.0 * 255 * 8 / 81), 1e-9);
  EXPECT_EQ(stats.sharpness, 0.0);  // one interior pixel: no spread
  // Too small for a Laplacian.
  EXPECT_EQ(visual::measure_frame(flat(2, 5, {9, 9, 9})).sharpness, 0.0);
  auto pattern = visual::decode_rgb8(fixture("frame.jpg"));
  auto measured = visual::measure_candidate(pattern);
  // These bounds lie above the values that the score treats as blurred or flat, so the test
  // pattern counts as a usable frame.
  EXPECT_GT(measured.sharpness, 8.0);
  EXPECT_GT(measured.contrast, 10.0);
  // Frames wider than 160 are measured on a 160-wide copy.
  EXPECT_EQ(measured.mean_luma, visual::measure_frame(visual::resize_linear(pattern, 160, 90)).mean_luma);
}

TEST(PosterMeasures, ScoresAndTheirPenalties) {
  // Mean luma 120, contrast 64 and sharpness 800: the values at which each part of the score
  // reaches its full weight.
  const visual::FrameStats good{120, 64, 800};
  // Contrast weighs 0.3, sharpness 0.45 on a logarithmic scale and nearness to luma 120 weighs
  // 0.15, so a good frame gets 0.9 before bonus and penalties.
  const double base = 0.3 + 0.45 * std::min(std::log(801.0) / std::log(801.0), 1.0) + 0.15;
  struct Case {
    const char* what;
    visual::Candidate candidate;
    std::int64_t duration;
    double expected;
  };
  // A face adds 0.3 and a place near either end costs 0.15. For 100000 ms the edges are 3000 and
  // 97000, so 2900 and 97100 both pay. Black, flat, too bright or blurred frames lose 2, more than
  // the other parts can make up: the black case ends at 0.7625 - 2 = -1.2375.
  const std::vector<Case> cases = {
      {"middle", {5000, good, false}, 10000, base},
      {"face", {5000, good, true}, 10000, base + 0.3},
      {"at 0 ms", {0, good, false}, 10000, base - 0.15},
      {"below 1000 ms", {999, good, false}, 100000, base - 0.15},
      {"first 3 %", {2900, good, false}, 100000, base - 0.15},
      {"last 3 %", {97100, good, false}, 100000, base - 0.15},
      {"no duration", {0, good, false}, 0, base},
      {"black", {5000, {10, 64, 800}, false}, 10000, 0.3 + 0.45 + 0.15 * (10.0 / 120) - 2},
      {"flat grey", {5000, {120, 5, 800}, false}, 10000, 0.3 * 5 / 64 + 0.45 + 0.15 - 2},
      {"too bright", {5000, {236, 64, 800}, false}, 10000, 0.3 + 0.45 + 0.15 * (1 - 116.0 / 120) - 2},
      {"blurred", {5000, {120, 64, 7}, false}, 10000, 0.3 + 0.45 * std::log(8.0) / std::log(801.0) + 0.15 - 2},
  };
  for (const auto& c : cases) EXPECT_NEAR(visual::candidate_score(c.candidate, c.duration), c.expected, 1e-9) << c.what;

  // Scores are compared so that a later equal one replaces the earlier, which makes the choice
  // depend on candidate order.
  EXPECT_EQ(visual::best_candidate({0.5, 0.9, 0.9, 0.1}), 2u);  // the later one of a tie
  EXPECT_EQ(visual::best_candidate({0.5}), 0u);
  // With all scores negative the highest still wins, so a video of poor frames gets a poster too.
  EXPECT_EQ(visual::best_candidate({-2.0, -1.5, -3.0}), 1u);
  // The times lie at 5, 15, 30, 45, 60 and 75 percent of the duration.
  EXPECT_EQ(visual::candidate_times(10000), (std::vector<std::int64_t>{500, 1500, 3000, 4500, 6000, 7500}));
  // A duration of 1000 gives the times of a 2000 ms video: 5 percent of 2000 is 100 and 75 percent
  // is 1500. Some of them may lie beyond the end of a short clip.
  EXPECT_EQ(visual::candidate_times(1000), (std::vector<std::int64_t>{100, 300, 600, 900, 1200, 1500}));
  EXPECT_EQ(visual::candidate_times(0), visual::candidate_times(2000));
}

TEST(PosterColour, DominantBucketWithSaturationWeightAndFallbacks) {
  struct Case {
    const char* what;
    visual::Rgb8Image image;
    std::string expected;
  };
  // Left half grey, right half a saturated red of fewer pixels that still weighs more.
  visual::Rgb8Image split{10, 1, {}};
  for (int x = 0; x < 10; ++x) {
    // Six grey pixels against four red ones: a plain count would choose grey, so the red answer
    // depends on the weight given to saturation.
    std::array<std::uint8_t, 3> p = x < 6 ? std::array<std::uint8_t, 3>{100, 100, 100} : std::array<std::uint8_t, 3>{200, 20, 20};
    split.pixels.insert(split.pixels.end(), p.begin(), p.end());
  }
  // The expected texts are the input colours in hex, as in 200, 60, 30 for "c83c1e". Dark pixels
  // are passed over at first, yet a picture made of nothing else still gets its own colour.
  const std::vector<Case> cases = {
      {"flat", flat(64, 36, {200, 60, 30}), "#c83c1e"},
      {"saturation weighs", split, "#c81414"},
      {"only dark pixels: second pass", flat(20, 20, {5, 10, 15}), "#050a0f"},
      {"black", flat(8, 8, {0, 0, 0}), "#000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(visual::dominant_color(c.image), c.expected) << c.what;
}

TEST(PosterBlurhash, MatchesTheReferenceEncoderOnTheSamePixels) {
  struct Case {
    std::string picture;
    char first;
  };
  const std::vector<Case> cases = {
      {fixture("pattern.png"), 'L'},
      {fixture("mandel.png"), 'L'},
      {fixture("bars_tall.png"), 'T'},
  };
  for (const auto& c : cases) {
    auto picture = visual::decode_rgb8(c.picture);
    // `poster_blurhash` must work on the same 32 by 32 area average, otherwise its text could not
    // equal the reference made from this copy.
    auto small = visual::resize_box(picture, 32, 32);
    bool landscape = picture.width >= picture.height;
    auto ours = visual::poster_blurhash(picture);
    EXPECT_EQ(ours.front(), c.first) << c.picture;
    // The longer side gets four components: 400 by 300 is encoded as 4 by 3 and 240 by 400 as 3 by
    // 4.
    EXPECT_EQ(ours, oracle_blurhash(small, landscape ? 4 : 3, landscape ? 3 : 4)) << c.picture;
    // Nine by nine and one by one are the largest and smallest counts the format can hold.
    EXPECT_EQ(visual::blurhash_encode(small, 9, 9), oracle_blurhash(small, 9, 9)) << c.picture;
    EXPECT_EQ(visual::blurhash_encode(small, 1, 1), oracle_blurhash(small, 1, 1)) << c.picture;
  }
  // Square is landscape; one pixel higher than wide is portrait.
  EXPECT_EQ(visual::poster_blurhash(flat(40, 40, {1, 2, 3})).front(), 'L');
  EXPECT_EQ(visual::poster_blurhash(flat(40, 41, {1, 2, 3})).front(), 'T');
  // Ten components on a side must throw, since the leading character has no room for them.
  EXPECT_THROW(visual::blurhash_encode(flat(4, 4, {0, 0, 0}), 10, 1), Error);
}

// ---- posters -----------------------------------------------------------------

TEST_F(Visuals, VideoWithoutKeyframesScoresSixCandidatesAndSkipsTheBlackSecond) {
  add("V", "video", fixture("blackstart.mp4"), 10000);
  auto context = refresh("V");
  auto master = visual::make_poster(lib.conn, context);
  EXPECT_EQ(master, folder("V") + "/poster.jpg");
  auto stored = row("V");
  ASSERT_TRUE(stored.poster_time_ms);
  const std::vector<std::int64_t> later = {1500, 3000, 4500, 6000, 7500};
  // The candidate at 500 ms shows black and takes the black-frame penalty, so one of the other
  // five has to win; which one is left open.
  EXPECT_NE(std::find(later.begin(), later.end(), *stored.poster_time_ms), later.end()) << *stored.poster_time_ms;
  ASSERT_TRUE(stored.poster_score);
  EXPECT_GT(*stored.poster_score, 0.0);
  // The source is narrower than the 1280 limit and is not enlarged.
  EXPECT_EQ(stored.poster_w, 320);
  EXPECT_EQ(stored.poster_h, 180);
  auto picture = visual::decode_rgb8(master);
  // The stored hash and colour have to match the JPEG on disk, so they describe the poster that is
  // shown and not the frame before compression.
  EXPECT_EQ(stored.blurhash, visual::poster_blurhash(picture));
  EXPECT_EQ(stored.dominant_color, visual::dominant_color(picture));
  EXPECT_EQ(names_in(folder("V")), std::vector<std::string>{"poster.jpg"});  // "cand" is gone

  // A second call reuses the finished poster.
  set_mtime(master, 1'000'000'000);
  EXPECT_EQ(visual::make_poster(lib.conn, context), master);
  struct stat st {};
  ::stat(master.c_str(), &st);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'000'000'000);

  // Copies are never wider than the master; the default format is WebP.
  auto wide = visual::poster_at_width(lib.conn, context, 1280);
  EXPECT_EQ(wide, folder("V") + "/poster_1280." + visual::derived_ext());
  // The extension follows what this ffmpeg can encode, so the test holds with or without WebP
  // support.
  EXPECT_EQ(visual::derived_ext(), media::ffmpeg_has_encoder("libwebp") ? "webp" : "jpg");
  auto probe = media::first_video_entry(wide, "width", "csv=p=0");
  // 1280 was asked for, but the master has 320. The file keeps the requested width in its name all
  // the same.
  EXPECT_EQ(util::trim(probe), "320");
  auto small = visual::poster_at_width(lib.conn, context, 160);
  EXPECT_EQ(util::trim(media::first_video_entry(small, "width", "csv=p=0")), "160");
}

TEST_F(Visuals, KeyframesAreTheCandidatesAndFacesAndTiesDecide) {
  add("K", "video", "", 10000);  // no media file: the winning keyframe is copied
  auto black = fixture("black.jpg");
  auto pattern = fixture("frame.jpg");
  // The frame exists and has a readable header, so it counts as a keyframe and has to be dropped
  // later, when it is decoded.
  auto huge = with_claimed_size(pattern, "huge_kf.jpg", 16385, 9000);
  // The same picture at 1000 and 3000 scores the same. Neither time pays the edge penalty in a
  // 10000 ms video, because 1000 is not below the 1000 ms limit.
  add_keyframe("K", 1000, pattern);
  add_keyframe("K", 3000, pattern);
  add_keyframe("K", 4000, huge);  // refused from its header, so skipped
  add_keyframe("K", 5000, black);
  auto context = refresh("K");
  visual::make_poster(lib.conn, context);
  EXPECT_EQ(row("K").poster_time_ms, 3000);  // equal scores: the later one
  // Equal bytes show that the keyframe was copied and not encoded again.
  EXPECT_EQ(testing::read_text(folder("K") + "/poster.jpg"), testing::read_text(pattern));

  // A face 600 ms away counts, 601 ms does not.
  for (auto [face, expected] : {std::pair<std::int64_t, std::int64_t>{1601, 3000}, {1600, 1000}}) {
    // Removes the face of the previous round, so that each round has exactly one.
    lib.conn.execute("DELETE FROM person_embeddings");
    lib.conn.execute("INSERT OR IGNORE INTO people (id, display_name, created_at) VALUES ('p', 'P', 'x')");
    lib.conn.execute(
        "INSERT INTO person_embeddings (id, person_id, asset_id, time_ms, dim, vector, model_id, created_at) "
        "VALUES ('e', 'p', 'K', ?1, 0, x'', 'm', 'x')",
        face);
    auto fresh = refresh("K");
    // Without a hash the poster counts as unfinished, which forces a new choice where the existing
    // file would otherwise be reused.
    fresh.row.blurhash.reset();
    visual::make_poster(lib.conn, fresh);
    EXPECT_EQ(row("K").poster_time_ms, expected) << face;
  }
}

TEST_F(Visuals, UserTimeCopiesTheNearestKeyframeWhenTheMediaIsMissing) {
  add("U", "video", "", 10000);
  auto black = fixture("black.jpg");
  auto pattern = fixture("frame.jpg");
  add_keyframe("U", 2000, pattern);
  add_keyframe("U", 6000, black);
  auto context = refresh("U");
  context.row.poster_source = "user";
  context.row.poster_time_ms = 4000;  // a tie: the earlier keyframe
  // A score left from an earlier automatic choice. A time picked by the user is not scored, so it
  // has to be gone from the stored row.
  context.row.poster_score = 0.5;
  visual::make_poster(lib.conn, context);
  auto stored = row("U");
  // The stored time stays the one the user asked for, although the picture comes from the keyframe
  // at 2000.
  EXPECT_EQ(stored.poster_time_ms, 4000);
  EXPECT_FALSE(stored.poster_score);
  EXPECT_EQ(stored.poster_source, "user");
  EXPECT_EQ(testing::read_text(folder("U") + "/poster.jpg"), testing::read_text(pattern));

  // Without keyframes there is nothing to fall back on.
  add("N", "video", "", 10000);
  auto bare = refresh("N");
  bare.row.poster_source = "user";
  bare.row.poster_time_ms = 100;
  EXPECT_TRUE(error_of([&] { visual::make_poster(lib.conn, bare); }).starts_with("poster fallback for N"));
  // The failed build must leave no hash, or a later call could take the poster for finished.
  EXPECT_FALSE(row("N").blurhash);
}

TEST_F(Visuals, PicturePostersAndTheirFailures) {
  add("I", "image", fixture("pattern.png"), std::nullopt);
  auto context = refresh("I");
  visual::make_poster(lib.conn, context);
  auto stored = row("I");
  // A picture has no time line, so the time is 0, and the source becomes "image" in place of
  // "auto".
  EXPECT_EQ(stored.poster_time_ms, 0);
  EXPECT_EQ(stored.poster_source, "image");
  EXPECT_EQ(stored.poster_w, 400);
  auto picture = visual::decode_rgb8(folder("I") + "/poster.jpg");
  // The reference works on the pixels of the finished poster, reduced to 32 by 32 like the
  // poster's own hash.
  EXPECT_EQ(stored.blurhash, oracle_blurhash(visual::resize_box(picture, 32, 32), 4, 3));

  // A missing picture falls back on its import thumbnail, else fails.
  add("T", "image", "", std::nullopt);
  fs::create_directories(lib.data + "/thumbs");
  // The thumbnail lies directly in "thumbs" under the asset's id, outside the per-asset folder
  // that a refresh can empty.
  fs::copy_file(fixture("frame.jpg"), lib.data + "/thumbs/T.jpg");
  auto thumb = refresh("T");
  visual::make_poster(lib.conn, thumb);
  // The width is that of the thumbnail, which shows where the poster came from.
  EXPECT_EQ(row("T").poster_w, 320);
  add("G", "image", "", std::nullopt);
  auto gone = refresh("G");
  EXPECT_TRUE(error_of([&] { visual::make_poster(lib.conn, gone); }).starts_with("no image poster for G"));

  add("D", "audio", "", std::nullopt);
  auto audio = refresh("D");
  // Audio is refused by kind, before looking for a file, so the message has no further cause
  // attached.
  EXPECT_EQ(error_of([&] { visual::make_poster(lib.conn, audio); }), "no poster for kind audio");
}

TEST_F(Visuals, CorruptVideoFailsWithoutLeavingTemporaryFiles) {
  auto media = add("C", "video", "", 4000);
  // The row was made without copying a file; writing here creates one that exists but holds
  // nothing decodable.
  write_text(media, std::string(8192, 'q'));
  auto context = refresh("C");
  EXPECT_EQ(error_of([&] { visual::make_poster(lib.conn, context); }), "no decodable frame for C");
  EXPECT_TRUE(names_in(folder("C")).empty());
  // A user's time has no keyframe to fall back on: the extraction's failure is the cause.
  context.row.poster_source = "user";
  context.row.poster_time_ms = 1000;
  auto chain = error_of([&] { visual::make_poster(lib.conn, context); });
  // The chain runs from the fallback to the ffmpeg run that caused it, and that run names the
  // poster and not its temporary file.
  EXPECT_TRUE(chain.starts_with("poster fallback for C: ffmpeg failed for " + folder("C") + "/poster.jpg: ")) << chain;
  EXPECT_NE(chain.find(media), std::string::npos) << chain;  // ffmpeg names the file it could not read
  EXPECT_TRUE(names_in(folder("C")).empty());
  context.row.poster_source = "auto";

  // A damaged master poster fails its scaled copy with ffmpeg's words.
  write_text(folder("C") + "/poster.jpg", "not a jpeg");
  // With a hash in the row and poster.jpg on disk the master counts as finished, so the call goes
  // straight on to scaling the damaged file.
  context.row.blurhash = "LEHV6nWB2yk8";
  auto target = folder("C") + "/poster_640." + visual::derived_ext();
  auto message = error_of([&] { visual::poster_at_width(lib.conn, context, 640); });
  EXPECT_TRUE(message.starts_with("ffmpeg failed for " + target + ": ")) << message;
  // Longer than the prefix alone, so some text from ffmpeg has to follow.
  EXPECT_GT(message.size(), ("ffmpeg failed for " + target + ": ").size()) << message;
  EXPECT_FALSE(has_temp_file(folder("C")));
  EXPECT_FALSE(fs::exists(target));
}

// The ffmpeg runs of the recording double, without "-nostdin" and with the
// temporary output file named by its target.
std::vector<std::vector<std::string>> logged_writes(const std::string& log) {
  std::vector<std::vector<std::string>> runs;
  std::ifstream in(log);
  // The log holds one JSON object per line, in the order of the runs.
  for (std::string line; std::getline(in, line);) {
    auto entry = json::parse(line);
    if (entry["tool"] != "ffmpeg") continue;
    auto argv = entry["argv"].get<std::vector<std::string>>();
    // Runs that do not write to a temporary file, such as queries about what ffmpeg can do, are
    // left out.
    if (argv.empty() || argv.back().find(".tmp-") == std::string::npos) continue;
    argv.erase(std::remove(argv.begin(), argv.end(), "-nostdin"), argv.end());
    auto& out = argv.back();
    auto stem_end = out.find(".tmp-");
    // Cuts the random part: "/d/poster_640.tmp-<uuid>.webp" becomes "/d/poster_640" plus "." plus
    // "webp", so that runs can be compared with fixed text.
    out = out.substr(0, stem_end) + "." + fs::path(out).extension().string().substr(1);
    runs.push_back(argv);
  }
  return runs;
}

TEST_F(Visuals, PosterRunsTheWriteProcedureAndToneMapsOnlyHdrVideo) {
  TempDir logs;
  const auto log = logs.file("ffmpeg.jsonl");
  // Puts the recording double in place of ffmpeg; it notes its arguments in the log named by the
  // next variable.
  EnvGuard ffmpeg("ORVIX_FFMPEG", std::string(ORVIX_SOURCE_DIR) + "/tests/doubles/ffmpeg");
  EnvGuard record("FAKE_FFMPEG_LOG", log);
  // The comma inside min() is quoted because a bare one would end the filter. A height of -2 keeps
  // the proportions and rounds to an even number.
  const std::string scale = "scale='min(1280,iw)':-2";
  // Tone mapping is expected just when this ffmpeg supports it, and then it comes before scaling.
  const std::string tone_mapped = media::ffmpeg_can_tonemap() ? std::string(media::kToneMapChain) + "," + scale : scale;
  struct Case {
    std::string id, kind, fixture, filter;
    std::vector<std::string> seek;
  };
  // 1500 ms becomes "1.500" seconds. The seek stands before "-i", so ffmpeg jumps in the input.
  // The picture gets no seek, although its row carries a time as well.
  const std::vector<Case> cases = {
      {"S", "video", fixture("pattern.mp4"), scale, {"-ss", "1.500"}},
      {"H", "video", fixture("pq.mkv"), tone_mapped, {"-ss", "1.500"}},
      {"P", "image", fixture("pattern.png"), scale, {}},
  };
  for (const auto& c : cases) {
    auto media = add(c.id, c.kind, c.fixture, 2000);
    auto context = refresh(c.id);
    context.row.poster_source = "user";
    context.row.poster_time_ms = 1500;
    // Starts each case with an empty log, so the runs of the case before are not counted again.
    fs::remove(log);
    visual::poster_at_width(lib.conn, context, 640);
    const auto dir = folder(c.id);
    std::vector<std::string> master = {"-y", "-v", "error"};
    master.insert(master.end(), c.seek.begin(), c.seek.end());
    for (const auto& a : {std::string("-i"), media::file_arg(media), std::string("-frames:v"), std::string("1"),
                          std::string("-vf"), c.filter, std::string("-q:v"), std::string("2"),
                          media::file_arg(dir + "/poster.jpg")}) {
      master.push_back(a);
    }
    // The scaled copy is made from the finished master and not from the media, so neither the seek
    // nor the tone mapping appears in it again.
    std::vector<std::string> copy = {"-y", "-v", "error", "-i", media::file_arg(dir + "/poster.jpg"), "-frames:v", "1",
                                     "-vf", "scale='min(640,iw)':-2"};
    for (const auto& a : visual::encoder_args()) copy.push_back(a);
    copy.push_back(media::file_arg(dir + "/poster_640." + visual::derived_ext()));
    // Comparing the complete list fixes the number and order of the runs as well: the master
    // first, then its copy.
    EXPECT_EQ(logged_writes(log), (std::vector<std::vector<std::string>>{master, copy})) << c.id;
    // All three sources are narrower than 1280, so each poster keeps its source's width: 400, 64
    // and 320.
    EXPECT_EQ(row(c.id).poster_w, c.kind == "image" ? 400 : c.id == "H" ? 64 : 320) << c.id;
  }
}

}  // namespace visual_poster_test
}  // namespace orvix
