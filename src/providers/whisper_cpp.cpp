// whisper.cpp set-up: the program, the model and the GPU switches.
#include "providers/whisper_cpp.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "config.hpp"
#include "env_paths.hpp"
#include "error.hpp"
#include "gpu_probe.hpp"
#include "gpu_runtime.hpp"
#include "log.hpp"
#include "process.hpp"
#include "providers/llama_server.hpp"
#include "util.hpp"

namespace orvix::providers::whisper_cpp {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "orvix_engine::whisper_cpp";
// Upper bound for an explicit ORVIX_WHISPER_NGL; the bound below serves the default and is also
// its fallback value.
constexpr std::uint32_t kMaxLayers = 999;
constexpr std::uint32_t kMaxDefaultLayers = 99;

// The three turbo lists hold the same files and differ only in order, so a tier prefers its own
// variant but accepts the others.
constexpr std::array<std::string_view, 3> kTurboLite = {
    "ggml-large-v3-turbo-q5_0.bin", "ggml-large-v3-turbo-q8_0.bin", "ggml-large-v3-turbo.bin"};
constexpr std::array<std::string_view, 3> kTurboStandard = {
    "ggml-large-v3-turbo-q8_0.bin", "ggml-large-v3-turbo.bin", "ggml-large-v3-turbo-q5_0.bin"};
constexpr std::array<std::string_view, 3> kTurboPro = {
    "ggml-large-v3-turbo.bin", "ggml-large-v3-turbo-q8_0.bin", "ggml-large-v3-turbo-q5_0.bin"};
constexpr std::array<std::string_view, 3> kSmallModels = {"ggml-small.bin", "ggml-base.bin", "ggml-tiny.bin"};

// The GPU decision of the last executable detection ran on.
struct GpuMemo {
  std::mutex mutex;
  // Program path and decision. There is one slot, so a different program replaces the earlier
  // entry.
  std::optional<std::pair<std::string, bool>> slot;
};
GpuMemo& gpu_memo() {
  static GpuMemo memo;
  return memo;
}

// `gpu_probe::nvidia_present` as first asked by `find_bin`, kept for the process.
struct NvidiaOnce {
  std::mutex mutex;
  // Empty until the first probe; a "no" is remembered just like a "yes".
  std::optional<bool> answer;
};
NvidiaOnce& nvidia_once() {
  static NvidiaOnce once;
  return once;
}

bool nvidia_present_once() {
  auto& once = nvidia_once();
  // Held during the probe, so callers arriving together wait for one answer instead of probing
  // again.
  std::lock_guard lock(once.mutex);
  if (!once.answer) once.answer = gpu_probe::nvidia_present();
  return *once.answer;
}

// The CUDA whisper-cli of the GPU runtime: "whisper-cli" in the folder, else
// in the first of its entries that holds one.
std::optional<std::string> runtime_cuda_candidate(const std::string& dir) {
  auto direct = util::join_path(dir, "whisper-cli");
  if (env_paths::is_regular_file(direct)) return direct;
  std::error_code ec;
  // The error_code forms keep a missing or unreadable folder from throwing; the loop just ends.
  // The search goes one level deep, in whatever order the file system lists entries.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    auto nested = (it->path() / "whisper-cli").string();
    if (env_paths::is_regular_file(nested)) return nested;
  }
  return std::nullopt;
}

std::optional<std::string> cuda_runtime_bin() {
  // Must not ask gpu_usable: that can reach auto_gpu, which calls find_bin and so this function
  // while holding the memo's mutex.
  if (gpu_forced_off() || env_paths::tier() == "lite") return std::nullopt;
  auto data_dir = env_paths::setting_nonempty("ORVIX_DATA_DIR");
  if (!data_dir) return std::nullopt;
  auto candidate = runtime_cuda_candidate(gpu_runtime::tool_dir(*data_dir, "whisper"));
  // The GPU probe comes last, so it runs only when a candidate with a CUDA backend exists.
  if (!candidate || !llama_server::cuda_backend_present(*candidate) || !nvidia_present_once()) return std::nullopt;
  return candidate;
}

std::optional<std::string> search_path_bin() {
  for (std::string_view name : {"whisper-cli", "whisper"}) {
    if (auto found = process::which(name)) return found;
  }
  auto main = process::which("main");
  // "main" is a common program name, so it counts only when its path mentions whisper:
  // "/opt/Whisper.cpp/main" does, "/usr/bin/main" does not.
  if (main && util::to_lower_ascii(*main).find("whisper") != std::string::npos) return main;
  return std::nullopt;
}

std::optional<std::string> find_bin_or_none() {
  try {
    return find_bin();
  } catch (const Error&) {
    return std::nullopt;
  }
}

// Reads the whole file into memory and looks for the needles as raw bytes; an unreadable file
// holds none.
bool file_holds(const std::string& path, std::initializer_list<std::string_view> needles) {
  auto bytes = util::read_file(path);
  if (!bytes) return false;
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view needle) { return bytes->find(needle) != std::string::npos; });
}

