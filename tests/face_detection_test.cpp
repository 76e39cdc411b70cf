// The face detector calls: how faces are read from the detectors' answers, and
// which route runs, shown by small sidecar scripts that log their arguments
// and environment and answer as the case needs.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "config.hpp"
#include "error.hpp"
#include "model_budget.hpp"
#include "people_faces.hpp"
#include "support.hpp"
#include "vision_fixture.hpp"

namespace orvix {
namespace face_detection_test {

using json = nlohmann::json;
using testing::EnvGuard;

// A face reads from an object with named keys or from an array by position, in the order x, y, w,
// h, score, embedding, dim, modelId, demo. Values that are absent stay at their defaults, while a
// value of the wrong type makes the whole face throw.
TEST(FaceReading, ObjectsAndArraysOfTheNineValues) {
  auto face = people::face_box_from_json(json::parse("[10, 20, 30, 40, 0.9]"));
  EXPECT_EQ((std::vector<double>{face.x, face.y, face.w, face.h, face.score}),
            (std::vector<double>{10, 20, 30, 40, 0.9}));
  // The array stopped after the score, so the optional values behind it stay unset instead of
  // becoming zero or empty.
  EXPECT_FALSE(face.embedding);
  EXPECT_FALSE(face.dim);

  // The object leaves out y, w and score and carries a landmarks key that is not among the nine
  // values. Neither makes the read fail.
  face = people::face_box_from_json(json::parse(
      R"({"x": 1.5, "h": 2, "embedding": [1, 0.5], "dim": 7, "modelId": "m", "demo": true, "landmarks": [[1, 2]]})"));
  EXPECT_EQ(face.x, 1.5);
  EXPECT_EQ(face.h, 2.0);
  EXPECT_EQ(face.embedding, (std::vector<float>{1.0f, 0.5f}));
  EXPECT_EQ(face.dim, 7u);  // stated, not checked against the embedding
  EXPECT_EQ(face.model_id, "m");
  EXPECT_EQ(face.demo, true);

  // A null in the array holds a place and counts as absent, which is how dim can be given at the
  // seventh place without an embedding. The 3.0 is taken as the whole number 3, whereas 2.5 in the
  // list below is refused.
  face = people::face_box_from_json(json::parse(R"([1, 2, 3, 4, 0.5, null, 3.0, null, false])"));
  EXPECT_EQ(face.dim, 3u);
  EXPECT_EQ(face.demo, false);
  EXPECT_FALSE(face.model_id);

  // Nothing is converted to fit: a number in quotes is no coordinate, 1 is no boolean and a bare
  // string is no face. An array may stop early, but a tenth value is an error, not something to
  // ignore.
  const char* bad[] = {
      R"({"dim": -1})",        R"({"dim": 2.5})",          R"([1, 2, 3, 4, 5, null, null, null, null, 10])",
      R"({"x": "1"})",         R"({"embedding": ["a"]})",  R"({"embedding": 3})",
      R"({"modelId": 5})",     R"({"demo": 1})",           R"("face")",
  };
  for (const char* text : bad) EXPECT_THROW(people::face_box_from_json(json::parse(text)), Error) << text;
}

// Reading is all or nothing: one bad face throws away the good ones beside it, so a caller gets
// either the full list or an Error and no partial result.
TEST(FaceReading, ASidecarReplyFailsWholeOnAnyFaultOfIt) {
  // The array and object forms of a face may be mixed in one list, blanks around the value are
  // allowed, and a null "skipped" is the same as none.
  auto faces = people::read_face_payload(R"( {"faces": [[1, 2, 3, 4, 0.9], {"x": 5}], "skipped": null} )");
  ASSERT_EQ(faces.size(), 2u);
  EXPECT_EQ(faces[1].x, 5.0);
  // Without a "faces" key the reply holds no faces and is still valid, and the unknown "engine"
  // key does no harm. An empty array reads the same way.
  EXPECT_TRUE(people::read_face_payload(R"({"skipped": "no detector", "engine": "x"})").empty());
  EXPECT_TRUE(people::read_face_payload(R"([])").empty());

  // nlohmann's plain parse accepts a repeated key without complaint, so the reader has to catch
  // repeats by itself, nested ones included. The last entry is empty output, which is an error and
  // not a reply with no faces.
  const char* bad[] = {
      R"({"faces": [[1, 2, 3, 4, 0.9], {"dim": -1}]})",  // one face that does not read
      R"({"faces": [{"x": 1, "x": 2}]})",                // a key twice, deep inside
      R"({"faces": [], "faces": []})",                   // a key twice at the top
      R"({"faces": []} trailing)",                       // text after the value
      R"({"faces": {}})",
      R"({"skipped": 3})",
      R"([[], null, null, null])",
      "",
  };
  for (const char* text : bad) EXPECT_THROW(people::read_face_payload(text), Error) << text;
}

// A face sidecar written by the test: it appends {"argv", "hash", "stdin"} to
// a log and then runs `body` (Python with `json`, `sys`, `time` and the
// decoded request `req` at hand).
class FaceRoutes : public ::testing::Test {
 protected:
  // The member guards are built before this body runs, so the resets happen with the environment
  // already cleared and pointed at the test's script.
  FaceRoutes() {
    config::reset_for_tests();
    model_budget::reset_for_tests();
  }
  // The cap is set through a free function and outlives the fixture, so it is lifted here, where
  // it also happens after an ASSERT has left a test early. The guards are still in place during
  // this body, since members are destroyed after it.
  ~FaceRoutes() override {
    people::set_face_run_cap_for_tests(std::nullopt);
    config::reset_for_tests();
  }

