#include "db/upkeep.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "db/assets.hpp"
#include "db/search_text.hpp"
#include "error.hpp"
#include "log.hpp"
#include "util.hpp"
#include "util/platform.hpp"

namespace orvix::db {

namespace {

constexpr std::string_view kTarget = "orvix_engine::db";

// Anything at the path, a dangling link included.
bool anything_at(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// A control character: C0, DEL, or C1 in its UTF-8 form.
bool has_control_character(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < name.size()) {
      auto next = static_cast<unsigned char>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

bool is_valid_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find_first_of("/\\:*?\"<>|") != std::string_view::npos) return false;
  return !has_control_character(name);
}

// Renames without ever replacing what is at `to`. Where the file system
// cannot refuse a replacement by itself, a hard link to the new name (which
// fails when the name is taken) followed by removing the old name does the
// same. Returns 0 or the errno of the failure.
int rename_no_replace(const std::string& from, const std::string& to) {
  int err = util::platform::rename_no_replace(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str());
  if (err == 0) return 0;
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return err;
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  if (::unlink(from.c_str()) != 0) {
    err = errno;
    ::unlink(to.c_str());
    return err;
  }
  return 0;
}

// The last component of a path and the folder part before it (with its
// trailing slash), split at the last "/".
std::pair<std::string_view, std::string_view> split_last(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {std::string_view(), path};
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

// The extension of a file name: the text after its last dot, unless that dot
// is the name's first character. An empty extension ("name.") still counts.
std::optional<std::string_view> extension_of(std::string_view file_name) {
  auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || file_name == "..") return std::nullopt;
  return file_name.substr(dot + 1);
}

// The file name of a stored path: its last component when that is a real
// name in valid text, else the whole path.
std::string file_name_of(std::string_view path) {
  auto trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  auto name = split_last(trimmed).second;
  if (name.empty() || name == "." || name == ".." || !util::is_valid_utf8(name)) return std::string(path);
  return std::string(name);
}

constexpr std::string_view kMarkPathMissing =
    "UPDATE assets SET status = 'missing', updated_at = datetime('now') WHERE path = ?1 AND status != 'missing'";

}  // namespace

std::string insert_asset(Connection& conn, const NewAsset& asset) {
  auto upsert = conn.cached(
      "INSERT INTO assets (id, path, file_name, ext, size_bytes, content_hash, kind, memory_channel, status, "
      "imported_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'pending', datetime('now'), datetime('now')) "
      "ON CONFLICT(path) DO UPDATE SET size_bytes = excluded.size_bytes, content_hash = excluded.content_hash, "
      "kind = excluded.kind, memory_channel = excluded.memory_channel, updated_at = excluded.updated_at "
      "RETURNING id");
  upsert->bind_all(asset.id, asset.path, asset.file_name, asset.ext, asset.size_bytes, asset.content_hash, asset.kind,
                   asset.memory_channel);
  if (!upsert->step()) throw Error(std::string(kNoRowsMessage));
  auto id = upsert->column_text(0);
  // Stepped to its end: the statement's write is complete before it is reset.
  while (upsert->step()) {
  }
  return id;
}

namespace {

// `statements[slot]`, prepared on first use from `row` repeated n times
// after `head`.
Statement& rows_statement(Connection& conn, std::vector<std::optional<Statement>>& statements, std::size_t slot,
                          std::size_t n, std::string_view head, std::string_view row) {
  if (statements.size() <= slot) statements.resize(slot + 1);
  auto& statement = statements[slot];
  if (!statement) {
    std::string sql(head);
    sql.reserve(head.size() + n * (row.size() + 1));
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) sql += ',';
      sql += row;
    }
    statement.emplace(conn.prepare(sql));
  }
  return *statement;
}