// A line of "ldd" output naming a CUDA library that was resolved.
bool ldd_names_cuda(const std::string& executable) {
  process::Output out;
  try {
    out = process::run(config::command_with_settings("ldd").arg(executable));
  } catch (const Error&) {
    // If ldd cannot be run, that counts as no evidence of CUDA, not as an error.
    return false;
  }
  std::string_view rest = out.out;
  while (!rest.empty()) {
    auto newline = rest.find('\n');
    auto line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view{} : rest.substr(newline + 1);
    bool cuda = line.find("libggml-cuda") != std::string_view::npos || line.find("libcudart") != std::string_view::npos;
    // "libcudart.so => not found" is passed over and the search goes on; the same name followed by
    // a resolved path settles it.
    if (cuda && line.find("not found") == std::string_view::npos) return true;
  }
  return false;
}

bool cuda_build(const std::string& executable) {
  // Ordered from light to heavy: a look beside the program, a read of its bytes, then a child
  // process. The first hit skips the rest.
  return llama_server::cuda_backend_present(executable) || file_holds(executable, {"ggml_cuda_init", "libcudart."}) ||
         ldd_names_cuda(executable);
}

bool metal_counts() { return metal_platform() && !env_paths::setting_is_off("ORVIX_METAL"); }

bool auto_gpu() {
  auto& memo = gpu_memo();
  // Held through the whole detection, so parallel callers do not repeat it. The NVIDIA mutex may
  // be taken inside this one; keep that order.
  std::lock_guard lock(memo.mutex);
  auto exe = find_bin_or_none();
  // The program is looked up on every call and the memo is used only if the path is unchanged, so
  // switching to another program triggers a new detection.
  if (exe && memo.slot && memo.slot->first == *exe) return memo.slot->second;
  const bool cuda = exe && cuda_build(*exe);
  const bool metal = metal_counts();
  const bool gpu = (cuda && gpu_probe::nvidia_present()) || metal;
  log::info(kTarget, "whisper gpu auto cuda_build={} metal={} gpu={} bin={}", cuda, metal, gpu,
            exe.value_or("none"));
  // Without a program nothing is stored, so one installed later is still detected.
  if (exe) memo.slot = std::pair{*exe, gpu};
  return gpu;
}

void default_layers_when_unset() {
  // Writes only when there is no value yet, so a layer count from the user stands.
  if (!config::setting_or_env("ORVIX_WHISPER_NGL")) {
    config::set_setting_override("ORVIX_WHISPER_NGL", std::to_string(default_gpu_layers()));
  }
}

bool file_in_folder_of(const std::string& executable, std::string_view name) {
  auto folder = fs::path(executable).parent_path();
  // A bare program name has no parent folder; the check keeps the lookup from falling on the
  // working directory.
  return !folder.empty() && env_paths::is_regular_file((folder / name).string());
}

}  // namespace

bool metal_platform() {
#ifdef __APPLE__
  return true;
#else
  return false;
#endif
}

std::string find_bin() {
  // Comes before ORVIX_WHISPER_BIN, so a usable CUDA runtime build wins over the configured
  // program.
  if (auto cuda = cuda_runtime_bin()) return *cuda;
  if (auto configured = env_paths::setting_nonempty("ORVIX_WHISPER_BIN")) {
    if (env_paths::is_regular_file(*configured)) return *configured;
    // A configured path that is wrong raises an error; it does not fall through to the search
    // path.
    throw Error(fmt::format("ORVIX_WHISPER_BIN not found: {}", *configured));
  }
  if (auto found = search_path_bin()) return *found;
  throw Error("whisper.cpp CLI not in PATH — set ORVIX_WHISPER_BIN");
}

std::vector<std::string_view> model_order(std::string_view tier) {
  // A tier other than "standard" or "pro" gets the lite order. For "standard" the result is q8_0,
  // the plain turbo, q5_0, then small, base and tiny.
  const auto& turbo = tier == "standard" ? kTurboStandard : tier == "pro" ? kTurboPro : kTurboLite;
  std::vector<std::string_view> order(turbo.begin(), turbo.end());
  order.insert(order.end(), kSmallModels.begin(), kSmallModels.end());
  return order;
}

std::string find_model(const std::string& data_dir) {
  if (auto configured = env_paths::setting_nonempty("ORVIX_WHISPER_MODEL")) {
    if (env_paths::is_regular_file(*configured)) return *configured;
    throw Error(fmt::format("ORVIX_WHISPER_MODEL not found: {}", *configured));
  }
  const std::string dir = util::join_path(data_dir, "models/whisper");
  for (auto name : model_order(env_paths::tier())) {
    std::string path = util::join_path(dir, name);
    // Files found by name must pass is_complete_file, while a configured model needs only to be a
    // regular file.
    if (env_paths::is_complete_file(path)) return path;
  }
  throw Error("no whisper model — set ORVIX_WHISPER_MODEL or place ggml-small.bin under {dataDir}/models/whisper/");
}

bool gpu_forced_off() {
  auto value = config::setting_or_env("ORVIX_WHISPER_GPU");
  if (!value) return false;
  // " OFF " counts as off; unset does not, which leaves the choice to detection.
  auto word = util::to_lower_ascii(util::trim(*value));
  return word == "false" || word == "off" || word == "0";
}

