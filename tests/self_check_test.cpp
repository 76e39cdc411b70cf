// The engine's self check as a client reads it: the real engine over its
// standard streams, with its settings in the environment, real tools and
// models where the check looks for them, and the library changed under it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "db/open.hpp"
#include "engine_client.hpp"
#include "support.hpp"
#include "tasks/self_check.hpp"
#include "util.hpp"
#include "vision_fixture.hpp"

namespace orvix {
namespace self_check_test {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::EnvList;
using testing::TempDir;

// Compared for equality with the keys of a real reply, so a key added to or removed from the
// report has to be changed here as well.
const std::set<std::string> kKeys = {
    "ok", "engine", "version", "dataDir", "migrationCount", "assetCount", "peopleCount", "peopleDemo", "ffprobe",
    "ffmpeg", "asrProvider", "asrRoute", "sensevoiceConfigured", "sensevoiceBin", "sensevoiceModel", "whisperBin",
    "whisperModel", "asrComputeUnit", "whisperGpuEnabled", "whisperGpuLayers", "whisperCudaBundled",
    "whisperDriverReady", "whisperBackendDetail", "asrReady", "asrOnnx", "asrActiveRoute", "ggufInferenceReady",
    "answerModelReady", "llamaBin", "ggufModel", "ggufStatus", "embedDbPath", "embedMetaTotal", "embedMetaPending",
    "embedMetaIndexed", "tasksQueued", "tasksRunning", "asrEnabled", "asrFallbackWhisper", "vadMode", "modelBudget",
    "llmOffload", "ortEp", "gpu", "embedFailures", "gpuPack", "vadReady", "vadSileroReady", "ocrReady", "ocrModel",
    "siglipDemo", "siglipModel", "diarizeEnabled", "diarizeOnnxPath", "diarizeEmbedOnnxPath",
    "diarizeOnnxConfigured", "faceDemo", "yunetModel", "pipelineWorker", "modelModules", "manifestModules",
    "maxConcurrentHeavy", "heavyActive", "lanes", "packBindingsPath", "packEnvApplied"};

// Settings that would let the machine's own ONNX Runtime, tools or models
// leak into a check that wants them absent.
EnvList isolated(EnvList extra = {}) {
  EnvList env = {{"ORVIX_PIPELINE_WORKER", "off"}, {"ORT_DYLIB_PATH", ""},       {"ORVIX_ORT_DYLIB", ""},
                 {"ORVIX_PYTHON", "/nonexistent/python3"}, {"ORVIX_WHISPER_BIN", "/nonexistent/whisper-cli"},
                 {"ORVIX_LLAMA_BIN", "/nonexistent/llama-cli"}};
  for (auto& setting : extra) {
    // The default goes before the test's value is added, so a name is not passed twice with two
    // values. If `extra` repeats a name, its last value stays.
    std::erase_if(env, [&](const auto& entry) { return entry.first == setting.first; });
    env.push_back(std::move(setting));
  }
  return env;
}

class SelfCheck : public ::testing::Test {
 protected:
  // The report of an engine started with `env` (and, when given, a wrapper
  // such as taskset in front of it).
  json check(const EnvList& env, std::vector<std::string> wrapper = {}) {
    // Each call starts a new engine on the same data directory, so files and library rows left by
    // an earlier check are still there for the next.
    testing::StdioEngine engine(dir.path(), env, std::move(wrapper));
    auto reply = engine.call("engine.selfCheck");
    // A check passes only if the engine also ends with exit code 0 once its reply has been read.
    EXPECT_EQ(engine.finish(), 0);
    return reply;
  }
  // One byte is enough for checks that look for a file without loading it.
  void touch(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    testing::write_text(path, "x");
  }

