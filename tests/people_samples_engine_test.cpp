// Voice clips and people made with samples, asked of the real engine over its
// standard streams: real ffmpeg cuts the clips, espeak-ng speaks the voice
// samples, the generated speaker model embeds them and generated face models
// find the faces of the photos.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/stat.h>

#include <filesystem>

#include "face_ort.hpp"
#include "library_fixture.hpp"
#include "media/media.hpp"
#include "person_samples.hpp"
#include "support.hpp"
#include "vision_fixture.hpp"

namespace orvix {
namespace people_samples_engine_test {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Env = std::vector<std::pair<std::string, std::string>>;

// The requests of one call() share an engine run, while separate calls meet through the library
// folder lib.data, so what one run stores the next can read back. The tests look into the same
// database through lib.conn to see what a run stored or left alone.
class SamplesEngine : public ::testing::Test {
 protected:
  // The replies (result, or {"error": message}) of one engine run.
  std::vector<json> call(const std::vector<json>& requests, Env env = {}) {
    // The list is taken by value, so the setting joins this run's copy and the caller's Env can be
    // used again unchanged.
    env.emplace_back("ORVIX_PIPELINE_WORKER", "off");
    std::vector<json> replies;
    for (const auto& line : testing::stdio_reply_lines(lib.data, requests, env)) {
      auto reply = json::parse(line);
      // A failed call is cut down to its message, so tests compare it with {"error": text} alone.
      // A result passes through whole, and it may itself carry "ok": false with an "error" text,
      // as rejected samples do; the two kinds of failure stay distinct.
      replies.push_back(reply.contains("error") ? json{{"error", reply["error"]["message"]}} : reply["result"]);
    }
    return replies;
  }
  json one(const std::string& method, const json& params, const Env& env = {}) {
    // at(0) throws when the engine gave no reply, which fails the test instead of reading past the
    // end.
    return call({{{"method", method}, {"params", params}}}, env).at(0);
  }
  std::int64_t count(const std::string& sql) { return lib.conn.query_int64(sql); }

