// How far each llama-server role is offloaded to the GPU: whether the build
// has a GPU back end, whether a role's model fits the VRAM budget, and the
// one-way steps down to a partial fit and to the CPU after failures.
#include <algorithm>
#include <filesystem>
#include <mutex>

#include "config.hpp"
#include "env_paths.hpp"
#include "gpu_probe.hpp"
#include "log.hpp"
#include "model_budget.hpp"
#include "providers/llama_server.hpp"
#include "runtime/notify.hpp"
#include "util.hpp"

namespace orvix::providers::llama_server {

// Keeps one table of lowered roles behind a mutex, read afresh on each call, so a level set after
// one failure shapes the next start. Before a start, the model's memory need is weighed against
// the budget, which may lower the role at once; the spawn loop then turns the level into
// command-line arguments and lowers it again when a start fails or a child dies. ORVIX_LLAMA_NGL
// overrides the table throughout. The flag here is set when the embed role is launched and only
// alters what the status reports.
std::atomic<bool> SMALL_EMBED_ON_CPU{false};

namespace {

constexpr std::string_view kOffloadLogTarget = "orvix_engine::providers::llama_server";

struct OffloadRow {
  std::string role;
  Offload level;
  std::string reason;
};

// Rows are only written for roles moved down; a role without a row is at "gpu".
struct OffloadTable {
  std::mutex mutex;
  std::vector<OffloadRow> rows;
} OFFLOAD;

// The caller must hold OFFLOAD.mutex for as long as it uses the pointer, because replacing a row
// moves the others in the vector.
const OffloadRow* find_row(const std::string& role) {
  for (const auto& row : OFFLOAD.rows) {
    if (row.role == role) return &row;
  }
  return nullptr;
}

bool file_beside(const std::string& executable, std::initializer_list<std::string_view> names) {
  auto folder = std::filesystem::path(executable).parent_path();
  // A bare program name has no parent folder, so no library is looked for and the answer is false.
  if (folder.empty()) return false;
  return std::any_of(names.begin(), names.end(),
                     [&](std::string_view name) { return env_paths::is_regular_file((folder / name).string()); });
}

}  // namespace

std::string_view offload_text(Offload level) {
  switch (level) {
    case Offload::gpu:
      return "gpu";
    case Offload::gpu_partial:
      return "gpu-partial";
    case Offload::cpu:
      return "cpu";
  }
  return "gpu";
}

std::optional<std::string> ngl_setting() {
  auto value = config::setting_or_env("ORVIX_LLAMA_NGL");
  // A value that is not valid UTF-8 counts as unset, so the table decides instead.
  if (!value || !util::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

Offload role_offload(const std::string& role) {
  std::lock_guard lock(OFFLOAD.mutex);
  const OffloadRow* row = find_row(role);
  return row ? row->level : Offload::gpu;
}

std::optional<std::string> role_offload_reason(const std::string& role) {
  std::lock_guard lock(OFFLOAD.mutex);
  const OffloadRow* row = find_row(role);
  if (!row) return std::nullopt;
  // Copied out under the lock, since the row may be replaced as soon as it is released.
  return row->reason;
}

bool gpu_build(const std::string& executable) {
  // Only a macOS build carries a Metal back end inside the executable; anywhere
  // else a GPU back end is a CUDA or Vulkan library beside it, whatever
  // ORVIX_METAL says.
#ifdef __APPLE__
  const bool needs_library = env_paths::setting_is_off("ORVIX_METAL");
#else
  const bool needs_library = true;
#endif
  if (needs_library &&
      !file_beside(executable, {"ggml-cuda.dll", "libggml-cuda.so", "ggml-vulkan.dll", "libggml-vulkan.so"}))
    return false;
  if (lite_blocks_llama()) return false;
  // With a fixed layer count the spawn loop gets no GPU permission and so never steps the role
  // down, while gpu_args still passes the user's value.
  if (ngl_setting()) return false;
  return true;
}

bool cuda_backend_present(const std::string& executable) {
  return file_beside(executable, {"ggml-cuda.dll", "libggml-cuda.so", "libggml-cuda.so.0"});
}

bool ngl_override(const std::string& data_dir, const std::string& role) {
  auto executable = find_llama_server(data_dir);
  if (!executable) return false;
  if (auto ngl = ngl_setting()) return *ngl != "0";
  if (!gpu_build(*executable)) return false;
  return role_offload(role) != Offload::cpu;
}

// True means the caller should reserve GPU memory, for a full or a partial fit; false means the
// role runs on the CPU.
bool choose_offload(const std::string& data_dir, const std::string& role, std::uint64_t need_mb) {
  if (!ngl_override(data_dir, role)) return false;
  if (ngl_setting()) return true;
  const auto budget = model_budget::vram_budget_mb();
  std::uint64_t total = 0;
  bool display = false;
  if (budget) {
    // A budget of 0 skips the size check.
    if (*budget == 0 || need_mb <= *budget) return true;
  } else {
    std::tie(total, display) = gpu_probe::total_vram_probe();
    // Without a budget the whole card less 300 MB is the limit, and an unknown total passes. The
    // comparison keeps the unsigned subtraction from wrapping on a tiny total.
    if (total == 0 || need_mb <= (total > 300 ? total - 300 : 0)) return true;
  }
  std::uint64_t shown = 0;
  if (budget) {
    shown = *budget;
  } else {
    const std::uint64_t reserve = display ? 1500 : 500;
    shown = total > reserve ? total - reserve : 0;
  }
  const std::string reason = fmt::format("needs about {} MB of GPU memory; budget is {} MB", need_mb, shown);
  Offload target;
  bool unchanged;
  {
    std::lock_guard lock(OFFLOAD.mutex);
    const OffloadRow* row = find_row(role);
    const Offload step = row && row->level == Offload::cpu ? Offload::cpu : Offload::gpu_partial;
    // Over a set budget the role goes straight to the CPU: need 7000, budget 6000. With no budget
    // it tries a partial fit: need 8000 on an 8192 MB card exceeds 7892.
    target = budget && *budget != 0 ? Offload::cpu : step;
    unchanged = row && row->level == target;
  }
  // Runs after the block above has released the mutex, because set_role_offload locks it again and
  // it is not recursive.
  if (!unchanged) {
    log::info(kOffloadLogTarget, "llama-server role larger than the VRAM budget role={} vmb={} budget={} offload={}",
              role, need_mb, shown, offload_text(target));
    set_role_offload(role, target, reason);
  }
  return target == Offload::gpu_partial;
}

void set_role_offload(const std::string& role, Offload level, const std::string& reason) {
  std::lock_guard lock(OFFLOAD.mutex);
  // Dropping the old row first keeps one row per role, so find_row cannot return a stale level.
  std::erase_if(OFFLOAD.rows, [&](const OffloadRow& row) { return row.role == role; });
  OFFLOAD.rows.push_back({role, level, reason});
}

void step_down_offload(const std::string& role, Offload from, Offload to, const std::string& reason) {
  const std::string_view to_text = to == Offload::cpu ? "cpu" : "gpu-partial";
  log::warn(kOffloadLogTarget, "llama-server left the GPU level; stepping down role={} from={} to={} reason={}", role,
            offload_text(from), to_text, reason);
  runtime::notify::publish("gpuFallback", {{"role", role}, {"offload", offload_text(to)}, {"reason", reason}});
  set_role_offload(role, to, reason);
}

std::vector<std::string> gpu_args(const std::string& role, bool gpu_allowed) {
  if (auto ngl = ngl_setting()) return {"-ngl", *ngl};
  if (!gpu_allowed) return {"-ngl", "0"};
  switch (role_offload(role)) {
    case Offload::gpu:
      return {"-ngl", "99"};
    case Offload::gpu_partial:
      return {"-fit", "on"};
    case Offload::cpu:
      break;
  }
  // The "-ngl", "0" pair is also what server_threads looks for when it lowers the thread count for
  // a CPU-only child.
  return {"-ngl", "0", "--device", "none"};
}

nlohmann::json status_json(const std::string& data_dir) {
  auto executable = find_llama_server(data_dir);
  nlohmann::json rows = nlohmann::json::array();
  if (!executable) return rows;
  const bool build = gpu_build(*executable);
  // Taken after the executable checks and held over the loop, hence find_row rather than
  // role_offload, which would lock again.
  std::lock_guard lock(OFFLOAD.mutex);
  for (const std::string role : {"chat", "embed", "rerank"}) {
    const OffloadRow* row = find_row(role);
    std::string offload = row ? std::string(offload_text(row->level)) : "gpu";
    // An embed role kept on the CPU by the flag has no row, so it reads "cpu" without being marked
    // degraded.
    if (!build || (role == "embed" && SMALL_EMBED_ON_CPU.load())) offload = "cpu";
    rows.push_back({{"role", role},
                    {"offload", offload},
                    {"gpuBuild", build},
                    {"degraded", row != nullptr && build},
                    {"reason", row ? nlohmann::json(row->reason) : nlohmann::json(nullptr)}});
  }
  return rows;
}

void reset_offload_for_tests() {
  std::lock_guard lock(OFFLOAD.mutex);
  OFFLOAD.rows.clear();
  SMALL_EMBED_ON_CPU.store(false);
}

}  // namespace orvix::providers::llama_server
