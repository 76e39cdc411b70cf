// "library.listMoments", both routes, on the real engine over stdio with a
// seeded library and vector store.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "db/segments.hpp"
#include "engine_client.hpp"
#include "library_fixture.hpp"
#include "vector.hpp"

namespace orvix {
namespace moments_methods_test {

using json = nlohmann::json;

// Each test seeds assets, speakers, segments, keyframes and vectors into a fresh library, starts
// an engine on that library's data folder, and compares JSON replies with exact values. The small
// helpers write rows directly through the library or vector store connection, so a test controls
// every time, speaker and vector that shapes the moments. Seeding comes before the engine starts,
// and requests then go through one wrapper that fills in the asset id. The default route is
// checked for where moments are cut, how they are ordered and how many come back; the legacy route
// for its ranking by text length.
void add_line(testing::Library& lib, const std::string& asset, const std::string& id, std::int64_t start,
              std::int64_t end, const std::string& text, const std::string& speaker = "spk-1",
              const std::string& kind = "utterance") {
  // The argument order differs from this helper's: kind goes before text, and speaker comes last.
  // Several of these are strings, so a swapped pair would still compile.
  db::insert_segment(lib.conn, id, asset, start, end, kind, text, speaker);
}

// The id is what a line's speaker argument refers to, and the label is the name expected back in a
// moment's speaker field.
void add_speaker(testing::Library& lib, const std::string& asset, const std::string& id, const std::string& label) {
  lib.conn.execute("INSERT INTO asset_speakers (id, asset_id, label) VALUES (?1, ?2, ?3)", id, asset, label);
}

// The id is built from asset and time, so two keyframes of one asset at the same time would share
// an id. The frame path is only text that comes back as a thumbnail; no picture is written there.
void add_keyframe(testing::Library& lib, const std::string& asset, std::int64_t time) {
  lib.conn.execute(
      "INSERT INTO keyframes (id, asset_id, time_ms, frame_path, shot_index, created_at) "
      "VALUES (?1, ?2, ?3, ?4, 0, datetime('now'))",
      asset + "-kf-" + std::to_string(time), asset, time, "/frames/" + asset + "/" + std::to_string(time) + ".jpg");
}

// The stored dimension is taken from the same list as the blob, so the two cannot disagree.
void put_vector(db::Connection& store, const std::string& asset, const std::string& segment, std::string_view model,
                const std::vector<float>& values) {
  auto insert = store.prepare(
      "INSERT INTO segment_embeddings (segment_id, asset_id, model_id, dim, vector, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, datetime('now'))");
  insert.bind(1, segment).bind(2, asset).bind(3, model).bind(4, static_cast<std::int64_t>(values.size()));
  insert.bind_blob(5, vector::vector_blob(values));
  insert.run();
}

// Keys in extra overwrite those already set, so an assetId passed there would replace the asset
// argument.
json moments(testing::StdioEngine& engine, const std::string& asset, const json& extra = json::object()) {
  json params = {{"assetId", asset}};
  params.update(extra);
  return engine.call("library.listMoments", params);
}

// The two durations sit either side of the limit: 4999 ms gives no moment, 5000 ms gives one
// spanning the whole asset. An unknown asset gives an empty list, while a missing assetId gives an
// error.
TEST(ListMoments, AQuietTimelineOfFiveSecondsIsOneVisualMoment) {
  testing::Library lib;
  lib.add_asset("m1", "short.m4a", false, "ready", 4999);
  lib.add_asset("m2", "long.m4a", false, "ready", 5000);
  testing::StdioEngine engine(lib.data, {});
  EXPECT_EQ(moments(engine, "m1"), json({{"assetId", "m1"}, {"items", json::array()}, {"engine", "moments-v2"}}));
  const json expected = {{"id", "moment-m2-0"}, {"startMs", 0},      {"endMs", 5000},      {"kind", "visual"},
                         {"label", ""},         {"text", ""},        {"visual", nullptr}, {"speaker", nullptr},
                         {"thumbnail", nullptr}, {"score", 0.5}};
  EXPECT_EQ(moments(engine, "m2"), json({{"assetId", "m2"}, {"items", {expected}}, {"engine", "moments-v2"}}));
  EXPECT_EQ(moments(engine, "absent"), json({{"assetId", "absent"}, {"items", json::array()}, {"engine", "moments-v2"}}));
  // Called directly because the wrapper would add the assetId this case must leave out.
  EXPECT_EQ(engine.call("library.listMoments", {{"limit", 3}}), json({{"error", "assetId required"}}));
  EXPECT_EQ(engine.finish(), 0);
}

TEST(ListMoments, APictureChangeCutsARunEvenWithMoreTextVectorsThanKeyframeVectors) {
  testing::Library lib;
  lib.add_asset("v1", "walk.mp4", false, "ready", 20000);
  add_speaker(lib, "v1", "spk-1", "Ann");
  // The padding spaces check that speech text and label come back trimmed.
  add_line(lib, "v1", "v1-s0", 0, 4000, "  We walk along the beach today. ");
  add_line(lib, "v1", "v1-s1", 4500, 9000, "Now we are back in the office.");
  add_line(lib, "v1", "v1-cap-beach", 0, 3000, "Waves on a beach", "", "vlm");
  // This caption starts at 9000, exactly where the second line ends. Touching is not overlapping,
  // so the second moment's visual is null.
  add_line(lib, "v1", "v1-cap-desk", 9000, 20000, "An empty office desk with a lamp and a chair by the window", "",
           "vlm");
  for (std::int64_t time : {1000, 6000, 15000}) add_keyframe(lib, "v1", time);
  {
    // The inner block lets the store go out of scope before the engine starts.
    auto store = vector::open_store(lib.data);
    // The two keyframe vectors are at right angles, so their similarity is 0. Both lines share a
    // speaker and lie only 500 ms apart, which leaves the picture to account for the cut between
    // them.
    put_vector(store, "v1", "siglip-kf-v1-1000", vector::kSiglipModelId, {1, 0, 0});
    put_vector(store, "v1", "siglip-kf-v1-6000", vector::kSiglipModelId, {0, 1, 0});
    // Three text vectors under another model id outnumber the two keyframe vectors, so picking the
    // asset's most common model would miss the picture change.
    for (const char* text_segment : {"v1-s0", "v1-s1", "v1-other"}) {
      put_vector(store, "v1", text_segment, vector::kHashModelId, vector::hash_embed(text_segment));
    }
  }
  testing::StdioEngine engine(lib.data, {});
  const json reply = moments(engine, "v1");
  // The last label is the caption's first 48 characters, trailing space included, while visual
  // keeps it whole.
  const json expected = json::array({
      {{"id", "moment-v1-0"},
       {"startMs", 0},
       {"endMs", 4000},
       {"kind", "speech"},
       {"label", "We walk along the beach today."},
       {"text", "We walk along the beach today."},
       {"visual", "Waves on a beach"},
       {"speaker", "Ann"},
       {"thumbnail", "/frames/v1/1000.jpg"},
       {"score", 1.0}},
      {{"id", "moment-v1-1"},
       {"startMs", 4500},
       {"endMs", 9000},
       {"kind", "speech"},
       {"label", "Now we are back in the office."},
       {"text", "Now we are back in the office."},
       {"visual", nullptr},
       {"speaker", "Ann"},
       {"thumbnail", "/frames/v1/6000.jpg"},
       {"score", 1.0}},
      {{"id", "moment-v1-2"},
       {"startMs", 9000},
       {"endMs", 20000},
       {"kind", "visual"},
       {"label", "An empty office desk with a lamp and a chair by "},
       {"text", ""},
       {"visual", "An empty office desk with a lamp and a chair by the window"},
       {"speaker", nullptr},
       {"thumbnail", "/frames/v1/15000.jpg"},
       {"score", 0.5}},
  });
  EXPECT_EQ(reply["items"], expected) << reply.dump(1);
  EXPECT_EQ(engine.finish(), 0);
}

TEST(ListMoments, SpeechComesFirstAndTheLimitIsClamped) {
  testing::Library lib;
  lib.add_asset("many", "talk.m4a", false, "ready", 700000);
  add_speaker(lib, "many", "spk-1", "Ann");
  add_speaker(lib, "many", "spk-2", "Bo");
  // 600 lines of alternating speakers, then 100 s of quiet.
  for (int i = 0; i < 600; ++i) {
    // Each line lasts 900 ms with a 100 ms gap, and the changing speaker keeps neighbours from
    // joining, so 600 lines make 600 moments.
    add_line(lib, "many", "many-s" + std::to_string(i), i * 1000, i * 1000 + 900, "line " + std::to_string(i),
             i % 2 == 0 ? "spk-1" : "spk-2");
  }
  testing::StdioEngine engine(lib.data, {});
  struct Case {
    json limit;
    std::size_t count;
  };
  // Numbers are clamped to 1 through 500, so -3 gives 1 and 1000 gives 500. A string such as "7"
  // is ignored and the default of 12 applies.
  for (const auto& c : {Case{0, 1}, Case{-3, 1}, Case{1000, 500}, Case{nullptr, 12}, Case{"7", 12}, Case{3, 3}}) {
    json extra = json::object();
    // The null case stands for a request with no limit key at all.
    if (!c.limit.is_null()) extra["limit"] = c.limit;
    const json items = moments(engine, "many", extra)["items"];
    EXPECT_EQ(items.size(), c.count) << c.limit;
  }
  // All 601 moments: the 600 speech ones by start, then the quiet stretch.
  const json all = moments(engine, "many", {{"limit", 500}})["items"];
  // Stops the test here on a wrong size, since the indexing below needs those elements to exist.
  ASSERT_EQ(all.size(), 500u);
  EXPECT_EQ(all[0]["id"], "moment-many-0");
  EXPECT_EQ(all[1]["speaker"], "Bo");
  for (const auto& item : all) EXPECT_EQ(item["kind"], "speech");
  EXPECT_EQ(engine.finish(), 0);
}

TEST(ListMoments, TheLegacyRouteListsTheLongestLines) {
  testing::Library lib;
  lib.add_asset("a1", "talk.m4a", false, "ready", 600000);
  // Three spaces and 57 letters: the score of 60 shows that the legacy route counts untrimmed
  // text, and its label keeps the leading spaces.
  const std::string sixty = "   " + std::string(57, 'x');
  add_line(lib, "a1", "a1-long", 9000, 12000, sixty);
  // Inserted before its equally long rival but starting later, so the expected order shows that
  // ties go by start time, not insertion.
  add_line(lib, "a1", "a1-tie-late", 2000, 3000, std::string(20, 'b'));
  add_line(lib, "a1", "a1-tie-early", 1000, 2000, std::string(20, 'a'));
  // With the three lines above this makes 53 utterances, enough for the cap of 40 to show.
  for (int i = 0; i < 50; ++i) {
    add_line(lib, "a1", "a1-s" + std::to_string(i), 20000 + i * 1000, 20500 + i * 1000, "short " + std::to_string(i));
  }
  // At 80 characters this would rank first if kinds other than utterances were counted.
  add_line(lib, "a1", "a1-ocr", 0, 1000, std::string(80, 'o'), "", "ocr");
  testing::StdioEngine engine(lib.data, {});

  const json reply = moments(engine, "a1", {{"legacy", true}});
  EXPECT_EQ(reply["engine"], "moments-utterance-v1");
  EXPECT_EQ(reply["assetId"], "a1");
  ASSERT_EQ(reply["items"].size(), 12u);
  EXPECT_EQ(reply["items"][0], json({{"id", "moment-a1-0"},
                                     {"startMs", 9000},
                                     {"score", 60},
                                     {"label", sixty.substr(0, 48)}}));
  EXPECT_EQ(reply["items"][1]["id"], "moment-a1-1");
  EXPECT_EQ(reply["items"][1]["startMs"], 1000);
  EXPECT_EQ(reply["items"][2]["startMs"], 2000);

  struct Case {
    json limit;
    std::size_t count;
  };
  for (const auto& c : {Case{0, 1}, Case{-5, 1}, Case{100, 40}, Case{2, 2}}) {
    EXPECT_EQ(moments(engine, "a1", {{"legacy", true}, {"limit", c.limit}})["items"].size(), c.count) << c.limit;
  }
  // Only a boolean true selects the legacy route; the string "true" and the number 1 get the
  // default one.
  for (const json& not_legacy : {json("true"), json(1)}) {
    EXPECT_EQ(moments(engine, "a1", {{"legacy", not_legacy}})["engine"], "moments-v2") << not_legacy;
  }
  EXPECT_EQ(engine.finish(), 0);
}

}  // namespace moments_methods_test
}  // namespace orvix
