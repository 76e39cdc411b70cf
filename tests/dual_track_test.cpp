// Two-channel call recordings: detection from the probe, the sidecar and the
// name; channel extraction with the real ffmpeg; the echo test and the merge
// of both channels' transcripts (with a test recogniser).
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "media/media.hpp"
#include "support.hpp"
#include "tasks/dual_channel.hpp"
#include "tasks/stages.hpp"

namespace orvix {
namespace dual_track_test {

namespace fs = std::filesystem;
using tasks::SegmentWrite;
using testing::EnvGuard;
using testing::TempDir;

// Only the whole prefix "spk-" is cut: "spk-3" gives "Other 3", while "spk" lacks the dash and is
// kept entire. A bare "spk-" leaves an empty remainder and so a label ending in a space.
TEST(OtherSpeakerLabel, DropsTheSpeakerPrefix) {
  EXPECT_EQ(tasks::other_speaker_label("spk-3"), "Other 3");
  EXPECT_EQ(tasks::other_speaker_label("abc"), "Other abc");
  EXPECT_EQ(tasks::other_speaker_label("spk-"), "Other ");
  EXPECT_EQ(tasks::other_speaker_label("spk"), "Other spk");
}

// A transcript row with text and times in milliseconds; both optional fields between them stay
// empty, since the echo test is given words and times alone.
SegmentWrite row(std::string text, std::int64_t start, std::int64_t end) {
  return SegmentWrite{std::move(text), std::nullopt, std::nullopt, "utterance", start, end};
}

// One local row judged against all the remote rows at once, with the expected verdict.
struct EchoCase {
  std::string name;
  SegmentWrite local;
  std::vector<SegmentWrite> remote;
  bool echo;
};

TEST(EchoTest, OverlapAndSimilarity) {
  // The local row lasts 2000 ms in all but the last case. A remote row from 2100 shares 900 ms,
  // under half, so equal words are not enough; one starting at 3000 merely touches the end and
  // shares nothing. The rows of 600, 700 and 700 ms each fall short alone, so the verdict needs
  // their overlaps added up and their words joined.
  const std::vector<EchoCase> cases = {
      {"same words, overlap 1500 of 2000", row("we should meet on friday", 1000, 3000),
       {row("We should meet on Friday.", 1500, 3200)}, true},
      {"different words", row("we should meet on friday", 1000, 3000), {row("the weather is awful", 1500, 3200)},
       false},
      {"overlap under half", row("we should meet on friday", 1000, 3000), {row("we should meet on friday", 2100, 5000)},
       false},
      {"no overlap", row("we should meet on friday", 1000, 3000), {row("we should meet on friday", 3000, 5000)},
       false},
      {"two short rows together", row("we should meet on friday", 1000, 3000),
       {row("we should", 1000, 1600), row("meet on", 1600, 2300), row("friday", 2300, 3000)}, true},
      {"no remote rows", row("anything", 0, 1000), {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(tasks::is_echo(c.local, c.remote), c.echo) << c.name;
}

// Recordings are generated once for the suite and copied into a directory that belongs to a single
// test, so sidecars and channel files written by one test cannot affect another.
class CallRecordings : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    store = std::make_unique<TempDir>();
    testing::make_call_recording(store->file("stereo.wav"));
    testing::make_call_recording(store->file("mono.wav"), 1);
    testing::make_call_recording(store->file("six.wav"), 6);
  }
  static void TearDownTestSuite() { store.reset(); }

  // A copy of a generated recording under `name`, with its probe JSON.
  std::pair<std::string, std::string> recording(const std::string& source, const std::string& name) {
    auto path = dir.file(name);
    // Detection looks at the file name and at a sidecar beside the file, so each case needs a copy
    // under its own name rather than the shared source.
    fs::copy_file(store->file(source), path, fs::copy_options::overwrite_existing);
    return {path, media::probe(path).json};
  }

  // Set only while the suite runs; a test may read from it but should write to `dir`.
  static inline std::unique_ptr<TempDir> store;
  TempDir dir;
};

TEST_F(CallRecordings, DetectionFromChannelsSidecarAndName) {
  struct Case {
    std::string name;
    std::string source;
    std::string file;
    std::optional<std::string> sidecar;
    bool dual;
  };
  // Two channels are required whatever the sidecar says, as the mono and six-channel cases show.
  // With two, a usable channel list outranks the name: it must read me, others in that order, and
  // the number 7 is skipped where a third string is not. A sidecar that is broken or has no list
  // leaves the decision to the name, whose "Record_" prefix is case-sensitive.
  const std::vector<Case> cases = {
      {"stereo named like a call recording", "stereo.wav", "Record_0001.WAV", std::nullopt, true},
      {"sidecar in the other order", "stereo.wav", "Record_0002.WAV", R"({"channels":["others","me"]})", false},
      {"sidecar that is not JSON", "stereo.wav", "Record_0003.wav", "not json", true},
      {"sidecar without channels", "stereo.wav", "Record_0004.wav", R"({"other":1})", true},
      {"sidecar declares any name", "stereo.wav", "meeting.wav", R"({"channels":["me",7,"others"]})", true},
      {"sidecar with a third entry", "stereo.wav", "meeting2.wav", R"({"channels":["me","others","x"]})", false},
      {"stereo with another name", "stereo.wav", "meeting3.wav", std::nullopt, false},
      {"lower-case prefix", "stereo.wav", "record_0005.wav", std::nullopt, false},
      {"mono", "mono.wav", "Record_0006.wav", R"({"channels":["me","others"]})", false},
      {"six channels", "six.wav", "Record_0007.wav", R"({"channels":["me","others"]})", false},
  };
  for (const auto& c : cases) {
    auto [path, probe] = recording(c.source, c.file);
    // The sidecar replaces the extension: Record_0002.WAV goes with Record_0002.orvix.json. The
    // stems in the table differ, so no case sees the sidecar of another.
    if (c.sidecar) testing::write_text(dir.file(fs::path(c.file).stem().string() + ".orvix.json"), *c.sidecar);
    EXPECT_EQ(tasks::detect_dual_track(path, probe), c.dual) << c.name;
  }
  // This name and channel count would qualify without a sidecar, so the two refusals below come
  // from the unreadable probe and from the environment switch.
  auto [path, probe] = recording("stereo.wav", "Record_0008.WAV");
  EXPECT_FALSE(tasks::detect_dual_track(path, "not json"));
  EnvGuard off("ORVIX_DUAL_TRACK", "off");
  EXPECT_FALSE(tasks::detect_dual_track(path, probe));
}

TEST_F(CallRecordings, ChannelExtraction) {
  auto [path, probe] = recording("stereo.wav", "Record_0001.WAV");
  auto source = media::probe(path);
  const auto out = dir.file("cache/one.wav");
  // The test never creates the "cache" directory; the extraction has to make it.
  tasks::extract_channel_wav(path, out, 1);
  auto extracted = media::probe(out);
  auto stream = nlohmann::json::parse(extracted.json)["streams"][0];
  // The probe JSON gives the sample rate as a string but the channel count as a number, hence the
  // different literals.
  EXPECT_EQ(stream["sample_rate"], "16000");
  EXPECT_EQ(stream["channels"], 1);
  ASSERT_TRUE(source.duration_ms && extracted.duration_ms);
  // Resampling may shift the length slightly, so the durations need to agree only within 50 ms.
  EXPECT_NEAR(static_cast<double>(*extracted.duration_ms), static_cast<double>(*source.duration_ms), 50.0);

  // The message is checked as well as the type: it must name the channel and the source path, not
  // the output.
  try {
    tasks::extract_channel_wav(path, dir.file("cache/seven.wav"), 7);
    FAIL() << "channel 7 of a stereo file extracted";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "ffmpeg channel 7 extract failed for " + path);
  }
}

// A recogniser that hears a fixed transcript per channel file.
tasks::Services channel_recogniser(std::optional<providers::AsrTranscript> me,
                                   std::optional<providers::AsrTranscript> others,
                                   std::vector<std::string>* heard = nullptr) {
  tasks::Services services = tasks::engine_services();
  services.asr_ready = [](const std::string&) { return true; };
  // The transcripts are copied into the lambda, but `heard` is copied as a pointer, so the
  // caller's vector must outlive the services.
  services.transcribe = [=](const std::string&, const std::string& wav) {
    if (heard) heard->push_back(wav);
    if (!fs::exists(wav)) throw Error("recogniser was given a missing file");
    // The channel is told by the file's suffix alone; any other path gets the others' transcript.
    // An empty optional plays a silent channel.
    return wav.ends_with(".me.16k.wav") ? me : others;
  };
  return services;
}

providers::AsrTranscript heard(std::string engine, std::vector<providers::AsrSegment> pieces) {
  providers::AsrTranscript t;
  t.engine = std::move(engine);
  t.segments = std::move(pieces);
  for (const auto& p : t.segments) t.text += p.text;
  return t;
}

TEST_F(CallRecordings, BothChannelsMergedWithoutEchoes) {
  auto [path, probe] = recording("stereo.wav", "Record_0001.WAV");
  const auto data = dir.file("data");
  std::vector<std::string> files;
  // The local row at 1000 to 3000 shares 1500 of its 2000 ms with the same words on the other
  // channel and is dropped. "ok then" coincides fully with "Sure thing" but differs in words, so
  // it stays.
  auto services = channel_recogniser(
      heard("me-engine", {{0, 1000, "Hello there."}, {1000, 3000, "we should meet on friday"}, {3000, 3500, "ok then"}}),
      heard("other-engine", {{1500, 3200, "We should meet on Friday."}, {3000, 3500, "Sure thing"}}), &files);
  auto result = tasks::transcribe_dual(data, path, "A1", 3000, services);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->engine, "me-engine");
  // The first number counts local rows after the echo is removed: 3 - 1 = 2.
  EXPECT_EQ(result->note, " · dual-track (me 2, echo dropped 1)");
  std::vector<std::tuple<std::string, std::string, std::string, std::int64_t>> rows;
  for (const auto& r : result->segments) rows.emplace_back(*r.text, *r.speaker_id, *r.speaker_label, r.start_ms);
  using Row = std::tuple<std::string, std::string, std::string, std::int64_t>;
  // Rows are ordered by start time, and at the tie on 3000 the local row comes first.
  EXPECT_EQ(rows, (std::vector<Row>{{"Hello there.", "spk-me", "Me", 0},
                                    {"We should meet on Friday.", "spk-1", "Other 1", 1500},
                                    {"ok then", "spk-me", "Me", 3000},
                                    {"Sure thing", "spk-1", "Other 1", 3000}}));
  // Only the merged rows count, 54 characters in all; the dropped echo adds nothing.
  EXPECT_EQ(result->chars, 12u + 25u + 7u + 10u);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0], tasks::me_track_path(data, "A1"));
  // The local channel's file is temporary, while the others' file must remain after the call.
  EXPECT_FALSE(fs::exists(tasks::me_track_path(data, "A1")));
  EXPECT_TRUE(fs::exists(tasks::others_track_path(data, "A1")));
}

