// "library.listChapters" and the start-up rebuild of fallback chapters, on the
// real engine over stdio with a seeded library and vector store.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "db/segments.hpp"
#include "engine_client.hpp"
#include "library_fixture.hpp"
#include "vector.hpp"

namespace orvix {
namespace chapters_methods_test {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Relative to the library's data directory: the start-up test joins it to `lib.data` and writes a
// file there before the engine starts, so the round with a model depends on the engine looking for
// its model at this same path.
constexpr const char* kChatModel = "models/llm/qwen3.5-2b-q4_k_m.gguf";

// Used alone in the start-up test, where ten 30-second lines end at 9 * 30000 + 29500 = 299500 ms,
// and as the first half of the ten-minute talk. Changing the number of lines moves the end times
// the tests expect.
const std::vector<std::string> kBudgetTalk = {
    "The quarterly budget needs a careful review of travel costs.",
    "Office rent and travel costs take most of the budget.",
    "We should cut the travel budget before the next quarter.",
    "Finance wants the budget review finished by Friday.",
    "The rent contract renews in spring with higher costs.",
    "Travel costs rose again because of the conference season.",
    "A smaller office would lower the rent considerably.",
    "The budget review covers every department this quarter.",
    "Finance will publish the revised budget next week.",
    "Costs for software licences also grew this quarter.",
};
// Shares few words with the budget lines, so the joined talk has one clear change of topic,
// between its tenth and eleventh line.
const std::vector<std::string> kHiringTalk = {
    "Hiring engineers is the main plan for the summer.",
    "Interviews with candidates start in the first week of June.",
    "Each candidate meets two engineers during the interviews.",
    "Hiring managers prepare coding exercises for candidates.",
    "The summer interns join the engineering teams in July.",
    "Recruiters found many candidates at the university fair.",
    "Onboarding new engineers takes about three weeks.",
    "Mentors help each new hire during the first months.",
    "Hiring decisions come within five days of the interviews.",
    "The team expects to hire six engineers by autumn.",
};

// Twenty 30-second lines about two topics: a ten-minute transcript.
std::vector<std::string> ten_minute_talk() {
  // Works on a copy, with the budget lines at indexes 0 to 9 and the hiring lines at 10 to 19. The
  // index decides both the segment id and the start time in `add_transcript`, so the order
  // matters.
  auto lines = kBudgetTalk;
  lines.insert(lines.end(), kHiringTalk.begin(), kHiringTalk.end());
  return lines;
}

// Segment ids are the asset id, "-s" and the index from 0, such as "a1-s4". The vector test builds
// the same ids by hand to attach its embeddings, so the two must change together.
void add_transcript(testing::Library& lib, const std::string& asset, const std::vector<std::string>& texts,
                    std::int64_t step_ms = 30000, const std::string& kind = "utterance") {
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto start = static_cast<std::int64_t>(i) * step_ms;
    db::insert_segment(lib.conn, asset + "-s" + std::to_string(i), asset, start, start + step_ms - 500, kind, texts[i],
                       std::string("spk-1"));
  }
}

// The row is always index 0 from 0 to 1000 ms, far shorter than a real first line of 29500 ms, so
// a kept row is easy to tell from a rebuilt one. It suits one stored chapter per asset.
void add_chapter_row(testing::Library& lib, const std::string& asset, const std::string& title,
                     const std::string& summary, const std::string& method) {
  lib.conn.execute(
      "INSERT INTO asset_chapters (asset_id, idx, start_ms, end_ms, title, summary, method) "
      "VALUES (?1, 0, 0, 1000, ?2, ?3, ?4)",
      asset, title, summary, method);
}

// Counts in the table through the test's own connection, so a check does not rest on the engine's
// reply alone.
std::int64_t chapter_rows(testing::Library& lib, const std::string& asset) {
  return lib.conn.query_int64("SELECT COUNT(*) FROM asset_chapters WHERE asset_id = ?1", asset);
}

// The chapters cover the transcript in order, from its first start to its last end.
void expect_covering(const json& items, std::int64_t first_start, std::int64_t last_end) {
  // A failed ASSERT leaves only this helper, and the calling test runs on. It has to come first
  // because `front()` and `back()` must not be called on an empty array.
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items.front()["startMs"], first_start);
  EXPECT_EQ(items.back()["endMs"], last_end);
  // Indexes must run from 0 without holes. The strict comparison of neighbours rules out overlaps
  // and also chapters that merely touch, which works because the seeded lines have 500 ms between
  // them.
  for (std::size_t k = 0; k < items.size(); ++k) {
    EXPECT_EQ(items[k]["index"], k);
    if (k > 0) {
      EXPECT_GT(items[k]["startMs"].get<std::int64_t>(), items[k - 1]["endMs"].get<std::int64_t>());
    }
  }
}

