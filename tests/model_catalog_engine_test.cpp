// The embedded catalog through the engine binary: the pack report, the GPU
// pack in the self check, and a real install over the loopback server.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <thread>

#include "engine_client.hpp"
#include "range_server.hpp"
#include "support.hpp"
#include "util.hpp"

namespace orvix {
namespace model_catalog_engine_test {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::StdioEngine;
using testing::TempDir;

// Passed to each engine started here, so the tests don't depend on what the shell running them has
// set for these two variables.
const testing::EnvList kEnv = {{"ORVIX_HF_ENDPOINT", ""}, {"HF_ENDPOINT", ""}};

// The replies are compared with fixed ids, sizes and file counts, so a change to the embedded
// catalog must be made here as well. The GPU pack has no row: it is looked up in the self check
// instead.
TEST(ModelCatalogEngine, FreshDataDirectoryListsSixPacksAndNoGpuPack) {
  TempDir data;
  StdioEngine engine(data.path(), kEnv);
  const json catalog = engine.call("models.catalog");
  ASSERT_TRUE(catalog.contains("packs")) << catalog.dump();
  struct Row {
    std::string id;
    std::uint64_t total;
    int files;
  };
  // The order counts, since rows are compared by index. The install test below relies on it too:
  // it reads packs[0] as asr-onnx and packs[1] as vision-core.
  const std::vector<Row> expected = {{"asr-onnx", 1'130'486'842, 9},          {"vision-core", 646'955'299, 13},
                                     {"llm-qwen3.5-2b", 1'949'063'104, 2},    {"embed-qwen3-vl-2b", 1'552'464'672, 2},
                                     {"embed-qwen3-0.6b", 639'150'592, 1},    {"llm-qwen3.5-2b-q8", 2'680'240'064, 2}};
  // ASSERT rather than EXPECT, because the loop below indexes the reply by the expected rows.
  ASSERT_EQ(catalog["packs"].size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const json& pack = catalog["packs"][i];
    SCOPED_TRACE(expected[i].id);
    EXPECT_EQ(pack["id"], expected[i].id);
    EXPECT_EQ(pack["totalBytes"], expected[i].total);
    EXPECT_EQ(pack["files"], expected[i].files);
    EXPECT_EQ(pack["install"], nullptr);
    EXPECT_EQ(pack["installed"], false);
    EXPECT_EQ(pack["bytesPresent"], 0);
  }
  EXPECT_EQ(catalog["endpoint"], "models.orvix.app / huggingface.co / hf-mirror.com");

  const json check = engine.call("engine.selfCheck");
  EXPECT_EQ(check["gpuPack"],
            (json{{"id", "gpu-cuda-llama"}, {"available", false}, {"installed", false}, {"recommended", false}}));
  EXPECT_EQ(engine.finish(), 0);
}

// Where the loopback server serves the vision pack's detector from.
constexpr const char* kServedDetector = "SWHL/RapidOCR/resolve/main/PP-OCRv4/ch_PP-OCRv4_det_infer.onnx";

// Every file of the vision pack but the detector and the dictionary it
// carries, as sparse files of their sizes in the data directory.
void lay_down_vision_pack_but_the_detector(const TempDir& data) {
  // These 11 files add up to 642,183,532 bytes. The detector (4,745,517) and the dictionary
  // (26,250) bring that to 646,955,299 and 13 files, the totals the first test expects for
  // vision-core. A changed size here breaks the bytesPresent check after the install.
  const std::vector<std::pair<std::string, std::uint64_t>> present = {
      {"face/yunet/face_detection_yunet_2023mar.onnx", 232'589},
      {"face/auraface/glintr100.onnx", 260'694'151},
      {"ocr/ppocr-lite/rec.onnx", 10'857'958},
      {"ocr/ppocr-lite/latin_rec.onnx", 8'042'023},
      {"ocr/ppocr-lite/latin_keys.txt", 2'616},
      {"transnet/transnetv2.onnx", 31'250'929},
      {"punct/ct-transformer-zh-en/model.onnx", 294'372'519},
      {"punct/ct-transformer-zh-en/tokens.json", 4'207'480},
      {"punct/ct-transformer-zh-en/config.yaml", 810},
      {"diarize/pyannote-pack/segmentation.onnx", 5'986'908},
      {"diarize/wespeaker/embedding.onnx", 26'535'549},
  };
  for (const auto& [path, size] : present) testing::write_sparse(data.file("models/" + path), size);
}

// Walks one pack from a refused install through a real one to a repeated one, then tries requests
// that must start nothing. The steps share one engine and data directory, so their order matters.
TEST(ModelCatalogEngine, VisionPackInstallsTheDetectorAndTheCarriedDictionary) {
  // Declared before the server and the engine, so that both are gone before the directories are
  // removed.
  TempDir data, served;
  const std::string detector = testing::runtime_path("ocr-det");
  fs::create_directories(fs::path(served.file(kServedDetector)).parent_path());
  // Only the detector is put on the server. The dictionary therefore has to come from the engine
  // itself.
  fs::copy_file(detector, served.file(kServedDetector));
  testing::RangeServer server(served.path());
  lay_down_vision_pack_but_the_detector(data);

  StdioEngine engine(data.path(), kEnv);
  // Without allowNetwork the request is refused and starts no install, so the same pack can be
  // requested again right after.
  EXPECT_EQ(engine.call("models.installPack", {{"id", "vision-core"}}),
            (json{{"error", "network is locked (Fully offline mode): import an offline pack instead, or allow the download"}}));
  const std::string endpoint = server.base() + "/ok";
  // The endpoint goes in with a trailing slash and must come back without it.
  EXPECT_EQ(engine.call("models.installPack", {{"id", "vision-core"}, {"allowNetwork", true}, {"endpoint", endpoint + "/"}}),
            (json{{"started", true}, {"endpoint", endpoint}}));

  json pack;
  // Polls for at least 60 s. A null install counts as not finished yet; on a time-out the last
  // reply falls through to the checks below, which then show the state it was stuck in.
  for (int i = 0; i < 600; ++i) {
    pack = engine.call("models.catalog")["packs"][1];
    if (pack["install"].is_object() && pack["install"]["state"] != "running") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(pack["install"], (json{{"state", "done"}, {"message", "installed"}, {"current", nullptr}}));
  EXPECT_EQ(pack["installed"], true);
  EXPECT_EQ(pack["bytesPresent"], 646'955'299);
  const std::string ocr = data.file("models/ocr/ppocr-lite/");
  EXPECT_EQ(testing::read_text(ocr + "det.onnx"), testing::read_text(detector));
  const std::string keys = testing::read_text(ocr + "ppocr_keys_v1.txt");
  EXPECT_EQ(keys.size(), 26'250u);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), '\n'), 6'623);
  // A finished install must leave no partial download anywhere under models.
  for (const auto& entry : fs::recursive_directory_iterator(data.file("models"))) {
    EXPECT_EQ(entry.path().string().find(".part"), std::string::npos) << entry.path();
  }

  // A pack already installed is answered as such before the network permission or the endpoint is
  // looked at, so even a file: address gives no error.
  EXPECT_EQ(engine.call("models.installPack", {{"id", "vision-core"}, {"endpoint", "file:///etc"}}),
            (json{{"started", false}, {"installed", true}}));
  // This pack is not installed, so here the endpoint is checked. The refusal must come before an
  // install is recorded, which the null state below confirms.
  EXPECT_EQ(engine.call("models.installPack", {{"id", "asr-onnx"}, {"allowNetwork", true}, {"endpoint", "-o/tmp/x"}}),
            (json{{"error", "endpoint must be an http:// or https:// address"}}));
  EXPECT_EQ(engine.call("models.catalog")["packs"][0]["install"], nullptr);
  EXPECT_EQ(engine.call("models.cancelInstall", {{"id", "asr-onnx"}}), (json{{"cancelled", false}}));
  // One unknown id fails the whole request, even beside a known one.
  EXPECT_EQ(engine.call("models.installQueue", {{"ids", {"asr-onnx", "nope"}}, {"allowNetwork", true}}),
            (json{{"error", "unknown model pack: nope"}}));
  EXPECT_EQ(engine.finish(), 0);
}

// The processes whose parent is `parent` and whose command line holds `word`.
std::vector<pid_t> children_with(pid_t parent, std::string_view word) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = testing::read_text(entry.path() / "stat");
    // The last parenthesis, because a process name may itself hold spaces or parentheses. In "12
    // (a) b) S 34" the parent id starts four characters after it.
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 > stat.size()) continue;
    // "pid (name) state ppid ..."
    const auto ppid = std::strtol(stat.c_str() + close + 4, nullptr, 10);
    if (ppid != parent) continue;
    // The arguments in cmdline are separated by NUL bytes, so a word is found only within a single
    // argument.
    if (testing::read_text(entry.path() / "cmdline").find(word) != std::string::npos)
      found.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return found;
}

// A download's curl ends with the engine that started it: killed while curl
// waits on a server that has stopped sending, the engine leaves no curl
// behind to go on writing its part.
TEST(ModelCatalogEngine, AKilledEnginesDownloadsEndWithIt) {
  TempDir data, served;
  fs::create_directories(fs::path(served.file(kServedDetector)).parent_path());
  // Zeros of the detector's size are enough, as this download never gets to its end.
  testing::write_sparse(served.file(kServedDetector), 4'745'517);
  testing::RangeServer server(served.path());
  lay_down_vision_pack_but_the_detector(data);

  StdioEngine engine(data.path(), kEnv);
  const std::string endpoint = server.base() + "/stall";
  ASSERT_EQ(engine.call("models.installPack", {{"id", "vision-core"}, {"allowNetwork", true}, {"endpoint", endpoint}}),
            (json{{"started", true}, {"endpoint", endpoint}}));
  // A range download (the probe before it asks for one byte and ends).
  std::vector<pid_t> curls;
  // The ids are collected while the engine lives: once it is dead its children get another parent
  // and this search would miss them.
  ASSERT_TRUE(testing::eventually([&] { return !(curls = children_with(engine.pid(), "--speed-limit")).empty(); },
                                  std::chrono::seconds(60)))
      << "no download started";
  // SIGKILL can't be handled, so the curl has to end without any clean-up code of the engine
  // running.
  ASSERT_EQ(::kill(engine.pid(), SIGKILL), 0);
  // The stalled server keeps an orphaned curl waiting for a minute.
  for (pid_t curl : curls) EXPECT_TRUE(testing::process_ends(curl, std::chrono::seconds(20))) << curl;
  EXPECT_EQ(engine.wait(), -SIGKILL);
}

}  // namespace model_catalog_engine_test
}  // namespace orvix
