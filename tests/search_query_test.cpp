// "search.query" as a client sees it: the real engine over its standard
// streams, on a library file prepared beforehand.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "db/migrations.hpp"
#include "db/open.hpp"
#include "db/search_text.hpp"
#include "db/segments.hpp"
#include "db/sqlite.hpp"
#include "support.hpp"

namespace orvix {
namespace search_query_test {

using json = nlohmann::json;
using testing::TempDir;

// Each test gets its own data directory with a ready library file. The constructor and the test
// write rows through `conn`; `raw()` then starts the engine on the same directory, so rows have to
// be in place before `raw()` or `call()` runs.
class SearchQuery : public ::testing::Test {
 protected:
  SearchQuery() : conn(db::open(dir.file("library.db"))) {
    // The tables have to exist before the inserts below can run.
    db::migrate(conn);
    add_asset("a1", "meeting.m4a");
    add_asset("a2", "budget-2024.m4a");
    add_asset("a3", "fillers.m4a");
    add_asset("d1", "report.pdf");
    // The first three segments cover different numbers of the words budget, review and meeting: s1
    // has one, s2 two and s3 all three. The ranking tests depend on these counts, so a changed
    // text here changes their expected order.
    segment("s1", "a1", 1000, 2000, "utterance", "We need to check the budget today");
    segment("s2", "a1", 2000, 3000, "utterance", "The budget review went well");
    segment("s3", "a1", 3000, 4000, "utterance", "budget review for the meeting room");
    segment("z1", "a1", 4000, 5000, "utterance", "我们今年的预算很紧");
    // q1 and q2 hold the same two words in opposite order, so a phrase search can be told apart
    // from a search for separate words.
    segment("q1", "a1", 5000, 6000, "utterance", R"(he wrote ab"cd on the board)");
    segment("q2", "a1", 6000, 7000, "utterance", "cd then ab");
    // Shot facets and keyframe names never answer, even when a full-text row
    // for them exists (written before their kind changed, for instance).
    for (const auto& [id, kind] : {std::pair{"c1", "camera"}, std::pair{"v1", "visual"}}) {
      segment(id, "a1", 0, 500, kind, "budget 预算 review");
      // Written straight into the full-text table, so that a matching row exists whatever
      // `insert_segment` does for these kinds.
      conn.execute(
          "INSERT INTO segments_fts (text, asset_id, segment_id, start_ms, end_ms) VALUES (?1, 'a1', ?2, 0, 500)",
          db::fts_search_text("budget 预算 review"), id);
    }
    // The filler on both sides is longer than an excerpt reaches, so the snippet must be cut at
    // its start and at its end.
    std::string passage = std::string(300, 'x') + " the quarterly numbers are in " + std::string(300, 'y');
    segment("p1", "d1", 0, 0, "document_body", passage);
    // 150 matching segments are more than the largest reply of 100 that the limit test expects, so
    // the upper bound shows.
    for (int i = 0; i < 150; ++i) {
      segment("f" + std::to_string(i), "a3", i * 1000, i * 1000 + 900, "utterance",
              "filler line number " + std::to_string(i));
    }
  }

  void add_asset(const std::string& id, const std::string& name) {
    // The extension and kind are the same for every asset, report.pdf included, so a "Document"
    // label cannot come from these two columns.
    conn.execute(
        "INSERT INTO assets (id, path, file_name, ext, size_bytes, kind, status, imported_at, updated_at) "
        "VALUES (?1, ?2, ?3, 'm4a', 10, 'audio', 'ready', datetime('now'), datetime('now'))",
        id, "/media/" + name, name);
  }
  void segment(const std::string& id, const std::string& asset, std::int64_t start, std::int64_t end,
               const std::string& kind, const std::string& text) {
    db::insert_segment(conn, id, asset, start, end, kind, text, std::nullopt);
  }

  // Each request's reply line, in request order.
  std::vector<std::string> raw(const std::vector<json>& params) {
    std::string input;
    for (std::size_t i = 0; i < params.size(); ++i) {
      // The id is the index of the request, which lets the replies be put back in order below.
      input += json{{"jsonrpc", "2.0"}, {"id", i}, {"method", "search.query"}, {"params", params[i]}}.dump() + "\n";
    }
    auto out = testing::run_engine({}, input, {{"ORVIX_DATA_DIR", dir.path()}, {"ORVIX_PIPELINE_WORKER", "off"}});
    EXPECT_EQ(out.exit_code, 0) << out.err;
    std::vector<std::string> lines(params.size());
    std::istringstream in(out.out);
    // Lines are placed by id, whatever order they arrive in. An id outside the request range
    // throws from `at()`. A request without a reply keeps an empty string, which `call()` then
    // cannot parse.
    for (std::string line; std::getline(in, line);) lines.at(json::parse(line)["id"].get<std::size_t>()) = line;
    return lines;
  }
  // Each reply's result, or {"error": message}.
  std::vector<json> call(const std::vector<json>& params) {
    std::vector<json> replies;
    for (const auto& line : raw(params)) {
      auto reply = json::parse(line);
      // Of an error just the message is kept; a test that needs the code must read the raw line.
      replies.push_back(reply.contains("error") ? json{{"error", reply["error"]["message"]}} : reply["result"]);
    }
    return replies;
  }

