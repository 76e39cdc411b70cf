// Catalog search: irregular word forms, the content list's reasons and
// de-duplication, mention counts on a real library file, and
// "search.catalogs" on the real engine over stdio.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "cited.hpp"
#include "db/open.hpp"
#include "db/segments.hpp"
#include "library_fixture.hpp"
#include "search.hpp"
#include "support.hpp"
#include "vector.hpp"

namespace orvix {
namespace catalog_search_test {

using json = nlohmann::json;
using testing::EnvGuard;

// Every spelling in the table leads to the same list, base form first, and the word asked for is
// not repeated when it is already there. A word the table lacks comes back alone, and so does the
// empty string, giving a list of one and not an empty list.
TEST(WordForms, BaseThenItsFormsThenTheWord) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"went", {"go", "gone", "went"}},
      {"go", {"go", "gone", "went"}},
      {"gone", {"go", "gone", "went"}},
      {"ate", {"eat", "ate", "eaten"}},
      {"left", {"leave", "left"}},
      {"took", {"take", "taken", "took"}},
      {"wrote", {"write", "written", "wrote"}},
      {"table", {"table"}},
      {"Went", {"Went"}},  // the table is lower-case: other spellings are their own word
      {"", {""}},
  };
  for (const auto& [word, forms] : cases) EXPECT_EQ(cited::word_forms(word), forms) << word;
}

// Joins each hit's id and reason in list order, so a single comparison checks which hits were
// kept, their order and their reasons.
std::vector<std::string> reasons_by_segment(const json& content) {
  std::vector<std::string> out;
  for (const auto& h : content) out.push_back(h["segmentId"].get<std::string>() + ":" + h["matchReason"].get<std::string>());
  return out;
}

// The visual list is read before the hybrid one, and a kept hit claims its asset and startMs /
// 2000. The weak hit at 0 is dropped without claiming a key, so vis-low-z at 1000 takes key 0 of
// asset v despite its low vectorZ. That shuts out 1999 (also key 0) and later the caption at 1500,
// while 2000 opens key 1.
TEST(CatalogContent, ReasonsStrengthAndTwoSecondKeys) {
  const json visual = json::array({
      json{{"segmentId", "vis-weak"}, {"source", "visual"}, {"assetId", "v"}, {"startMs", 0}, {"weak", true}},
      json{{"segmentId", "vis-low-z"}, {"source", "visual"}, {"assetId", "v"}, {"startMs", 1000}, {"weak", false},
           {"vectorZ", 0.1}},
      json{{"segmentId", "vis-same-bucket"}, {"source", "visual"}, {"assetId", "v"}, {"startMs", 1999}},
      json{{"segmentId", "vis-next-bucket"}, {"source", "visual"}, {"assetId", "v"}, {"startMs", 2000}},
  });
  const json hybrid = json::array({
      json{{"segmentId", "ocr"}, {"source", "hybrid"}, {"contentType", "OCR"}, {"assetId", "a"}, {"startMs", 0}},
      json{{"segmentId", "speech"}, {"source", "hybrid"}, {"contentType", "Speech"}, {"assetId", "b"}},
      json{{"segmentId", "embedded"}, {"source", "vector"}, {"contentType", "Speech"}, {"assetId", "c"},
           {"vectorZ", 4.0}},
      json{{"segmentId", "weak-vector"}, {"source", "vector"}, {"contentType", "Speech"}, {"assetId", "d"},
           {"vectorZ", 1.0}},
      json{{"segmentId", "scene"}, {"source", "lexical"}, {"contentType", "Scene"}, {"assetId", "e"}},
      json{{"segmentId", "lexical-speech"}, {"source", "lexical"}, {"contentType", "Speech"}, {"assetId", "f"}},
      json{{"segmentId", "scene-in-hybrid"}, {"source", "hybrid"}, {"contentType", "Scene text"}, {"assetId", "g"}},
      json{{"segmentId", "vlm"}, {"source", "hybrid"}, {"contentType", "VLM caption"}, {"assetId", "v"},
           {"startMs", 1500}},
  });
  const std::string query = "three word query";
  // Speech hits survive only as strong vector matches: embedded has a vectorZ of 4 and stays,
  // weak-vector has 1 and goes, and the hybrid and lexical speech hits go too. OCR, scene and
  // scene text hits are kept as descriptions.
  EXPECT_EQ(reasons_by_segment(search::catalog_content(visual, hybrid, query, 50)),
            (std::vector<std::string>{"vis-low-z:Visual match", "vis-next-bucket:Visual match", "ocr:Description",
                                      "embedded:Embedding", "scene:Description", "scene-in-hybrid:Description"}));
  // The list stops at n kept hits, and nothing but objects of the lists is read.
  EXPECT_EQ(reasons_by_segment(search::catalog_content(visual, hybrid, query, 1)),
            std::vector<std::string>{"vis-low-z:Visual match"});
  // Anything that is not an array counts as an empty list instead of throwing.
  EXPECT_EQ(search::catalog_content(json::object(), json(3), query, 5), json::array());
}