// Both settings point at a file called "absent" that no test here creates. The start-up test
// begins with this list too, but swaps it for another in its round with a model.
testing::EnvList no_model_env(testing::Library& lib) {
  // A llama-server setting that names nothing keeps any installed one out;
  // without pipeline workers no deep-analysis backfill cuts chapters.
  return {{"ORVIX_LLAMA_SERVER_BIN", lib.dir.file("absent")},
          {"ORVIX_LLAMA_BIN", lib.dir.file("absent")},
          {"ORVIX_PIPELINE_WORKER", "0"}};
}

TEST(ListChapters, WithoutAModelChaptersGetKeywordTitlesAndAreStored) {
  testing::Library lib;
  lib.add_asset("a1", "talk.m4a", false);
  add_transcript(lib, "a1", ten_minute_talk());
  testing::StdioEngine engine(lib.data, no_model_env(lib));

  // A plain read of an asset that has a transcript but no stored chapters answers with an empty
  // list: reading alone does not build anything.
  EXPECT_EQ(engine.call("library.listChapters", {{"assetId", "a1"}}), json({{"assetId", "a1"}, {"items", json::array()}}));
  const json built = engine.call("library.listChapters", {{"assetId", "a1"}, {"generate", true}});
  ASSERT_TRUE(built.contains("items")) << built;
  const json& items = built["items"];
  // The last of the twenty lines starts at 19 * 30000 = 570000 ms and lasts 29500 ms, so the
  // chapters must end at 599500.
  expect_covering(items, 0, 19 * 30000 + 29500);
  for (const auto& item : items) {
    // Either way of cutting without a model is accepted. What is pinned is the form of the result:
    // a title that is not empty, at most 51 bytes long since `size()` counts bytes, and an empty
    // summary.
    EXPECT_TRUE(item["method"] == "lexical" || item["method"] == "fixed") << item;
    EXPECT_FALSE(item["title"].get<std::string>().empty()) << item;
    EXPECT_LE(item["title"].get<std::string>().size(), 48u + 3u) << item;
    EXPECT_EQ(item["summary"], "") << item;
  }
  // The table must hold as many rows as the reply has items, and the plain read that follows must
  // return the very same JSON, so the reply to a build equals what later reads see.
  EXPECT_EQ(chapter_rows(lib, "a1"), static_cast<std::int64_t>(items.size()));
  EXPECT_EQ(engine.call("library.listChapters", {{"assetId", "a1"}}), built);

  // Anything but the JSON true only reads.
  lib.conn.execute("UPDATE asset_chapters SET title = 'edited' WHERE asset_id = 'a1' AND idx = 0");
  // The edited title is the marker: a rebuild would replace it with a generated one. The string
  // "true", the number 1 and null must each leave it in place.
  for (const json& generate : {json("true"), json(1), json(nullptr)}) {
    const json read = engine.call("library.listChapters", {{"assetId", "a1"}, {"generate", generate}});
    EXPECT_EQ(read["items"][0]["title"], "edited") << generate;
  }
  // A missing id and an id of the wrong type get the same error object, and asking for a build
  // does not change that.
  EXPECT_EQ(engine.call("library.listChapters", {{"generate", true}}), json({{"error", "assetId required"}}));
  EXPECT_EQ(engine.call("library.listChapters", {{"assetId", 7}}), json({{"error", "assetId required"}}));
  EXPECT_EQ(engine.finish(), 0);
}

