/*
 * Finds the ONNX Runtime library, loads it with dlopen and wraps its C API in sessions and tensors
 * that own their memory. Library state is created once, on first use, and init_ort must succeed
 * before other API calls; load_session and build_session see to that, then open the model and hand
 * back a Session whose run copies the outputs out. Two process-wide maps, each under its own
 * mutex, record the provider each label runs on and the model files that failed to load. A
 * separate reader at the end takes an output's declared shape straight from the model file. Built
 * without the C API headers, loading and running throw instead.
 */
#include "asr_onnx/runtime.hpp"

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <numeric>
#include <system_error>

#include "config.hpp"
#include "env_paths.hpp"
#include "error.hpp"
#include "gpu_probe.hpp"
#include "gpu_runtime.hpp"
#include "log.hpp"
#include "onnx_patch.hpp"
#include "process.hpp"
#include "thread_budget.hpp"
#include "util.hpp"

#if defined(ORVIX_HAVE_ORT_HEADERS) && __has_include(<onnxruntime_c_api.h>)
// Chooses between the two halves below: the one that calls the C API, and the stubs that let the
// program build and report why no model can run.
#define ORVIX_ORT_API 1
#include <onnxruntime_c_api.h>
#endif

namespace orvix::asr_onnx::runtime {

// Declared here because open_session calls it long before its definition, which stands after the
// #endif and so serves both builds.
Session make_session(std::unique_ptr<Session::Impl> impl);

namespace {

constexpr std::string_view kTarget = "orvix_engine::asr_onnx::runtime";
constexpr std::string_view kNotFound = "ONNX Runtime shared library not found (set ORT_DYLIB_PATH)";

// A blank setting, or one that names no regular file, counts as unset, so the search goes on to
// the next place instead of failing.
std::optional<std::string> regular_file_setting(std::string_view name) {
  auto value = config::setting_or_env(name);
  if (!value) return std::nullopt;
  std::string path(util::trim(*value));
  if (path.empty() || !env_paths::is_regular_file(path)) return std::nullopt;
  return path;
}

// The Python runtime shipped beside the engine: root is the parent of the
// executable's folder.
std::optional<std::string> beside_executable() {
  namespace fs = std::filesystem;
  auto exe_dir = util::executable_dir();
  if (!exe_dir) return std::nullopt;
  fs::path dir(*exe_dir);
  // At the filesystem root parent_path() returns the same path, so the second test stops there
  // rather than treating the root as its own parent.
  if (!dir.has_parent_path() || dir.parent_path() == dir) return std::nullopt;
  fs::path root = dir.parent_path();
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return std::nullopt;
  for (const char* sub : {"python/Lib/site-packages/onnxruntime/capi", "python/lib/site-packages/onnxruntime/capi"}) {
    if (auto hit = gpu_runtime::list_dir_sorted((root / sub).string())) return hit;
  }
  std::vector<fs::path> versions;
  fs::directory_iterator it(root / "python/lib", ec);
  if (!ec) {
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      std::string name = it->path().filename().string();
      if (util::is_valid_utf8(name) && name.starts_with("python3")) versions.push_back(it->path());
    }
  }
  std::sort(versions.begin(), versions.end());
  for (auto v = versions.rbegin(); v != versions.rend(); ++v) {
    if (auto hit = gpu_runtime::list_dir_sorted((*v / "site-packages/onnxruntime/capi").string())) return hit;
  }
  return std::nullopt;
}

// Asks the configured interpreter where its onnxruntime package lies and looks in the "capi"
// folder there. An interpreter that cannot start, times out, or exits with an error because the
// import failed gives nullopt.
std::optional<std::string> from_python() {
  auto command = config::command_with_settings(env_paths::python_bin());
  command.arg("-c").arg("import onnxruntime, os; print(os.path.dirname(onnxruntime.__file__))");
  command.stderr_mode = process::Stream::null;
  process::Output out;
  try {
    // An interpreter that hangs must not hold up the first model load for ever.
    out = process::run(command, {}, std::chrono::seconds(30));
  } catch (...) {
    return std::nullopt;
  }
  if (!out.success()) return std::nullopt;
  std::string folder(util::trim(util::lossy_utf8(out.out)));
  return gpu_runtime::list_dir_sorted(util::join_path(folder, "capi"));
}

// Guards the map returned by devices(); hold it for every access. Both are function-local statics,
// so they exist on first use whatever the order of static initialisation.
std::mutex& devices_mutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, std::string>& devices() {
  static std::map<std::string, std::string> m;
  return m;
}

#ifdef ORVIX_ORT_API
// The product of the dimensions: [1, 80, 300] gives 24000, an empty shape gives 1 as for a scalar,
// and a zero dimension gives 0. Negative dimensions are refused because the cast to an unsigned
// type would turn them into huge counts.
std::size_t count_of(const std::vector<std::int64_t>& shape) {
  std::size_t n = 1;
  for (auto d : shape) {
    if (d < 0) throw Error(fmt::format("tensor dimension {} is negative", d));
    n *= static_cast<std::size_t>(d);
  }
  return n;
}

std::string shape_text(const std::vector<std::int64_t>& shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }
#endif

// What a model file is when it is loaded: a file replaced or rewritten since
// is another one.
struct FileVersion {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;
  // The ordering lets this struct be the key of the failure map.
  auto operator<=>(const FileVersion&) const = default;
};

// stat follows symbolic links, so a link pointed at another file gives another key. The result is
// nullopt when the file cannot be examined, and its load is then not recorded.
std::optional<FileVersion> version_of(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileVersion{st.st_dev, st.st_ino, st.st_size,
                     static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// The last failure text of each file that did not load. Hold the mutex while touching texts; a
// later successful load of the same file erases its entry.
struct LoadFailures {
  std::mutex mutex;
  std::map<FileVersion, std::string> texts;
};

LoadFailures& load_failures() {
  static LoadFailures failures;
  return failures;
}

// Records how a load of the file ended: its failure text, or none for a success.
[[maybe_unused]] void note_load(const std::string& path, std::optional<std::string> failure) noexcept {
  try {
    auto version = version_of(path);
    if (!version) return;
    auto& failures = load_failures();
    std::lock_guard lock(failures.mutex);
    if (failure) {
      failures.texts.insert_or_assign(*version, std::move(*failure));
    } else {
      failures.texts.erase(*version);
    }
  } catch (...) {
    // An unusable record only loses what the status report says of the model.
  }
}

// Runs `load` for the model file and records how it ended.
template <typename Load>
auto noting_load(const std::string& path, Load&& load) -> decltype(load()) {
  try {
    auto loaded = load();
    note_load(path, std::nullopt);
    return loaded;
  } catch (...) {
    // current_error() needs the exception in flight, so it is called inside the handler. note_load
    // is noexcept, which guarantees that the rethrow below passes on the original exception.
    note_load(path, current_error().chained());
    throw;
  }
}

}  // namespace

// The first call may search for and load the library, so it can take a while; later calls return
// the stored outcome. nullopt means the library is usable.
std::optional<std::string> runtime_problem() {
  try {
    init_ort();
    return std::nullopt;
  } catch (...) {
    return current_error().chained();
  }
}

// Looks the file up as it is now, so a failure noted before the file was replaced is no longer
// reported. nullopt covers a file that loaded, one not yet tried and one that cannot be examined.
// The handler covers a mutex that cannot be locked.
std::optional<std::string> load_failure(const std::string& model_path) {
  auto version = version_of(model_path);
  if (!version) return std::nullopt;
  try {
    auto& failures = load_failures();
    std::lock_guard lock(failures.mutex);
    auto found = failures.texts.find(*version);
    if (found != failures.texts.end()) return found->second;
  } catch (const std::system_error&) {
  }
  return std::nullopt;
}

// The final 0 leaves a value already present in the environment untouched.
void keep_runtime_reporting_off() { ::setenv("ORT_DISABLE_TELEMETRY", "1", 0); }

// The first hit wins, with explicit settings ahead of discovered copies. Starting an interpreter
// comes last because it costs a process launch. Nothing is cached here: each call searches again.
std::optional<std::string> find_ort_dylib() {
  if (auto p = regular_file_setting("ORT_DYLIB_PATH")) return p;
  if (auto p = regular_file_setting("ORVIX_ORT_DYLIB")) return p;
  if (auto p = beside_executable()) return p;
  return from_python();
}

// ---- tensors ----------------------------------------------------------------------

std::string_view element_type_name(ElementType type) {
  switch (type) {
    case ElementType::f32: return "float32";
    case ElementType::i32: return "int32";
    case ElementType::i64: return "int64";
    case ElementType::other: break;
  }
  return "other";
}

// In these three makers the vector's type selects the variant alternative. The shape is not
// compared with the number of values here; Session::run does that before the runtime sees the
// buffer.
Tensor Tensor::f32(std::vector<std::int64_t> shape, std::vector<float> values) {
  return Tensor{std::move(shape), std::move(values)};
}
Tensor Tensor::i32(std::vector<std::int64_t> shape, std::vector<std::int32_t> values) {
  return Tensor{std::move(shape), std::move(values)};
}
Tensor Tensor::i64(std::vector<std::int64_t> shape, std::vector<std::int64_t> values) {
  return Tensor{std::move(shape), std::move(values)};
}

// Depends on the order of the variant's alternatives: float, int32, int64. A Tensor therefore
// never reports ElementType::other, which arises only for types a model declares.
ElementType Tensor::type() const {
  switch (data.index()) {
    case 0: return ElementType::f32;
    case 1: return ElementType::i32;
    default: return ElementType::i64;
  }
}

// Counts the values really held, whatever the shape says; Session::run compares the two.
std::size_t Tensor::element_count() const {
  return std::visit([](const auto& v) { return v.size(); }, data);
}

namespace {
// Nothing is converted: asking for another type than the one held throws. The reference points
// into the tensor and ends with it.
template <typename T>
const std::vector<T>& values_of(const Tensor& t, ElementType want) {
  if (const auto* v = std::get_if<std::vector<T>>(&t.data)) return *v;
  throw Error(fmt::format("tensor holds {} values, not {}", element_type_name(t.type()), element_type_name(want)));
}
}  // namespace

const std::vector<float>& Tensor::floats() const { return values_of<float>(*this, ElementType::f32); }
const std::vector<std::int32_t>& Tensor::int32s() const { return values_of<std::int32_t>(*this, ElementType::i32); }
const std::vector<std::int64_t>& Tensor::int64s() const { return values_of<std::int64_t>(*this, ElementType::i64); }

// Values beyond count are accepted, so callers must index by the shape and not by the vector's
// size. The reference is valid as long as output is.
const std::vector<float>& floats_at_least(const Tensor& output, std::string_view name, std::size_t count) {
  const auto& values = with_context(fmt::format("output {}", name), [&]() -> const std::vector<float>& {
    return output.floats();
  });
  if (values.size() < count) throw Error(fmt::format("output {} holds {} values, {} needed", name, values.size(), count));
  return values;
}

// ---- execution-provider settings ----------------------------------------------------

std::optional<std::string> ep_name(std::string_view text) {
  // Accepted spellings are folded into one name each. "cpu" also gives nullopt, which loses
  // nothing because execution_providers adds it to every list.
  std::string name = util::to_lower_ascii(util::trim(text));
  if (name == "cuda") return "cuda";
  if (name == "dml" || name == "directml") return "directml";
  if (name == "coreml") return "coreml";
  return std::nullopt;
}

// Builds the order in which providers are tried. "CUDA, foo,dml" gives cuda, directml, cpu: case
// and blanks are ignored and unknown names are dropped. Unset, empty or "auto" means coreml then
// cpu on Apple systems, and cpu alone elsewhere.
std::vector<std::string> execution_providers() {
  std::string value;
  if (auto v = config::setting_or_env("ORVIX_ORT_EP")) value = util::to_lower_ascii(util::trim(*v));
  std::vector<std::string> list;
  if (value.empty() || value == "auto") {
#ifdef __APPLE__
    list = {"coreml"};
#endif
  } else {
    std::size_t start = 0;
    // The comparison includes equality so that the empty piece after a trailing comma is visited
    // too; ep_name drops it. Without a further comma, start ends at size + 1 and the loop stops.
    while (start <= value.size()) {
      auto comma = value.find(',', start);
      if (comma == std::string::npos) comma = value.size();
      if (auto name = ep_name(std::string_view(value).substr(start, comma - start))) list.push_back(*name);
      start = comma + 1;
    }
  }
  // Added last whatever was asked for, so the list is never empty and every search ends with a
  // provider that needs no device. The next line merges neighbouring repeats, such as "cuda,cuda".
  list.push_back("cpu");
  list.erase(std::unique(list.begin(), list.end()), list.end());
  return list;
}

// In units of 2^20 bytes. An unset or unreadable setting gives 1024.
unsigned long long gpu_mem_limit_mb() {
  auto v = config::setting_or_env("ORVIX_ORT_GPU_MEM_MB");
  if (!v) return 1024;
  return util::parse_unsigned(*v).value_or(1024);
}

// Decided once per process by the static initialiser, so a setting changed later has no effect and
// the fallback line is logged at most once. Text that is not a whole 32-bit number, such as "1x",
// gives 0.
std::int32_t dml_device() {
  static const std::int32_t device = [] {
    if (auto v = config::setting_or_env("ORVIX_DML_DEVICE")) {
      std::string_view text = util::trim(*v);
      std::string_view digits = text;
      if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
      bool ok = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (ok) {
        // std::from_chars accepts a minus sign but no plus sign, so "+2" must lose its sign before
        // it parses as 2.
        if (text[0] == '+') text.remove_prefix(1);
        std::int32_t value = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec == std::errc() && end == text.data() + text.size()) return value;
      }
    }
    log::info(kTarget, "directml adapter device=0 adapters=[]");
    return std::int32_t{0};
  }();
  return device;
}

// An explicit setting is held to 1..65536 and bypasses both the tier's cap and the shared thread
// budget. Otherwise 16 cores give 4 threads on the "lite" tier and 8 on the others, before
// cap_threads has its say.
unsigned asr_threads() {
  if (auto v = config::setting_or_env("ORVIX_ASR_THREADS")) {
    if (auto n = util::parse_unsigned(*v)) return static_cast<unsigned>(std::clamp<std::uint64_t>(*n, 1, 1U << 16));
  }
  unsigned cores = util::cpu_count();
  unsigned cap = env_paths::tier() == "lite" ? 4 : 8;
  return thread_budget::cap_threads(std::min(cores, cap));
}

// One entry per label: building a session again under the same label replaces the device shown for
// it.
void record_session_device(const std::string& label, const std::string& device) {
  std::lock_guard lock(devices_mutex());
  devices()[label] = device;
}

// Returns a copy made under the lock, so callers can walk it while other threads go on recording.
std::map<std::string, std::string> session_device_map() {
  std::lock_guard lock(devices_mutex());
  return devices();
}

// "order" is worked out from the settings at the time of the call, whereas "models" shows where
// each session really opened, so the two can differ after a fallback.
nlohmann::json session_devices() {
  auto copy = session_device_map();
  nlohmann::json models = nlohmann::json::object();
  for (const auto& [label, ep] : copy) models[label] = ep;
  return {{"order", execution_providers()}, {"models", std::move(models)}};
}

#ifdef ORVIX_ORT_API

// ---- the loaded library -----------------------------------------------------------------

namespace {

// Holds the loaded library in one of two states: either error is empty and api, env and path are
// set, or error has the reason and api and env are null. The constructor turns an Error from
// loading into the second state instead of throwing it.
struct Runtime {
  const OrtApi* api = nullptr;
  OrtEnv* env = nullptr;
  std::string path;
  std::string error;