  // Model paths inherited from the developer's shell would change outcomes: the voice test expects
  // "speaker model not installed" until it makes the models itself.
  testing::ClearedSettings cleared_{"ORVIX_VAD_MODEL", "ORVIX_DIARIZE_EMBED_ONNX", "ORVIX_DIARIZE_EMBED_MODEL", "ORVIX_YUNET_MODEL",
                                    "ORVIX_FACE_EMBED_MODEL"};
  testing::Library lib;
};

TEST_F(SamplesEngine, VoiceClipsAreCutWhereAskedAndBadTimesRefused) {
  const auto source = lib.add_asset("a1", "tone.mp4", false);
  // Four seconds of source, so the cut from 1000 to 2000 ms lies well inside it.
  testing::make_tone_video(source, 4);
  const auto clips = lib.data + "/person-clips";

  // Exactly 1000 ms is the shortest clip accepted; the first refused row below asks for 999 ms.
  auto made = one("people.cutVoiceClip", {{"assetId", "a1"}, {"startMs", 1000}, {"endMs", 2000}});
  ASSERT_TRUE(made.contains("path")) << made.dump();
  const auto path = made["path"].get<std::string>();
  EXPECT_EQ(fs::path(path).parent_path(), fs::path(clips));
  EXPECT_EQ(fs::path(path).extension(), ".wav");
  // The written file is probed rather than the reply believed: it must be 16 kHz mono and last one
  // second, give or take 10 ms. The probe reports rate and duration as strings but channels as a
  // number.
  auto stream = json::parse(media::probe(path).json).at("streams").at(0);
  EXPECT_EQ(stream.at("sample_rate"), "16000");
  EXPECT_EQ(stream.at("channels"), 1);
  EXPECT_NEAR(std::stod(stream.at("duration").get<std::string>()), 1.0, 0.01);

  // The successful cut made this folder. It has to go first, or its absence after the refused
  // requests would prove nothing.
  fs::remove_all(clips);
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // A negative or fractional time gets the same "required" message as a missing one. The last row
  // spans only 10 ms next to the top of the range, where adding a minimum length to the start
  // would overflow.
  const std::vector<std::pair<json, std::string>> refused = {
      {{{"assetId", "a1"}, {"startMs", 1000}, {"endMs", 1999}}, "clip too short"},
      {{{"assetId", "a1"}, {"startMs", 0}, {"endMs", kMin}}, "clip too short"},  // end - start overflows
      {{{"assetId", "a1"}, {"startMs", -5}, {"endMs", 2000}}, "startMs required"},
      {{{"assetId", "a1"}, {"startMs", 1.5}, {"endMs", 2000}}, "startMs required"},
      {{{"assetId", "a1"}, {"startMs", 0}}, "endMs required"},
      {{{"startMs", 0}, {"endMs", 2000}}, "assetId required"},
      {{{"assetId", "nope"}, {"startMs", 0}, {"endMs", 2000}}, "asset not found"},
      {{{"assetId", "a1"}, {"startMs", kMax - 10}, {"endMs", kMax}}, "clip too short"},
  };
  std::vector<json> requests;
  // All the bad requests go to a single engine run, so a refusal must also leave the engine able
  // to answer the next one. Replies are matched to rows by position.
  for (const auto& [params, error] : refused) requests.push_back({{"method", "people.cutVoiceClip"}, {"params", params}});
  const auto replies = call(requests);
  for (std::size_t i = 0; i < refused.size(); ++i) {
    EXPECT_EQ(replies[i], json({{"error", refused[i].second}})) << refused[i].first.dump();
  }
  EXPECT_FALSE(fs::exists(clips));  // refused before any folder was made

  // A source ffmpeg cannot read: the clip is not cut.
  lib.add_asset("a2", "broken.mp4");
  // These parameters pass the checks and the asset exists, so the failure comes from the cutting
  // step and has its own message.
  EXPECT_EQ(one("people.cutVoiceClip", {{"assetId", "a2"}, {"startMs", 0}, {"endMs", 2000}}),
            json({{"error", "could not cut the clip"}}));
}

TEST_F(SamplesEngine, PeopleWithVoiceSamplesAreStoredOnlyWhenEveryRecordingPasses) {
  // A name of blanks and a name that is not a string are refused alike.
  EXPECT_EQ(one("people.createWithSamples", {{"name", "  "}}), json({{"error", "name required"}}));
  EXPECT_EQ(one("people.createWithSamples", {{"name", 5}}), json({{"error", "name required"}}));
  // The name is trimmed before it is stored and turned into the id, and a "photos" value that is
  // not a list counts as no photos. A person without samples is allowed.
  EXPECT_EQ(one("people.createWithSamples", {{"name", " Ana Lima "}, {"photos", 3}}),
            json({{"ok", true}, {"personId", "person-named-ana-lima"}, {"photos", 0}, {"voices", 0}}));
  EXPECT_EQ(lib.text("SELECT display_name || ' ' || source FROM people WHERE id = ?1", "person-named-ana-lima"),
            "Ana Lima manual");

  testing::TempDir work;
  const auto spoken = work.file("spoken.wav");
  testing::write_wav_f32(spoken, 16000, 1, testing::spoken_16k(work.path(), "Three seconds of one voice, speaking for the sample."));
  const auto tone = work.file("tone.wav");
  // A 0.8 second sine holds no speech, which makes it a readable recording that still has to be
  // rejected.
  testing::make_media({"-f", "lavfi", "-i", "sine=f=300:d=0.8"}, tone);

  // A missing model fails the call as an error; the recording is not reported as a bad voice. This
  // has to run before the models are made in the library folder.
  EXPECT_EQ(one("people.createWithSamples", {{"name", "Bo"}, {"voices", {spoken}}}),
            json({{"error", "speaker model not installed"}}));

  testing::make_tiny_diarize_models(lib.data);
  const auto temp = work.file("tmp");
  fs::create_directories(temp);
  // TMPDIR points the engine at a folder of this test's own, so files it leaves behind can be
  // looked for at the end.
  const Env ort = {{"ORT_DYLIB_PATH", testing::runtime_path("ort-lib")},
                   {"ORVIX_VAD_MODEL", testing::runtime_path("silero-vad")},
                   {"TMPDIR", temp}};
  // Too little speech, a number (ignored), nothing at the path, a folder, a
  // FIFO nobody writes to and an endless device: each is one unusable sample,
  // judged without waiting on it.
  const auto fifo = work.file("voice.fifo");
  // Opening a FIFO for reading normally blocks until a writer appears, so the engine has to judge
  // the path without a plain open.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto rejected = one("people.createWithSamples",
                      {{"name", "Bo"}, {"voices", {spoken, tone, 7, work.file("none.wav"), work.path(), fifo, "/dev/zero"}}},
                      ort);
  // Positions are counted after the number 7 is dropped: spoken is 0, tone 1, none.wav 2, the
  // folder 3, the FIFO 4 and /dev/zero 5. Only the first is usable.
  EXPECT_EQ(rejected, json({{"ok", false},
                            {"error", "Please delete unidentified voice samples."},
                            {"badPhotos", json::array()},
                            {"badVoices", {1, 2, 3, 4, 5}}}));
  // One good recording among the bad ones is not enough: neither the person nor a part of the
  // samples may be kept.
  EXPECT_EQ(count("SELECT COUNT(*) FROM people WHERE display_name = 'Bo'"), 0);

