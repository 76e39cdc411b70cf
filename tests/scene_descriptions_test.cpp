// Scene descriptions: the windows of shot groups and the frame budget, the
// reply clean-up, describe runs against the scripted stand-in chat server on
// a real library file (failures, switches, replacement of old rows), and a
// generated two-scene video analysed by the real engine ("tasks.processNext").
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "config.hpp"
#include "db/migrations.hpp"
#include "db/open.hpp"
#include "db/segments.hpp"
#include "db/sqlite.hpp"
#include "library_fixture.hpp"
#include "llama_support.hpp"
#include "util.hpp"
#include "vlm.hpp"

namespace orvix {
namespace scene_descriptions_test {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Names each frame after its time, so an expected window such as "f2000" tells which keyframe was
// picked.
std::vector<vlm::KeyframeRow> rows_of(const std::vector<std::pair<std::int64_t, std::int64_t>>& shot_and_time) {
  std::vector<vlm::KeyframeRow> rows;
  for (auto [shot, t] : shot_and_time) rows.push_back({shot, t, "f" + std::to_string(t)});
  return rows;
}

TEST(SceneWindows, OnePerShotGroupWithMeanBoundsAndTheMiddleFrame) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::int64_t, std::int64_t>> rows;
    std::int64_t duration;
    std::vector<vlm::Window> windows;
  };
  // In "two shots" the border is the mean of 2000 and 4000, so 3000, and the end is the larger of
  // the duration 6500 and 6000 + 1000, so 7000. Means round down: 1001 and 2000 give 1500. The
  // frame is the one at index count / 2, so the later of two. The first window starts at 0 even
  // when its first keyframe is at 500.
  const std::vector<Case> cases = {
      {"one shot reaches the duration", {{0, 0}, {0, 2000}, {0, 4000}}, 10000, {{0, 10000, "f2000"}}},
      {"two shots", {{0, 0}, {0, 2000}, {1, 4000}, {1, 6000}}, 6500, {{0, 3000, "f2000"}, {3000, 7000, "f6000"}}},
      {"a shot number seen again starts a new group",
       {{0, 0}, {1, 1001}, {0, 2000}},
       0,
       {{0, 500, "f0"}, {500, 1500, "f1001"}, {1500, 3000, "f2000"}}},
      {"the last window reaches a second past its frame when the duration is shorter",
       {{0, 500}, {0, 900}},
       100,
       {{0, 1900, "f900"}}},
      {"no keyframes", {}, 5000, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(vlm::shot_windows(rows_of(c.rows), c.duration), c.windows) << c.name;
}

// The picked index is i * count / budget, rounded down. With forty windows and a budget of 3 that
// gives 0, 13 and 26, so the last window need not be among those kept.
TEST(SceneWindows, TheBudgetKeepsEvenlySpacedWindows) {
  std::vector<vlm::Window> forty;
  // start_ms equals the position in the list, so the starts read back below are the chosen
  // indexes.
  for (int i = 0; i < 40; ++i) forty.push_back({i, i + 1, std::to_string(i)});
  auto starts = [](const std::vector<vlm::Window>& windows) {
    std::vector<std::int64_t> out;
    for (const auto& w : windows) out.push_back(w.start_ms);
    return out;
  };
  EXPECT_EQ(starts(vlm::pick_windows(forty, 8)), (std::vector<std::int64_t>{0, 5, 10, 15, 20, 25, 30, 35}));
  EXPECT_EQ(starts(vlm::pick_windows(forty, 3)), (std::vector<std::int64_t>{0, 13, 26}));
  // A budget equal to or above the number of windows leaves the list unchanged, with nothing
  // repeated to fill it.
  EXPECT_EQ(vlm::pick_windows(forty, 40), forty);
  EXPECT_EQ(vlm::pick_windows(forty, 100), forty);
}

TEST(SceneReplies, CleanedOfQuotesAndOneLeadingPhrase) {
  // Spaces and outer quotes go first, then one leading phrase, and then the first letter is
  // capitalised. The phrase match is case-sensitive, so "the image shows a dog" keeps its words.
  // Inner quotes stay once the outer run of quotes and its spaces are gone. Capitalising can
  // lengthen the text, as with the sharp s that becomes "SS", and a reply of only quotes and
  // spaces ends up empty.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\"The image shows a man in a red coat walking a dog.\"\n", "A man in a red coat walking a dog."},
      {"  This image shows two cats  ", "Two cats"},
      {"The frame shows a crowd", "A crowd"},
      {"the image shows a dog", "The image shows a dog"},
      {"The image shows The frame shows a bus", "The frame shows a bus"},
      {"\"\" \"quoted\" words \"\"", "\"quoted\" words"},
      {"\u00dfber alles", "SSber alles"},
      {"\u00e9t\u00e9 au lac", "\u00c9t\u00e9 au lac"},
      {" \" \n", ""},
  };
  for (const auto& [reply, cleaned] : cases) EXPECT_EQ(vlm::clean_reply(reply), cleaned) << reply;
}

TEST(SceneBudget, TheSettingWhenItIsANumberElseTheTier) {
  // Overrides are process-wide settings, so they are cleared both before the cases and after them
  // to keep other tests independent.
  config::reset_for_tests();
  // Zero is a valid setting and means no frames. "+3" is accepted, but spaces on either side,
  // letters, a minus sign or a value beyond 64 bits fall back to the tier: 16 for standard, 32 for
  // pro, and 8 for lite and for the unlisted name "studio".
  const std::vector<std::tuple<std::optional<std::string>, std::string, std::uint64_t>> cases = {
      {"0", "standard", 0},   {"+3", "standard", 3},   {" 12", "standard", 16}, {"abc", "pro", 32},
      {"12 ", "lite", 8},     {std::nullopt, "lite", 8}, {std::nullopt, "studio", 8}, {"-1", "standard", 16},
      {"99999999999999999999", "pro", 32},
  };
  for (const auto& [value, tier, budget] : cases) {
    if (value) {
      config::set_setting_override("ORVIX_VLM_MAX_FRAMES", *value);
    } else {
      // An override from the previous case would otherwise still apply, so the unset cases have to
      // remove it.
      config::unset_setting_override("ORVIX_VLM_MAX_FRAMES");
    }
    config::set_setting_override("ORVIX_TIER", tier);
    EXPECT_EQ(vlm::frame_budget(), budget) << value.value_or("(unset)") << " " << tier;
  }
  config::reset_for_tests();
}

// A video asset in a real library beside the stand-in chat server, whose
// model has a projector and so can see pictures.
class SceneDescribe : public testing::ModelServerTest {
 protected:
  // The frame setting is cleared so that the tier decides the budget unless a test sets it. The
  // base SetUp comes first because place() relies on it.
  void SetUp() override {
    ModelServerTest::SetUp();
    config::unset_setting_override("ORVIX_VLM_MAX_FRAMES");
    place("models/llm/qwen3.5-2b-q4_k_m.gguf");
    // The path is kept so that a test can delete the projector and leave the model unable to see
    // pictures.
    projector = place("models/llm/qwen3.5-2b-mmproj-f16.gguf");
    conn.execute(
        "INSERT INTO assets (id, path, file_name, ext, size_bytes, kind, status, duration_ms, imported_at, updated_at) "
        "VALUES ('v1', ?1, 'v1.mp4', 'mp4', 10, 'video', 'ready', ?2, datetime('now'), datetime('now'))",
        dir.file("v1.mp4"), duration);
    // Represents the result of an earlier run. Whether this row survives tells a test if a run
    // kept the old descriptions or replaced them.
    db::insert_segment(conn, "vlm-v1-77", "v1", 77, 99, "vlm", std::string("An old description"), std::nullopt);
  }