  // The log line is written before the body starts, so a run that hangs, exits with an error or
  // prints rubbish is still counted. Standard input is read for --batch alone; in a run for one
  // picture `req` stays None, and that is how the bodies tell the two apart. The log is opened for
  // appending, so a test removes it before the call whose runs it wants to count.
  void script(const std::string& body) {
    // A JSON string is a Python string literal too.
    testing::write_text(script_path_, R"(import json, os, sys, time
req = None
if sys.argv[1:] == ["--batch"]:
    req = json.loads(sys.stdin.read())
with open()" + json(log_path_).dump() + R"(, "a") as log:
    log.write(json.dumps({"argv": sys.argv[1:], "hash": os.environ.get("ORVIX_FACE_HASH_EMBED"), "pid": os.getpid()}) + "\n")
)" + body + "\n");
  }
  // One entry per run, in the order the runs started. If no run has written the log, the stream
  // fails to open, the loop ends at once and the result is empty, so "nothing was started" needs
  // no special case.
  std::vector<json> runs() const {
    std::vector<json> out;
    std::ifstream in(log_path_);
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  std::vector<json> argvs() const {
    std::vector<json> out;
    for (const auto& r : runs()) out.push_back(r.at("argv"));
    return out;
  }
  // The pictures kf_0.jpg, kf_1.jpg and so on are paths without files behind them, one second
  // apart. That is enough here, because the scripts look at the path and do not open the picture.
  std::vector<people::Frame> frames(int n) const {
    std::vector<people::Frame> out;
    for (int i = 0; i < n; ++i) out.push_back({i * 1000, dir_.file(fmt::format("kf_{}.jpg", i))});
    return out;
  }
  // A frame without faces shows up as 0 and is not left out, so comparing the result checks the
  // number and order of the frames along with the faces.
  static std::vector<std::size_t> face_counts(const people::Detection& d) {
    std::vector<std::size_t> out;
    for (const auto& f : d.frames) out.push_back(f.faces.size());
    return out;
  }

  // This must stay the first member: the paths below are built from it, and members are
  // initialised in the order of their declaration.
  testing::TempDir dir_;
  std::string script_path_ = dir_.file("face.py");
  std::string log_path_ = dir_.file("runs.log");
  std::string detector_ = dir_.file("yunet.onnx");
  // These settings choose the route, so they are cleared to keep the environment of whoever runs
  // the tests from changing the outcome. A test then sets just what its case needs.
  testing::ClearedSettings cleared_{"ORVIX_FACE",         "ORVIX_FACE_DEMO",   "ORVIX_FACE_HASH_EMBED",
                                    "ORVIX_YUNET_MODEL",  "ORVIX_SFACE_MODEL", "ORVIX_FACE_ORT",
                                    "ORVIX_FACE_EMBED_MODEL", "ORVIX_DATA_DIR", "ORVIX_REPO_ROOT"};
  // The interpreter is fixed too. The scripts import nothing beyond Python's standard library, so
  // a plain installation is enough.
  EnvGuard python_{"ORVIX_PYTHON", "/usr/bin/python3"};
  EnvGuard bin_{"ORVIX_FACE_BIN", script_path_};
};

// Per-image runs answer one face per picture; a batch run one face per image sent.
constexpr const char* kAnswersOneFaceEach = R"(
if req is None:
    print(json.dumps({"faces": [[1, 2, 3, 4, 0.9]]}))
else:
    print(json.dumps({"results": [{"image": p, "faces": [[1, 2, 3, 4, 0.9]]} for p in req["images"]]}))
)";

// The modes that need no models (demo, hash embeddings, no detector set) ask
// picture by picture; a detector setting asks once for all pictures.
TEST_F(FaceRoutes, EachModeTakesItsRouteToTheSidecar) {
  testing::write_text(detector_, "not a model");
  script(kAnswersOneFaceEach);
  // The nested braces build arrays of arrays, one inner array per run. An inner list with a single
  // string stays an array; with two strings in each inner list, nlohmann would read the whole as
  // an object of key and value pairs.
  const json batch = {{"--batch"}};
  const json each = {{"kf_0.jpg"}, {"kf_1.jpg"}};
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> settings;
    json argv;        // the runs' arguments, picture paths by file name
    json child_hash;  // ORVIX_FACE_HASH_EMBED as each run saw it
  };
  // The hash column shows what reaches the child. In hash mode it sees "1", whether the mode came
  // from the default or from "yes". Otherwise the variable arrives as it was set: null when unset,
  // or "TRUE" unchanged, which does not switch the mode on. That case still goes picture by
  // picture because no detector is set.
  const std::vector<Case> cases = {
      {"nothing set: hash mode", {}, each, {"1", "1"}},
      {"demo", {{"ORVIX_FACE_DEMO", "1"}}, each, {nullptr, nullptr}},
      {"demo with a detector", {{"ORVIX_FACE_DEMO", "1"}, {"ORVIX_YUNET_MODEL", detector_}}, each, {nullptr, nullptr}},
      {"hash on with a detector", {{"ORVIX_YUNET_MODEL", detector_}, {"ORVIX_FACE_HASH_EMBED", "yes"}}, each,
       {"1", "1"}},
      {"TRUE is no on-value", {{"ORVIX_FACE_HASH_EMBED", "TRUE"}}, each, {"TRUE", "TRUE"}},
      {"a detector, no in-process models", {{"ORVIX_YUNET_MODEL", detector_}}, batch, {nullptr}},
      {"an empty detector setting counts as set", {{"ORVIX_YUNET_MODEL", ""}}, batch, {nullptr}},
      {"an embedder but no detector", {{"ORVIX_SFACE_MODEL", "/m/sface.onnx"}}, each, {nullptr, nullptr}},
  };
  // The guards are held by pointer in a vector because the number of settings differs by case.
  // They end with the iteration, so the next case starts from the cleared settings again.
  for (const auto& c : cases) {
    std::vector<std::unique_ptr<EnvGuard>> set;
    for (const auto& [name, value] : c.settings) set.push_back(std::make_unique<EnvGuard>(name, value));
    std::filesystem::remove(log_path_);
    auto detection = people::detect_faces_frames(frames(2));
    EXPECT_TRUE(detection.answered) << c.name;
    // Both routes give one face per picture, so the counts alone cannot tell which one ran; the
    // logged arguments below do that.
    EXPECT_EQ(face_counts(detection), (std::vector<std::size_t>{1, 1})) << c.name;
    json argv = json::array();
    json hash = json::array();
    for (const auto& r : runs()) {
      json args = r.at("argv");
      // Removing the directory makes the arguments comparable with the fixed names above.
      // "--batch" contains no slash and passes through unchanged.
      for (auto& a : args) a = std::filesystem::path(a.get<std::string>()).filename().string();
      argv.push_back(args);
      hash.push_back(r.at("hash"));
    }
    EXPECT_EQ(argv, c.argv) << c.name;
    EXPECT_EQ(hash, c.child_hash) << c.name;
  }