  EXPECT_EQ(one("people.createWithSamples", {{"name", "Bo"}, {"voices", {spoken}}}, ort),
            json({{"ok", true}, {"personId", "person-named-bo"}, {"photos", 0}, {"voices", 1}}));
  // The row keeps the path the caller gave, not that of a temporary copy.
  EXPECT_EQ(lib.text("SELECT kind || ' ' || path || ' ' || model_id || ' ' || dim FROM person_samples "
                     "WHERE person_id = ?1",
                     "person-named-bo"),
            "voice " + spoken + " embedding 32");
  // The first call's sample is older; a second call under the same slug adds to the person.
  lib.conn.execute("UPDATE person_samples SET created_at = '2020-01-01 00:00:00'");
  // "BO" and "Bo" fold to the same slug, so no second person appears, but the display name takes
  // the newest spelling.
  EXPECT_EQ(one("people.createWithSamples", {{"name", "BO"}, {"voices", {spoken}}}, ort).at("personId"),
            "person-named-bo");
  EXPECT_EQ(lib.text("SELECT display_name FROM people WHERE id = ?1", "person-named-bo"), "BO");
  // Samples are listed oldest first. Backdating the first row makes the order certain even if both
  // were stored within the same second.
  auto listed = one("people.samples", {{"personId", "person-named-bo"}}).at("items");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].at("createdAt"), "2020-01-01 00:00:00");
  EXPECT_EQ(listed[1].at("kind"), "voice");
  EXPECT_EQ(listed[1].at("path"), spoken);
  // An unknown person has an empty list, while a missing id is an error.
  EXPECT_EQ(one("people.samples", {{"personId", "nobody"}}), json({{"items", json::array()}}));
  EXPECT_EQ(one("people.samples", json::object()), json({{"error", "personId required"}}));
  // The temporary voice files went, the failed recordings' too.
  std::vector<std::string> left;
  // Only the engine's voice prefix is looked for, since other code may put files of its own in
  // TMPDIR.
  for (const auto& entry : fs::directory_iterator(temp)) {
    if (entry.path().filename().string().starts_with("orvix-voice-")) left.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{});
}

