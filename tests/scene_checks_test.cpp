// Scene checks: the unjudged answers on the real engine over stdio, and the
// judged path against the scripted model server with real keyframe files.
#include <gtest/gtest.h>

#include <filesystem>

#include "db/migrations.hpp"
#include "db/open.hpp"
#include "db/sqlite.hpp"
#include "library_fixture.hpp"
#include "llama_support.hpp"
#include "runtime/worker.hpp"
#include "search.hpp"
#include "support.hpp"

namespace orvix {
namespace scene_checks_test {

using json = nlohmann::json;
namespace ls = providers::llama_server;

// Builds a visual hit whose startMs matches the 1000 ms keyframe that add_asset stores. Fields in
// `extra` overwrite the defaults through update(), so a test can lower vectorZ or rename the
// segment without restating the rest.
json scene(const std::string& asset, json extra = json::object()) {
  json hit = {{"kind", "visual"}, {"source", "visual"}, {"assetId", asset}, {"startMs", 1000},
              {"segmentId", "vlm-" + asset + "-1000"}, {"vectorZ", 3.0}};
  hit.update(extra);
  return hit;
}
// A transcript hit on asset "talk", which the tests never insert. It passes through the checks
// unmarked and shows where non-scene hits land in the reordered list.
json speech(const std::string& id) {
  return {{"kind", "transcript"}, {"source", "hybrid"}, {"assetId", "talk"}, {"segmentId", id}, {"startMs", 0}};
}

TEST(SceneChecksEngine, UnjudgedWhenNothingCanBeChecked) {
  testing::Library lib;
  // The second and third entries are malformed on purpose: an object without a kind and a bare
  // number. Both must come back untouched, because a list with nothing to check is echoed whole.
  const json speech_only = json::array({speech("s1"), json{{"source", "lexical"}, {"odd", {3, "x"}}}, 7});
  const json with_scene = json::array({speech("s1"), scene("v1", {{"weak", true}})});
  const auto replies = testing::stdio_results(
      lib.data,
      {{{"method", "search.judgeScenes"}, {"params", {{"query", " cats "}, {"items", speech_only}}}},
       {{"method", "search.judgeScenes"}, {"params", {{"query", "cats"}, {"items", "not a list"}}}},
       {{"method", "search.judgeScenes"}, {"params", {{"query", "cats"}, {"items", with_scene}}}},
       {{"method", "search.judgeScenes"}, {"params", {{"items", with_scene}}}}},
      {{"ORVIX_PIPELINE_WORKER", "off"}, {"ORVIX_EMBED", "off"}});
  // The query is echoed with its surrounding spaces, so trimming must not leak into the reply.
  EXPECT_EQ(replies[0], (json{{"items", speech_only}, {"judged", false}, {"query", " cats "}, {"reason", "no scene hits"}}));
  // Items that are not an array are answered with an empty array, not with the text that was sent.
  EXPECT_EQ(replies[1], (json{{"items", json::array()}, {"judged", false}, {"query", "cats"}, {"reason", "no scene hits"}}));
  // A scene hit is present here, but the library has no model files. The hit's existing weak flag
  // must survive.
  EXPECT_EQ(replies[2], (json{{"items", with_scene}, {"judged", false}, {"query", "cats"}, {"reason", "no vision model"}}));
  EXPECT_EQ(replies[3], (json{{"error", "query required"}}));
}

// A picture-capable chat model (a projector beside it) served by the
// stand-in, and a library whose assets each have a keyframe file at 1000 ms.
class SceneChecks : public testing::ModelServerTest {
 protected:
  // The base SetUp runs first because place() and dir belong to it. The schema has to be migrated
  // before add_asset can insert rows, and frame.png is the template that each asset's keyframe
  // file is copied from.
  void SetUp() override {
    ModelServerTest::SetUp();
    place("models/llm/qwen3.5-2b-q4_k_m.gguf");
    place("models/llm/qwen3.5-2b-mmproj-f16.gguf");
    conn.emplace(db::open(dir.file("library.db")));
    db::migrate(*conn);
    testing::make_picture(dir.file("frame.png"), 64, 48);
  }
  // RUNNING_TASKS outlives the fixture, so a value left at 1 would make later checks answer
  // "busy". The connection is closed before the base class tears down.
  void TearDown() override {
    runtime::worker::RUNNING_TASKS = 0;
    conn.reset();
    ModelServerTest::TearDown();
  }