  TempDir dir;
};

TEST_F(SelfCheck, KeysFixedValuesAndByteOrder) {
  testing::StdioEngine engine(dir.path(), isolated());
  // The text of the reply is kept beside the parsed value, because the order of the keys can be
  // seen only there.
  auto line = engine.reply_line("engine.selfCheck");
  auto reply = json::parse(line)["result"];

  std::set<std::string> keys;
  for (const auto& [key, value] : reply.items()) keys.insert(key);
  EXPECT_EQ(keys, kKeys);

  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["engine"], "orvix-engine");
  EXPECT_EQ(reply["version"], "0.1.0");
  EXPECT_EQ(reply["dataDir"], dir.path());
  EXPECT_GT(reply["migrationCount"].get<std::int64_t>(), 0);
  EXPECT_EQ(reply["assetCount"], 0);
  EXPECT_EQ(reply["asrProvider"], "router(whisper.cpp|sensevoice)");
  EXPECT_EQ(reply["asrRoute"], "auto");
  // The setting is reported as text, not as a boolean.
  EXPECT_EQ(reply["asrFallbackWhisper"], "1");
  EXPECT_EQ(reply["asrEnabled"], true);
  EXPECT_EQ(reply["asrReady"], false);
  EXPECT_EQ(reply["asrOnnx"], (json{{"paraformerZh", false}, {"parakeetEn", false}, {"ready", false},
                                    {"sensevoice", false}}));
  EXPECT_EQ(reply["asrActiveRoute"], "WhisperCpp");  // "probe.wav" by its name
  EXPECT_EQ(reply["whisperBin"], nullptr);
  EXPECT_EQ(reply["whisperModel"], nullptr);
  EXPECT_EQ(reply["asrComputeUnit"], "MISSING");  // no whisper.cpp program here
  EXPECT_EQ(reply["llamaBin"], nullptr);
  EXPECT_EQ(reply["ggufInferenceReady"], false);
  EXPECT_EQ(reply["ggufModel"], nullptr);
  EXPECT_EQ(reply["ggufStatus"], "demo");
  // True although this run places no voice-activity model; the state of the Silero model has its
  // own key, vadSileroReady.
  EXPECT_EQ(reply["vadReady"], true);
  // Expected true although `isolated()` sets ORVIX_PIPELINE_WORKER to off, so this value must not
  // be read as the state of that setting.
  EXPECT_EQ(reply["pipelineWorker"], true);
  EXPECT_EQ(reply["ocrReady"], false);
  EXPECT_EQ(reply["ocrModel"], nullptr);
  EXPECT_EQ(reply["siglipModel"], nullptr);
  EXPECT_EQ(reply["yunetModel"], nullptr);
  EXPECT_EQ(reply["diarizeOnnxPath"], nullptr);
  EXPECT_EQ(reply["diarizeOnnxConfigured"], false);
  EXPECT_EQ(reply["tasksQueued"], 0);
  EXPECT_EQ(reply["embedDbPath"], dir.file("vectors.db"));
  EXPECT_EQ(reply["packBindingsPath"], dir.file("config/model-bindings.json"));
  EXPECT_EQ(reply["packEnvApplied"], 0);
  EXPECT_EQ(reply["gpuPack"], (json{{"available", false}, {"id", "gpu-cuda-llama"}, {"installed", false},
                                    {"recommended", false}}));
  EXPECT_EQ(reply["manifestModules"], (json{{"modules", json::array()}, {"ok", true}, {"packCount", 0}}));
  EXPECT_EQ(reply["maxConcurrentHeavy"], 1);
  EXPECT_EQ(reply["heavyActive"], 0);
  // The paths of the tools differ between machines, so the type is all that can be checked. The
  // same holds for the hardware reports below.
  EXPECT_TRUE(reply["ffmpeg"].is_string()) << reply["ffmpeg"];
  EXPECT_TRUE(reply["ffprobe"].is_string()) << reply["ffprobe"];
  EXPECT_TRUE(reply["modelBudget"].is_object());
  EXPECT_TRUE(reply["gpu"].is_object());
  EXPECT_TRUE(reply["ortEp"].is_object());

  ASSERT_EQ(reply["modelModules"].size(), 13U);
  std::vector<std::string> module_ids;
  for (const auto& row : reply["modelModules"]) module_ids.push_back(row["id"]);
  // The order of the rows counts too: another test reads row 0 as "asr.whisper".
  EXPECT_EQ(module_ids, (std::vector<std::string>{"asr.whisper", "asr.sensevoice", "asr.punct", "vad.silero",
                                                  "ocr.ppocr", "vision.siglip", "diarize.pyannote",
                                                  "diarize.wespeaker", "face.yunet", "face.sface",
                                                  "shots.transnet", "llm.qwen3", "runtime.heavyGate"}));

  std::set<std::string> lane_keys;
  for (const auto& [key, value] : reply["lanes"].items()) lane_keys.insert(key);
  EXPECT_EQ(lane_keys, (std::set<std::string>{"enabled", "ingestActive", "postPending", "threads"}));
  EXPECT_EQ(reply["lanes"]["enabled"], true);
  EXPECT_EQ(reply["lanes"]["postPending"], 0);

  // Every object of the reply has its keys in byte order on the wire.
  std::function<void(const nlohmann::ordered_json&)> sorted = [&](const nlohmann::ordered_json& value) {
    // `ordered_json` keeps the members in the order in which they were written, which is what
    // makes this check possible.
    if (value.is_object()) {
      // A new variable for each object, so nested objects are compared within themselves and not
      // with the keys around them.
      std::string last;
      for (const auto& [key, member] : value.items()) {
        EXPECT_LT(last, key) << value.dump().substr(0, 200);
        last = key;
        sorted(member);
      }
    } else if (value.is_array()) {
      for (const auto& member : value) sorted(member);
    }
  };
  // The line is parsed a second time because `reply` is a plain `json`, which has already sorted
  // its keys and would pass in any case.
  sorted(nlohmann::ordered_json::parse(line)["result"]);