  Runtime() {
    // Must come before dlopen, so that the variable is already in the environment when the library
    // starts.
    keep_runtime_reporting_off();
    auto found = find_ort_dylib();
    if (!found) {
      error = std::string(kNotFound);
      return;
    }
    try {
      load(*found);
    } catch (const Error& e) {
      error = fmt::format("load {}: {}", *found, e.what());
      return;
    }
    path = *found;
    log::info(kTarget, "onnxruntime loaded dylib={}", path);
  }
  // The library itself stays mapped for the life of the process: sessions and the
  // runtime's own threads may outlive any scope that could unload it.
  ~Runtime() {
    // A failed load leaves env null, and api is then null as well, so this test also protects the
    // call through api.
    if (env != nullptr) api->ReleaseEnv(env);
  }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

 private:
  void load(const std::string& file) {
    // RTLD_NOW resolves the library's symbols at once, so an unresolvable one fails here with a
    // message and not in the middle of a run. RTLD_LOCAL keeps its symbols from being used to
    // resolve those of libraries loaded later.
    void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = ::dlerror();
      throw Error(why != nullptr ? why : "dlopen failed");
    }
    using GetApiBase = const OrtApiBase* (*)();
    auto get_base = reinterpret_cast<GetApiBase>(::dlsym(handle, "OrtGetApiBase"));
    if (get_base == nullptr) throw Error("the library does not export OrtGetApiBase");
    const OrtApiBase* base = get_base();
    // GetApi returns null when the library is older than the API the headers were built for; the
    // error then names both.
    const OrtApi* offered = base != nullptr ? base->GetApi(ORT_API_VERSION) : nullptr;
    if (offered == nullptr) {
      throw Error(fmt::format("API version {} is not offered by ONNX Runtime {}", ORT_API_VERSION,
                              base != nullptr ? base->GetVersionString() : "?"));
    }
    OrtEnv* created = nullptr;
    if (OrtStatus* status = offered->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "orvix-asr", &created); status != nullptr) {
      // The message belongs to the status, so it is copied into a string before the status is
      // released.
      std::string message = offered->GetErrorMessage(status);
      offered->ReleaseStatus(status);
      throw Error(message);
    }
    // The members are set only once the environment exists, so a failure above leaves both null.
    api = offered;
    env = created;
    // A library that does not read the variable is told through its API.
    if (OrtStatus* status = offered->DisableTelemetryEvents(created); status != nullptr) offered->ReleaseStatus(status);
  }
};

