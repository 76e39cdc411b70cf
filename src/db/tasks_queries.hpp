// Plain queries on tasks, stage metrics and the readiness stamps of assets.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"

namespace orvix::db {

struct TaskRow {
  std::string id;
  std::string kind;
  std::string status;
  double progress = 0.0;
  std::optional<std::string> message;
  std::optional<std::string> asset_id;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> file_name;
  std::optional<std::string> path;
  std::optional<std::string> started_at;
  std::optional<std::string> completed_at;
};
nlohmann::json to_json(const TaskRow& row);

struct StageMetricRow {
  std::string task_id;
  std::optional<std::string> asset_id;
  std::string stage;
  std::string started_at;
  std::int64_t ms = 0;
};
nlohmann::json to_json(const StageMetricRow& row);

enum class Readiness { searchable, visual, deep };

void create_task(Connection& conn, std::string_view id, std::string_view kind, std::string_view status,
                 const std::optional<std::string>& message, const std::optional<std::string>& asset_id);

// Tasks, last updated first. With a status, only each asset's newest task,
// and only when it is in that status.
std::vector<TaskRow> list_tasks(Connection& conn, std::int64_t limit, const std::optional<std::string>& status);

std::int64_t count_tasks_by_status(Connection& conn, std::string_view status);

inline constexpr std::string_view kMissingSourceMessage = "missing: The file is no longer there (moved or deleted).";
// Cancels the task with `kMissingSourceMessage` and marks the asset 'missing'
// (the asset also when the task does not exist).
void mark_asset_missing(Connection& conn, std::string_view task_id, std::string_view asset_id);

// Stage timings, newest first, of one asset or of all.
std::vector<StageMetricRow> list_stage_metrics(Connection& conn, const std::optional<std::string>& asset_id,
                                               std::int64_t limit);

void mark_ready(Connection& conn, std::string_view asset_id, Readiness readiness);
void clear_readiness(Connection& conn, std::string_view asset_id);

}  // namespace orvix::db
