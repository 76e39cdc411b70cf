/*
 * Finds out whether an NVIDIA GPU is usable and which one child processes should see. Device facts
 * come from the management library, loaded at run time, while free and total memory for pinning
 * and sizing come from nvidia-smi text. A probe ends as either a report or an error text, and the
 * judging functions turn that into a Reason, scanning the PCI devices when there is no report. The
 * GPU choice is made once per process and shared by the start-up code and the child environment,
 * so later calls can't disagree with it.
 */
#include "gpu_probe.hpp"

#include <dlfcn.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "config.hpp"
#include "env_paths.hpp"
#include "error.hpp"
#include "gpu_runtime.hpp"
#include "log.hpp"
#include "util.hpp"

namespace orvix::gpu_probe {
namespace {

namespace fs = std::filesystem;

constexpr int kNvmlVersionMismatch = 18;
constexpr std::size_t kNvmlTextBytes = 96;

// The management library's C interface, as far as the probe calls it.
using NvmlReturn = int;
using NvmlDevice = void*;
// The library writes into this struct through a pointer, so the field order and types must match
// its C interface.
struct NvmlMemory {
  unsigned long long total;
  unsigned long long free;
  unsigned long long used;
};
using InitFn = NvmlReturn (*)();
using ShutdownFn = NvmlReturn (*)();
using TextFn = NvmlReturn (*)(char*, unsigned);
using IntFn = NvmlReturn (*)(int*);
using CountFn = NvmlReturn (*)(unsigned*);
using HandleFn = NvmlReturn (*)(unsigned, NvmlDevice*);
using NameFn = NvmlReturn (*)(NvmlDevice, char*, unsigned);
using MemoryFn = NvmlReturn (*)(NvmlDevice, NvmlMemory*);
using CapabilityFn = NvmlReturn (*)(NvmlDevice, int*, int*);

// dlerror clears the pending error as it returns it, so the text can be read only once per
// failure.
std::string loader_error() {
  const char* text = ::dlerror();
  return text != nullptr ? std::string(text) : std::string("unknown loader error");
}

// An open shared library, closed when it goes.
class Library {
 public:
  explicit Library(void* handle) : handle_(handle) {}
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  ~Library() {
    if (handle_ != nullptr) ::dlclose(handle_);
  }

  // Gives null for a missing name, so the caller must check before calling.
  template <typename Fn>
  Fn optional_symbol(const char* name) const {
    return reinterpret_cast<Fn>(::dlsym(handle_, name));
  }
  // Clears any older loader error before the lookup, so the thrown text belongs to this symbol.
  template <typename Fn>
  Fn symbol(const char* name) const {
    ::dlerror();
    auto fn = optional_symbol<Fn>(name);
    if (fn == nullptr) throw Error(loader_error());
    return fn;
  }

 private:
  // Function pointers looked up through this handle are invalid once the destructor has closed it.
  void* handle_;
};

// Calls nvmlShutdown on every way out once the library is initialised.
class Session {
 public:
  explicit Session(ShutdownFn shutdown) : shutdown_(shutdown) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() { shutdown_(); }