// The static makes the first caller load the library while other threads wait. A failure stored in
// error lasts for the rest of the process; the library is not tried again.
const Runtime& runtime_state() {
  static const Runtime rt;
  return rt;
}

// Requires a successful init_ort: after a failed load the pointer is null and must not be
// dereferenced.
const OrtApi& api() { return *runtime_state().api; }

// Ownership of every runtime object: one release function per type.
void release(OrtStatus* p) { api().ReleaseStatus(p); }
void release(OrtSessionOptions* p) { api().ReleaseSessionOptions(p); }
void release(OrtSession* p) { api().ReleaseSession(p); }
void release(OrtValue* p) { api().ReleaseValue(p); }
void release(OrtMemoryInfo* p) { api().ReleaseMemoryInfo(p); }
void release(OrtTypeInfo* p) { api().ReleaseTypeInfo(p); }
void release(OrtTensorTypeAndShapeInfo* p) { api().ReleaseTensorTypeAndShapeInfo(p); }
void release(OrtModelMetadata* p) { api().ReleaseModelMetadata(p); }
void release(OrtCUDAProviderOptionsV2* p) { api().ReleaseCUDAProviderOptions(p); }
void release(OrtRunOptions* p) { api().ReleaseRunOptions(p); }

// The deleter behind Owned. The overload of release is chosen by the pointer's type, so owning a
// further runtime type takes just one more overload above.
template <typename T>
struct Release {
  void operator()(T* p) const {
    if (p != nullptr) release(p);
  }
};
template <typename T>
using Owned = std::unique_ptr<T, Release<T>>;

