/*
 * Runs analysis tasks on background threads, from claiming a task to its follow-up work. Pipeline
 * threads claim tasks through the shared write connection, run the stages and commit the outcome;
 * follow-up work the commit returns normally goes through POST_QUEUE to one post thread, which
 * opens its own connection for each job. RUNNING_TASKS covers a task until that follow-up work
 * ends, and ANALYSIS_DONE then lets an idle worker load the embedder ahead of the first search. A
 * stop raises STOP_REQUESTED, wakes every sleeper and joins the workers before the helpers.
 */
#include "runtime/worker.hpp"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "config.hpp"
#include "db/open.hpp"
#include "db/sqlite.hpp"
#include "db/tags_notes.hpp"
#include "deep.hpp"
#include "env_paths.hpp"
#include "error.hpp"
#include "log.hpp"
#include "model_budget.hpp"
#include "providers/llama_server.hpp"
#include "runtime/notify.hpp"
#include "summary.hpp"
#include "tasks.hpp"
#include "tasks/post.hpp"
#include "tasks/progress.hpp"
#include "tasks/stages.hpp"
#include "thread_budget.hpp"
#include "util.hpp"
#include "vector.hpp"

namespace orvix::runtime::worker {

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "orvix_engine::runtime::worker";
constexpr std::int64_t kBackfillLimit = 50;

// The post lane's queue: pushed at the back, taken from the front.
struct PostQueue {
  // Guards `jobs`; `ready` is waited on with this mutex held.
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<PostJob> jobs;
};
PostQueue POST_QUEUE;

// A thread that ends by itself (the embed pre-warm); joined once done or at
// the stop.
struct Helper {
  std::thread thread;
  // Shared, because the running thread sets it while the pool reads it, and the Helper itself is
  // moved into and within a vector.
  std::shared_ptr<std::atomic<bool>> done;
};

// The threads `start_workers` started. Every sleep of a worker waits on
// `wake`, so that a stop ends it at once.
class Threads {
 public:
  ~Threads() { stop_and_join(); }

  template <typename Body>
  void start(std::string_view failure, Body body) {
    std::lock_guard lock(mutex_);
    try {
      // Started under the lock, so a stop running at the same time either collects this thread or
      // comes before it.
      threads_.emplace_back(std::move(body));
    } catch (const std::system_error& e) {
      throw Error({std::string(failure), e.what()});
    }
  }

  // False when they run already.
  bool begin() {
    // The stop flag is cleared under the same lock that stop_and_join sets it under, and
    // `running_` stays true until the old workers are joined, so a new start can't cancel a stop
    // that is still waiting for them.
    std::lock_guard lock(mutex_);
    if (running_) return false;
    running_ = true;
    STOP_REQUESTED.store(false);
    return true;
  }

  void add_helper(Helper helper) {
    std::lock_guard lock(mutex_);
    // Finished helpers are joined here so they don't pile up. The join is short although the lock
    // is held, since a helper sets `done` as its last step and never takes this mutex.
    std::erase_if(helpers_, [](Helper& h) {
      if (!h.done->load()) return false;
      h.thread.join();
      return true;
    });
    helpers_.push_back(std::move(helper));
  }

  // Sleeps `span`; false when the workers are stopping.
  bool rest(std::chrono::milliseconds span) {
    std::unique_lock lock(mutex_);
    // wait_for returns the predicate's value, true meaning a stop, hence the negation. The flag is
    // set under `mutex_`, so a stop can't slip in between the check and the wait, and a rest begun
    // after a stop returns at once.
    return !wake_.wait_for(lock, span, [] { return STOP_REQUESTED.load(); });
  }