  db::Connection open_library() {
    auto c = db::open(dir.file("library.db"));
    db::migrate(c);
    return c;
  }
  // Keyframe rows (shot, time), each with a picture file unless `files` is false.
  void keyframes(const std::vector<std::pair<std::int64_t, std::int64_t>>& rows, bool files = true) {
    // File names and row ids both come from the time, so the times within one test must differ.
    // The pictures written here are all the same size; a test that matches frames by content has
    // to rewrite them to be distinct.
    fs::create_directories(dir.file("frames"));
    for (auto [shot, t] : rows) {
      const std::string path = dir.file("frames/" + std::to_string(t) + ".png");
      if (files) testing::make_picture(path, 32, 24);
      conn.execute(
          "INSERT INTO keyframes (id, asset_id, time_ms, frame_path, shot_index, created_at) "
          "VALUES (?1, 'v1', ?2, ?3, ?4, datetime('now'))",
          "k" + std::to_string(t), t, path, shot);
    }
  }
  // Several replies are handed out in request order, and a single reply can serve many requests,
  // as the forty-shot test relies on.
  static json replies(std::vector<json> list) { return {{"routes", {{"/v1/chat/completions", std::move(list)}}}}; }
  static json ok(const std::string& content) { return {{"content", content}}; }
  // The raw text is expected to reappear in the engine's error line after "llama-server HTTP 500:
  // ".
  static json failing() { return {{"status", 500}, {"raw", "model crashed"}}; }

