/*
 * Answers two questions: how each on-device module would run now, and what the installed packs'
 * validation says. For the first, small row builders ask the module's own lookup for its path and
 * then settle on ready, missing or demo. Those that start from path_status yield a ModuleStatus
 * that status_row_json converts; the others build JSON directly because their kind or keys differ.
 * For the second, pack rows are flattened into one module list while a single all_ok flag, passed
 * by reference, gathers failures.
 */
#include "providers/module_status.hpp"

#include "asr_onnx/runtime.hpp"
#include "config.hpp"
#include "db/library_state.hpp"
#include "diarize.hpp"
#include "env_paths.hpp"
#include "llm_gguf.hpp"
#include "manifest.hpp"
#include "ocr_ort.hpp"
#include "providers/asr_router.hpp"
#include "providers/heavy_gate.hpp"
#include "providers/llama_server.hpp"
#include "providers/whisper_cpp.hpp"
#include "punct.hpp"
#include "shots.hpp"
#include "util.hpp"
#include "vad.hpp"

namespace orvix::providers::module_status {
namespace {

using nlohmann::json;

// A setting's raw value; a value that is not UTF-8 counts as unset.
std::optional<std::string> raw_setting(std::string_view name) {
  auto value = config::setting_or_env(name);
  if (value && !util::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

// The raw value is checked first so that one with invalid UTF-8 counts as unset here too; the
// value returned comes from the second lookup.
std::optional<std::string> trimmed_setting(std::string_view name) {
  if (!raw_setting(name)) return std::nullopt;
  return env_paths::setting_nonempty(name);
}

// An unset value compares unequal to "1", so it gives false, and so does a word such as "true".
bool exactly_one(std::string_view name) { return raw_setting(name) == "1"; }

// The path_status row, turned into a "demo" with `detail` when it is missing.
ModuleStatus demo_when_missing(std::string_view id, const std::optional<std::string>& path, std::string detail) {
  // A ready row passes through untouched. Otherwise only status and detail change, so a configured
  // path whose file is absent still shows in the row.
  ModuleStatus row = path_status(id, path);
  if (row.status == ModuleState::missing) {
    row.status = ModuleState::demo;
    row.detail = std::move(detail);
  }
  return row;
}

// Overrides even a ready row, which is how a switch or a load problem outranks a model that is
// present on disk. The path stays.
ModuleStatus demo(ModuleStatus row, std::string detail) {
  row.status = ModuleState::demo;
  row.detail = std::move(detail);
  return row;
}

// Readiness comes from the router's set-up alone; the GPU status only adds the compute unit and
// the wording. The unit is reported even when the set-up is not ready.
json whisper_row(const std::string& data_dir) {
  auto setup = asr_router::whisper_setup(data_dir);
  json gpu = whisper_cpp::gpu_status();
  std::string unit = gpu.contains("asrComputeUnit") && gpu["asrComputeUnit"].is_string()
                         ? gpu["asrComputeUnit"].get<std::string>()
                         : "CPU";
  std::string detail = "whisper model/bin missing";
  if (setup.ready) {
    // With unit "CUDA" and device 0 the finished text reads "whisper.cpp ready · compute=CUDA ·
    // ggml-cuda · GPU device 0".
    detail = "whisper.cpp ready · compute=" + unit;
    if (gpu.contains("whisperBackendDetail") && gpu["whisperBackendDetail"].is_string() &&
        !gpu["whisperBackendDetail"].get<std::string>().empty())
      detail += " · " + gpu["whisperBackendDetail"].get<std::string>();
  }
  return {{"id", "asr.whisper"},
          {"kind", "whisper.cpp"},
          {"status", setup.ready ? "ready" : "missing"},
          {"path", path_or_null(setup.model)},
          {"asrComputeUnit", unit},
          {"detail", detail}};
}

json sensevoice_row(const std::string& data_dir) {
  auto setup = asr_router::sensevoice_setup(data_dir);
  return {{"id", "asr.sensevoice"},
          {"kind", "sherpa-onnx"},
          {"status", setup.ready ? "ready" : "missing"},
          {"path", path_or_null(setup.model)},
          {"bin", path_or_null(setup.executable)},
          {"detail", setup.ready ? "sensevoice ready" : "sensevoice not configured"}};
}

// The detail is the same in both states, so only status and path tell whether the folder was
// found.
json punct_row(const std::string& data_dir) {
  auto folder = punct::punct_model_dir(data_dir);
  return {{"id", "asr.punct"},
          {"kind", "onnx-sidecar"},
          {"status", folder ? "ready" : "missing"},
          {"path", path_or_null(folder)},
          {"detail", "ct-transformer zh-en (post-ASR punctuation)"}};
}

json vad_row() {
  // The detector runs in process first, then through the script, and only
  // without both falls back to the energy detector.
  auto model = vad::silero_model_path();
  // Without a model path there is nothing to ask about, so the runtime is not checked either.
  const auto problem = model ? onnx_problem({*model}) : std::nullopt;
  if (model && !problem) {
    return {{"id", "vad.silero"},
            {"kind", "onnx-sidecar"},
            {"status", "ready"},
            {"path", *model},
            {"detail", "silero model in process"}};
  }
  // The script lookup reports absence by throwing, so the exception is the "not found" answer and
  // must not leave the report.
  bool found = true;
  try {
    vad::silero_script();
  } catch (const std::exception&) {
    found = false;
  }
  // A model that got this far has a problem, since the return above took the others; that is why
  // problem can be dereferenced below.
  if (model && !found) {
    return {{"id", "vad.silero"},
            {"kind", "onnx-sidecar"},
            {"status", "demo"},
            {"path", *model},
            {"detail", "energy VAD fallback: " + *problem}};
  }
  // Left are two cases: the script exists, with or without an unusable model, or there is neither
  // model nor script. This row carries no path key.
  return {{"id", "vad.silero"},
          {"kind", "onnx-sidecar"},
          {"status", found ? "ready" : "demo"},
          {"detail", found ? "silero script available" : "energy VAD fallback"}};
}

ModuleStatus ocr_row() {
  auto path = trimmed_setting("ORVIX_OCR_ONNX");
  // ORVIX_OCR_ONNX wins; ORVIX_OCR_MODEL is read only when the first is unset or blank.
  if (!path) path = trimmed_setting("ORVIX_OCR_MODEL");
  // The off switch comes before the file checks, so the row is a demo even when the model is
  // there; path_status is used only to fill in id and path.
  if (raw_setting("ORVIX_OCR") == "0") return demo(path_status("ocr.ppocr", path), "ORVIX_OCR=0");
  auto row = demo_when_missing("ocr.ppocr", path, "hash/probe fallback (no ORVIX_OCR_ONNX/MODEL)");
  if (row.status == ModuleState::ready) {
    // A path that exists is not enough for ready: the runtime and the model files must show no
    // problem, then the key list. The first problem found becomes the detail. Each move of row is
    // followed by a return, so the second check still has an intact row.
    if (auto problem = onnx_problem(ocr_model_files())) return demo(std::move(row), *problem);
    if (auto problem = ocr_ort::key_list_problem()) return demo(std::move(row), *problem);
  }
  return row;
}

ModuleStatus siglip_row() {
  auto path = trimmed_setting("ORVIX_SIGLIP_MODEL");
  // The switch turns the row into a demo even with a model present; without it, only a missing
  // model does.
  if (exactly_one("ORVIX_SIGLIP_DEMO"))
    return demo(path_status("vision.siglip", path), "ORVIX_SIGLIP_DEMO=1 hash embed");
  return demo_when_missing("vision.siglip", path, "siglip-demo-v1 until ORVIX_SIGLIP_MODEL");
}

ModuleStatus pyannote_row(const std::string& data_dir) {
  // A path from the lookup goes through path_status with no demo step, so it would read missing,
  // not demo, if nothing existed there.
  if (auto path = diarize::segmentation_model_path(data_dir)) return path_status("diarize.pyannote", path);
  return demo(path_status("diarize.pyannote", std::nullopt),
              exactly_one("ORVIX_DIARIZE_DEMO") ? "ORVIX_DIARIZE_DEMO=1"
                                                : "wav spectral interim + pause-gap (set ORVIX_DIARIZE_ONNX for tensor)");
}

ModuleStatus wespeaker_row(const std::string& data_dir) {
  if (auto path = diarize::embedding_model_path(data_dir)) return path_status("diarize.wespeaker", path);
  // The setting only picks the wording here: set, but the lookup gave no model, or not set at all.
  // Status is demo either way.
  return demo(path_status("diarize.wespeaker", std::nullopt),
              trimmed_setting("ORVIX_DIARIZE_EMBED_ONNX")
                  ? "ORVIX_DIARIZE_EMBED_ONNX set but embedding.onnx missing; spectral/seg until drop-in"
                  : "speaker embed pending; drop embedding.onnx under dataDir/models/diarize/wespeaker");
}

ModuleStatus yunet_row() {
  auto path = trimmed_setting("ORVIX_YUNET_MODEL");
  if (exactly_one("ORVIX_FACE_DEMO")) return demo(path_status("face.yunet", path), "ORVIX_FACE_DEMO");
  return demo_when_missing("face.yunet", path, "YuNet seed / demo until SFace");
}

ModuleStatus sface_row() {
  auto hash = raw_setting("ORVIX_FACE_HASH_EMBED");
  // The words are compared exactly, so "ON" does not count.
  bool hash_embed = hash == "1" || hash == "on" || hash == "yes" || hash == "true";
  // Unlike the face.yunet row, the demo switches here change only the detail: a model that exists
  // keeps the row ready.
  return demo_when_missing("face.sface", trimmed_setting("ORVIX_SFACE_MODEL"),
                           exactly_one("ORVIX_FACE_DEMO") || hash_embed ? "hash/demo embed until ORVIX_SFACE_MODEL"
                                                                        : "SFace embed missing");
}

ModuleStatus transnet_row(const std::string& data_dir) {
  return demo_when_missing("shots.transnet", shots::transnet_model_path(data_dir),
                           "no TransNetV2 model: fixed 2 s keyframes + histogram shots");
}

json llm_row(const std::string& data_dir) {
  auto gguf = llama_server::llm_gguf_path(data_dir);
  // The server is looked for only once a model is known. If either is absent, the GGUF module
  // supplies the whole row instead.
  auto server = gguf ? llama_server::find_llama_server(data_dir) : std::nullopt;
  if (gguf && server) {
    return {{"id", "llm.qwen3"},
            {"kind", "llama-server"},
            {"status", "ready"},
            {"path", display_path(*gguf)},
            {"mmproj", path_or_null(llama_server::find_mmproj(*gguf))},
            {"detail", "resident llama-server: " + display_path(*server)}};
  }
  return llm_gguf::gguf_status_json(llm_gguf::resolve_gguf(data_dir));
}

// Not a model but the limiter for heavy jobs, so its status is fixed; the active count is a
// snapshot taken at the call.
json heavy_gate_row() {
  return {{"id", "runtime.heavyGate"},
          {"kind", "scheduler"},
          {"status", "ready"},
          {"maxConcurrentHeavy", heavy_gate::max_concurrent()},
          {"heavyActive", heavy_gate::active_count()},
          {"detail", "ORVIX_MAX_CONCURRENT_HEAVY (asr/ocr/shots/siglip)"}};
}

// A pack module's status word: "ok" is "ready"; the failure words are
// "missing" and make the whole check fail; any other word passes through.
std::string normalised_status(const json& status, bool& all_ok) {
  // An absent status arrives here as null and counts as a failure.
  if (!status.is_string()) {
    all_ok = false;
    return "missing";
  }
  std::string word = status.get<std::string>();
  if (word == "ok") return "ready";
  for (std::string_view failed : {"error", "missing", "invalid", "mismatch", "unsupported"}) {
    if (word == failed) {
      all_ok = false;
      return "missing";
    }
  }
  // An unlisted word, for example "demo", is returned unchanged and leaves all_ok as it was.
  return word;
}

// Gives null for a non-object as well as for an absent key, so lookups can be chained through rows
// of unexpected shape without an exception.
json member_or_null(const json& object, const char* key) {
  return object.is_object() && object.contains(key) ? object[key] : json(nullptr);
}

}  // namespace

std::optional<std::string> onnx_problem(const std::vector<std::string>& model_files) {
  // Asked first because no model can load without the runtime. With an empty file list this is the
  // only check made.
  if (auto problem = asr_onnx::runtime::runtime_problem()) return "runtime not loaded: " + *problem;
  for (const auto& file : model_files) {
    if (auto failure = asr_onnx::runtime::load_failure(file)) return "model failed to load: " + *failure;
  }
  return std::nullopt;
}

std::vector<std::string> ocr_model_files() {
  auto files = ocr_ort::model_paths();
  if (!files) return {};
  std::vector<std::string> out = {files->det, files->rec};
  // The latin set is optional and adds just its recogniser file to the list.
  if (files->latin) out.push_back(files->latin->rec);
  return out;
}

json module_status(const std::string& data_dir) {
  return json::array({whisper_row(data_dir), sensevoice_row(data_dir), punct_row(data_dir), vad_row(),
                      status_row_json(ocr_row()), status_row_json(siglip_row()),
                      status_row_json(pyannote_row(data_dir)), status_row_json(wespeaker_row(data_dir)),
                      status_row_json(yunet_row()), status_row_json(sface_row()),
                      status_row_json(transnet_row(data_dir)), llm_row(data_dir), heavy_gate_row()});
}

json pack_validation(db::Connection& conn) {
  std::vector<json> packs;
  try {
    packs = manifest::list_model_packages(conn);
  } catch (const std::exception&) {
    // A failed listing is reported like an empty library: ok true, packCount 0 and no modules.
    packs.clear();
  }
  return pack_report(packs);
}

json pack_report(const std::vector<json>& packs) {
  bool all_ok = true;
  json modules = json::array();
  for (const json& pack : packs) {
    const json validation = member_or_null(pack, "validation");
    // Only a literal true passes; a pack with no validation, or with null there, clears the flag.
    if (member_or_null(validation, "ok") != json(true)) all_ok = false;
    const json elements = member_or_null(validation, "modules");
    // Such a pack adds no modules but is still counted in packCount.
    if (!elements.is_array()) continue;
    for (const json& element : elements) {
      modules.push_back({{"id", member_or_null(element, "id")},
                         {"pack", member_or_null(pack, "id")},
                         {"packName", member_or_null(pack, "name")},
                         {"status", normalised_status(member_or_null(element, "status"), all_ok)},
                         {"path", member_or_null(element, "path")},
                         {"resolvedPath", member_or_null(element, "resolvedPath")},
                         {"detail", member_or_null(element, "detail")}});
    }
  }
  // With no modules listed the result is ok, whatever the packs' own flags said.
  return {{"ok", modules.empty() ? true : all_ok}, {"packCount", packs.size()}, {"modules", modules}};
}

}  // namespace orvix::providers::module_status