// Three segments that must not count as speech: screen text of kind "ocr", an utterance of spaces
// only, and a speech segment whose text is null. If one of them were taken as a line, the list
// would not be empty.
TEST(ListChapters, ATranscriptWithoutSpeechDeletesTheStoredChapters) {
  testing::Library lib;
  lib.add_asset("b1", "screen.m4a", false);
  db::insert_segment(lib.conn, "b1-ocr", "b1", 0, 5000, "ocr", std::string("Quarterly budget slide"), std::nullopt);
  db::insert_segment(lib.conn, "b1-blank", "b1", 5000, 9000, "utterance", std::string("    "), std::nullopt);
  db::insert_segment(lib.conn, "b1-null", "b1", 9000, 12000, "speech", std::nullopt, std::nullopt);
  add_chapter_row(lib, "b1", "stale", "", "fixed");
  testing::StdioEngine engine(lib.data, no_model_env(lib));
  // Having nothing to cut is a normal result with an empty list, not an error, and the stale row
  // must be gone from the table as well.
  EXPECT_EQ(engine.call("library.listChapters", {{"assetId", "b1"}, {"generate", true}}),
            json({{"assetId", "b1"}, {"items", json::array()}}));
  EXPECT_EQ(chapter_rows(lib, "b1"), 0);
  EXPECT_EQ(engine.finish(), 0);
}

