// Stand-ins for the operating system, installed with util::SystemEnvScope.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>

#include "util/system_env.hpp"

namespace orvix::testing {

// The steady clock as it is until `marker` exists; from then on each reading
// is a week later than the one before. A child that writes the marker and
// then says something (so that the run wakes up) has its watchdog deadline
// pass that moment: no deadline to wait out, and no race between the child's
// start and the deadline.
class ClockRunsOnceMarked : public util::PosixEnv {
 public:
  explicit ClockRunsOnceMarked(std::string marker) : marker_(std::move(marker)) {}

  std::chrono::steady_clock::time_point steady_now() override {
    auto now = PosixEnv::steady_now();
    if (!std::filesystem::exists(marker_)) return now;
    return now + std::chrono::weeks(++weeks_);
  }

 private:
  std::string marker_;
  std::atomic<int> weeks_{0};
};

}  // namespace orvix::testing
