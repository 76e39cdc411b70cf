/*
 * Turns the newest tasks, joined with their assets, into JSON rows grouped by asset. collect_rows
 * loads the watch folders and token usage once, then takes each database row through a strict
 * read, the status filter and the JSON shaping before it joins a group. Because the query sorts by
 * latest update, both the groups and the rows inside them come newest first. list_all reads the
 * wanted statuses from the request and wraps the groups into the reply.
 */
#include "task_table.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "db/sqlite.hpp"
#include "db/tasks_queries.hpp"
#include "usage.hpp"
#include "util.hpp"
#include "util/json_text.hpp"

namespace orvix::task_table {

namespace {

using nlohmann::json;

// The left join keeps tasks that have no asset or whose asset row is gone; their path and file
// name are then null. read_record addresses the columns by position, so a change of their order
// must be made there too.
constexpr std::string_view kTaskQuery =
    "SELECT t.id, t.kind, t.status, t.progress, t.message, t.asset_id, t.created_at, t.updated_at,\n"
    "       t.started_at, t.completed_at, a.path, a.file_name\n"
    "FROM tasks t LEFT JOIN assets a ON a.id = t.asset_id\n"
    "ORDER BY t.updated_at DESC, t.created_at DESC LIMIT 2000";
// This compares two numbers and cannot see the SQL text: the LIMIT, this literal and kRowLimit
// have to be changed together.
static_assert(kRowLimit == 2000, "the query's limit");

constexpr std::string_view kVersionSeparator = " \u2014 ";

// A column that must hold UTF-8 text; none for any other value.
std::optional<std::string> utf8_text_column(const db::Statement& row, int column) {
  // Asked before the text is read, because SQLite converts other values on reading and the column
  // type is no longer dependable after a conversion.
  if (sqlite3_column_type(row.handle(), column) != SQLITE_TEXT) return std::nullopt;
  std::string text = row.column_text(column);
  if (!util::is_valid_utf8(text)) return std::nullopt;
  return text;
}

// A column that holds UTF-8 text or null, into `out`; false for any other value.
bool optional_utf8_text_column(const db::Statement& row, int column, std::optional<std::string>& out) {
  if (sqlite3_column_type(row.handle(), column) == SQLITE_NULL) {
    out.reset();
    return true;
  }
  out = utf8_text_column(row, column);
  return out.has_value();
}

// Strict on purpose of a whole row: one column of the wrong type or with invalid UTF-8 drops the
// task. Id, kind, status, progress and both timestamps must be present; the other columns may be
// null.
std::optional<db::TaskRow> read_record(const db::Statement& row) {
  db::TaskRow record;
  auto id = utf8_text_column(row, 0);
  auto kind = utf8_text_column(row, 1);
  auto status = utf8_text_column(row, 2);
  auto created = utf8_text_column(row, 6);
  auto updated = utf8_text_column(row, 7);
  int progress_type = sqlite3_column_type(row.handle(), 3);
  if (!id || !kind || !status || !created || !updated) return std::nullopt;
  // SQLite may hold a whole number such as 0 or 1 as an integer, so both numeric types are
  // accepted.
  if (progress_type != SQLITE_INTEGER && progress_type != SQLITE_FLOAT) return std::nullopt;
  record.id = std::move(*id);
  record.kind = std::move(*kind);
  record.status = std::move(*status);
  record.progress = row.column_double(3);
  record.created_at = std::move(*created);
  record.updated_at = std::move(*updated);
  bool readable = optional_utf8_text_column(row, 4, record.message) &&
                  optional_utf8_text_column(row, 5, record.asset_id) &&
                  optional_utf8_text_column(row, 8, record.started_at) &&
                  optional_utf8_text_column(row, 9, record.completed_at) &&
                  optional_utf8_text_column(row, 10, record.path) &&
                  optional_utf8_text_column(row, 11, record.file_name);
  if (!readable) return std::nullopt;
  return record;
}

std::vector<std::string> enabled_watch_paths(db::Connection& conn) {
  std::vector<std::string> paths;
  // Prepared outside the try block, so a query that cannot be prepared fails the whole listing,
  // while a failing step only shortens the list.
  auto stmt = conn.prepare("SELECT path FROM watch_sources WHERE enabled = 1");
  try {
    while (stmt.step()) {
      if (auto path = utf8_text_column(stmt, 0)) paths.push_back(std::move(*path));
    }
  } catch (const Error&) {
    // What was read still counts.
  }
  return paths;
}

// The path components: a leading "/" as a component of its own, then the
// names, without empty and "." components.
std::vector<std::string_view> path_components(std::string_view path) {
  // The parts are views into the argument, which must outlive them. "/a//b/./c" gives "/", "a",
  // "b" and "c".
  std::vector<std::string_view> parts;
  if (path.starts_with('/')) parts.push_back("/");
  std::size_t start = 0;
  while (start <= path.size()) {
    // Without a further "/" find returns npos, the largest value, so the minimum is the end of the
    // text. `start` then moves one past the size and ends the loop.
    std::size_t end = std::min(path.find('/', start), path.size());
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

// Names where a task's file came from. The recordings folder is tested before the watch folders,
// so a recording stays "recording" even when a watch folder encloses it; a file outside all of
// them is an "import".
class SourceOf {
 public:
  SourceOf(const std::string& data_dir, std::vector<std::string> watch_paths)
      : recordings_(util::join_path(data_dir, "recordings")), watch_paths_(std::move(watch_paths)) {}

  std::string_view operator()(const db::TaskRow& record, std::string_view path) const {
    if (!record.asset_id) return "";
    if (lies_inside(path, recordings_)) return "recording";
    for (const auto& watched : watch_paths_) {
      if (lies_inside(path, watched)) return "watch folder";
    }
    return "import";
  }

 private:
  std::string recordings_;
  std::vector<std::string> watch_paths_;
};


// Builds one row with both token fields null; collect_rows fills them in where they apply.
// Progress is stored as a fraction and shown as a percentage, so 0.5 becomes 50 and 1.2 is capped
// at 100. The message is shown as an error for failed tasks only.
json row_json(const db::TaskRow& record, std::string_view display, const SourceOf& source_of) {
  // Falls back from path to file name to a fixed text, so the row's "path" is never null.
  std::string path = record.path ? *record.path : record.file_name ? *record.file_name : std::string("(no file)");
  auto version = model_version(record.message.value_or(""));
  json row = {
      {"eventId", record.id},
      {"assetId", util::text_or_null(record.asset_id)},
      {"type", record.kind},
      {"source", source_of(record, path)},
      {"modelVersion", util::text_or_null(version)},
      {"status", display},
      {"progress", std::clamp(record.progress * 100.0, 0.0, 100.0)},
      {"created_at", record.created_at},
      {"updated_at", record.updated_at},
      {"started_at", util::text_or_null(record.started_at)},
      {"completed_at", util::text_or_null(record.completed_at)},
      {"input_token", nullptr},
      {"output_token", nullptr},
      {"errMsg", record.status == "failed" ? json(record.message.value_or("")) : json(nullptr)},
  };
  // Moved in last, since source_of still reads `path` while the row is being built.
  row["path"] = std::move(path);
  return row;
}

}  // namespace

std::string_view display_status(std::string_view status) {
  if (status == "running") return "processing";
  if (status == "completed") return "done";
  if (status == "failed") return "error";
  if (status == "cancelled") return "canceled";
  return "wait";
}

std::optional<std::string> model_version(std::string_view message) {
  auto cut = message.find(kVersionSeparator);
  if (cut == std::string_view::npos) return std::nullopt;
  std::string_view word = util::trim(message.substr(0, cut));
  if (word.empty() || word.find(' ') != std::string_view::npos || word == "video-only") return std::nullopt;
  return std::string(word);
}

bool lies_inside(std::string_view path, std::string_view folder) {
  auto base = path_components(folder);
  auto full = path_components(path);
  // The size test comes first because std::equal reads as many components from `full` as `base`
  // has. Whole components are compared, so "/data/rec" does not hold "/data/recordings/a". An
  // empty folder text has no components and holds every path.
  return base.size() <= full.size() && std::equal(base.begin(), base.end(), full.begin());
}

std::vector<TaskGroup> collect_rows(db::Connection& conn, const std::string& data_dir,
                                    const std::vector<std::string>& statuses) {
  SourceOf source_of(data_dir, enabled_watch_paths(conn));
  auto usage = usage::read_usage_by_asset(data_dir);
  auto stmt = conn.prepare(kTaskQuery);

  std::vector<TaskGroup> groups;
  std::unordered_map<std::string, std::size_t> group_at;
  std::unordered_set<std::string> counted_assets;  // assets whose newest analyze task was listed
  try {
    while (stmt.step()) {
      auto record = read_record(stmt);
      if (!record) continue;
      std::string_view display = display_status(record->status);
      // The filter uses the display names, so a client asks for "done", not "completed".
      if (!statuses.empty() && std::find(statuses.begin(), statuses.end(), display) == statuses.end()) continue;

      json row = row_json(*record, display, source_of);
      // Usage is known per asset, so only the first analyze row listed for an asset carries the
      // tokens, and adding up the rows counts them once. Rows removed by the filter never reach
      // this insert and do not use up the asset's turn. The order of the conditions keeps other
      // kinds of task out of the set.
      if (record->asset_id && record->kind == "analyze" && counted_assets.insert(*record->asset_id).second) {
        if (auto found = usage.find(*record->asset_id); found != usage.end()) {
          row["input_token"] = found->second.first;
          row["output_token"] = found->second.second;
        }
      }

      // The prefix gives each task without an asset a group of its own, apart from the keys made
      // of asset ids.
      std::string key = record->asset_id ? *record->asset_id : "task:" + record->id;
      // groups.size() is the index the new group gets from the push_back below, so the two must
      // stay together. Indexes are stored because a growing vector moves its elements.
      auto [place, added] = group_at.try_emplace(std::move(key), groups.size());
      if (added) groups.push_back(TaskGroup{row["path"].get<std::string>()});
      groups[place->second].tasks.push_back(std::move(row));
    }
  } catch (const Error&) {
    // A failing step ends the listing; the rows read so far are answered.
  }
  return groups;
}

json list_all(db::Connection& conn, const std::string& data_dir, const json& params) {
  std::vector<std::string> statuses;
  // Without a status array nothing is filtered. An array that holds no strings also leaves the
  // list empty and so lists every status.
  if (params.is_object() && params.contains("status") && params["status"].is_array()) {
    for (const auto& name : params["status"]) {
      if (name.is_string()) statuses.push_back(name.get<std::string>());
    }
  }
  json groups = json::array();
  for (auto& group : collect_rows(conn, data_dir, statuses)) {
    groups.push_back(json{{"path", std::move(group.path)}, {"tasks", std::move(group.tasks)}});
  }
  return json{{"groups", std::move(groups)}};
}

json handle_list_all(rpc::Call& call) { return list_all(call.conn, call.data_dir, call.params); }

}  // namespace orvix::task_table