TEST(ListChapters, AFailedRebuildKeepsTheStoredChapters) {
  testing::Library lib;
  lib.add_asset("a1", "talk.m4a", false);
  add_transcript(lib, "a1", ten_minute_talk());
  // A row with a summary and the method "lexical" is one that start-up leaves alone, so the only
  // rebuild in this test is the one requested below.
  add_chapter_row(lib, "a1", "kept", "its summary", "lexical");
  // Stands in for a write that fails part-way (a full disk): every new
  // chapter after the first is refused.
  lib.conn.execute(
      "CREATE TRIGGER refuse_second_chapter BEFORE INSERT ON asset_chapters WHEN NEW.idx > 0 "
      "BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
  testing::StdioEngine engine(lib.data, no_model_env(lib));

  // The trigger is part of the database, so it also acts on the engine's connection. Chapter 0
  // goes in and chapter 1 is refused. RAISE(ABORT) undoes only the failing statement, so the
  // engine itself has to roll back the removal of the old row and the first insert.
  const json reply = engine.call("library.listChapters", {{"assetId", "a1"}, {"generate", true}});
  // Searches the whole dumped reply, so the test does not depend on which field carries the
  // message.
  EXPECT_NE(reply.dump().find("disk is full"), std::string::npos) << reply;
  EXPECT_EQ(engine.call("library.listChapters", {{"assetId", "a1"}}),
            json({{"assetId", "a1"},
                  {"items",
                   {{{"index", 0}, {"startMs", 0}, {"endMs", 1000}, {"title", "kept"}, {"summary", "its summary"},
                     {"method", "lexical"}}}}}));

  // With the trigger gone the same engine process must succeed, which shows that the failed
  // attempt did not leave it stuck. The row count then shows that the new chapters replaced the
  // kept one instead of joining it.
  lib.conn.execute("DROP TRIGGER refuse_second_chapter");
  const json built = engine.call("library.listChapters", {{"assetId", "a1"}, {"generate", true}});
  ASSERT_TRUE(built.contains("items")) << built;
  expect_covering(built["items"], 0, 19 * 30000 + 29500);
  EXPECT_EQ(chapter_rows(lib, "a1"), static_cast<std::int64_t>(built["items"].size()));
  EXPECT_EQ(engine.finish(), 0);
}

TEST(ListChapters, SegmentVectorsForHalfTheLinesChooseTextTiling) {
  testing::Library lib;
  lib.add_asset("a1", "talk.m4a", false);
  const auto talk = ten_minute_talk();
  add_transcript(lib, "a1", talk);
  {
    // Text vectors for every other line, and more keyframe picture vectors
    // than text vectors: the picture vectors must not hide the text ones.
    auto store = vector::open_store(lib.data);
    // Writes one embedding row for asset a1, taking `dim` from the length of the vector so that
    // the column and the blob agree. It captures `store` by reference and so is usable only inside
    // this block.
    auto put = [&](const std::string& segment, const std::string& model, const std::vector<float>& values) {
      auto insert = store.prepare(
          "INSERT INTO segment_embeddings (segment_id, asset_id, model_id, dim, vector, updated_at) "
          "VALUES (?1, 'a1', ?2, ?3, ?4, datetime('now'))");
      insert.bind(1, segment).bind(2, model).bind(3, static_cast<std::int64_t>(values.size()));
      insert.bind_blob(4, vector::vector_blob(values));
      insert.run();
    };
    // Indexes 0, 2, up to 18 give ten vectors for twenty lines, exactly half, which must already
    // be enough for the "texttiling" method.
    for (std::size_t i = 0; i < talk.size(); i += 2) {
      put("a1-s" + std::to_string(i), std::string(vector::kHashModelId), vector::hash_embed(talk[i]));
    }
    // Thirty picture vectors against ten text vectors, with three values each and another model
    // id. Choosing the vectors by the commonest model of the asset would pick these, and their ids
    // match no transcript line.
    for (int k = 0; k < 30; ++k) {
      put("siglip-kf-a1-" + std::to_string(k * 20000), std::string(vector::kSiglipModelId), {1.0F, 0.5F, 0.25F});
    }
  }
  // Starts after the block above has ended, so the test's own handle on the vector store is closed
  // by the time the engine runs.
  testing::StdioEngine engine(lib.data, no_model_env(lib));
  const json built = engine.call("library.listChapters", {{"assetId", "a1"}, {"generate", true}});
  ASSERT_TRUE(built.contains("items")) << built;
  expect_covering(built["items"], 0, 19 * 30000 + 29500);
  for (const auto& item : built["items"]) EXPECT_EQ(item["method"], "texttiling") << item;
  EXPECT_EQ(engine.finish(), 0);
}

// Of the three assets only a1 has both marks of a fallback, the method "fixed" and an empty
// summary. a2 differs by its summary and a3 by its method, so each condition is tested on its own.
// Each round has a fresh library, since a rebuild changes the stored rows.
TEST(ChapterRepair, StartUpRebuildsSummarylessFixedChaptersOnlyWithoutAModel) {
  for (const bool with_model : {false, true}) {
    SCOPED_TRACE(with_model ? "with a model" : "without a model");
    testing::Library lib;
    for (const char* id : {"a1", "a2", "a3"}) {
      lib.add_asset(id, std::string(id) + ".m4a", false);
      add_transcript(lib, id, kBudgetTalk, 30000);
    }
    add_chapter_row(lib, "a1", "old", "", "fixed");
    add_chapter_row(lib, "a2", "old", "kept summary", "fixed");
    add_chapter_row(lib, "a3", "old", "", "lexical");
    auto env = no_model_env(lib);
    if (with_model) {
      // A model file and a llama-server: the model could title chapters.
      const auto model = lib.data + "/" + kChatModel;
      // The model path has folders in it, which must exist before the file can be written.
      fs::create_directories(fs::path(model).parent_path());
      testing::write_text(model, std::string(4096, 'g'));
      const auto server = lib.dir.file("llama-server");
      fs::copy_file(std::string(ORVIX_SOURCE_DIR) + "/tests/doubles/fake_llama_server.py", server);
      ::chmod(server.c_str(), 0755);
      // Replaces the whole list, so the pipeline setting has to be given again; without it a
      // background analysis could cut chapters and blur the result.
      env = {{"ORVIX_LLAMA_SERVER_BIN", server}, {"ORVIX_PIPELINE_WORKER", "0"}};
    }
    testing::StdioEngine engine(lib.data, env);
    // The first answer comes after start-up.
    const json a1 = engine.call("library.listChapters", {{"assetId", "a1"}});
    if (with_model) {
      EXPECT_EQ(a1["items"].size(), 1u);
      EXPECT_EQ(a1["items"][0]["title"], "old");
    } else {
      ASSERT_FALSE(a1["items"].empty());
      EXPECT_NE(a1["items"][0]["title"], "old");
      expect_covering(a1["items"], 0, 9 * 30000 + 29500);
    }
    // These two keep their single old chapter in both rounds, with a model or without.
    for (const char* untouched : {"a2", "a3"}) {
      const json items = engine.call("library.listChapters", {{"assetId", untouched}})["items"];
      ASSERT_EQ(items.size(), 1u) << untouched;
      EXPECT_EQ(items[0]["title"], "old") << untouched;
    }
    EXPECT_EQ(engine.finish(), 0);
    // Counted once the log has been read to its end: a reply can arrive
    // before the log lines the engine wrote ahead of it have been read.
    EXPECT_EQ(engine.log().count("start-up: rebuilt fallback chapters of 1 recording(s)"), with_model ? 0u : 1u)
        << engine.log().text();
  }
}

}  // namespace chapters_methods_test
}  // namespace orvix