bool gpu_usable() {
  if (gpu_forced_off()) return false;
  if (auto value = config::setting_or_env("ORVIX_WHISPER_GPU")) {
    // Once set, the value decides and detection is skipped: "1" and "TRUE" mean on, and another
    // word such as "yes" means off.
    return *value == "1" || util::to_lower_ascii(*value) == "true";
  }
  return auto_gpu();
}

std::optional<std::uint32_t> gpu_layers() {
  if (auto value = config::setting_or_env("ORVIX_WHISPER_NGL")) {
    auto trimmed = util::trim(*value);
    // A blank value means no layer count, even with a usable GPU. Text that is not a number
    // instead falls through to the default below.
    if (trimmed.empty()) return std::nullopt;
    if (auto layers = util::parse_unsigned(trimmed)) {
      // Limited in 64 bits before narrowing, so 5000 becomes 999 and a huge number cannot wrap.
      return static_cast<std::uint32_t>(std::min<std::uint64_t>(*layers, kMaxLayers));
    }
  }
  if (gpu_usable()) return default_gpu_layers();
  return std::nullopt;
}

std::uint32_t default_gpu_layers() {
  auto value = config::setting_or_env("ORVIX_WHISPER_NGL_DEFAULT");
  if (!value) return kMaxDefaultLayers;
  auto layers = util::parse_unsigned(util::trim(*value));
  if (!layers) return kMaxDefaultLayers;
  // 0 becomes 1 and 500 becomes 99, so the default never asks for zero layers; only an explicit
  // ORVIX_WHISPER_NGL can.
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(*layers, 1, kMaxDefaultLayers));
}

nlohmann::json gpu_status() {
  auto exe = find_bin_or_none();
  // Looks only for the backend that cuda_backend_present finds, not at the program's bytes or ldd
  // output as auto_gpu does.
  const bool cuda = exe && llama_server::cuda_backend_present(*exe);
  const bool vulkan = exe && file_in_folder_of(*exe, "ggml-vulkan.dll");
  const bool driver = gpu_probe::nvidia_present();
  const bool gpu = gpu_usable();
  std::string unit;
  std::string detail;
  // The first matching branch wins. With a CUDA backend, the driver and the GPU switch separate
  // CUDA, CPU and CUDA_BLOCKED; Vulkan is considered only without one.
  if (!exe) {
    unit = "MISSING";
    detail = "whisper.cpp binary not configured";
  } else if (!cuda && gpu && metal_counts()) {
    unit = "METAL";
    detail = "whisper.cpp Metal build (Apple Silicon)";
  } else if (cuda && driver && gpu) {
    unit = "CUDA";
    detail = fmt::format("ggml-cuda · GPU device {}",
                         config::setting_or_env("ORVIX_WHISPER_GPU_DEVICE").value_or("0"));
  } else if (cuda && driver) {
    unit = "CPU";
    detail = "ggml-cuda present; ORVIX_WHISPER_GPU not enabled";
  } else if (cuda) {
    unit = "CUDA_BLOCKED";
    detail = "ggml-cuda bundled but NVIDIA driver not available (install/update driver)";
  } else if (vulkan) {
    unit = "VULKAN";
    detail = "ggml-vulkan present (enable ORVIX_WHISPER_GPU for -dev)";
  } else {
    unit = "CPU";
    detail = "CPU whisper.cpp build (no ggml-cuda next to binary)";
  }
  auto layers = gpu_layers();
  return {{"asrComputeUnit", unit},
          {"whisperBackendDetail", detail},
          {"whisperCudaBundled", cuda},
          {"whisperDriverReady", driver},
          {"whisperGpuEnabled", gpu},
          {"whisperGpuLayers", layers ? nlohmann::json(*layers) : nlohmann::json(nullptr)}};
}

void autodetect_gpu() {
  if (gpu_forced_off()) return;
  if (gpu_usable()) {
    // Here the GPU is already on by setting or detection, so only the layer count is filled in and
    // ORVIX_WHISPER_GPU is left alone.
    default_layers_when_unset();
    return;
  }
  auto exe = find_bin_or_none();
  if (!exe) return;
  // Also accepts a library path that mentions ggml-cuda, a sign auto_gpu does not look at, so the
  // GPU can be switched on after detection said no.
  const bool cuda_libraries = llama_server::cuda_backend_present(*exe) ||
                              config::setting_or_env("LD_LIBRARY_PATH").value_or("").find("ggml-cuda") !=
                                  std::string::npos;
  if (cuda_libraries && gpu_probe::nvidia_present()) {
    config::set_setting_override("ORVIX_WHISPER_GPU", "1");
    default_layers_when_unset();
  }
}

void reset_gpu_memo_for_tests() {
  {
    // The inner block releases this lock before the next is taken, so the two are not held
    // together here.
    std::lock_guard lock(gpu_memo().mutex);
    gpu_memo().slot.reset();
  }
  std::lock_guard lock(nvidia_once().mutex);
  nvidia_once().answer.reset();
}

}  // namespace orvix::providers::whisper_cpp
