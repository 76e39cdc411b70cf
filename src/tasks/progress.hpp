// Progress of analysis tasks: the task row's progress and message, the
// "taskProgress" event, the timing of each named stage into `stage_metrics`
// and the pipeline version and last step in `task_graph_meta`.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace orvix::db {
class Connection;
}

namespace orvix::tasks {

inline constexpr std::string_view kPipelineVersion = "v5-keyframes-ocr";

// Takes a stage message and a fraction between 0 and 1.
using ProgressReporter = std::function<void(std::string_view message, double fraction)>;

// The steps of one long stage as it goes, e.g. "ocr: 12/90 keyframes": each
// count is reported under the stage's name (the count after its colon keeps
// it one stage for the timings) at the stage's fraction. A count is reported
// when 250 ms have passed since the last report, and the last count
// (done == total) always, so a stage is heard from a few times a second and
// never more; a count is never reported twice in a row. A report that fails or throws (a stopping worker's) is
// dropped: the stage goes on to its end as it did before. Used from one
// thread; a default-made one reports nothing.
class StageSteps {
 public:
  StageSteps() = default;
  StageSteps(ProgressReporter report, std::string stage, double fraction);

  void operator()(std::size_t done, std::size_t total, std::string_view unit);

 private:
  ProgressReporter report_;
  std::string stage_;
  double fraction_ = 0.0;
  std::chrono::steady_clock::time_point last_{};
  std::string last_message_;
};

// The payload of "taskProgress".
struct TaskProgressEvent {
  std::string task_id;
  double progress = 0.0;  // a non-finite value is sent as null
  std::string message;    // also sent as "stage"
  std::string status;     // "running", "failed", "completed" or "cancelled"
  std::optional<std::string> asset_id;
  std::optional<std::string> file_name;

  nlohmann::json to_json() const;
};

// The stage a task is in, from its first message of that stage.
struct OpenStage {
  std::string stage;       // the derived stage name
  std::string started_at;  // UTC, "YYYY-MM-DD HH:MM:SS.mmm"
  std::chrono::steady_clock::time_point started;
  std::optional<std::string> asset_id;
};

// The open stage of every task, by task id; in memory only.
struct OpenStages {
  std::mutex mutex;
  std::map<std::string, OpenStage, std::less<>> by_task;
};
extern OpenStages OPEN_STAGES;

// The stage a message names: the text before " — ", trimmed; and when an
// ASCII digit follows its first ':', only the text before that colon.
std::string stage_name(std::string_view message);

// The current UTC time as a `stage_metrics` start ("%Y-%m-%d %H:%M:%S.mmm").
std::string utc_millis_now();

// Records the stage of the message, stores progress and message on the task
// row, then publishes "taskProgress" with status "running". A failed update
// throws the database error and publishes nothing.
void set_progress(db::Connection& conn, std::string_view task_id, std::string_view message, double progress);

// Publishes one "taskProgress" event with the task's asset and file name (null
// when the row is gone or unreadable). Never fails.
void emit_task_progress(db::Connection& conn, std::string_view task_id, std::string_view message,
                        std::string_view status, double progress);

// Keeps the task's open stage when the message names the same stage;
// otherwise ends it (writing its `stage_metrics` row) and, with a message,
// opens the new one. Without a message it only ends the open stage. Never
// fails: a metrics row that cannot be written is dropped.
void record_stage(db::Connection& conn, std::string_view task_id, std::optional<std::string_view> message);

// Upserts the task's one `task_graph_meta` row with the pipeline version and
// the step. Throws the database error.
void write_graph_meta(db::Connection& conn, std::string_view task_id, std::string_view step);

}  // namespace orvix::tasks