TEST_F(CallRecordings, OneSilentChannelOrNeither) {
  auto [path, probe] = recording("stereo.wav", "Record_0001.WAV");
  const auto data = dir.file("data");
  // With no local transcript the result takes its engine name from the other channel.
  auto only_remote = tasks::transcribe_dual(data, path, "A2", 3000,
                                            channel_recogniser(std::nullopt, heard("other-engine", {{0, 900, "Hi."}})));
  ASSERT_TRUE(only_remote);
  EXPECT_EQ(only_remote->engine, "other-engine");
  EXPECT_EQ(only_remote->note, " · dual-track (me 0, echo dropped 0)");
  ASSERT_EQ(only_remote->segments.size(), 1u);
  EXPECT_EQ(only_remote->segments[0].speaker_id, "spk-1");

  // Silence on both channels gives no result at all, not an empty one.
  EXPECT_FALSE(tasks::transcribe_dual(data, path, "A3", 3000, channel_recogniser(std::nullopt, std::nullopt)));
}

TEST_F(CallRecordings, RecogniserFailureRemovesTheLocalChannelFile) {
  auto [path, probe] = recording("stereo.wav", "Record_0001.WAV");
  const auto data = dir.file("data");
  auto services = channel_recogniser(std::nullopt, std::nullopt);
  // The return type is spelled out because a body that only throws would be deduced as void and
  // would not fit `transcribe`.
  services.transcribe = [](const std::string&, const std::string&) -> std::optional<providers::AsrTranscript> {
    throw Error("recogniser crashed");
  };
  EXPECT_THROW(tasks::transcribe_dual(data, path, "A4", 3000, services), Error);
  // The clean-up must also happen when the exception leaves the call, not just on a normal return.
  EXPECT_FALSE(fs::exists(tasks::me_track_path(data, "A4")));
}

}  // namespace dual_track_test
}  // namespace orvix
