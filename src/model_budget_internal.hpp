// Helpers shared by the two halves of the model budget (admission, GPU memory).
#pragma once

#include <algorithm>
#include <string_view>
#include <vector>

#include "model_budget.hpp"

namespace orvix::model_budget::detail {

inline constexpr std::string_view kTarget = "orvix_engine::model_budget";
inline constexpr std::string_view kSearchEmbedder = "llama-embed";
inline constexpr std::uint64_t kRecentEmbedSecs = 120;

inline std::uint64_t whole_secs_since(Clock::time_point then, Clock::time_point now) {
  if (now <= then) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - then).count());
}

// The search embedder stays out of eviction plans while search is protected,
// and while it is recent and takes at most 60 % of the budget.
inline bool spared_embedder(const Entry& e, std::uint64_t budget, bool search_protected, Clock::time_point now) {
  if (e.key != kSearchEmbedder) return false;
  if (search_protected) return true;
  bool large = e.mb * 10 > budget * 6;
  return !large && whole_secs_since(e.last_use, now) < kRecentEmbedSecs;
}

inline std::vector<Entry> snapshot(const std::vector<Resident>& list, bool gpu) {
  std::vector<Entry> out;
  for (const auto& r : list) {
    if (r.gpu == gpu) out.push_back({r.key, r.mb, r.busy, r.last_use});
  }
  return out;
}

// Removes the residents named in `keys`, calling `log_one` for each, and hands
// back their evict actions in list order (to be run with the lock released).
template <typename LogFn>
std::vector<EvictAction> remove_keys(std::vector<Resident>& list, const std::vector<std::string>& keys, LogFn log_one) {
  std::vector<EvictAction> actions;
  auto planned = [&](const Resident& r) { return std::find(keys.begin(), keys.end(), r.key) != keys.end(); };
  for (const auto& r : list) {
    if (!planned(r)) continue;
    log_one(r);
    actions.push_back(r.evict);
  }
  std::erase_if(list, planned);
  return actions;
}

inline void run_all(std::vector<EvictAction>& actions) {
  for (auto& action : actions) {
    if (action) action();
  }
}

}  // namespace orvix::model_budget::detail