  // No pictures: the modes start nothing, a detector setting still asks.
  std::filesystem::remove(log_path_);
  // With no pictures there is nothing to ask one by one, so no run starts and the result is
  // unanswered. With a detector setting the batch run is made anyway, and its zero results match
  // zero pictures, so that call counts as answered.
  EXPECT_FALSE(people::detect_faces_frames({}).answered);
  EXPECT_TRUE(runs().empty());
  {
    EnvGuard yunet("ORVIX_YUNET_MODEL", detector_);
    EXPECT_TRUE(people::detect_faces_frames({}).answered);
    EXPECT_EQ(argvs(), json({{"--batch"}}));
  }

  // Switching faces off still returns a frame for each picture, with an empty face list, so a
  // caller can rely on the number of frames.
  EnvGuard off("ORVIX_FACE", "off");
  std::filesystem::remove(log_path_);
  auto detection = people::detect_faces_frames(frames(2));
  EXPECT_FALSE(detection.answered);
  EXPECT_EQ(face_counts(detection), (std::vector<std::size_t>{0, 0}));
  EXPECT_TRUE(runs().empty());
}

TEST_F(FaceRoutes, AScriptWithoutABatchModeIsAskedPictureByPictureAfterItsBatchRun) {
  testing::write_text(detector_, "not a model");
  EnvGuard yunet("ORVIX_YUNET_MODEL", detector_);
  // The body ignores its arguments and prints the reply for one picture even to --batch. That
  // reply has no "results", so it cannot serve as a batch answer, and the two pictures are then
  // asked singly.
  script(R"(print(json.dumps({"faces": [[1, 2, 3, 4, 0.9]]})))");
  const auto f = frames(2);
  auto detection = people::detect_faces_frames(f);
  EXPECT_TRUE(detection.answered);
  EXPECT_EQ(face_counts(detection), (std::vector<std::size_t>{1, 1}));
  EXPECT_EQ(argvs(), json({{"--batch"}, {f[0].path}, {f[1].path}}));
}

// Where pictures go one by one, a run's exit status counts: a valid answer
// from a run that exits 1 gives that picture no faces.
TEST_F(FaceRoutes, InTheDemoAndHashModesAFailedRunGivesItsPictureNoFaces) {
  // The batch branch would give faces for all three pictures, and a batch reply is used despite
  // exit status 1. A wrong turn to that route would therefore show as {1, 1, 1} instead of {1, 0,
  // 1}.
  script(R"(
if req is not None:
    print(json.dumps({"results": [{"image": p, "faces": [[1, 2, 3, 4, 0.9]]} for p in req["images"]]}))
    sys.exit(1)
print(json.dumps({"faces": [[1, 2, 3, 4, 0.9]]}))
if sys.argv[1].endswith("kf_1.jpg"):
    sys.exit(1)
)");
  const auto f = frames(3);
  // With "0" the demo mode is off and hash mode applies by default, as no model is set; "1"
  // selects the demo mode. The failed middle picture neither stops the third from being asked nor
  // makes the whole call unanswered.
  for (const char* demo : {"0", "1"}) {
    EnvGuard mode("ORVIX_FACE_DEMO", demo);
    std::filesystem::remove(log_path_);
    auto detection = people::detect_faces_frames(f);
    EXPECT_TRUE(detection.answered) << demo;
    EXPECT_EQ(face_counts(detection), (std::vector<std::size_t>{1, 0, 1})) << demo;
    EXPECT_EQ(argvs(), json({{f[0].path}, {f[1].path}, {f[2].path}})) << demo;
  }
}

// The sidecar says once that it has no detector, in a batch reply or in the
// reply for one picture; it is not started again until a face setting or the
// script changes, and no frame counts as answered.
TEST_F(FaceRoutes, ASidecarWithoutADetectorIsAskedOnceUntilTheSettingsChange) {
  const auto f = frames(3);
  testing::write_text(detector_, "not a model");
  constexpr const char* kPerPictureNoDetector = R"(
if req is not None:
    sys.exit(2)
print(json.dumps({"faces": [], "skipped": "no detector"}))
)";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> settings;
    std::string body;
    // The first call's runs. In the per-picture cases kf_0 is the only picture asked, because its
    // "no detector" reply ends the round before the other two.
    json first_runs;
    std::string other_setting;  // a face setting whose change keeps the route
  };
  // The batch reply has three results for three pictures and would match by count, but its
  // "skipped" text decides and the call is unanswered. In the second case the batch run exits with
  // 2 and prints nothing, so the first picture is asked on its own and brings the same message.
  const std::vector<Case> cases = {
      {"batch reply",
       {{"ORVIX_YUNET_MODEL", detector_}},
       R"(print(json.dumps({"results": [{"image": p, "faces": []} for p in req["images"]], "skipped": "no detector"})))",
       {{"--batch"}},
       "ORVIX_SFACE_MODEL"},
      {"per-picture reply after a batch run that fails",
       {{"ORVIX_YUNET_MODEL", detector_}},
       kPerPictureNoDetector,
       {{"--batch"}, {f[0].path}},
       "ORVIX_SFACE_MODEL"},
      {"per-picture reply in hash mode", {}, kPerPictureNoDetector, {{f[0].path}}, "ORVIX_FACE_HASH_EMBED"},
  };
  for (const auto& c : cases) {
    std::vector<std::unique_ptr<EnvGuard>> set;
    for (const auto& [name, value] : c.settings) set.push_back(std::make_unique<EnvGuard>(name, value));
    // The first two cases use the same settings, so it is the new script that makes the sidecar
    // worth asking again after the case before.
    script(c.body);
    std::filesystem::remove(log_path_);
    auto first = people::detect_faces_frames(f);
    EXPECT_FALSE(first.answered) << c.name;
    EXPECT_EQ(face_counts(first), (std::vector<std::size_t>{0, 0, 0})) << c.name;
    EXPECT_EQ(argvs(), c.first_runs) << c.name;

    // The second call starts no process, yet it has to return the full list of frames with their
    // paths and times.
    std::filesystem::remove(log_path_);
    auto again = people::detect_faces_frames(f);
    EXPECT_FALSE(again.answered) << c.name;
    ASSERT_EQ(again.frames.size(), 3u) << c.name;
    EXPECT_EQ(again.frames[1].path, f[1].path);
    EXPECT_EQ(again.frames[1].time_ms, 1000);
    EXPECT_TRUE(runs().empty()) << c.name;

    // A changed face setting asks again, and so does its change back.
    for (bool changed : {true, false}) {
      if (changed) {
        config::set_setting_override(c.other_setting, "1");
      } else {
        config::unset_setting_override(c.other_setting);
      }
      std::filesystem::remove(log_path_);
      people::detect_faces_frames(f);
      EXPECT_EQ(argvs(), c.first_runs) << c.name << " changed " << changed;
    }
    // The run made just before has renewed the memory, so with unchanged settings the sidecar is
    // left alone once more.
    std::filesystem::remove(log_path_);
    people::detect_faces_frames(f);
    EXPECT_TRUE(runs().empty()) << c.name;
  }

  // A script that now finds faces is asked again.
  script(kAnswersOneFaceEach);
  std::filesystem::remove(log_path_);
  auto found = people::detect_faces_frames(f);
  EXPECT_TRUE(found.answered);
  EXPECT_EQ(face_counts(found), (std::vector<std::size_t>{1, 1, 1}));
  EXPECT_EQ(argvs(), json({{f[0].path}, {f[1].path}, {f[2].path}}));
}

