// A new user's first start: `make run` on an empty data directory places the
// real text-reading and voice-activity models that the set-up fetched where the
// engine finds them, the self-check names them as the active modules, and the
// text of a picture, wherever it sits, is found by search.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "process.hpp"
#include "support.hpp"
#include "vision_fixture.hpp"

namespace orvix {
namespace first_start_test {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::TempDir;

// The models as the set-up fetched them and where the data directory holds them.
const std::pair<const char*, const char*> kPlaced[] = {
    {"ocr-det", "models/ocr/ppocr-lite/det.onnx"},
    {"ocr-rec", "models/ocr/ppocr-lite/rec.onnx"},
    {"ocr-keys", "models/ocr/ppocr-lite/ppocr_keys_v1.txt"},
    {"silero-vad", "models/vad/silero_vad.onnx"},
};

// The environment of a reader's shell, not of the make that runs this suite
// (whose flags would reach the inner make), and no model settings of the
// caller's own.
void as_a_readers_shell(process::Command& make, const std::string& data_dir) {
  make.set_env("ORVIX_DATA_DIR", data_dir);
  for (const char* name : {"MAKEFLAGS", "MAKELEVEL", "MFLAGS", "MAKEOVERRIDES", "ORVIX_OCR", "ORVIX_OCR_ONNX",
                           "ORVIX_OCR_MODEL", "ORVIX_VAD_MODEL", "ORVIX_VAD_SILERO"}) {
    make.unset_env(name);
  }
}

// `make run` with the test build's engine in place of the release build (which
// is not built), talked to over its standard input and output.
class MakeRun {
 public:
  MakeRun(const std::string& data_dir, const std::string& log_file) : child_(spawn(data_dir, log_file)) {}
  ~MakeRun() {
    try {
      child_.communicate({}, testing::kEngineLimit);
    } catch (...) {
      // The child handle still kills and reaps the engine.
    }
  }
  MakeRun(const MakeRun&) = delete;
  MakeRun& operator=(const MakeRun&) = delete;

