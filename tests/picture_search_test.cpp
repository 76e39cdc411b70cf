// Picture search: keyframe vectors in a real vectors.db ranked against a
// query by the scripted stand-in embedding server (chosen vectors: hub frames,
// another width, failures) and by the real llama-server with the tiny model,
// and "search.visual" of the real engine over the same vectors.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "config.hpp"
#include "db/migrations.hpp"
#include "db/open.hpp"
#include "db/segments.hpp"
#include "db/sqlite.hpp"
#include "library_fixture.hpp"
#include "llama_support.hpp"
#include "search/picture.hpp"
#include "vector.hpp"

namespace orvix {
namespace picture_search_test {

using json = nlohmann::json;
namespace ls = providers::llama_server;

// keyframe() stores vectors under this id unless told otherwise. It has to be the id that
// ls::embed_query reports for the small embedding file, which the last test asserts.
constexpr const char* kModel = "qwen3-emb-0.6b-v1";

// A unit vector along one axis, so its product with another vector is just that vector's component
// i, and two different axes give 0. i must be below dim; nothing checks it.
std::vector<float> axis(std::size_t i, std::size_t dim = 8) {
  std::vector<float> v(dim, 0.0f);
  v[i] = 1.0f;
  return v;
}

// Each test gets its own library and vector store in one directory, but the picture index outlives
// a test, so it is reset both before and after.
class PictureSearch : public testing::ModelServerTest {
 protected:
  void SetUp() override {
    ModelServerTest::SetUp();
    search::picture::reset_for_tests();
    // keyframe() files its segments and vectors under asset 'v1', and hits take their file name
    // from this row.
    conn.execute(
        "INSERT INTO assets (id, path, file_name, ext, size_bytes, kind, status, imported_at, updated_at) "
        "VALUES ('v1', ?1, 'city.mp4', 'mp4', 10, 'video', 'ready', datetime('now'), datetime('now'))",
        dir.file("city.mp4"));
  }
  void TearDown() override {
    search::picture::reset_for_tests();
    ModelServerTest::TearDown();
  }

  db::Connection open_library() {
    auto c = db::open(dir.file("library.db"));
    db::migrate(c);
    return c;
  }

  // A keyframe at `t` ms: its segment row and its vector as stored bytes.
  void keyframe(std::int64_t t, const std::vector<float>& values, const std::string& updated = "2026-01-01 10:00:00",
                std::optional<std::int64_t> dim = std::nullopt, const std::string& model = kModel) {
    const std::string id = "siglip-kf-v1-" + std::to_string(t);
    // The id depends on t alone, so a second call with the same t keeps the segment row and only
    // replaces the vector, which is how a test re-embeds a frame.
    if (conn.query_int64("SELECT COUNT(1) FROM segments WHERE id = ?1", id) == 0)
      db::insert_segment(conn, id, "v1", t, t + 1, "visual", std::string("frame"), std::nullopt);
    auto write = store.prepare(
        "INSERT INTO segment_embeddings (segment_id, asset_id, model_id, dim, vector, updated_at) "
        "VALUES (?1, 'v1', ?2, ?3, ?4, ?5) ON CONFLICT(segment_id) DO UPDATE SET vector = excluded.vector, "
        "dim = excluded.dim, updated_at = excluded.updated_at");
    // This fills parameters 1 to 3; the blob and the time follow as 4 and 5. An explicit dim may
    // disagree with the number of floats, which gives a row whose bytes do not match its stated
    // width.
    write.bind_all(id, model, dim.value_or(static_cast<std::int64_t>(values.size())));
    write.bind_blob(4, vector::vector_blob(values));
    write.bind(5, updated);
    write.run();
  }

  // The stand-in as the "embed" role: the query gets `query`, the batch of
  // reference queries `reference` for every text, later queries `query` again.
  void embed_replies(const std::vector<float>& query, const json& reference) {
    // Replies are handed out in order of request, not by content: this works because a search
    // embeds its query before it asks for the references.
    place(testing::kSmallEmbedFile);
    install_stand_in({{"routes", {{"/embeddings", {{{"embeddings", {query}}}, reference, {{"embeddings", {query}}}}}}}});
  }

