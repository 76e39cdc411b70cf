// Helpers of the model-server benchmarks: the fetched runtimes, medians and
// elapsed times.
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "config.hpp"
#include "process.hpp"
#include "util.hpp"

namespace orvix::bench {

using Clock = std::chrono::steady_clock;

// Path of a runtime or model fetched by scripts/fetch-runtimes.sh.
inline std::string fetched(const std::string& name) {
  // The checkout is the folder above the build folder holding the engine.
  const auto checkout = std::filesystem::path(ORVIX_ENGINE_BIN).parent_path().parent_path();
  process::Command script("bash");
  script.args = {(checkout / "scripts/fetch-runtimes.sh").string(), "--print", name};
  auto out = process::run(script);
  if (!out.success()) throw std::runtime_error("not fetched: " + name + " (" + out.err + ")");
  return std::string(util::trim(out.out));
}

// The fetched llama-server as the engine's, in tier "standard", with the tiny
// GGUF placed as the small text embedding model of `data_dir`.
inline void use_tiny_embedding_model(const std::string& data_dir) {
  const std::string exe = std::filesystem::canonical(fetched("llama-server")).string();
  const std::filesystem::path model = data_dir + "/models/embed/qwen3-embedding-0.6b/q8_0.gguf";
  std::filesystem::create_directories(model.parent_path());
  std::filesystem::copy_file(fetched("tiny-gguf"), model, std::filesystem::copy_options::overwrite_existing);
  config::set_setting_override("ORVIX_TIER", "standard");
  config::set_setting_override("ORVIX_LLAMA_SERVER_BIN", exe);
}

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const auto n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

inline double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace orvix::bench
