/*
 * Keeps account of the models held in RAM and VRAM and makes room before another is loaded.
 * acquire asks decide what to do and repeats after each eviction, memory reading or wait, then
 * records the model as busy and returns a guard whose release lowers that count. A janitor thread
 * unloads what has been idle long enough. All of them share RESIDENTS under its mutex; entries are
 * removed under the lock, but their evict actions run after it is released. Admission is advisory:
 * when waiting does not help, the load goes ahead over budget with a warning.
 */
#include "model_budget.hpp"
#include "model_budget_internal.hpp"

#include <malloc.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "config.hpp"
#include "env_paths.hpp"
#include "log.hpp"
#include "runtime/worker_state.hpp"
#include "util.hpp"
#include "util/background.hpp"

namespace orvix::model_budget {

ResidentList RESIDENTS;
// Stays 0 until the search embedder is first acquired on the GPU; while it is 0, search_protected
// returns false.
std::atomic<std::uint64_t> SEARCH_EMBED_MB{0};
// Background loads now held in yield_to_search, reported by status_json. They are not part of
// admissions_waiting.
std::atomic<std::uint64_t> YIELD_WAITING{0};

namespace {

using detail::kSearchEmbedder;
using detail::kTarget;
using detail::remove_keys;
using detail::run_all;
using detail::snapshot;
using detail::whole_secs_since;
constexpr std::uint64_t kFreeVramMarginMb = 512;
constexpr auto kJanitorInterval = std::chrono::seconds(10);
constexpr auto kYieldPoll = std::chrono::seconds(2);
constexpr auto kFreeVramPoll = std::chrono::milliseconds(250);
// Five further readings 250 ms apart give the driver about 1.25 seconds to hand memory back after
// an eviction.
constexpr int kFreeVramPolls = 5;

// The time of the last interactive search, under its own lock (taken inside
// the resident lock, never the reverse).
struct LastSearch {
  std::mutex mutex;
  std::optional<Clock::time_point> at;
} LAST_SEARCH;

// A value that is not an unsigned number is treated like a missing one.
std::uint64_t setting_number(std::string_view name, std::uint64_t fallback) {
  auto value = config::setting_or_env(name);
  if (!value) return fallback;
  return util::parse_unsigned(*value).value_or(fallback);
}

bool is_llama(std::string_view key) { return key.starts_with("llama-"); }

bool on_lane() { return runtime::worker::LANE_FLAG != runtime::worker::kLaneNone; }

// The budget of a kind as admission sees it (the VRAM budget raised to 1).
std::uint64_t admission_budget(bool gpu) { return gpu ? std::max<std::uint64_t>(vram_budget(), 1) : ram_budget_mb(); }

// A template so that it serves const and mutable lists alike. The pointer is null when the key is
// absent, and holds only while the lock is kept and the list is unchanged.
template <typename List>
auto find(List& list, std::string_view key) -> decltype(&list.front()) {
  auto it = std::find_if(list.begin(), list.end(), [&](const Resident& r) { return r.key == key; });
  return it == list.end() ? nullptr : &*it;
}

// Lower numbers are evicted first: in-process models, then llama servers, then the search
// embedder. The embedder is tested first so that its rank does not depend on its prefix.
int eviction_priority(std::string_view key) {
  if (key == kSearchEmbedder) return 2;
  return is_llama(key) ? 1 : 0;
}

// Whether a pipeline task was running at the last janitor pass.
std::atomic<bool> TASKS_AT_LAST_PASS{false};

// An in-process model that only the analysis loads (not a llama-server role,
// not pinned, not the vector index's copy that searches read): given back as
// soon as the analysis has ended, rather than after its idle time-out.
bool analysis_model(const Resident& r) {
  return !is_llama(r.key) && r.idle_secs != kPinned && !r.key.starts_with("vector-index ");
}

// Hands the heap memory that is free back to the system. The allocator keeps
// what a thread frees for that thread's later use, so what an unloaded model's
// sessions or a finished analysis held would otherwise stay resident while the
// engine idles.
void give_back_free_heap(std::string_view why) {
#if defined(__GLIBC__)
  const bool released = ::malloc_trim(0) != 0;
  log::debug(kTarget, "model budget: free heap given back after {} (released={})", why, released);
#else
  (void)why;
#endif
}

void start_janitor_thread() {
  util::background::start("model-budget-janitor", [](const std::stop_token& stop) {
    while (util::background::wait_for(stop, kJanitorInterval)) janitor_pass();
  });
}

// The outcome of one admission pass.
struct Pass {
  // admit is the default, so an empty Pass in decide means go ahead. The list of keys is filled
  // only for evict.
  enum class Kind { admit, check_free_vram, evict, wait } kind = Kind::admit;
  std::vector<std::string> evict;
};

// unknown means not read since the residents last changed; it makes decide ask for a reading
// instead of guessing.
enum class FreeVram { unknown, enough, short_ };

struct Request {
  bool gpu;
  // Refers to acquire's own parameter, which therefore must not be moved from before the admission
  // loop ends.
  const std::string& key;
  std::uint64_t mb;
  std::uint64_t budget;
  bool search_protected;
  bool unfixed;
  bool spare_search;
};

// Changes nothing itself; the caller holds the lock and carries out the result, then asks again
// because the list may have changed meanwhile. The order of the tests matters: a plain fit comes
// first, then measured free memory, then evictions, and only then waiting or going over budget.
Pass decide(const Request& req, const std::vector<Resident>& list, FreeVram free_state) {
  std::uint64_t others = 0, pinned = 0;
  bool blocked = false, requested_present = false, embedder_present = false;
  std::vector<std::string> movable;  // same kind, another key, not pinned
  for (const auto& r : list) {
    // RAM and VRAM are separate budgets, so residents of the other kind do not count.
    if (r.gpu != req.gpu) continue;
    // The requested model's old size is left out because the new size replaces it; counting both
    // would charge it twice.
    if (r.key == req.key) {
      requested_present = true;
      continue;
    }
    if (r.key == kSearchEmbedder) embedder_present = true;
    others += r.mb;
    // A pinned model takes up budget but cannot be moved, and being busy it does not block, since
    // waiting for it would gain nothing.
    if (r.idle_secs == kPinned) {
      pinned += r.mb;
      continue;
    }
    if (r.busy > 0) blocked = true;
    movable.push_back(r.key);
  }
  if (others + req.mb <= req.budget) return {};
  // With no explicit VRAM budget the computed one is only an estimate, so real free memory may
  // overrule it. That holds only while no unpinned resident is busy and the request alone is
  // within the budget.
  if (!blocked && req.mb <= req.budget && req.unfixed) {
    if (free_state == FreeVram::unknown) return {Pass::Kind::check_free_vram, {}};
    if (free_state == FreeVram::enough) return {};
  }
  auto plan = plan_evictions(snapshot(list, req.gpu), req.key, req.mb, req.budget, req.search_protected);
  // The plan may free too little when some residents are busy. It is carried out anyway, and the
  // next pass decides about the rest.
  if (!plan.empty()) return {Pass::Kind::evict, std::move(plan)};
  // Only pinned models remain, or the request is larger than the whole budget. Waiting cannot cure
  // either, so a 4000 MB request under a 3000 MB budget is admitted once the idle models are gone.
  if (others <= pinned || req.mb > req.budget) return {};
  if (!req.gpu) return {Pass::Kind::wait, {}};
  // An entry for this model already exists on the GPU, so it is let in rather than made to wait
  // for others.
  if (requested_present) return {};
  if (blocked) return {Pass::Kind::wait, {}};
  if (req.spare_search && req.search_protected && embedder_present) return {};
  // Nothing unpinned is busy, yet the plan was empty, for instance because the search embedder was
  // spared. Everything movable now goes, the embedder included, so the loop still makes progress.
  return {Pass::Kind::evict, std::move(movable)};
}

// Reads free VRAM with the lock released; after an eviction a short reading
// is read again a few times, since the driver frees memory with a delay.
FreeVram read_free_vram(std::uint64_t need, bool evicted) {
  auto reading = free_vram_mb();
  // When free memory cannot be read it counts as short, which leads to evictions rather than to a
  // load that may not fit.
  if (!reading) return FreeVram::short_;
  if (*reading >= need) return FreeVram::enough;
  if (!evicted) return FreeVram::short_;
  for (int i = 0; i < kFreeVramPolls; ++i) {
    std::this_thread::sleep_for(kFreeVramPoll);
    reading = free_vram_mb();
    if (!reading) return FreeVram::short_;
    if (*reading >= need) return FreeVram::enough;
  }
  return FreeVram::short_;
}

// Sleeps on the calling thread, so it must be called without the resident lock. The longest wait
// is read again on each round, so a changed setting takes effect during the wait. When it runs
// out, the load goes on to ordinary admission.
void yield_to_search(const std::string& key, std::uint64_t mb) {
  log::info(kTarget, "model budget: background load waits for the search session to end key={} mb={}", key, mb);
  YIELD_WAITING.fetch_add(1);
  auto began = Clock::now();
  for (;;) {
    if (whole_secs_since(began, Clock::now()) >= setting_number("ORVIX_SEARCH_YIELD_MAX_S", 1800)) break;
    if (gpu_room_ok(key, mb)) break;
    std::this_thread::sleep_for(kYieldPoll);
  }
  YIELD_WAITING.fetch_sub(1);
  log::info(kTarget, "model budget: background load resumes key={} waited_s={}", key,
            whole_secs_since(began, Clock::now()));
}

}  // namespace

UseGuard& UseGuard::operator=(UseGuard&& other) noexcept {
  if (this != &other) {
    // The use held so far is given back before the other is taken over. The source is left
    // inactive, so each use is released once.
    release();
    key_ = std::move(other.key_);
    active_ = std::exchange(other.active_, false);
  }
  return *this;
}

void UseGuard::release() {
  // A second call does nothing. The entry may already be gone through eviction or unregister,
  // which is fine. last_use is set here so that idle time runs from the end of the use, and the
  // notice wakes loads waiting in acquire.
  if (!std::exchange(active_, false)) return;
  {
    std::lock_guard lock(RESIDENTS.mutex);
    if (auto* r = find(RESIDENTS.list, key_)) {
      if (r->busy > 0) --r->busy;
      r->last_use = Clock::now();
    }
  }
  RESIDENTS.changed.notify_all();
}

// Records the model and loads nothing; the entry counts as busy from here until the guard is
// released. It may block, first in yield_to_search and then for room.
UseGuard acquire(bool gpu, std::string key, std::uint64_t mb, std::uint64_t idle_secs, EvictAction evict,
                 bool spare_search) {
  start_janitor();
  const std::uint64_t budget = admission_budget(gpu);
  // Has to come before search_protected is called below, which reads this value.
  if (gpu && key == kSearchEmbedder) SEARCH_EMBED_MB.store(mb);
  // Only background loads of llama servers other than the search embedder step aside here. It
  // happens before the lock is taken because the wait can be long.
  if (gpu && is_llama(key) && key != kSearchEmbedder && on_lane() && !gpu_room_ok(key, mb)) yield_to_search(key, mb);

  // Without a VRAM budget there is no GPU to ask for free memory.
  const bool unfixed = gpu && is_llama(key) && !vram_budget_mb() && vram_budget() > 0;
  const Request req{gpu, key, mb, budget, gpu && search_protected(), unfixed, spare_search};
  // Background work can wait two minutes by default, an interactive call only five seconds. The
  // deadline is set after any yielding, so that time is not charged to it.
  const auto wait = std::chrono::seconds(on_lane() ? setting_number("ORVIX_BUDGET_WAIT_S", 120)
                                                   : setting_number("ORVIX_BUDGET_WAIT_INTERACTIVE_S", 5));
  const auto deadline = Clock::now() + wait;

  std::unique_lock lock(RESIDENTS.mutex);
  FreeVram free_state = FreeVram::unknown;
  bool evicted = false;
  for (;;) {
    Pass pass = decide(req, RESIDENTS.list, free_state);
    if (pass.kind == Pass::Kind::admit) break;
    if (pass.kind == Pass::Kind::check_free_vram) {
      // A model already listed needs only the margin, a new one its size as well: 4000 MB asks for
      // 4512 MB free.
      std::uint64_t need = find(RESIDENTS.list, key) != nullptr ? kFreeVramMarginMb : mb + kFreeVramMarginMb;
      lock.unlock();
      free_state = read_free_vram(need, evicted);
      lock.lock();
      continue;
    }
    if (pass.kind == Pass::Kind::evict) {
      auto actions = remove_keys(RESIDENTS.list, pass.evict, [&](const Resident& r) {
        log::info(kTarget, "model budget: evict evicted={} mb={} for_key={} budget={} vram={}", r.key, r.mb, key,
                  budget, gpu);
      });
      // Entries are already off the list, so no other thread can pick them again. The actions run
      // unlocked because they may be slow, and one that called unregister would otherwise
      // deadlock.
      lock.unlock();
      run_all(actions);
      lock.lock();
      evicted = true;
      // The earlier reading no longer holds. With evicted set, the next one is repeated while the
      // driver catches up.
      free_state = FreeVram::unknown;
      continue;
    }
    if (Clock::now() < deadline) {
      ++RESIDENTS.waiting;
      // A release or unregister wakes this early. After any wake-up, spurious or timed out, decide
      // runs once more before the load goes over budget.
      RESIDENTS.changed.wait_until(lock, deadline);
      --RESIDENTS.waiting;
      free_state = FreeVram::unknown;
      continue;
    }
    std::uint64_t others = 0;
    for (const auto& r : RESIDENTS.list) {
      if (r.gpu == gpu && r.key != key) others += r.mb;
    }
    log::warn(kTarget, "model budget exceeded (busy residents) key={} mb={} others={} budget={}", key, mb, others,
              budget);
    break;
  }

  const auto now = Clock::now();
  // For a model already listed the size and idle time are refreshed, but the evict action passed
  // in is dropped and the first one stays in force.
  if (auto* r = find(RESIDENTS.list, key)) {
    ++r->busy;
    r->mb = mb;
    r->gpu = gpu;
    r->idle_secs = idle_secs;
    r->last_use = now;
  } else {
    RESIDENTS.list.push_back({now, key, std::move(evict), mb, 1, idle_secs, gpu});
  }
  return UseGuard(std::move(key));
}

// Answers for this moment only: nothing is reserved or evicted, and idle models count in full
// although acquire could remove them.
bool fits(bool gpu, std::string_view key, std::uint64_t mb) {
  const std::uint64_t budget = admission_budget(gpu);
  std::lock_guard lock(RESIDENTS.mutex);
  std::uint64_t others = 0;
  for (const auto& r : RESIDENTS.list) {
    if (r.gpu == gpu && r.key != key) others += r.mb;
  }
  return budget >= mb + others;
}

std::uint64_t admissions_waiting() {
  std::lock_guard lock(RESIDENTS.mutex);
  return RESIDENTS.waiting;
}

bool is_resident(std::string_view key) {
  std::lock_guard lock(RESIDENTS.mutex);
  return find(RESIDENTS.list, key) != nullptr;
}

bool recently_used(std::string_view key, std::uint64_t secs) {
  std::lock_guard lock(RESIDENTS.mutex);
  auto* r = find(RESIDENTS.list, key);
  // A busy model counts as used whatever its last time. With secs at 0, only a busy one passes.
  return r != nullptr && (r->busy > 0 || whole_secs_since(r->last_use, Clock::now()) < secs);
}

// The evict action is discarded without being run. Guards still held for the key stay harmless,
// since release looks the entry up again.
void unregister(std::string_view key) {
  {
    std::lock_guard lock(RESIDENTS.mutex);
    std::erase_if(RESIDENTS.list, [&](const Resident& r) { return r.key == key; });
  }
  RESIDENTS.changed.notify_all();
}

// Makes room in RAM for a use that is not recorded as a resident. It does not wait or report, and
// busy models stay, so the space may still fall short.
void make_room(std::string_view label, std::uint64_t mb) {
  const std::uint64_t budget = ram_budget_mb();
  std::vector<EvictAction> actions;
  {
    std::lock_guard lock(RESIDENTS.mutex);
    // A requested key no resident has: every RAM resident counts as another.
    auto plan = plan_evictions(snapshot(RESIDENTS.list, false), std::string_view{}, mb, budget, false);
    actions = remove_keys(RESIDENTS.list, plan, [&](const Resident& r) {
      log::info(kTarget, "model budget: evict for transient evicted={} mb={} for_key={} budget={}", r.key, r.mb, label,
                budget);
    });
  }
  run_all(actions);
}

// Works on a copy and removes nothing. With a budget of 7000, a request of 3000 and idle, unspared
// models of 2500 and 3000, the total is 8500; dropping the first in order leaves 6000, and the
// loop stops there.
std::vector<std::string> plan_evictions(const std::vector<Entry>& entries, std::string_view key, std::uint64_t mb,
                                        std::uint64_t budget, bool search_protected) {
  const auto now = Clock::now();
  std::uint64_t others = 0;
  std::vector<const Entry*> candidates;
  for (const auto& e : entries) {
    if (e.key == key) continue;
    others += e.mb;
    if (e.busy == 0 && !detail::spared_embedder(e, budget, search_protected, now)) candidates.push_back(&e);
  }
  // Rank outweighs age: an in-process model used a second ago goes before a llama server idle for
  // an hour. Within a rank, the longest unused goes first.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Entry* a, const Entry* b) {
    int pa = eviction_priority(a->key), pb = eviction_priority(b->key);
    if (pa != pb) return pa < pb;
    return a->last_use < b->last_use;
  });
  std::vector<std::string> plan;
  for (const Entry* e : candidates) {
    if (others + mb <= budget) break;
    plan.push_back(e->key);
    others -= e->mb;
  }
  return plan;
}

