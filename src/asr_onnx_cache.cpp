// The process-wide cache of loaded recognisers and the memory admission that
// comes before every use of it.
#include <sys/stat.h>

#include <optional>

#include "asr_onnx.hpp"
#include "asr_onnx/runtime.hpp"
#include "log.hpp"
#include "util.hpp"

namespace orvix::asr_onnx {
namespace {

// A ModelUse first passes memory admission and then takes the cache mutex, which it holds while
// its recognisers are in use. Recognisers are loaded on first request into one shared cache and
// stay there for later uses until unload_models, which the memory budget receives as its callback,
// empties it. A poisoned cache refuses new uses and ignores unloading until it is reset.
constexpr std::string_view kTarget = "orvix_engine::asr_onnx";
constexpr std::string_view kBudgetName = "asr-onnx";

struct LoadedModels {
  std::optional<models::SenseVoice> sensevoice;
  std::optional<models::Paraformer> paraformer;
  std::optional<models::Parakeet> parakeet;
};

// One holder at a time decodes; a holder that failed abruptly leaves the
// cache poisoned, as its models may be half-used.
struct ModelCache {
  // Called here so that it runs before a session can be stored in models.
  ModelCache() { runtime::load_before_holding_sessions(); }
  std::mutex mutex;
  bool poisoned = false;
  // Engaged by lock_cache before a recogniser is loaded, so has_value means a use has begun since
  // the last unload, not that a model is in memory.
  std::optional<LoadedModels> models;
};

ModelCache& cache() {
  static ModelCache instance;
  return instance;
}

// A file that cannot be examined counts as 0 bytes, so the estimate shrinks instead of failing.
std::uint64_t file_bytes(const std::string& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return static_cast<std::uint64_t>(info.st_size);
}

// Must be called without the cache mutex: unload_models locks it, and a callback run on this
// thread would deadlock.
model_budget::UseGuard admit(const std::string& folder, const InstalledModels& installed) {
  return model_budget::acquire(false, std::string(kBudgetName),
                               model_memory_mb(folder, installed.paraformer, installed.parakeet),
                               model_budget::idle_timeout_secs("asr"), unload_models, false);
}

std::unique_lock<std::mutex> lock_cache() {
  std::unique_lock lock(cache().mutex);
  if (cache().poisoned) throw Error("asr model lock poisoned");
  if (!cache().models) cache().models.emplace();
  return lock;
}

// If load throws, held stays empty and the next request tries again.
template <typename Model, typename Load>
Model& slot(std::optional<Model>& held, Load&& load) {
  if (!held) held.emplace(load());
  return *held;
}

}  // namespace

std::uint64_t model_memory_mb(const std::string& folder, bool has_paraformer, bool has_parakeet) {
  std::uint64_t bytes = file_bytes(util::join_path(folder, "sensevoice/model.int8.onnx"));
  if (has_paraformer) bytes += file_bytes(util::join_path(folder, "paraformer-zh/model.int8.onnx"));
  if (has_parakeet) {
    for (const char* name : {"encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx"}) {
      bytes += file_bytes(util::join_path(folder, std::string("parakeet-tdt-en/") + name));
    }
  }
  // Whole mebibytes plus a fixed 300: files of 524288000 bytes give 300 + 500 = 800.
  return 300 + bytes / 1048576;
}

// Waits for the mutex, so models are not destroyed under a ModelUse that still refers to them.
void unload_models() {
  std::lock_guard lock(cache().mutex);
  if (cache().poisoned) return;
  const bool held = cache().models.has_value();
  cache().models.reset();
  if (held) log::info(kTarget, "onnx asr models unloaded");
}

// admit reads folder_ and installed_, so both must be initialised before admission_, and the lock
// comes last.
ModelUse::ModelUse(const std::string& data_dir)
    : folder_(models_dir(data_dir)),
      installed_(models_installed(data_dir)),
      admission_(admit(folder_, installed_)),
      lock_(lock_cache()) {}

models::SenseVoice& ModelUse::sensevoice() {
  return slot(cache().models->sensevoice, [&] {
    return models::SenseVoice::load(util::join_path(folder_, "sensevoice"), runtime::asr_threads());
  });
}

models::Paraformer& ModelUse::paraformer() {
  return slot(cache().models->paraformer, [&] {
    return models::Paraformer::load(util::join_path(folder_, "paraformer-zh"), runtime::asr_threads());
  });
}

models::Parakeet& ModelUse::parakeet() {
  return slot(cache().models->parakeet, [&] {
    return models::Parakeet::load(util::join_path(folder_, "parakeet-tdt-en"), runtime::asr_threads());
  });
}

// Needs no locking of its own, as lock_ already holds the mutex.
void ModelUse::poison() { cache().poisoned = true; }

bool models_loaded() {
  std::lock_guard lock(cache().mutex);
  return cache().models.has_value();
}

void reset_models_for_tests() {
  std::lock_guard lock(cache().mutex);
  cache().models.reset();
  cache().poisoned = false;
}

}  // namespace orvix::asr_onnx
