/*
 * Turns stage messages into a task's visible progress and into timing rows. set_progress first
 * hands the message to record_stage, which reduces it to a stage name and compares it with the
 * task's entry in OPEN_STAGES, then updates the task row and publishes the event. A stage's timing
 * row is written when the next stage begins or when record_stage is called without a message, so
 * the last stage needs that closing call. StageSteps sits in front of a reporter and thins out the
 * counts of long stages.
 */
#include "tasks/progress.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <cmath>

#include "db/sqlite.hpp"
#include "runtime/notify.hpp"
#include "util.hpp"
#include "util/json_text.hpp"

namespace orvix::tasks {

using json = nlohmann::json;

OpenStages OPEN_STAGES;

namespace {

bool has_ascii_digit(std::string_view text) {
  return text.find_first_of("0123456789") != std::string_view::npos;
}

// A failed lookup gives none, so the stage is still timed, only without an asset.
std::optional<std::string> task_asset_id(db::Connection& conn, std::string_view task_id) {
  try {
    return conn.query_text("SELECT asset_id FROM tasks WHERE id = ?1", task_id);
  } catch (...) {
    return std::nullopt;
  }
}

void insert_metric(db::Connection& conn, std::string_view task_id, const OpenStage& stage) {
  // The duration comes from the steady clock, so a change of the system time cannot distort it;
  // the wall-clock start is only stored.
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stage.started);
  try {
    conn.execute("INSERT INTO stage_metrics (task_id, asset_id, stage, started_at, ms) VALUES (?1, ?2, ?3, ?4, ?5)",
                 task_id, stage.asset_id, stage.stage, stage.started_at, static_cast<std::int64_t>(elapsed.count()));
  } catch (...) {
    // A lost timing row is not worth failing an analysis for.
  }
}

}  // namespace

// The interval counts from construction, so a stage that has just begun holds back its counts for
// the first 250 ms unless one is the last.
StageSteps::StageSteps(ProgressReporter report, std::string stage, double fraction)
    : report_(std::move(report)), stage_(std::move(stage)), fraction_(fraction), last_(std::chrono::steady_clock::now()) {}

void StageSteps::operator()(std::size_t done, std::size_t total, std::string_view unit) {
  constexpr auto kInterval = std::chrono::milliseconds(250);
  if (!report_) return;
  const auto now = std::chrono::steady_clock::now();
  // For 90 frames, count 12 arriving 100 ms after the last report is dropped, while 90 of 90
  // passes at once.
  if (done < total && now - last_ < kInterval) return;
  auto message = fmt::format("{}: {}/{} {}", stage_, done, total, unit);
  if (message == last_message_) return;
  // Noted before the call, so a report that throws still counts as made and the same count is not
  // tried again.
  last_ = now;
  last_message_ = message;
  try {
    report_(message, fraction_);
  } catch (...) {
    // A stopping worker's reporter throws; the stage ends as it would have.
  }
}

json TaskProgressEvent::to_json() const {
  return json{{"taskId", task_id},
              {"progress", std::isfinite(progress) ? json(progress) : json(nullptr)},
              {"message", message},
              {"stage", message},
              {"status", status},
              {"assetId", util::text_or_null(asset_id)},
              {"fileName", util::text_or_null(file_name)}};
}

std::string stage_name(std::string_view message) {
  constexpr std::string_view kDashSeparator = " \u2014 ";
  std::string_view head = util::trim(message.substr(0, message.find(kDashSeparator)));
  auto colon = head.find(':');
  // "ocr: 12/90 keyframes" becomes "ocr", so each new count stays in one stage. "shots: camera
  // tags" has no digit after the colon and is kept whole.
  if (colon != std::string_view::npos && has_ascii_digit(head.substr(colon + 1))) {
    return std::string(util::trim(head.substr(0, colon)));
  }
  return std::string(head);
}

