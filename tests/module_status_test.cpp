/*
 * Checks the JSON report on which models and tools can run, together with the path lookups for
 * llama-server, language models and diarization models. A fixture gives each of its tests a fresh
 * data folder, a search path of its own and unset settings; the test then adds files or variables
 * and asks for a row, which is computed anew, so the order of those steps is the scenario. The
 * last two tests cover model packs: one hands ready-made validation results to pack_report, the
 * other goes from database rows and a manifest on disk through pack_validation.
 */
#include "providers/module_status.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "asr_onnx/runtime.hpp"
#include "db/library_state.hpp"
#include "diarize.hpp"
#include "library_fixture.hpp"
#include "llm_gguf.hpp"
#include "providers/heavy_gate.hpp"
#include "providers/llama_server.hpp"
#include "support.hpp"
#include "util.hpp"

namespace orvix {
namespace module_status_test {

namespace fs = std::filesystem;
namespace ms = providers::module_status;
using nlohmann::json;
using testing::EnvGuard;
using testing::TempDir;

// Every setting the report reads starts unset, and the search path holds
// only a folder of this test, so nothing installed on the machine shows.
class Modules : public ::testing::Test {
 protected:
  // The folder must be declared first, because the two paths after it are built from it when the
  // fixture is constructed.
  TempDir dir;
  std::string data = dir.file("data");
  std::string bin = dir.file("bin");
  // Guards added through set() live as long as the fixture, so they outlast the EnvGuard objects
  // inside a test body, and those nested overrides end first.
  std::vector<std::unique_ptr<EnvGuard>> guards;
  std::string silero_model;  // the fetched Silero model

  void SetUp() override {
    fs::create_directories(data);
    fs::create_directories(bin);
    // A value inherited from the shell would change the rows, so a variable newly read by the
    // report also needs an entry in this list.
    for (const char* name :
         {"ORVIX_ASR", "ORVIX_WHISPER_BIN", "ORVIX_WHISPER_MODEL", "ORVIX_PUNCT", "ORVIX_PUNCT_MODEL_DIR",
          "ORVIX_VAD_SILERO_SCRIPT", "ORVIX_OCR", "ORVIX_OCR_ONNX", "ORVIX_OCR_MODEL", "ORVIX_SIGLIP_MODEL",
          "ORVIX_SIGLIP_DEMO", "ORVIX_DIARIZE_ONNX", "ORVIX_DIARIZE_EMBED_ONNX", "ORVIX_DIARIZE_DEMO",
          "ORVIX_DATA_DIR", "ORVIX_YUNET_MODEL", "ORVIX_SFACE_MODEL", "ORVIX_FACE_DEMO", "ORVIX_FACE_HASH_EMBED",
          "ORVIX_TRANSNET", "ORVIX_TRANSNET_ONNX", "ORVIX_GGUF_MODEL", "ORVIX_LLAMA_BIN", "ORVIX_LLAMA_SERVER_BIN",
          "ORVIX_LLAMA_FULL", "ORVIX_MAX_CONCURRENT_HEAVY", "ORVIX_REPO_ROOT", "ORVIX_DEV_SOURCE_DIR",
          "ORVIX_TIER"})
      set(name, std::nullopt);
    // The runtime library is loaded once per process: every case here has it.
    set("ORVIX_ORT_DYLIB", std::nullopt);
    set("ORT_DYLIB_PATH", testing::runtime_path("ort-lib"));
    silero_model = testing::runtime_path("silero-vad");
    set("PATH", bin);
  }

  void set(const std::string& name, std::optional<std::string> value) {
    guards.push_back(std::make_unique<EnvGuard>(name, std::move(value)));
  }

  // A model file large enough to count as complete.
  std::string model_file(const std::string& rel) {
    std::string path = dir.file(rel);
    fs::create_directories(fs::path(path).parent_path());
    // The 2048 bytes pass the checks for presence and size but are no real model: an attempt to
    // load such a file fails, which the voice-activity case relies on.
    testing::write_text(path, std::string(2048, 'm'));
    return path;
  }

