// Helpers of the model-server benchmarks: the fetched runtimes, medians and
// elapsed times.
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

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

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const auto n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

inline double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace orvix::bench