  // A second call on the idle engine gives the same report, but for the
  // reports that other threads keep.
  auto again = engine.call("engine.selfCheck");
  for (auto* report : {&again, &reply}) {
    // Removed from both reports, since these values may change between two calls; what is left
    // must be equal.
    for (const char* moving : {"gpu", "modelBudget", "llmOffload", "ortEp"}) report->erase(moving);
  }
  EXPECT_EQ(again, reply);
  EXPECT_EQ(engine.finish(), 0);
}

TEST_F(SelfCheck, LaneThreadsFollowTheCpusTheEngineMayUse) {
  // taskset binds the engine to one CPU, so the split has to follow the CPUs the process may use
  // and not those of the machine.
  EXPECT_EQ(check(isolated(), {"taskset", "-c", "0"})["lanes"]["threads"], json::array({1, 1}));
  // On a smaller machine the test is reported as skipped, but the one-CPU check above has already
  // run.
  if (util::cpu_count() < 6) GTEST_SKIP() << "six CPUs are needed for the second split";
  EXPECT_EQ(check(isolated(), {"taskset", "-c", "0-5"})["lanes"]["threads"], json::array({2, 2}));
}

TEST(SelfCheckLanes, ThreadSplitByProcessorCount) {
  // The second lane gets its second thread at 6 processors and its third at 16, while the first
  // lane grows from 5 on. No listed case gives a lane less than one thread, not even a count of 0.
  std::vector<std::pair<unsigned, std::pair<unsigned, unsigned>>> cases = {
      {1, {1, 1}}, {2, {1, 1}}, {4, {1, 1}},  {5, {2, 1}},  {6, {2, 2}},
      {8, {3, 2}}, {10, {5, 2}}, {12, {6, 2}}, {16, {8, 3}}, {0, {1, 1}},
  };
  for (const auto& [processors, split] : cases) {
    EXPECT_EQ(tasks::lane_threads_json(processors), json::array({split.first, split.second})) << processors;
  }
}

// One report per case, each from an engine started with the case's settings;
// `want` holds the members the report must have.
struct SettingCase {
  const char* name;
  EnvList env;
  // Only the members named here are compared. Each is compared as a whole, so a nested object must
  // be given complete.
  json want;
};

class SelfCheckSettings : public SelfCheck {
 protected:
  // The reports, in case order.
  std::vector<json> run(const std::vector<SettingCase>& cases) {
    std::vector<json> reports;
    for (const auto& c : cases) {
      // Settings travel in the environment of the process, so each case needs its own engine. The
      // data directory is shared by all cases of a test.
      reports.push_back(check(isolated(c.env)));
      for (const auto& [key, value] : c.want.items()) {
        EXPECT_EQ(reports.back()[key], value) << c.name << ": " << key;
      }
    }
    return reports;
  }
  // The real ONNX Runtime library and Silero model: the check only looks
  // for them.
  const std::string ort = testing::runtime_path("ort-lib");
  const std::string silero = testing::runtime_path("silero-vad");
};

TEST_F(SelfCheckSettings, SpeechRecognitionAndVoiceActivity) {
  const std::string asr_models = dir.file("asr-models");
  // Placeholder files are enough for the sensevoice entry to be reported as present; no case here
  // transcribes anything.
  touch(asr_models + "/sensevoice/model.int8.onnx");
  touch(asr_models + "/sensevoice/tokens.txt");
  // Counts by its presence: the last case expects vadSileroReady although `isolated()` points
  // ORVIX_PYTHON at a path under /nonexistent.
  const std::string script = dir.file("vad_silero.py");
  touch(script);
  // With recognition off, asrReady is false while asrOnnx still describes the files found. Models
  // without a runtime are listed but not ready, and the route falls to WhisperCpp. A route named
  // in the settings is reported as written, spaces and capitals included, and is followed even
  // when its models are absent. For voice activity, vadMode names the method chosen and
  // vadSileroReady tells whether Silero could be used, so "energy" and true can stand together.
  run({
      {"asr off, on-device models present",
       {{"ORVIX_ASR", "off"}, {"ORVIX_ASR_ONNX_DIR", asr_models}, {"ORT_DYLIB_PATH", ort}},
       {{"asrEnabled", false},
        {"asrReady", false},
        {"sensevoiceConfigured", false},
        {"asrOnnx", {{"paraformerZh", false}, {"parakeetEn", false}, {"ready", true}, {"sensevoice", true}}},
        {"asrActiveRoute", "Onnx"}}},
      {"on-device route ready",
       {{"ORVIX_ASR_ONNX_DIR", asr_models}, {"ORT_DYLIB_PATH", ort}},
       {{"asrEnabled", true}, {"asrReady", true}, {"asrActiveRoute", "Onnx"}}},
      {"models without a runtime",
       {{"ORVIX_ASR_ONNX_DIR", asr_models}},
       {{"asrReady", false},
        {"asrOnnx", {{"paraformerZh", false}, {"parakeetEn", false}, {"ready", false}, {"sensevoice", true}}},
        {"asrActiveRoute", "WhisperCpp"}}},
      {"route untrimmed",
       {{"ORVIX_ASR_ROUTE", " Whisper "}, {"ORVIX_ASR_ONNX_DIR", asr_models}, {"ORT_DYLIB_PATH", ort}},
       {{"asrRoute", " Whisper "}, {"asrActiveRoute", "WhisperCpp"}}},
      {"route named",
       {{"ORVIX_ASR_ROUTE", "ZH"}, {"ORVIX_ASR_FALLBACK_WHISPER", "no"}},
       {{"asrRoute", "ZH"}, {"asrActiveRoute", "SenseVoice"}, {"asrFallbackWhisper", "no"}}},
      {"onnx route without models", {{"ORVIX_ASR_ROUTE", "onnx"}}, {{"asrActiveRoute", "Onnx"}}},
      {"silero switched off",
       {{"ORVIX_VAD_SILERO", "off"}, {"ORVIX_VAD_MODEL", silero}, {"ORT_DYLIB_PATH", ort}},
       {{"vadMode", "energy"}, {"vadSileroReady", true}}},
      {"silero in process",
       {{"ORVIX_VAD_MODEL", silero}, {"ORT_DYLIB_PATH", ort}},
       {{"vadMode", "silero-ort+energy-fallback"}, {"vadSileroReady", true}}},
      {"silero without a runtime",
       {{"ORVIX_VAD_MODEL", silero}},
       {{"vadMode", "silero+energy-fallback"}, {"vadSileroReady", false}}},
      {"silero script only",
       {{"ORVIX_VAD_SILERO_SCRIPT", script}},
       {{"vadMode", "silero+energy-fallback"}, {"vadSileroReady", true}}},
  });
}

TEST_F(SelfCheckSettings, ToolsOcrDemosAndSwitches) {
  const std::string ocr_file = dir.file("ocr/det-model.onnx");
  touch(ocr_file);
  const std::string rec_only = dir.file("ocr-rec");
  touch(rec_only + "/rec.onnx");
  const std::string with_keys = dir.file("ocr-rec-keys");
  touch(with_keys + "/rec.onnx");
  // A real key list, because the test compares this folder with one that holds rec.onnx alone.
  fs::copy_file(testing::runtime_path("ocr-keys"), with_keys + "/ppocr_keys_v1.txt");
  const std::string empty_folder = dir.file("ocr-empty");
  fs::create_directories(empty_folder);
  // A single OCR model file is ready once there is a runtime, but a folder with rec.onnx needs its
  // key list too. ocrModel names the configured path even when OCR is not ready. Spelling matters
  // in the switches: "off" for ORVIX_OCR leaves the model ready, "1 " with a trailing space does
  // not turn a demo on, and "FALSE" does turn the lanes off. Model paths are reported as set,
  // leading space included.
  auto reports = run({
      // A setting naming nothing is no tool, whatever the search path holds.
      {"no ffmpeg", {{"ORVIX_FFMPEG", "/nonexistent"}, {"ORVIX_FFPROBE", "/usr/bin/ffprobe"}}, {{"ffmpeg", nullptr}}},
      {"no ffprobe", {{"ORVIX_FFPROBE", "/nonexistent"}}, {{"ffprobe", nullptr}}},
      {"no tools on the search path", {{"PATH", dir.file("empty")}}, {{"ffmpeg", nullptr}, {"ffprobe", nullptr}}},
      {"ocr switched off",
       {{"ORVIX_OCR", "0"}, {"ORVIX_OCR_ONNX", ocr_file}},
       {{"ocrReady", false}, {"ocrModel", ocr_file}}},
      {"ocr model file",
       {{"ORVIX_OCR", "off"}, {"ORVIX_OCR_ONNX", ocr_file}, {"ORT_DYLIB_PATH", ort}},
       {{"ocrReady", true}}},
      // Without a key list nothing the recogniser reads can be named.
      {"ocr folder with rec.onnx alone",
       {{"ORVIX_OCR_MODEL", rec_only}, {"ORT_DYLIB_PATH", ort}},
       {{"ocrReady", false}, {"ocrModel", rec_only}}},
      {"ocr folder with rec.onnx and its keys",
       {{"ORVIX_OCR_MODEL", with_keys}, {"ORT_DYLIB_PATH", ort}},
       {{"ocrReady", true}, {"ocrModel", with_keys}}},
      {"ocr model without a runtime", {{"ORVIX_OCR_ONNX", ocr_file}}, {{"ocrReady", false}}},
      {"ocr folder without models", {{"ORVIX_OCR_MODEL", empty_folder}}, {{"ocrReady", false}}},
      {"ocr model missing", {{"ORVIX_OCR_ONNX", dir.file("nothing.onnx")}}, {{"ocrReady", false}}},
      {"demo switches",
       {{"ORVIX_PEOPLE_DEMO", "1"}, {"ORVIX_SIGLIP_DEMO", "1 "}, {"ORVIX_FACE_DEMO", "1"},
        {"ORVIX_SIGLIP_MODEL", " /m/siglip.onnx"}, {"ORVIX_YUNET_MODEL", "/m/yunet.onnx"}},
       {{"peopleDemo", true},
        {"siglipDemo", false},
        {"faceDemo", true},
        {"siglipModel", " /m/siglip.onnx"},
        {"yunetModel", "/m/yunet.onnx"}}},
      {"switches off",
       {{"ORVIX_LANES", "FALSE"}, {"ORVIX_DIARIZE", "no"}, {"ORVIX_MAX_CONCURRENT_HEAVY", "3"}},
       {{"diarizeEnabled", false}, {"maxConcurrentHeavy", 3}}},
  });
  // The first case takes away ffmpeg alone, so ffprobe must still be found: the two tools are
  // looked up separately.
  EXPECT_TRUE(reports.front()["ffprobe"].is_string()) << reports.front()["ffprobe"];
  // Checked here and not in `want`, which would need the whole "lanes" object with its
  // machine-dependent thread counts.
  EXPECT_EQ(reports.back()["lanes"]["enabled"], false);
}

TEST_F(SelfCheck, RealRecognisersAndLanguageModel) {
  std::string whisper_cli, whisper_model, llama_cli, gguf;
  // `runtime_path` may throw when a file is not at hand; the test is then skipped with that
  // message and does not fail.
  try {
    whisper_cli = testing::runtime_path("whisper-cli");
    whisper_model = testing::runtime_path("tiny-whisper");
    llama_cli = testing::runtime_path("llama-cli");
    gguf = testing::runtime_path("tiny-gguf");
  } catch (const std::exception& e) {
    GTEST_SKIP() << e.what();
  }
  auto report = check(isolated({{"ORVIX_WHISPER_BIN", whisper_cli},
                                {"ORVIX_WHISPER_MODEL", whisper_model},
                                {"ORVIX_LLAMA_BIN", llama_cli},
                                {"ORVIX_GGUF_MODEL", gguf}}));
  EXPECT_EQ(report["whisperBin"], whisper_cli);
  EXPECT_EQ(report["whisperModel"], whisper_model);
  EXPECT_EQ(report["asrReady"], true);
  EXPECT_EQ(report["llamaBin"], llama_cli);
  EXPECT_EQ(report["ggufModel"], gguf);
  EXPECT_EQ(report["ggufStatus"], "ready");
  EXPECT_EQ(report["ggufInferenceReady"], true);
  EXPECT_EQ(report["answerModelReady"], true);
  // Row 0 is "asr.whisper", as the test of the module order fixes it.
  EXPECT_EQ(report["modelModules"][0]["status"], "ready");

  auto switched_off = check(isolated({{"ORVIX_WHISPER_BIN", whisper_cli},
                                      {"ORVIX_WHISPER_MODEL", whisper_model},
                                      {"ORVIX_ASR", "0"}}));
  // Switching recognition off does not hide the program that was found; only the readiness
  // changes.
  EXPECT_EQ(switched_off["whisperBin"], whisper_cli);
  EXPECT_EQ(switched_off["asrReady"], false);
}

TEST_F(SelfCheck, LibraryCountsAndMissingTables) {
  testing::StdioEngine engine(dir.path(), isolated());
  // The first call makes sure that the engine has created the library and its tables before the
  // test opens the file itself.
  auto first = engine.call("engine.selfCheck");
  ASSERT_EQ(first["ok"], true) << first;
  {
    // The inner block closes this connection before the engine is asked again.
    auto conn = db::open(dir.file("library.db"));
    // One asset, two people, two queued tasks and one running task, with the numbers chosen so
    // that a mix-up of queued and running would show. The counts rely on these rows staying as
    // inserted.
    conn.exec(
        "INSERT INTO assets (id, path, file_name, ext, size_bytes, kind, status, imported_at, updated_at) VALUES "
        "('a', '/m/a.mp4', 'a.mp4', 'mp4', 1, 'video', 'indexed', 'now', 'now');"
        "INSERT INTO people (id, display_name, created_at) VALUES ('p1', 'Ann', 'now'), ('p2', 'Bo', 'now');"
        "INSERT INTO tasks (id, kind, status, progress, asset_id, created_at, updated_at) VALUES "
        "('q1', 'analyze', 'queued', 0, 'a', 'now', 'now'), ('q2', 'analyze', 'queued', 0, 'a', 'now', 'now'),"
        "('r1', 'analyze', 'running', 0, 'a', 'now', 'now');");
  }
  // The same engine must see rows that another connection wrote, so the counts cannot be values
  // remembered from the first call.
  auto counted = engine.call("engine.selfCheck");
  EXPECT_EQ(counted["assetCount"], 1);
  EXPECT_EQ(counted["peopleCount"], 2);
  EXPECT_EQ(counted["tasksQueued"], 2);
  EXPECT_EQ(counted["tasksRunning"], 1);

  db::open(dir.file("library.db")).exec("DROP TABLE people");
  auto without_people = engine.call("engine.selfCheck");
  EXPECT_EQ(without_people["ok"], true) << without_people;
  // A missing people table counts as 0 and leaves the report ok, whereas a missing
  // schema_migrations or assets table fails the whole call.
  EXPECT_EQ(without_people["peopleCount"], 0);
  EXPECT_EQ(without_people["assetCount"], 1);

  db::open(dir.file("library.db")).exec("DROP TABLE schema_migrations");
  // The raw line is read because `call()` hands back an error as its message alone, and the code
  // is checked here too.
  auto failed = json::parse(engine.reply_line("engine.selfCheck"));
  EXPECT_FALSE(failed.contains("result")) << failed;
  EXPECT_EQ(failed["error"]["code"], -32000);
  EXPECT_NE(failed["error"]["message"].get<std::string>().find("no such table: schema_migrations"),
            std::string::npos)
      << failed;
  // The failed check is an ordinary error reply; the engine goes on and still ends normally.
  EXPECT_EQ(engine.finish(), 0);
}

TEST_F(SelfCheck, AssetsTableMissingFailsTheCheck) {
  testing::StdioEngine engine(dir.path(), isolated());
  ASSERT_EQ(engine.call("engine.selfCheck")["ok"], true);
  // Foreign keys are switched off on this connection first, because with them on SQLite deletes
  // the rows of a dropped table under the foreign key rules, and other tables may refer to assets.
  db::open(dir.file("library.db")).exec("PRAGMA foreign_keys = OFF; DROP TABLE assets");
  auto failed = engine.call("engine.selfCheck");
  // A reply without an error reads as an empty string, so the search fails with a clear message
  // and nothing is thrown.
  EXPECT_NE(failed.value("error", "").find("no such table: assets"), std::string::npos) << failed;
  EXPECT_EQ(engine.finish(), 0);
}

// The OCR and voice-activity models in the data directory with a runtime that
// does not load, or with model files that do not load: neither module is
// "ready", before the analysis tried them and after.
class UnusableModels : public SelfCheckSettings {
 protected:
  // This path and the next lie in the data directory and are not named by any setting, so the
  // engine has to find them by itself.
  const std::string det = dir.file("models/ocr/ppocr-lite/det.onnx");
  const std::string vad = dir.file("models/vad/silero_vad.onnx");

