// The task table as clients see it: every task with its status group, where
// its file came from and its token counts, gathered into one group per asset.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/call.hpp"

namespace orvix::db {
class Connection;
}

namespace orvix::task_table {

// At most this many tasks are read per listing, newest activity first.
inline constexpr int kRowLimit = 2000;

// The tasks of one asset, or one task without an asset.
struct TaskGroup {
  std::string path;                                    // the first row's "path"
  nlohmann::json tasks = nlohmann::json::array();      // the rows, newest first
};

// "queued" and any unknown status "wait", "running" "processing", "completed"
// "done", "failed" "error", "cancelled" "canceled".
std::string_view display_status(std::string_view status);

// The word before the first " — " of a task message, trimmed, when it is one
// word other than "video-only"; none otherwise.
std::optional<std::string> model_version(std::string_view message);

// Whether `path` is `folder` or lies below it, comparing whole components of
// the texts as written (no link or ".." is resolved).
bool lies_inside(std::string_view path, std::string_view folder);

// The groups of the newest tasks, in the order their first rows come; only
// rows whose display status is among `statuses` when that is not empty.
// Fails when a statement cannot be prepared; rows that cannot be read are
// left out, and a failing step ends the listing with what was read.
std::vector<TaskGroup> collect_rows(db::Connection& conn, const std::string& data_dir,
                                    const std::vector<std::string>& statuses);

// {"groups": [...]}, filtered by the text elements of params "status".
nlohmann::json list_all(db::Connection& conn, const std::string& data_dir, const nlohmann::json& params);

// Method handlers.
nlohmann::json handle_list_all(rpc::Call& call);  // "tasks.listAll"

}  // namespace orvix::task_table