  // The fixture leaves bin as the one folder on PATH, so a file made here is also found by a
  // search for its bare name. SetUp() has to create bin first, since this helper does not.
  std::string executable(const std::string& name) {
    std::string path = util::join_path(bin, name);
    testing::write_text(path, "#!/bin/sh\nexit 0\n");
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  // Builds the whole report again on every call, so a row reflects the files and variables of that
  // moment. An unknown id gives a JSON null, whose fields read as null too, so a comparison fails
  // with a message instead of stopping the test.
  json row(const std::string& id) {
    for (const auto& r : ms::module_status(data))
      if (r["id"] == id) return r;
    return nullptr;
  }
};

TEST_F(Modules, ThirteenRowsInTheirOrderWithNothingInstalled) {
  json rows = ms::module_status(data);
  std::vector<std::string> ids;
  for (const auto& r : rows) ids.push_back(r["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"asr.whisper", "asr.sensevoice", "asr.punct", "vad.silero", "ocr.ppocr",
                                           "vision.siglip", "diarize.pyannote", "diarize.wespeaker", "face.yunet",
                                           "face.sface", "shots.transnet", "llm.qwen3", "runtime.heavyGate"}));
  EXPECT_EQ(rows[0], json::parse(R"j({"asrComputeUnit":"MISSING","detail":"whisper model/bin missing","id":"asr.whisper",
                                     "kind":"whisper.cpp","path":null,"status":"missing"})j"));
  EXPECT_EQ(rows[1], json::parse(R"j({"bin":null,"detail":"sensevoice not configured","id":"asr.sensevoice",
                                     "kind":"sherpa-onnx","path":null,"status":"missing"})j"));
  EXPECT_EQ(rows[2], json::parse(R"j({"detail":"ct-transformer zh-en (post-ASR punctuation)","id":"asr.punct",
                                     "kind":"onnx-sidecar","path":null,"status":"missing"})j"));
  // With nothing configured this row has no path key at all, unlike the model rows, which keep the
  // key with null.
  EXPECT_EQ(rows[3], json::parse(R"j({"detail":"energy VAD fallback","id":"vad.silero","kind":"onnx-sidecar","status":"demo"})j"));
  std::vector<std::string> details;
  // Rows 4 to 11 have a fallback, so they say demo instead of missing. Reading an absent key here
  // also yields null; for the ONNX rows the settings test pins that the key is really there,
  // because it compares whole objects.
  for (std::size_t i = 4; i <= 11; ++i) {
    EXPECT_EQ(rows[i]["status"], "demo") << rows[i];
    EXPECT_EQ(rows[i]["path"], nullptr) << rows[i];
    details.push_back(rows[i]["detail"]);
  }
  EXPECT_EQ(details, (std::vector<std::string>{
                         "hash/probe fallback (no ORVIX_OCR_ONNX/MODEL)", "siglip-demo-v1 until ORVIX_SIGLIP_MODEL",
                         "wav spectral interim + pause-gap (set ORVIX_DIARIZE_ONNX for tensor)",
                         "speaker embed pending; drop embedding.onnx under dataDir/models/diarize/wespeaker",
                         "YuNet seed / demo until SFace", "SFace embed missing",
                         "no TransNetV2 model: fixed 2 s keyframes + histogram shots",
                         "heuristic llm.chat/correct/translate (no GGUF)"}));
  EXPECT_EQ(rows[11]["kind"], "gguf");
  EXPECT_EQ(rows[12], json::parse(R"j({"detail":"ORVIX_MAX_CONCURRENT_HEAVY (asr/ocr/shots/siglip)","heavyActive":0,
                                      "id":"runtime.heavyGate","kind":"scheduler","maxConcurrentHeavy":1,"status":"ready"})j"));
}

TEST_F(Modules, SettingsDecideTheModelRows) {
  // One file serves as the model for every row in the table, because presence is what these rows
  // test.
  std::string ocr = model_file("ocr/det.onnx");
  fs::create_directories(dir.file("ocr-folder"));
  struct Case {
    std::vector<std::pair<std::string, std::string>> settings;
    std::string id, status, detail;
    json path;
  };
  // Which setting wins differs by row. ORVIX_SIGLIP_DEMO and, for YuNet, ORVIX_FACE_DEMO override
  // a present model, whereas a segmentation or SFace model beats its demo switch. ORVIX_OCR
  // switches off for the exact text 0, while 00, a leading blank and off leave it on;
  // ORVIX_TRANSNET does accept off. A configured path that does not exist is still shown for OCR
  // and SigLIP but becomes null for the embedding row. The last case gives null because the byte
  // 0xFF is not valid UTF-8, which JSON text requires.
  std::vector<Case> cases = {
      {{{"ORVIX_OCR", "0"}, {"ORVIX_OCR_ONNX", ocr}}, "ocr.ppocr", "demo", "ORVIX_OCR=0", ocr},
      {{{"ORVIX_OCR", "00"}, {"ORVIX_OCR_ONNX", ocr}}, "ocr.ppocr", "ready", "path present: " + ocr, ocr},
      {{{"ORVIX_OCR", " 0"}, {"ORVIX_OCR_ONNX", ocr}}, "ocr.ppocr", "ready", "path present: " + ocr, ocr},
      {{{"ORVIX_OCR", "off"}, {"ORVIX_OCR_ONNX", ocr}}, "ocr.ppocr", "ready", "path present: " + ocr, ocr},
      {{{"ORVIX_OCR_ONNX", "  "}, {"ORVIX_OCR_MODEL", dir.file("ocr-folder")}}, "ocr.ppocr", "ready",
       "path present: " + dir.file("ocr-folder"), dir.file("ocr-folder")},
      {{{"ORVIX_OCR_ONNX", "/nowhere/x.onnx"}}, "ocr.ppocr", "demo", "hash/probe fallback (no ORVIX_OCR_ONNX/MODEL)",
       "/nowhere/x.onnx"},
      {{{"ORVIX_SIGLIP_MODEL", "/nowhere/s.onnx"}}, "vision.siglip", "demo", "siglip-demo-v1 until ORVIX_SIGLIP_MODEL",
       "/nowhere/s.onnx"},
      {{{"ORVIX_SIGLIP_MODEL", ocr}, {"ORVIX_SIGLIP_DEMO", "1"}}, "vision.siglip", "demo",
       "ORVIX_SIGLIP_DEMO=1 hash embed", ocr},
      {{{"ORVIX_DIARIZE_ONNX", ocr}, {"ORVIX_DIARIZE_DEMO", "1"}}, "diarize.pyannote", "ready", "path present: " + ocr,
       ocr},
      {{{"ORVIX_DIARIZE_DEMO", "1"}}, "diarize.pyannote", "demo", "ORVIX_DIARIZE_DEMO=1", nullptr},
      {{{"ORVIX_DIARIZE_EMBED_ONNX", "/nowhere"}}, "diarize.wespeaker", "demo",
       "ORVIX_DIARIZE_EMBED_ONNX set but embedding.onnx missing; spectral/seg until drop-in", nullptr},
      {{{"ORVIX_FACE_DEMO", "1"}, {"ORVIX_YUNET_MODEL", ocr}}, "face.yunet", "demo", "ORVIX_FACE_DEMO", ocr},
      {{{"ORVIX_FACE_HASH_EMBED", "on"}}, "face.sface", "demo", "hash/demo embed until ORVIX_SFACE_MODEL", nullptr},
      {{{"ORVIX_FACE_HASH_EMBED", "TRUE"}}, "face.sface", "demo", "SFace embed missing", nullptr},
      {{{"ORVIX_FACE_HASH_EMBED", "1 "}}, "face.sface", "demo", "SFace embed missing", nullptr},
      {{{"ORVIX_SFACE_MODEL", ocr}, {"ORVIX_FACE_DEMO", "1"}}, "face.sface", "ready", "path present: " + ocr, ocr},
      {{{"ORVIX_TRANSNET_ONNX", ocr}}, "shots.transnet", "ready", "path present: " + ocr, ocr},
      {{{"ORVIX_TRANSNET_ONNX", ocr}, {"ORVIX_TRANSNET", "off"}}, "shots.transnet", "demo",
       "no TransNetV2 model: fixed 2 s keyframes + histogram shots", nullptr},
      {{{"ORVIX_OCR_ONNX", "\xff.onnx"}}, "ocr.ppocr", "demo", "hash/probe fallback (no ORVIX_OCR_ONNX/MODEL)", nullptr},
  };
  for (const Case& c : cases) {
    // The number of settings varies by case, so the guards go into a list that ends with the loop
    // body, before the next case begins. The label repeats the settings in a failure message.
    std::vector<std::unique_ptr<EnvGuard>> local;
    std::string label;
    for (const auto& [name, value] : c.settings) {
      local.push_back(std::make_unique<EnvGuard>(name, value));
      label += name + "=" + value + " ";
    }
    json r = row(c.id);
    // Even a ready row says loaded is false: the report finds files and does not load them.
    EXPECT_EQ(r, (json{{"id", c.id}, {"kind", "onnx"}, {"status", c.status}, {"path", c.path}, {"loaded", false},
                       {"detail", c.detail}}))
        << label;
  }
  // The exact row of a switched-off OCR.
  EnvGuard off{"ORVIX_OCR", "0"};
  EnvGuard onnx{"ORVIX_OCR_ONNX", ocr};
  // The text form is compared as well; dump() writes the keys in sorted order. The path is pasted
  // in unescaped, which works as long as the temporary folder has no quote or backslash in its
  // name.
  EXPECT_EQ(row("ocr.ppocr").dump(),
            R"j({"detail":"ORVIX_OCR=0","id":"ocr.ppocr","kind":"onnx","loaded":false,"path":")j" + ocr +
                R"j(","status":"demo"})j");
}