  static std::vector<std::string> segment_ids(const json& result) {
    std::vector<std::string> ids;
    for (const auto& hit : result["items"]) {
      // A file name hit has a null segmentId, so it is written as "file:" plus its asset id and
      // can stand in the same list as segment ids.
      ids.push_back(hit["segmentId"].is_null() ? "file:" + hit["assetId"].get<std::string>()
                                               : hit["segmentId"].get<std::string>());
    }
    return ids;
  }

  // Declared before `conn`, because members are built in declaration order and the connection
  // opens a file in this directory. They are destroyed in reverse, so the connection goes first.
  TempDir dir;
  db::Connection conn;
};

TEST_F(SearchQuery, AnswersSegmentsWithTheirCoverageAndTheExpression) {
  // The raw line is needed for the key order check at the end: a parsed `json` object sorts its
  // keys itself.
  auto lines = raw({{{"query", "Where is the café's budget?"}}});
  auto result = json::parse(lines[0])["result"];
  EXPECT_EQ(result["query"], "Where is the café's budget?");
  // "Where", "is" and "the" drop out and the question mark is trimmed, while the possessive stays
  // part of its word.
  EXPECT_EQ(result["match"], R"("café's"* OR "budget"*)");
  json s1;
  for (const auto& hit : result["items"]) {
    // Found by id, not by position. If s1 is not among the hits, the variable stays null and the
    // comparison below fails.
    if (hit["segmentId"] == "s1") s1 = hit;
  }
  EXPECT_EQ(s1, json::parse(R"({"assetId":"a1","contentType":"Speech","endMs":2000,"fileName":"meeting.m4a",
      "kind":"transcript","partialMatch":true,"segmentId":"s1","snippet":"We need to check the budget today",
      "startMs":1000,"termsCovered":1})"));
  // Keys reach the client in ascending order.
  EXPECT_NE(lines[0].find(R"({"assetId":"a1","contentType":"Speech","endMs":2000,"fileName":"meeting.m4a",)"
                          R"("kind":"transcript","partialMatch":true,"segmentId":"s1")"),
            std::string::npos)
      << lines[0];
}

TEST_F(SearchQuery, ExpressionsOfShortStopAndQuotedQueries) {
  auto replies = call({{{"query", "a"}},
                       {{"query", "猫 狗"}},
                       {{"query", "the and of"}},
                       {{"query", R"(ab"cd)"}},
                       {{"query", "budget OR NOT NEAR( \"review"}}});
  EXPECT_EQ(replies[0]["match"], R"("a")");
  EXPECT_EQ(replies[1]["match"], R"("猫" OR "狗")");
  EXPECT_EQ(replies[1]["items"], json::array());
  // All three words are stop words, so they are kept instead of leaving nothing to search for. The
  // two-letter "of" gets no prefix star.
  EXPECT_EQ(replies[2]["match"], R"("the"* OR "and"* OR "of")");
  EXPECT_FALSE(replies[2]["items"].empty());
  // One phrase: the segment with ab followed by cd, not the one with cd before ab.
  EXPECT_EQ(replies[3]["match"], R"("ab""cd"*)");
  EXPECT_EQ(segment_ids(replies[3]), std::vector<std::string>{"q1"});
  // The user's operators are words like any other, never query syntax.
  EXPECT_EQ(replies[4]["match"], R"("budget"* OR "NEAR"* OR "review"*)");
  EXPECT_FALSE(replies[4]["items"].empty()) << replies[4];
}

TEST_F(SearchQuery, ChineseThroughTheSegmenterAndNeverCameraOrVisual) {
  // Both queries match the text of c1 and v1, so the loop below tests their absence in Chinese and
  // in English.
  auto replies = call({{{"query", "预算"}}, {{"query", "budget review"}}});
  EXPECT_EQ(replies[0]["match"], R"("预算"*)");
  EXPECT_EQ(segment_ids(replies[0]), std::vector<std::string>{"z1"});
  EXPECT_EQ(replies[0]["items"][0]["snippet"], "我们今年的预算很紧");  // the text, never the search tokens
  for (const auto& reply : replies) {
    for (const auto& hit : reply["items"]) {
      EXPECT_NE(hit["segmentId"], "c1");
      EXPECT_NE(hit["segmentId"], "v1");
    }
  }
}

TEST_F(SearchQuery, FileNameHitsFollowSegmentsOfEqualCoverage) {
  auto replies = call({{{"query", "budget review"}}, {{"query", "budget review meeting"}}});
  // Two terms: s2 and s3 cover both; s1 and the file name cover one and are partial.
  EXPECT_EQ(segment_ids(replies[0]), (std::vector<std::string>{"s2", "s3", "s1", "file:a2"}));
  const auto& items = replies[0]["items"];
  // A full match leaves the key out; it is not sent as false.
  EXPECT_FALSE(items[0].contains("partialMatch"));
  EXPECT_EQ(items[2]["partialMatch"], true);
  // A file name has no place in time, so both times are 0. The snippet is the name itself with the
  // matched word marked.
  EXPECT_EQ(items[3], json::parse(R"({"assetId":"a2","contentType":"AssetName","endMs":0,"fileName":"budget-2024.m4a",
      "kind":"filename","partialMatch":true,"segmentId":null,"snippet":"«budget»-2024.m4a","startMs":0,
      "termsCovered":1})"));
  // Three terms: covering two is not partial (6 is not below 6), one is.
  for (const auto& hit : replies[1]["items"]) {
    auto covered = hit["termsCovered"].get<int>();
    EXPECT_EQ(hit.contains("partialMatch"), covered < 2) << hit;
  }
  EXPECT_EQ(replies[1]["items"][0]["segmentId"], "s3");  // all three terms
}

TEST_F(SearchQuery, DocumentHitsShowAnExcerptAroundTheQueryWord) {
  auto replies = call({{{"query", "Quarterly"}}});
  ASSERT_EQ(replies[0]["items"].size(), 1u) << replies[0];
  const auto& hit = replies[0]["items"][0];
  EXPECT_EQ(hit["contentType"], "Document");
  // The window starts 60 characters before "quarterly": 55 x and the 5 of " the ". From the word
  // on it holds 120: the 25 of "quarterly numbers are in " and 95 y.
  EXPECT_EQ(hit["snippet"], "…" + std::string(55, 'x') + " the quarterly numbers are in " + std::string(95, 'y') + "…");
}

TEST_F(SearchQuery, IndexRowsWithoutTheirSegmentAndRowsOfTheWrongType) {
  // A full-text row whose segment is gone shows the highlighted snippet; a
  // row whose time is not an integer fails the call instead of reading as 0.
  conn.execute(
      "INSERT INTO segments_fts (text, asset_id, segment_id, start_ms, end_ms) "
      "VALUES ('orphan words here', 'a1', 'gone', 10, 20), ('broken row', 'a1', 'b1', 'x', 20)");
  // Both requests go to one engine run, and `raw()` expects exit code 0, so the failed query must
  // not end the process.
  auto replies = call({{{"query", "orphan"}}, {{"query", "broken"}}});
  ASSERT_EQ(replies[0]["items"].size(), 1u) << replies[0];
  const auto& hit = replies[0]["items"][0];
  EXPECT_EQ(hit["segmentId"], "gone");
  EXPECT_EQ(hit["snippet"], "«orphan» words here");
  // There is no segment row to take a kind from, and `modality_label` also answers "Speech" for a
  // missing kind.
  EXPECT_EQ(hit["contentType"], "Speech");
  EXPECT_EQ(replies[1], json({{"error", "Invalid column type Text at index: 2, name: start_ms"}}));
}

TEST_F(SearchQuery, LimitsAndRequiredQuery) {
  auto replies = call({{{"query", "filler"}, {"limit", 0}},
                       {{"query", "filler"}, {"limit", -5}},
                       {{"query", "filler"}, {"limit", 500}},
                       {{"query", "filler"}, {"limit", 2.5}},
                       {{"query", "filler"}, {"limit", "7"}},
                       {{"query", "filler"}, {"limit", 18446744073709551615u}},
                       {{"query", "filler"}, {"limit", 12}},
                       {{"query", "!!!"}},
                       json::object(),
                       {{"query", 5}},
                       {{"query", "budget"}, {"mode", "people"}, {"limit", 3}},
                       {{"query", "budget"}, {"mode", "hybrid"}},
                       {{"query", "budget"}, {"mode", "vector"}},
                       {{"query", "budget"}, {"mode", "Hybrid"}}});
  // Whole numbers are brought into 1 to 100: 0 and -5 give 1, 500 gives 100, 12 stays. A fraction,
  // a string and an unsigned value too large for a signed 64-bit integer give 30 instead of an
  // error.
  const std::size_t sizes[] = {1, 1, 100, 30, 30, 30, 12};
  for (std::size_t i = 0; i < std::size(sizes); ++i) EXPECT_EQ(replies[i]["items"].size(), sizes[i]) << i;
  // Punctuation alone, a missing query and a number as the query end in the same error.
  for (std::size_t i = 7; i < 10; ++i) EXPECT_EQ(replies[i], json({{"error", "query required"}})) << i;
  // The exact comparison also shows that this reply has no "match" member.
  EXPECT_EQ(replies[10], json({{"query", "budget"}, {"items", json::array()}}));
  // "hybrid" and "vector" answer with the fused search.
  EXPECT_EQ(replies[11]["mode"], "hybrid");
  EXPECT_FALSE(replies[11]["items"].empty());
  EXPECT_EQ(replies[12], replies[11]);
  // "Hybrid" is not taken for "hybrid": the reply carries the "match" expression of the plain word
  // search.
  EXPECT_EQ(replies[13]["match"], R"("budget"*)");  // modes are compared exactly
}

}  // namespace search_query_test
}  // namespace orvix
