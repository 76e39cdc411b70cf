// Settings turned into decisions and paths, with one rule each for every caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/unique_fd.hpp"

namespace orvix::env_paths {

// The development environment names the engine's source folder ("src") here;
// find_tool then also looks in "../tools" beside it.
inline constexpr std::string_view kSourceDirSetting = "ORVIX_DEV_SOURCE_DIR";

std::string python_bin();
// Off only for "0", "no", "off", "false" (ASCII case ignored, not trimmed).
bool setting_is_off(std::string_view name);
// Opt-in switches: "true", "on" or "1" (ASCII case ignored, trimmed).
bool setting_is_on(std::string_view name);
std::optional<std::string> setting_nonempty(std::string_view name);
// An unsigned decimal setting, or `fallback` when absent or not a number.
unsigned long long setting_u64(std::string_view name, unsigned long long fallback);
// A duration in milliseconds (at most a day), or `fallback` when absent, 0 or
// not a number.
std::chrono::milliseconds setting_ms(std::string_view name, std::chrono::milliseconds fallback);
// A numeric setting as written: an unsigned decimal with an optional leading
// '+', untrimmed; none when unset or anything else.
std::optional<std::uint64_t> setting_unsigned(std::string_view name);
std::string tier();
std::optional<std::string> find_tool(std::string_view file_name);
// A shipped script: the file the setting names when it is a regular file;
// else "tools/<file name>" two or three folders above the running
// executable (canonicalised); else `find_tool`.
std::optional<std::string> find_script(std::string_view setting, std::string_view file_name);
bool is_complete_file(const std::string& path);
// An ONNX model export in `folder`: when `setting` is set, the file it names
// if that is a regular file, else none (the folder is not searched);
// otherwise the first regular file of "onnx/model_quantized.onnx",
// "onnx/model_fp16.onnx", "onnx/model.onnx" and "model.onnx" in the folder.
std::optional<std::string> onnx_export(std::string_view setting, const std::string& folder);

// Asset ids become file and folder names under the data directory. An id may
// be used that way only when it is not empty and holds no slash, backslash,
// dot or NUL, so it can never name a parent folder or a path elsewhere.
bool is_safe_asset_id(std::string_view asset_id);
// Fails with "invalid asset id: {id}" unless `is_safe_asset_id`.
void check_asset_id(std::string_view asset_id);

// Derived files of one asset; each checks the id first (`check_asset_id`).
std::string cache_wav_path(std::string_view data_dir, std::string_view asset_id);
std::string thumb_path(std::string_view data_dir, std::string_view asset_id);
// "<data dir>/keyframes/<asset id>", the folder of the asset's keyframe pictures.
std::string keyframes_dir(std::string_view data_dir, std::string_view asset_id);

bool is_regular_file(const std::string& path);
bool is_directory(const std::string& path);

// `is_regular_file` for many paths inside one folder, which is held open:
// each check resolves only the part of the path below the folder. Paths
// elsewhere, and every path when the folder cannot be opened (or none is
// given), are checked whole.
class FileChecks {
 public:
  FileChecks() = default;
  explicit FileChecks(std::string folder);
  FileChecks(const FileChecks&) = delete;
  FileChecks& operator=(const FileChecks&) = delete;

  bool is_regular_file(const std::string& path) const;

 private:
  std::string prefix_;  // the folder's path and a slash
  util::UniqueFd fd_;
};

}  // namespace orvix::env_paths
