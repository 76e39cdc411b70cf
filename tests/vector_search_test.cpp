// Vector search on a real library and "vectors.db" with the hash embedder:
// the limit, the exact switch, the z-score sample, the per-hit join that
// drops without refilling, the 0.05 floor and the scan that stands in for an
// index of vectors too short for its prefix.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "db/segments.hpp"
#include "library_fixture.hpp"
#include "support.hpp"
#include "vector.hpp"
#include "vector/ann.hpp"
#include "vector/query.hpp"

namespace orvix {
namespace vector_search_test {

using json = nlohmann::json;
using testing::EnvGuard;

// Builds a library and a vector store for each test. Segments and vectors can be written apart
// from each other, so a test can choose exact similarities or leave a vector without its segment.
class VectorSearch : public ::testing::Test {
 protected:
  // Declared first, so it is in force before the library and the store are built and is lifted
  // after both are gone. It keeps queries and segments on the hash embedder, whatever models the
  // machine has.
  EnvGuard no_models{"ORVIX_EMBED", "off"};
  testing::Library lib;
  // Takes its path from lib, so it must stay below it. Members are destroyed in reverse order,
  // which closes this connection first.
  db::Connection store = vector::open_store(lib.data);

  VectorSearch() { lib.add_asset("a1", "talk.m4a"); }

