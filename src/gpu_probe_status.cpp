// The start-up decision whether model work may use the CUDA builds, the probe
// record it leaves, the status object read from it, and the compute mode.
#include <fmt/format.h>

#include <array>

#include "config.hpp"
#include "error.hpp"
#include "gpu_probe_internal.hpp"
#include "gpu_runtime.hpp"
#include "log.hpp"
#include "util.hpp"

namespace orvix::gpu_probe {
namespace {

using nlohmann::json;
using detail::ProbeState;

constexpr std::array<const char*, 2> kGpuSettings{"ORVIX_LLAMA_GPU", "ORVIX_WHISPER_GPU"};
constexpr std::string_view kFakeDetail = "ORVIX_GPU_PROBE_FAKE";

// The reason the status reports, with its detail.
struct Effective {
  std::optional<Reason> reason;
  std::optional<std::string> detail;
};

// Order of precedence: a forced CPU hides the probe's finding, which in turn hides a failed self
// test. A test that has not run or is still running gives no reason, so the status reports "cuda"
// until the test fails.
Effective effective_reason(const ProbeState& state) {
  if (state.forced_cpu) return {Reason::forced_cpu, std::nullopt};
  if (!state.reason) {
    if (state.self_test.status != SelfTestState::Status::failed) return {};
    return {Reason::self_test_failed, state.self_test.detail};
  }
  switch (*state.reason) {
    case Reason::no_nvidia_gpu:
    case Reason::no_driver:
    // These three reasons carry the NVML error text as detail; the others report null.
    case Reason::driver_restart:
      return {state.reason, state.nvml_error};
    default:
      return {state.reason, std::nullopt};
  }
}

json driver_json(const NvmlInfo& info) {
  int cuda = info.cuda_driver_version;
  // Thousands are the major version and the tens digit is the minor one: 12020 gives 12020 / 1000
  // = 12 and 20 / 10 = 2, so "12.2".
  return {{"version", info.driver_version}, {"cuda", fmt::format("{}.{}", cuda / 1000, cuda % 1000 / 10)}};
}

json state_json(const ProbeState& state) {
  auto effective = effective_reason(state);
  json gpus = json::array();
  if (state.nvml) {
    for (const auto& gpu : state.nvml->gpus) gpus.push_back(gpu_json(gpu));
  }
  return {
      {"backend", effective.reason ? "cpu" : "cuda"},
      {"reason", effective.reason ? json(reason_name(*effective.reason)) : json(nullptr)},
      {"detail", effective.detail ? json(*effective.detail) : json(nullptr)},
      {"mode", state.forced_cpu ? "cpu" : "auto"},
      {"driver", state.nvml ? driver_json(*state.nvml) : json(nullptr)},
      {"gpus", std::move(gpus)},
      {"minDriver", "525.60"},
      {"minDriverCuda", "12.0"},
      {"bundledRuntime", gpu_runtime::runtime_complete()},
      {"selfTest", self_test_json(state.self_test)},
      {"fake", state.fake_used},
      {"dataDir", state.data_dir},
  };
}

// The setting can only add force: a value that does not force the CPU falls through to the stored
// mode, so it cannot undo a stored "cpu".
bool forced_at_start(const std::string& data_dir) {
  if (auto value = config::setting_or_env("ORVIX_FORCE_CPU"); value && force_cpu_value(*value)) return true;
  return compute_mode_file_forces_cpu(data_dir);
}

// Steps 3 and 4 of the start-up probe: a fake reason, or the hardware's.
void probe_into(ProbeState& state, const std::string& pci_root) {
  if (auto fake = config::setting_or_env("ORVIX_GPU_PROBE_FAKE")) {
    // An unknown name is ignored and the real hardware is probed instead.
    if (auto reason = reason_named(util::trim(*fake))) {
      state.fake_used = true;
      // Kept as a failed test rather than as a reason, because ProbeState::reason holds probe
      // findings only; effective_reason turns it into the same reported reason.
      if (*reason == Reason::self_test_failed) {
        state.self_test = {SelfTestState::Status::failed, 0, std::string(kFakeDetail)};
      } else {
        state.reason = reason;
      }
      return;
    }
  }
  auto probe = nvml_probe();
  // Must come before the moves below, which empty the probe result.
  state.reason = judge_probe(probe, pci_root, state.data_dir);
  if (probe.info) {
    state.nvml = std::move(probe.info);
  } else {
    state.nvml_error = std::move(probe.error);
  }
}

// start_with marks a due test as running, so "not_run" without a reason is left only when the
// engine started with the CPU forced. The first switch to "auto" then has to make up for the
// skipped test.
bool switch_runs_self_test(const ProbeState& state, bool forced) {
  return !forced && !state.reason && state.self_test.status == SelfTestState::Status::not_run && !state.fake_used;
}

// Runs on the caller's thread and blocks until the test has an outcome, unlike the background
// test.
SelfTestState self_test_on_demand(const std::string& data_dir) {
  auto path = cuda_llama_server(data_dir);
  if (!path) return {SelfTestState::Status::failed, 0, "CUDA build missing"};
  return self_test(*path);
}

}  // namespace

json self_test_json(const SelfTestState& state) {
  switch (state.status) {
    case SelfTestState::Status::not_run:
      return {{"status", "not_run"}};
    case SelfTestState::Status::running:
      return {{"status", "running"}};
    case SelfTestState::Status::passed:
      return {{"status", "passed"}, {"ms", state.ms}};
    case SelfTestState::Status::failed:
      break;
  }
  return {{"status", "failed"}, {"error", state.detail}};
}

namespace detail {

ProbeRecord& probe_record() {
  static Lasting<ProbeRecord> storage;
  return storage.value;
}

void apply_gpu_settings(const ProbeState& state) {
  // With no GPU build and no forced CPU, the overrides are left as they stand.
  if (!state.forced_cpu && state.reason == Reason::no_gpu_build) return;
  bool usable = !state.forced_cpu && !state.reason && state.self_test.status != SelfTestState::Status::failed;
  if (!usable) {
    for (const char* name : kGpuSettings) config::set_setting_override(name, "0");
    return;
  }
  // Puts back what stood at start-up, including the absence of a value, so a switch from "cpu" to
  // "auto" does not leave the "0" overrides behind.
  for (const auto& [name, value] : state.gpu_setting_snapshot) {
    if (value) {
      config::set_setting_override_from(name, *value);
    } else {
      config::unset_setting_override(name);
    }
  }
}

}  // namespace detail

void start(const std::string& data_dir) { start_with(data_dir, std::string(kPciDevicesRoot)); }

void start_with(const std::string& data_dir, const std::string& pci_root) {
  try {
    ProbeState state;
    state.data_dir = data_dir;
    // Must be read before apply_gpu_settings runs, or the snapshot could hold this module's own
    // "0".
    for (const char* name : kGpuSettings) state.gpu_setting_snapshot.emplace_back(name, config::setting_or_env(name));
    state.forced_cpu = forced_at_start(data_dir);
    probe_into(state, pci_root);
    bool due = !state.forced_cpu && !state.reason && state.self_test.status == SelfTestState::Status::not_run;
    // Set before the record is published, so that nobody reads "not_run" and a mode switch does
    // not start a second test.
    if (due) state.self_test.status = SelfTestState::Status::running;
    {
      auto& record = detail::probe_record();
      std::lock_guard lock(record.lock);
      record.state = std::move(state);
      detail::apply_gpu_settings(*record.state);
    }
    // Outside the block above, because logging takes the record's lock again through status_json.
    log_compute_backend();
    // Started only once the record is stored, since the thread drops its outcome when it finds no
    // record.
    if (due) detail::start_background_self_test(data_dir);
  } catch (...) {
    log::warn(kLogTarget, "GPU probe failed: {}", current_error().chained());
  }
}

json status_json() {
  auto& record = detail::probe_record();
  std::lock_guard lock(record.lock);
  if (!record.state) return {{"backend", "unknown"}};
  return state_json(*record.state);
}

// Takes the record's lock through status_json, so a caller that already holds that lock would
// deadlock.
void log_compute_backend() {
  auto status = status_json();
  auto field = [&](const char* key) { return status.value(key, json(nullptr)).dump(); };
  if (status.value("reason", json(nullptr)).is_string()) {
    log::warn(kLogTarget, "compute backend: cpu reason={} detail={}", field("reason"), field("detail"));
  } else {
    log::info(kLogTarget, "compute backend: cuda gpus={} driver={} selfTest={}", field("gpus"), field("driver"),
              field("selfTest"));
  }
}

// Answers for the hardware, not for the backend in use: a forced CPU or a failed self test does
// not change the answer, and a missing GPU build still counts as present. Before the record
// exists, NVML is asked directly.
bool nvidia_present() {
  auto& record = detail::probe_record();
  std::lock_guard lock(record.lock);
  if (!record.state) {
    auto probe = nvml_probe();
    return probe.info && !probe.info->gpus.empty();
  }
  return !record.state->reason || record.state->reason == Reason::no_gpu_build;
}

// Rejects an unknown mode before anything is written. The file is written even when nothing
// changes or no record exists yet, so the choice holds for the next start; true is returned only
// when the running record switched.
bool store_compute_mode(const std::string& data_dir, std::string_view mode) {
  if (mode != "auto" && mode != "cpu") throw Error("mode must be auto|cpu");
  bool forced = mode == "cpu";
  util::write_file_in_place(util::join_path(data_dir, "compute-mode.json"), json{{"mode", mode}}.dump());

  auto& record = detail::probe_record();
  std::lock_guard lock(record.lock);
  auto& state = record.state;
  if (!state || state->forced_cpu == forced) return false;
  bool test_now = switch_runs_self_test(*state, forced);
  state->forced_cpu = forced;
  // The record's lock stays held during the test, so status readers wait for it. The self test
  // takes its own lock inside this one; code holding the self-test lock must therefore never wait
  // for the record's lock.
  if (test_now) state->self_test = self_test_on_demand(data_dir);
  detail::apply_gpu_settings(*state);
  return true;
}

}  // namespace orvix::gpu_probe