 private:
  ShutdownFn shutdown_;
};

// Without a terminating NUL, find returns npos and the whole buffer is taken, so reading never
// runs past its end.
std::string text_of(const std::array<char, kNvmlTextBytes>& buffer) {
  std::string_view text(buffer.data(), kNvmlTextBytes);
  return util::lossy_utf8(text.substr(0, text.find('\0')));
}

// Requires an initialised library. A missing required symbol or a failed device count throws and
// loses the whole report, while a failed detail of one device leaves that field at its default.
NvmlInfo read_devices(const Library& lib) {
  NvmlInfo info;
  std::array<char, kNvmlTextBytes> driver{};
  // The return code is ignored: the buffer starts zeroed, so a call that writes nothing gives an
  // empty version.
  lib.symbol<TextFn>("nvmlSystemGetDriverVersion")(driver.data(), kNvmlTextBytes);
  info.driver_version = text_of(driver);

  auto cuda_version = lib.optional_symbol<IntFn>("nvmlSystemGetCudaDriverVersion_v2");
  if (cuda_version == nullptr) cuda_version = lib.symbol<IntFn>("nvmlSystemGetCudaDriverVersion");
  int cuda = 0;
  cuda_version(&cuda);
  info.cuda_driver_version = cuda;

  auto count_fn = lib.symbol<CountFn>("nvmlDeviceGetCount_v2");
  auto handle_fn = lib.symbol<HandleFn>("nvmlDeviceGetHandleByIndex_v2");
  auto name_fn = lib.symbol<NameFn>("nvmlDeviceGetName");
  auto memory_fn = lib.symbol<MemoryFn>("nvmlDeviceGetMemoryInfo");
  auto capability_fn = lib.optional_symbol<CapabilityFn>("nvmlDeviceGetCudaComputeCapability");

  unsigned count = 0;
  if (NvmlReturn rc = count_fn(&count); rc != 0) throw Error(fmt::format("nvmlDeviceGetCount failed ({})", rc));
  for (unsigned index = 0; index < count; ++index) {
    NvmlDevice device = nullptr;
    // A device without a handle is left out, so a position in `gpus` can differ from the library's
    // index.
    if (handle_fn(index, &device) != 0) continue;
    Gpu gpu;
    std::array<char, kNvmlTextBytes> name{};
    name_fn(device, name.data(), kNvmlTextBytes);
    gpu.name = text_of(name);
    NvmlMemory memory{};
    if (memory_fn(device, &memory) == 0) gpu.vram_mb = memory.total / 1048576;
    int major = 0, minor = 0;
    if (capability_fn != nullptr && capability_fn(device, &major, &minor) == 0) gpu.compute_capability = {major, minor};
    info.gpus.push_back(std::move(gpu));
  }
  return info;
}

NvmlInfo probe_library() {
  void* handle = ::dlopen("libnvidia-ml.so.1", RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) handle = ::dlopen("libnvidia-ml.so", RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) throw Error(fmt::format("NVML not found ({})", loader_error()));
  Library lib(handle);
  NvmlReturn rc = lib.symbol<InitFn>("nvmlInit_v2")();
  // judge_probe recognises this failure by the start of its text, so the wording must stay equal
  // to kVersionMismatch.
  if (rc == kNvmlVersionMismatch) throw Error(fmt::format("driver/library version mismatch ({})", rc));
  if (rc != 0) throw Error(fmt::format("nvmlInit failed ({})", rc));
  // Created only after a successful init, so a failed one is not shut down. It is declared after
  // `lib` and therefore destroyed first: nvmlShutdown runs while the library is still loaded.
  Session session(lib.symbol<ShutdownFn>("nvmlShutdown"));
  return read_devices(lib);
}

// An existing CUDA_VISIBLE_DEVICES wins and nothing is pinned. Next comes ORVIX_GPU_DEVICE, where
// a blank value turns pinning off. Only when neither is set does nvidia-smi decide.
std::optional<std::string> choose_gpu() {
  if (config::setting_or_env("CUDA_VISIBLE_DEVICES")) return std::nullopt;
  if (auto configured = config::setting_or_env("ORVIX_GPU_DEVICE")) {
    auto trimmed = util::trim(*configured);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  }
  auto out = run_nvidia_smi({"--query-gpu=index,memory.free", "--format=csv,noheader,nounits"});
  if (!out) return std::nullopt;
  auto choice = pick_gpu_most_free(*out);
  if (choice) log::info(kLogTarget, "model servers pinned to one GPU gpu={}", *choice);
  return choice;
}

// `gpu_choice` is written only inside the call_once of pick_gpu, which also makes the finished
// value visible to other threads. Reading it without going through pick_gpu would lose that
// guarantee.
std::once_flag gpu_choice_once;
std::optional<std::string> gpu_choice;

}  // namespace

nlohmann::json gpu_json(const Gpu& gpu) {
  nlohmann::json capability = nullptr;
  if (gpu.compute_capability) {
    capability = fmt::format("{}.{}", gpu.compute_capability->first, gpu.compute_capability->second);
  }
  return {{"name", gpu.name}, {"vramMB", gpu.vram_mb}, {"computeCapability", capability}};
}

// Turns every exception into error text, so callers test `info` instead of catching.
NvmlProbe nvml_probe() {
  try {
    return {probe_library(), {}};
  } catch (...) {
    return {std::nullopt, current_error().chained()};
  }
}

// Concurrent first callers wait for the one probe. A failure is kept as well, so a driver repaired
// later is not noticed through this function.
const NvmlProbe& nvml_probe_once() {
  static const NvmlProbe probe = nvml_probe();
  return probe;
}

std::optional<std::string> run_nvidia_smi(const std::vector<std::string>& args) {
  auto command = config::command_with_settings("nvidia-smi");
  command.args = args;
  command.stderr_mode = process::Stream::null;
  try {
    return util::lossy_utf8(process::run(command).out);
  } catch (...) {
    return std::nullopt;
  }
}

std::string_view first_line(std::string_view text) {
  auto line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// "24576, Disabled" gives 24576 and false. Only the word "disabled" counts as no display; a
// missing field or other text gives true, and an unreadable number gives 0.
std::pair<std::uint64_t, bool> parse_total_vram(std::string_view text) {
  auto line = first_line(text);
  auto comma = line.find(',');
  std::uint64_t total = util::parse_unsigned(util::trim(line.substr(0, comma))).value_or(0);
  bool display = true;
  if (comma != std::string_view::npos) {
    auto rest = line.substr(comma + 1);
    auto field = util::trim(rest.substr(0, rest.find(',')));
    display = util::to_lower_ascii(field) != "disabled";
  }
  return {total, display};
}

// A failed or empty query is cached too, as 0 MB with a display attached.
std::pair<std::uint64_t, bool> total_vram_probe() {
  static const std::pair<std::uint64_t, bool> probe = [] {
    auto out = run_nvidia_smi({"--query-gpu=memory.total,display_active", "--format=csv,noheader,nounits"});
    if (!out || out->empty()) return std::pair<std::uint64_t, bool>{0, true};
    return parse_total_vram(*out);
  }();
  return probe;
}

// "0, 8000" followed by "1, 20000" gives "1". Lines without a comma or with an unreadable number
// are skipped and don't count as rows.
std::optional<std::string> pick_gpu_most_free(std::string_view text) {
  std::optional<std::pair<std::string, std::uint64_t>> best;
  std::size_t rows = 0;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    auto comma = line.find(',');
    if (comma == std::string_view::npos) continue;
    auto free_mb = util::parse_unsigned(util::trim(line.substr(comma + 1)));
    if (!free_mb) continue;
    ++rows;
    if (!best || *free_mb >= best->second) best = {std::string(util::trim(line.substr(0, comma))), *free_mb};
  }
  // With one GPU there is nothing to choose. The check also protects the dereference below, since
  // `best` is set as soon as one row parses.
  if (rows < 2) return std::nullopt;
  return best->first;
}

std::optional<std::string> pick_gpu() {
  std::call_once(gpu_choice_once, [] { gpu_choice = choose_gpu(); });
  return gpu_choice;
}

void decide_at_startup() {
  auto choice = pick_gpu();
  // A configured device reaches this test as well as a picked index. An existing order, from the
  // settings or the environment, is respected.
  if (choice && *choice != "0" && !config::setting_or_env("CUDA_DEVICE_ORDER")) {
    ::setenv("CUDA_DEVICE_ORDER", "PCI_BUS_ID", 0);
  }
}

void cuda_device_order_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (config::setting_or_env("CUDA_DEVICE_ORDER")) return;
    // Uses the override map because changing the process environment while other threads may read
    // it is a data race.
    config::set_setting_override("CUDA_DEVICE_ORDER", "PCI_BUS_ID");
  });
}