// Text allocated by the runtime's default allocator.
struct AllocatorFree {
  // The text goes back to the same default allocator that was passed to the call producing it.
  // Errors are released and dropped instead of going through check, because a deleter runs in
  // destructors, where throwing would end the program.
  void operator()(char* p) const {
    if (p == nullptr) return;
    OrtAllocator* allocator = nullptr;
    if (OrtStatus* s = api().GetAllocatorWithDefaultOptions(&allocator); s != nullptr) {
      release(s);
      return;
    }
    if (OrtStatus* s = api().AllocatorFree(allocator, p); s != nullptr) release(s);
  }
};
using OwnedText = std::unique_ptr<char, AllocatorFree>;

// Takes ownership of the status, so callers never release it themselves. Null means success;
// otherwise the message becomes an Error and the status is released as the exception leaves.
void check(OrtStatus* status) {
  Owned<OrtStatus> owned(status);
  if (owned) throw Error(api().GetErrorMessage(owned.get()));
}

// The runtime owns this allocator, so callers must not release it.
OrtAllocator* default_allocator() {
  OrtAllocator* allocator = nullptr;
  check(api().GetAllocatorWithDefaultOptions(&allocator));
  return allocator;
}

// Element types without a Tensor alternative, such as half floats, become other, which read_output
// refuses.
ElementType from_onnx(ONNXTensorElementDataType type) {
  switch (type) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: return ElementType::f32;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: return ElementType::i32;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: return ElementType::i64;
    default: return ElementType::other;
  }
}

ONNXTensorElementDataType to_onnx(ElementType type) {
  switch (type) {
    case ElementType::f32: return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
    case ElementType::i32: return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32;
    case ElementType::i64: return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
    case ElementType::other: break;
  }
  return ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
}

// A value that is not a tensor keeps its name but gets no element type or shape from here.
// Dimensions the model leaves open are reported by the runtime as -1.
TensorInfo describe(std::string name, const OrtTypeInfo* type_info) {
  TensorInfo info;
  info.name = std::move(name);
  ONNXType kind = ONNX_TYPE_UNKNOWN;
  check(api().GetOnnxTypeFromTypeInfo(type_info, &kind));
  if (kind != ONNX_TYPE_TENSOR) return info;
  // This is a view into type_info, not an object of its own, so it is not wrapped in Owned.
  const OrtTensorTypeAndShapeInfo* tensor = nullptr;
  check(api().CastTypeInfoToTensorInfo(type_info, &tensor));
  ONNXTensorElementDataType element = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  check(api().GetTensorElementType(tensor, &element));
  info.type = from_onnx(element);
  std::size_t dims = 0;
  check(api().GetDimensionsCount(tensor, &dims));
  info.shape.resize(dims);
  check(api().GetDimensions(tensor, info.shape.data(), dims));
  return info;
}

// Copies the values because the runtime's buffer is freed with its OrtValue when the run returns.
// T must match the element type, which the switch in read_output ensures. The const_cast is there
// because the accessor takes a mutable value; the data is only read.
template <typename T>
Tensor copy_out(const OrtValue* value, std::vector<std::int64_t> shape, std::size_t count) {
  void* raw = nullptr;
  check(api().GetTensorMutableData(const_cast<OrtValue*>(value), &raw));
  const T* begin = static_cast<const T*>(raw);
  return Tensor{std::move(shape), std::vector<T>(begin, begin + count)};
}

Tensor read_output(const std::string& name, const OrtValue* value) {
  int is_tensor = 0;
  check(api().IsTensor(value, &is_tensor));
  if (is_tensor == 0) throw Error(fmt::format("output {} is not a tensor", name));
  OrtTensorTypeAndShapeInfo* raw_info = nullptr;
  check(api().GetTensorTypeAndShape(value, &raw_info));
  Owned<OrtTensorTypeAndShapeInfo> info(raw_info);
  ONNXTensorElementDataType element = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  check(api().GetTensorElementType(info.get(), &element));
  std::size_t dims = 0;
  check(api().GetDimensionsCount(info.get(), &dims));
  std::vector<std::int64_t> shape(dims);
  check(api().GetDimensions(info.get(), shape.data(), dims));
  // The count comes from the runtime for the actual output, so open dimensions are already
  // resolved.
  std::size_t count = 0;
  check(api().GetTensorShapeElementCount(info.get(), &count));
  switch (from_onnx(element)) {
    case ElementType::f32: return copy_out<float>(value, std::move(shape), count);
    case ElementType::i32: return copy_out<std::int32_t>(value, std::move(shape), count);
    case ElementType::i64: return copy_out<std::int64_t>(value, std::move(shape), count);
    case ElementType::other: break;
  }
  throw Error(fmt::format("output {} has element type {}, which is not read here", name, static_cast<int>(element)));
}