TEST_F(Modules, InstalledFilesUnderTheDataDirectory) {
  model_file("data/models/punct/ct-transformer-zh-en/model.onnx");
  model_file("data/models/transnet/transnetv2.onnx");
  std::string seg = model_file("data/models/diarize/pyannote-pack/segmentation.onnx");
  // This file lies beside embedding.onnx so that the row has to choose; the check below expects
  // embedding.onnx.
  model_file("data/models/diarize/wespeaker/model.onnx");
  std::string embed = model_file("data/models/diarize/wespeaker/embedding.onnx");
  EXPECT_EQ(row("asr.punct")["status"], "missing");  // tokens.json is still missing
  // Two bytes suffice for tokens.json, so the size limit of model files does not apply to it. The
  // row is ready once both files are present, and it names their folder, not the model file.
  testing::write_text(dir.file("data/models/punct/ct-transformer-zh-en/tokens.json"), "{}");
  EXPECT_EQ(row("asr.punct")["status"], "ready");
  EXPECT_EQ(row("asr.punct")["path"], dir.file("data/models/punct/ct-transformer-zh-en"));
  EXPECT_EQ(row("shots.transnet")["status"], "ready");
  EXPECT_EQ(row("diarize.pyannote")["path"], seg);
  EXPECT_EQ(row("diarize.wespeaker")["path"], embed);

  // The setting alone decides once it is set, and a blank one counts as unset.
  {
    EnvGuard missing{"ORVIX_DIARIZE_ONNX", dir.file("nothing-here")};
    EXPECT_EQ(diarize::segmentation_model_path(data), std::nullopt);
  }
  {
    EnvGuard blank{"ORVIX_DIARIZE_ONNX", "  "};
    EXPECT_EQ(diarize::segmentation_model_path(data), seg);
  }
  // ORVIX_DATA_DIR is searched when no data directory is given, once when it is the same folder.
  EnvGuard env_dir{"ORVIX_DATA_DIR", data + "/"};
  EXPECT_EQ(diarize::segmentation_model_path(""), seg);
  EXPECT_EQ(diarize::model_search_roots(data), (std::vector<std::string>{data}));

  // The voice-activity script.
  std::string script = model_file("tools/vad_silero.py");
  EnvGuard vad{"ORVIX_VAD_SILERO_SCRIPT", script};
  EXPECT_EQ(row("vad.silero"),
            json::parse(R"j({"detail":"silero script available","id":"vad.silero","kind":"onnx-sidecar","status":"ready"})j"));

  // The model with ONNX Runtime runs in process, ahead of the script, until
  // it fails to load; then the script's row is back, and without the script
  // the energy fallback says why. A file put in its place has not failed.
  std::string vad_model = model_file("models/vad/silero_vad.onnx");
  set("ORVIX_VAD_MODEL", vad_model);
  // The file holds only filler, yet the row says ready: until a load has been tried, presence is
  // enough.
  EXPECT_EQ(row("vad.silero"), (json{{"detail", "silero model in process"}, {"id", "vad.silero"},
                                     {"kind", "onnx-sidecar"}, {"path", vad_model}, {"status", "ready"}}));
  std::string failure;
  try {
    // The load is started here because the report does not start one. Its failure is remembered in
    // the process, and the rows after it read that memory and quote the chained message word for
    // word.
    asr_onnx::runtime::load_session(vad_model, 1);
    ADD_FAILURE() << "a file of 'm's loaded";
  } catch (const Error& e) {
    failure = e.chained();
  }
  EXPECT_EQ(row("vad.silero")["detail"], "silero script available");
  EnvGuard no_script{"ORVIX_VAD_SILERO_SCRIPT", std::nullopt};
  EXPECT_EQ(row("vad.silero"), (json{{"detail", "energy VAD fallback: model failed to load: " + failure},
                                     {"id", "vad.silero"}, {"kind", "onnx-sidecar"}, {"path", vad_model},
                                     {"status", "demo"}}));
  // By default copy_file reports an error when the target exists, so the filler has to go first.
  // The path stays the same, so a failure remembered by path alone would still give the fallback
  // row.
  fs::remove(vad_model);
  fs::copy_file(silero_model, vad_model);
  EXPECT_EQ(row("vad.silero")["detail"], "silero model in process");
}