  // "start-end text" of the asset's descriptions by start.
  std::vector<std::string> descriptions() {
    // Besides collecting the text, each row is checked for an id built from its start time and for
    // a null speaker, so tests that call this cover both rules.
    std::vector<std::string> out;
    auto stmt = conn.prepare(
        "SELECT id, start_ms, end_ms, text, speaker_id IS NULL FROM segments WHERE asset_id = 'v1' AND kind = 'vlm' "
        "ORDER BY start_ms");
    while (stmt.step()) {
      const auto start = stmt.column_int64(1);
      EXPECT_EQ(stmt.column_text(0), "vlm-v1-" + std::to_string(start));
      EXPECT_EQ(stmt.column_int64(4), 1);
      out.push_back(std::to_string(start) + "-" + std::to_string(stmt.column_int64(2)) + " " + stmt.column_text(3));
    }
    return out;
  }
  // The frame file each chat request carried.
  std::vector<std::string> frames_sent() {
    // Recovers file names from the pictures sent by encoding each file in the frames folder and
    // comparing it with the request's data URL. This works only if the files differ in content,
    // since identical files would each match and add extra names. The order of the result is the
    // order of the requests.
    std::vector<std::string> out;
    for (const auto& r : requests("/v1/chat/completions")) {
      // Message 1 is the user's, and its second part carries the picture; the first part is the
      // prompt text.
      const std::string url = r["body"]["messages"][1]["content"][1]["image_url"]["url"];
      for (const auto& entry : fs::directory_iterator(dir.file("frames"))) {
        if (url == "data:image/jpeg;base64," + ls_base64(entry.path().string())) out.push_back(entry.path().filename());
      }
    }
    return out;
  }
  // Dereferences the read result without a check, so the path must name a readable file. The
  // caller passes only paths from a directory listing.
  static std::string ls_base64(const std::string& path) {
    return providers::llama_server::base64_encode(*util::read_file(path));
  }

  // Shorter than the 8000 ms keyframe used below, so that test's last window ends at 8000 + 1000
  // rather than at the duration.
  std::int64_t duration = 6500;
  std::string projector;
  // Opened while the fixture is being constructed, which works because dir belongs to the base
  // class and so already exists. SetUp can then insert rows at once.
  db::Connection conn = open_library();
};

TEST_F(SceneDescribe, EachWindowIsAskedWithThePromptsAndOneFrame) {
  install_stand_in(replies({ok("\"The image shows a red barn in a field.\"\n"), ok("tiny!"), ok("A quiet lake.")}));
  // Three shot groups give the windows 0-3000, 3000-7000 and 7000-9000, with the frames at 2000,
  // 6000 and 8000.
  keyframes({{0, 0}, {0, 2000}, {1, 4000}, {1, 6000}, {2, 8000}});
  // Made distinct so that each request's picture names its frame.
  for (auto t : {"0", "2000", "4000", "6000", "8000"})
    testing::make_picture(dir.file(std::string("frames/") + t + ".png"), 30 + std::stoi(t) / 1000, 20);

  // The return value counts descriptions stored, not frames asked about: three requests, two rows.
  EXPECT_EQ(vlm::describe_keyframes(conn, dir.path(), "v1"), 2u);
  // The five-character reply is dropped; the old description is replaced.
  EXPECT_EQ(descriptions(), (std::vector<std::string>{"0-3000 A red barn in a field.", "7000-9000 A quiet lake."}));
  // The frame at 6000 was sent although its short reply was dropped.
  EXPECT_EQ(frames_sent(), (std::vector<std::string>{"2000.png", "6000.png", "8000.png"}));
  for (const auto& r : requests("/v1/chat/completions")) {
    const json& body = r["body"];
    EXPECT_EQ(body["temperature"], 0.2);
    EXPECT_EQ(body["max_tokens"], 160);
    ASSERT_EQ(body["messages"].size(), 2u);
    EXPECT_EQ(body["messages"][0], (json{{"content", vlm::kSystemPrompt}, {"role", "system"}}));
    const json& parts = body["messages"][1]["content"];
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0], (json{{"text", vlm::kUserPrompt}, {"type", "text"}}));
    EXPECT_EQ(parts[1]["type"], "image_url");
  }
}