  void place(const std::string& det_text, const std::string& vad_text) {
    for (const auto& [path, text] : {std::pair{det, det_text}, std::pair{vad, vad_text}}) {
      fs::create_directories(fs::path(path).parent_path());
      // Removed first, so a second call puts a new file in place of the old one and does not
      // rewrite it.
      fs::remove(path);
      testing::write_text(path, text);
    }
    for (const auto& [name, file] : {std::pair{"ocr-rec", "rec.onnx"}, std::pair{"ocr-keys", "ppocr_keys_v1.txt"}}) {
      const auto target = dir.file(std::string("models/ocr/ppocr-lite/") + file);
      // The recogniser and its key list are copied once and then kept, so what varies between
      // calls is just the detector and the voice-activity model.
      if (!fs::exists(target)) fs::copy_file(testing::runtime_path(name), target);
    }
  }

  // Imports a picture with text and a recording and works the queue to its end.
  void analyse(testing::StdioEngine& engine) {
    const std::string media = dir.file("media");
    fs::create_directories(media);
    testing::make_text_picture(media + "/sign.jpg", 640, 360, {{"ORVIX", 0.5, 60}});
    // ffmpeg generates two seconds of a 300 Hz tone, so no recording has to be stored with the
    // tests.
    testing::make_media({"-f", "lavfi", "-i", "sine=frequency=300:duration=2"}, media + "/tone.wav");
    auto imported = engine.call("library.importPaths", {{"paths", {media + "/sign.jpg", media + "/tone.wav"}}});
    // An ASSERT leaves this function only; the calling test goes on after a failure here.
    ASSERT_EQ(imported["imported"].size(), 2u) << imported;
    // Asks for one task after another until the engine answers that it is idle, for at most 120
    // seconds. A reply without "idle" counts as still busy.
    ASSERT_TRUE(testing::eventually([&] { return engine.call("tasks.processNext").value("idle", false); },
                                    std::chrono::seconds(120)));
  }

