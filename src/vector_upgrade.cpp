// The "embed-upgrade" thread: every 8 s (ORVIX_EMBED_UPGRADE_INTERVAL_MS),
// when the engine is idle, the store is moved to the current embedding-role
// model a batch at a time.
#include <mutex>

#include "config.hpp"
#include "db/open.hpp"
#include "env_paths.hpp"
#include "error.hpp"
#include "log.hpp"
#include "model_budget.hpp"
#include "runtime/worker_state.hpp"
#include "util.hpp"
#include "util/background.hpp"
#include "vector.hpp"

namespace orvix::vector {
namespace {

namespace ls = providers::llama_server;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kUpgradeLogTarget = "orvix_engine::vector";
constexpr auto kRoundInterval = std::chrono::seconds(8);
// Chat or rerank use can hold the upgrade back for this long, after which it runs in spite of
// them.
constexpr auto kBusyPostponement = std::chrono::seconds(120);
constexpr std::uint64_t kInUseSecs = 30;

bool in_use(std::string_view resident) { return model_budget::recently_used(resident, kInUseSecs); }

bool tasks_waiting(db::Connection& library) {
  return library.query_int64("SELECT COUNT(1) FROM tasks WHERE status IN ('running', 'queued')") != 0;
}

// The embedding model would have to push a chat model in use out of memory.
bool embed_crowds_chat(const std::string& data_dir) {
  // A placement of none counts as not fitting. Even then the round is blocked only if the chat
  // model was used within kInUseSecs.
  const auto need = ls::embed_vram_need(data_dir);
  const bool fits =
      need.placement != ls::Placement::none && model_budget::fits(need.placement == ls::Placement::gpu, "llama-embed", need.mb);
  return !fits && in_use("llama-chat");
}

std::once_flag UPGRADER_STARTED;

}  // namespace

// Makes one attempt: the conditions are checked first, then one call of upgrade_embeddings does
// the work. The state carries the waiting time and the first-round mark from one attempt to the
// next.
RoundOutcome upgrade_round(const std::string& data_dir, UpgradeState& state, Clock::time_point now) {
  if (env_paths::setting_is_off("ORVIX_EMBED_UPGRADE") || !runtime::worker::background_allowed() ||
      env_paths::setting_is_off("ORVIX_EMBED") || !ls::find_llama_server(data_dir) || !ls::embed_model(data_dir))
    return RoundOutcome::skipped;
  // Declared outside the try block because the connection that checks the tasks is used again for
  // the upgrade.
  std::optional<db::Connection> library;
  try {
    library.emplace(db::open(util::join_path(data_dir, "library.db")));
    if (tasks_waiting(*library)) return RoundOutcome::skipped;
  } catch (const std::exception&) {
    return RoundOutcome::skipped;
  }
  if (embed_crowds_chat(data_dir)) return RoundOutcome::skipped;
  if (in_use("llama-chat") || in_use("llama-rerank")) {
    // The wait counts from the first busy round: busy at 0 s, a round at 112 s is postponed and
    // one at 120 s goes ahead. Only an idle round clears the mark, so once the wait is over, later
    // batches follow without a new one.
    if (!state.busy_since) state.busy_since = now;
    if (now - *state.busy_since < kBusyPostponement) return RoundOutcome::postponed;
  }
  std::uint64_t upgraded = 0;
  try {
    upgraded = upgrade_embeddings(*library, data_dir, !state.first_round_done);
  } catch (const std::exception&) {
    log::warn(kUpgradeLogTarget, "embedding upgrade: {}", current_error().chained());
    return RoundOutcome::failed;
  }
  // Reached only when the upgrade did not throw, so a failed first round is repeated as a first
  // round.
  state.first_round_done = true;
  if (upgraded > 0) {
    log::info(kUpgradeLogTarget, "embedding upgrade: {} item(s) re-embedded", upgraded);
    return RoundOutcome::upgraded;
  }
  state.busy_since.reset();
  return RoundOutcome::idle;
}

void spawn_embedding_upgrader(const std::string& data_dir) {
  // A failed start is caught inside the call, so it uses up the flag and later calls do not try
  // again. The first caller's directory is the one served.
  std::call_once(UPGRADER_STARTED, [&] {
    try {
      // The directory is copied because the thread outlives this call. The state belongs to the
      // thread alone and needs no lock.
      util::background::start("embed-upgrade", [dir = data_dir](const std::stop_token& stop) {
        UpgradeState state;
        const auto interval = env_paths::setting_ms("ORVIX_EMBED_UPGRADE_INTERVAL_MS", kRoundInterval);
        while (util::background::wait_for(stop, interval)) {
          // Keeps the thread running when something outside upgrade_round's own try blocks throws,
          // such as the memory check.
          try {
            upgrade_round(dir, state, Clock::now());
          } catch (const std::exception&) {
            log::warn(kUpgradeLogTarget, "embedding upgrade: {}", current_error().chained());
          }
        }
      });
    } catch (const std::exception&) {
      // Without the thread the store is still filled by the pipeline.
    }
  });
}

}  // namespace orvix::vector