// The options shared by every provider. Zero threads is raised to 1, because the runtime reads 0
// as leave to choose its own number. One inter-op thread keeps the parallelism inside single
// operators.
Owned<OrtSessionOptions> base_options(unsigned threads, bool mem_pattern_off, Spinning spinning) {
  OrtSessionOptions* raw = nullptr;
  check(api().CreateSessionOptions(&raw));
  Owned<OrtSessionOptions> options(raw);
  if (mem_pattern_off) check(api().DisableMemPattern(options.get()));
  check(api().SetIntraOpNumThreads(options.get(), static_cast<int>(std::max(threads, 1U))));
  check(api().SetInterOpNumThreads(options.get(), 1));
  if (spinning == Spinning::stopped_after_run) {
    // Idle worker threads otherwise keep spinning for a while after a run, using processor time
    // that other work could have.
    check(api().AddSessionConfigEntry(options.get(), "session.force_spinning_stop", "1"));
  }
  return options;
}

// The GPU the probe chose at start-up, which also set CUDA_DEVICE_ORDER for a
// device other than 0 before any thread ran; no choice or a bad index is 0.
std::int32_t cuda_device() {
  auto choice = gpu_probe::pick_gpu();
  if (!choice) return 0;
  std::int32_t index = 0;
  auto [end, ec] = std::from_chars(choice->data(), choice->data() + choice->size(), index);
  if (ec != std::errc() || end != choice->data() + choice->size()) return 0;
  return index;
}

// Tells what the library was built with, not whether a device is present. A failed query counts as
// unavailable, so the caller moves on to the next provider.
bool provider_available(const char* name) {
  char** list = nullptr;
  int count = 0;
  if (OrtStatus* s = api().GetAvailableProviders(&list, &count); s != nullptr) {
    release(s);
    return false;
  }
  bool found = false;
  // The loop runs to the end without returning early, because the list must be handed back to the
  // runtime afterwards.
  for (int i = 0; i < count; ++i) found = found || std::string_view(list[i]) == name;
  if (OrtStatus* s = api().ReleaseAvailableProviders(list, count); s != nullptr) release(s);
  return found;
}

// Builds of the runtime list CUDA among their providers whether or not its
// provider libraries were installed beside the runtime; without them the
// provider cannot load, so it counts as unavailable, like a build without it.
bool cuda_libraries_present() {
  namespace fs = std::filesystem;
  fs::path dir = fs::path(runtime_state().path).parent_path();
  return env_paths::is_regular_file((dir / "libonnxruntime_providers_shared.so").string()) &&
         env_paths::is_regular_file((dir / "libonnxruntime_providers_cuda.so").string());
}

// Adds CUDA to the options; a refusal throws, and session_on_first_provider then tries the next
// provider.
void append_cuda(OrtSessionOptions* options) {
  OrtCUDAProviderOptionsV2* raw = nullptr;
  check(api().CreateCUDAProviderOptions(&raw));
  Owned<OrtCUDAProviderOptionsV2> cuda(raw);
  std::string device = std::to_string(cuda_device());
  // The option is in bytes: the default 1024 becomes 1073741824. Both strings are named variables
  // because the values array holds pointers into them until the update call returns.
  std::string limit = std::to_string(gpu_mem_limit_mb() * (1ULL << 20));
  const char* keys[] = {"device_id", "gpu_mem_limit", "arena_extend_strategy", "use_tf32", "cudnn_conv_algo_search"};
  const char* values[] = {device.c_str(), limit.c_str(), "kSameAsRequested", "0", "HEURISTIC"};
  // Keys and values are paired by position, and the final 5 must equal the length of both arrays.
  check(api().UpdateCUDAProviderOptions(cuda.get(), keys, values, 5));
  check(api().SessionOptionsAppendExecutionProvider_CUDA_V2(options, cuda.get()));
}

}  // namespace

// The gate before any API call: returns the library's path, or throws the stored reason, the same
// on every call.
std::string init_ort() {
  const Runtime& rt = runtime_state();
  if (!rt.error.empty()) throw Error(rt.error);
  return rt.path;
}

// What a Session owns. The tensor lists are filled when the model is opened, so asking for them
// later makes no API call. run_options stays null until shrinking is requested, and a null pointer
// means ordinary runs.
struct Session::Impl {
  Owned<OrtSession> session;
  std::vector<TensorInfo> inputs;
  std::vector<TensorInfo> outputs;
  // Set by `release_scratch_after_runs`: a run whose inputs hold more than
  // `release_over` values ends by handing the CPU arena's free regions back to
  // the allocator.
  Owned<OrtRunOptions> run_options;
  std::size_t release_over = 0;
};