TEST_F(SamplesEngine, PhotosGiveTheLargestFacesEmbeddingAndBadPhotosComeFirst) {
  testing::TempDir work;
  // These settings go into the process environment instead of an Env list because the face code
  // runs twice: in the engine and, through faces_for_frames, in this process. Both must use the
  // same models.
  testing::EnvGuard ort("ORT_DYLIB_PATH", testing::runtime_path("ort-lib"));
  // The detector reports two faces, so the engine has a choice to make and the check on the larger
  // one means something.
  const auto det = testing::make_vision_onnx(
      work.file("det.onnx"), {{"kind", "face-detector"},
                              {"faces", json::array({testing::face_spec({16, 5, 5, 0.9f, 64}),
                                                     testing::face_spec({32, 12, 3, 0.95f, 90})})}});
  const auto emb = testing::make_vision_onnx(work.file("emb.onnx"), {{"kind", "face-embedder"}, {"dim", 16}});
  testing::EnvGuard yunet("ORVIX_YUNET_MODEL", det);
  testing::EnvGuard embedder("ORVIX_FACE_EMBED_MODEL", emb);
  const auto two = work.file("two.png");
  // The colour source has no end of its own; "-frames:v 1" stops it after one picture.
  testing::make_media({"-f", "lavfi", "-i", "color=c=black:s=640x480", "-vf",
                       "drawbox=x=60:y=60:w=60:h=60:color=white:t=fill,drawbox=x=360:y=80:w=100:h=100:color=white:t=fill",
                       "-frames:v", "1"},
                      two);
  testing::write_text(work.file("broken.jpg"), "not a picture");
  const auto tone = work.file("tone.wav");
  testing::make_media({"-f", "lavfi", "-i", "sine=f=300:d=0.8"}, tone);
  // With a speaker model in place the tone is judged as a recording, instead of failing the call
  // for want of a model.
  testing::make_tiny_diarize_models(lib.data);

  auto rejected = one("people.createWithSamples",
                      {{"name", "Cy"}, {"photos", {two, work.file("broken.jpg")}}, {"voices", {tone}}});
  // A bad photo does not stop the voices from being checked: both lists are filled, each with
  // positions in its own input list, while the message speaks of the photos first.
  EXPECT_EQ(rejected, json({{"ok", false},
                            {"error", "Please delete the unrecognized face images."},
                            {"badPhotos", {1}},
                            {"badVoices", {0}}}));

  EXPECT_EQ(one("people.createWithSamples", {{"name", "Cy"}, {"photos", {two}}}).at("ok"), true);
  // The expected embedding comes from running the same face pass here, so no model output is
  // written into the test.
  auto faces = face_ort::faces_for_frames({two}).at(0);
  ASSERT_EQ(faces.size(), 2u);
  // Size is the box area, width times height, and neither order of the two faces is assumed.
  const auto& larger = faces[0].at("w").get<double>() * faces[0].at("h").get<double>() >
                               faces[1].at("w").get<double>() * faces[1].at("h").get<double>()
                           ? faces[0]
                           : faces[1];
  auto stmt = lib.conn.prepare("SELECT kind, model_id, vector FROM person_samples WHERE person_id = 'person-named-cy'");
  ASSERT_TRUE(stmt.step());
  EXPECT_EQ(stmt.column_text(0), "face");
  EXPECT_EQ(stmt.column_text(1), "auraface-glintr100");
  // Exact equality is intended: the floats must survive both the JSON and the stored blob without
  // loss.
  EXPECT_EQ(person_samples::floats_from_blob(stmt.column_blob(2)),
            larger.at("embedding").get<std::vector<float>>());

  // Without a detector the face pass fails the call and nothing is stored.
  testing::EnvGuard none("ORVIX_YUNET_MODEL", std::nullopt);
  // The same photo was accepted above, so only the missing detector can be the cause, and it must
  // not be reported as a bad photo.
  EXPECT_EQ(one("people.createWithSamples", {{"name", "Di"}, {"photos", {two}}}),
            json({{"error", "no ORVIX_YUNET_MODEL"}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM people WHERE display_name = 'Di'"), 0);
}

}  // namespace people_samples_engine_test
}  // namespace orvix