  json call(const std::string& method, const json& params = json::object()) {
    json request = {{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", method}, {"params", params}};
    child_.write_stdin(request.dump() + "\n");
    auto line = testing::read_line(child_.stdout_fd(), pending_, std::chrono::seconds(120));
    if (!line) throw std::runtime_error("no reply to " + request.dump());
    json reply = json::parse(*line);
    EXPECT_EQ(reply["id"], id_) << reply;
    if (reply.contains("error")) throw std::runtime_error(method + ": " + reply["error"].dump());
    return reply["result"];
  }

 private:
  static process::Child spawn(const std::string& data_dir, const std::string& log_file) {
    process::Command make("make");
    make.args = {"-s", "-C", testing::source_dir(), "run", "RUN_BUILD=", "RUN_ENGINE=" + testing::engine_bin()};
    as_a_readers_shell(make, data_dir);
    make.stdin_mode = process::Stream::pipe;
    make.stderr_file = log_file;
    return process::Child::spawn(make);
  }

  process::Child child_;
  std::string pending_;
  int id_ = 0;
};

json module_row(const json& check, const std::string& id) {
  for (const auto& row : check.at("modelModules")) {
    if (row.at("id") == id) return row;
  }
  return nullptr;
}

TEST(FirstStart, MakeRunPlacesTheRealModelsAndAPicturesTextAnywhereIsFound) {
  TempDir dir;
  const std::string data = dir.file("data");
  MakeRun engine(data, dir.file("engine.log"));

  const json check = engine.call("engine.selfCheck");
  for (const auto& [name, relative] : kPlaced) {
    EXPECT_EQ(testing::read_text(data + "/" + relative), testing::read_text(testing::runtime_path(name))) << relative;
  }
  EXPECT_EQ(check["ocrReady"], true) << check;
  EXPECT_EQ(check["ocrModel"], data + "/models/ocr/ppocr-lite") << check;
  EXPECT_EQ(module_row(check, "ocr.ppocr")["status"], "ready") << check["modelModules"];
  EXPECT_EQ(check["vadMode"], "silero-ort+energy-fallback") << check;
  const json vad = module_row(check, "vad.silero");
  EXPECT_EQ(vad["status"], "ready") << vad;
  EXPECT_EQ(vad["path"], data + "/models/vad/silero_vad.onnx") << vad;

  // Text at the top of a picture, outside the band a video frame is read in.
  const std::string picture = dir.file("poster.png");
  testing::make_text_picture(picture, 1280, 720, {{"LANTERN 4471", 0.12, 72}});
  const json imported = engine.call("library.importPaths", {{"paths", {picture}}});
  const std::string asset = imported.at("imported").at(0).at("id");
  std::string status;
  ASSERT_TRUE(testing::eventually(
      [&] {
        const json tasks = engine.call("tasks.list", {{"limit", 10}});
        for (const auto& task : tasks["items"]) {
          if (task["assetId"] == asset) status = task["status"];
        }
        return status == "completed" || status == "failed";
      },
      testing::kEngineLimit))
      << status;
  ASSERT_EQ(status, "completed");
  const json hits = engine.call("search.query", {{"query", "LANTERN"}});
  bool found = false;
  for (const auto& hit : hits["items"]) found = found || hit["assetId"] == asset;
  EXPECT_TRUE(found) << hits;
}

// `make run` as the README gives it, from the source folder, its build being
// the release build's commands written out and not run ("-n"): what the build
// and the set-up write goes to standard error, and a client reading standard
// output reads the engine's replies from the first line on.
TEST(FirstStart, MakeRunsStandardOutputHoldsOnlyTheEnginesReplies) {
  TempDir dir;
  process::Command make("make");
  make.args = {"run", "RUN_BUILD=-n build-release", "RUN_ENGINE=" + testing::engine_bin()};
  make.cwd = testing::source_dir();
  as_a_readers_shell(make, dir.file("data"));
  make.stdin_mode = process::Stream::pipe;
  make.stderr_file = dir.file("make.log");
  auto child = process::Child::spawn(make);

  child.write_stdin(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                    "\n");
  std::string pending;
  const auto first = testing::read_line(child.stdout_fd(), pending, testing::kEngineLimit);
  ASSERT_TRUE(first) << testing::read_text(dir.file("make.log"));
  const json reply = json::parse(*first, nullptr, false);
  ASSERT_FALSE(reply.is_discarded()) << "not JSON: " << *first;
  EXPECT_EQ(reply["id"], 1) << reply;
  EXPECT_EQ(reply["result"]["ok"], true) << reply;

  const auto out = child.communicate({}, testing::kEngineLimit);
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(pending + out.out, "") << "after the reply";
  const std::string log = testing::read_text(dir.file("make.log"));
  EXPECT_NE(log.find("cmake --build build-release"), std::string::npos) << log;
  EXPECT_NE(log.find("place-models: placed "), std::string::npos) << log;
}

// Plain `make serve` is what the README's set-up line says: the engine serves
// HTTP on a free loopback port and keeps running without a client.
TEST(FirstStart, PlainMakeServeServesHttpAndStaysUp) {
  TempDir dir;
  const std::string data = dir.file("data");
  process::Command make("make");
  make.args = {"serve", "SERVE_BUILD=", "RUN_ENGINE=" + testing::engine_bin()};
  make.cwd = testing::source_dir();
  as_a_readers_shell(make, data);
  make.stderr_file = dir.file("make.log");
  auto child = process::Child::spawn(make);

  std::string pending;
  const auto first = testing::read_line(child.stdout_fd(), pending, testing::kEngineLimit);
  ASSERT_TRUE(first) << testing::read_text(dir.file("make.log"));
  const json ready = json::parse(*first, nullptr, false);
  ASSERT_EQ(ready.value("event", ""), "ready") << *first;
  const json engine = json::parse(testing::read_text(data + "/engine.json"));
  EXPECT_TRUE(engine.value("http", "").starts_with("http://127.0.0.1:")) << engine;
  // The engine was started with the arguments the README names.
  std::string command_line = testing::read_text("/proc/" + std::to_string(ready["pid"].get<int>()) + "/cmdline");
  std::replace(command_line.begin(), command_line.end(), '\0', ' ');
  EXPECT_NE(command_line.find(" serve --http 127.0.0.1:0 --idle-exit 0 "), std::string::npos) << command_line;

  ::kill(ready["pid"].get<int>(), SIGTERM);
  const auto out = child.communicate({}, testing::kEngineLimit);
  EXPECT_FALSE(out.timed_out);
}

TEST(FirstStart, PlacingKeepsWhatIsThereAndASecondRunChangesNothing) {
  TempDir dir;
  const std::string data = dir.file("data");
  const std::string own = data + "/models/ocr/ppocr-lite/rec.onnx";
  fs::create_directories(fs::path(own).parent_path());
  testing::write_text(own, "the user's own recogniser");
  // A link left dangling by a removed cache is the user's too.
  fs::create_directories(data + "/models/vad");
  fs::create_symlink(dir.file("gone.onnx"), data + "/models/vad/silero_vad.onnx");

  auto place = [&] {
    process::Command script("/bin/bash");
    script.args = {std::string(testing::source_dir()) + "/scripts/place-models.sh", data};
    auto out = process::run(script, {}, std::chrono::seconds(120));
    EXPECT_TRUE(out.success()) << out.err;
    return out.err;
  };
  const std::string first = place();
  EXPECT_EQ(testing::read_text(own), "the user's own recogniser");
  EXPECT_TRUE(fs::is_symlink(data + "/models/vad/silero_vad.onnx"));
  EXPECT_EQ(testing::read_text(data + "/models/ocr/ppocr-lite/det.onnx"),
            testing::read_text(testing::runtime_path("ocr-det")));
  EXPECT_NE(first.find("placed " + data + "/models/ocr/ppocr-lite/ppocr_keys_v1.txt"), std::string::npos) << first;
  EXPECT_EQ(first.find("rec.onnx"), std::string::npos) << first;

  const auto stamp = fs::last_write_time(data + "/models/ocr/ppocr-lite/det.onnx");
  EXPECT_EQ(place(), "");
  EXPECT_EQ(fs::last_write_time(data + "/models/ocr/ppocr-lite/det.onnx"), stamp);
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(data)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"det.onnx", "models", "ocr", "ppocr-lite", "ppocr_keys_v1.txt",
                                             "rec.onnx", "silero_vad.onnx", "vad"}));
}

}  // namespace first_start_test
}  // namespace orvix