namespace {

// The inputs or the outputs of a session, given the runtime's three functions for them.
template <typename Count, typename Name, typename Type>
std::vector<TensorInfo> list_tensors(const OrtSession* session, Count count_fn, Name name_fn, Type type_fn) {
  OrtAllocator* allocator = default_allocator();
  std::size_t n = 0;
  check(count_fn(session, &n));
  std::vector<TensorInfo> list;
  for (std::size_t i = 0; i < n; ++i) {
    char* name_raw = nullptr;
    check(name_fn(session, i, allocator, &name_raw));
    // Owned at once, so the name is still freed if one of the calls below throws.
    OwnedText name(name_raw);
    OrtTypeInfo* type_raw = nullptr;
    check(type_fn(session, i, &type_raw));
    Owned<OrtTypeInfo> type(type_raw);
    list.push_back(describe(name.get(), type.get()));
  }
  return list;
}

Session open_session(const std::string& model_path, const OrtSessionOptions* options) {
  OrtSession* raw = nullptr;
  check(api().CreateSession(runtime_state().env, model_path.c_str(), options, &raw));
  auto impl = std::make_unique<Session::Impl>();
  // The session gets its owner before the tensors are listed, so a failure while listing releases
  // it.
  impl->session.reset(raw);
  const OrtApi& a = api();
  impl->inputs = list_tensors(raw, a.SessionGetInputCount, a.SessionGetInputName, a.SessionGetInputTypeInfo);
  impl->outputs = list_tensors(raw, a.SessionGetOutputCount, a.SessionGetOutputName, a.SessionGetOutputTypeInfo);
  return make_session(std::move(impl));
}

}  // namespace

// Opens the model on the CPU only: no other provider is added to the options. Use build_session
// where a GPU may be tried.
Session load_session(const std::string& model_path, unsigned threads, Spinning spinning) {
  // Stays outside noting_load, so a library that cannot be loaded is not recorded as a failure of
  // the model file.
  init_ort();
  return noting_load(model_path, [&] {
    // The context is added inside noting_load, so the recorded failure text carries it as well.
    return with_context(fmt::format("load onnx model {}", model_path), [&] {
      auto options = base_options(threads, true, spinning);
      return open_session(model_path, options.get());
    });
  });
}

namespace {

// The session on the first execution provider that takes the model.
Session session_on_first_provider(const std::string& label, const std::string& model_path, unsigned threads,
                                  Spinning spinning) {
  // The most recent failure: logged if a later provider succeeds, thrown if none does.
  std::optional<Error> last;
  for (const auto& ep : execution_providers()) {
    try {
      std::optional<Session> session;
      if (ep == "cpu") {
        session.emplace(load_session(model_path, threads, spinning));
      } else {
        if ((ep == "cuda" && (!provider_available("CUDAExecutionProvider") || !cuda_libraries_present())) ||
            (ep == "directml" && !provider_available("DmlExecutionProvider"))) {
          // Skipping leaves last unset. With "cuda" configured but its provider libraries absent,
          // the CPU session opens without a fallback line in the log.
          continue;
        }
        session.emplace(with_context(fmt::format("load onnx model {}", model_path), [&] {
          // The DirectML provider does not support memory patterns, so they are turned off for it
          // and kept for the other two.
          auto options = base_options(threads, ep == "directml", spinning);
          if (ep == "cuda") {
            append_cuda(options.get());
          } else if (ep == "directml") {
            std::string device = std::to_string(dml_device());
            const char* keys[] = {"device_id"};
            const char* values[] = {device.c_str()};
            check(api().SessionOptionsAppendExecutionProvider(options.get(), "DML", keys, values, 1));
          } else {
            check(api().SessionOptionsAppendExecutionProvider(options.get(), "CoreML", nullptr, nullptr, 0));
          }
          return open_session(model_path, options.get());
        }));
      }
      // Recorded only after the model has opened, so the map never shows a provider that was tried
      // and failed.
      record_session_device(label, ep);
      if (last) log::info(kTarget, "execution provider fallback: {} model={} ep={}", last->chained(), label, ep);
      return std::move(*session);
    } catch (...) {
      last = current_error();
    }
  }
  // "cpu" ends every list, so when the loop falls through, last holds the CPU's failure.
  if (last) throw *last;
  throw Error("no execution provider").context(fmt::format("load onnx model {}", model_path));
}

}  // namespace

Session build_session(const std::string& label, const std::string& model_path, unsigned threads,
                      Spinning spinning) {
  init_ort();
  // Only the final outcome stays on record: if CUDA refuses the model and the CPU then opens it,
  // the file counts as loaded.
  return noting_load(model_path, [&] { return session_on_first_provider(label, model_path, threads, spinning); });
}



// Runs the model and returns its outputs in the order of output_names, which is why callers can
// index the result. The input values and names are borrowed as pointers, so inputs and
// output_names must stay unchanged until the run has returned.
std::vector<Tensor> Session::run(const std::vector<std::pair<std::string, Tensor>>& inputs,
                                 const std::vector<std::string>& output_names) {
  OrtMemoryInfo* mem_raw = nullptr;
  check(api().CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &mem_raw));
  Owned<OrtMemoryInfo> memory(mem_raw);
  std::vector<Owned<OrtValue>> values;
  std::vector<const OrtValue*> value_ptrs;
  std::vector<const char*> in_names;
  std::size_t input_values = 0;
  for (const auto& [name, tensor] : inputs) {
    std::size_t expected = count_of(tensor.shape);
    input_values += expected;
    // The runtime trusts the shape, so a mismatch is refused here before it could read past the
    // end of the buffer.
    if (expected != tensor.element_count()) {
      throw Error(fmt::format("input {}: shape {} holds {} values, got {}", name, shape_text(tensor.shape), expected,
                              tensor.element_count()));
    }
    // The runtime reads input buffers in place and never writes them.
    void* data = std::visit([](const auto& v) { return const_cast<void*>(static_cast<const void*>(v.data())); },
                            tensor.data);
    // sizeof does not evaluate v[0], so an empty vector simply gives 0 bytes.
    std::size_t bytes = std::visit([](const auto& v) { return v.size() * sizeof(v[0]); }, tensor.data);
    OrtValue* value = nullptr;
    check(api().CreateTensorWithDataAsOrtValue(memory.get(), data, bytes, tensor.shape.data(), tensor.shape.size(),
                                                to_onnx(tensor.type()), &value));
    values.emplace_back(value);
    value_ptrs.push_back(value);
    in_names.push_back(name.c_str());
  }
  std::vector<const char*> out_names;
  for (const auto& name : output_names) out_names.push_back(name.c_str());
  // Null entries ask the runtime to allocate the outputs itself.
  std::vector<OrtValue*> out_raw(output_names.size(), nullptr);
  // Shrinking the arena costs time, so it is kept for large inputs. With a limit of 1000, inputs
  // of 600 and 401 values qualify together, while exactly 1000 do not.
  const OrtRunOptions* run_options = input_values > impl_->release_over ? impl_->run_options.get() : nullptr;
  OrtStatus* status = api().Run(impl_->session.get(), run_options, in_names.data(), value_ptrs.data(), in_names.size(),
                                out_names.data(), out_names.size(), out_raw.data());
  // The outputs are owned before the status is checked, so any that exist when a run fails are
  // still released.
  std::vector<Owned<OrtValue>> outputs;
  for (OrtValue* v : out_raw) outputs.emplace_back(v);
  check(status);
  std::vector<Tensor> result;
  for (std::size_t i = 0; i < outputs.size(); ++i) result.push_back(read_output(output_names[i], outputs[i].get()));
  return result;
}