// Estimates a model's memory from its file sizes; a file that cannot be read adds nothing. The sum
// is rounded down once, so two files of 600 KiB count as 1 MB, not 0.
std::uint64_t files_mb(const std::vector<std::string>& paths, std::uint64_t base) {
  std::uint64_t bytes = 0;
  for (const auto& path : paths) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (!ec) bytes += static_cast<std::uint64_t>(size);
  }
  return base + bytes / (1024 * 1024);
}

std::uint64_t ram_budget_mb() {
  // Any valid number wins over the tier, 0 included; text that is not a number falls through to
  // the tier's default.
  if (auto value = config::setting_or_env("ORVIX_MODEL_BUDGET_MB")) {
    if (auto n = util::parse_unsigned(*value)) return *n;
  }
  auto tier = env_paths::tier();
  if (tier == "pro") return 16000;
  if (tier == "standard") return 7000;
  return 3000;
}

// The setting's name is built from the class: vector-index gives ORVIX_VECTOR_INDEX_IDLE_UNLOAD_S.
// Only ASCII letters are raised.
std::uint64_t idle_timeout_secs(std::string_view model_class) {
  std::string name = "ORVIX_";
  for (char c : model_class) name += c == '-' ? '_' : static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  name += "_IDLE_UNLOAD_S";
  if (auto value = config::setting_or_env(name)) {
    if (auto n = util::parse_unsigned(*value)) return *n;
  }
  bool asr = model_class == "asr";
  if (env_paths::tier() == "lite") return asr ? 60 : 120;
  return asr ? 300 : 900;
}

