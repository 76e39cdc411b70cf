// "vad.detect" over the engine's stdio with the real Silero model in the data
// folder: spoken sentences at two rates, bad params and a malformed file.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <tuple>

#include "support.hpp"

namespace orvix {
namespace vad_stdio_test {

using json = nlohmann::json;
using testing::TempDir;

struct VadEngine {
  TempDir data;
  std::optional<testing::EngineSession> session;
  int next_id = 0;

  explicit VadEngine(bool with_model) {
    if (with_model) {
      std::filesystem::create_directories(data.file("models/vad"));
      std::filesystem::copy_file(testing::runtime_path("silero-vad"), data.file("models/vad/silero_vad.onnx"));
    }
    session.emplace(std::vector<std::pair<std::string, std::string>>{
        {"ORVIX_DATA_DIR", data.path()}, {"ORT_DYLIB_PATH", testing::runtime_path("ort-lib")}});
  }

  // The result of one call, or {"error": message}.
  json call(const json& params) {
    json request = {{"jsonrpc", "2.0"}, {"id", ++next_id}, {"method", "vad.detect"}, {"params", params}};
    auto reply = json::parse(session->request(request.dump()));
    EXPECT_EQ(reply["id"], next_id) << reply;
    return reply.contains("error") ? json{{"error", reply["error"]["message"]}} : reply["result"];
  }
};

// Where a segment list starts and ends, in seconds.
std::pair<double, double> bounds(const json& result) {
  const auto& segments = result.at("segments");
  if (segments.empty()) return {-1, -1};
  return {segments.front()["startMs"].get<double>() / 1000, segments.back()["endMs"].get<double>() / 1000};
}

TEST(VadDetectStdio, FindsTheSentenceAtEitherRate) {
  VadEngine engine(true);
  auto speech = testing::spoken_16k(engine.data.path(), "Every recording in the library is kept safe for years.");
  std::vector<float> padded(32000, 0.0f);
  padded.insert(padded.end(), speech.begin(), speech.end());
  padded.resize(padded.size() + 32000, 0.0f);
  std::size_t first = padded.size(), last = 0;
  for (std::size_t i = 0; i < padded.size(); ++i) {
    if (std::fabs(padded[i]) > 0.02f) {
      first = std::min(first, i);
      last = i;
    }
  }
  const double speech_start = first / 16000.0, speech_end = last / 16000.0;
  std::string mono = engine.data.file("sentence-16k.wav");
  testing::write_wav_f32(mono, 16000, 1, padded);
  std::string stereo = engine.data.file("sentence-44k-stereo.wav");
  testing::convert_wav(mono, stereo, 44100, 2);

  auto result = engine.call({{"path", mono}});
  ASSERT_FALSE(result.contains("error")) << result;
  EXPECT_EQ(result["engine"], "silero-vad-ort");
  EXPECT_TRUE(result["computeMs"].is_number_integer()) << result;
  for (const auto& s : result["segments"]) {
    EXPECT_EQ(s.size(), 2u) << s;
    EXPECT_LT(s["startMs"].get<std::int64_t>(), s["endMs"].get<std::int64_t>()) << s;
  }
  auto [start, end] = bounds(result);
  EXPECT_NEAR(start, speech_start, 0.4) << result;
  EXPECT_NEAR(end, speech_end, 0.4) << result;

  auto resampled = engine.call({{"path", stereo}});
  ASSERT_FALSE(resampled.contains("error")) << resampled;
  auto [start_44, end_44] = bounds(resampled);
  EXPECT_NEAR(start_44, start, 0.1) << resampled;
  EXPECT_NEAR(end_44, end, 0.1) << resampled;
}

TEST(VadDetectStdio, BadRequestsAreAnsweredAndTheEngineGoesOn) {
  VadEngine engine(true);
  for (const json& params : {json::object(), json{{"path", 5}}, json{{"path", nullptr}}}) {
    EXPECT_EQ(engine.call(params), (json{{"error", "path required"}})) << params;
  }
  // A header that claims 0 Hz is refused rather than divided by.
  std::string zero = engine.data.file("zero.wav");
  testing::write_wav_f32(zero, 0, 1, std::vector<float>(16000, 0.25f));
  auto refused = engine.call({{"path", zero}});
  ASSERT_TRUE(refused.contains("error")) << refused;
  EXPECT_TRUE(refused["error"].get<std::string>().starts_with("open " + zero + ": malformed")) << refused;

  // Only WAV is read: every other file, whatever its kind or name, is "not a
  // WAV file"; one that starts as a WAV and does not read on is malformed
  // (libsndfile's own words after "unsupported WAV: "). Each message names the file.
  const std::string riff_only = std::string("RIFF\x24\0\0\0WAVE", 12);
  const std::vector<std::tuple<std::string, std::string, std::string>> unread = {
      {"tone.mp3", "", "not a WAV file"},
      {"tone.flac", "", "not a WAV file"},
      {"tone.ogg", "", "not a WAV file"},
      {"tone.m4a", "", "not a WAV file"},
      {"notes.wav", "plain text, not audio\n", "not a WAV file"},
      {"empty.wav", "", "not a WAV file"},
      {"header-only.wav", riff_only, "malformed or unsupported WAV: "},
      {"absent.wav", "", "No such file or directory"},
  };
  for (const auto& [name, content, reason] : unread) {
    const std::string path = engine.data.file(name);
    if (name.ends_with(".wav") && name != "absent.wav") testing::write_text(path, content);
    else if (name != "absent.wav") testing::make_media({"-f", "lavfi", "-i", "sine=duration=1"}, path);
    const auto error = engine.call({{"path", path}}).value("error", std::string());
    if (reason.ends_with(": ")) EXPECT_TRUE(error.starts_with("open " + path + ": " + reason)) << error;
    else EXPECT_EQ(error, "open " + path + ": " + reason);
  }
  // A folder is refused before it is read, by its path too.
  EXPECT_EQ(engine.call({{"path", engine.data.path()}}),
            (json{{"error", "path is not a regular file: " + engine.data.path()}}));

  std::string silent = engine.data.file("silent.wav");
  testing::write_wav_f32(silent, 16000, 1, std::vector<float>(16000, 0.0f));
  auto answered = engine.call({{"path", silent}});
  EXPECT_EQ(answered["segments"], json::array()) << answered;
}

TEST(VadDetectStdio, WithoutTheModelTheDetectorSaysSo) {
  VadEngine engine(false);
  std::string silent = engine.data.file("silent.wav");
  testing::write_wav_f32(silent, 16000, 1, std::vector<float>(16000, 0.0f));
  EXPECT_EQ(engine.call({{"path", silent}}), (json{{"error", "silero_vad.onnx not installed"}}));
}

}  // namespace vad_stdio_test
}  // namespace orvix