// Asks for all outputs in the order the model declares them; parakeet_decoder_step relies on that
// order.
std::vector<Tensor> Session::run(const std::vector<std::pair<std::string, Tensor>>& inputs) {
  std::vector<std::string> names;
  for (const auto& info : impl_->outputs) names.push_back(info.name);
  return run(inputs, names);
}

// Repeated calls just change the limit. The options are stored only after the runtime has accepted
// the entry, so a failure leaves runs as they were. Nothing is locked here, so do not call it
// while another thread is in run.
void Session::release_scratch_after_runs(std::size_t over_values) {
  impl_->release_over = over_values;
  if (impl_->run_options) return;
  OrtRunOptions* raw = nullptr;
  check(api().CreateRunOptions(&raw));
  Owned<OrtRunOptions> options(raw);
  check(api().AddRunConfigEntry(options.get(), "memory.enable_memory_arena_shrinkage", "cpu:0"));
  impl_->run_options = std::move(options);
}

std::optional<std::string> Session::metadata(const std::string& key) const {
  OrtModelMetadata* raw = nullptr;
  check(api().SessionGetModelMetadata(impl_->session.get(), &raw));
  Owned<OrtModelMetadata> meta(raw);
  char* value_raw = nullptr;
  check(api().ModelMetadataLookupCustomMetadataMap(meta.get(), default_allocator(), key.c_str(), &value_raw));
  OwnedText value(value_raw);
  // A null pointer means the key is absent. A key with an empty value gives an empty string
  // instead, so the two can be told apart.
  if (!value) return std::nullopt;
  return std::string(value.get());
}

#if defined(__SANITIZE_ADDRESS__)
// ONNX Runtime loses a few bytes of its own on every environment it creates and
// releases; that is no leak of this program's, so LeakSanitizer is told to pass it over.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }
#endif

#else  // built without the ONNX Runtime C API headers

namespace {
constexpr std::string_view kNoHeaders =
    "this build has no ONNX Runtime C API headers (run scripts/fetch-runtimes.sh, then configure again)";

// Tells a library that was not found from one that was found but cannot be used by this build. The
// search is made once and its text kept.
const std::string& stored_error() {
  static const std::string text = [] {
    auto found = find_ort_dylib();
    return found ? fmt::format("load {}: {}", *found, kNoHeaders) : std::string(kNotFound);
  }();
  return text;
}
}  // namespace

// Gives Session a complete Impl in this build as well, so its accessors and destructor below
// compile unchanged.
struct Session::Impl {
  std::vector<TensorInfo> inputs;
  std::vector<TensorInfo> outputs;
};


std::string init_ort() { throw Error(stored_error()); }
Session load_session(const std::string&, unsigned, Spinning) { throw Error(stored_error()); }
Session build_session(const std::string&, const std::string&, unsigned, Spinning) { throw Error(stored_error()); }

std::vector<Tensor> Session::run(const std::vector<std::pair<std::string, Tensor>>&, const std::vector<std::string>&) {
  throw Error(std::string(kNoHeaders));
}
std::vector<Tensor> Session::run(const std::vector<std::pair<std::string, Tensor>>&) { throw Error(std::string(kNoHeaders)); }
std::optional<std::string> Session::metadata(const std::string&) const { throw Error(std::string(kNoHeaders)); }
// Does nothing rather than throw, because it only tunes memory use and no session can be opened in
// this build.
void Session::release_scratch_after_runs(std::size_t) {}

#endif

// Call this before creating a static object that holds sessions. Statics are destroyed in reverse
// order of construction, so the runtime's environment, built first, is then released after those
// sessions. A failure is dropped here but stays stored, and the next init_ort throws it.
void load_before_holding_sessions() noexcept {
  try {
    init_ort();
  } catch (...) {
    // Not there or not loadable: nothing can be held, and the callers that need
    // the library report why.
  }
}

Session make_session(std::unique_ptr<Session::Impl> impl) { return Session(std::move(impl)); }
Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// These members are defined here because destroying the unique_ptr needs the complete Impl. A
// moved-from Session holds null: it may be destroyed or assigned to, but not used.
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Session::~Session() = default;
const std::vector<TensorInfo>& Session::inputs() const { return impl_->inputs; }
const std::vector<TensorInfo>& Session::outputs() const { return impl_->outputs; }

// ---- the shapes a model file declares ----
//
// Read from the file's protocol-buffer encoding without the runtime: the file
// is walked field by field to the graph's output, skipping the weights, and
// only that output's few bytes are read and split.

