/*
 * Gathers the state of the engine's tools, models, settings, queues and lanes into one JSON
 * report. self_check first runs the two row counts whose errors reach the caller, then asks each
 * subsystem for its state and builds the object in a single return. Lookups that may throw go
 * through found_path or count_or_zero, which run the call inside their own try and give null or 0
 * instead. The readiness flags are combined here from several answers, so a flag and the paths
 * printed beside it can differ.
 */
#include "tasks/self_check.hpp"

#include <exception>
#include <functional>
#include <optional>
#include <string_view>

#include "asr_onnx.hpp"
#include "asr_onnx/runtime.hpp"
#include "config.hpp"
#include "db/sqlite.hpp"
#include "db/tasks_queries.hpp"
#include "diarize.hpp"
#include "env_paths.hpp"
#include "gpu_probe.hpp"
#include "llm_gguf.hpp"
#include "media/media.hpp"
#include "model_budget.hpp"
#include "model_catalog.hpp"
#include "model_runtime.hpp"
#include "ocr_ort.hpp"
#include "providers/asr_router.hpp"
#include "providers/heavy_gate.hpp"
#include "providers/llama_server.hpp"
#include "providers/module_status.hpp"
#include "providers/whisper_cpp.hpp"
#include "runtime/worker_state.hpp"
#include "tasks.hpp"
#include "thread_budget.hpp"
#include "util.hpp"
#include "vad.hpp"
#include "vector.hpp"
#include "version.hpp"