// Googletest builds a new fixture for each test, so rows that one test inserts, such as the
// keyframes below, never reach another.
class MentionCounts : public ::testing::Test {
 protected:
  testing::Library lib;
  MentionCounts() {
    lib.add_asset("a1", "trip.m4a");
    // "gondola" is there to show that matching is by prefix and not by whole word. The last line
    // contains 会 but not 会议, so it must not count for that word.
    const std::vector<std::string> lines = {"we went to the market", "they are going home", "the gondola was late",
                                            "nothing to see", "会议 在 周一", "我们 开会"};
    for (std::size_t i = 0; i < lines.size(); ++i)
      db::insert_segment(lib.conn, "s" + std::to_string(i), "a1", std::int64_t(i) * 1000, std::int64_t(i) * 1000 + 500,
                         "utterance", lines[i], std::nullopt);
    // None of the six lines contains "zed", so a count for it can only come from these two labels
    // and the person below.
    lib.conn.execute("INSERT INTO asset_speakers (id, asset_id, label) VALUES ('spk-1', 'a1', 'zed the host')");
    lib.conn.execute("INSERT INTO asset_speakers (id, asset_id, label) VALUES ('spk-2', 'a1', 'zed_b%')");
    lib.conn.execute(
        "INSERT INTO people (id, display_name, source, created_at) VALUES ('p1', 'Zed Rivers', 'manual', 'now')");
  }
};

// Expected counts follow from the fixture's rows: "go" finds "going" and "gondola" by its own
// prefix and "went" through the irregular form, which makes 3. "ze%d_" becomes "zed" once the
// wildcards are gone and finds the same three names as "zed".
TEST_F(MentionCounts, FormsThenNamesAndNeverFails) {
  const std::vector<std::pair<std::string, std::int64_t>> cases = {
      {"go", 3},        // "go"* covers going and gondola, "went"* the past tense
      {"went", 3},      // the same forms from the past tense
      {"market", 1},
      {"zed", 3},       // no segment says it: two speaker labels and one person name contain it
      {"Zed", 3},       // LIKE ignores ASCII case, the word is not lowered
      {"ze%d_", 3},     // "%" and "_" are removed from the name pattern
      {"absent", 0},
      {"会议", 1},
  };
  for (const auto& [word, count] : cases) EXPECT_EQ(search::mention_count(lib.conn, word), count) << word;

  // A file without the library's tables counts nothing.
  testing::TempDir bare;
  auto conn = db::open(bare.file("bare.db"));
  // The queries have no tables to read here, and the result is a count of zero rather than an
  // exception.
  EXPECT_EQ(search::mention_count(conn, "go"), 0);
  EXPECT_EQ(search::mention_count(conn, "会议"), 0);
}

// The nearest keyframe may lie before or after the time asked for. The two are equally far at (40
// + 5000) / 2 = 2520, so 2519 still belongs to the first: 2479 ms away against 2481.
TEST_F(MentionCounts, NearestKeyframe) {
  for (auto [id, time, path] : {std::tuple{"k1", 40, "kf-40.jpg"}, std::tuple{"k2", 5000, "kf-5000.jpg"}}) {
    lib.conn.execute(
        "INSERT INTO keyframes (id, asset_id, time_ms, frame_path, created_at) VALUES (?1, 'a1', ?2, ?3, 'now')", id,
        time, path);
  }
  EXPECT_EQ(search::nearest_keyframe_path(lib.conn, "a1", 0), "kf-40.jpg");
  EXPECT_EQ(search::nearest_keyframe_path(lib.conn, "a1", 2519), "kf-40.jpg");
  EXPECT_EQ(search::nearest_keyframe_path(lib.conn, "a1", 4000), "kf-5000.jpg");
  // Subtracting a keyframe's time from the smallest int64 would overflow, so this checks that the
  // distance is still ordered correctly at that extreme.
  EXPECT_EQ(search::nearest_keyframe_path(lib.conn, "a1", std::numeric_limits<std::int64_t>::min()), "kf-40.jpg");
  // An asset without keyframes gives no path.
  EXPECT_EQ(search::nearest_keyframe_path(lib.conn, "other", 0), std::nullopt);
}