// Faces found in some pictures do not make the sidecar one without a detector.
TEST_F(FaceRoutes, NoDetectorAfterAnAnswerIsOnlyAnEmptyPicture) {
  script(R"(
if req is not None:
    sys.exit(2)
if sys.argv[1].endswith("kf_0.jpg"):
    print(json.dumps({"faces": [[1, 2, 3, 4, 0.9]]}))
else:
    print(json.dumps({"faces": [], "skipped": "no detector"}))
)");
  const auto f = frames(3);
  // The second round shows that nothing was remembered: the sidecar is asked about all three
  // pictures again, although two replies in the first round said "no detector".
  for (int round = 0; round < 2; ++round) {
    std::filesystem::remove(log_path_);
    auto detection = people::detect_faces_frames(f);
    EXPECT_TRUE(detection.answered) << round;
    EXPECT_EQ(face_counts(detection), (std::vector<std::size_t>{1, 0, 0})) << round;
    EXPECT_EQ(argvs(), json({{f[0].path}, {f[1].path}, {f[2].path}})) << round;
  }
}

// A batch reply is accepted when it reads and has as many results as there were pictures; its
// results are then matched to pictures by path. If it is not accepted, every picture is asked
// again by itself, and there the exit status does count.
TEST_F(FaceRoutes, ABatchReplyIsUsedWhenItsCountMatchesWhateverItsStatus) {
  testing::write_text(detector_, "not a model");
  EnvGuard yunet("ORVIX_YUNET_MODEL", detector_);
  const auto f = frames(3);
  struct Case {
    std::string name;
    std::string body;
    json argv;
    std::vector<std::size_t> faces;
    bool answered;
  };
  // The face counts show which answer was used. In the first case the batch offers one face per
  // picture and the single runs offer two, so {2, 2, 2} proves that the short batch was dropped
  // whole. In the fourth, three items match three pictures by count, but the first picture is
  // named twice and ends with its later, empty list, and the second is not named at all: {0, 0,
  // 1}.
  const std::vector<Case> cases = {
      {"one result short: every picture again on its own",
       R"(
if req is None:
    print(json.dumps({"faces": [[1, 2, 3, 4, 0.9], [5, 6, 7, 8, 0.8]]}))
else:
    print(json.dumps({"results": [{"image": p, "faces": [[1, 2, 3, 4, 0.9]]} for p in req["images"][1:]]}))
)",
       {{"--batch"}, {f[0].path}, {f[1].path}, {f[2].path}},
       {2, 2, 2},
       true},
      {"other paths: no faces and no second try",
       R"(print(json.dumps({"results": [{"image": "/elsewhere" + p, "faces": [[1, 2, 3, 4]]} for p in req["images"]]})))",
       {{"--batch"}},
       {0, 0, 0},
       true},
      {"exit status 1 with a reply that reads",
       R"(print(json.dumps({"results": [[p, [[1, 2, 3, 4]]] for p in req["images"]]})); sys.exit(1))",
       {{"--batch"}},
       {1, 1, 1},
       true},
      {"a later item for the same picture wins",
       R"(
imgs = req["images"]
print(json.dumps({"results": [[imgs[0], [[1, 2, 3, 4]]], [imgs[0], []], [imgs[2], [[1, 2, 3, 4]]]]}))
)",
       {{"--batch"}},
       {0, 0, 1},
       true},
      {"a batch reply that does not read, per-image runs exiting 1",
       R"(
if req is None:
    print(json.dumps({"faces": [[1, 2, 3, 4, 0.9]]}))
    sys.exit(1)
print("not json")
)",
       {{"--batch"}, {f[0].path}, {f[1].path}, {f[2].path}},
       {0, 0, 0},
       false},
  };
  for (const auto& c : cases) {
    script(c.body);
    std::filesystem::remove(log_path_);
    auto detection = people::detect_faces_frames(f);
    EXPECT_EQ(argvs(), c.argv) << c.name;
    EXPECT_EQ(face_counts(detection), c.faces) << c.name;
    EXPECT_EQ(detection.answered, c.answered) << c.name;
    ASSERT_EQ(detection.frames.size(), 3u) << c.name;
    EXPECT_EQ(detection.frames[2].path, f[2].path);
    EXPECT_EQ(detection.frames[2].time_ms, 2000);
  }
}