TEST_F(Modules, TheLanguageModelRow) {
  // A configured model that is not there.
  {
    // A named but absent file gives missing, not the demo status that the row has when nothing is
    // configured.
    EnvGuard gguf{"ORVIX_GGUF_MODEL", dir.file("gone.gguf")};
    EXPECT_EQ(row("llm.qwen3"), (json{{"id", "llm.qwen3"}, {"kind", "gguf"}, {"status", "missing"},
                                      {"path", dir.file("gone.gguf")}, {"loaded", false},
                                      {"detail", "gguf path missing: " + dir.file("gone.gguf")}}));
  }
  std::string model = model_file("data/models/llm/qwen3.5-4b-q4_k_m.gguf");
  // The projector pairs with the model through the shared stem qwen3.5-4b. The other projector
  // shares no such stem and is there to be ignored; the check on q4 further down shows that a
  // model without a partner gets nullopt.
  std::string projector = model_file("data/models/llm/qwen3.5-4b-mmproj-f16.gguf");
  model_file("data/models/llm/other-mmproj.gguf");
  // The model on disk without any tool to run it.
  EXPECT_EQ(row("llm.qwen3")["detail"], "GGUF on disk; inference blocked: install llama.cpp (llama-cli) or set ORVIX_LLAMA_BIN");
  EXPECT_EQ(row("llm.qwen3")["status"], "demo");
  {
    EnvGuard cli{"ORVIX_LLAMA_BIN", dir.file("no-cli")};
    EXPECT_EQ(row("llm.qwen3")["detail"], "GGUF on disk; inference blocked: ORVIX_LLAMA_BIN not found: " + dir.file("no-cli"));
  }
  // The command-line tool, and no llama-server.
  std::string cli = executable("llama-cli");
  EXPECT_EQ(row("llm.qwen3"), (json{{"id", "llm.qwen3"}, {"kind", "gguf"}, {"status", "ready"}, {"path", model},
                                    {"loaded", false}, {"detail", "llama-cli inference: " + cli + " + " + model}}));
  // llama-server beside the tool makes the model resident.
  std::string server = executable("llama-server");
  // One more file changes more than the detail: kind turns from gguf to llama-server, loaded
  // disappears and mmproj appears. Code that reads this row must look at kind before it relies on
  // either key.
  EXPECT_EQ(row("llm.qwen3"), (json{{"id", "llm.qwen3"}, {"kind", "llama-server"}, {"status", "ready"},
                                    {"path", model}, {"mmproj", projector},
                                    {"detail", "resident llama-server: " + server}}));
  // The tier's preferred names come first; the "pro" tier prefers the larger quantisation.
  std::string q4 = model_file("data/models/llm/qwen3.5-2b-q4_k_m.gguf");
  std::string q8 = model_file("data/models/llm/qwen3.5-2b-q8_0.gguf");
  // The 4b model is still there and would sort last, so picking a 2b file shows that the preferred
  // names are tried before the sorting rule.
  EXPECT_EQ(providers::llama_server::llm_gguf_path(data), q4);
  {
    EnvGuard tier{"ORVIX_TIER", "pro"};
    EXPECT_EQ(providers::llama_server::llm_gguf_path(data), q8);
  }
  EXPECT_EQ(providers::llama_server::find_mmproj(q4), std::nullopt);
  // Otherwise the complete model whose path sorts last, never a projector.
  TempDir other;
  testing::write_text(other.file("a.gguf"), std::string(2048, 'a'));
  testing::write_text(other.file("b.gguf"), std::string(2048, 'b'));
  testing::write_text(other.file("c.gguf"), "small");
  testing::write_text(other.file("z-mmproj.gguf"), std::string(2048, 'z'));
  // c.gguf sorts after b.gguf but has 5 bytes and counts as incomplete, and z-mmproj.gguf is a
  // projector, so b.gguf is the last one left.
  EXPECT_EQ(providers::llama_server::pick_llm_gguf(other.path()), other.file("b.gguf"));
}

