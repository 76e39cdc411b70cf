/*
 * Limits how many heavy jobs run at once, counting them in two classes under one mutex. A caller
 * waits until its class is below the limit or its time is up, then holds a permit whose destructor
 * lowers the count and wakes the waiters. The limit holds for each class: with 1, one job of each
 * class may run side by side.
 */
#include "providers/heavy_gate.hpp"

#include <array>
#include <condition_variable>
#include <mutex>

#include "env_paths.hpp"
#include "error.hpp"
#include "log.hpp"
#include "runtime/worker_state.hpp"

namespace orvix::providers::heavy_gate {
namespace {

constexpr std::string_view kTarget = "orvix_engine::providers::heavy_gate";

struct Gate {
  std::mutex mutex;
  std::condition_variable released;
  std::array<std::uint64_t, 2> active{0, 0};
};

Gate& gate() {
  static Gate instance;
  return instance;
}

}  // namespace

// With lanes off, every caller shares class 1.
unsigned caller_class() {
  if (env_paths::setting_is_off("ORVIX_LANES")) return 1;
  return runtime::worker::LANE_FLAG == runtime::worker::kLaneIngest ? 0 : 1;
}

std::uint64_t max_concurrent() {
  auto limit = env_paths::setting_unsigned("ORVIX_MAX_CONCURRENT_HEAVY").value_or(1);
  // With a limit of 0 every caller would wait out its full time.
  return limit == 0 ? 1 : limit;
}

HeavyPermit acquire(std::string label) { return acquire_for(std::move(label), kMaxWait); }

HeavyPermit acquire_for(std::string label, std::chrono::steady_clock::duration max_wait) {
  auto deadline = std::chrono::steady_clock::now() + max_wait;
  unsigned klass = caller_class();
  auto& g = gate();
  {
    std::unique_lock lock(g.mutex);
    while (true) {
      // Read again each round, so a waiting caller can follow a changed setting.
      auto limit = max_concurrent();
      if (g.active[klass] < limit) {
        auto active = ++g.active[klass];
        HeavyPermit permit(std::move(label), klass);
        // An exception must not leave here: it would destroy `permit` while `lock` is held, and
        // that destructor locks the same mutex.
        try {
          log::debug(kTarget, "heavy permit acquired label={} class={} active={} max={}", permit.label(), klass,
                     active, limit);
        } catch (...) {
        }
        return permit;
      }
      // Comes after the try for a place, so a wait of zero still gets a free one.
      if (std::chrono::steady_clock::now() >= deadline) break;
      if (g.released.wait_until(lock, deadline) == std::cv_status::timeout && g.active[klass] >= max_concurrent()) {
        break;
      }
    }
  }
  // An hour is long enough: the job goes ahead over the limit.
  klass = caller_class();
  std::lock_guard lock(g.mutex);
  // Counted even over the limit, because the permit's destructor will subtract it again.
  ++g.active[klass];
  return HeavyPermit(std::move(label), klass);
}

HeavyPermit::HeavyPermit(HeavyPermit&& other) noexcept
    : label_(std::move(other.label_)), class_(other.class_), held_(other.held_) {
  // Leaves one owner, so the place is given back once.
  other.held_ = false;
}

HeavyPermit::~HeavyPermit() {
  if (!held_) return;
  auto& g = gate();
  {
    std::lock_guard lock(g.mutex);
    if (g.active[class_] > 0) --g.active[class_];
    try {
      log::debug(kTarget, "heavy permit released label={} class={}", label_, class_);
    } catch (...) {
    }
  }
  // Both classes wait on one condition, so waking a single waiter could pick one of the wrong
  // class.
  g.released.notify_all();
}

std::uint64_t active_count() {
  auto& g = gate();
  std::lock_guard lock(g.mutex);
  return g.active[0] + g.active[1];
}

}  // namespace orvix::providers::heavy_gate