TEST_F(FaceRoutes, AHangingScriptIsKilledWithinItsBoundAndTheNextRouteRuns) {
  EXPECT_EQ(people::batch_run_deadline(3), std::chrono::milliseconds(23'000));
  EXPECT_EQ(people::image_run_deadline(), std::chrono::milliseconds(20'000));
  // The real bounds are checked above; the cap then shortens the wait to 1.5 seconds a run. It
  // must still leave Python time to start and write its log line, or the count of runs below would
  // come out short.
  people::set_face_run_cap_for_tests(std::chrono::milliseconds(1'500));
  testing::write_text(detector_, "not a model");
  EnvGuard yunet("ORVIX_YUNET_MODEL", detector_);
  // The batch run hangs; of the per-image runs only the second answers.
  script(R"(
if req is not None or sys.argv[1].endswith("kf_0.jpg"):
    time.sleep(120)
print(json.dumps({"faces": [[1, 2, 3, 4, 0.9]]}))
)");
  const auto started = std::chrono::steady_clock::now();
  auto detection = people::detect_faces_frames(frames(2));
  const auto took = std::chrono::steady_clock::now() - started;
  // The two hanging runs should cost about 3 seconds together. The limit of 30 leaves room for a
  // slow machine and is still far below the script's sleep of 120, so passing means the runs were
  // cut short.
  EXPECT_LT(took, std::chrono::seconds(30));
  EXPECT_TRUE(detection.answered);
  EXPECT_EQ(face_counts(detection), (std::vector<std::size_t>{0, 1}));
  const auto logged = runs();
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[0].at("argv"), json({"--batch"}));
  // The call returning does not prove that its children are gone, so the process ids from the log
  // are checked too, with some time for the system to end them.
  for (const auto& r : logged) {
    EXPECT_TRUE(testing::process_ends(r.at("pid").get<pid_t>(), std::chrono::seconds(10))) << r.dump();
  }
}

// In the hash and demo modes a hanging run costs its own picture only: each
// run is killed within its bound and the next picture is asked.
TEST_F(FaceRoutes, WithoutADetectorSettingAHangingRunCostsOnlyItsPicture) {
  people::set_face_run_cap_for_tests(std::chrono::milliseconds(1'500));
  script(R"(
if req is not None or sys.argv[1].endswith("kf_0.jpg"):
    time.sleep(120)
print(json.dumps({"faces": [[1, 2, 3, 4, 0.9]]}))
)");
  for (const char* demo : {"0", "1"}) {
    EnvGuard mode("ORVIX_FACE_DEMO", demo);
    std::filesystem::remove(log_path_);
    const auto f = frames(2);
    auto detection = people::detect_faces_frames(f);
    EXPECT_TRUE(detection.answered) << demo;
    EXPECT_EQ(face_counts(detection), (std::vector<std::size_t>{0, 1})) << demo;
    EXPECT_EQ(argvs(), json({{f[0].path}, {f[1].path}})) << demo;
    // The first process was killed and the second finished by itself; neither may be left behind.
    for (const auto& r : runs()) {
      EXPECT_TRUE(testing::process_ends(r.at("pid").get<pid_t>(), std::chrono::seconds(10))) << r.dump();
    }
  }
}

TEST_F(FaceRoutes, TheInProcessModelsAnswerWithoutTheSidecar) {
  // The script would answer with one face per picture as well, so a wrong route is not visible in
  // the counts. It shows in the log, in the model id and in the embedding.
  script(kAnswersOneFaceEach);
  EnvGuard ort("ORT_DYLIB_PATH", testing::runtime_path("ort-lib"));
  // The face sits at anchor (2, 2) of stride 32, centred at (2 + 0.5) * 32 = 80 in both
  // directions, with a 60-pixel box. The white picture lights that cell, and at 640 x 480 it needs
  // no scaling.
  const auto det = testing::make_vision_onnx(
      dir_.file("det.onnx"), {{"kind", "face-detector"}, {"faces", json::array({testing::face_spec({32, 2, 2, 0.9f, 60})})}});
  const auto emb = testing::make_vision_onnx(dir_.file("emb.onnx"), {{"kind", "face-embedder"}, {"dim", 16}});
  const auto picture = dir_.file("white.png");
  testing::make_media({"-f", "lavfi", "-i", "color=c=white:s=640x480", "-frames:v", "1"}, picture);
  EnvGuard yunet("ORVIX_YUNET_MODEL", det);
  EnvGuard embedder("ORVIX_FACE_EMBED_MODEL", emb);
  ASSERT_TRUE(people::in_process_faces_available());
  auto detection = people::detect_faces_frames({{0, picture}, {2000, picture}});
  EXPECT_TRUE(detection.answered);
  ASSERT_EQ(face_counts(detection), (std::vector<std::size_t>{1, 1}));
  const auto& face = detection.frames[1].faces[0];
  EXPECT_EQ(face.model_id, "auraface-glintr100");
  // The 16 is the width given to the generated embedder. An absent embedding counts as size 0
  // here, so it fails the check without throwing.
  EXPECT_EQ(face.embedding.value_or(std::vector<float>{}).size(), 16u);
  EXPECT_TRUE(runs().empty());

  // Switched off, the in-process route gives way to the batch run.
  EnvGuard off("ORVIX_FACE_ORT", "off");
  EXPECT_FALSE(people::in_process_faces_available());
  people::detect_faces_frames({{0, picture}});
  EXPECT_EQ(argvs(), json({{"--batch"}}));
}

// When the variable is set, four lower-case spellings switch the mode on and the other values
// tried switch it off. When it is unset, the mode is on as long as neither demo mode nor a model
// setting speaks against it.
TEST(FaceSettings, HashModeOnValuesAreExactAndItsDefaultFollowsTheModels) {
  config::reset_for_tests();
  testing::ClearedSettings cleared{"ORVIX_FACE_HASH_EMBED", "ORVIX_YUNET_MODEL", "ORVIX_SFACE_MODEL", "ORVIX_FACE_DEMO"};
  const std::vector<std::pair<std::string, bool>> values = {
      {"1", true}, {"on", true}, {"yes", true}, {"true", true}, {"TRUE", false}, {"On", false},
      {"0", false}, {"off", false}, {"", false}, {"2", false},
  };
  for (const auto& [value, on] : values) {
    EnvGuard set("ORVIX_FACE_HASH_EMBED", value);
    EnvGuard model("ORVIX_YUNET_MODEL", "/m/yunet.onnx");  // set explicitly, the mode needs no default
    EXPECT_EQ(people::hash_embed_enabled(), on) << '"' << value << '"';
  }
  EXPECT_TRUE(people::hash_embed_enabled());
  {
    EnvGuard demo("ORVIX_FACE_DEMO", "1");
    EXPECT_FALSE(people::hash_embed_enabled());
  }
  // The value is empty on purpose: being set is what counts, so even an empty model setting turns
  // the default off.
  for (const char* model : {"ORVIX_YUNET_MODEL", "ORVIX_SFACE_MODEL"}) {
    EnvGuard set(model, "");
    EXPECT_FALSE(people::hash_embed_enabled()) << model;
  }
}

}  // namespace face_detection_test
}  // namespace orvix
