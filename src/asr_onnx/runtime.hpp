// ONNX Runtime in process: finding the shared library, loading it once, building
// sessions and running them. The library is opened at run time (never linked) and
// driven through its versioned C API; every runtime object is owned by a handle here.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvix::asr_onnx::runtime {

// Where the shared library is, first hit wins: ORT_DYLIB_PATH, ORVIX_ORT_DYLIB (each
// only when it names a regular file), the Python runtime shipped beside the engine,
// then the onnxruntime package of the configured Python interpreter. Loads nothing.
std::optional<std::string> find_ort_dylib();

// Searches and loads the library once per process and returns the loaded path; later
// calls give the stored outcome. Throws Error with the stored text on failure (not
// found, or "load {path}: {message}"); a failure is never retried.
std::string init_ort();

// Why the library cannot be used (the outcome of `init_ort`, which it may run);
// none when it is loaded.
std::optional<std::string> runtime_problem();

// The failure of the last try to load this model file into a session, while the
// file is still the one that failed (same device, inode, size and modification
// time); none when that try succeeded, no try was made, or the file changed since.
std::optional<std::string> load_failure(const std::string& model_path);

// The shape the model file declares for its graph's output number `index`
// (-1 for a dimension it leaves open), read from the file without loading it;
// none when the file cannot be read as a model or has no such output.
std::optional<std::vector<std::int64_t>> declared_output_shape(const std::string& model_path, std::size_t index = 0);

// Turns off the library's own usage reporting (a queue of events kept under the
// user's cache folder and uploaded to its maker): no analysis leaves the device.
// It must be set before the library is loaded; an explicit ORT_DISABLE_TELEMETRY
// is kept. Call while the process has one thread: the load does it too, for a
// process that did not.
void keep_runtime_reporting_off();

// Loads the library now when it can be had; a failure is left for the next call
// that needs the library to report. An object of static storage that will hold
// sessions calls this from its constructor: at exit it is then destroyed before
// the library's own statics instead of after them, so the sessions' threads are
// joined while the library's state is still whole.
void load_before_holding_sessions() noexcept;

// Element types the engine exchanges with its models.
enum class ElementType { f32, i32, i64, other };

std::string_view element_type_name(ElementType type);

// A dense tensor: its shape and its values in row-major order.
struct Tensor {
  std::vector<std::int64_t> shape;
  std::variant<std::vector<float>, std::vector<std::int32_t>, std::vector<std::int64_t>> data;

  static Tensor f32(std::vector<std::int64_t> shape, std::vector<float> values);
  static Tensor i32(std::vector<std::int64_t> shape, std::vector<std::int32_t> values);
  static Tensor i64(std::vector<std::int64_t> shape, std::vector<std::int64_t> values);

  ElementType type() const;
  std::size_t element_count() const;
  // The values of one element type; throws Error when the tensor holds another.
  const std::vector<float>& floats() const;
  const std::vector<std::int32_t>& int32s() const;
  const std::vector<std::int64_t>& int64s() const;
};

// The float values of an output that must hold at least `count` of them; a
// shorter output is an error of the run ("output {name} holds {n} values, {count}
// needed"), so no caller reads past its end.
const std::vector<float>& floats_at_least(const Tensor& output, std::string_view name, std::size_t count);

// One input or output of a model: name, element type, and shape (-1 for a dimension
// the model leaves open).
struct TensorInfo {
  std::string name;
  ElementType type = ElementType::other;
  std::vector<std::int64_t> shape;
};

// A ready inference session. Used by its owner only; not shared between threads
// without the owner's own lock, except that `run` may be called from several
// threads at once (the runtime runs a session's runs side by side).
class Session {
 public:
  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  ~Session();

  const std::vector<TensorInfo>& inputs() const;
  const std::vector<TensorInfo>& outputs() const;

  // Runs the model on named inputs and returns the named outputs in the order asked.
  std::vector<Tensor> run(const std::vector<std::pair<std::string, Tensor>>& inputs,
                          const std::vector<std::string>& output_names);
  // Runs the model and returns every output in the model's order.
  std::vector<Tensor> run(const std::vector<std::pair<std::string, Tensor>>& inputs);

  // From now on each run whose inputs hold more than `over_values` values
  // hands the working memory it took from the CPU arena back to the process's
  // allocator when it ends, so that a session kept between pictures of many
  // sizes holds its weights, not the largest picture's scratch. A run at or
  // under that size leaves its scratch in the arena for the next run to reuse
  // (taken back from the system and handed out again, the pages of the
  // scratch are faulted in anew on every run). The allocator keeps what it got
  // back until it is trimmed.
  void release_scratch_after_runs(std::size_t over_values = 0);

  // The value of a custom metadata key of the model, if it has one.
  std::optional<std::string> metadata(const std::string& key) const;

  struct Impl;

 private:
  explicit Session(std::unique_ptr<Impl> impl);
  friend Session make_session(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// How a session's intra-op threads wait once a run has ended. The runtime's
// own way keeps them spinning for a while, which suits runs that follow each
// other at once; a caller doing work of its own between runs (cutting out the
// lines of a picture, decoding the next one) would pay that spinning on every
// run, and has them stop when the run ends (they still spin within a run).
enum class Spinning { kept, stopped_after_run };

// A session on the CPU execution provider, with `threads` intra-op threads (at least
// one) and one inter-op thread. Errors carry "load onnx model {path}".
Session load_session(const std::string& model_path, unsigned threads, Spinning spinning = Spinning::kept);

// A session on the first execution provider of `execution_providers` that works; the
// provider it got is recorded under `label` for `session_devices`.
Session build_session(const std::string& label, const std::string& model_path, unsigned threads,
                      Spinning spinning = Spinning::kept);

// The providers to try, from ORVIX_ORT_EP: always ends with "cpu", no neighbours alike.
// Unset, empty or "auto" is "cpu" alone ("coreml", "cpu" on macOS, the only
// system with CoreML).
std::vector<std::string> execution_providers();
// One user-written provider name: "cuda", "directml" (also "dml"), "coreml", or none.
std::optional<std::string> ep_name(std::string_view text);
// Memory limit of the CUDA provider in MiB (ORVIX_ORT_GPU_MEM_MB, default 1024).
unsigned long long gpu_mem_limit_mb();
// DirectML adapter index (ORVIX_DML_DEVICE, default 0), computed once.
std::int32_t dml_device();
// Intra-op threads of the speech recognisers: ORVIX_ASR_THREADS (at least 1), else the
// usable cores, at most 4 on the "lite" tier and 8 otherwise, within the lane share.
unsigned asr_threads();
// The session-device map: which execution provider each labelled session got
// ("cpu" for the CPU). A later record of a label replaces the earlier one.
void record_session_device(const std::string& label, const std::string& device);
std::map<std::string, std::string> session_device_map();
// {"order": [...providers], "models": {label: provider}} for the self check.
nlohmann::json session_devices();

}  // namespace orvix::asr_onnx::runtime