TEST_F(Modules, WhisperReadyShowsItsComputeUnit) {
  std::string model = model_file("data/models/whisper/ggml-small.bin");
  // In this test bin holds nothing but whisper-cli, so no ggml-cuda library lies next to it and
  // the unit is CPU.
  EnvGuard whisper_bin{"ORVIX_WHISPER_BIN", executable("whisper-cli")};
  EXPECT_EQ(row("asr.whisper"), (json{{"id", "asr.whisper"}, {"kind", "whisper.cpp"}, {"status", "ready"},
                                      {"path", model}, {"asrComputeUnit", "CPU"},
                                      {"detail", "whisper.cpp ready · compute=CPU · CPU whisper.cpp build (no ggml-cuda next to binary)"}}));
  // Switching recognition off turns the status to missing though both files are there, while the
  // path of the found model stays in the row.
  EnvGuard asr_off{"ORVIX_ASR", "off"};
  EXPECT_EQ(row("asr.whisper")["status"], "missing");
  EXPECT_EQ(row("asr.whisper")["detail"], "whisper model/bin missing");
  EXPECT_EQ(row("asr.whisper")["path"], model);
}

TEST_F(Modules, TheHeavyGateRowReadsItsLimitOnEveryCall) {
  // Zero and text that is no number both give 1, since a limit of 0 would leave no room for a
  // heavy job.
  for (auto [setting, limit] : std::vector<std::pair<std::string, int>>{{"3", 3}, {"0", 1}, {"x", 1}}) {
    EnvGuard guard{"ORVIX_MAX_CONCURRENT_HEAVY", setting};
    EXPECT_EQ(row("runtime.heavyGate")["maxConcurrentHeavy"], limit) << setting;
    EXPECT_EQ(row("runtime.heavyGate")["heavyActive"], 0);
  }
  // The count of permits held now, whichever class holds them.
  auto permit = providers::heavy_gate::acquire("asr");
  EXPECT_EQ(row("runtime.heavyGate")["heavyActive"], 1);
}