// Sets both variables together: CUDA by default numbers devices fastest first, while nvidia-smi
// numbers them by PCI bus, so the index alone could select another card. Without a choice the
// command is returned unchanged.
process::Command& cuda_child_env(process::Command& command) {
  if (auto choice = pick_gpu()) {
    command.set_env("CUDA_DEVICE_ORDER", "PCI_BUS_ID");
    command.set_env("CUDA_VISIBLE_DEVICES", *choice);
  }
  return command;
}

namespace {

// Serves both directions, reason to name and name to reason. A new Reason needs a row here and a
// larger array size, or reason_name answers "unknown" for it.
constexpr std::array<std::pair<Reason, std::string_view>, 8> kReasonNames{{
    {Reason::forced_cpu, "forced_cpu"},
    {Reason::no_nvidia_gpu, "no_nvidia_gpu"},
    {Reason::no_driver, "no_driver"},
    {Reason::driver_restart, "driver_restart"},
    {Reason::driver_too_old, "driver_too_old"},
    {Reason::vram_too_small, "vram_too_small"},
    {Reason::no_gpu_build, "no_gpu_build"},
    {Reason::self_test_failed, "self_test_failed"},
}};

// The management library's text for a driver updated without a restart.
constexpr std::string_view kVersionMismatch = "driver/library version mismatch";

// Files under sysfs end with a newline, which would defeat the exact comparison of the vendor.
std::optional<std::string> trimmed_file(const fs::path& path) {
  auto text = util::read_file(path.string());
  if (!text) return std::nullopt;
  return std::string(util::trim(*text));
}

// The class test matters because one card can list several PCI functions: "0x030000" passes, while
// its audio function with "0x040300" does not.
bool is_nvidia_display(const fs::path& device) {
  auto vendor = trimmed_file(device / "vendor");
  if (!vendor || *vendor != "0x10de") return false;
  auto device_class = trimmed_file(device / "class");
  return device_class && device_class->size() > 3 && device_class->starts_with("0x03");
}

// Judges the GPU with the most memory, not the first one. The order of the checks decides which
// reason is reported when several apply. A CUDA version of 0, left by a failed call, ends as
// driver_too_old.
std::optional<Reason> judge_report(const NvmlInfo& info, const std::string& data_dir) {
  if (info.gpus.empty()) return Reason::no_nvidia_gpu;
  const Gpu* best = &info.gpus.front();
  for (const auto& gpu : info.gpus) {
    if (gpu.vram_mb >= best->vram_mb) best = &gpu;
  }
  if (info.cuda_driver_version < kMinCudaDriver) return Reason::driver_too_old;
  if (best->vram_mb < kMinVramMb) return Reason::vram_too_small;
  if (!cuda_llama_server(data_dir)) return Reason::no_gpu_build;
  return std::nullopt;
}

}  // namespace