// The number of rows of the next statement for `left` rows: the largest
// power of two up to kRowsPerStatement, so that any number of rows takes a
// few statements of at most log2(kRowsPerStatement) + 1 prepared sizes.
constexpr std::size_t kRowsPerStatement = 256;
std::size_t rows_of_next_statement(std::size_t left) { return std::bit_floor(std::min(left, kRowsPerStatement)); }
std::size_t slot_of(std::size_t rows) { return static_cast<std::size_t>(std::countr_zero(rows)); }

// Runs a statement whose parameters are bound, and resets it for the next
// use whether it ran or not.
void run_and_reset(Statement& statement) {
  try {
    statement.run();
  } catch (...) {
    statement.reset();
    throw;
  }
  statement.reset();
}

}  // namespace

void NewAssetWriter::insert(const std::vector<NewAssetRows>& rows) {
  if (rows.empty()) return;
  Savepoint whole(conn_);
  // The values insert_asset, create_task and insert_segment write, and a
  // document's status and probe as storing its passages leaves them. The
  // rows' texts outlive each statement's run, so they are bound without a
  // copy. 'now' is SQLite's own, read once for all the rows: written as
  // datetime('now') it would be the same for every row of a statement yet
  // worked out again for each.
  const std::string now = conn_.query_text("SELECT datetime('now')").value_or("");
  for (std::size_t first = 0; first < rows.size();) {
    const auto n = rows_of_next_statement(rows.size() - first);
    auto& assets = rows_statement(
        conn_, assets_, slot_of(n), n,
        "INSERT INTO assets (id, path, file_name, ext, size_bytes, content_hash, kind, memory_channel, status, "
        "probe_json, imported_at, updated_at) VALUES ",
        "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    int index = 0;
    for (std::size_t i = first; i < first + n; ++i) {
      const auto& row = rows[i];
      const auto& asset = row.asset;
      assets.bind_static(++index, asset.id);
      assets.bind_static(++index, asset.path);
      assets.bind_static(++index, asset.file_name);
      assets.bind_static(++index, asset.ext);
      assets.bind(++index, asset.size_bytes);
      assets.bind_static(++index, asset.content_hash);
      assets.bind_static(++index, asset.kind);
      assets.bind_static(++index, asset.memory_channel);
      assets.bind_static(++index, row.passages ? "indexed" : "pending");
      if (row.passages) {
        assets.bind_static(++index, "{}");
      } else {
        assets.bind(++index, std::nullopt);
      }
      assets.bind_static(++index, now);
      assets.bind_static(++index, now);
    }
    run_and_reset(assets);
    first += n;
  }
  std::vector<const NewAssetRows*> media;
  for (const auto& row : rows) {
    if (!row.passages) media.push_back(&row);
  }
  for (std::size_t first = 0; first < media.size();) {
    const auto n = rows_of_next_statement(media.size() - first);
    auto& tasks = rows_statement(
        conn_, tasks_, slot_of(n), n,
        "INSERT INTO tasks (id, kind, status, progress, message, asset_id, created_at, updated_at) VALUES ",
        "(?, 'analyze', 'queued', 0, 'queued for analysis pipeline', ?, ?, ?)");
    int index = 0;
    for (std::size_t i = first; i < first + n; ++i) {
      tasks.bind_static(++index, media[i]->task_id);
      tasks.bind_static(++index, media[i]->asset.id);
      tasks.bind_static(++index, now);
      tasks.bind_static(++index, now);
    }
    run_and_reset(tasks);
    first += n;
  }
  constexpr std::size_t kPassagesPerStatement = 32;
  std::vector<std::pair<const std::string*, const NewAssetRows::Passage*>> passages;
  for (const auto& row : rows) {
    if (!row.passages) continue;
    for (const auto& passage : *row.passages) passages.emplace_back(&row.asset.id, &passage);
  }
  for (std::size_t first = 0; first < passages.size(); first += kPassagesPerStatement) {
    const auto n = std::min(kPassagesPerStatement, passages.size() - first);
    auto& insert = rows_statement(
        conn_, passages_, n - 1, n,
        "INSERT INTO segments (id, asset_id, start_ms, end_ms, kind, text, search_text, speaker_id, created_at, "
        "anchor) VALUES ",
        "(?, ?, ?, ?, 'document_body', ?, ?, NULL, ?, ?)");
    int index = 0;
    for (std::size_t i = first; i < first + n; ++i) {
      const auto& [asset_id, passage] = passages[i];
      insert.bind_static(++index, passage->id);
      insert.bind_static(++index, *asset_id);
      insert.bind(++index, passage->at_ms);
      insert.bind(++index, passage->at_ms);
      insert.bind_static(++index, passage->text);
      if (passage->search_text) {
        insert.bind_static(++index, *passage->search_text);
      } else {
        insert.bind(++index, fts_search_text(passage->text));
      }
      insert.bind_static(++index, now);
      insert.bind_static(++index, passage->anchor);
    }
    run_and_reset(insert);
  }
  whole.release();
}

bool is_excluded_path(Connection& conn, std::string_view path) {
  try {
    return conn.query_int64("SELECT 1 FROM library_exclusions WHERE path = ?1", path) == 1;
  } catch (...) {
    return false;
  }
}

nlohmann::json rename_asset_file(Connection& conn, std::string_view asset_id, std::string_view name) {
  const std::string trimmed(util::trim(name));
  if (!is_valid_file_name(trimmed)) throw Error("invalid file name");

  auto old_path = conn.query_text("SELECT path FROM assets WHERE id = ?1", asset_id);
  if (!old_path) throw Error(std::string(kNoRowsMessage));

  const auto [folder, old_name] = split_last(*old_path);
  const auto ext = extension_of(old_name);
  const std::string new_name = ext ? trimmed + "." + util::lossy_utf8(*ext) : trimmed;
  const std::string new_path = std::string(folder) + new_name;

  if (std::filesystem::path(new_path) == std::filesystem::path(*old_path)) {
    return {{"path", *old_path}, {"fileName", new_name}, {"renamed", false}};
  }
  const auto taken = [&] { return Error("a file named " + new_name + " already exists"); };
  if (anything_at(new_path)) throw taken();

  if (int err = rename_no_replace(*old_path, new_path); err != 0) {
    if (err == EEXIST) throw taken();
    throw Error(std::strerror(err)).context("rename " + *old_path);
  }
  try {
    conn.execute(
        "UPDATE assets SET path = ?1, file_name = ?2, title = NULL, updated_at = datetime('now') WHERE id = ?3",
        new_path, new_name, asset_id);
  } catch (...) {
    // The row still names the old path: put the file back there so the two
    // agree again.
    Error error = current_error();
    if (int err = rename_no_replace(new_path, *old_path); err != 0) {
      log::warn(kTarget, "could not rename {} back to {} after the library update failed: {}", new_path, *old_path,
                std::strerror(err));
    }
    throw error;
  }
  return {{"path", new_path}, {"fileName", new_name}, {"renamed", true}};
}

std::uint64_t mark_path_missing(Connection& conn, std::string_view path) {
  return static_cast<std::uint64_t>(conn.execute(kMarkPathMissing, path));
}

std::uint64_t update_asset_path(Connection& conn, std::string_view old_path, std::string_view new_path) {
  return static_cast<std::uint64_t>(conn.execute(
      "UPDATE assets SET path = ?2, file_name = ?3, "
      "status = CASE WHEN status = 'missing' THEN 'pending' ELSE status END, updated_at = datetime('now') "
      "WHERE path = ?1",
      old_path, new_path, file_name_of(new_path)));
}

std::uint64_t reconcile_missing_paths(Connection& conn) {
  std::vector<std::string> paths;
  {
    auto select = conn.prepare("SELECT path FROM assets WHERE status != 'missing'");
    while (select.step()) paths.push_back(select.column_text(0));
  }
  std::uint64_t marked = 0;
  for (const auto& path : paths) {
    if (!path_exists(path)) marked += mark_path_missing(conn, path);
  }
  return marked;
}

}  // namespace orvix::db