// Two outcomes of the same failure: with nothing described the old rows stay, while with some
// windows described the partial result replaces them.
TEST_F(SceneDescribe, AFailedModelStopsTheRunAndKeepsOldRowsWhenNothingWasDescribed) {
  keyframes({{0, 0}, {1, 2000}, {2, 4000}, {3, 6000}});
  {
    install_stand_in(replies({failing()}));
    testing::CaptureStderr err;
    EXPECT_EQ(vlm::describe_keyframes(conn, dir.path(), "v1"), 0u);
    EXPECT_NE(err.text().find("vlm describe " + dir.file("frames/0.png") + ": llama-server HTTP 500: model crashed"),
              std::string::npos)
        << err.text();
    EXPECT_EQ(descriptions(), (std::vector<std::string>{"77-99 An old description"}));
    // Four windows were waiting, but the first failure ends the run, so a broken model is not
    // asked again for each remaining frame.
    EXPECT_EQ(requests("/v1/chat/completions").size(), 1u);
  }
  providers::llama_server::stop_all(dir.path());
  // The log is deleted so that the later count of three covers only the second run.
  fs::remove(request_log());
  install_stand_in(replies({ok("A man at a desk."), ok("A woman on a bike."), failing(), ok("never asked")}));
  EXPECT_EQ(vlm::describe_keyframes(conn, dir.path(), "v1"), 2u);
  // Shots at 0, 2000 and 4000 put borders at 1000 and 3000. The third window failed, so nothing is
  // stored from 3000 on.
  EXPECT_EQ(descriptions(), (std::vector<std::string>{"0-1000 A man at a desk.", "1000-3000 A woman on a bike."}));
  EXPECT_EQ(requests("/v1/chat/completions").size(), 3u);
}

TEST_F(SceneDescribe, SwitchedOffOrWithoutVisionNothingChanges) {
  install_stand_in(replies({ok("A red barn in a field.")}));
  keyframes({{0, 0}, {1, 2000}});
  config::set_setting_override("ORVIX_VLM_MAX_FRAMES", "0");
  EXPECT_EQ(vlm::describe_keyframes(conn, dir.path(), "v1"), 0u);
  // The setting is lifted before the projector is removed, so the second call can return 0 only
  // because the model lacks vision.
  config::unset_setting_override("ORVIX_VLM_MAX_FRAMES");
  fs::remove(projector);
  EXPECT_EQ(vlm::describe_keyframes(conn, dir.path(), "v1"), 0u);
  EXPECT_EQ(descriptions(), (std::vector<std::string>{"77-99 An old description"}));
  // Both conditions are noticed before a server is launched, which spares the cost of loading a
  // model that would not be used.
  EXPECT_TRUE(starts().empty());
}