namespace orvix::tasks {

namespace {

using nlohmann::json;
using providers::module_status::display_path;

// Fixed text: it stays the same whatever is installed or configured. The route in use is reported
// apart from it, under asrActiveRoute.
constexpr std::string_view kAsrProvider = "router(whisper.cpp|sensevoice)";

// Reads the first column of the first row and gives 0 when there is no row. Errors are left to
// pass through, so the caller decides: self_check lets two of them out and wraps the third in
// count_or_zero.
std::int64_t count_rows(db::Connection& conn, std::string_view sql) {
  auto stmt = conn.prepare(sql);
  return stmt.step() ? stmt.column_int64(0) : 0;
}

// Takes a callable, not a number, so that the query itself runs inside the try. A 0 can therefore
// mean no rows or a failed query.
std::int64_t count_or_zero(const std::function<std::int64_t()>& count) {
  try {
    return count();
  } catch (const std::exception&) {
    return 0;
  }
}

// The display form of what a lookup finds; null when it fails.
json found_path(const std::function<std::string()>& lookup) {
  // The conversion to display form is inside the try as well, so a failure there also reads as
  // null.
  try {
    return display_path(lookup());
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Null means that the optional is not set; a path that is set goes through display_path whatever
// it holds.
json path_or_null(const std::optional<std::string>& path) {
  return path ? json(display_path(*path)) : json(nullptr);
}

// A set but empty string stays a string, so null is kept for a value that is not set.
json text_or_null(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

// An unset setting compares unequal to "1", and so do values such as "true" or "on".
bool exactly_one(std::string_view setting) { return config::setting_or_env(setting) == "1"; }

// The value under `key`, or `fallback` when the object lacks it.
json member_or(const json& object, std::string_view key, json fallback) {
  // A key that is present with a null value returns that null; the fallback serves a missing key
  // or a value that is not an object.
  if (object.is_object()) {
    if (auto found = object.find(key); found != object.end()) return *found;
  }
  return fallback;
}

// The Silero model is there, ONNX Runtime loads, and the model did not fail to
// load when last tried.
bool silero_usable() {
  auto model = vad::silero_model_path();
  // The left test must come first, because the right side dereferences the model path. An empty
  // answer from onnx_problem means that nothing stands in the way.
  return model && !providers::module_status::onnx_problem({*model});
}

// The lookup's result is dropped: whether it throws is the whole answer.
bool silero_script_found() {
  try {
    vad::silero_script();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// The off setting wins even when the model is usable. Otherwise the flag only picks which Silero
// form is named, and both names include the energy fallback.
std::string vad_mode(bool silero) {
  if (env_paths::setting_is_off("ORVIX_VAD_SILERO")) return "energy";
  return silero ? "silero-ort+energy-fallback" : "silero+energy-fallback";
}

// Picture text can be read: `ORVIX_OCR` is not exactly "0", the model
// setting names a file, or a folder holding "det.onnx" or "rec.onnx", ONNX
// Runtime loads and no model file failed to load when last tried.
bool ocr_ready(const std::optional<std::string>& model) {
  // An unset ORVIX_OCR counts as "1". The test for a missing model has to come before the lines
  // below, which dereference it.
  if (config::setting_or_env("ORVIX_OCR").value_or("1") == "0" || !model) return false;
  const bool present = env_paths::is_regular_file(*model) ||
                       (env_paths::is_directory(*model) &&
                        (env_paths::is_regular_file(util::join_path(*model, "det.onnx")) ||
                         env_paths::is_regular_file(util::join_path(*model, "rec.onnx"))));
  // The key list of the recogniser must be free of a reported problem too. Neither check runs when
  // no file is present.
  return present && !providers::module_status::onnx_problem(providers::module_status::ocr_model_files()) &&
         !ocr_ort::key_list_problem();
}

// Each counter is loaded on its own, so the values need not belong to the same instant. The busy
// counter is reduced to a yes or no, while the pending count is given as a number.
json lanes_json() {
  return json{{"enabled", !env_paths::setting_is_off("ORVIX_LANES")},
              {"ingestActive", thread_budget::INGEST_BUSY.load() != 0},
              {"postPending", runtime::worker::POST_PENDING.load()},
              {"threads", lane_threads_json(thread_budget::hardware_threads())}};
}

}  // namespace

json threads_pair_json(unsigned ingest, unsigned post) { return json::array({ingest, post}); }

json lane_threads_json(unsigned processors) {
  auto split = thread_budget::split(processors);
  // The order matters: the `hi` share is the ingest lane and goes first, the `lo` share is the
  // post lane.
  return threads_pair_json(split.hi, split.lo);
}

std::uint64_t applied_binding_count(const std::string& data_dir) {
  auto text = util::read_file(model_runtime::bindings_path(data_dir));
  if (!text) return 0;
  // With exceptions switched off, bad JSON gives a discarded value. That is not an object, so the
  // next test turns it into 0.
  auto bindings = json::parse(*text, nullptr, false);
  // The key is checked before it is indexed, since indexing a missing key of a non-const object
  // would insert a null. A file of {"applied":["a","b"]} gives 2, while {"applied":{}} gives 0.
  if (!bindings.is_object() || !bindings.contains("applied") || !bindings["applied"].is_array()) return 0;
  return bindings["applied"].size();
}

json self_check(db::Connection& conn, const std::string& data_dir) {
  // Only these two counts may fail the check.
  const std::int64_t migrations = count_rows(conn, "SELECT COUNT(1) FROM schema_migrations");
  const std::int64_t assets = count_rows(conn, "SELECT COUNT(1) FROM assets");

  const json ffprobe = found_path(media::ffprobe_bin);
  const json ffmpeg = found_path(media::ffmpeg_bin);
  const json whisper_bin = found_path(providers::whisper_cpp::find_bin);
  // A lambda is needed here because this lookup takes the data directory and found_path calls with
  // no arguments.
  const json whisper_model = found_path([&] { return providers::whisper_cpp::find_model(data_dir); });

  const bool asr_on = !env_paths::setting_is_off("ORVIX_ASR");
  const bool whisper_ready = providers::asr_router::whisper_setup(data_dir).ready;
  const json whisper_gpu = providers::whisper_cpp::gpu_status();
  const auto sensevoice = providers::asr_router::sensevoice_setup(data_dir);

  const auto onnx_models = asr_onnx::models_installed(data_dir);
  // Of the three installed models only the SenseVoice one counts towards readiness, together with
  // a runtime library that can be found. The other two are reported but change no flag.
  const bool onnx_ready = onnx_models.sensevoice && asr_onnx::runtime::find_ort_dylib().has_value();
  // The switch overrules every engine: with ORVIX_ASR off this is false even if all three are
  // ready. With it on, one ready engine is enough.
  const bool asr_ready = asr_on && (whisper_ready || sensevoice.ready || onnx_ready);
  // The route is asked for with a fixed file name, so the report shows the choice made for that
  // name and not for a real recording.
  const auto route = providers::asr_router::choose_route(data_dir, "probe.wav", false);

  const std::int64_t queued = count_or_zero([&] { return db::count_tasks_by_status(conn, "queued"); });
  const std::int64_t running = count_or_zero([&] { return db::count_tasks_by_status(conn, "running"); });

  const bool silero = silero_usable();
  // Two different answers: `silero` means the ONNX model is usable and picks the vadMode text,
  // while this one is also true when only the script is found. The script is looked up only if the
  // model is unusable.
  const bool silero_ready = silero || silero_script_found();

  // ORVIX_OCR_ONNX wins when both are set; the second name is read only if the first gives
  // nothing.
  auto ocr_model = config::setting_or_env("ORVIX_OCR_ONNX");
  if (!ocr_model) ocr_model = config::setting_or_env("ORVIX_OCR_MODEL");

  const std::int64_t people = count_or_zero([&] { return count_rows(conn, "SELECT COUNT(1) FROM people"); });
  // Declared outside the try so that the report can read it; a failed read leaves default counts.
  vector::StoreCounts embeddings;
  try {
    embeddings = vector::stats(data_dir);
  } catch (const std::exception&) {
    embeddings = vector::StoreCounts{};
  }

  // This and the next value are not const, because the report moves them in.
  json modules = providers::module_status::module_status(data_dir);
  json manifest_modules = providers::module_status::pack_validation(conn);
  const auto gguf = llm_gguf::resolve_gguf(data_dir);
  const bool gguf_ready = llm_gguf::cli_llm_available(data_dir);
  const json llama_bin = found_path(llm_gguf::llama_cli_bin);

  // A braced list becomes a JSON object only while each entry is a pair that starts with a string;
  // one entry of another shape would turn the whole report into an array. The `ok` value needs no
  // test, since a failed count has already thrown before this point.
  return json{
      {"ok", true},
      {"engine", "orvix-engine"},
      {"version", kEngineVersion},
      {"dataDir", data_dir},
      {"migrationCount", migrations},
      {"assetCount", assets},
      {"peopleCount", people},
      {"peopleDemo", exactly_one("ORVIX_PEOPLE_DEMO")},
      {"ffprobe", ffprobe},
      {"ffmpeg", ffmpeg},
      {"asrProvider", kAsrProvider},
      {"asrRoute", config::setting_or_env("ORVIX_ASR_ROUTE").value_or("auto")},
      {"sensevoiceConfigured", sensevoice.ready},
      {"sensevoiceBin", text_or_null(sensevoice.executable)},
      {"sensevoiceModel", text_or_null(sensevoice.model)},
      {"whisperBin", whisper_bin},
      {"whisperModel", whisper_model},
      {"asrComputeUnit", member_or(whisper_gpu, "asrComputeUnit", "CPU")},
      {"whisperGpuEnabled", member_or(whisper_gpu, "whisperGpuEnabled", false)},
      {"whisperGpuLayers", member_or(whisper_gpu, "whisperGpuLayers", nullptr)},
      {"whisperCudaBundled", member_or(whisper_gpu, "whisperCudaBundled", false)},
      {"whisperDriverReady", member_or(whisper_gpu, "whisperDriverReady", false)},
      {"whisperBackendDetail", member_or(whisper_gpu, "whisperBackendDetail", "")},
      {"asrReady", asr_ready},
      {"asrOnnx",
       {{"ready", onnx_ready},
        {"sensevoice", onnx_models.sensevoice},
        {"paraformerZh", onnx_models.paraformer},
        {"parakeetEn", onnx_models.parakeet}}},
      {"asrActiveRoute", providers::asr_router::route_name(route)},
      {"ggufInferenceReady", gguf_ready},
      {"answerModelReady", llm_gguf::llm_available(data_dir)},
      {"llamaBin", llama_bin},
      {"ggufModel", path_or_null(gguf.path)},
      {"ggufStatus", providers::module_status::state_word(gguf.status)},
      {"embedDbPath", display_path(vector::store_path(data_dir))},
      {"embedMetaTotal", embeddings.total},
      {"embedMetaPending", embeddings.pending},
      {"embedMetaIndexed", embeddings.indexed},
      {"tasksQueued", queued},
      {"tasksRunning", running},
      {"asrEnabled", asr_on},
      {"asrFallbackWhisper", config::setting_or_env("ORVIX_ASR_FALLBACK_WHISPER").value_or("1")},
      {"vadMode", vad_mode(silero)},
      {"modelBudget", model_budget::status_json()},
      {"llmOffload", providers::llama_server::status_json(data_dir)},
      {"ortEp", asr_onnx::runtime::session_devices()},
      {"gpu", gpu_probe::status_json()},
      {"embedFailures", vector::embed_failures.load()},
      {"gpuPack", model_catalog::gpu_pack_status(data_dir)},
      {"vadReady", true},
      {"vadSileroReady", silero_ready},
      {"ocrReady", ocr_ready(ocr_model)},
      {"ocrModel", text_or_null(ocr_model)},
      {"siglipDemo", exactly_one("ORVIX_SIGLIP_DEMO")},
      {"siglipModel", text_or_null(config::setting_or_env("ORVIX_SIGLIP_MODEL"))},
      {"diarizeEnabled", !env_paths::setting_is_off("ORVIX_DIARIZE")},
      {"diarizeOnnxPath", path_or_null(diarize::segmentation_model_path(data_dir))},
      {"diarizeEmbedOnnxPath", path_or_null(diarize::embedding_model_path(data_dir))},
      {"diarizeOnnxConfigured", diarize::diarization_available(data_dir)},
      {"faceDemo", exactly_one("ORVIX_FACE_DEMO")},
      {"yunetModel", text_or_null(config::setting_or_env("ORVIX_YUNET_MODEL"))},
      {"pipelineWorker", true},
      {"modelModules", std::move(modules)},
      {"manifestModules", std::move(manifest_modules)},
      {"maxConcurrentHeavy", providers::heavy_gate::max_concurrent()},
      {"heavyActive", providers::heavy_gate::active_count()},
      {"lanes", lanes_json()},
      {"packBindingsPath", display_path(model_runtime::bindings_path(data_dir))},
      {"packEnvApplied", applied_binding_count(data_dir)},
  };
}

// Adapts the call to self_check; an error from the two required counts passes on to whoever
// invoked the handler.
json handle_self_check(rpc::Call& call) { return self_check(call.conn, call.data_dir); }

}  // namespace orvix::tasks
