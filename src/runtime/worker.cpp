#include "runtime/worker.hpp"

#include <algorithm>
#include <chrono>
#include <string>

#include "config.hpp"
#include "log.hpp"
#include "util.hpp"

namespace orvix::runtime::worker {
namespace {

constexpr std::string_view kTarget = "orvix_engine::runtime::worker";

std::atomic<unsigned> allowed{kPipelineWorkers};
std::atomic<bool> ui_ready_flag{false};
// Taken when the library is loaded, which is as close to process start as a
// static can get.
const auto process_start = std::chrono::steady_clock::now();

}  // namespace

std::atomic<bool> DEEP_BACKFILL_WANTED{false};
std::atomic<bool> WORKERS_STARTED{false};
std::atomic<bool> DEEP_BACKFILL_PENDING{false};
std::atomic<std::uint64_t> RUNNING_TASKS{0};
thread_local std::uint8_t LANE_FLAG = kLaneNone;

// The analysis stages are not part of this build yet, so no worker thread is
// started: queued tasks stay queued, and "tasks.processNext" defers to the
// workers as it would once they exist.
void start_workers(const SharedWriteConnection&, const std::string&) { WORKERS_STARTED.store(true); }

nlohmann::json apply_concurrency_for(std::uint64_t workers, bool power_save, unsigned cores) {
  std::uint64_t active = 0;
  std::uint64_t heavy = 0;
  std::uint64_t whisper = 0;
  if (power_save) {
    active = 1;
    heavy = 1;
    whisper = std::clamp<std::uint64_t>(cores / 4, 1, 4);
  } else {
    active = std::clamp<std::uint64_t>(workers, 1, kPipelineWorkers);
    heavy = std::min<std::uint64_t>(active, std::max<std::uint64_t>(1, cores / 8));
    whisper = std::clamp<std::uint64_t>(cores / heavy, 2, 16);
  }
  allowed.store(static_cast<unsigned>(active));
  config::set_setting_override("ORVIX_MAX_CONCURRENT_HEAVY", std::to_string(heavy));
  config::set_setting_override("ORVIX_WHISPER_THREADS", std::to_string(whisper));
  return nlohmann::json{
      {"workers", active}, {"heavySlots", heavy}, {"whisperThreads", whisper}, {"powerSave", power_save}};
}

nlohmann::json apply_concurrency(std::uint64_t workers, bool power_save) {
  return apply_concurrency_for(workers, power_save, util::cpu_count());
}

unsigned allowed_workers() { return allowed.load(); }

void mark_ui_ready() {
  if (ui_ready_flag.exchange(true)) return;
  std::chrono::duration<double> since = std::chrono::steady_clock::now() - process_start;
  log::info(kTarget, "UI ready after {:.3f}s: background work enabled", since.count());
}

bool ui_ready() { return ui_ready_flag.load(); }

bool background_allowed() {
  if (config::setting_or_env("ORVIX_WAIT_UI_READY") != "1") return true;
  if (ui_ready()) return true;
  constexpr std::uint64_t kDefaultGraceSecs = 30;
  std::uint64_t grace = kDefaultGraceSecs;
  if (auto setting = config::setting_or_env("ORVIX_UI_READY_GRACE_SECS")) {
    const std::string_view trimmed = util::trim(*setting);
    if (util::to_lower_ascii(trimmed) == "never") return false;
    grace = util::parse_unsigned(trimmed).value_or(kDefaultGraceSecs);
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - process_start);
  return static_cast<std::uint64_t>(elapsed.count()) >= grace;
}

}  // namespace orvix::runtime::worker