// Unlike the switched-off case, here the feature is able to run and finds nothing to describe, so
// the old descriptions are treated as outdated and deleted.
TEST_F(SceneDescribe, WithoutKeyframesOrTheirFilesOldDescriptionsGo) {
  install_stand_in(replies({ok("A red barn in a field.")}));
  EXPECT_EQ(vlm::describe_keyframes(conn, dir.path(), "v1"), 0u);
  EXPECT_TRUE(descriptions().empty());

  // The first call removed the old row, so it is put back to show that keyframe rows without files
  // lead to the same deletion.
  db::insert_segment(conn, "vlm-v1-77", "v1", 77, 99, "vlm", std::string("An old description"), std::nullopt);
  keyframes({{0, 0}, {1, 2000}}, false);
  EXPECT_EQ(vlm::describe_keyframes(conn, dir.path(), "v1"), 0u);
  EXPECT_TRUE(descriptions().empty());
  EXPECT_TRUE(requests("/v1/chat/completions").empty());
}

TEST_F(SceneDescribe, FortyShotsInTheLiteTierDescribeEveryFifth) {
  // The lite tier sets the budget to 8, and forty one-frame shots then give every fifth window: 0,
  // 5, and so on up to 35.
  config::set_setting_override("ORVIX_TIER", "lite");
  config::set_setting_override("ORVIX_LLAMA_FULL", "1");
  install_stand_in(replies({ok("A frame of the long video.")}));
  std::vector<std::pair<std::int64_t, std::int64_t>> rows;
  for (std::int64_t i = 0; i < 40; ++i) rows.emplace_back(i, 1000 * i);
  keyframes(rows);
  // A row that is not (integer, integer, text) is left out.
  conn.execute(
      "INSERT INTO keyframes (id, asset_id, time_ms, frame_path, shot_index, created_at) "
      "VALUES ('bad', 'v1', 'soon', 'x.png', 7, datetime('now'))");

  EXPECT_EQ(vlm::describe_keyframes(conn, dir.path(), "v1"), 8u);
  std::vector<std::string> expected;
  // Borders are worked out from all forty shots before the budget picks among them. Shot 5
  // therefore covers 4500-5500, halfway to its direct neighbours, and shot 35 ends at 35500
  // instead of stretching to the end of the video.
  for (std::int64_t i = 0; i < 40; i += 5) {
    const std::int64_t start = i == 0 ? 0 : 1000 * i - 500;
    const std::int64_t end = i == 35 ? 35500 : 1000 * i + 500;
    expected.push_back(std::to_string(start) + "-" + std::to_string(end) + " A frame of the long video.");
  }
  EXPECT_EQ(descriptions(), expected);
}

// ---- The real engine ---------------------------------------------------------------------

