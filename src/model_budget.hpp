// The model memory budget: every on-device model is admitted into a RAM or a
// VRAM account before it is loaded or used, idle models are evicted by a
// fixed priority order when room is short, busy ones are waited for a bounded
// time, and a janitor thread unloads models idle past their time-out. The
// budget loads and unloads nothing itself: each model hands over an evict
// action that the budget runs (never under its own lock) when it drops it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace orvix::model_budget {

using Clock = std::chrono::steady_clock;
using EvictAction = std::function<void()>;

// An idle time-out that never expires: the resident is only removed by
// eviction or unregistration.
inline constexpr std::uint64_t kPinned = std::numeric_limits<std::uint64_t>::max();

struct Resident {
  Clock::time_point last_use;
  std::string key;
  EvictAction evict;  // kept from the first admission
  std::uint64_t mb = 0;
  std::uint64_t busy = 0;
  std::uint64_t idle_secs = 0;
  bool gpu = false;
};

struct ResidentList {
  std::mutex mutex;
  std::condition_variable changed;  // admissions blocked on busy residents wait here
  std::vector<Resident> list;       // admission order, keys unique
  std::uint64_t waiting = 0;        // admissions asleep on `changed`
};
extern ResidentList RESIDENTS;

// The VRAM size the search embedder ("llama-embed") was last admitted with on the GPU.
extern std::atomic<std::uint64_t> SEARCH_EMBED_MB;
// Background GPU loads currently yielding to search protection.
extern std::atomic<std::uint64_t> YIELD_WAITING;

// One admission in use; dropping it releases that use.
class UseGuard {
 public:
  explicit UseGuard(std::string key) : key_(std::move(key)) {}
  UseGuard(UseGuard&& other) noexcept : key_(std::move(other.key_)), active_(std::exchange(other.active_, false)) {}
  UseGuard& operator=(UseGuard&& other) noexcept;
  UseGuard(const UseGuard&) = delete;
  UseGuard& operator=(const UseGuard&) = delete;
  ~UseGuard() { release(); }
  const std::string& key() const { return key_; }

 private:
  void release();
  std::string key_;
  bool active_ = true;
};

// A resident as the eviction planner sees it.
struct Entry {
  std::string key;
  std::uint64_t mb = 0;
  std::uint64_t busy = 0;
  Clock::time_point last_use;
};

// Admits a model, evicting idle ones or waiting (120 s on a pipeline lane,
// 5 s on other threads) when it does not fit; in the end admits it over
// budget. Never fails. Starts the janitor on its first call.
UseGuard acquire(bool gpu, std::string key, std::uint64_t mb, std::uint64_t idle_secs, EvictAction evict,
                 bool spare_search);

bool fits(bool gpu, std::string_view key, std::uint64_t mb);
// Admissions asleep until a busy resident is released.
std::uint64_t admissions_waiting();
bool is_resident(std::string_view key);
// Resident and busy, or used less than `secs` whole seconds ago.
bool recently_used(std::string_view key, std::uint64_t secs);
// Removes the key without running its evict action (its model is gone already).
void unregister(std::string_view key);
// Frees RAM for a transient job the budget does not track.
void make_room(std::string_view label, std::uint64_t mb);

// The keys to evict so that `mb` fits `budget` beside the other entries:
// idle entries only, in-process models oldest first, then llama-server roles,
// the search embedder last (and never while search is protected or while it
// is recent and small). May leave the request over budget.
std::vector<std::string> plan_evictions(const std::vector<Entry>& entries, std::string_view key, std::uint64_t mb,
                                        std::uint64_t budget, bool search_protected);

std::uint64_t ram_budget_mb();
// `base` plus the summed sizes of the listed files, in whole MiB rounded down;
// a file that cannot be read counts 0.
std::uint64_t files_mb(const std::vector<std::string>& paths, std::uint64_t base);
std::uint64_t idle_timeout_secs(std::string_view model_class);

void touch_search();
bool search_protected();

// {"budgetMB", "residentMB", "residentVramMB", "residents", "searchProtect",
//  "searchYieldWaiting", "vramBudgetMB"}
nlohmann::json status_json();

void start_janitor();
// One janitor pass: unloads the residents idle past their time-out (llama-server
// roles only while no pipeline task runs) and runs their evict actions. The
// first pass that finds no pipeline task running after one was also unloads
// the idle in-process models only analysis uses (not pinned, not a
// llama-server role, not a vector index's copy). After an unload, and at that
// pass, the heap memory left free is handed back to the system.
void janitor_pass();

// ---- GPU memory ---------------------------------------------------------------

// ORVIX_VRAM_BUDGET_MB when it is an unsigned decimal.
std::optional<std::uint64_t> vram_budget_mb();
// The VRAM budget in force: the setting, else total VRAM less 1500 MB with a
// display attached or 500 MB without (never below 0); 0 means no budget.
std::uint64_t vram_budget();

std::optional<std::uint64_t> free_vram_mb();
// The largest per-process figure of `pid` in a compute-apps report.
std::optional<std::uint64_t> parse_process_vram(std::string_view report, std::uint32_t pid);
// The same fold over the lines of `rest`, starting from `found`.
std::uint64_t max_process_vram(std::string_view rest, std::uint32_t pid, std::uint64_t found);
std::optional<std::uint64_t> process_vram_mb(std::uint32_t pid);

std::uint64_t measured_vram_mb(std::string_view key, std::uint64_t estimate);
void record_measured_vram(std::string_view key, std::uint64_t mb);
// The measuring loop: polls the child's GPU memory every `interval` until the
// window ends or the child has been missing from three readings in a row
// after it was seen, or a stop is requested, recording each rise; answers the
// figures it recorded.
std::vector<std::uint64_t> measure_vram(const std::string& key, std::uint32_t pid, std::uint64_t window_secs,
                                        std::chrono::milliseconds interval, const std::stop_token& stop = {});
// Samples the GPU memory of a started child on a thread "vram-<key>" until the
// window ends or the child has been missing from three readings in a row.
void track_vram_pid(std::string key, std::uint32_t pid, std::uint64_t window_secs);
// The same with another sampling interval (1 s above).
void track_vram_pid_every(std::string key, std::uint32_t pid, std::uint64_t window_secs,
                          std::chrono::milliseconds interval);

// Whether a GPU job of `mb` fits beside what cannot move and the protected
// search embedder.
bool gpu_room_ok(std::string_view key, std::uint64_t mb);
bool gpu_allowed(std::string_view label, std::uint64_t mb);
// Clears VRAM for a short GPU job and admits it as a reservation with idle
// time-out 0; none without a VRAM budget.
std::optional<UseGuard> plan_vram_room(std::string key, std::uint64_t mb);

void note_cpu_session();
// Whether these ONNX sessions run (or would run) on a device other than the CPU.
bool note_session_device(const std::vector<std::string>& names);

// Empties the resident list and the measured figures; for tests only.
void reset_for_tests();

}  // namespace orvix::model_budget
