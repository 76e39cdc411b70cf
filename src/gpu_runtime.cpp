#include "gpu_runtime.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <vector>
#include <string>

#include "config.hpp"
#include "env_paths.hpp"
#include "log.hpp"
#include "util.hpp"

namespace orvix::gpu_runtime {
namespace {

void set_if_unset(const char* name, const std::string& path) {
  if (config::setting_or_env(name)) return;
  if (!env_paths::is_regular_file(path)) return;
  ::setenv(name, path.c_str(), 1);
}

}  // namespace

void child_env() {
  auto exe_dir = util::executable_dir();
  std::string parent;
  if (exe_dir) {
    auto slash = exe_dir->rfind('/');
    parent = slash == 0 || slash == std::string::npos ? std::string("/") : exe_dir->substr(0, slash);
    std::string tools = util::join_path(parent, "dev-tools");
    set_if_unset("ORVIX_LLAMA_SERVER_BIN", util::join_path(tools, "llama/llama-server"));
    set_if_unset("ORVIX_WHISPER_BIN", util::join_path(tools, "whisper/bin/whisper-cli"));
    set_if_unset("ORVIX_FFMPEG", util::join_path(tools, "ffmpeg/bin/ffmpeg"));
    set_if_unset("ORVIX_FFPROBE", util::join_path(tools, "ffmpeg/bin/ffprobe"));
  }
  if (std::getenv("PYTHONDONTWRITEBYTECODE") == nullptr) ::setenv("PYTHONDONTWRITEBYTECODE", "1", 1);

  std::string runtime;
  if (auto configured = env_paths::setting_nonempty("ORVIX_GPU_RUNTIME")) {
    runtime = *configured;
  } else if (exe_dir) {
    runtime = util::join_path(*exe_dir, "gpu-runtime");
  }
  if (!runtime.empty() && env_paths::is_directory(runtime)) {
    std::string lib = util::join_path(runtime, "lib");
    const char* current = std::getenv("LD_LIBRARY_PATH");
    std::string value = current != nullptr && *current != '\0' ? lib + ":" + current : lib;
    ::setenv("LD_LIBRARY_PATH", value.c_str(), 1);
    log::info("orvix_engine::gpu_runtime", "bundled GPU runtime root={}", runtime);
  }
}

std::optional<std::string> list_dir_sorted(const std::string& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  std::vector<fs::path> kept;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (!util::is_valid_utf8(name)) continue;
    bool dll = name == "onnxruntime.dll";
    bool so = name.starts_with("libonnxruntime.so") && name.find("providers") == std::string::npos;
    bool dylib = name.starts_with("libonnxruntime.") && name.ends_with(".dylib");
    if (dll || so || dylib) kept.push_back(it->path());
  }
  if (kept.empty()) return std::nullopt;
  return std::max_element(kept.begin(), kept.end())->string();
}

}  // namespace orvix::gpu_runtime
