// GPU probing: the NVIDIA management library, total VRAM and the display flag
// from nvidia-smi, the one GPU model servers are pinned to, the CUDA
// variables of child processes, the start-up decision whether model work may
// use the CUDA builds (with its self test) and the compute mode.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "process.hpp"

namespace orvix::gpu_probe {

// The log target of every file of the module.
inline constexpr std::string_view kLogTarget = "orvix_engine::gpu_probe";

// One NVIDIA GPU as the management library reports it.
struct Gpu {
  std::string name;          // empty when it cannot be read
  std::uint64_t vram_mb = 0;  // total bytes / 1048576; 0 when it cannot be read
  std::optional<std::pair<std::int32_t, std::int32_t>> compute_capability;  // (major, minor)
};

struct NvmlInfo {
  std::string driver_version;
  std::vector<Gpu> gpus;  // in the library's device order
  std::int32_t cuda_driver_version = 0;  // 12040 for CUDA 12.4; 0 when the call fails
};

// The outcome of one probe: the report, or the text of what failed.
struct NvmlProbe {
  std::optional<NvmlInfo> info;
  std::string error;
};

// {"name", "vramMB", "computeCapability": "8.6" or null}.
nlohmann::json gpu_json(const Gpu& gpu);

// Loads "libnvidia-ml.so.1" (else "libnvidia-ml.so"), reads the driver and its
// devices, shuts the library down and unloads it again. Not cached.
NvmlProbe nvml_probe();

// The first nvml_probe of the process, kept.
const NvmlProbe& nvml_probe_once();

// Runs nvidia-smi with `args` and the setting overrides in its environment;
// its standard output (invalid UTF-8 replaced), or none when it cannot start.
std::optional<std::string> run_nvidia_smi(const std::vector<std::string>& args);

// The first line of a text, without its line end and a trailing carriage return.
std::string_view first_line(std::string_view text);

// (total MB, display attached) from the first line of
// "--query-gpu=memory.total,display_active" output.
std::pair<std::uint64_t, bool> parse_total_vram(std::string_view text);
// Total VRAM of the first GPU and whether a display is attached; read once.
std::pair<std::uint64_t, bool> total_vram_probe();

// The index of the GPU with the most free memory ("index, free MB" lines;
// a tie goes to the later line), when at least two lines parse.
std::optional<std::string> pick_gpu_most_free(std::string_view text);
// The GPU model servers are pinned to, decided once (see `decide_at_startup`).
std::optional<std::string> pick_gpu();

// Called by the entry before any thread starts: makes the GPU choice and,
// for a chosen device other than "0", sets CUDA_DEVICE_ORDER to "PCI_BUS_ID"
// in the engine's own environment unless it has a value, so that in-process
// CUDA device numbers agree with nvidia-smi's indexes. The environment is
// never changed after this.
void decide_at_startup();

// The device order for CUDA sessions on a device other than 0. After start-up
// it only reaches child processes (through the settings override map).
void cuda_device_order_once();

// Pins a llama-server or whisper.cpp child to the chosen GPU, if any.
process::Command& cuda_child_env(process::Command& command);

// ---- the start-up decision --------------------------------------------------

// Why model work does not go to an NVIDIA GPU.
enum class Reason {
  forced_cpu,
  no_nvidia_gpu,
  no_driver,
  driver_restart,
  driver_too_old,
  vram_too_small,
  no_gpu_build,
  self_test_failed,
};
std::string_view reason_name(Reason reason);
// The reason of an exact name; none for any other text.
std::optional<Reason> reason_named(std::string_view name);

struct SelfTestState {
  enum class Status { not_run, running, passed, failed } status = Status::not_run;
  std::uint64_t ms = 0;  // passed: the test's duration
  std::string detail;    // failed: what went wrong
};
nlohmann::json self_test_json(const SelfTestState& state);

inline constexpr std::string_view kPciDevicesRoot = "/sys/bus/pci/devices";
inline constexpr std::int32_t kMinCudaDriver = 12000;
inline constexpr std::uint64_t kMinVramMb = 3500;

// `ORVIX_FORCE_CPU`: "1" or "true" in any letter case, nothing around it.
bool force_cpu_value(std::string_view value);
// "compute-mode.json" of the data directory holds "mode" "cpu" (exactly).
bool compute_mode_file_forces_cpu(const std::string& data_dir);
// A device folder under `pci_root` whose "vendor" is 0x10de and whose "class"
// starts with 0x03 (a display controller).
bool nvidia_display_listed(const std::string& pci_root);
// The probe's finding from the management library's answer (a failure falls
// back to the PCI scan); none when the GPU may be used.
std::optional<Reason> judge_probe(const NvmlProbe& probe, const std::string& pci_root, const std::string& data_dir);

// The CUDA llama-server of the data directory: "llama-server" in
// gpu_runtime::tool_dir(data_dir, "llama") beside "ggml-cuda.dll" or
// "libggml-cuda.so"; none otherwise.
std::optional<std::string> cuda_llama_server(const std::string& data_dir);

// Start-up probe, before the library opens; never fails. Decides the probe
// record, sets ORVIX_LLAMA_GPU and ORVIX_WHISPER_GPU in the override map and
// starts the background self test when it is due.
void start(const std::string& data_dir);
void start_with(const std::string& data_dir, const std::string& pci_root);

// The whole state as the status object; {"backend":"unknown"} before start-up.
nlohmann::json status_json();
void log_compute_backend();

// An NVIDIA GPU with a working driver and enough memory (whatever the CUDA
// build, the self test and the compute mode say). Before start-up it probes
// the management library on the spot and keeps nothing.
bool nvidia_present();

// Runs the CUDA llama-server with "--list-devices" and reads its output for
// the first CUDA device; never throws.
SelfTestState self_test(const std::string& llama_server);
inline constexpr std::chrono::seconds kSelfTestLimit{45};
// Tests only: shortens the self test's time limit (nullopt restores it).
void set_self_test_limit_for_tests(std::optional<std::chrono::milliseconds> limit);

// Kills every running self-test child and waits for the background test's
// thread; later self tests do not start. Called when the engine ends.
void stop_self_tests();

// Stores "auto" or "cpu" in "compute-mode.json" and applies it to the probe
// record and the GPU settings; whether the running engine's choice changed
// (the model servers started under the old choice are then out of date).
bool store_compute_mode(const std::string& data_dir, std::string_view mode);

}  // namespace orvix::gpu_probe