  // {ocrReady, vadSileroReady, "ocr.ppocr" row, "vad.silero" row}.
  std::tuple<bool, bool, json, json> readiness(testing::StdioEngine& engine) {
    // All four values come from one report, so the flags and the module rows describe the same
    // moment.
    auto report = engine.call("engine.selfCheck");
    json ocr, vad_row;
    for (const auto& row : report["modelModules"]) {
      if (row["id"] == "ocr.ppocr") ocr = row;
      if (row["id"] == "vad.silero") vad_row = row;
    }
    return {report["ocrReady"].get<bool>(), report["vadSileroReady"].get<bool>(), ocr, vad_row};
  }
};

TEST_F(UnusableModels, WithoutALoadableRuntimeNeitherModuleIsReady) {
  const std::string garbage = dir.file("garbage.so");
  testing::write_text(garbage, "not a shared library");
  // The two ways a runtime can fail: no file at that path, and a file that is no library. Both
  // must be told apart in the detail text.
  const std::vector<std::pair<std::string, std::string>> runtimes = {
      {dir.file("no-such-library.so"), "runtime not loaded: ONNX Runtime shared library not found"},
      {garbage, "runtime not loaded: load " + garbage + ": "},
  };
  // Detector and voice-activity model are real files here, so the runtime is the only cause left
  // for not being ready.
  place(testing::read_text(testing::runtime_path("ocr-det")), testing::read_text(silero));
  for (const auto& [library, detail] : runtimes) {
    SCOPED_TRACE(library);
    testing::StdioEngine engine(dir.path(), isolated({{"ORT_DYLIB_PATH", library}}));
    // The report must be the same before the engine has tried to use the runtime and after, which
    // is why the same checks run twice around one analysis.
    for (const char* when : {"before the analysis", "after it"}) {
      auto [ocr_ready, vad_ready, ocr, vad_row] = readiness(engine);
      EXPECT_FALSE(ocr_ready) << when;
      EXPECT_FALSE(vad_ready) << when;
      EXPECT_EQ(ocr["status"], "demo") << when;
      // Only the start is compared, since the text after it may come from the system's loader.
      EXPECT_TRUE(ocr["detail"].get<std::string>().starts_with(detail)) << when << ocr;
      EXPECT_EQ(ocr["path"], dir.file("models/ocr/ppocr-lite")) << when;
      EXPECT_EQ(vad_row["status"], "demo") << when;
      EXPECT_TRUE(vad_row["detail"].get<std::string>().starts_with("energy VAD fallback: " + detail)) << vad_row;
      // Runs at the end of the first round only, so the second round sees the state after the
      // attempt.
      if (std::string_view(when) == "before the analysis") analyse(engine);
    }
    EXPECT_EQ(engine.finish(), 0);
  }
}

TEST_F(UnusableModels, AModelThatFailedToLoadIsNotReadyUntilItIsReplaced) {
  // The runtime is real in this test, and so are the recogniser and its keys; what cannot load is
  // the detector and the voice-activity model.
  place("garbage", "garbage");
  testing::StdioEngine engine(dir.path(), isolated({{"ORT_DYLIB_PATH", ort}}));
  // The check loads no model itself: files not yet tried count by their presence.
  auto [ocr_before, vad_before, ocr_row_before, vad_row_before] = readiness(engine);
  EXPECT_TRUE(ocr_before);
  EXPECT_TRUE(vad_before);

  // The analysis is what makes the engine load the files, and the failure it meets is then shown
  // by the next report.
  analyse(engine);
  auto [ocr_ready, vad_ready, ocr, vad_row] = readiness(engine);
  EXPECT_FALSE(ocr_ready);
  EXPECT_FALSE(vad_ready);
  EXPECT_EQ(ocr["status"], "demo");
  // The detail names the file that failed, here the detector and not the folder.
  EXPECT_TRUE(ocr["detail"].get<std::string>().starts_with("model failed to load: load onnx model " + det + ": "))
      << ocr;
  EXPECT_EQ(vad_row["status"], "demo");
  EXPECT_EQ(vad_row["path"], vad);
  EXPECT_TRUE(vad_row["detail"].get<std::string>().starts_with("energy VAD fallback: model failed to load: "
                                                               "load onnx model " + vad + ": "))
      << vad_row;

  // Working files put in their place have not failed.
  place(testing::read_text(testing::runtime_path("ocr-det")), testing::read_text(silero));
  // The same engine is still running, so the failure must belong to the old file and not stay with
  // the process until a restart.
  auto [ocr_after, vad_after, ocr_row_after, vad_row_after] = readiness(engine);
  EXPECT_TRUE(ocr_after) << ocr_row_after;
  EXPECT_TRUE(vad_after) << vad_row_after;
  EXPECT_EQ(vad_row_after["detail"], "silero model in process");
  EXPECT_EQ(engine.finish(), 0);
}

// A key list that does not name each of the recogniser's classes cannot be
// read with: the module says why, as for a model that does not load. A picture
// analysed meanwhile is recorded as not read, not as a picture without text,
// and is read again once a whole list is in place.
TEST_F(UnusableModels, AKeyListThatDoesNotFitTheRecogniserIsNotReady) {
  place(testing::read_text(testing::runtime_path("ocr-det")), testing::read_text(silero));
  const std::string folder = dir.file("models/ocr/ppocr-lite");
  const std::string keys = folder + "/ppocr_keys_v1.txt";
  const auto whole = testing::read_text(testing::runtime_path("ocr-keys"));
  std::string cut;  // the first 6,000 keys, as a download cut short leaves them
  // Copies one key with its line break per round, `at` being the start of the next line. The loop
  // relies on the whole list having at least 6000 complete lines.
  for (std::size_t at = 0, n = 0; n < 6000; ++n) {
    const auto end = whole.find('\n', at);
    cut += whole.substr(at, end - at + 1);
    at = end + 1;
  }
  struct Case {
    const char* what;
    std::optional<std::string> text;  // none: no key file
    std::string detail;
  };
  // The detail must say which of five faults was found. A line holding just a space is no key. The
  // whole list has 6623 keys, so two more make 6625; that equals the number of classes and is
  // still refused, because the comparison is with the 6623 keys the recogniser reads. "short"
  // stays last: its file is left on disk for the import below, which refers to it as `cases[4]`.
  const Case cases[] = {
      {"absent", std::nullopt, "key list absent: none of ppocr_keys_v1.txt, keys.txt, charset.txt in " + folder},
      {"empty", "", "key list blank: " + keys + " holds no key"},
      {"blank", "\n \n\n", "key list blank: " + keys + " holds no key"},
      {"mismatched", whole + "\nx\ny\n", "key list mismatched: " + keys + " holds 6625 keys, the recogniser reads 6623 (6625 classes)"},
      {"short", cut, "key list short: " + keys + " holds 6000 keys, the recogniser reads 6623 (6625 classes)"},
  };
  // One engine serves all the cases, so each check has to notice that the key file has changed.
  testing::StdioEngine engine(dir.path(), isolated({{"ORT_DYLIB_PATH", ort}}));
  for (const auto& c : cases) {
    // Without this, the "absent" case would find a key list left by `place()`.
    fs::remove(keys);
    if (c.text) testing::write_text(keys, *c.text);
    auto [ocr_ready, vad_ready, ocr, vad_row] = readiness(engine);
    EXPECT_FALSE(ocr_ready) << c.what;
    // The key list concerns OCR alone; voice activity must stay ready throughout.
    EXPECT_TRUE(vad_ready) << c.what;
    EXPECT_EQ(ocr["status"], "demo") << c.what;
    EXPECT_EQ(ocr["detail"], c.detail) << c.what << ocr;
  }
  // Read with the short list, the picture's text is not read.
  const std::string sign = dir.file("media/sign.jpg");
  fs::create_directories(dir.file("media"));
  testing::make_text_picture(sign, 640, 360, {{"ORVIX", 0.5, 60}});
  ASSERT_EQ(engine.call("library.importPaths", {{"paths", {sign}}})["imported"].size(), 1u);
  auto work_queue = [&] {
    // Each call works on one task, so the queue is empty once the engine reports idle. The result
    // goes to an ASSERT in the test itself, which can then stop.
    return testing::eventually([&] { return engine.call("tasks.processNext").value("idle", false); },
                               std::chrono::seconds(120));
  };
  ASSERT_TRUE(work_queue());
  // A second connection reads what the engine has stored while the engine is still running.
  auto conn = db::open(dir.file("library.db"));
  auto task_message = [&] {
    // The latest task of the picture, with the rowid deciding between equal update times. The same
    // query gives the first task's message now and that of the repeated reading later.
    return conn.query_text("SELECT t.message FROM tasks t JOIN assets a ON a.id = t.asset_id WHERE a.path = ?1 "
                           "ORDER BY t.updated_at DESC, t.rowid DESC LIMIT 1",
                           sign)
        .value_or("");
  };
  auto texts = [&] {
    // `group_concat` gives NULL when there are no rows, which `coalesce` turns into an empty
    // string. Several OCR segments would appear joined by a bar.
    return conn.query_text("SELECT coalesce(group_concat(s.text, '|'), '') FROM segments s JOIN assets a "
                           "ON a.id = s.asset_id WHERE a.path = ?1 AND s.kind = 'ocr'",
                           sign)
        .value_or("");
  };
  // The task gives the same reason as the self check, word for word.
  EXPECT_EQ(task_message(), "image probed \u2014 1 keyframe(s), text not read: " + cases[4].detail);
  EXPECT_EQ(texts(), "");

  fs::remove(keys);
  // `copy_file` refuses to replace an existing file by default, which is why the short list is
  // removed first.
  fs::copy_file(testing::runtime_path("ocr-keys"), keys);
  auto [ocr_ready, vad_ready, ocr, vad_row] = readiness(engine);
  EXPECT_TRUE(ocr_ready) << ocr;
  EXPECT_EQ(ocr["status"], "ready") << ocr;
  // The picture is not imported again, so the engine itself has to arrange the second reading.
  ASSERT_TRUE(work_queue());
  // Exactly one OCR segment: a second one from the repeated analysis would show up behind a bar.
  EXPECT_EQ(texts(), "ORVIX");
  EXPECT_EQ(task_message(), "image probed \u2014 1 kf, 1 ocr line(s)");
  EXPECT_EQ(engine.finish(), 0);
}

TEST_F(SelfCheck, AppliedBindingsAreCounted) {
  testing::StdioEngine engine(dir.path(), isolated());
  engine.call("engine.selfCheck");  // the start-up's own bindings file is written by now
  const std::string bindings = dir.file("config/model-bindings.json");
  struct Case {
    const char* text;  // nullptr: no file
    int applied;
  };
  // Only an array under "applied" is counted. A missing member, a string, an array at the top
  // level, text that is not JSON and a missing file all give 0, and the check goes through.
  for (const auto& c : std::vector<Case>{{R"({"applied":[1,2]})", 2},
                                         {R"({"applied":[],"ok":true})", 0},
                                         {R"({"ok":true})", 0},
                                         {R"({"applied":"two"})", 0},
                                         {R"([1,2])", 0},
                                         {"not json", 0},
                                         {nullptr, 0}}) {
    if (c.text != nullptr) {
      testing::write_text(bindings, c.text);
    } else {
      fs::remove(bindings);
    }
    auto report = engine.call("engine.selfCheck");
    // The pointer is tested before printing because a null `const char*` must not be written to a
    // stream.
    EXPECT_EQ(report["packEnvApplied"], c.applied) << (c.text ? c.text : "no file");
    // The path is reported even in the last case, where the file no longer exists.
    EXPECT_EQ(report["packBindingsPath"], bindings);
  }
  EXPECT_EQ(engine.finish(), 0);
}

}  // namespace self_check_test
}  // namespace orvix