namespace {

// Field numbers of the messages walked: ModelProto.graph, GraphProto.output,
// ValueInfoProto.type, TypeProto.tensor_type, TypeProto.Tensor.shape,
// TensorShapeProto.dim, Dimension.dim_value.
constexpr std::uint64_t kModelGraph = 7;
constexpr std::uint64_t kGraphOutput = 12;
constexpr std::uint64_t kValueType = 2;
constexpr std::uint64_t kTypeTensor = 1;
constexpr std::uint64_t kTensorShape = 2;
constexpr std::uint64_t kShapeDim = 1;
constexpr std::uint64_t kDimValue = 1;
// An output's description is small; one longer than this is not read.
constexpr std::uint64_t kMaxOutputBytes = 1 << 20;

// The wire types that are understood. Group markers, 3 and 4, are left out, and next_field stops
// the walk when it meets one.
enum : std::uint64_t { kVarint = 0, kFixed64 = 1, kBytes = 2, kFixed32 = 5 };

// The next field of the file within [tellg, end): its number, wire type and,
// for a varint or bytes field, its value or length (a fixed-size value is
// skipped).
struct StreamField {
  std::uint64_t number = 0;
  std::uint64_t wire = 0;
  std::uint64_t value = 0;
};

// Seven bits per byte, lowest group first, with the top bit set while more bytes follow: 0xAC 0x02
// is 44 + (2 << 7) = 300. After ten bytes without an end, or at the end of the file, it returns
// false.
bool read_varint(std::ifstream& in, std::uint64_t& out) {
  out = 0;
  for (unsigned shift = 0; shift < 64; shift += 7) {
    char c = 0;
    if (!in.get(c)) return false;
    out |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(c) & 0x7F) << shift;
    if ((static_cast<std::uint8_t>(c) & 0x80) == 0) return true;
  }
  return false;
}

// Seeking beyond the end of a file can succeed, so true does not prove that the bytes exist; the
// position test in next_field or the next read catches that.
bool skip(std::ifstream& in, std::uint64_t count) {
  return static_cast<bool>(in.seekg(static_cast<std::streamoff>(count), std::ios::cur));
}

bool next_field(std::ifstream& in, std::uint64_t end, StreamField& field) {
  // A stream in a failed state reports -1, which becomes the largest unsigned value here and so
  // also ends the walk.
  if (static_cast<std::uint64_t>(in.tellg()) >= end) return false;
  std::uint64_t key = 0;
  if (!read_varint(in, key)) return false;
  // The low three bits of the key are the wire type and the rest is the number: 0x3A = 58 gives 58
  // >> 3 = 7 and 58 & 7 = 2, a bytes field numbered 7. For bytes fields the stream is left at the
  // payload, which the caller must read or skip.
  field = {key >> 3, key & 7, 0};
  switch (field.wire) {
    case kVarint:
    case kBytes: return read_varint(in, field.value);
    case kFixed64: return skip(in, 8);
    case kFixed32: return skip(in, 4);
    default: return false;
  }
}

// The payload of the first length-delimited field numbered `number`.
std::optional<std::string_view> bytes_field(std::string_view message, std::uint64_t number) {
  for (const auto& field : onnx_patch::read_proto_field(message)) {
    if (field.wire_type == kBytes && field.number == number) return field.payload;
  }
  return std::nullopt;
}

// The dimensions of one ValueInfoProto's tensor shape, -1 for an open one.
std::optional<std::vector<std::int64_t>> shape_of(std::string_view value_info) {
  // Each step goes on only if the one before found its message. Without a shape the result is
  // nullopt, while a shape without dimensions gives an empty list, meaning a scalar.
  auto type = bytes_field(value_info, kValueType);
  auto tensor = type ? bytes_field(*type, kTypeTensor) : std::nullopt;
  auto shape = tensor ? bytes_field(*tensor, kTensorShape) : std::nullopt;
  if (!shape) return std::nullopt;
  std::vector<std::int64_t> dims;
  for (const auto& dim : onnx_patch::read_proto_field(*shape)) {
    if (dim.wire_type != kBytes || dim.number != kShapeDim) continue;
    // Kept when the dimension has only a name or nothing at all, so a shape [1, T, 640] gives {1,
    // -1, 640}.
    std::int64_t value = -1;
    for (const auto& part : onnx_patch::read_proto_field(dim.payload)) {
      if (part.wire_type == kVarint && part.number == kDimValue) value = static_cast<std::int64_t>(part.value);
    }
    dims.push_back(value);
  }
  return dims;
}

}  // namespace

// index counts outputs from 0 in file order. nullopt covers a file that cannot be opened, is cut
// short or malformed, has too few outputs, or gives the output no tensor shape. No session is
// opened, so this works without the library.
std::optional<std::vector<std::int64_t>> declared_output_shape(const std::string& model_path, std::size_t index) {
  std::ifstream in(model_path, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(0, std::ios::end);
  const auto size = static_cast<std::uint64_t>(in.tellg());
  in.seekg(0);
  // Into the graph, then to its output numbered `index`.
  std::optional<std::uint64_t> graph;
  StreamField field;
  while (!graph && next_field(in, size, field)) {
    // next_field has already consumed values of the other wire types, so there is nothing to skip.
    if (field.wire != kBytes) continue;
    // graph holds the offset where the graph ends, not its length: a payload starting at 100 with
    // length 5000 gives 5100. The stream stays at the graph's first byte, where the second loop
    // begins.
    if (field.number == kModelGraph) graph = static_cast<std::uint64_t>(in.tellg()) + field.value;
    else if (!skip(in, field.value)) return std::nullopt;
  }
  // An end beyond the file's size means the file is cut short or the length is wrong.
  if (!graph || *graph > size) return std::nullopt;
  std::size_t seen = 0;
  while (next_field(in, *graph, field)) {
    if (field.wire != kBytes) continue;
    // seen grows only for output fields, because the right side is not evaluated for others. For
    // index 1 the first output compares 0 with 1 and is skipped; the second compares 1 with 1 and
    // is read.
    if (field.number != kGraphOutput || seen++ != index) {
      if (!skip(in, field.value)) return std::nullopt;
      continue;
    }
    // Checked before the buffer is allocated, so a damaged length cannot demand a huge amount of
    // memory.
    if (field.value > kMaxOutputBytes) return std::nullopt;
    std::string bytes(static_cast<std::size_t>(field.value), '\0');
    if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) return std::nullopt;
    try {
      return shape_of(bytes);
    } catch (const std::exception&) {
      return std::nullopt;  // a malformed description declares nothing
    }
  }
  return std::nullopt;
}

}  // namespace orvix::asr_onnx::runtime
