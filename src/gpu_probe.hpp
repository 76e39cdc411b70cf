// GPU probing: the NVIDIA management library, total VRAM and the display flag
// from nvidia-smi, the one GPU model servers are pinned to, and the CUDA
// variables of child processes.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "process.hpp"
#include "rpc/call.hpp"

namespace orvix::gpu_probe {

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

// The first nvml_probe of the process, kept; true when it found at least one GPU.
bool nvidia_present();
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

// Start-up probe; never fails.
void start(const std::string& data_dir);

// Method handlers, not built yet: each answers "<method> is not available yet".
inline constexpr rpc::Handler handle_set_compute_mode = rpc::not_available;  // "engine.setComputeMode"

}  // namespace orvix::gpu_probe
