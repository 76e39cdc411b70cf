/*
 * Runs SQL on tasks, stage timings and asset state over the caller's connection, and turns the
 * rows into structs and those into JSON. Optional filters are bound as NULL and tested inside the
 * SQL, so one cached statement serves both the filtered and the unfiltered listing. Nothing here
 * opens a transaction, so grouping several calls into one unit is up to the caller.
 */
#include "db/tasks_queries.hpp"

#include "util/json_text.hpp"

namespace orvix::db {

using json = nlohmann::json;

// completed_at is loaded by list_tasks but is not part of this JSON.
json to_json(const TaskRow& row) {
  return json{{"id", row.id},
              {"kind", row.kind},
              {"status", row.status},
              {"progress", row.progress},
              {"message", util::text_or_null(row.message)},
              {"assetId", util::text_or_null(row.asset_id)},
              {"createdAt", row.created_at},
              {"updatedAt", row.updated_at},
              {"fileName", util::text_or_null(row.file_name)},
              {"path", util::text_or_null(row.path)},
              {"startedAt", util::text_or_null(row.started_at)}};
}

json to_json(const StageMetricRow& row) {
  return json{{"taskId", row.task_id},
              {"assetId", util::text_or_null(row.asset_id)},
              {"stage", row.stage},
              {"startedAt", row.started_at},
              {"ms", row.ms}};
}

// Progress starts at 0, and both stamps are equal because SQLite keeps 'now' fixed within one
// statement.
void create_task(Connection& conn, std::string_view id, std::string_view kind, std::string_view status,
                 const std::optional<std::string>& message, const std::optional<std::string>& asset_id) {
  conn.execute(
      "INSERT INTO tasks (id, kind, status, progress, message, asset_id, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, 0, ?4, ?5, datetime('now'), datetime('now'))",
      id, kind, status, message, asset_id);
}

// For an asset with a failed task at 10:00 and a done one at 11:00, asking for "failed" returns
// neither, and "done" returns the second. Equal creation times are settled by rowid. A task
// without an asset has no rivals, since NULL equals nothing, so its own status alone decides; the
// left join still lists it, with no file name or path.
std::vector<TaskRow> list_tasks(Connection& conn, std::int64_t limit, const std::optional<std::string>& status) {
  // A negative limit is no limit, as SQLite reads it.
  auto stmt = conn.cached(
      "SELECT t.id, t.kind, t.status, t.progress, t.message, t.asset_id, t.created_at, t.updated_at, "
      "a.file_name, a.path, t.started_at, t.completed_at FROM tasks t LEFT JOIN assets a ON a.id = t.asset_id "
      "WHERE ?2 IS NULL OR (t.status = ?2 AND NOT EXISTS (SELECT 1 FROM tasks n "
      "WHERE n.asset_id = t.asset_id AND (n.created_at > t.created_at "
      "OR (n.created_at = t.created_at AND n.rowid > t.rowid)))) "
      "ORDER BY t.updated_at DESC LIMIT ?1");
  stmt->bind(1, limit);
  stmt->bind(2, status);
  std::vector<TaskRow> rows;
  while (stmt->step()) {
    TaskRow row;
    // Column numbers follow the SELECT list above, so a change there must be matched here.
    row.id = stmt->column_text(0);
    row.kind = stmt->column_text(1);
    row.status = stmt->column_text(2);
    row.progress = stmt->column_double(3);
    row.message = stmt->column_optional_text(4);
    row.asset_id = stmt->column_optional_text(5);
    row.created_at = stmt->column_text(6);
    row.updated_at = stmt->column_text(7);
    row.file_name = stmt->column_optional_text(8);
    row.path = stmt->column_optional_text(9);
    row.started_at = stmt->column_optional_text(10);
    row.completed_at = stmt->column_optional_text(11);
    rows.push_back(std::move(row));
  }
  return rows;
}

// Counts every task, older ones of the same asset included: two failed tasks of one asset count as
// 2, while list_tasks shows at most one of them for that status.
std::int64_t count_tasks_by_status(Connection& conn, std::string_view status) {
  return conn.query_int64("SELECT COUNT(1) FROM tasks WHERE status = ?1", status);
}

// The task goes first, so an exception there leaves the asset's status as it was. The numbers of
// changed rows are dropped, so the caller does not learn of an unknown id.
void mark_asset_missing(Connection& conn, std::string_view task_id, std::string_view asset_id) {
  conn.execute("UPDATE tasks SET status = 'cancelled', message = ?2, updated_at = datetime('now') WHERE id = ?1",
               task_id, kMissingSourceMessage);
  conn.execute("UPDATE assets SET status = 'missing', updated_at = datetime('now') WHERE id = ?1", asset_id);
}

std::vector<StageMetricRow> list_stage_metrics(Connection& conn, const std::optional<std::string>& asset_id,
                                               std::int64_t limit) {
  auto stmt = conn.cached(
      "SELECT task_id, asset_id, stage, started_at, ms FROM stage_metrics "
      "WHERE ?1 IS NULL OR asset_id = ?1 ORDER BY id DESC LIMIT ?2");
  // The asset is parameter 1 and the limit 2, the reverse of list_tasks, where the limit comes
  // first.
  stmt->bind(1, asset_id);
  stmt->bind(2, limit);
  std::vector<StageMetricRow> rows;
  while (stmt->step()) {
    rows.push_back({stmt->column_text(0), stmt->column_optional_text(1), stmt->column_text(2),
                    stmt->column_text(3), stmt->column_int64(4)});
  }
  return rows;
}

// Each call stamps one column and leaves the other two alone; a repeated call moves the stamp to
// the current time. A new enumerator needs its own case here and its column in clear_readiness.
void mark_ready(Connection& conn, std::string_view asset_id, Readiness readiness) {
  // The column comes from this fixed table, never from the caller's text.
  switch (readiness) {
    case Readiness::searchable:
      conn.execute("UPDATE assets SET searchable_at = datetime('now') WHERE id = ?1", asset_id);
      break;
    case Readiness::visual:
      conn.execute("UPDATE assets SET visual_at = datetime('now') WHERE id = ?1", asset_id);
      break;
    case Readiness::deep:
      conn.execute("UPDATE assets SET deep_at = datetime('now') WHERE id = ?1", asset_id);
      break;
  }
}

// One statement clears all three stamps, so no reader sees only some of them gone.
void clear_readiness(Connection& conn, std::string_view asset_id) {
  conn.execute("UPDATE assets SET searchable_at = NULL, visual_at = NULL, deep_at = NULL WHERE id = ?1", asset_id);
}

}  // namespace orvix::db
