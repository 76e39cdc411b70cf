// Helpers shared by the visual benchmarks: ffmpeg runs for their fixtures,
// medians and the machine's load average.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fmt/format.h>
#include <stdexcept>
#include <string>
#include <vector>

#include "media/media.hpp"
#include "process.hpp"

namespace bench_visual {

// ffmpeg quietly overwriting its output; throws its error text on failure.
inline void run_ffmpeg(const std::vector<std::string>& args) {
  orvix::process::Command command(orvix::media::ffmpeg_bin());
  command.args = {"-nostdin", "-y", "-v", "error"};
  command.args.insert(command.args.end(), args.begin(), args.end());
  auto out = orvix::process::run(command, {}, std::chrono::minutes(10));
  if (!out.success()) throw std::runtime_error("ffmpeg: " + out.err);
}

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  auto n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

inline std::string load_average() {
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) != 3) return "unknown";
  return fmt::format("{:.2f} {:.2f} {:.2f}", load[0], load[1], load[2]);
}

}  // namespace bench_visual
