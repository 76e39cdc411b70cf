/*
 * Works out where the bundled tools and GPU runtime lie relative to the executable and exports
 * those places to child processes. The runtime folder is looked up once per process, and the
 * completeness check, the tool folders and the library path all build on that one result.
 * child_env should run before anything else depends on the tool settings. The last two functions
 * stand apart and only choose or order files by name.
 */
#include "gpu_runtime.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "config.hpp"
#include "env_paths.hpp"
#include "log.hpp"
#include "util.hpp"

namespace orvix::gpu_runtime {
namespace {

namespace fs = std::filesystem;

// A value that is already set wins, even if its path is wrong; a missing file leaves the variable
// unset.
void set_if_unset(const char* name, const std::string& path) {
  if (config::setting_or_env(name)) return;
  if (!env_paths::is_regular_file(path)) return;
  ::setenv(name, path.c_str(), 1);
}

std::optional<std::string> find_runtime_dir() {
  std::string candidate;
  if (env_paths::setting_nonempty("ORVIX_GPU_RUNTIME")) {
    candidate = *config::setting_or_env("ORVIX_GPU_RUNTIME");
  } else if (auto base = base_dir()) {
    candidate = util::join_path(util::join_path(*base, "runtime"), "cuda12");
  } else {
    return std::nullopt;
  }
  if (!env_paths::is_directory(util::join_path(candidate, "lib"))) return std::nullopt;
  return candidate;
}

}  // namespace

std::optional<std::string> base_dir() {
  auto exe_dir = util::executable_dir();
  // An executable directly in the root folder has no folder above it to serve as base.
  if (!exe_dir || *exe_dir == "/") return std::nullopt;
  auto parent = fs::path(*exe_dir).parent_path();
  if (parent.empty()) return std::nullopt;
  return parent.string();
}

std::optional<std::string> runtime_dir() {
  // A later change of ORVIX_GPU_RUNTIME has no effect, nor does a runtime folder that appears
  // after the first call.
  static const std::optional<std::string> dir = find_runtime_dir();
  return dir;
}

bool runtime_complete() {
  auto dir = runtime_dir();
  return dir && env_paths::is_directory(util::join_path(*dir, "llama")) &&
         env_paths::is_directory(util::join_path(*dir, "whisper"));
}

std::string tool_dir(const std::string& base, const std::string& name) {
  if (auto dir = runtime_dir()) {
    auto sub = util::join_path(*dir, name);
    if (env_paths::is_directory(sub)) return sub;
  }
  return util::join_path(util::join_path(base, "dev-tools"), name + "-cuda");
}

std::optional<std::string> prepend_library_dir(std::string_view current, const std::string& lib_dir) {
  // The separator cannot be escaped in the list, so such a path would be read as two folders.
  if (lib_dir.find(':') != std::string::npos) return std::nullopt;
  std::string joined = lib_dir;
  const fs::path own(lib_dir);
  while (!current.empty()) {
    auto colon = current.find(':');
    auto entry = current.substr(0, colon);
    current = colon == std::string_view::npos ? std::string_view{} : current.substr(colon + 1);
    // Empty entries between separators are kept, since the loader reads them as the current
    // folder. With "/r/lib" in front, "/a::/r/lib" becomes "/r/lib:/a:", the old copy of "/r/lib"
    // being dropped.
    if (!entry.empty() && fs::path(entry) == own) continue;
    joined += ':';
    joined += entry;
  }
  return joined;
}

void child_env() {
  if (auto base = base_dir()) {
    std::string tools = util::join_path(*base, "dev-tools");
    set_if_unset("ORVIX_LLAMA_SERVER_BIN", util::join_path(tools, "llama/llama-server"));
    set_if_unset("ORVIX_WHISPER_BIN", util::join_path(tools, "whisper/bin/whisper-cli"));
    set_if_unset("ORVIX_FFMPEG", util::join_path(tools, "ffmpeg/bin/ffmpeg"));
    set_if_unset("ORVIX_FFPROBE", util::join_path(tools, "ffmpeg/bin/ffprobe"));
  }
  if (!config::setting_or_env("PYTHONDONTWRITEBYTECODE")) ::setenv("PYTHONDONTWRITEBYTECODE", "1", 1);

  auto runtime = runtime_dir();
  if (!runtime) return;
  const char* current = std::getenv("LD_LIBRARY_PATH");
  if (auto value = prepend_library_dir(current != nullptr ? current : "", util::join_path(*runtime, "lib"))) {
    ::setenv("LD_LIBRARY_PATH", value->c_str(), 1);
  }
  log::info("orvix_engine::gpu_runtime", "bundled GPU runtime root={}", *runtime);
}

std::optional<std::string> list_dir_sorted(const std::string& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  std::vector<fs::path> kept;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    // A read error midway ends the walk, but the names found so far still count.
    if (ec) break;
    std::string name = it->path().filename().string();
    if (!util::is_valid_utf8(name)) continue;
    bool dll = name == "onnxruntime.dll";
    bool so = name.starts_with("libonnxruntime.so") && name.find("providers") == std::string::npos;
    bool dylib = name.starts_with("libonnxruntime.") && name.ends_with(".dylib");
    if (dll || so || dylib) kept.push_back(it->path());
  }
  if (kept.empty()) return std::nullopt;
  // Compares as text, not by version number: "libonnxruntime.so.1.9" sorts after
  // "libonnxruntime.so.1.17" because '9' is greater than '1'.
  return std::max_element(kept.begin(), kept.end())->string();
}

void sort_whisper_models(std::vector<std::string>& names) {
  auto rank = [](const std::string& name) {
    if (!util::is_valid_utf8(name)) return 2;
    // Tested before "base", so a name holding both ranks as small.
    if (name.find("small") != std::string::npos) return 0;
    return name.find("base") != std::string::npos ? 1 : 2;
  };
  std::stable_sort(names.begin(), names.end(),
                   [&](const std::string& a, const std::string& b) { return rank(a) < rank(b); });
}

}  // namespace orvix::gpu_runtime