  // The asset with a keyframe at 1000 ms, whose file exists unless `file` is false.
  void add_asset(const std::string& id, bool file = true) {
    // The numbered parameter ?1 is used three times, so the id also serves as path and file name.
    conn->execute(
        "INSERT INTO assets (id, path, file_name, ext, size_bytes, kind, status, imported_at, updated_at) "
        "VALUES (?1, ?1, ?1, 'mp4', 1, 'video', 'ready', datetime('now'), datetime('now'))",
        id);
    const std::string frame = dir.file("kf-" + id + ".png");
    if (file) std::filesystem::copy_file(dir.file("frame.png"), frame);
    // The row names the frame path even when no file was copied, which is how a test gets a stored
    // keyframe whose file is gone. The keyframe id equals the asset id, so an asset can be added
    // only once.
    conn->execute(
        "INSERT INTO keyframes (id, asset_id, time_ms, frame_path, created_at) VALUES (?1, ?1, 1000, ?2, 'now')", id,
        frame);
  }

  // A reply whose log-probabilities give `p_yes` = 1 / (1 + e^no) with yes at 0.
  static json answer(double no_logprob) {
    // A chat-completion body in which the extra brace levels make one-element arrays of choices
    // and content. With no_logprob = -3.0 the yes probability is 1 / (1 + 0.0498) = 0.9526.
    return {{"body",
             {{"choices",
               {{{"logprobs",
                  {{"content",
                    {{{"token", "Yes"},
                      {"top_logprobs",
                       {{{"token", "Yes"}, {"logprob", 0.0}}, {{"token", "No"}, {"logprob", no_logprob}}}}}}}}},
                 {"message", {{"content", "Yes"}, {"role", "assistant"}}}}}}}}};
  }

  // The query is fixed to "red car"; tests look for that text in both the replies and the requests
  // sent.
  json check(const json& hits) { return search::apply_scene_checks(*conn, dir.path(), "red car", hits); }