  void segment(const std::string& id, const std::string& text, const std::string& kind = "utterance",
               std::int64_t start = 0) {
    db::insert_segment(lib.conn, id, "a1", start, start + 1000, kind, text, std::nullopt);
  }
  // A stored vector of the hash model, written as the embedding queue does.
  void vector_of(const std::string& id, const std::vector<float>& v) {
    const auto blob = vector::vector_blob(v);
    auto stmt = store.prepare(
        "INSERT OR REPLACE INTO segment_embeddings (segment_id, asset_id, model_id, dim, vector, updated_at) "
        "VALUES (?1, 'a1', 'hash-ngram-v1', ?2, ?3, datetime('now'))");
    stmt.bind_all(id, static_cast<std::int64_t>(v.size()));
    stmt.bind_blob(3, blob);
    stmt.run();
    // This write goes round the queue, so it has to be announced here as the queue's own writers
    // do. Searches rely on that to notice changed vectors.
    vector::note_vectors_written();
  }
  // Segments embedded through the real queue.
  void embedded(const std::string& id, const std::string& text, const std::string& kind = "utterance",
                std::int64_t start = 0) {
    segment(id, text, kind, start);
    vector::enqueue_asset(lib.conn, lib.data, "a1");
    vector::process_pending(lib.conn, lib.data, 500, std::nullopt);
  }
  json search(const std::string& query, std::int64_t limit) {
    return vector::search_vector(lib.conn, lib.data, query, limit);
  }
  static std::vector<std::string> ids(const json& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h["segmentId"]);
    return out;
  }
};

TEST_F(VectorSearch, LimitIsClampedAndHitsCarryTheSegment) {
  {
    // One transaction spares a commit for each of the 130 inserts. There have to be more than 100
    // segments, or the upper limit could not be seen.
    db::Transaction tx(lib.conn);
    for (int i = 0; i < 130; ++i) segment("s" + std::to_string(i), "budget review line " + std::to_string(i), "utterance", i * 1000);
    tx.commit();
  }
  vector::enqueue_asset(lib.conn, lib.data, "a1");
  vector::process_pending(lib.conn, lib.data, 500, std::nullopt);
  // The limit is held between 1 and 100: 0 and -5 become 1, 500 becomes 100, and 7 stays as it is.
  for (const auto& [limit, most] : std::vector<std::pair<std::int64_t, std::size_t>>{{0, 1}, {-5, 1}, {500, 100}, {7, 7}}) {
    EXPECT_EQ(search("budget review line 3", limit).size(), most) << limit;
  }
  const auto top = search("budget review line 3", 1).at(0);
  EXPECT_EQ(top["segmentId"], "s3");
  // The hit's own kind is "transcript" for a vector hit; the kind stored with the segment is
  // passed on in "segKind".
  EXPECT_EQ(top["kind"], "transcript");
  EXPECT_EQ(top["source"], "vector");
  EXPECT_EQ(top["segKind"], "utterance");
  EXPECT_EQ(top["contentType"], "Speech");
  EXPECT_EQ(top["fileName"], "talk.m4a");
  EXPECT_EQ(top["snippet"], "budget review line 3");
  EXPECT_EQ(top["startMs"], 3000);
  EXPECT_EQ(top["endMs"], 4000);
  EXPECT_EQ(top["embedModel"], "hash-ngram-v1");
  // The query repeats the text of s3 word for word, so both vectors are the same and their
  // similarity is 1.
  EXPECT_NEAR(top["score"].get<double>(), 1.0, 1e-6);
  EXPECT_TRUE(top.contains("vectorZ"));
}

// "true", "on" and "1" ask for the exact scan, while "TRUE" and "yes" do not. The hits are the
// same either way, so the test looks at whether the search filled the index.
TEST_F(VectorSearch, OnlyTheExactLowerCaseSwitchScansWithoutTheIndex) {
  struct Case {
    std::optional<std::string> value;
    bool indexed;
  };
  for (const auto& c : {Case{"TRUE", true}, Case{"true", false}, Case{"on", false}, Case{"1", false}, Case{"yes", true}}) {
    // A new library for each case, because an index filled by an earlier case would still hold its
    // vector.
    testing::Library fresh;
    fresh.add_asset("a1", "talk.m4a");
    db::insert_segment(fresh.conn, "s1", "a1", 0, 1000, "utterance", "the weather is fine", std::nullopt);
    vector::enqueue_asset(fresh.conn, fresh.data, "a1");
    vector::process_pending(fresh.conn, fresh.data, 10, std::nullopt);
    EnvGuard exact("ORVIX_VEC_EXACT", c.value);
    EXPECT_EQ(ids(vector::search_vector(fresh.conn, fresh.data, "the weather is fine", 5)), std::vector<std::string>{"s1"});
    // Gets the index for the same directory, model and width that the search would use. It holds
    // one vector if the search went through it and none after an exact scan.
    auto index = vector::ann::index_for(fresh.data, "hash-ngram-v1", 256);
    std::lock_guard lock(index->mutex);
    EXPECT_EQ(index->size() == 1, c.indexed) << c.value.value_or("<unset>");
  }
}

// With 19 vectors the hits carry no "vectorZ" at all; the twentieth makes it appear on each of
// them.
TEST_F(VectorSearch, ZScoresNeedTwentySampledVectors) {
  for (int i = 0; i < 19; ++i) embedded("s" + std::to_string(i), "note number " + std::to_string(i));
  for (const auto& hit : search("note number 4", 10)) EXPECT_FALSE(hit.contains("vectorZ"));
  embedded("s19", "note number 19");
  const auto hits = search("note number 4", 10);
  ASSERT_FALSE(hits.empty());
  for (const auto& hit : hits) EXPECT_TRUE(hit["vectorZ"].is_number()) << hit.dump();
  // The best hit stands well above the library's typical similarity.
  EXPECT_GT(hits[0]["vectorZ"].get<double>(), 1.0);
  const double z = hits[0]["vectorZ"].get<double>();
  // Rounding to two decimals must change nothing, which shows the value is already rounded that
  // way.
  EXPECT_DOUBLE_EQ(z, std::round(z * 100) / 100);
}

// The statistics come from the vectors stored now: rewritten in place (the
// same row ids, so the same rows are sampled) and announced as the writers
// do, they give the z-score of the new vectors, computed here in full.
TEST_F(VectorSearch, ZScoresFollowVectorsRewrittenInPlace) {
  const auto q = vector::hash_embed("harbour lights");
  // A fixed seed gives the same vectors on every run with the same standard library.
  std::mt19937 rng(3);
  std::normal_distribution<float> normal;
  // The query vector has length 1, so a draw scores about 0.4 against it, with a spread near 0.05.
  // That is well above the 0.05 floor for hits.
  const auto draw = [&] {
    auto v = q;
    for (auto& x : v) x = 0.4f * x + normal(rng) * 0.05f;
    return v;
  };
  constexpr int kRows = 30;
  std::vector<std::vector<float>> stored;
  for (int i = 0; i < kRows; ++i) {
    segment("s" + std::to_string(i), "line " + std::to_string(i), "utterance", i * 1000);
    stored.push_back(draw());
    vector_of("s" + std::to_string(i), stored.back());
  }
  // The z-score of the best hit over every stored vector, in row order.
  const auto expected_z = [&](const json& hit) {
    // Adds up in float and in row order. Another type or order could round differently and move
    // the second decimal.
    float sum = 0.0f;
    std::vector<float> scores;
    for (const auto& v : stored) {
      scores.push_back(vector::ann::dot_f32(q, v));
      sum += scores.back();
    }
    const float mean = sum / static_cast<float>(kRows);
    float squares = 0.0f;
    for (float x : scores) squares += (x - mean) * (x - mean);
    // The lower bound of 0.01 keeps the division sensible when all scores are nearly alike.
    const float deviation = std::max(std::sqrt(squares / static_cast<float>(kRows)), 0.01f);
    const float score = hit["score"].get<float>();
    return std::round(static_cast<double>((score - mean) / deviation) * 100.0) / 100.0;
  };
  auto hits = search("harbour lights", 3);
  ASSERT_FALSE(hits.empty());
  const double before = hits[0]["vectorZ"].get<double>();
  EXPECT_DOUBLE_EQ(before, expected_z(hits[0]));

  // Afterwards half the scores lie near 0.4 and half near -0.4. The mean falls to about 0 and the
  // deviation grows to about 0.4, so a best hit near 0.5 goes from a z-score of about 2 to a
  // little over 1.
  for (int i = 0; i < kRows; ++i) {
    stored[i] = draw();
    // Every second vector far from the query: the spread grows.
    if (i % 2 == 1) {
      for (auto& x : stored[i]) x = -x;
    }
    const auto blob = vector::vector_blob(stored[i]);
    // An UPDATE keeps the row ids. The INSERT OR REPLACE in vector_of removes the old row and adds
    // a new one, which could change which rows are sampled.
    auto stmt = store.prepare("UPDATE segment_embeddings SET vector = ?1 WHERE segment_id = ?2");
    stmt.bind_blob(1, blob);
    stmt.bind(2, "s" + std::to_string(i));
    stmt.run();
  }
  vector::note_vectors_written();
  hits = search("harbour lights", 3);
  ASSERT_FALSE(hits.empty());
  EXPECT_DOUBLE_EQ(hits[0]["vectorZ"].get<double>(), expected_z(hits[0]));
  // Makes sure the two states really differ, so statistics kept from the first search could not
  // pass.
  EXPECT_NE(hits[0]["vectorZ"].get<double>(), before);
}

// With a limit of 3 the candidates are cam, gone and kf. The camera segment is left out, gone has
// no segment to join, and s1 does not move up, so kf is the only hit. A limit of 5 takes in all
// five and leaves three.
TEST_F(VectorSearch, DroppedCandidatesAreNotRefilled) {
  const auto q = vector::hash_embed("harbour lights");
  // The query vector has length 1, so scaling it by f gives a similarity of f and fixes the
  // ranking.
  auto scaled = [&](float f) {
    auto v = q;
    for (auto& x : v) x *= f;
    return v;
  };
  segment("cam", "camera: pan", "camera");
  segment("kf", "keyframe", "visual");
  segment("s1", "harbour");
  segment("s2", "lights");
  vector_of("cam", scaled(1.0f));
  vector_of("gone", scaled(0.99f));  // its segment is not in the library
  vector_of("kf", scaled(0.98f));
  vector_of("s1", scaled(0.9f));
  vector_of("s2", scaled(0.8f));
  for (const char* exact : {"true", "false"}) {
    EnvGuard mode("ORVIX_VEC_EXACT", exact);
    const auto hits = search("harbour lights", 3);
    ASSERT_EQ(ids(hits), std::vector<std::string>{"kf"}) << exact;
    EXPECT_EQ(hits[0]["kind"], "transcript");
    EXPECT_EQ(hits[0]["segKind"], "visual");
    EXPECT_EQ(hits[0]["contentType"], "Visual");
    EXPECT_EQ(ids(search("harbour lights", 5)), (std::vector<std::string>{"kf", "s1", "s2"})) << exact;
  }
}

TEST_F(VectorSearch, SimilarityMustExceedTheFloor) {
  const auto q = vector::hash_embed("quiet river");
  // Finds a component that is not zero, since the target is divided by it below.
  std::size_t i = 0;
  while (q[i] == 0.0f) ++i;
  // One component such that its product with the query's is exactly 0.05.
  auto at = [&](float target) {
    // The division rounds, so the product can miss the target slightly. The loop moves c one float
    // at a time towards it, and the direction turns round when q[i] is negative. The check after
    // the loop catches a target not reached in 64 steps.
    float c = target / q[i];
    for (int step = 0; step < 64 && q[i] * c != target; ++step)
      c = std::nextafter(c, q[i] * c < target ? (q[i] > 0 ? INFINITY : -INFINITY) : (q[i] > 0 ? -INFINITY : INFINITY));
    EXPECT_EQ(q[i] * c, target);
    // All other components are zero, so the whole similarity is this one product.
    std::vector<float> v(q.size(), 0.0f);
    v[i] = c;
    return v;
  };
  segment("floor", "a");
  segment("above", "b");
  // A similarity of exactly 0.05 is dropped and 0.0501 is kept, with and without the index.
  vector_of("floor", at(0.05f));
  vector_of("above", at(0.0501f));
  for (const char* exact : {"true", "false"}) {
    EnvGuard mode("ORVIX_VEC_EXACT", exact);
    EXPECT_EQ(ids(search("quiet river", 10)), std::vector<std::string>{"above"}) << exact;
  }
}

TEST_F(VectorSearch, VectorsShorterThanTheIndexPrefixAreScannedInstead) {
  // The hash vectors have 256 components, fewer than the 512 the index is told to use, so they
  // cannot go into it.
  EnvGuard dim("ORVIX_VEC_COARSE_DIM", "512");
  embedded("s1", "market day");
  embedded("s2", "market night");
  testing::CaptureStderr log;
  EXPECT_EQ(ids(search("market day", 5)).front(), "s1");
  // The repeat is for the log: the second search must work as well, without giving the notice
  // again.
  EXPECT_EQ(ids(search("market day", 5)).front(), "s1");
  const auto text = log.text();
  const auto first = text.find("shorter than 512 components");
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find("shorter than 512 components", first + 1), std::string::npos) << "logged once per index";
}

}  // namespace vector_search_test
}  // namespace orvix
