/*
 * Claims one task and takes it through stages, persistence and, for a finished analysis, the post
 * stages on the caller's connection, while the RPC handler steps aside once workers own the queue.
 */
#include "tasks/process_next.hpp"

#include "job_opts.hpp"
#include "runtime/worker_state.hpp"
#include "tasks.hpp"
#include "tasks/persist.hpp"
#include "tasks/post.hpp"
#include "tasks/stages.hpp"

namespace orvix::tasks {

using json = nlohmann::json;

std::optional<json> process_next(db::Connection& conn, const std::string& data_dir, const Services& services) {
  auto task = claim_next(conn);
  if (!task) return std::nullopt;
  // Declared before the options are set, so an exception in any later step clears them too.
  job_opts::Guard clear_options;
  job_opts::set(job_opts::load(conn, task->asset_id));
  job_opts::set_current_asset(task->asset_id);
  auto outcome = run_stages_inline(*task, data_dir, conn, services);
  auto stored = persist_outcome(conn, std::move(outcome));
  // A failed or missing asset carries no post work, and its reply is returned directly.
  if (stored.post) run_post_stages(conn, data_dir, *stored.post, [](std::string_view, double) {}, services);
  return std::move(stored.reply);
}

// Once the pipeline workers run, they take the queue.
json handle_process_next(rpc::Call& call) {
  if (runtime::worker::WORKERS_STARTED.load()) return json{{"deferred", true}};
  auto reply = process_next(call.conn, call.data_dir);
  return reply ? std::move(*reply) : json{{"idle", true}};
}

}  // namespace orvix::tasks