// Here wildcards are escaped with a backslash and kept, whereas mention_count removes them.
// SQLite's LIKE has no escape character by default, so a query using this pattern must name the
// backslash in an ESCAPE clause.
TEST(NamePattern, EveryCharacterIsLiteral) {
  EXPECT_EQ(search::contains_pattern("anna_"), "%anna\\_%");
  EXPECT_EQ(search::contains_pattern("50%"), "%50\\%%");
  EXPECT_EQ(search::contains_pattern("rob\\"), "%rob\\\\%");
  EXPECT_EQ(search::contains_pattern("中文"), "%中文%");
}

// A library of people, files and a video with scene descriptions embedded by
// the real queue with the hash embedder, and keyframes on the video.
class CatalogLibrary : public ::testing::Test {
 protected:
  // Declared before lib so that it is set first and restored last: members are built in order of
  // declaration, and the constructor body embeds segments in this process.
  EnvGuard no_models{"ORVIX_EMBED", "off"};
  testing::Library lib;
  // Used both as the text of the scene captions and as the query, so the captions match it word
  // for word.
  static constexpr const char* kCarQuery = "red car parked on a wet street at night";

  // Each asset matches "harbour" in its own way: a1 by file name, v1 by title, z1 by entity, z2 by
  // file name and entity, and u1 not at all. Import dates rise in the order of insertion, so a
  // newest-first list is the reverse of it.
  CatalogLibrary() {
    add_asset("a1", "harbour-notes.m4a", "2026-01-01 10:00:00");
    add_asset("v1", "clip01.mp4", "2026-01-02 10:00:00");
    lib.conn.execute("UPDATE assets SET title = 'Harbour at dawn', kind = 'video', duration_ms = 60000 WHERE id = 'v1'");
    add_asset("z1", "zeta.m4a", "2026-01-03 10:00:00");
    add_asset("z2", "harbour-zulu.m4a", "2026-01-04 10:00:00");
    add_asset("u1", "unrelated.m4a", "2026-01-05 10:00:00");
    // The first entity of an asset by row order wins, not the first by name.
    for (auto [asset, name] : {std::pair{"z1", "Zulu Harbour"}, {"z1", "Alpha Harbour"}, {"z2", "Harbour Board"},
                               {"u1", "Seaside"}}) {
      lib.conn.execute("INSERT INTO asset_entities (asset_id, kind, name) VALUES (?1, 'org', ?2)", asset, name);
    }

    // Each special character has a decoy that would match if it acted as a wildcard: "anna_" would
    // also find Annabel, and "0% s" would also find "100 percent sure".
    for (auto [id, name] : {std::pair{"p1", "Anna_Lee"}, {"p2", "Annabel"}, {"p3", "Rob\\"}, {"p4", "Robert"},
                            {"p5", "100% Sure"}, {"p6", "100 percent sure"}}) {
      lib.conn.execute("INSERT INTO people (id, display_name, source, created_at) VALUES (?1, ?2, 'manual', 'now')", id,
                       name);
    }
    // p1 appears twice in v1, under two speakers, and once in a1: three appearances but only two
    // assets.
    for (auto [id, asset, speaker] : {std::tuple{"ap1", "v1", "spk-1"}, {"ap2", "v1", "spk-2"}, {"ap3", "a1", "spk-1"},
                                      {"ap4", "v1", "spk-3"}}) {
      // Wrapped in std::string because id is a const char*, and == on two of those would compare
      // addresses.
      const std::string person = std::string(id) == "ap4" ? "p2" : "p1";
      lib.conn.execute(
          "INSERT INTO person_appearances (id, person_id, asset_id, speaker_id, time_ms, created_at) "
          "VALUES (?1, ?2, ?3, ?4, 1200, 'now')",
          id, person, asset, speaker);
    }

    // Background speech in a1, which has no keyframes: none of these lines mentions a red car.
    const std::vector<std::string> lines = {
        "we left the hotel early",         "the tide was coming in",          "the lighthouse keeper waved",
        "gulls followed the boat",         "then it started to rain",         "much later we had dinner",
        "fresh fish at the market stall",  "the ferry timetable changed",     "our budget for the trip ran out",
        "she bought postcards for home",   "the museum opened at nine",       "a long queue outside the bakery",
        "we missed the last tram",         "the guide spoke about old ships", "children played near the fountain",
        "the hotel breakfast was cold",    "a storm warning came at noon",    "we packed the bags in a hurry",
        "the taxi driver knew a shortcut", "the train left on time",
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
      db::insert_segment(lib.conn, "u" + std::to_string(i), "a1", std::int64_t(i) * 10000,
                         std::int64_t(i) * 10000 + 5000, "utterance", lines[i], std::nullopt);
    }
    // Three captions with the same text: 1000 and 1999 share the key 0 when divided by 2000, and
    // 2000 starts key 1.
    for (int at : {1000, 1999, 2000}) {
      db::insert_segment(lib.conn, "vlm-v1-" + std::to_string(at), "v1", at, at, "vlm", std::string(kCarQuery),
                         std::nullopt);
    }
    // Speech in the video itself, later than the captions and close to the second keyframe, so
    // that a transcript hit has a different frame from theirs.
    db::insert_segment(lib.conn, "u-v1", "v1", 5200, 6000, "utterance", std::string("the red car drove off"),
                       std::nullopt);
    for (auto [id, time, path] : {std::tuple{"k1", 40, "/frames/kf-40.jpg"}, {"k2", 5000, "/frames/kf-5000.jpg"}}) {
      lib.conn.execute(
          "INSERT INTO keyframes (id, asset_id, time_ms, frame_path, created_at) VALUES (?1, 'v1', ?2, ?3, 'now')", id,
          time, path);
    }
    // Runs last, once the segments are in place, and queues both assets before the queue is worked
    // off. The limit of 100 is well above the 24 segments inserted.
    for (const char* asset : {"a1", "v1"}) vector::enqueue_asset(lib.conn, lib.data, asset);
    vector::process_pending(lib.conn, lib.data, 100, std::nullopt);
  }