  // Optional so that TearDown can close the library explicitly before the base class cleans up.
  std::optional<db::Connection> conn;
};

// Flattens hits to "asset/segment" plus " weak" or " strong" when the flag is present, plus the
// check value when there is one. A label with no suffix therefore means the hit was never marked,
// as with "talk/s1".
std::vector<std::string> order_of(const json& items) {
  std::vector<std::string> out;
  for (const auto& h : items) {
    std::string label = h["assetId"].get<std::string>() + "/" + h["segmentId"].get<std::string>();
    if (h.contains("weak")) label += h["weak"] == true ? " weak" : " strong";
    if (h.contains("sceneCheck")) label += " " + h["sceneCheck"].dump();
    out.push_back(label);
  }
  return out;
}

TEST_F(SceneChecks, ThresholdAndThreeDecimals) {
  struct Case {
    double no_logprob;  // the yes probability it gives
    bool weak;
    double scene_check;
  };
  // e^-0.8473 is 3/7, so the first case gives 1 / (1 + 3/7) = 0.7 and passes: the threshold is
  // inclusive. The second gives 0.6999, which is cut to 0.699; rounding would show 0.7 on a hit
  // that is marked weak.
  const std::vector<Case> cases = {
      {-0.8472978603872037, false, 0.7},  // exactly 0.7
      {-0.8468217152491724, true, 0.699},  // 0.6999
      {-1.4656151803676638, false, 0.812},  // 0.81239
  };
  json routes = json::array();
  for (const auto& c : cases) routes.push_back(answer(c.no_logprob));
  install_stand_in({{"routes", {{"/v1/chat/completions", routes}}}});
  add_asset("v1");

  // One frame per call, so the replies go to the calls in order.
  for (const auto& c : cases) {
    const json reply = check(json::array({speech("s1"), scene("v1")}));
    ASSERT_EQ(reply["judged"], true) << reply.dump();
    EXPECT_EQ(reply["checked"], 1);
    EXPECT_TRUE(reply["ms"].is_number_integer());
    EXPECT_EQ(reply["query"], "red car");
    const json& items = reply["items"];
    ASSERT_EQ(items.size(), 2u);
    // A confirmed scene hit moves ahead of the speech hit, while a weak one goes behind it, so the
    // expected index depends on the case.
    const json& judged = c.weak ? items[1] : items[0];
    EXPECT_EQ(judged["assetId"], "v1") << items.dump();
    EXPECT_EQ(judged["weak"], c.weak) << items.dump();
    EXPECT_DOUBLE_EQ(judged["sceneCheck"].get<double>(), c.scene_check);
    EXPECT_FALSE((c.weak ? items[0] : items[1]).contains("weak")) << "non-scene hits are not marked";
  }
  auto sent = requests("/v1/chat/completions");
  ASSERT_EQ(sent.size(), cases.size());
  EXPECT_NE(sent[0]["body"].dump().find("red car"), std::string::npos);
}

// Ten assets compete for eight checks. a0 to a7 take them; the second a0 hit, the low-scoring hit,
// a8 and a9 are left out, each for a different reason or for lack of room.
TEST_F(SceneChecks, EightFramesOnePerAssetConfirmedFirst) {
  install_stand_in({{"routes", {{"/v1/chat/completions", {answer(-3.0)}}}}});  // 0.9526
  json hits = json::array({speech("s1")});
  for (int i = 0; i < 10; ++i) {
    const std::string asset = "a" + std::to_string(i);
    add_asset(asset);
    hits.push_back(scene(asset));
    if (i == 0) {
      hits.push_back(scene(asset, {{"segmentId", "second-of-a0"}, {"startMs", 1500}}));
      hits.push_back(scene("low", {{"vectorZ", 2.49}}));
      hits.push_back(speech("s2"));
    }
  }
  // "low" gets a keyframe file as well, so its vectorZ of 2.49 is the only thing that can keep it
  // from being checked.
  add_asset("low");

  const json reply = check(hits);
  ASSERT_EQ(reply["judged"], true) << reply.dump();
  EXPECT_EQ(reply["checked"], 8);
  EXPECT_EQ(requests("/v1/chat/completions").size(), 8u);
  // Three groups in sequence: confirmed scene hits, non-scene hits, then weak scene hits. Each
  // group keeps its incoming order, so "second-of-a0" precedes "low" and a8.
  EXPECT_EQ(order_of(reply["items"]),
            (std::vector<std::string>{"a0/vlm-a0-1000 strong 0.952", "a1/vlm-a1-1000 strong 0.952",
                                      "a2/vlm-a2-1000 strong 0.952", "a3/vlm-a3-1000 strong 0.952",
                                      "a4/vlm-a4-1000 strong 0.952", "a5/vlm-a5-1000 strong 0.952",
                                      "a6/vlm-a6-1000 strong 0.952", "a7/vlm-a7-1000 strong 0.952", "talk/s1", "talk/s2",
                                      "a0/second-of-a0 weak", "low/vlm-low-1000 weak", "a8/vlm-a8-1000 weak",
                                      "a9/vlm-a9-1000 weak"}));
}

TEST_F(SceneChecks, FailuresLeaveTheHitsAsTheyWere) {
  install_stand_in({{"routes", {{"/v1/chat/completions", {{{"status", 500}, {"raw", "overloaded"}}}}}}});
  add_asset("v1");
  add_asset("v2");
  // One hit starts strong and the other weak, so a failure path that resets or reorders the flags
  // would show up in the comparison.
  const json hits = json::array({scene("v1", {{"weak", false}}), speech("s1"), scene("v2", {{"weak", true}})});
  // Analysis running and the chat model not loaded: declined before any frame.
  runtime::worker::RUNNING_TASKS = 1;
  EXPECT_EQ(check(hits), (json{{"items", hits}, {"judged", false}, {"query", "red car"}, {"reason", "busy"}}));
  runtime::worker::RUNNING_TASKS = 0;
  EXPECT_TRUE(requests("/v1/chat/completions").empty());
  {
    testing::CaptureStderr err;
    // When every frame fails, the whole check counts as not judged and the hits return exactly as
    // given.
    EXPECT_EQ(check(hits), (json{{"items", hits}, {"judged", false}, {"query", "red car"}, {"reason", "check failed"}}));
    EXPECT_NE(err.text().find("scene check failed: "), std::string::npos) << err.text();
  }

  // The server that answered 500 is stopped before the new script is installed, so the next check
  // meets the 0.9526 answer.
  ls::stop_all(dir.path());
  install_stand_in({{"routes", {{"/v1/chat/completions", {answer(-3.0)}}}}});

  // A keyframe's own hit is sent with its stored frame even when the file is
  // gone; that frame's failed judgement restores the hit's earlier state.
  add_asset("gone", false);
  const json keyframe_hits = json::array({scene("gone", {{"segmentId", "siglip-kf-gone-1000"}}), scene("v1")});
  json reply;
  {
    testing::CaptureStderr err;
    reply = check(keyframe_hits);
    EXPECT_NE(err.text().find("scene check skipped " + dir.file("kf-gone.png")), std::string::npos) << err.text();
  }
  ASSERT_EQ(reply["judged"], true) << reply.dump();
  // The count covers frames tried, so the one that failed is included.
  EXPECT_EQ(reply["checked"], 2);
  // The failed hit had no weak flag, and it comes out as not weak and without a check value. The
  // confirmed v1 still moves ahead of it.
  EXPECT_EQ(order_of(reply["items"]),
            (std::vector<std::string>{"v1/vlm-v1-1000 strong 0.952", "gone/siglip-kf-gone-1000 strong"}));
  // Any other hit needs an existing file: without one it is not a candidate.
  const json reply_missing = check(json::array({scene("gone")}));
  EXPECT_EQ(reply_missing["checked"], 0);
  EXPECT_EQ(order_of(reply_missing["items"]), std::vector<std::string>{"gone/vlm-gone-1000 weak"});
}

}  // namespace scene_checks_test
}  // namespace orvix