TEST_F(Modules, TheLiteTierBlocksTheFullLanguageModelUnlessAskedFor) {
  struct Case {
    std::optional<std::string> tier, full;
    bool blocked;
  };
  // An unset tier counts as lite, and the exact text 1 is needed to lift the block: "1 " and
  // "true" do not. A nullopt makes the variable unset for that round, whatever the round before
  // used.
  for (const Case& c : std::vector<Case>{{std::nullopt, std::nullopt, true},
                                         {"lite", std::nullopt, true},
                                         {"lite", "1", false},
                                         {"lite", "1 ", true},
                                         {"lite", "true", true},
                                         {"standard", std::nullopt, false},
                                         {"pro", std::nullopt, false}}) {
    EnvGuard tier{"ORVIX_TIER", c.tier};
    EnvGuard full{"ORVIX_LLAMA_FULL", c.full};
    EXPECT_EQ(providers::llama_server::lite_blocks_llama(), c.blocked)
        << c.tier.value_or("unset") << " " << c.full.value_or("unset");
  }
}

// Candidates are added from the weakest place to the strongest and stay on disk, so each new
// result has beaten the earlier ones: search path, dev-tools under data, the folder of
// ORVIX_LLAMA_BIN, then ORVIX_LLAMA_SERVER_BIN.
TEST_F(Modules, TheLlamaServerSearchOrder) {
  EXPECT_EQ(providers::llama_server::find_llama_server(data), std::nullopt);
  std::string on_path = executable("llama-server");
  EXPECT_EQ(providers::llama_server::find_llama_server(data), on_path);
  std::string dev_tools = dir.file("data/dev-tools/llama/llama-server");
  fs::create_directories(fs::path(dev_tools).parent_path());
  // No execute permission is set here, unlike in executable(), and the file is still accepted.
  testing::write_text(dev_tools, "#!/bin/sh\n");
  EXPECT_EQ(providers::llama_server::find_llama_server(data), dev_tools);
  TempDir cli_dir;
  testing::write_text(cli_dir.file("llama-cli"), "#!/bin/sh\n");
  testing::write_text(cli_dir.file("llama-server"), "#!/bin/sh\n");
  EnvGuard cli{"ORVIX_LLAMA_BIN", cli_dir.file("llama-cli")};
  EXPECT_EQ(providers::llama_server::find_llama_server(data), cli_dir.file("llama-server"));
  std::string configured = model_file("configured/llama-server");
  {
    EnvGuard server{"ORVIX_LLAMA_SERVER_BIN", configured};
    EXPECT_EQ(providers::llama_server::find_llama_server(data), configured);
  }
  // A setting naming nothing is passed over.
  EnvGuard server{"ORVIX_LLAMA_SERVER_BIN", dir.file("nothing")};
  // A wrong setting falls through to the next place here, whereas a wrong ORVIX_DIARIZE_ONNX ends
  // its search.
  EXPECT_EQ(providers::llama_server::find_llama_server(data), cli_dir.file("llama-server"));
}