  // Overwrites the import time with a fixed one, so that the order of files doesn't depend on the
  // clock.
  void add_asset(const std::string& id, const std::string& name, const std::string& imported) {
    lib.add_asset(id, name);
    lib.conn.execute("UPDATE assets SET imported_at = ?1 WHERE id = ?2", imported, id);
  }

  // Sends the requests to the engine over stdio, on the same library; replies are read by the
  // position of their request. Embedding is off here as in the fixture, because the query's vector
  // can only be compared with stored ones from the same embedder.
  std::vector<json> results(const std::vector<json>& requests) {
    return testing::stdio_results(lib.data, requests,
                                  {{"ORVIX_EMBED", "off"}, {"ORVIX_PIPELINE_WORKER", "off"}, {"ORVIX_SCENE_CAPTION_Z", "2"}});
  }
  // A null limit leaves the parameter out, which tests the default. It is json and not an integer
  // so that a test can also send 2.5.
  static json catalogs(json query, json limit = nullptr) {
    json params = {{"query", std::move(query)}};
    if (!limit.is_null()) params["limit"] = std::move(limit);
    return {{"method", "search.catalogs"}, {"params", std::move(params)}};
  }
};

// A value that is not a string becomes "null", which lets one list show both names and gaps. Each
// row must have the key, since reading a missing one from a const json is undefined.
std::vector<std::string> names_of(const json& rows, const char* key) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(row[key].is_string() ? row[key].get<std::string>() : "null");
  return out;
}

TEST_F(CatalogLibrary, PeopleMatchTheQueryLiterally) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"  anna_  ", {"Anna_Lee"}},
      {"anna", {"Anna_Lee", "Annabel"}},
      {"rob\\", {"Rob\\"}},
      {"0% s", {"100% Sure"}},
      {"nobody", {}},
  };
  std::vector<json> requests;
  for (const auto& c : cases) requests.push_back(catalogs(c.first));
  // Tab, spaces and the ideographic space U+3000 all count as blank, so this query is empty once
  // trimmed.
  requests.push_back(catalogs(" \t\u3000 "));
  requests.push_back({{"method", "search.catalogs"}, {"params", json::object()}});
  const auto replies = results(requests);

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& reply = replies[i];
    ASSERT_TRUE(reply.contains("people")) << reply.dump();
    EXPECT_EQ(names_of(reply["people"], "displayName"), cases[i].second) << cases[i].first;
    // With nobody found the clips must still be there as an empty array, not left out.
    if (reply["people"].empty()) {
      EXPECT_EQ(reply["personClips"], json::array()) << cases[i].first;
    }
  }
  // The reply repeats the query without its outer spaces.
  EXPECT_EQ(replies[0]["query"], "anna_");
  EXPECT_EQ(replies[0]["people"][0],
            (json{{"assetCount", 2}, {"displayName", "Anna_Lee"}, {"kind", "person"}, {"personId", "p1"}}));
  ASSERT_FALSE(replies[0]["personClips"].empty()) << replies[0].dump();
  for (const auto& clip : replies[0]["personClips"]) {
    // The appearances are at 1200 ms, which is 1160 from the keyframe at 40 and 3800 from the one
    // at 5000. In a1 there is no keyframe, and the field is left out rather than null.
    if (clip["assetId"] == "v1") {
      EXPECT_EQ(clip["framePath"], "/frames/kf-40.jpg") << clip.dump();
    } else {
      EXPECT_FALSE(clip.contains("framePath")) << clip.dump();
    }
  }
  // The two requests after the cases, one blank and one without a query, get the same error.
  EXPECT_EQ(replies[cases.size()], (json{{"error", "query required"}}));
  EXPECT_EQ(replies[cases.size() + 1], (json{{"error", "query required"}}));
}