void touch_search() {
  std::lock_guard lock(LAST_SEARCH.mutex);
  LAST_SEARCH.at = Clock::now();
}

bool search_protected() {
  if (SEARCH_EMBED_MB.load() == 0) return false;
  std::optional<Clock::time_point> at;
  {
    std::lock_guard lock(LAST_SEARCH.mutex);
    at = LAST_SEARCH.at;
  }
  if (!at) return false;
  // The comparison is strict, so a setting of 0 turns the protection off.
  return whole_secs_since(*at, Clock::now()) < setting_number("ORVIX_SEARCH_PROTECT_S", 300);
}

nlohmann::json status_json() {
  // Settings and protection are read before the lock, so admissions are not held up by them.
  const std::uint64_t ram = ram_budget_mb();
  const std::uint64_t vram = vram_budget();
  const bool protect = search_protected();
  std::lock_guard lock(RESIDENTS.mutex);
  const auto now = Clock::now();
  std::uint64_t resident_mb = 0, resident_vram_mb = 0;
  auto residents = nlohmann::json::array();
  for (const auto& r : RESIDENTS.list) {
    (r.gpu ? resident_vram_mb : resident_mb) += r.mb;
    residents.push_back(
        {{"key", r.key}, {"mb", r.mb}, {"vram", r.gpu}, {"busy", r.busy}, {"idleS", whole_secs_since(r.last_use, now)}});
  }
  return {{"budgetMB", ram},
          {"vramBudgetMB", vram},
          {"residentMB", resident_mb},
          {"residentVramMB", resident_vram_mb},
          {"searchProtect", protect},
          {"searchYieldWaiting", YIELD_WAITING.load()},
          {"residents", std::move(residents)}};
}