TEST(PackReport, StatusWordsOfPackModules) {
  auto pack = [](json validation) { return json{{"id", "p"}, {"name", "Pack"}, {"validation", validation}}; };
  auto element = [](json status) {
    json e{{"id", "m"}, {"path", "models/m.onnx"}, {"resolvedPath", "/packs/p/models/m.onnx"}, {"detail", "d"}};
    // A null status leaves the key out, so the last row of the table stands for an element with no
    // status at all.
    if (!status.is_null()) e["status"] = status;
    return e;
  };
  struct Case {
    json status;
    std::string word;
    bool ok;
  };
  // Both ok and stale keep the report passing, and stale stays visible under its own word. The
  // other words, the number 3 and an absent status become missing, so a value that is not
  // recognised is not shown as ready.
  for (const Case& c : std::vector<Case>{{"ok", "ready", true},
                                         {"stale", "stale", true},
                                         {"missing", "missing", false},
                                         {"error", "missing", false},
                                         {"invalid", "missing", false},
                                         {"mismatch", "missing", false},
                                         {"unsupported", "missing", false},
                                         {3, "missing", false},
                                         {nullptr, "missing", false}}) {
    json report = ms::pack_report({pack({{"ok", true}, {"modules", json::array({element(c.status)})}})});
    EXPECT_EQ(report, (json{{"ok", c.ok},
                            {"packCount", 1},
                            {"modules", json::array({json{{"id", "m"},
                                                          {"pack", "p"},
                                                          {"packName", "Pack"},
                                                          {"status", c.word},
                                                          {"path", "models/m.onnx"},
                                                          {"resolvedPath", "/packs/p/models/m.onnx"},
                                                          {"detail", "d"}}})}}))
        << c.status;
  }
  // A pack whose own check failed makes the report fail once it has entries,
  // and the values an element lacks are null.
  json report = ms::pack_report({pack({{"ok", true}, {"modules", json::array({element("ok")})}}),
                                 pack({{"ok", false}, {"modules", json::array({json{{"status", "ok"}}})}})});
  // Both elements are ok by themselves, so the failure comes from the second pack's own flag.
  EXPECT_EQ(report["ok"], false);
  EXPECT_EQ(report["modules"][1], (json{{"id", nullptr}, {"pack", "p"}, {"packName", "Pack"}, {"status", "ready"},
                                        {"path", nullptr}, {"resolvedPath", nullptr}, {"detail", nullptr}}));
  // A failed pack without a modules list has no entry and leaves the result at ok, and a value
  // that is no object is still counted in packCount.
  EXPECT_EQ(ms::pack_report({pack({{"ok", false}}), json::array()}),
            (json{{"ok", true}, {"packCount", 2}, {"modules", json::array()}}));
}

