/*
 * Finds what the llama roles need on disk and in the settings: the llama-server executable, a
 * language model and the projector beside it. Each search runs down a fixed order of places and
 * answers with the first file that passes its check, or with none, so a bad setting leads to the
 * next place instead of an error. vision_available chains the three searches, and ctx_size follows
 * the same lite-tier rule that keeps the CUDA build out. The only state kept here is the stream id
 * of each thread and the cached GPU probe.
 */
#include "providers/llama_server.hpp"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "config.hpp"
#include "env_paths.hpp"
#include "gpu_probe.hpp"
#include "gpu_runtime.hpp"
#include "llm_gguf_bin.hpp"
#include "process.hpp"
#include "providers/llama_server_internal.hpp"
#include "util.hpp"

namespace orvix::providers::llama_server {
namespace {

// Each thread has its own copy, so a helper thread started inside a request sees no id until
// set_stream_id is called on it.
thread_local std::optional<std::string> current_stream_id;

bool is_projector_name(std::string_view lower_name) { return lower_name.find("mmproj") != std::string_view::npos; }

// A folder that is absent or unreadable gives an empty list, and an error midway keeps the names
// read so far. The order is whatever the file system yields, so callers that take the first match
// depend on it.
std::vector<std::string> folder_entries(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  return names;
}

// Whether an NVIDIA GPU with a working driver is there, asked once per process.
bool nvidia_usable() {
  static const bool present = gpu_probe::nvidia_present();
  return present;
}

}  // namespace

void set_stream_id(std::optional<std::string> id) { current_stream_id = std::move(id); }

std::optional<std::string> stream_id() { return current_stream_id; }

bool lite_blocks_llama() {
  return env_paths::tier() == "lite" && config::setting_or_env("ORVIX_LLAMA_FULL") != "1";
}

std::optional<std::string> find_llama_server(const std::string& data_dir) {
  // The CUDA build is tried before ORVIX_LLAMA_SERVER_BIN, so that setting takes effect only when
  // this branch finds nothing usable.
  if (!env_paths::setting_is_off("ORVIX_LLAMA_GPU") && !lite_blocks_llama()) {
    std::string cuda = util::join_path(gpu_runtime::tool_dir(data_dir, "llama"), "llama-server");
    // The file test comes first, so a machine without the CUDA build never pays for the GPU probe.
    if (env_paths::is_regular_file(cuda) && nvidia_usable()) return cuda;
  }
  if (auto configured = config::setting_or_env("ORVIX_LLAMA_SERVER_BIN");
      configured && env_paths::is_regular_file(*configured))
    return *configured;
  try {
    std::string cli = llm_gguf::llama_cli_bin();
    auto beside = std::filesystem::path(cli).parent_path() / "llama-server";
    if (env_paths::is_regular_file(beside.string())) return beside.string();
  } catch (const std::exception&) {
    // No command-line tool: nothing beside it to look at.
  }
  std::string dev_tools = util::join_path(data_dir, "dev-tools");
  for (const std::string& entry : folder_entries(dev_tools)) {
    std::string candidate = util::join_path(util::join_path(dev_tools, entry), "llama-server");
    if (env_paths::is_regular_file(candidate)) return candidate;
  }
  return process::which("llama-server");
}

std::optional<std::string> llm_gguf_path(const std::string& data_dir) {
  if (auto configured = config::setting_or_env("ORVIX_GGUF_MODEL");
      configured && env_paths::is_complete_file(*configured) &&
      !is_projector_name(util::to_lower_ascii(std::filesystem::path(*configured).filename().string())))
    return *configured;
  return pick_llm_gguf(util::join_path(data_dir, "models/llm"));
}

std::optional<std::string> pick_llm_gguf(const std::string& folder) {
  std::vector<std::string> names = {"qwen3.5-2b-q4_k_m.gguf", "qwen3.5-2b-q8_0.gguf", "qwen3.5-4b-q4_k_m.gguf"};
  // Only the two 2b files trade places: pro tries q8_0, then q4_k_m, and the 4b file stays last.
  if (env_paths::tier() == "pro") std::swap(names[0], names[1]);
  for (const auto& name : names) {
    std::string path = util::join_path(folder, name);
    if (env_paths::is_complete_file(path)) return path;
  }
  std::vector<std::string> candidates;
  for (const std::string& name : folder_entries(folder)) {
    std::string path = util::join_path(folder, name);
    if (std::filesystem::path(name).extension() == ".gguf" && !is_projector_name(util::to_lower_ascii(name)) &&
        env_paths::is_complete_file(path))
      candidates.push_back(path);
  }
  if (candidates.empty()) return std::nullopt;
  // All paths share the folder, so the name decides, compared as text and not by model size:
  // "m-7b.gguf" beats "m-13b.gguf" because '7' sorts after '1'.
  return *std::max_element(candidates.begin(), candidates.end());
}

std::optional<std::string> find_mmproj(const std::string& model_path) {
  std::filesystem::path model(model_path);
  std::string folder = model.parent_path().string();
  std::string name = model.filename().string();
  if (folder.empty() || name.empty() || !util::is_valid_utf8(name)) return std::nullopt;
  std::string lower = util::to_lower_ascii(name);
  // "qwen3.5-2b-q4_k_m.gguf" gives the stem "qwen3.5-2b", which "qwen3.5-2b-mmproj-f16.gguf"
  // begins with. Without a "-q" the whole file name is the stem.
  std::string stem = lower.substr(0, lower.find("-q"));
  for (const std::string& entry : folder_entries(folder)) {
    std::string lower_entry = util::to_lower_ascii(entry);
    std::string path = util::join_path(folder, entry);
    if (lower_entry.starts_with(stem) && is_projector_name(lower_entry) && env_paths::is_complete_file(path))
      return path;
  }
  return std::nullopt;
}

bool vision_available(const std::string& data_dir) {
  if (lite_blocks_llama() || !find_llama_server(data_dir)) return false;
  auto model = llm_gguf_path(data_dir);
  return model && find_mmproj(*model).has_value();
}

std::uint64_t ctx_size() {
  // Decided before the setting is read, so ORVIX_LLAMA_CTX has no effect in the lite case.
  if (lite_blocks_llama()) return 4096;
  auto value = config::setting_or_env("ORVIX_LLAMA_CTX");
  if (!value) return 8192;
  return util::parse_unsigned(*value).value_or(8192);
}

namespace detail {

// A missing path or a failed size query counts as 0, so callers can add up a model and an optional
// projector without checks.
std::uint64_t file_bytes(const std::optional<std::string>& path) {
  if (!path) return 0;
  std::error_code ec;
  auto size = std::filesystem::file_size(*path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

}  // namespace detail

}  // namespace orvix::providers::llama_server