  search::picture::SearchResult search(const std::string& query, std::int64_t limit = 10) {
    return search::picture::search(conn, dir.path(), query, limit);
  }
  // Cuts the 13-character prefix so that tests can compare frames by their time:
  // "siglip-kf-v1-122" becomes "122".
  static std::vector<std::string> ids(const json& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h["segmentId"].get<std::string>().substr(std::string("siglip-kf-v1-").size()));
    return out;
  }
  // A reference batch is recognised only by its sixty texts. If the list changes length this count
  // stays 0, and checks that expect 0 would then pass without proving anything.
  std::size_t reference_batches() {
    std::size_t n = 0;
    for (const auto& r : requests("/embeddings")) n += r["body"]["content"].size() == 60 ? 1 : 0;
    return n;
  }

  // Both connections open while the fixture is constructed, after the base class has made dir and
  // before SetUp, which already needs the migrated tables.
  db::Connection conn = open_library();
  db::Connection store = vector::open_store(dir.path());
};


// 21 rows are stored but only 19 are usable, so the limit of twenty applies to the frames left
// after the odd widths are dropped.
TEST_F(PictureSearch, BelowTwentyFramesScoresArePlainSimilarities) {
  embed_replies(axis(1), {{"embeddings", {axis(0)}}});
  keyframe(1, {0.8f, 0.6f, 0, 0, 0, 0, 0, 0});  // the hub: as similar to the query as the next
  // Length 10, so the similarity to axis 1 is 6 / 10 = 0.6, level with frame 1. Without
  // normalising it would be 6 and rank first.
  keyframe(2, {0, 6.0f, 8.0f, 0, 0, 0, 0, 0});   // not unit length as stored
  keyframe(3, {1, 2, 3, 4});                     // another width: left out
  keyframe(4, {0, 1, 0, 0, 0, 0, 0}, "2026-01-01 10:00:00", 8);  // 28 bytes for width 8: left out
  // Fillers on axes 3 to 7 have similarity 0 to the query; they only bring the number of frames to
  // 19.
  for (std::int64_t i = 0; i < 17; ++i) keyframe(100 + i, axis(3 + i % 5));

  const auto result = search("red barn few frames");
  EXPECT_FALSE(result.note);
  ASSERT_EQ(result.hits.size(), 10u);
  EXPECT_EQ(ids(result.hits).front(), "1") << "equal scores keep the table's order";
  EXPECT_EQ(ids(result.hits)[1], "2");
  for (const auto& hit : result.hits) {
    EXPECT_NE(hit["segmentId"], "siglip-kf-v1-3");
    EXPECT_NE(hit["segmentId"], "siglip-kf-v1-4");
  }
  const json first = result.hits[0];
  EXPECT_NEAR(first["score"].get<double>(), 0.6, 1e-6);
  json rest = first;
  // The score carries rounding error and is checked apart. The other fields must match exactly, so
  // this also shows that no "vectorZ" is given for so few frames.
  rest.erase("score");
  EXPECT_EQ(rest, (json{{"assetId", "v1"}, {"contentType", "visual"}, {"embedModel", kModel}, {"endMs", 2},
                        {"fileName", "city.mp4"}, {"kind", "visual"}, {"segKind", "visual"},
                        {"segmentId", "siglip-kf-v1-1"}, {"snippet", ""}, {"source", "visual"}, {"startMs", 1}}));
  EXPECT_NEAR(result.hits[1]["score"].get<double>(), 0.6, 1e-6);
  EXPECT_EQ(reference_batches(), 0u) << "no hub scores below twenty frames";
  ASSERT_TRUE(search::picture::current_index());
  // The loop above sees only the ten best hits; this count shows that frames 3 and 4 are missing
  // from the whole index.
  EXPECT_EQ(search::picture::current_index()->entries.size(), 19u);

  // A limit of 0 means no hits, not unlimited.
  EXPECT_TRUE(search("red barn few frames", 0).hits.empty());
  EXPECT_EQ(search("red barn few frames", 2).hits.size(), 2u);
}

// All references point along axis 0, so frame 1 gets a hub score of 0.8 and frame 2 gets 0, though
// both have similarity 0.6. The 23 fillers lift the index to 25 frames, enough for the correction.
TEST_F(PictureSearch, HubFramesRankBelowFramesAsCloseToTheQuery) {
  embed_replies(axis(1), {{"embeddings", {axis(0)}}});
  keyframe(1, {0.8f, 0.6f, 0, 0, 0, 0, 0, 0});
  keyframe(2, {0, 0.6f, 0.8f, 0, 0, 0, 0, 0});
  for (std::int64_t i = 0; i < 23; ++i) keyframe(100 + i, axis(3 + i % 5));

  const auto result = search("red barn hub frames", 3);
  // All fillers score 0, so the third place goes to frame 100, the first of them in table order.
  ASSERT_EQ(ids(result.hits), (std::vector<std::string>{"2", "1", "100"}));
  // Scores 2 x 0.6 - 0 = 1.2, 2 x 0.6 - 0.8 = 0.4 and 0 for the rest:
  // mean 0.064, spread sqrt(0.059904).
  const double spread = std::sqrt(0.059904);
  EXPECT_NEAR(result.hits[0]["score"].get<double>(), 1.2, 1e-6);
  EXPECT_NEAR(result.hits[1]["score"].get<double>(), 0.4, 1e-6);
  // The variance divides by all 25 frames: (1.44 + 0.16) / 25 - 0.064 squared = 0.059904. The
  // result is rounded to two decimals, here 4.64 and below 1.37, so exact comparison holds.
  EXPECT_EQ(result.hits[0]["vectorZ"], std::round((1.2 - 0.064) / spread * 100) / 100);
  EXPECT_EQ(result.hits[1]["vectorZ"], std::round((0.4 - 0.064) / spread * 100) / 100);
  EXPECT_EQ(result.hits[2]["vectorZ"], -0.26);

  // The sixty reference queries went out once, as queries of the model.
  const auto sent = requests("/embeddings");
  ASSERT_EQ(reference_batches(), 1u);
  std::vector<std::string> texts;
  for (auto text : search::picture::reference_queries()) texts.push_back(ls::query_prefix(kModel, std::string(text)));
  for (const auto& r : sent) {
    if (r["body"]["content"].size() == 60) {
      EXPECT_EQ(r["body"]["content"], json(texts));
    }
  }
  // The loop above takes its expected texts from the same function and would accept any sixty;
  // these two lines pin the ends of the list.
  EXPECT_EQ(search::picture::reference_queries().front(), "a person talking");
  EXPECT_EQ(search::picture::reference_queries().back(), "space and stars");

  // Nothing changed: the same index. A new frame, then one re-embedded in
  // place later, each give a new one; the references are not asked again.
  const auto built = search::picture::current_index();
  search("another query on the same index");
  EXPECT_EQ(search::picture::current_index(), built);
  // Normalised, its similarity is about 0.994 and its score about 1.99, above the 1.2 of frame 2.
  // It carries the same updated_at as the older rows, so the newest time alone would not reveal
  // it.
  keyframe(3, {0, 0.9f, 0, 0, 0.1f, 0, 0, 0});
  EXPECT_EQ(ids(search("red barn after a new frame", 1).hits), std::vector<std::string>{"3"});
  const auto grown = search::picture::current_index();
  EXPECT_NE(grown, built);
  EXPECT_EQ(grown->entries.size(), 26u);
  // The number of rows stays 26, so a count would miss this change; the later updated_at marks it.
  // On axis 4 the frame scores 0 and frame 2 leads again.
  keyframe(3, axis(4), "2026-01-02 10:00:00");
  EXPECT_EQ(ids(search("red barn after a re-embedding", 1).hits), std::vector<std::string>{"2"});
  EXPECT_NE(search::picture::current_index(), grown);
  EXPECT_EQ(reference_batches(), 1u);
}

TEST_F(PictureSearch, AFrameWithoutItsSegmentRowGivesWayToTheNext) {
  embed_replies(axis(1), {{"embeddings", {axis(0)}}});
  keyframe(1, {0.8f, 0.6f, 0, 0, 0, 0, 0, 0});
  keyframe(2, {0, 0.6f, 0.8f, 0, 0, 0, 0, 0});
  // Small, distinct similarities make the fillers rank by score rather than by table order: i = 22
  // scores about 0.044 and i = 21 about 0.042, both below the 0.4 of frame 1.
  for (std::int64_t i = 0; i < 23; ++i) keyframe(100 + i, {0, 0.001f * static_cast<float>(i), 0, 1, 0, 0, 0, 0});
  // The vector stays in the store, where frame 2 would still rank first with 1.2. The search must
  // drop it and still return three hits.
  conn.execute("DELETE FROM segments WHERE id = 'siglip-kf-v1-2'");
  EXPECT_EQ(ids(search("red barn missing row", 3).hits), (std::vector<std::string>{"1", "122", "121"}));
}

// An empty result has three causes here: no vectors at all, which gives no note, vectors of
// another width, and a failed query embedding, each of which gives its own note.
TEST_F(PictureSearch, WhyNoFramesCameBack) {
  // Query vectors of width 8 against stored ones of width 4.
  embed_replies(axis(1), {{"embeddings", {axis(0)}}});
  EXPECT_TRUE(search("red barn empty store").hits.empty());
  EXPECT_FALSE(search("red barn empty store").note);
  keyframe(1, {1, 0, 0, 0});
  keyframe(2, {0, 1, 0, 0});
  auto result = search("red barn narrow vectors");
  EXPECT_TRUE(result.hits.empty());
  EXPECT_EQ(result.note, "query dimension 8 vs 4");

  // A model that cannot embed the query: its error as the note.
  ls::stop_all(dir.path());
  install_stand_in({{"routes", {{"/embeddings", {{{"status", 503}, {"raw", "loading model"}}}}}}});
  testing::CaptureStderr err;
  result = search("red barn server down");
  EXPECT_TRUE(result.hits.empty());
  ASSERT_TRUE(result.note);
  EXPECT_NE(result.note->find("503"), std::string::npos) << *result.note;
  EXPECT_NE(err.text().find("picture search unavailable: " + *result.note), std::string::npos) << err.text();
}

// Same frames as in the hub test, but the order is reversed: without hub scores both stay at 0.6,
// not doubled, and the tie falls to table order. "vectorZ" is still given, as it needs enough
// frames and not the references.
TEST_F(PictureSearch, ReferencesThatFailLeavePlainSimilarities) {
  embed_replies(axis(1), {{"status", 500}, {"raw", "no references today"}});
  keyframe(1, {0.8f, 0.6f, 0, 0, 0, 0, 0, 0});
  keyframe(2, {0, 0.6f, 0.8f, 0, 0, 0, 0, 0});
  for (std::int64_t i = 0; i < 23; ++i) keyframe(100 + i, axis(3 + i % 5));
  testing::CaptureStderr err;
  const auto result = search("red barn no references", 2);
  // The cause between the brackets is left out of both checks, since its wording comes from the
  // failed request.
  EXPECT_NE(err.text().find("picture search: reference queries not embedded ("), std::string::npos) << err.text();
  EXPECT_NE(err.text().find("); scores uncorrected"), std::string::npos) << err.text();
  ASSERT_EQ(ids(result.hits), (std::vector<std::string>{"1", "2"}));
  EXPECT_NEAR(result.hits[0]["score"].get<double>(), 0.6, 1e-6);
  EXPECT_TRUE(result.hits[0].contains("vectorZ"));
  EXPECT_FALSE(search::picture::current_index()->hub_scores);
}

TEST(HubScores, MeanOfTheKBestReferenceProducts) {
  const std::vector<float> vectors = {1, 0, 0, 1, 0.6f, 0.8f};  // three entries of width 2
  // The third reference is wider than the entries and still counts, by its first two components:
  // with k = 2 the first entry has products 1, 0 and 0.5, and the mean of the best two is 0.75.
  // The 9 plays no part.
  const std::vector<std::vector<float>> references = {{1, 0}, {0, 1}, {0.5f, 0.5f, 9}};
  EXPECT_EQ(search::picture::hub_scores(vectors, 2, references, 1), (std::vector<float>{1.0f, 1.0f, 0.8f}));
  const auto two = search::picture::hub_scores(vectors, 2, references, 2);
  EXPECT_NEAR(two[0], 0.75, 1e-6);
  EXPECT_NEAR(two[2], 0.75, 1e-6);
  // Without references each entry gets 0, even though k asks for ten.
  EXPECT_EQ(search::picture::hub_scores(vectors, 2, {}, 10), (std::vector<float>{0, 0, 0}));
}

// ---- With the real llama-server ------------------------------------------------------------

TEST_F(PictureSearch, TheRealModelFindsTheFrameOfItsOwnQueryAndVisualSearchAgrees) {
  const auto real = testing::real_llama();
  if (!real) GTEST_SKIP() << "llama-server or the tiny model is not fetched";
  config::set_setting_override("ORVIX_LLAMA_SERVER_BIN", real->exe);
  testing::use_one_server_thread();
  place(testing::kSmallEmbedFile, 0, real->model);
  const std::string query = "a red barn in a green field";
  // The query's own vector is planted below as frame 17, so that frame has similarity 1 and must
  // come first. Its size also sets the width of the random frames.
  const auto [model, target] = ls::embed_query(dir.path(), query);
  ASSERT_EQ(model, kModel);
  // A fixed seed keeps the random frames the same from run to run.
  std::mt19937 random(7);
  std::normal_distribution<float> normal;
  for (std::int64_t i = 0; i < 30; ++i) {
    std::vector<float> v(target.size());
    for (auto& x : v) x = normal(random);
    keyframe(1000 * i, i == 17 ? target : v);
  }
  const auto result = search(query, 5);
  EXPECT_FALSE(result.note);
  ASSERT_EQ(result.hits.size(), 5u);
  EXPECT_EQ(result.hits[0]["segmentId"], "siglip-kf-v1-17000");
  EXPECT_TRUE(result.hits[0].contains("vectorZ"));
  ASSERT_TRUE(search::picture::current_index());
  EXPECT_TRUE(search::picture::current_index()->hub_scores) << "the reference queries were embedded by the real model";
  ls::stop_all(dir.path());

  // The engine is a separate process that the setting override above does not reach, so the server
  // binary is passed again in its environment.
  const auto replies = testing::stdio_results(
      dir.path(), {{{"method", "search.visual"}, {"params", {{"query", query}, {"limit", 5}}}}},
      {{"ORVIX_LLAMA_SERVER_BIN", real->exe}, {"ORVIX_TIER", "standard"}, {"ORVIX_PIPELINE_WORKER", "off"}});
  const json& reply = replies.at(0);
  ASSERT_TRUE(reply.contains("items")) << reply.dump();
  EXPECT_EQ(reply["pictureSearch"], "frames");
  std::vector<std::string> frames;
  for (const auto& item : reply["items"]) {
    // The reply may also hold items that are not keyframes; only the keyframes can be compared
    // with the direct search.
    if (item["segmentId"].get<std::string>().starts_with("siglip-kf-")) frames.push_back(item["segmentId"]);
  }
  std::vector<std::string> expected;
  for (const auto& hit : result.hits) expected.push_back(hit["segmentId"]);
  // Other items may take some of the five places, so only as many of the best hits are compared as
  // there are frames in the reply. With no frames at all both lists would be empty and equal,
  // hence the last check.
  expected.resize(frames.size());
  EXPECT_EQ(frames, expected) << reply.dump();
  EXPECT_FALSE(frames.empty());
}

}  // namespace picture_search_test
}  // namespace orvix
