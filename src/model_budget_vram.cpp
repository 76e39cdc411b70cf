// GPU memory for the model budget: the VRAM budget, nvidia-smi readings of
// free and per-process memory, measured peaks of model servers, the room test
// that keeps the search embedder loaded, and room for short GPU jobs. Without
// a VRAM budget none of it runs nvidia-smi.
#include <algorithm>

#include "asr_onnx/runtime.hpp"
#include "config.hpp"
#include "gpu_probe.hpp"
#include "log.hpp"
#include "model_budget.hpp"
#include "model_budget_internal.hpp"
#include "util.hpp"
#include "util/background.hpp"

namespace orvix::model_budget {
namespace {

using detail::kTarget;
// Headroom in MB added to a job's size wherever it is compared with a free-memory reading, so a
// job is not planned down to the last free megabyte.
constexpr std::uint64_t kTransientMarginMb = 256;
// Misses count only once the child has been seen, because a model server holds no GPU memory yet
// while it starts up.
constexpr int kMissesAfterSeen = 3;

// Highest reading for each key, with its own lock. record_measured_vram releases this lock before
// it takes RESIDENTS.mutex; keep the two from nesting, so that no lock order has to be observed
// between them.
struct MeasuredTable {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::uint64_t>> peaks;
} MEASURED_VRAM;

std::optional<std::uint64_t> parse_trimmed(std::string_view text) { return util::parse_unsigned(util::trim(text)); }

// (pid, MB) of one report line, when both parse.
std::optional<std::pair<std::uint32_t, std::uint64_t>> parse_app_line(std::string_view line) {
  // The second figure ends at the next comma, so further columns are ignored: "1234, 812, x" gives
  // (1234, 812). A line without a comma or with a non-numeric figure gives none and is skipped by
  // the callers.
  auto comma = line.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  auto pid = parse_trimmed(line.substr(0, comma));
  auto rest = line.substr(comma + 1);
  auto mb = parse_trimmed(rest.substr(0, rest.find(',')));
  // The range check comes before the narrowing cast; without it 4294967297 would turn into pid 1
  // and match another process.
  if (!pid || *pid > UINT32_MAX || !mb) return std::nullopt;
  return std::pair{static_cast<std::uint32_t>(*pid), *mb};
}

// Splits off the next line of `text` (without "\n" and a trailing "\r").
std::string_view next_line(std::string_view& text) {
  auto end = text.find('\n');
  auto line = gpu_probe::first_line(text);
  // A last line without "\n" empties the view. Each call on non-empty text therefore shortens it,
  // which is what ends the callers' loops.
  text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  return line;
}

}  // namespace

std::optional<std::uint64_t> vram_budget_mb() {
  auto value = config::setting_or_env("ORVIX_VRAM_BUDGET_MB");
  if (!value) return std::nullopt;
  return util::parse_unsigned(*value);
}

std::uint64_t vram_budget() {
  // A setting of 0 also counts as set: it is returned as it stands and turns the VRAM budget off
  // without probing the GPU.
  if (auto set = vram_budget_mb()) return *set;
  auto [total, display] = gpu_probe::total_vram_probe();
  std::uint64_t reserve = display ? 1500 : 500;
  // The comparison keeps the unsigned subtraction from wrapping. With a display, 8192 MB gives
  // 6692, while 1024 MB gives 0 and so no budget.
  return total > reserve ? total - reserve : 0;
}

std::optional<std::uint64_t> free_vram_mb() {
  auto out = gpu_probe::run_nvidia_smi({"--query-gpu=memory.free", "--format=csv,noheader,nounits"});
  if (!out) return std::nullopt;
  // nvidia-smi prints one line per GPU; the figure is the first one's.
  return parse_trimmed(gpu_probe::first_line(*out));
}

std::uint64_t max_process_vram(std::string_view rest, std::uint32_t pid, std::uint64_t found) {
  while (!rest.empty()) {
    auto app = parse_app_line(next_line(rest));
    if (app && app->first == pid) found = std::max(found, app->second);
  }
  return found;
}

std::optional<std::uint64_t> parse_process_vram(std::string_view report, std::uint32_t pid) {
  // Looks for the first match, then hands the lines after it to max_process_vram. That keeps "not
  // listed" (none) apart from "listed with 0". For the lines "7, 300", "9, 50", "7, 420", pid 7
  // gives 420 and pid 8 gives none.
  while (!report.empty()) {
    auto app = parse_app_line(next_line(report));
    if (app && app->first == pid) return max_process_vram(report, pid, app->second);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> process_vram_mb(std::uint32_t pid) {
  auto out = gpu_probe::run_nvidia_smi({"--query-compute-apps=pid,used_memory", "--format=csv,noheader,nounits"});
  if (!out) return std::nullopt;
  return parse_process_vram(*out, pid);
}

std::uint64_t measured_vram_mb(std::string_view key, std::uint64_t estimate) {
  std::lock_guard lock(MEASURED_VRAM.mutex);
  for (const auto& [k, peak] : MEASURED_VRAM.peaks) {
    if (k == key) return peak;
  }
  return estimate;
}

void record_measured_vram(std::string_view key, std::uint64_t mb) {
  std::uint64_t peak = mb;
  {
    std::lock_guard lock(MEASURED_VRAM.mutex);
    auto it = std::find_if(MEASURED_VRAM.peaks.begin(), MEASURED_VRAM.peaks.end(),
                           [&](const auto& p) { return p.first == key; });
    if (it == MEASURED_VRAM.peaks.end()) {
      MEASURED_VRAM.peaks.emplace_back(std::string(key), mb);
    } else {
      // The stored peak never falls: after 3500, a reading of 3000 leaves 3500, and that is also
      // what the resident gets below.
      it->second = peak = std::max(it->second, mb);
    }
  }
  // The admitted size was an estimate; replacing it with the peak, upwards or downwards, makes
  // later room checks count what the model really took. A resident in RAM under the same key keeps
  // its size.
  std::lock_guard lock(RESIDENTS.mutex);
  for (auto& r : RESIDENTS.list) {
    if (r.key == key && r.gpu) {
      r.mb = peak;
      break;
    }
  }
}

std::vector<std::uint64_t> measure_vram(const std::string& key, std::uint32_t pid, std::uint64_t window_secs,
                                        std::chrono::milliseconds interval, const std::stop_token& stop) {
  const auto deadline = Clock::now() + std::chrono::seconds(window_secs);
  std::vector<std::uint64_t> recorded;
  std::uint64_t peak = 0;
  bool seen = false;
  int misses = 0;
  while (Clock::now() < deadline) {
    if (auto mb = process_vram_mb(pid)) {
      // This peak starts at 0 for each run, so the first non-zero reading is always recorded, even
      // below a peak the table holds from an earlier run. The returned list therefore shows this
      // run's rises, not the table's values.
      if (*mb > peak) {
        record_measured_vram(key, *mb);
        recorded.push_back(*mb);
        peak = *mb;
      }
      misses = 0;
      seen = true;
    } else if (seen && ++misses >= kMissesAfterSeen) {
      // A failed nvidia-smi run and a pid absent from the report both count as a miss, and any
      // good reading resets the count, so one or two failed polls do not end the measurement.
      break;
    }
    if (!util::background::wait_for(stop, interval)) break;
  }
  if (peak > 0) log::info(kTarget, "model budget: measured VRAM key={} pid={} peak_mb={}", key, pid, peak);
  return recorded;
}

void track_vram_pid(std::string key, std::uint32_t pid, std::uint64_t window_secs) {
  track_vram_pid_every(std::move(key), pid, window_secs, std::chrono::seconds(1));
}

void track_vram_pid_every(std::string key, std::uint32_t pid, std::uint64_t window_secs,
                          std::chrono::milliseconds interval) {
  // Without a budget the figures would serve nothing, so neither a thread nor nvidia-smi is
  // started.
  if (vram_budget() == 0) return;
  try {
    // The name is built in a statement of its own because the lambda below moves from key, and the
    // order in which call arguments are evaluated is not fixed.
    auto name = "vram-" + key;
    util::background::start(std::move(name), [key = std::move(key), pid, window_secs, interval](const std::stop_token& stop) {
      measure_vram(key, pid, window_secs, interval, stop);
    });
  } catch (...) {
    // Without the thread the estimate stays in use.
  }
}

bool gpu_room_ok(std::string_view key, std::uint64_t mb) {
  const std::uint64_t budget = vram_budget();
  // The test matters only while search is protected; otherwise the embedder may be evicted like
  // other idle models.
  if (budget == 0 || !search_protected()) return true;
  bool embed_on_gpu = false;
  std::uint64_t held = 0;
  {
    std::lock_guard lock(RESIDENTS.mutex);
    for (const auto& r : RESIDENTS.list) {
      // Sums what cannot move: busy or pinned GPU residents. Idle ones can be evicted, and the
      // job's own key is left out so that a reload is not counted twice.
      if (!r.gpu) continue;
      if (r.key == "llama-embed") {
        embed_on_gpu = true;
      } else if (r.key != key && (r.busy > 0 || r.idle_secs == kPinned)) {
        held += r.mb;
      }
    }
  }
  // The embedder's last admitted size is reserved even when it is not loaded now. With a budget of
  // 6692, 2000 held and 1500 for the embedder, a job of 3000 fits (6500) and one of 3500 does not
  // (7000).
  if (held + mb + SEARCH_EMBED_MB.load() <= budget) return true;
  // An explicit budget is binding, and with the embedder off the GPU the free memory would include
  // the room it needs. Only in the remaining case may a real reading overrule the sum.
  if (!embed_on_gpu || vram_budget_mb()) return false;
  auto free = free_vram_mb();
  return free && *free >= mb + kTransientMarginMb;
}

bool gpu_allowed(std::string_view label, std::uint64_t mb) {
  if (gpu_room_ok(label, mb)) return true;
  log::info(kTarget, "model budget: GPU job on the CPU (keeps the search model loaded) label={} mb={} budget={}", label,
            mb, vram_budget());
  return false;
}

std::optional<UseGuard> plan_vram_room(std::string key, std::uint64_t mb) {
  const std::uint64_t budget = vram_budget();
  if (budget == 0) return std::nullopt;
  // Read before the lock is taken, so other admissions do not wait for nvidia-smi. The figure thus
  // predates the evictions, which is why freed is added to it below.
  const auto free = free_vram_mb();
  std::vector<EvictAction> actions;
  {
    std::lock_guard lock(RESIDENTS.mutex);
    auto gpu_entries = detail::snapshot(RESIDENTS.list, true);
    const bool protect = search_protected();
    auto plan = plan_evictions(gpu_entries, std::string_view{}, mb, budget, protect);
    // The budget plan knows only residents, while other programs may hold VRAM too. For a job of
    // 2000 with 900 free and 600 from planned evictions, 1500 is short of 2256, so further idle
    // models are dropped, least recently used first, until the sum reaches it.
    if (free) {
      std::uint64_t freed = 0;
      std::vector<const Entry*> extra;
      const auto now = Clock::now();
      for (const auto& e : gpu_entries) {
        bool planned = std::find(plan.begin(), plan.end(), e.key) != plan.end();
        if (planned) {
          freed += e.mb;
        } else if (e.busy == 0 && !detail::spared_embedder(e, budget, protect, now)) {
          extra.push_back(&e);
        }
      }
      std::stable_sort(extra.begin(), extra.end(), [](const Entry* a, const Entry* b) { return a->last_use < b->last_use; });
      for (const Entry* e : extra) {
        if (*free + freed >= mb + kTransientMarginMb) break;
        plan.push_back(e->key);
        freed += e->mb;
      }
    }
    actions = detail::remove_keys(RESIDENTS.list, plan, [&](const Resident& r) {
      log::info(kTarget, "model budget: evict VRAM for transient evicted={} mb={} for_key={} budget={} free_mb={}", r.key,
                r.mb, key, budget, free ? std::to_string(*free) : std::string("none"));
    });
  }
  // Runs after the lock is released, since an action that came back into the budget would deadlock
  // on it, and before acquire, so the memory is given back before the job is admitted.
  detail::run_all(actions);
  return acquire(true, std::move(key), mb, 0, [] {}, true);
}

void note_cpu_session() { asr_onnx::runtime::record_session_device("transnet", "cpu"); }

bool note_session_device(const std::vector<std::string>& names) {
  if (vram_budget() == 0) return false;
  auto devices = asr_onnx::runtime::session_device_map();
  bool found = false;
  for (const auto& name : names) {
    auto it = devices.find(name);
    // Sessions without a recorded device say nothing. One known session off the CPU decides for
    // true; known sessions all on the CPU give false.
    if (it == devices.end()) continue;
    found = true;
    if (it->second != "cpu") return true;
  }
  if (found) return false;
  // With none of the sessions recorded yet, the first execution provider stands for where they
  // would run.
  auto providers = asr_onnx::runtime::execution_providers();
  return !providers.empty() && providers.front() != "cpu";
}

void reset_for_tests() {
  {
    std::lock_guard lock(MEASURED_VRAM.mutex);
    MEASURED_VRAM.peaks.clear();
  }
  {
    // The residents' evict actions are dropped without being run.
    std::lock_guard lock(RESIDENTS.mutex);
    RESIDENTS.list.clear();
  }
  SEARCH_EMBED_MB.store(0);
}

}  // namespace orvix::model_budget
