#include "lanes.hpp"

#include <algorithm>

#include "env_paths.hpp"
#include "util.hpp"

namespace orvix::lanes {

unsigned cap_threads(unsigned requested) {
  if (env_paths::setting_is_off("ORVIX_LANES")) return requested;
  // With c hardware threads, d = 3c - 1 and m = max(d / 4, 2); one lane gets
  // min((2m + 2) / 3, m - 1 - (1 when d > 15)).
  unsigned c = util::cpu_count();
  if (c == 0) c = 4;
  unsigned d = 3 * c - 1;
  unsigned m = std::max(d / 4, 2U);
  unsigned share = std::min((2 * m + 2) / 3, m - 1 - (d > 15 ? 1U : 0U));
  return std::min(std::max(requested, 1U), share);
}

}  // namespace orvix::lanes
