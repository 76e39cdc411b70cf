// Picture search on the model servers: frames prepared for the judge, the
// judge's groups, failures and request body against the stand-in, and query
// texts embedded by the picture model on the CPU-only "embed-pic" role.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cmath>

#include "error.hpp"
#include "llama_support.hpp"
#include "providers/llama_server.hpp"
#include "providers/llama_server_embed.hpp"
#include "providers/llama_server_judge.hpp"
#include "util.hpp"

namespace orvix {
namespace llama_judge_test {

namespace ls = providers::llama_server;
using nlohmann::json;



struct JpegInfo {
  int width = 0, height = 0, subsampling = -1;
  bool baseline = false;
  // 0x11 for all three components means colour is kept at full size; the common halved form would
  // read 0x22, 0x11, 0x11.
  std::vector<int> sampling;  // per component, (h << 4) | v
};

// The header through libjpeg-turbo, and the frame marker read by hand for
// the baseline flag and each component's sampling factors.
JpegInfo jpeg_info(const std::string& bytes) {
  JpegInfo info;
  tjhandle handle = tjInitDecompress();
  int colorspace = 0;
  EXPECT_EQ(tjDecompressHeader3(handle, reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<unsigned long>(bytes.size()), &info.width, &info.height,
                                &info.subsampling, &colorspace),
            0);
  tjDestroy(handle);
  // Starts after the two-byte start-of-image marker. The bound keeps the marker and length bytes
  // inside the string, and a byte other than 0xFF where a marker is due ends the walk with the
  // defaults left in place.
  for (std::size_t i = 2; i + 4 < bytes.size();) {
    if (static_cast<unsigned char>(bytes[i]) != 0xFF) break;
    const auto marker = static_cast<unsigned char>(bytes[i + 1]);
    // Big-endian, and it counts its own two bytes but not the marker: a segment with 0x00 0x10
    // here is 16 long, so the next marker is 18 bytes on.
    const std::size_t length = (static_cast<unsigned char>(bytes[i + 2]) << 8) | static_cast<unsigned char>(bytes[i + 3]);
    if (marker >= 0xC0 && marker <= 0xC2) {
      info.baseline = marker == 0xC0;
      // Counted from the marker, the frame header has its precision at 4, height at 5, width at 7
      // and component count at 9. Three bytes per component follow, with the sampling byte in the
      // middle, hence 11, 14 and 17.
      const int components = static_cast<unsigned char>(bytes[i + 9]);
      for (int c = 0; c < components; ++c) info.sampling.push_back(static_cast<unsigned char>(bytes[i + 11 + 3 * c]));
      break;
    }
    i += 2 + length;
  }
  return info;
}

TEST(JudgeFrames, LargeFramesAreShrunkAndSmallOnesSentAsStored) {
  testing::TempDir dir;
  // The longer side is brought down to 640 with the shape kept: 1280 by 720 is halved to 640 by
  // 360, and 700 by 700 becomes 640 by 640. At 400 by 300 nothing needs shrinking.
  testing::make_picture(dir.file("wide.jpg"), 1280, 720);
  testing::make_picture(dir.file("small.png"), 400, 300);
  testing::make_picture(dir.file("square.png"), 700, 700);
  testing::write_text(dir.file("text.jpg"), "not a picture at all");

  const JpegInfo original = jpeg_info(*util::read_file(dir.file("wide.jpg")));
  ASSERT_NE(original.subsampling, TJSAMP_444);  // ffmpeg's default halves the chroma
  const JpegInfo wide = jpeg_info(ls::judge_frame_bytes(dir.file("wide.jpg")));
  EXPECT_EQ(wide.width, 640);
  EXPECT_EQ(wide.height, 360);
  EXPECT_EQ(wide.subsampling, TJSAMP_444);
  EXPECT_TRUE(wide.baseline);
  EXPECT_EQ(wide.sampling, (std::vector<int>{0x11, 0x11, 0x11}));

  const JpegInfo square = jpeg_info(ls::judge_frame_bytes(dir.file("square.png")));
  EXPECT_EQ(square.width, 640);
  EXPECT_EQ(square.height, 640);

  // Bytes that cannot be decoded are passed on unchanged as well; a file that cannot be read is
  // the case that throws.
  for (auto name : {"small.png", "text.jpg"})
    EXPECT_EQ(ls::judge_frame_bytes(dir.file(name)), *util::read_file(dir.file(name))) << name;
  EXPECT_THROW(ls::judge_frame_bytes(dir.file("missing.jpg")), Error);
}

class Judge : public testing::ModelServerTest {
 protected:
  void SetUp() override {
    ModelServerTest::SetUp();
    place("models/llm/qwen3.5-2b-q4_k_m.gguf");
  }
  // Builds one scripted chat reply. The token texts differ in case and leading space, so the judge
  // has to accept both forms to find yes and no. The expected result weighs these two alone: for
  // -0.1 and -2.3 it is 1 / (1 + exp(-2.2)), about 0.90.
  static json judged(double yes, double no) {
    return {{"body",
             {{"choices",
               {{{"logprobs",
                  {{"content",
                    {{{"token", "Yes"},
                      {"top_logprobs", {{{"token", " Yes"}, {"logprob", yes}}, {{"token", "no"}, {"logprob", no}}}}}}}}},
                 {"message", {{"content", "Yes"}, {"role", "assistant"}}}}}}}}};
  }
};

TEST_F(Judge, FramesAreJudgedInGroupsOfFourAndFailuresHoldNaN) {
  // Each answer waits 200 ms, so frames judged at once would all arrive before any answer begins.
  json slow = judged(-0.1, -2.3);
  slow["delay_ms"] = 200;
  install_stand_in({{"log_replies", true}, {"routes", {{"/v1/chat/completions", {slow}}}}});
  std::vector<std::string> frames;
  for (int i = 0; i < 5; ++i) {
    frames.push_back(dir.file("frame" + std::to_string(i) + ".png"));
    testing::make_picture(frames.back(), 400, 300);
  }
  // Never created, so it fails on reading and sends no request: six results but five requests.
  frames.push_back(dir.file("gone.png"));
  // Trimmed before it is cut to 300: cutting first would keep the two leading spaces and leave 298
  // letters instead of the 300 expected below.
  const std::string query = "  " + std::string(310, 'q') + "  ";

  std::vector<double> probs;
  {
    testing::CaptureStderr err;
    probs = ls::vision_yes_probs(dir.path(), query, frames);
    EXPECT_NE(err.text().find("scene check skipped " + frames[5] + ": read " + frames[5]), std::string::npos)
        << err.text();
  }
  ASSERT_EQ(probs.size(), 6u);
  for (int i = 0; i < 5; ++i) EXPECT_NEAR(probs[i], 1.0 / (1.0 + std::exp(-2.3 + 0.1)), 1e-12) << i;
  EXPECT_TRUE(std::isnan(probs[5]));

  auto sent = requests("/v1/chat/completions");
  ASSERT_EQ(sent.size(), 5u);
  const json& body = sent[0]["body"];
  EXPECT_EQ(body["max_tokens"], 1);
  EXPECT_EQ(body["temperature"], 0);
  EXPECT_EQ(body["logprobs"], true);
  EXPECT_EQ(body["top_logprobs"], 10);
  EXPECT_EQ(body["chat_template_kwargs"], (json{{"enable_thinking", false}}));
  const json& content = body["messages"][0]["content"];
  ASSERT_EQ(content.size(), 2u);
  EXPECT_EQ(body["messages"][0]["role"], "user");
  // The picture first, as its stored PNG bytes under the JPEG data prefix.
  std::set<std::string> urls;
  for (const auto& r : sent) urls.insert(r["body"]["messages"][0]["content"][0]["image_url"]["url"].get<std::string>());
  EXPECT_TRUE(urls.count("data:image/jpeg;base64," + ls::base64_encode(*util::read_file(frames[4]))));
  EXPECT_EQ(content[1], (json{{"text", "Search query: \"" + std::string(300, 'q') +
                                           "\"\nDoes this image match the search query? Answer yes or no."},
                              {"type", "text"}}));

  // The fifth frame is sent only when the whole first group has its answers.
  std::vector<double> received, replied;
  // A request leaves two records, one on arrival with a method and one when its answer begins.
  for (const auto& record : log_records()) {
    if (record.value("path", "") != "/v1/chat/completions") continue;
    if (record.contains("method")) received.push_back(record["received"].get<double>());
    if (record.contains("reply_started")) replied.push_back(record["reply_started"].get<double>());
  }
  ASSERT_EQ(received.size(), 5u);
  ASSERT_EQ(replied.size(), 5u);
  // The first group's four answers are the four that began first.
  std::sort(replied.begin(), replied.end());
  // Index 3 is the last answer of the first group and index 4 the fifth frame's own. Had all five
  // been sent at once, the fifth would have arrived about 200 ms before the earliest answer.
  EXPECT_GE(received[4], replied[3]);
}

TEST_F(Judge, EveryFrameFailingGivesTheLastErrorAndNoFramesStartNothing) {
  install_stand_in({{"routes", {{"/v1/chat/completions", {{{"status", 500}, {"raw", "busy"}}, judged(0, -1)}}}}});
  EXPECT_TRUE(ls::vision_yes_probs(dir.path(), "cats", {}).empty());
  EXPECT_TRUE(starts().empty());
  EXPECT_EQ(ls::role_pid("chat"), std::nullopt);

  const std::vector<std::string> missing = {dir.file("a.png"), dir.file("b.png")};
  // With no frame judged there is nothing to return beside the failures, so the call throws.
  // Neither file can be read, so both scripted replies are still unused for the next call.
  const std::string failure = testing::error_text([&] { ls::vision_yes_probs(dir.path(), "cats", missing); });
  EXPECT_EQ(failure.rfind("read " + missing[1], 0), 0u) << failure;

  // A failed reply is NaN beside a good one; a reply without log-probabilities is 0.5.
  testing::make_picture(dir.file("c.png"), 64, 48);
  auto probs = ls::vision_yes_probs(dir.path(), "cats", {dir.file("c.png"), dir.file("c.png")});
  ASSERT_EQ(probs.size(), 2u);
  // The two frames are judged at once: either may get the failed reply.
  EXPECT_EQ(std::count_if(probs.begin(), probs.end(), [](double p) { return std::isnan(p); }), 1);
  for (double p : probs) {
    if (!std::isnan(p)) {
      // judged(0, -1) gives 1 / (1 + exp(-1)), about 0.73.
      EXPECT_NEAR(p, 1.0 / (1.0 + std::exp(-1.0)), 1e-12);
    }
  }
  ls::stop_all(dir.path());
  install_stand_in({{"routes", {{"/v1/chat/completions", {{{"content", "yes"}}}}}}});
  EXPECT_EQ(ls::vision_yes_probs(dir.path(), "cats", {dir.file("c.png")}), (std::vector<double>{0.5}));
}

TEST_F(Judge, PictureQueriesUseThePictureModelOnItsOwnRole) {
  install_stand_in(json::object());
  const std::string family = place(testing::kQwenVlQ4File);
  place(testing::kSmallEmbedFile);  // on the CPU the "embed" role serves the small text model
  EXPECT_EQ(testing::error_text([&] { ls::embed_picture_query(dir.path(), "jina-v5-omni-small-v1", "red car"); }),
            "jina-v5-omni-small-v1 is not installed");
  EXPECT_TRUE(starts().empty());

  auto vec = ls::embed_picture_query(dir.path(), "qwen3-vl-emb-2b-v1", "red car");
  ASSERT_EQ(vec.size(), 8u);
  double sum = 0;
  for (float x : vec) sum += double(x) * x;
  EXPECT_NEAR(sum, 1.0, 1e-6);
  auto started = starts();
  ASSERT_EQ(started.size(), 1u);
  std::string argv;
  for (const auto& a : started[0]) argv += a + " ";
  EXPECT_NE(argv.find("-m " + family + " "), std::string::npos) << argv;
  EXPECT_NE(argv.find("-ngl 0"), std::string::npos) << argv;
  EXPECT_NE(argv.find("--embedding --pooling last -c 512 -ub 512 -b 512"), std::string::npos) << argv;
  EXPECT_EQ(argv.find("--mmproj"), std::string::npos) << argv;
  EXPECT_TRUE(ls::role_pid("embed-pic"));
  auto sent = requests("/embeddings");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["body"], (json{{"content", {ls::query_prefix("qwen3-vl-emb-2b-v1", "red car")}}}));

