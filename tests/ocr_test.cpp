// Text of an asset's frames: folding lines into drafts, the script's answer
// format, its settings, stand-in "ocr_onnx.py" scripts run for real (frame
// limits, time-outs, chatty and failing scripts, the fallback from in-process
// reading), and the engine reading a generated picture over its stdio.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "db/open.hpp"
#include "error.hpp"
#include "ocr.hpp"
#include "ocr_fixture.hpp"
#include "support.hpp"
#include "util.hpp"

namespace orvix {
namespace ocr {
// Google Test finds this printer by argument-dependent lookup, so it has to stay in the namespace
// of OcrSegmentDraft. Without it a failed comparison would show the drafts as raw bytes instead of
// text and times.
void PrintTo(const OcrSegmentDraft& d, std::ostream* os) { *os << "{" << d.text << " " << d.start_ms << "-" << d.end_ms << "}"; }
}  // namespace ocr
namespace ocr_test {

namespace fs = std::filesystem;
namespace fx = testing::ocr;
using json = nlohmann::json;
using ocr::Frame;
using ocr::OcrLine;
using ocr::OcrSegmentDraft;
using testing::EnvGuard;


// ---- folding ----

using Texts = std::vector<std::vector<std::string>>;

// Hands the frames to fold_lines one at a time in index order, with one growing draft list, so
// that a call can extend what an earlier one left. `texts` needs an entry for each frame, because
// texts[i] is not bounds-checked.
std::vector<OcrSegmentDraft> fold(const std::vector<Frame>& frames, const Texts& texts) {
  std::vector<OcrSegmentDraft> drafts;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    std::vector<OcrLine> lines;
    // The score is the same for all lines, so the cases differ in text and time alone.
    for (const auto& t : texts[i]) lines.push_back({t, 0.9f});
    // The whole frame list goes in with the index because a draft's end comes from the frame after
    // it. In the "A, B, A" case the first A runs from 0 to 2000, where B's frame starts, and the
    // last from 4000 to 5000, a frame without a successor being given one second.
    ocr::fold_lines(drafts, frames, i, lines);
  }
  return drafts;
}

// A text joins its newest draft if that draft reaches the frame's time, and starts a new one
// otherwise. Texts are compared after trimming, which takes off the ideographic space and the
// no-break space too, and a line that is blank after trimming is dropped.
TEST(OcrFolding, LinesBecomeDraftsSpanningTheirFrames) {
  struct Case {
    const char* what;
    std::vector<std::int64_t> times;
    std::vector<std::vector<std::string>> texts;
    std::vector<OcrSegmentDraft> drafts;
  };
  // A draft lasts at least one millisecond: two frames at 3000 give T the span 3000-3001, as the
  // next frame leaves it no time. In the "newest draft" case the A of 0-1000 is over when A
  // returns at 3000, so a second A starts there, and the frame at 4000 stretches that second one
  // to 5000.
  const Case cases[] = {
      {"one text on three frames", {0, 2000, 4000}, {{"  Hello \u3000"}, {"Hello"}, {"\tHello"}}, {{"Hello", 0, 5000}}},
      {"A, B, A", {0, 2000, 4000}, {{"A"}, {"B"}, {"A"}}, {{"A", 0, 2000}, {"B", 2000, 4000}, {"A", 4000, 5000}}},
      {"two frames at one time", {3000, 3000}, {{"T"}, {"U"}}, {{"T", 3000, 3001}, {"U", 3000, 4000}}},
      {"blank lines give nothing", {0}, {{"", "  ", "\u00a0"}}, {}},
      {"two lines of one frame", {0, 1000}, {{"x", "y"}, {"y"}}, {{"x", 0, 1000}, {"y", 0, 2000}}},
      // The earlier draft still ends after this frame starts, so it is the one extended.
      {"a later frame has an earlier time", {5000, 1000}, {{"z"}, {"z"}}, {{"z", 5000, 5001}}},
      {"the newest draft of a text is extended", {0, 1000, 3000, 4000}, {{"A"}, {"B"}, {"A"}, {"A", "B"}},
       {{"A", 0, 1000}, {"B", 1000, 3000}, {"A", 3000, 5000}, {"B", 4000, 5000}}},
  };
  for (const auto& c : cases) {
    std::vector<Frame> frames;
    for (auto t : c.times) frames.emplace_back(t, "frame");
    EXPECT_EQ(fold(frames, c.texts), c.drafts) << c.what;
  }
}

// ---- the answer format ----

std::string parse_error(const std::string& text) {
  // An accepted answer gives "no error", which matches none of the expected messages, so wrongly
  // lenient parsing fails the test and shows up in its output. An exception other than Error is
  // not caught here and fails the test by itself.
  try {
    ocr::parse_payload(text);
  } catch (const Error& e) {
    return e.chained();
  }
  return "no error";
}

// Two shapes are accepted: an object with `lines` and an optional `skipped`, and an array holding
// the same values by position. A missing score reads as 0, and unknown keys such as "engine" and
// "box" are passed over, while wrong types, repeated keys and a second value after the first are
// errors.
TEST(OcrPayload, AnswersAreReadStrictly) {
  using P = ocr::OcrPayload;
  struct Good {
    const char* text;
    P payload;
  };
  const Good good[] = {
      {R"({"lines": [{"text": "Hi", "score": 0.75}, {"text": "Yo"}]})", {{{"Hi", 0.75f}, {"Yo", 0.0f}}, std::nullopt}},
      {R"({"lines": [], "skipped": null, "engine": "x"} )" "\n", {{}, std::nullopt}},
      {R"({"lines": [{"text": "a", "box": [1, 2]}], "skipped": "demo mode"})", {{{"a", 0.0f}}, "demo mode"}},
      {R"([[{"text": "a", "score": 1}]])", {{{"a", 1.0f}}, std::nullopt}},
      {R"([[], "no model"])", {{}, "no model"}},
  };
  for (const auto& g : good) EXPECT_EQ(ocr::parse_payload(g.text), g.payload) << g.text;

  struct Bad {
    const char* text;
    const char* error;
  };
  const Bad bad[] = {
      {R"({"skipped": "x"})", "missing field `lines`"},
      {R"({"lines": null})", "invalid type: null, expected a sequence"},
      {R"({"lines": [], "lines": []})", "duplicate field `lines`"},
      {R"({"lines": [{"text": "a", "text": "b"}]})", "duplicate field `text`"},
      {R"({"lines": [{"score": 1}]})", "missing field `text`"},
      {R"({"lines": ["a"]})", "expected struct OcrLine"},
      {R"({"lines": [{"text": 5}]})", "expected a string"},
      {R"({"lines": [{"text": "a", "score": "high"}]})", "expected f32"},
      {R"({"lines": [], "skipped": true})", "expected a string"},
      {R"("lines")", "expected struct OcrPayload"},
      {R"([])", "expected struct OcrPayload"},
      {R"([[], null, 1])", "expected struct OcrPayload"},
      {R"({"lines": []} {"lines": []})", "parse error"},
      {"", "parse error"},
  };
  // The expected text is searched for as a part of the message, so the words around it may change
  // without breaking the test.
  for (const auto& b : bad) {
    EXPECT_NE(parse_error(b.text).find(b.error), std::string::npos) << b.text << " -> " << parse_error(b.text);
  }
}

// ---- settings ----

class OcrFrames : public ::testing::Test {
 protected:

  // A stand-in script: appends its frame argument (and the OCR settings it
  // was given) to "calls.log", then runs `body` (Python).
  std::string script(const std::string& body) {
    // The path is the same for each call, so a later script replaces the earlier one within a
    // test. The log is opened for appending instead, and gathers the runs of all scripts until a
    // test removes it.
    const auto path = dir_.file("ocr_stand_in.py");
    // Dumping the path as JSON gives a quoted, escaped literal that Python reads as well. The
    // environment names are sorted so that a log line has one fixed form: the frame, a space, then
    // the settings. With none set the line still ends in that space.
    testing::write_text(path, "import os, sys\n"
                              "with open(" + json(dir_.file("calls.log")).dump() + ", 'a') as log:\n"
                              "    env = ' '.join(k + '=' + os.environ[k] for k in sorted(os.environ) if k in (\n"
                              "        'ORVIX_OCR_DEMO', 'ORVIX_OCR_MODEL', 'ORVIX_OCR_ONNX', 'ORVIX_OCR_DECODE'))\n"
                              "    log.write(sys.argv[1] + ' ' + env + '\\n')\n" + body + "\n");
    return path;
  }
  // With no log file the stream fails to open and the list is empty, which reads the same as no
  // script having run.
  std::vector<std::string> calls() {
    std::vector<std::string> lines;
    std::ifstream in(dir_.file("calls.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Writes real files, since a frame whose file is absent is not read, and spaces them one second
  // apart: frame 3 is f3.jpg at 3000. The content is no picture, which is enough for scripts that
  // look at their argument alone. A second call in one test writes the same names again.
  std::vector<Frame> frames(std::size_t n) {
    std::vector<Frame> list;
    for (std::size_t i = 0; i < n; ++i) {
      auto path = dir_.file("f" + std::to_string(i) + ".jpg");
      testing::write_text(path, "frame");
      list.emplace_back(static_cast<std::int64_t>(i) * 1000, path);
    }
    return list;
  }

  // Members are built in this order and undone in reverse, so the interpreter is set after the
  // clearing. A developer's own OCR settings would otherwise leak into the expectations.
  testing::ClearedSettings cleared_{fx::kSettings};
  EnvGuard python_{"ORVIX_PYTHON", "/usr/bin/python3"};
  testing::TempDir dir_;
};

TEST_F(OcrFrames, FrameLimitAndTimeOutSettings) {
  struct Limit {
    std::optional<std::string> value;
    std::size_t frames;
  };
  // A leading plus sign is accepted and zero is a real limit, meaning no frames. A negative
  // number, one too large to hold and one with a space before it are no numbers here and give the
  // default of 240.
  for (const auto& c : {Limit{std::nullopt, 240}, Limit{"5", 5}, Limit{"+7", 7}, Limit{"0", 0}, Limit{"-1", 240},
                        Limit{"99999999999999999999999", 240}, Limit{" 5", 240}}) {
    EnvGuard limit("ORVIX_OCR_MAX_FRAMES", c.value);
    EXPECT_EQ(ocr::max_frames(), c.frames) << c.value.value_or("unset");
  }
  struct Timeout {
    std::optional<std::string> value;
    std::int64_t ms;
  };
  // A readable number is brought into the range 500 to 600000, so 100 becomes 500 and 99999999
  // becomes 600000. Text that is no number gives the default of 120000 instead of a bound.
  for (const auto& c : {Timeout{std::nullopt, 120000}, Timeout{"100", 500}, Timeout{"99999999", 600000},
                        Timeout{"soon", 120000}, Timeout{"2500", 2500}}) {
    EnvGuard timeout("ORVIX_OCR_TIMEOUT_MS", c.value);
    EXPECT_EQ(ocr::sidecar_timeout().count(), c.ms) << c.value.value_or("unset");
  }
}

TEST_F(OcrFrames, TheFirstFramesAreReadOneRunEach) {
  // The text printed is the last six characters of the path, "f0.jpg" for the first frame. As the
  // texts differ from frame to frame, no two frames fold into one draft and the number of drafts
  // equals the number of frames read.
  EnvGuard bin("ORVIX_OCR_BIN", script("print('{\"lines\": [{\"text\": \"seen ' + sys.argv[1][-6:] + '\"}]}')"));
  auto list = frames(20);
  {
    EnvGuard limit("ORVIX_OCR_MAX_FRAMES", "5");
    auto drafts = ocr::ocr_frames(list);
    ASSERT_EQ(drafts.size(), 5u);
    EXPECT_EQ(drafts[0], (OcrSegmentDraft{"seen f0.jpg", 0, 1000}));
    EXPECT_EQ(drafts[4], (OcrSegmentDraft{"seen f4.jpg", 4000, 5000}));  // the last kept frame: one second
    auto log = calls();
    ASSERT_EQ(log.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(log[i], list[i].second + " ");
  }
  // Drops the five runs logged so far, so that the check at the end sees just what ran from here
  // on. It thereby also proves that the switched-off readings started no script.
  fs::remove(dir_.file("calls.log"));
  for (auto [name, value] : {std::pair{"ORVIX_OCR_MAX_FRAMES", "0"}, {"ORVIX_OCR", "OFF"}}) {
    EnvGuard setting(name, value);
    EXPECT_TRUE(ocr::ocr_frames(list).empty()) << name;
  }
  EXPECT_TRUE(ocr::ocr_frames({}).empty());
  // A frame whose file is gone is not read.
  fs::remove(list[1].second);
  // The limit is applied before the look at the files: of the first two frames the second is gone,
  // and the third does not move up to take its place, so one draft and one run remain.
  EnvGuard limit("ORVIX_OCR_MAX_FRAMES", "2");
  EXPECT_EQ(ocr::ocr_frames(list).size(), 1u);
  EXPECT_EQ(calls(), std::vector<std::string>{list[0].second + " "});
}

TEST_F(OcrFrames, ScriptGetsTheOcrSettingsThatAreSetAndNotEmpty) {
  EnvGuard bin("ORVIX_OCR_BIN", script("print('{\"lines\": []}')"));
  EnvGuard demo("ORVIX_OCR_DEMO", "1"), model("ORVIX_OCR_MODEL", "/models/ocr"), decode("ORVIX_OCR_DECODE", "");
  ocr::ocr_frames(frames(1));
  // The logged settings come in sorted order, not in the order the guards were made.
  EXPECT_EQ(calls(), std::vector<std::string>{dir_.file("f0.jpg") + " ORVIX_OCR_DEMO=1 ORVIX_OCR_MODEL=/models/ocr"});
}

TEST_F(OcrFrames, FailingScriptsAreLoggedAndGiveNothing) {
  struct Case {
    const char* what;
    std::string body;
    std::string logged;
    // Only the time-out case runs on the shortest bound, so that a slow
    // interpreter start on a busy machine does not turn the others into it.
    const char* timeout_ms = "600000";
  };
  // The script's error output is trimmed before it is logged, so the spaces and the line break
  // around "model broken" do not appear. The time-out case sets 100 but logs 500, the shortest
  // bound the setting allows. An answer with `skipped` counts as unread even though it carries a
  // line.
  const Case cases[] = {
      {"failure status", "sys.stderr.write('  model broken \\n'); sys.exit(3)",
       "ocr_onnx.py failed on {frame}: model broken"},
      {"unreadable answer", "print('lines: none')", "ocr {frame}: parse ocr_onnx stdout: "},
      {"skipped", "print('{\"lines\": [{\"text\": \"x\"}], \"skipped\": \"demo\"}')", ""},
      {"time-out", "import time; time.sleep(60)", "ocr_onnx.py timeout — skipping frame timeout_ms=500 image={frame}",
       "100"},
  };
  for (const auto& c : cases) {
    EnvGuard timeout("ORVIX_OCR_TIMEOUT_MS", c.timeout_ms);
    EnvGuard bin("ORVIX_OCR_BIN", script(c.body));
    auto list = frames(1);
    testing::CaptureStderr log;
    // A frame no reader read is a failure, not a frame without text.
    const auto read = ocr::read_frames(list);
    EXPECT_TRUE(read.drafts.empty()) << c.what;
    EXPECT_EQ(read.failed, 1u) << c.what;
    EXPECT_TRUE(read.failure.has_value()) << c.what;
    auto logged = c.logged;
    // The frame's path is known once the files are written, so the expected text holds a mark of
    // seven characters, "{frame}", that is replaced here.
    if (auto at = logged.find("{frame}"); at != std::string::npos) logged.replace(at, 7, list[0].second);
    EXPECT_NE(log.text().find(logged), std::string::npos) << c.what << ": " << log.text();
  }
}

TEST_F(OcrFrames, ChattyScriptIsStillHeard) {
  // 200000 bytes are more than a Linux pipe holds by default (65536). A reader that waited for
  // standard output before emptying standard error would leave the script stuck in its first
  // write, and the answer would not come before the time-out.
  EnvGuard bin("ORVIX_OCR_BIN", script("sys.stderr.write('x' * 200000); sys.stderr.flush()\n"
                                       "print('{\"lines\": [{\"text\": \"after the noise\", \"score\": 0.9}]}')"));
  EnvGuard timeout("ORVIX_OCR_TIMEOUT_MS", "600000");
  EXPECT_EQ(ocr::ocr_frames(frames(1)), (std::vector<OcrSegmentDraft>{{"after the noise", 0, 1000}}));
}

TEST_F(OcrFrames, ScriptIsLookedForBesideTheEngineWhenTheSettingNamesNoFile) {
  auto list = frames(1);
  EnvGuard bin("ORVIX_OCR_BIN", dir_.file("missing.py"));
  {
    testing::CaptureStderr log;
    EXPECT_TRUE(ocr::ocr_frames(list).empty());
    EXPECT_NE(log.text().find("ocr " + list[0].second + ": ocr_onnx.py not found"), std::string::npos) << log.text();
  }
  fs::create_directories(dir_.file("repo/tools"));
  fs::rename(script("print('{\"lines\": [{\"text\": \"found\"}]}')"), dir_.file("repo/tools/ocr_onnx.py"));
  EnvGuard root("ORVIX_REPO_ROOT", dir_.file("repo"));
  EXPECT_EQ(ocr::ocr_frames(list), (std::vector<OcrSegmentDraft>{{"found", 0, 1000}}));
}

TEST_F(OcrFrames, InProcessFailureFallsBackToTheScriptForThatFrame) {
  EnvGuard ort("ORT_DYLIB_PATH", testing::runtime_path("ort-lib"));
  // The key list is made one entry short of the 1000 needed, so the in-process reading fails for
  // this picture and the script is tried.
  const auto models = fx::model_folder(dir_.file("models"), {{1, 0.9f}}, 999);
  EnvGuard onnx("ORVIX_OCR_ONNX", models);
  EnvGuard bin("ORVIX_OCR_BIN", script("print('{\"lines\": [{\"text\": \"from the script\"}]}')"));
  const auto picture = fx::bar_picture(dir_.file("bar.png"));
  testing::CaptureStderr log;
  EXPECT_EQ(ocr::ocr_frames({{0, picture}}), (std::vector<OcrSegmentDraft>{{"from the script", 0, 1000}}));
  // The same reason is expected twice: in the log when the script takes over, and as the reading's
  // own failure when there is no script. A "not found" message there would hide the real cause.
  const std::string why = "key list short: " + models + "/ppocr_keys_v1.txt holds 999 keys, at least 1000 needed";
  EXPECT_NE(log.text().find("in-process OCR failed on " + picture + ", trying sidecar: " + why), std::string::npos)
      << log.text();
  EXPECT_EQ(calls().size(), 1u);
  {
    // With no script to fall back on, the frame's failure is the reading's own.
    EnvGuard none("ORVIX_OCR_BIN", dir_.file("missing.py"));
    const auto read = ocr::read_frames({{0, picture}});
    EXPECT_EQ(read.failed, 1u);
    EXPECT_EQ(read.failure, why);
  }

  // With a full key list the same frame is read in process and no script runs.
  fx::model_folder(models, {{1, 0.9f}});
  EnvGuard full("ORVIX_OCR_ROI", "full");
  EXPECT_EQ(ocr::ocr_frames({{0, picture}}), (std::vector<OcrSegmentDraft>{{"a", 0, 1000}}));
  // The guard naming the absent script ended with its block, so a working script is set again
  // here. The count staying at one therefore shows that it was not needed.
  EXPECT_EQ(calls().size(), 1u);
}

// ---- the engine ----

class OcrEngine : public ::testing::Test {
 protected:
  // The reply lines to `requests`, sent together to one engine.
  std::vector<std::string> run_all(const std::vector<json>& requests,
                                   std::vector<std::pair<std::string, std::string>> env) {
    // Each call starts an engine of its own on the same data_ folder, so the library on disk is
    // what carries an import over to the next run. With the pipeline worker off, an imported
    // picture waits for the tasks.processNext request.
    env.insert(env.end(), {{"ORVIX_PIPELINE_WORKER", "off"}, {"ORVIX_ASR", "off"},
                           {"ORT_DYLIB_PATH", testing::runtime_path("ort-lib")}});
    return testing::stdio_reply_lines(data_, requests, env);
  }
  std::string run(const json& request, std::vector<std::pair<std::string, std::string>> env) {
    return run_all({request}, std::move(env)).at(0);
  }
  // Imports the picture, analyses it, and gives (status, 'ocr' texts).
  std::pair<std::string, std::string> analyse(const std::string& picture,
                                              const std::vector<std::pair<std::string, std::string>>& env) {
    // The task taken is simply the next one waiting, not one named by asset, so no earlier import
    // may be left unprocessed. Calling this once for each picture keeps that true.
    auto imported = json::parse(run({{"method", "library.importPaths"}, {"params", {{"paths", {picture}}}}}, env));
    const auto asset = imported.at("result").at("imported").at(0).at("id").get<std::string>();
    auto reply = json::parse(run({{"method", "tasks.processNext"}}, env));
    auto conn = db::open(data_ + "/library.db");
    // group_concat over no rows is NULL, which coalesce turns into an empty text, so a picture
    // without text gives a value to compare. Several segments would be joined by '|'.
    auto texts = conn.query_text(
        "SELECT coalesce(group_concat(text, '|'), '') FROM segments WHERE asset_id = ?1 AND kind = 'ocr'", asset);
    return {reply.at("result").at("status").get<std::string>(), texts.value_or("")};
  }

  testing::TempDir dir_;
  // Built from dir_, which therefore has to be declared before it.
  std::string data_ = dir_.file("data");
};

TEST_F(OcrEngine, PictureTextAnywhereIsReadByTheRealModels) {
  fs::create_directories(dir_.file("media"));
  // Each picture differs a little from the others, so none is taken for a copy of another.
  auto picture = [&](const std::string& name, double centre_y) {
    testing::make_text_picture(dir_.file("media/" + name), 1280, 720, {{"ORVIX 2024", centre_y, 80}});
    return dir_.file("media/" + name);
  };
  const std::vector<std::pair<std::string, std::string>> models = {
      {"ORVIX_OCR_ONNX", fx::real_model_folder(dir_.file("models"), false)}};
  // The band settings of video frames do not narrow what is read of a picture.
  auto narrow = models, off = models;
  narrow.emplace_back("ORVIX_OCR_ROI_FRAC", "0.1");
  off.emplace_back("ORVIX_OCR_ORT", "off");
  // A picture with text ends as "ocr_ready". With ORVIX_OCR_ORT off it stays "probed" and gets no
  // segment.
  const std::pair<std::string, std::string> read{"ocr_ready", "ORVIX2024"}, unread{"probed", ""};
  // At this size the recogniser does not always keep the gap between the two words.
  auto squeezed = [](std::pair<std::string, std::string> outcome) {
    std::erase(outcome.second, ' ');
    return outcome;
  };
  EXPECT_EQ(squeezed(analyse(picture("bottom.jpg", 0.85), models)), read);
  EXPECT_EQ(squeezed(analyse(picture("top.jpg", 0.2), models)), read);
  EXPECT_EQ(squeezed(analyse(picture("top-narrow.jpg", 0.21), narrow)), read);
  EXPECT_EQ(analyse(picture("bottom-off.jpg", 0.86), off), unread);
}

// Each word of a picture's text is a word of its own to search: a gap between
// two words lost in reading would hide both from a search for either. Words
// and digit groups in several faces, capitals among them, are found each as
// written and in lower case.
TEST_F(OcrEngine, EachWordOfAPicturesTextIsFoundBySearch) {
  fs::create_directories(dir_.file("media"));
  struct Case {
    const char* file;
    int width, height;
    fx::Caption caption;
    std::vector<const char*> words;
  };
  const Case cases[] = {
      {"still.jpg", 960, 540,
       {"Harbour warehouse lease", "dejavu/DejaVuSerifCondensed.ttf", 24, 0.2, "0x141440", "0xF0E8D0"},
       {"Harbour", "warehouse", "lease"}},
      {"bakery.png", 1280, 720, {"BAKERY OPEN DAILY", "dejavu/DejaVuSans-Bold.ttf", 48, 0.3},
       {"BAKERY", "OPEN", "DAILY"}},
      {"festival.jpg", 1280, 720, {"SUMMER MUSIC FESTIVAL", "dejavu/DejaVuSerif-Bold.ttf", 40, 0.8},
       {"SUMMER", "MUSIC", "FESTIVAL"}},
      {"codes.png", 1280, 720, {"Gate 8654 8152", "dejavu/DejaVuSansMono.ttf", 30, 0.5, "black", "white"},
       {"Gate", "8654", "8152"}},
  };
  const std::vector<std::pair<std::string, std::string>> models = {
      {"ORVIX_OCR_ONNX", fx::real_model_folder(dir_.file("models"), false)}};
  // Every picture analysed, then every search in one engine run.
  struct Search {
    std::string file, asset, word, query;
  };
  std::vector<Search> searches;
  std::vector<json> requests;
  for (const auto& c : cases) {
    const auto picture = fx::caption_picture(dir_.file(std::string("media/") + c.file), c.width, c.height, c.caption);
    // The whole caption has to come back with its gaps, unlike in the test above, since the words
    // are indexed from this text. A miss ends the test here, because the searches for it would
    // tell nothing more.
    ASSERT_EQ(analyse(picture, models), (std::pair<std::string, std::string>{"ocr_ready", c.caption.text}));
    // The library keeps full paths, so the row is found by its ending. That is unambiguous because
    // no file name in the cases ends with another one.
    const auto asset = db::open(data_ + "/library.db")
                           .query_text("SELECT id FROM assets WHERE path LIKE '%' || ?1", std::string(c.file))
                           .value_or("");
    for (const char* word : c.words) {
      // Both lists grow together, so replies[i] later answers searches[i]. Four captions of three
      // words in two spellings make 24 requests. For a digit group such as 8654 the two spellings
      // are equal and the query is sent twice.
      for (const auto& query : {std::string(word), util::to_lower_ascii(word)}) {
        searches.push_back({c.file, asset, word, query});
        requests.push_back({{"method", "search.query"}, {"params", {{"query", query}}}});
      }
    }
  }
  const auto replies = run_all(requests, models);
  for (std::size_t i = 0; i < searches.size(); ++i) {
    const auto& s = searches[i];
    const auto reply = json::parse(replies[i]);
    const auto& items = reply.at("result").at("items");
    // A hit has to come from this picture, not from another caption. The snippet must show the
    // word as written even when the query was in lower case. The segment is stored with kind 'ocr'
    // but is reported by the search as "transcript".
    const bool found = std::any_of(items.begin(), items.end(), [&](const json& hit) {
      return hit.at("assetId") == s.asset && hit.at("kind") == "transcript" &&
             hit.at("snippet").get<std::string>().find(s.word) != std::string::npos;
    });
    EXPECT_TRUE(found) << s.file << ": " << s.query << ": " << reply.dump();
  }
}

}  // namespace ocr_test
}  // namespace orvix