  // The workers first: one of them may still start a helper.
  void stop_and_join() {
    std::vector<std::thread> ending;
    {
      std::lock_guard lock(mutex_);
      if (!running_ && threads_.empty() && helpers_.empty()) return;
      STOP_REQUESTED.store(true);
      // Moved out so that the joins below run without `mutex_`: a worker takes it in rest and in
      // add_helper, and joining it with the lock held would deadlock.
      ending = std::move(threads_);
      threads_.clear();
    }
    wake_.notify_all();
    {
      // Taken so that the post lane is either waiting or sees the flag.
      std::lock_guard lock(POST_QUEUE.mutex);
    }
    POST_QUEUE.ready.notify_all();
    for (auto& thread : ending) thread.join();
    std::vector<Helper> helpers;
    {
      // Collected only now, when no worker is left to add another helper. A helper has no early
      // exit, so the stop waits for its embedding call to return.
      std::lock_guard lock(mutex_);
      helpers = std::move(helpers_);
      helpers_.clear();
      running_ = false;
    }
    for (auto& helper : helpers) helper.thread.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool running_ = false;
  std::vector<std::thread> threads_;
  std::vector<Helper> helpers_;
};

Threads& threads() {
  // Built at first use. Its destructor joins whatever still runs at process exit, because
  // destroying a joinable std::thread ends the process.
  static Threads instance;
  return instance;
}

// Counts the calling worker among those running stages while alive.
class IngestBusy {
 public:
  // Tied to scope so that the count also drops when a stage throws. Copying is deleted because a
  // copy would subtract a second time.
  IngestBusy() { thread_budget::INGEST_BUSY.fetch_add(1); }
  ~IngestBusy() { thread_budget::INGEST_BUSY.fetch_sub(1); }
  IngestBusy(const IngestBusy&) = delete;
  IngestBusy& operator=(const IngestBusy&) = delete;
};

// Takes two names because system names can be tightly limited: Linux allows 15 characters, so
// "orvix-pipe-0" (12) fits where "orvix-pipeline-0" (16) would not.
void name_thread(std::string_view system_name, std::string full_name) {
  util::set_thread_name(system_name);
  log::set_thread_name(std::move(full_name));
}

std::string db_path_of(const std::string& data_dir) { return util::join_path(data_dir, "library.db"); }

// Which asset statuses a failed task turns into "failed".
enum class AssetLeft { any, processing };

// A task whose outcome could not be stored or whose post stages failed ends
// failed, so that "tasks.retry" can queue it again, and its asset does not
// stay "processing". After a failed commit the asset's rows are whatever the
// commit got to, so the asset is failed whatever its status; after failed
// post stages its stored analysis stands.
void fail_task_and_asset(db::Connection& conn, const std::string& task_id, const std::string& asset_id,
                         const std::string& message, AssetLeft left) {
  // Callers are already handling an error, so a second one is only logged. If fail_task throws,
  // the asset update is skipped as well.
  try {
    tasks::fail_task(conn, task_id, message);
    conn.execute(left == AssetLeft::any
                     ? "UPDATE assets SET status = 'failed', updated_at = datetime('now') WHERE id = ?1"
                     : "UPDATE assets SET status = 'failed', updated_at = datetime('now') "
                       "WHERE id = ?1 AND status = 'processing'",
                 asset_id);
  } catch (...) {
    log::error(kTarget, "marking task {} failed: {}", task_id, current_error().chained());
  }
}

void finish_task() {
  // The count drops before the flag rises, so a thread that sees ANALYSIS_DONE set by this task no
  // longer finds the task counted as running. Call it once for each increment made in run_task.
  RUNNING_TASKS.fetch_sub(1);
  ANALYSIS_DONE.store(true);
}

bool task_cancelled(db::Connection& conn, const std::string& task_id) {
  try {
    return conn.query_text("SELECT status FROM tasks WHERE id = ?1", task_id) == "cancelled";
  } catch (...) {
    // A status that can't be read counts as not cancelled, so the post work goes ahead.
    return false;
  }
}

// Runs after the task's own work and swallows its errors, so a failed translation never fails the
// task.
void auto_translate(const std::string& data_dir, const std::string& asset_id, const std::string& target) {
  try {
    auto conn = db::open(db_path_of(data_dir));
    auto result = summary::translate_asset(conn, data_dir, asset_id, target);
    // Only the language model's translation is kept; the glossary's is not worth storing.
    if (!result.value("gguf", false)) {
      log::info(kTarget, "auto translation {} -> {} not stored: no model translation", asset_id, target);
      return;
    }
    // The language the result names wins; the requested one is used when "target" is missing or
    // isn't a string.
    auto stored_as = result.contains("target") && result["target"].is_string() ? result["target"].get<std::string>()
                                                                                 : target;
    db::save_translation(conn, asset_id, stored_as, result);
  } catch (...) {
    log::error(kTarget, "auto translation {} -> {} failed: {}", asset_id, target, current_error().chained());
    return;
  }
  log::info(kTarget, "auto translation {} -> {} stored", asset_id, target);
  notify::publish("libraryChanged", json{{"assetId", asset_id}, {"translation", target}});
}

void idle_step(const std::string& data_dir) {
  // The order matters: while post jobs are pending the exchange isn't reached and the request
  // stays set. The exchange lets just one of several idle workers take it.
  if (POST_PENDING.load() == 0 && DEEP_BACKFILL_PENDING.exchange(false)) {
    try {
      auto reply = deep::backfill_async(data_dir, kBackfillLimit);
      // A backfill is running already, so the request is put back for a later idle pass.
      if (reply.value("running", false)) DEEP_BACKFILL_PENDING.store(true);
    } catch (...) {
      log::warn(kTarget, "deep backfill: {}", current_error().chained());
    }
  }
  maybe_prewarm_embed(data_dir);
}

// One claimed task from its options to its hand-over (or its end).
void run_task(const SharedWriteConnection& write, const std::string& data_dir, const tasks::ClaimedTask& task,
              unsigned n) {
  // Comes before anything that can throw, since the catch in worker_loop subtracts one through
  // finish_task. Every way out must lower the count exactly once: here, in that catch, or in the
  // post lane.
  RUNNING_TASKS.fetch_add(1);
  job_opts::JobOpts opts;
  {
    // Held just for this read; the long stages start after the scope ends, so other workers can
    // claim tasks meanwhile.
    auto conn = write->lock();
    opts = job_opts::load(*conn, task.asset_id);
  }
  job_opts::Guard clear_options;
  job_opts::set(opts);
  job_opts::set_current_asset(task.asset_id);

  // The lambda ends IngestBusy as soon as the stages return, so waiting for the write connection
  // and committing don't count as ingest work.
  tasks::PipelineOutcome outcome = [&] {
    IngestBusy busy;
    return tasks::run_stages(task, data_dir, tasks::WorkerContext{task.task_id, write, stopping});
  }();
  // The outcome is dropped without a commit, since a stop may have cut the stages short.
  // ANALYSIS_DONE isn't raised, as no analysis was completed.
  if (stopping()) {
    log::info(kTarget, "pipeline worker {}: task {} stopped with the engine; it runs again at the next start", n,
              task.task_id);
    RUNNING_TASKS.fetch_sub(1);
    return;
  }

  tasks::PersistResult stored;
  // Two levels: the inner catch still holds the connection and can mark the task failed on it,
  // while the outer one handles failing to get the connection, where logging is all that is left.
  try {
    auto conn = write->lock();
    try {
      stored = tasks::persist_outcome(*conn, std::move(outcome));
    } catch (...) {
      auto error = current_error().chained();
      log::error(kTarget, "pipeline commit error: {}", error);
      fail_task_and_asset(*conn, task.task_id, task.asset_id, "pipeline commit failed: " + error, AssetLeft::any);
      finish_task();
      return;
    }
  } catch (...) {
    log::error(kTarget, "pipeline commit error: {}", current_error().chained());
    finish_task();
    return;
  }

  if (stored.post) {
    PostJob job{std::move(*stored.post), opts, opts.translate_to, std::move(stored.reply)};
    // With lanes off the post work runs on this worker, under the job options set above.
    // POST_PENDING isn't touched, and control falls through to finish_task.
    if (env_paths::setting_is_off("ORVIX_LANES")) {
      run_post_job(data_dir, job.work, job.translate_to, task.asset_id, job.summary);
    } else {
      post_lane_push(std::move(job));
      return;  // the post lane finishes the counters
    }
  } else if (!stored.reply.is_null()) {
    log::info(kTarget, "pipeline task done: {}", stored.reply.dump());
  }
  finish_task();
}

void worker_loop(SharedWriteConnection write, std::string data_dir, unsigned n) {
  name_thread(fmt::format("orvix-pipe-{}", n), fmt::format("orvix-pipeline-{}", n));
  LANE_FLAG = kLaneIngest;
  apply_analysis_nice();
  log::info(kTarget, "pipeline worker {} started", n);
  auto& pool = threads();
  while (!stopping()) {
    // All the threads exist from the start and the surplus ones idle here. With worker_count() at
    // 2, threads 0 and 1 claim tasks while 2 and above rest 700 ms and ask again, so a changed
    // count takes effect without a restart.
    if (n >= worker_count() || !background_allowed()) {
      pool.rest(700ms);
      continue;
    }
    // A failed claim leaves this empty and is treated like an empty queue, so the 500 ms rest also
    // keeps a lasting database error from spinning the loop.
    std::optional<tasks::ClaimedTask> task;
    try {
      auto conn = write->lock();
      task = tasks::claim_next(*conn);
    } catch (...) {
      log::error(kTarget, "pipeline claim error: {}", current_error().chained());
    }
    if (!task) {
      idle_step(data_dir);
      pool.rest(500ms);
      continue;
    }
    try {
      run_task(write, data_dir, *task, n);
    } catch (...) {
      // Only reading the job options or building the post job can get here.
      log::error(kTarget, "pipeline worker {}: task {}: {}", n, task->task_id, current_error().chained());
      finish_task();
    }
  }
  log::info(kTarget, "pipeline worker {} stopped", n);
}

void post_lane_loop(std::string data_dir) {
  name_thread("orvix-post-lane", "orvix-post-lane");
  LANE_FLAG = kLanePost;
  apply_analysis_nice();
  log::info(kTarget, "post lane started");
  for (;;) {
    PostJob job;
    {
      std::unique_lock lock(POST_QUEUE.mutex);
      POST_QUEUE.ready.wait(lock, [] { return stopping() || !POST_QUEUE.jobs.empty(); });
      // Tested before the queue is used, so a stop drops waiting jobs instead of working through
      // them.
      if (stopping()) {
        if (!POST_QUEUE.jobs.empty()) {
          log::info(kTarget, "post lane: {} queued post job(s) run again at the next start", POST_QUEUE.jobs.size());
        }
        POST_QUEUE.jobs.clear();
        break;
      }
      // Moved out so the job runs without the queue lock and workers can go on pushing.
      job = std::move(POST_QUEUE.jobs.front());
      POST_QUEUE.jobs.pop_front();
    }
    {
      job_opts::Guard clear_options;
      // The job brings its own options because the run_task call that loaded them may have
      // returned long ago.
      job_opts::set(job.opts);
      job_opts::set_current_asset(job.work.asset_id);
      // A copy, because `job.work` is passed on by mutable reference and the id is needed again
      // for the translation after the post stages.
      const std::string asset_id = job.work.asset_id;
      run_post_job(data_dir, job.work, job.translate_to, asset_id, job.summary);
    }
    // Lowered only after the job has run, so POST_PENDING covers the running job as well as the
    // waiting ones and the deep backfill holds off for both.
    POST_PENDING.fetch_sub(1);
    finish_task();
  }
  log::info(kTarget, "post lane stopped");
}

void prewarm_embed(const std::string& data_dir, const std::shared_ptr<std::atomic<bool>>& done) {
  name_thread("embed-prewarm", "embed-prewarm");
  const auto began = std::chrono::steady_clock::now();
  try {
    (void)providers::llama_server::embed_query(data_dir, "warm-up");
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    log::info(kTarget, "embedder pre-warmed after analysis ms={}", ms.count());
  } catch (...) {
    log::warn(kTarget, "embedder pre-warm: {}", current_error().chained());
  }
  // Must stay the last step: add_helper joins under the pool's lock once it sees this, and later
  // work would hold up every worker that rests.
  done->store(true);
}

}  // namespace

void start_workers(const SharedWriteConnection& write, const std::string& data_dir) {
  (void)started_at();
  WORKERS_STARTED.store(true);
  auto& pool = threads();
  if (!pool.begin()) return;
  for (unsigned n = 0; n < kPipelineWorkers; ++n) {
    // The arguments are captured by value because the threads outlive this call.
    pool.start("spawn pipeline worker", [write, data_dir, n] { worker_loop(write, data_dir, n); });
  }
  pool.start("spawn post lane", [data_dir] { post_lane_loop(data_dir); });
}

void stop_workers() {
  if (WORKERS_STARTED.load() && !STOP_REQUESTED.load()) log::info(kTarget, "stopping the pipeline workers");
  // Blocks until every thread has ended, so it must not be called from a worker or helper, which
  // would wait for itself.
  threads().stop_and_join();
}

void post_lane_push(PostJob job) {
  // Counted before the job becomes visible; otherwise the lane could finish it and subtract first,
  // taking the count below zero.
  POST_PENDING.fetch_add(1);
  {
    std::lock_guard lock(POST_QUEUE.mutex);
    POST_QUEUE.jobs.push_back(std::move(job));
  }
  POST_QUEUE.ready.notify_one();
}

void run_post_job(const std::string& data_dir, tasks::PostWork& work, const std::optional<std::string>& translate_to,
                  const std::string& asset_id, const std::optional<json>& summary) {
  try {
    auto conn = db::open(db_path_of(data_dir));
    if (task_cancelled(conn, work.task_id)) {
      log::info(kTarget, "post stage skipped: task {} was cancelled", work.task_id);
      return;
    }
    tasks::ProgressReporter report = [&](std::string_view message, double fraction) {
      // Outside the inner try on purpose: the throw is how a stop interrupts the post stages, at
      // their next progress report.
      if (stopping()) throw Error("the engine is stopping");
      try {
        tasks::set_progress(conn, work.task_id, message, fraction);
      } catch (...) {
        // Progress is for display; the post stages go on without it.
      }
    };
    try {
      tasks::run_post_stages(conn, data_dir, work, report);
    } catch (...) {
      auto error = current_error().chained();
      // Any error during a stop is taken as caused by it, so the task isn't marked failed.
      if (stopping()) {
        log::info(kTarget, "post stages of task {} stopped with the engine; it runs again at the next start",
                  work.task_id);
        return;
      }
      log::error(kTarget, "pipeline post stage error: {}", error);
      fail_task_and_asset(conn, work.task_id, work.asset_id, "post stage failed: " + error, AssetLeft::processing);
      return;
    }
  } catch (...) {
    log::error(kTarget, "pipeline post stage error: {}", current_error().chained());
    return;
  }
  // Reached only when the post stages succeeded; cancelled, stopped and failed jobs have returned
  // above. The job's connection is closed by now, and the translation opens another.
  if (translate_to) auto_translate(data_dir, asset_id, *translate_to);
  log::info(kTarget, "pipeline task done: {}", summary ? summary->dump() : std::string("null"));
}

void maybe_prewarm_embed(const std::string& data_dir) {
  // ANALYSIS_DONE is only read here, so a pre-warm held back by deferral or a running task is
  // tried again on a later idle pass.
  if (deep::should_defer() || !ANALYSIS_DONE.load() || RUNNING_TASKS.load() != 0 ||
      env_paths::setting_is_off("ORVIX_EMBED_PREWARM")) {
    return;
  }
  auto need = providers::llama_server::embed_vram_need(data_dir);
  using providers::llama_server::Placement;
  if (need.placement == Placement::none || !model_budget::fits(need.placement == Placement::gpu, "llama-embed", need.mb)) {
    // Clearing the flag drops the attempt until another task finishes; otherwise each idle pass
    // would repeat the check and the log line.
    ANALYSIS_DONE.store(false);
    log::info(kTarget, "embedder pre-warm skipped: would evict a resident model");
    return;
  }
  // Several idle workers can get this far together; the exchange lets one through, so a single
  // finished analysis starts one helper.
  if (!ANALYSIS_DONE.exchange(false)) return;
  if (!vector::unified_embed_available(data_dir)) return;
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread thread([data_dir, done] { prewarm_embed(data_dir, done); });
    threads().add_helper(Helper{std::move(thread), std::move(done)});
  } catch (const std::system_error&) {
    // Without the pre-warm the first search loads the model instead.
  }
}

void apply_analysis_nice() {
  // Read so that a value is noticed; lowering a thread's priority is not
  // done on the platforms this engine runs on.
  (void)config::setting_or_env("ORVIX_ANALYSIS_NICE");
}

}  // namespace orvix::runtime::worker