TEST_F(CatalogLibrary, FilesByEntityNameOrTitleNewestFirstUpToTheLimit) {
  const auto replies = results({catalogs("HARBOUR"), catalogs("harbour", 2), catalogs("harbour", -5),
                                catalogs("harbour", 200), catalogs("harbour", 2.5)});
  const auto& files = replies[0]["files"];
  // u1 is the newest asset but has no "harbour" in its file name or entity, so it must not appear.
  EXPECT_EQ(names_of(files, "assetId"), (std::vector<std::string>{"z2", "z1", "v1", "a1"})) << replies[0].dump();
  // v1 and a1 matched by title and file name, so their entity is null. z2 matches both ways and
  // still names its entity.
  EXPECT_EQ(names_of(files, "matchedEntity"),
            (std::vector<std::string>{"Harbour Board", "Zulu Harbour", "null", "null"}));
  EXPECT_EQ(files[2], (json{{"assetId", "v1"},
                            {"assetKind", "video"},
                            {"durationMs", 60000},
                            {"fileName", "clip01.mp4"},
                            {"kind", "file"},
                            {"matchedEntity", nullptr},
                            {"title", "Harbour at dawn"}}));
  EXPECT_EQ(files[3]["durationMs"], nullptr);
  EXPECT_EQ(names_of(replies[1]["files"], "assetId"), (std::vector<std::string>{"z2", "z1"}));
  // A negative limit is raised to one file; it gives neither an empty list nor an error.
  EXPECT_EQ(names_of(replies[2]["files"], "assetId"), std::vector<std::string>{"z2"});
  EXPECT_EQ(replies[3]["files"], files);
  EXPECT_EQ(replies[4], replies[3]) << "a limit that is not an integer counts as the default";
}

TEST_F(CatalogLibrary, ContentAndTranscriptHitsCarryTheNearestKeyframe) {
  // Copied, not bound by reference: the vector that results() returns is gone after this
  // statement.
  const auto reply = results({catalogs(kCarQuery)})[0];
  ASSERT_TRUE(reply.contains("content")) << reply.dump();

  std::set<std::int64_t> v1_starts;
  for (const auto& h : reply["content"]) {
    EXPECT_NE(h["matchReason"], "Transcript") << h.dump();
    if (h["assetId"] != "v1") continue;
    v1_starts.insert(h["startMs"].get<std::int64_t>());
    // 2520 is the midpoint of the two keyframes, so the captions at 1000 and 2000 both take the
    // first one. The other branch is for hits nearer to 5000.
    EXPECT_EQ(h["framePath"], h["startMs"].get<std::int64_t>() < 2520 ? "/frames/kf-40.jpg" : "/frames/kf-5000.jpg")
        << h.dump();
  }
  EXPECT_TRUE(v1_starts.count(1000)) << reply["content"].dump();
  EXPECT_TRUE(v1_starts.count(2000)) << reply["content"].dump();
  // The first of the two captions to be met keeps the key, and that must be the one at 1000.
  EXPECT_FALSE(v1_starts.count(1999)) << "1999 ms shares the two-second key of 1000 ms";

  ASSERT_FALSE(reply["transcript"].empty()) << reply.dump();
  bool saw_speech = false;
  for (const auto& h : reply["transcript"]) {
    EXPECT_EQ(h["kind"], "transcript");
    if (h["segmentId"] == "u-v1") {
      saw_speech = true;
      // 5200 is 200 ms from the second keyframe and 5160 from the first.
      EXPECT_EQ(h["framePath"], "/frames/kf-5000.jpg") << h.dump();
    }
    if (h["assetId"] == "a1") {
      EXPECT_FALSE(h.contains("framePath")) << h.dump();
    }
  }
  EXPECT_TRUE(saw_speech) << reply["transcript"].dump();
  // The query names no person in the library, and both lists are still present, though empty.
  EXPECT_EQ(reply["people"], json::array());
  EXPECT_EQ(reply["personClips"], json::array());
}

}  // namespace catalog_search_test
}  // namespace orvix