void start_janitor() {
  static std::once_flag once;
  // The exception is swallowed inside the call, so a failed start counts as done and is not tried
  // again.
  std::call_once(once, [] {
    try {
      start_janitor_thread();
    } catch (...) {
      // Without the thread nothing is unloaded for idleness; admission still works.
    }
  });
}

void janitor_pass() {
  std::vector<EvictAction> actions;
  bool drained = false;
  {
    std::lock_guard lock(RESIDENTS.mutex);
    const auto now = Clock::now();
    const bool tasks_running = runtime::worker::RUNNING_TASKS.load() > 0;
    // True for one pass only: the exchange stores the present state and returns the former one.
    // Tasks seen on one pass and gone on the next set it; a task that begins and ends between two
    // passes goes unseen.
    drained = TASKS_AT_LAST_PASS.exchange(tasks_running) && !tasks_running;
    std::erase_if(RESIDENTS.list, [&](Resident& r) {
      bool idle = r.busy == 0 && (whole_secs_since(r.last_use, now) >= r.idle_secs ||
                                  (drained && analysis_model(r)));
      // Llama servers stay while any pipeline task runs, even past their idle time, since a later
      // step may need them again.
      if (!idle || (is_llama(r.key) && tasks_running)) return false;
      log::info(kTarget, "model budget: idle unload key={} mb={}", r.key, r.mb);
      // Moved out only for an entry that is about to be erased, so no remaining resident loses its
      // action.
      actions.push_back(std::move(r.evict));
      return true;
    });
  }
  run_all(actions);
  // The heap is trimmed after the actions, because only then has the models' memory been freed.
  if (!actions.empty()) {
    give_back_free_heap("idle unload");
  } else if (drained) {
    give_back_free_heap("the analysis ended");
  }
}

}  // namespace orvix::model_budget