TEST(SceneDescriptionsEngine, AnAnalysedTwoSceneVideoGetsOneDescriptionPerShot) {
  testing::Library lib;
  const std::string video = lib.media + "/scenes.mp4";
  const std::string picture = lib.dir.file("picture.png");
  const std::string fractal = lib.dir.file("fractal.png");
  testing::make_picture(picture, 320, 180);
  testing::make_media({"-f", "lavfi", "-i", "mandelbrot=s=320x180", "-frames:v", "1"}, fractal);
  // Each still is looped for three seconds and the two are joined into one video with a single
  // hard cut. The concat filter needs matching inputs, hence the same pixel shape and pixel format
  // on both sides.
  testing::make_media({"-loop", "1", "-framerate", "25", "-t", "3", "-i", picture, "-loop", "1", "-framerate", "25",
                       "-t", "3", "-i", fractal, "-filter_complex",
                       "[0:v]setsar=1,format=yuv420p[a];[1:v]setsar=1,format=yuv420p[b];[a][b]concat=n=2:v=1:a=0[v]",
                       "-map", "[v]", "-r", "25", "-c:v", "libx264", "-pix_fmt", "yuv420p"},
                      video);
  // The files only need to be present for the engine to find a model with a projector; the
  // scripted program does the answering.
  for (auto rel : {"models/llm/qwen3.5-2b-q4_k_m.gguf", "models/llm/qwen3.5-2b-mmproj-f16.gguf"}) {
    fs::create_directories(fs::path(lib.data + "/" + rel).parent_path());
    testing::write_text(lib.data + "/" + rel, std::string(4096, 'g'));
  }
  const std::string stand_in = lib.dir.file("llama-server");
  fs::copy_file(std::string(ORVIX_SOURCE_DIR) + "/tests/doubles/fake_llama_server.py", stand_in);
  // The engine launches this copy as its server program, so it needs execute permission.
  fs::permissions(stand_in, fs::perms::owner_all);
  const std::string script = lib.dir.file("script.json");
  const std::string log = lib.dir.file("requests.jsonl");
  testing::write_text(script,
                      json{{"routes", {{"/v1/chat/completions", {{{"content", "\"The image shows a red barn in a field.\"\n"}}}}}}}
                          .dump());
  // Both engine runs below share these settings. With the background worker off, the analysis
  // happens in the explicit "tasks.processNext" call.
  const std::vector<std::pair<std::string, std::string>> env = {{"ORVIX_PIPELINE_WORKER", "off"},   {"ORVIX_ASR", "off"},
                                {"ORVIX_TIER", "standard"},         {"ORVIX_LLAMA_SERVER_BIN", stand_in},
                                {"FAKE_LLAMA_SCRIPT", script},      {"FAKE_LLAMA_LOG", log},
                                {"ORVIX_EMBED", "off"}};
  auto imported = testing::stdio_results(lib.data, {{{"method", "library.importPaths"}, {"params", {{"paths", {video}}}}}},
                                         env)[0];
  const std::string asset = imported.at("imported").at(0).at("id");
  const auto processed = testing::stdio_results(lib.data, {{{"method", "tasks.processNext"}}}, env)[0];
  EXPECT_EQ(processed.value("status", ""), "indexed") << processed.dump();

  // The windows of the stored shot groups: one per run of equal shot numbers.
  std::vector<vlm::KeyframeRow> rows;
  auto frames = lib.conn.prepare("SELECT shot_index, time_ms, frame_path FROM keyframes WHERE asset_id = ?1 ORDER BY time_ms");
  frames.bind(1, asset);
  while (frames.step()) rows.push_back({frames.column_int64(0), frames.column_int64(1), frames.column_text(2)});
  // The expected windows are computed from the keyframes the engine itself stored, so the test
  // does not depend on the exact times at which frames were sampled.
  const auto windows = vlm::shot_windows(rows, lib.conn.query_int64("SELECT duration_ms FROM assets WHERE id = ?1", asset));
  // Stops here on a wrong count, since the checks below compare the stored rows with this list.
  ASSERT_EQ(windows.size(), 2u) << "two scenes, two shots";

  auto stored = lib.conn.prepare(
      "SELECT id, start_ms, end_ms, text FROM segments WHERE asset_id = ?1 AND kind = 'vlm' ORDER BY start_ms");
  stored.bind(1, asset);
  // Declared outside the loop because its final value is the number of stored rows. The assertion
  // inside catches too many rows before indexing past the end, and the comparison afterwards
  // catches too few.
  std::size_t n = 0;
  for (; stored.step(); ++n) {
    ASSERT_LT(n, windows.size());
    EXPECT_EQ(stored.column_text(0), "vlm-" + asset + "-" + std::to_string(windows[n].start_ms));
    EXPECT_EQ(stored.column_int64(1), windows[n].start_ms);
    EXPECT_EQ(stored.column_int64(2), windows[n].end_ms);
    EXPECT_EQ(stored.column_text(3), "A red barn in a field.");
  }
  EXPECT_EQ(n, windows.size());

  std::size_t asked = 0;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    const auto record = json::parse(line);
    // The log also holds records that are not chat requests; those are skipped so that only
    // questions to the model are counted.
    if (record.value("path", "") != "/v1/chat/completions" || !record.contains("method")) continue;
    ++asked;
    const json& body = record["body"];
    EXPECT_EQ(body["messages"][0]["content"], vlm::kSystemPrompt);
    const json& parts = body["messages"][1]["content"];
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0]["text"], vlm::kUserPrompt);
    EXPECT_EQ(parts[1]["type"], "image_url");
    EXPECT_EQ(body["temperature"], 0.2);
    EXPECT_EQ(body["max_tokens"], 160);
  }
  // One question for each window, so no frame is asked about twice or passed over.
  EXPECT_EQ(asked, windows.size());
}

}  // namespace scene_descriptions_test
}  // namespace orvix