std::string_view reason_name(Reason reason) {
  for (const auto& [value, name] : kReasonNames) {
    if (value == reason) return name;
  }
  return "unknown";
}

std::optional<Reason> reason_named(std::string_view name) {
  for (const auto& [value, text] : kReasonNames) {
    if (text == name) return value;
  }
  return std::nullopt;
}

bool force_cpu_value(std::string_view value) {
  auto lower = util::to_lower_ascii(value);
  return lower == "1" || lower == "true";
}

bool compute_mode_file_forces_cpu(const std::string& data_dir) {
  auto text = util::read_file(util::join_path(data_dir, "compute-mode.json"));
  if (!text) return false;
  // With exceptions turned off, malformed JSON yields a discarded value, which is not an object
  // and so counts as not forcing the CPU.
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_object()) return false;
  auto mode = doc.find("mode");
  return mode != doc.end() && mode->is_string() && mode->get_ref<const std::string&>() == "cpu";
}

// Uses the error_code forms throughout, so a missing or unreadable folder means no display was
// found instead of an exception.
bool nvidia_display_listed(const std::string& pci_root) {
  std::error_code ec;
  fs::directory_iterator it(pci_root, ec);
  if (ec) return false;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return false;
    if (is_nvidia_display(it->path())) return true;
  }
  return false;
}

// The PCI scan runs only when the library gave no report. It separates a machine without a card
// from one whose card has no working driver.
std::optional<Reason> judge_probe(const NvmlProbe& probe, const std::string& pci_root, const std::string& data_dir) {
  if (probe.info) return judge_report(*probe.info, data_dir);
  if (!nvidia_display_listed(pci_root)) return Reason::no_nvidia_gpu;
  return probe.error.starts_with(kVersionMismatch) ? Reason::driver_restart : Reason::no_driver;
}

std::optional<std::string> cuda_llama_server(const std::string& data_dir) {
  auto folder = gpu_runtime::tool_dir(data_dir, "llama");
  auto exe = util::join_path(folder, "llama-server");
  if (!env_paths::is_regular_file(exe)) return std::nullopt;
  // The executable alone doesn't show that it is a CUDA build; one of these backend files must lie
  // beside it. Otherwise the result is none, which judge_report turns into no_gpu_build.
  for (auto backend : {"ggml-cuda.dll", "libggml-cuda.so"}) {
    if (env_paths::is_regular_file(util::join_path(folder, backend))) return exe;
  }
  return std::nullopt;
}

}  // namespace orvix::gpu_probe