// The leading colons matter: inside orvix, plain testing means the project's own helpers. The conn
// and dir used below come from testing::Library, as the GoogleTest base has no such members.
struct Packs : testing::Library, ::testing::Test {};

TEST_F(Packs, ModulesOfInstalledPacksWithTheirChecks) {
  EXPECT_EQ(ms::pack_validation(conn).dump(), R"j({"modules":[],"ok":true,"packCount":0})j");

  // A pack whose manifest is gone: counted, no entries, and still ok.
  db::upsert_model_package(conn, "gone", "Gone", "lite", dir.file("missing.json"), "{}");
  EXPECT_EQ(ms::pack_validation(conn).dump(), R"j({"modules":[],"ok":true,"packCount":1})j");

  std::filesystem::create_directories(dir.file("pack/models"));
  testing::write_text(dir.file("pack/models/a.bin"), "abc");
  const std::string manifest = dir.file("pack/manifest.json");
  json modules = json::parse(R"j([{"id": "a", "path": "models/a.bin"}, {"id": "b", "path": "models/b.bin"}])j");
  // The digest belongs to the bytes written to a.bin above, so module a passes its check; b.bin is
  // not on disk and makes the whole report fail.
  modules[0]["sha256"] = util::sha256_hex("abc");
  testing::write_text(manifest, json{{"manifestVersion", 1}, {"name", "P"}, {"tier", "lite"}, {"modules", modules}}.dump());
  db::upsert_model_package(conn, "p1", "First", "lite", manifest, "{}");
  json report = ms::pack_validation(conn);
  EXPECT_EQ(report["packCount"], 2);
  EXPECT_EQ(report["ok"], false);
  ASSERT_EQ(report["modules"].size(), 2u);
  EXPECT_EQ(report["modules"][0]["id"], "a");
  EXPECT_EQ(report["modules"][0]["status"], "ready");
  EXPECT_EQ(report["modules"][0]["pack"], "p1");
  // The name comes from the database row; the manifest calls the pack P.
  EXPECT_EQ(report["modules"][0]["packName"], "First");
  EXPECT_EQ(report["modules"][0]["path"], "models/a.bin");
  EXPECT_EQ(report["modules"][1]["status"], "missing");
  for (const auto& m : report["modules"])
    for (const char* key : {"detail", "id", "pack", "packName", "path", "resolvedPath", "status"})
      EXPECT_TRUE(m.contains(key)) << key;
}

}  // namespace module_status_test
}  // namespace orvix
