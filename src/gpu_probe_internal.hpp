// The probe record shared by the start-up probe, the background self test and
// the compute mode. Not for other modules.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gpu_probe.hpp"
#include "util/lasting.hpp"

namespace orvix::gpu_probe::detail {

template <typename T>
using Lasting = util::Lasting<T>;

struct ProbeState {
  std::string data_dir;
  // ORVIX_LLAMA_GPU and ORVIX_WHISPER_GPU as they stood at start-up.
  std::vector<std::pair<std::string, std::optional<std::string>>> gpu_setting_snapshot;
  std::optional<NvmlInfo> nvml;
  std::optional<std::string> nvml_error;
  bool forced_cpu = false;
  bool fake_used = false;
  std::optional<Reason> reason;  // the probe's own finding; never forced_cpu
  SelfTestState self_test;
};

// The record behind its lock. The storage is never destroyed, so a thread
// still running while the process ends finds it intact.
struct ProbeRecord {
  std::mutex lock;  // taken before the settings override map's lock
  std::optional<ProbeState> state;
};
ProbeRecord& probe_record();

// Sets the two GPU settings in the override map from the record; run with the
// record's lock held.
void apply_gpu_settings(const ProbeState& state);

// Starts the "gpu-self-test" thread (at most one per process).
void start_background_self_test(const std::string& data_dir);

}  // namespace orvix::gpu_probe::detail