std::string utc_millis_now() {
  auto now = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
  // Splits the time into whole seconds and a rest from 0 to 999, which the format pads to three
  // digits: 7 ms is written as ".007".
  auto seconds = std::chrono::floor<std::chrono::seconds>(now);
  auto millis = (now - seconds).count();
  return fmt::format("{:%Y-%m-%d %H:%M:%S}.{:03d}", fmt::gmtime(std::chrono::system_clock::to_time_t(seconds)),
                     millis);
}

void record_stage(db::Connection& conn, std::string_view task_id, std::optional<std::string_view> message) {
  try {
    std::optional<std::string> name;
    if (message) name = stage_name(*message);
    // Held to the end, including the metric insert, so two threads cannot both end or open a stage
    // of the same task.
    std::lock_guard lock(OPEN_STAGES.mutex);
    auto& stages = OPEN_STAGES.by_task;
    auto it = stages.find(task_id);
    // The entry keeps its first start time, so the timing covers the whole run of messages for
    // that stage.
    if (it != stages.end() && name && *name == it->second.stage) return;

    std::optional<std::string> asset_id;
    if (it != stages.end()) {
      // Moved out first because the erase destroys the entry. The erase is also needed for the new
      // stage, as emplace would not overwrite an existing key.
      OpenStage ended = std::move(it->second);
      stages.erase(it);
      insert_metric(conn, task_id, ended);
      // The next stage inherits the asset id, so the database is asked for it only when a task has
      // no open stage.
      asset_id = std::move(ended.asset_id);
    } else if (name) {
      asset_id = task_asset_id(conn, task_id);
    }
    if (name) {
      stages.emplace(std::string(task_id),
                     OpenStage{std::move(*name), utc_millis_now(), std::chrono::steady_clock::now(), std::move(asset_id)});
    }
  } catch (...) {
    // Stage timing is bookkeeping only; the analysis goes on without it.
  }
}

void emit_task_progress(db::Connection& conn, std::string_view task_id, std::string_view message,
                        std::string_view status, double progress) {
  TaskProgressEvent event{std::string(task_id), progress, std::string(message), std::string(status), {}, {}};
  try {
    auto stmt = conn.cached(
        "SELECT t.asset_id, a.file_name FROM tasks t LEFT JOIN assets a ON a.id = t.asset_id WHERE t.id = ?1");
    stmt->bind(1, task_id);
    if (stmt->step()) {
      event.asset_id = stmt->column_optional_text(0);
      event.file_name = stmt->column_optional_text(1);
    }
  } catch (...) {
    // The read may have failed between the two columns; clearing both keeps a half-filled pair out
    // of the event.
    event.asset_id.reset();
    event.file_name.reset();
  }
  try {
    runtime::notify::publish("taskProgress", event.to_json());
  } catch (...) {
    // Building the payload can only fail on memory; an event is never worth a failure.
  }
}

void set_progress(db::Connection& conn, std::string_view task_id, std::string_view message, double progress) {
  // Comes before the update, so the stage has already changed even if the update then throws.
  record_stage(conn, task_id, message);
  conn.execute("UPDATE tasks SET progress = ?1, message = ?2, updated_at = datetime('now') WHERE id = ?3", progress,
               message, task_id);
  emit_task_progress(conn, task_id, message, "running", progress);
}

void write_graph_meta(db::Connection& conn, std::string_view task_id, std::string_view step) {
  // The conflict on task_id turns a repeated call into an update, so the row shows the latest step
  // rather than a history.
  conn.execute(
      "INSERT INTO task_graph_meta (task_id, pipeline_version, step, updated_at) "
      "VALUES (?1, ?2, ?3, datetime('now')) "
      "ON CONFLICT(task_id) DO UPDATE SET step = excluded.step, updated_at = datetime('now'), "
      "pipeline_version = excluded.pipeline_version",
      task_id, kPipelineVersion, step);
}

}  // namespace orvix::tasks
