/*
 * Turns a hardware thread count into thread numbers for the two kinds of model work: split
 * computes the shares, and the public functions pick one after checking the explicit setting,
 * where they take one, and then ORVIX_LANES.
 */
#include "thread_budget.hpp"

#include <algorithm>
#include <optional>

#include "env_paths.hpp"
#include "util.hpp"

namespace orvix::thread_budget {

std::atomic<std::uint64_t> INGEST_BUSY{0};

namespace {

std::optional<unsigned> explicit_threads(std::string_view setting) {
  auto value = env_paths::setting_unsigned(setting);
  if (!value) return std::nullopt;
  // Clamped before the cast, so a huge value does not wrap to a small one.
  return static_cast<unsigned>(std::clamp<std::uint64_t>(*value, 1, UINT32_MAX));
}

bool lanes_off() { return env_paths::setting_is_off("ORVIX_LANES"); }

}  // namespace

Split split(unsigned n) {
  unsigned d = n == 0 ? 0 : 3 * n - 1;
  unsigned m = std::max(d / 4, 2U);
  // Both shares stay at 1 or more: n = 8 gives d = 23, m = 5, hi = min(4, 3) = 3 and lo = 2; n = 4
  // gives m = 2 and one thread each.
  unsigned hi = std::min((2 * m + 2) / 3, m - 1 - (d > 15 ? 1U : 0U));
  return Split{m, hi, m - hi};
}

unsigned hardware_threads() {
  unsigned n = util::cpu_count();
  return n == 0 ? 4 : n;
}

unsigned cap_threads(unsigned requested) { return cap_threads_for(requested, hardware_threads()); }

unsigned cap_threads_for(unsigned requested, unsigned n) {
  if (lanes_off()) return requested;
  return std::clamp(requested, 1U, split(n).hi);
}

unsigned session_threads(std::string_view setting) { return session_threads_for(setting, hardware_threads()); }

unsigned session_threads_for(std::string_view setting, unsigned n) {
  if (auto threads = explicit_threads(setting)) return *threads;
  if (lanes_off()) return 4;
  return std::min(split(n).lo, 4U);
}

unsigned session_threads_or(std::string_view setting, unsigned fallback) {
  return session_threads_or_for(setting, fallback, hardware_threads(), INGEST_BUSY.load() != 0);
}

unsigned session_threads_or_for(std::string_view setting, unsigned fallback, unsigned n, bool ingest_busy) {
  if (auto threads = explicit_threads(setting)) return *threads;
  if (lanes_off()) return fallback;
  auto s = split(n);
  return ingest_busy ? s.lo : std::min(s.m, 8U);
}

}  // namespace orvix::thread_budget
