// Lexical search over a small generated library: every hit holds one of the
// query's terms, hits come in coverage order, and shot-facet and keyframe
// segments never answer. Correctness only; the large library is measured by
// bench/fts_search.cpp.
#include <gtest/gtest.h>

#include <set>

#include "../bench/fts_corpus.hpp"
#include "db/open.hpp"
#include "search.hpp"
#include "support.hpp"

namespace orvix {
namespace search_corpus_test {

using json = nlohmann::json;

// Folds the case of both sides and looks for a plain substring, so a term inside a longer word
// counts. An empty term list gives false.
bool holds_a_term(const std::string& text, const std::vector<std::string>& terms) {
  auto folded = search::fold_case(text);
  return std::any_of(terms.begin(), terms.end(),
                     [&](const std::string& term) { return folded.find(search::fold_case(term)) != std::string::npos; });
}

TEST(SearchCorpus, HitsHoldTheirTermsInCoverageOrder) {
  testing::TempDir dir;
  bench::CorpusSpec corpus_shape;
  corpus_shape.assets = 300;
  corpus_shape.segments = 4000;
  corpus_shape.vocabulary = 2000;
  corpus_shape.document_passages = 20;
  corpus_shape.hidden_every = 40;
  auto conn = db::open(bench::ensure_corpus(dir.file("corpus"), corpus_shape));

  std::set<std::string> hidden;
  auto stmt = conn.prepare("SELECT id FROM segments WHERE kind IN ('camera', 'visual')");
  while (stmt.step()) hidden.insert(stmt.column_text(0));
  // Without hidden segments in the corpus, the check that they never answer would pass without
  // testing anything.
  ASSERT_FALSE(hidden.empty());

  bench::Vocabulary vocab(corpus_shape.vocabulary);
  int answered = 0;
  for (const auto& query : bench::query_mix(vocab, 60, 5, 7)) {
    auto terms = search::query_terms(query.text);
    auto result = search::search_query(conn, query.text, 100);
    const auto& items = result["items"];
    answered += items.empty() ? 0 : 1;
    // Starts at the largest value so that the first hit passes whatever its coverage.
    std::int64_t previous = std::numeric_limits<std::int64_t>::max();
    bool file_names_started = false;
    for (const auto& hit : items) {
      auto covered = hit["termsCovered"].get<std::int64_t>();
      ASSERT_LE(covered, previous) << query.text;
      // Among hits of equal coverage, segments come before file names. A drop in coverage opens a
      // new group: segment 2, file name 2, segment 1 is fine, but file name 2 followed by segment
      // 2 fails.
      if (covered < previous) file_names_started = false;
      previous = covered;
      bool file_name = hit["kind"] == "filename";
      EXPECT_FALSE(file_names_started && !file_name) << "segment hit after a file-name hit of equal coverage";
      file_names_started = file_names_started || file_name;
      if (file_name) {
        EXPECT_TRUE(holds_a_term(hit["fileName"], terms)) << query.text << " " << hit;
      } else {
        auto id = hit["segmentId"].get<std::string>();
        EXPECT_EQ(hidden.count(id), 0u) << id;
        // Reads the full stored text, because the term may lie outside whatever excerpt a hit
        // carries.
        auto text = conn.query_text("SELECT text FROM segments WHERE id = ?1", id);
        ASSERT_TRUE(text.has_value());
        EXPECT_TRUE(holds_a_term(*text, terms)) << query.text << " " << hit;
      }
    }
  }
  // Most checks sit inside the loop over hits, so a search that returned nothing would pass them;
  // this requires more than 40 queries to be answered.
  EXPECT_GT(answered, 40);
}

}  // namespace search_corpus_test
}  // namespace orvix
