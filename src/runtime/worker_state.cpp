// The state the pipeline workers share, how many workers take tasks, the
// heavy-job and recogniser thread limits derived from it, and the gate that
// holds background work until the client's interface is up.
#include <algorithm>
#include <string>

#include "config.hpp"
#include "log.hpp"
#include "runtime/worker_state.hpp"
#include "util.hpp"

namespace orvix::runtime::worker {

std::atomic<bool> WORKERS_STARTED{false};
std::atomic<bool> DEEP_BACKFILL_PENDING{false};
std::atomic<std::uint64_t> RUNNING_TASKS{0};
std::atomic<std::uint64_t> POST_PENDING{0};
std::atomic<bool> ANALYSIS_DONE{false};
thread_local std::uint8_t LANE_FLAG = kLaneNone;
std::atomic<bool> STOP_REQUESTED{false};
std::atomic<unsigned> WORKERS_OVERRIDE{0};

bool stopping() { return STOP_REQUESTED.load(); }

namespace {

constexpr std::string_view kStateLogTarget = "orvix_engine::runtime::worker";
constexpr std::uint64_t kDefaultGraceSecs = 30;

std::atomic<bool> ui_ready_flag{false};

// A duration as "2.0515s", "150ms", "12.5µs" or "800ns": the largest unit
// under which it is at least 1, with every fraction digit it has.
std::string duration_text(std::chrono::nanoseconds span) {
  // A negative span counts as 0; cast directly, it would wrap to a huge unsigned number.
  const auto total = static_cast<std::uint64_t>(std::max<std::int64_t>(span.count(), 0));
  struct Unit {
    std::uint64_t nanos;
    std::string_view suffix;
    int digits;
  };
  // Largest unit first, because the loop takes the first one that fits. The last number is how
  // many decimal places a remainder below that unit can fill.
  constexpr Unit units[] = {{1'000'000'000, "s", 9}, {1'000'000, "ms", 6}, {1'000, "\u00B5s", 3}, {1, "ns", 0}};
  for (const auto& unit : units) {
    // The nanosecond entry accepts everything, so a span of 0 comes out as "0ns".
    if (total < unit.nanos && unit.nanos != 1) continue;
    std::string text = std::to_string(total / unit.nanos);
    if (unit.digits > 0) {
      // The zero padding keeps each digit in its place: 2'051'500'000 ns leaves 51'500'000,
      // written "051500000" and trimmed to "0515", which gives "2.0515s".
      std::string fraction = fmt::format("{:0{}}", total % unit.nanos, unit.digits);
      while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
      if (!fraction.empty()) text += "." + fraction;
    }
    return text + std::string(unit.suffix);
  }
  return "0ns";
}

}  // namespace

// With 3 workers on 16 cores: heavy is min(3, 16 / 8) = 2 and whisper is 16 / 2 = 8. Power save on
// the same machine ignores the requested workers and gives 1, 1 and 4.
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
    // Never below 1, since both sides of the min are at least 1; the next line divides by it.
    heavy = std::min<std::uint64_t>(active, std::max<std::uint64_t>(1, cores / 8));
    whisper = std::clamp<std::uint64_t>(cores / heavy, 2, 16);
  }
  // The stored value is at least 1, as 0 would mean "no override" to `worker_count`.
  WORKERS_OVERRIDE.store(static_cast<unsigned>(active));
  config::set_setting_override("ORVIX_MAX_CONCURRENT_HEAVY", std::to_string(heavy));
  config::set_setting_override("ORVIX_WHISPER_THREADS", std::to_string(whisper));
  return nlohmann::json{{"workers", active},
                        {"heavySlots", heavy},
                        {"whisperThreads", whisper},
                        {"powerSave", power_save},
                        {"cores", cores}};
}

nlohmann::json apply_concurrency(std::uint64_t workers, bool power_save) {
  unsigned cores = util::cpu_count();
  // A core count of 0 is taken as 4, so the limits are derived from a usable number.
  return apply_concurrency_for(workers, power_save, cores == 0 ? 4 : cores);
}

unsigned worker_count() {
  if (unsigned set = WORKERS_OVERRIDE.load(); set != 0) return set;
  auto text = config::setting_or_env("ORVIX_WORKERS");
  if (!text) return 1;
  auto value = util::parse_unsigned(*text);
  if (!value) return 1;
  return static_cast<unsigned>(std::clamp<std::uint64_t>(*value, 1, kPipelineWorkers));
}

std::chrono::steady_clock::time_point started_at() {
  // Initialised by whichever thread calls first, while others calling at that moment wait for it.
  // The steady clock keeps the grace period unaffected by changes to the system time.
  static const auto instant = std::chrono::steady_clock::now();
  return instant;
}

// The settings are read again on each call, so a changed value takes effect at the next one. With
// a grace of "never", only `mark_ui_ready` opens the gate.
bool background_allowed() {
  if (config::setting_or_env("ORVIX_WAIT_UI_READY") != "1") return true;
  if (ui_ready_flag.load()) return true;
  std::uint64_t grace = kDefaultGraceSecs;
  if (auto text = config::setting_or_env("ORVIX_UI_READY_GRACE_SECS")) {
    auto trimmed = util::trim(*text);
    if (util::to_lower_ascii(trimmed) == "never") return false;
    // Text that is not a number falls back to the default; "0" opens the gate at once.
    grace = util::parse_unsigned(trimmed).value_or(kDefaultGraceSecs);
  }
  // Whole seconds, rounded down: 29.9 s counts as 29 and does not yet satisfy a grace of 30.
  auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_at());
  return static_cast<std::uint64_t>(elapsed.count()) >= grace;
}

void mark_ui_ready() {
  // The swap returns the earlier value, so of several threads calling at once exactly one writes
  // the log line.
  if (ui_ready_flag.exchange(true)) return;
  log::info(kStateLogTarget, "UI ready after {}: background work enabled",
            duration_text(std::chrono::steady_clock::now() - started_at()));
}

bool ui_ready() { return ui_ready_flag.load(); }

}  // namespace orvix::runtime::worker