  // A repeat is answered from the query cache.
  EXPECT_EQ(ls::embed_picture_query(dir.path(), "qwen3-vl-emb-2b-v1", "red car"), vec);
  EXPECT_EQ(requests("/embeddings").size(), 1u);

  // Texts are cut to 400 characters once phrased.
  auto vectors = ls::embed_pic_texts(dir.path(), "qwen3-vl-emb-2b-v1", {std::string(1000, 'x'), "b"});
  EXPECT_EQ(vectors.size(), 2u);
  const json content = requests("/embeddings").back()["body"]["content"];
  EXPECT_EQ(content[0].get<std::string>(), ls::query_prefix("qwen3-vl-emb-2b-v1", std::string(1000, 'x')).substr(0, 400));
}

TEST_F(Judge, PictureQueryFailures) {
  // One reply for each of the three calls below, in order: one vector for two texts, a vector
  // without numbers, and an HTTP 500 with 300 characters of which the error keeps 200. The query
  // texts differ so that the query cache cannot answer for the server.
  install_stand_in({{"routes",
                     {{"/embeddings",
                       {{{"body", json::array({{{"embedding", {1}}}})}},
                        {{"body", json::array({{{"embedding", json::array()}}})}},
                        {{"status", 500}, {"raw", std::string(300, 'z')}}}}}}});
  place(testing::kQwenVlQ4File);
  place(testing::kSmallEmbedFile);
  EXPECT_EQ(testing::error_text([&] { ls::embed_pic_texts(dir.path(), "qwen3-vl-emb-2b-v1", {"a", "b"}); }),
            "embed returned 1 vectors for 2 texts");
  EXPECT_EQ(testing::error_text([&] { ls::embed_picture_query(dir.path(), "qwen3-vl-emb-2b-v1", "empty one"); }),
            "empty embedding");
  EXPECT_EQ(testing::error_text([&] { ls::embed_picture_query(dir.path(), "qwen3-vl-emb-2b-v1", "failing one"); }),
            "embed HTTP 500: " + std::string(200, 'z'));
}

}  // namespace llama_judge_test
}  // namespace orvix
