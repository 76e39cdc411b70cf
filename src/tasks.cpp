/*
 * Moves analysis tasks through their states in the database. claim_next passes the hold and disk
 * checks, re-queues work that new models made possible, then takes the oldest queued task and
 * marks it and its asset as started. Other functions retry, cancel or fail a task, or bring back
 * work that can now succeed. The status columns of tasks and assets are the shared state, and
 * several queries recognise earlier outcomes by the task's message, so the wording of those
 * messages is part of the logic.
 */
#include "tasks.hpp"

#include <algorithm>

#include "asr_onnx.hpp"
#include "asr_onnx/runtime.hpp"
#include "config.hpp"
#include "db/assets.hpp"
#include "db/sqlite.hpp"
#include "db/tasks_queries.hpp"
#include "disk_space.hpp"
#include "env_paths.hpp"
#include "log.hpp"
#include "model_catalog.hpp"
#include "ocr_ort.hpp"
#include "providers/asr_router.hpp"
#include "media/media.hpp"
#include "util.hpp"

namespace orvix::tasks {

using json = nlohmann::json;

// While this is true claim_next hands out nothing; tasks that are already running are not touched.
// Queue statistics report it as "held".
std::atomic<bool> HOLD{false};

namespace {

constexpr std::string_view kTarget = "orvix_engine::tasks";

// Re-queues the pictures whose text waits to be read (`why` says what changed);
// a failure does not stop the claim.
void requeue_pictures(db::Connection& conn, std::string_view why) {
  try {
    auto queued = requeue_images_for_ocr(conn);
    if (queued != 0) log::info(kTarget, "{}: {} picture(s) queued to read their text", why, queued);
  } catch (...) {
    log::warn(kTarget, "picture OCR requeue failed: {}", current_error().chained());
  }
}

// Re-queues what waited for models, once per finished pack install. Neither
// failure stops the claim.
void requeue_after_model_install(db::Connection& conn) {
  // Without a data directory there is no place to look for speech models, so only the pictures are
  // re-queued.
  if (auto data_dir = config::setting_or_env("ORVIX_DATA_DIR")) {
    try {
      auto queued = queue_pending_analysis(conn, *data_dir);
      if (queued != 0) log::info(kTarget, "models installed: {} file(s) waiting for speech recognition queued again", queued);
    } catch (...) {
      log::warn(kTarget, "backlog requeue failed: {}", current_error().chained());
    }
  }
  requeue_pictures(conn, "models installed");
}

// Writes the task row before sending the progress event, so a client that reacts by reading the
// table finds the running state. The start text and 0.05 stand both in the SQL and in the event
// and must agree. The asset's earlier readiness is cleared because the new run starts over.
void start_task(db::Connection& conn, const ClaimedTask& task) {
  constexpr std::string_view kStart = "pipeline start";
  conn.execute(
      "UPDATE tasks SET status = 'running', progress = 0.05, message = 'pipeline start', "
      "updated_at = datetime('now') WHERE id = ?1",
      task.task_id);
  emit_task_progress(conn, task.task_id, kStart, "running", 0.05);
  conn.execute("UPDATE assets SET status = 'processing', updated_at = datetime('now') WHERE id = ?1", task.asset_id);
  db::clear_readiness(conn, task.asset_id);
  record_stage(conn, task.task_id, kStart);
  write_graph_meta(conn, task.task_id, "start");
}

}  // namespace

std::optional<ClaimedTask> claim_next(db::Connection& conn) {
  // Both gates come before the flags below are taken. A held queue or a low disk therefore leaves
  // a finished model install noted, and its re-queue happens at the first claim that gets through.
  if (HOLD.load(std::memory_order_acquire)) return std::nullopt;
  if (disk_low()) return std::nullopt;
  // The exchange reads and clears the flag in one step, so of several callers only one does the
  // re-queue. It is cleared even if that work then fails.
  if (model_catalog::MODELS_CHANGED.exchange(false, std::memory_order_acq_rel)) requeue_after_model_install(conn);
  // Pictures read while the text models failed to load are read again.
  if (ocr_ort::take_ready_again()) requeue_pictures(conn, "text models ready again");

  std::string task_id;
  std::string task_kind;
  std::optional<std::string> asset_id;
  {
    // Oldest first. The block ends the statement's scope before the updates below change the same
    // table.
    auto stmt = conn.cached("SELECT id, kind, asset_id FROM tasks WHERE status = 'queued' ORDER BY created_at ASC LIMIT 1");
    if (!stmt->step()) return std::nullopt;
    task_id = stmt->column_text(0);
    task_kind = stmt->column_text(1);
    asset_id = stmt->column_optional_text(2);
  }
  // A task that cannot run is taken out of 'queued' here and in the branches below; left there, it
  // would be picked again at every claim and block the younger ones. The caller gets nothing this
  // time and reaches the next task with its next call.
  if (task_kind != "analyze") {
    fail_task(conn, task_id, "unknown task kind");
    return std::nullopt;
  }
  if (!asset_id) {
    fail_task(conn, task_id, "analyze task missing asset_id");
    return std::nullopt;
  }
  auto path = db::asset_path(conn, *asset_id);
  if (!path) {
    fail_task(conn, task_id, "asset not found");
    return std::nullopt;
  }
  auto kind = asset_kind(conn, *asset_id);
  // Documents need no media work, so the task is completed at once and the asset's status stays as
  // it is.
  if (kind == "document") {
    conn.execute(
        "UPDATE tasks SET status = 'completed', progress = 1.0, message = 'no media pipeline for documents', "
        "updated_at = datetime('now') WHERE id = ?1",
        task_id);
    return std::nullopt;
  }
  ClaimedTask task{std::move(task_id), std::move(*asset_id), std::move(*path), std::move(kind)};
  start_task(conn, task);
  return task;
}

// Returns true only if the task really went back to the queue. A missing or unreadable task,
// another kind or an unsuitable status gives false.
bool retry_task(db::Connection& conn, std::string_view task_id) {
  std::string kind;
  std::optional<std::string> asset_id;
  try {
    auto stmt = conn.cached("SELECT kind, asset_id FROM tasks WHERE id = ?1");
    stmt->bind(1, task_id);
    if (!stmt->step()) return false;
    kind = stmt->column_text(0);
    asset_id = stmt->column_optional_text(1);
  } catch (const Error&) {
    return false;
  }
  if (kind != "analyze") return false;
  // The status is tested inside the update, so a change made since the read above is respected. A
  // completed task qualifies too if its message says that speech recognition failed.
  int changed = conn.execute(
      "UPDATE tasks SET status = 'queued', progress = 0, "
      "message = 'requeued after retry', updated_at = datetime('now') "
      "WHERE id = ?1 AND kind = 'analyze' AND ("
      "status IN ('failed','cancelled') "
      "OR (status = 'completed' AND message LIKE '%asr failed%')"
      ")",
      task_id);
  if (changed == 0) return false;
  if (asset_id) {
    // Only assets left in a failed or half-finished state go back to 'pending'; one with any other
    // status keeps it.
    conn.execute(
        "UPDATE assets SET status = 'pending', updated_at = datetime('now') "
        "WHERE id = ?1 AND status IN ('failed', 'vad_ready')",
        *asset_id);
  }
  return true;
}

// Changes the task row alone: the asset keeps its status. False means that the task had already
// ended or does not exist.
bool cancel_task(db::Connection& conn, std::string_view task_id) {
  return conn.execute(
             "UPDATE tasks SET status = 'cancelled', updated_at = datetime('now') "
             "WHERE id = ?1 AND status IN ('queued','running')",
             task_id) > 0;
}

// The update has no status condition, so it overrides whatever the row held; callers decide
// whether the task may fail. The stored progress is kept, while the event reports 0.0.
void fail_task(db::Connection& conn, std::string_view task_id, std::string_view message) {
  record_stage(conn, task_id, std::nullopt);
  conn.execute("UPDATE tasks SET status = 'failed', message = ?1, updated_at = datetime('now') WHERE id = ?2", message,
               task_id);
  emit_task_progress(conn, task_id, message, "failed", 0.0);
}

std::string asset_kind(db::Connection& conn, std::string_view asset_id) {
  auto stmt = conn.cached("SELECT kind FROM assets WHERE id = ?1");
  stmt->bind(1, asset_id);
  // A missing row throws, unlike db::asset_path, whose empty result claim_next handles itself.
  if (!stmt->step()) throw Error(std::string(db::kNoRowsMessage));
  return stmt->column_text(0);
}

bool asr_ready(const std::string& data_dir) {
  if (env_paths::setting_is_off("ORVIX_ASR")) return false;
  // While the speech models are being installed and paraformer is not there yet, the answer is no,
  // even if another engine checked below would be ready.
  if (model_catalog::is_install_running("asr-onnx") && !asr_onnx::models_installed(data_dir).paraformer) return false;
  if (providers::asr_router::whisper_setup(data_dir).ready) return true;
  if (providers::asr_router::sensevoice_setup(data_dir).ready) return true;
  // Installed model files are not enough here: the runtime library must be found as well.
  if (asr_onnx::models_installed(data_dir).sensevoice) return asr_onnx::runtime::find_ort_dylib().has_value();
  return false;
}

DiskGuard::DiskGuard() : DiskGuard(disk_space::free_bytes, std::chrono::steady_clock::now) {}

// Takes the measuring and clock functions from the caller, so check() can be driven with chosen
// disk sizes and times.
DiskGuard::DiskGuard(Measure measure, Clock clock) : measure_(std::move(measure)), clock_(std::move(clock)) {}

// Returns the free bytes when they are below the floor and nothing otherwise, so a value means
// "low".
std::optional<std::uint64_t> DiskGuard::check() {
  // Held during the measurement too, so callers arriving together wait for one result instead of
  // each measuring.
  std::lock_guard lock(mutex_);
  auto now = clock_();
  // The cast drops fractions: after 9.9 seconds the count is 9 and the old answer still holds;
  // from 10 seconds on the disk is measured again. The floor setting is read again only then.
  if (measured_at_ && std::chrono::duration_cast<std::chrono::seconds>(now - *measured_at_).count() <= 9) {
    return low_ ? std::optional(free_bytes_) : std::nullopt;
  }
  auto floor = env_paths::setting_unsigned("ORVIX_MIN_FREE_BYTES").value_or(kDefaultMinFreeBytes);
  // An unknown data directory or a failed measurement counts as not low, and this answer is kept
  // for the same time as a measured one.
  bool low = false;
  if (auto data_dir = config::setting_or_env("ORVIX_DATA_DIR")) {
    if (auto free = measure_(*data_dir)) {
      free_bytes_ = *free;
      low = *free < floor;
    }
  }
  measured_at_ = now;
  low_ = low;
  return low_ ? std::optional(free_bytes_) : std::nullopt;
}

std::optional<std::uint64_t> disk_low() {
  // One guard for the whole process, so claims and queue statistics share the same measurement.
  static DiskGuard guard;
  try {
    return guard.check();
  } catch (...) {
    // A guard that cannot answer must not stop the queue.
    return std::nullopt;
  }
}

// Tells whether the probe output lists an audio stream. Malformed JSON and a missing stream list
// give false, not an exception, because parsing is told not to throw.
bool probe_streams(std::string_view probe_json) {
  auto probe = json::parse(probe_json, nullptr, false);
  if (probe.is_discarded() || !probe.is_object()) return false;
  auto streams = probe.find("streams");
  if (streams == probe.end() || !streams->is_array()) return false;
  return std::any_of(streams->begin(), streams->end(),
                     [](const json& s) { return s.is_object() && s.value("codec_type", json()) == "audio"; });
}

// Re-queues videos whose audio extraction failed although they have no audio track to extract.
// Those with an audio stream failed for another reason and are left alone, as are files that
// cannot be probed.
std::uint64_t repair_failed_audio_extracts(db::Connection& conn) {
  std::vector<std::pair<std::string, std::string>> failed;
  {
    // Only an asset's latest task counts, so an old failure is not revived after a later run. The
    // timestamps have whole seconds, so rowid settles ties. The rows are collected first because
    // probing is slow and retry_task updates the same table.
    auto stmt = conn.cached(
        "SELECT t.id, a.path FROM tasks t JOIN assets a ON a.id = t.asset_id "
        "WHERE t.kind = 'analyze' AND t.status = 'failed' AND a.kind = 'video' "
        "AND t.message LIKE 'extract_audio failed%' "
        "AND t.id = (SELECT t2.id FROM tasks t2 WHERE t2.asset_id = a.id ORDER BY t2.updated_at DESC, t2.rowid DESC "
        "LIMIT 1)");
    while (stmt->step()) failed.emplace_back(stmt->column_text(0), stmt->column_text(1));
  }
  std::uint64_t queued = 0;
  for (const auto& [task_id, path] : failed) {
    try {
      if (probe_streams(media::probe(path).json)) continue;
    } catch (const Error&) {
      continue;
    }
    if (retry_task(conn, task_id)) ++queued;
  }
  return queued;
}

// Creates new tasks for audio and video that stopped at 'vad_ready', once speech recognition can
// run; the older tasks stay as they are.
std::uint64_t queue_pending_analysis(db::Connection& conn, const std::string& data_dir) {
  if (!asr_ready(data_dir)) return 0;
  std::vector<std::string> ids;
  {
    // An open task blocks a second one, so repeated calls add no duplicates. Tasks that completed
    // without recognised speech or with an unsupported language also block, since another run
    // would be queued again and again for the same outcome.
    auto stmt = conn.cached(
        "SELECT a.id FROM assets a "
        "WHERE a.status = 'vad_ready' AND a.kind IN ('video', 'audio') "
        "AND NOT EXISTS ( "
        "SELECT 1 FROM tasks t "
        "WHERE t.asset_id = a.id AND t.kind = 'analyze' "
        "AND (t.status IN ('queued', 'running') OR (t.status = 'completed' AND (t.message LIKE ?1 OR t.message LIKE ?2))) "
        ")");
    stmt->bind(1, "%no speech recognised%");
    stmt->bind(2, "%speech language not supported%");
    while (stmt->step()) ids.push_back(stmt->column_text(0));
  }
  std::uint64_t queued = 0;
  for (const auto& id : ids) {
    db::create_task(conn, util::uuid_v4(), "analyze", "queued", std::string("queued for analysis pipeline"), id);
    ++queued;
  }
  return queued;
}

std::uint64_t requeue_images_for_ocr(db::Connection& conn) {
  if (!ocr_ort::available() || ocr_ort::key_list_problem()) return 0;
  // Takes completed picture tasks whose message shows neither text lines nor the ending "no text",
  // so pictures that were already read are skipped. The new message no longer fits the pattern,
  // and only an asset's latest task is considered.
  int changed = conn.execute(
      "UPDATE tasks SET status = 'queued', progress = 0, message = 'requeued: read text in picture', "
      "updated_at = datetime('now') "
      "WHERE kind = 'analyze' AND status = 'completed' "
      "AND message LIKE 'image probed \u2014 %' AND message NOT LIKE '%ocr line%' AND message NOT LIKE '%' || ?1 "
      "AND asset_id IN (SELECT id FROM assets WHERE kind = 'image' AND status = 'probed') "
      "AND id = (SELECT t2.id FROM tasks t2 WHERE t2.asset_id = tasks.asset_id "
      "ORDER BY t2.updated_at DESC, t2.rowid DESC LIMIT 1)",
      "no text");
  if (changed > 0) {
    // Finds the assets through the message set just above, so it must run after that update and
    // use exactly the same wording.
    conn.execute(
        "UPDATE assets SET status = 'pending', updated_at = datetime('now') "
        "WHERE kind = 'image' AND id IN (SELECT asset_id FROM tasks WHERE status = 'queued' "
        "AND message = 'requeued: read text in picture')");
  }
  return static_cast<std::uint64_t>(changed);
}

// Free bytes are given only when the disk is low and are null otherwise. The figure may be several
// seconds old, as it comes from the shared guard.
json handle_queue_stats(rpc::Call& call) {
  auto low = disk_low();
  return json{{"queued", db::count_tasks_by_status(call.conn, "queued")},
              {"running", db::count_tasks_by_status(call.conn, "running")},
              {"diskLow", low.has_value()},
              {"freeBytes", low ? json(*low) : json(nullptr)},
              {"held", HOLD.load(std::memory_order_acquire)}};
}

json handle_retry(rpc::Call& call) { return json{{"retried", retry_task(call.conn, call.required_text("taskId"))}}; }

json handle_cancel(rpc::Call& call) {
  return json{{"cancelled", cancel_task(call.conn, call.required_text("taskId"))}};
}

}  // namespace orvix::tasks
