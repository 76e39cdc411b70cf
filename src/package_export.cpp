#include "package_export.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "db/assets.hpp"
#include "db/search_text.hpp"
#include "db/sqlite.hpp"
#include "error.hpp"
#include "log.hpp"
#include "util.hpp"
#include "util/background.hpp"
#include "util/new_file.hpp"
#include "util/regular_file.hpp"
#include "util/system_env.hpp"
#include "util/unicode.hpp"
#include "util/unique_fd.hpp"

namespace orvix::package_export {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr std::array<std::string_view, 4> kStages = {"Freeze file list", "Copy original media", "Write Footage Log",
                                                     "Finalize package"};

struct Job {
  std::string out;
  std::vector<std::string> skipped;
  std::optional<std::string> error;
  std::string state = "running";
  std::shared_ptr<std::atomic<bool>> cancel;
  unsigned stage = 1;
  unsigned done = 0;
  unsigned total = 0;
};

struct JobTable {
  std::mutex mutex;
  std::map<std::string, Job> jobs;
};

JobTable& table() {
  static JobTable jobs;
  return jobs;
}

// The table's lock; a lock that cannot be taken makes the table unusable.
std::unique_lock<std::mutex> lock_table() {
  try {
    return std::unique_lock(table().mutex);
  } catch (const std::system_error&) {
    throw Error("job table poisoned");
  }
}

// Runs `change` on the job's record under the lock; nothing when the job or
// the table is gone.
template <typename F>
void update_job(const std::string& job_id, F&& change) {
  try {
    auto lock = lock_table();
    auto it = table().jobs.find(job_id);
    if (it != table().jobs.end()) change(it->second);
  } catch (const Error&) {
  }
}

// "hh:mm:ss" appended: at least two digits of hours, no upper bound.
void append_clock(std::string& out, std::int64_t ms) {
  const std::int64_t t = std::max<std::int64_t>(ms, 0);
  const auto two = [&](std::int64_t n) {
    out += static_cast<char>('0' + n / 10);
    out += static_cast<char>('0' + n % 10);
  };
  const std::int64_t hours = t / 3600000;
  if (hours < 100) {
    two(hours);
  } else {
    out += std::to_string(hours);
  }
  out += ':';
  two((t / 1000 % 3600) / 60);
  out += ':';
  two(t / 1000 % 60);
}

// ---- collecting ----

bool is_text(const db::Statement& stmt, int column) {
  return sqlite3_column_type(stmt.handle(), column) == SQLITE_TEXT;
}
bool is_optional_integer(const db::Statement& stmt, int column) {
  const int type = sqlite3_column_type(stmt.handle(), column);
  return type == SQLITE_NULL || type == SQLITE_INTEGER;
}
bool is_optional_text(const db::Statement& stmt, int column) {
  const int type = sqlite3_column_type(stmt.handle(), column);
  return type == SQLITE_NULL || type == SQLITE_TEXT;
}

// Every status the analysis writes when it ends without failure: a picture or
// video whose text was read ends "ocr_ready", a recording whose speech was not
// recognised "vad_ready" (its transcript is then empty). Missing, failed and
// not yet analysed assets stay out.
bool is_analysed(const std::string& kind, const std::optional<std::string>& status) {
  if (!status) return false;
  for (std::string_view done : {"probed", "ocr_ready", "indexed", "vad_ready", "transcribed"}) {
    if (*status == done) return true;
  }
  return kind == "image" && *status == "ready";
}

// The asset row when it can be read and the asset is analysed, with its
// title (none when it is not text or is blank).
std::optional<PkgAsset> read_asset_row(db::Connection& conn, const std::string& id) {
  auto stmt =
      conn.cached("SELECT path, file_name, kind, duration_ms, size_bytes, status, title FROM assets WHERE id = ?1");
  stmt->bind(1, id);
  if (!stmt->step()) return std::nullopt;
  if (!is_text(*stmt, 0) || !is_text(*stmt, 1) || !is_text(*stmt, 2) || !is_optional_integer(*stmt, 3) ||
      !is_optional_integer(*stmt, 4) || !is_optional_text(*stmt, 5)) {
    return std::nullopt;
  }
  PkgAsset asset;
  asset.id = id;
  asset.path = stmt->column_text(0);
  asset.file_name = stmt->column_text(1);
  asset.kind = stmt->column_text(2);
  if (!stmt->is_null(3)) asset.duration_ms = stmt->column_int64(3);
  asset.size_bytes = stmt->is_null(4) ? 0 : stmt->column_int64(4);
  if (!is_analysed(asset.kind, stmt->column_optional_text(5))) return std::nullopt;
  if (is_text(*stmt, 6)) {
    auto title = stmt->column_text(6);
    if (!db::is_blank(title)) asset.title = std::move(title);
  }
  return asset;
}

// Each row of a one-parameter query whose columns pass `readable`; a failing
// query gives nothing more.
template <typename Readable, typename Take>
void each_row(db::Connection& conn, std::string_view sql, const std::string& id, Readable&& readable, Take&& take) {
  try {
    auto stmt = conn.cached(sql);
    stmt->bind(1, id);
    while (stmt->step()) {
      if (readable(*stmt)) take(*stmt);
    }
  } catch (const Error& e) {
    log::debug(log::kDefaultTarget, "package export: {}: {}", id, e.chained());
  }
}

void add_tags(db::Connection& conn, PkgAsset& asset) {
  for (std::string_view sql : {"SELECT tag FROM asset_topic_tags WHERE asset_id = ?1 ORDER BY tag",
                               "SELECT tag FROM asset_user_tags WHERE asset_id = ?1 ORDER BY tag"}) {
    each_row(
        conn, sql, asset.id, [](const db::Statement& s) { return is_text(s, 0); },
        [&](const db::Statement& s) {
          auto tag = s.column_text(0);
          if (std::find(asset.tags.begin(), asset.tags.end(), tag) == asset.tags.end()) asset.tags.push_back(tag);
        });
  }
}

void add_summary(db::Connection& conn, PkgAsset& asset) {
  each_row(
      conn,
      "SELECT content FROM asset_summaries WHERE asset_id = ?1 "
      "ORDER BY (template_id = 'brief_summary') DESC, created_at DESC LIMIT 1",
      asset.id, [](const db::Statement& s) { return is_text(s, 0); },
      [&](const db::Statement& s) { asset.summary = s.column_text(0); });
}

void add_moments(db::Connection& conn, PkgAsset& asset) {
  each_row(
      conn, "SELECT start_ms, title FROM asset_chapters WHERE asset_id = ?1 ORDER BY idx", asset.id,
      [](const db::Statement& s) { return sqlite3_column_type(s.handle(), 0) == SQLITE_INTEGER && is_text(s, 1); },
      [&](const db::Statement& s) {
        asset.moments.push_back({s.column_int64(0), s.column_text(1)});
      });
}

void add_transcript(db::Connection& conn, PkgAsset& asset) {
  std::string& out = asset.transcript;
  out.clear();
  bool first = true;
  each_row(
      conn,
      "SELECT start_ms, text FROM segments WHERE asset_id = ?1 AND kind IN ('utterance','speech') "
      "AND COALESCE(text,'') <> '' ORDER BY start_ms",
      asset.id,
      [](const db::Statement& s) { return sqlite3_column_type(s.handle(), 0) == SQLITE_INTEGER && is_text(s, 1); },
      [&](const db::Statement& s) {
        // "[hh:mm:ss] text", one line per segment.
        if (!first) out += '\n';
        first = false;
        out += '[';
        append_clock(out, s.column_int64(0));
        out += "] ";
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s.handle(), 1));
        if (text) out += util::trim({text, static_cast<std::size_t>(sqlite3_column_bytes(s.handle(), 1))});
      });
}

// ---- names ----

bool is_forbidden_in_names(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  return std::u32string_view(U"<>:\"/\\|?*").find(c) != std::u32string_view::npos;
}

// A relative name that stays inside the folder it is joined to: no root and
// no "..", after lexical normalisation.
std::optional<fs::path> contained(const fs::path& name) {
  if (name.empty() || name.has_root_path()) return std::nullopt;
  fs::path normal = name.lexically_normal();
  if (normal.empty() || normal == ".") return std::nullopt;
  for (const auto& part : normal) {
    if (part == "..") return std::nullopt;
  }
  return normal;
}

// The package folder: the name in `dest`, then "name (n)" from 2 on while
// something of that name exists. It is created exclusively, so two exports
// at once never share a folder.
PackageDir create_package_folder(const util::HeldFolder& dest, const fs::path& dest_text, const std::string& name) {
  for (unsigned n = 1;; ++n) {
    const std::string leaf = n == 1 ? name : fmt::format("{} ({})", name, n);
    const fs::path candidate = dest_text / leaf;
    if (auto made = dest.new_child(leaf, candidate.string())) return PackageDir(std::move(*made), candidate);
  }
}

// ---- writing ----

// A file-system failure as the job reports it: the system's text, with the
// path behind it for the log.
[[noreturn]] void throw_fs(const std::error_code& ec, const std::string& what) { throw Error({ec.message(), what}); }

// Out of descriptors is no fault of one file: the run stops and says so.
bool out_of_descriptors(const Error& e) {
  return e.has_code(ErrorKind::os, EMFILE) || e.has_code(ErrorKind::os, ENFILE);
}

[[noreturn]] void throw_descriptor_limit(const Error& e) {
  std::vector<std::string> chain{"the engine has reached its limit of open files: " + std::string(e.what())};
  chain.insert(chain.end(), e.chain().begin(), e.chain().end());
  throw Error(std::move(chain), e.kind(), e.code());
}

// The folder of the package the files go in now: only the last one is held,
// whatever the number of folders, and another is opened again relative to
// the package's held folder, one step at a time and never through a link
// (made first when it is not there yet).
class Folders {
 public:
  const util::HeldFolder& ensure(const PackagePath& folder) {
    if (held_ && held_->first == folder.relative) return held_->second;
    held_.reset();
    try {
      held_.emplace(folder.relative, folder.root->folder().below(folder.relative.string(), true, folder.string()));
    } catch (const Error& e) {
      if (out_of_descriptors(e)) throw_descriptor_limit(e);
      throw Error({os_text_or_what(e), "create " + folder.string()});
    }
    return held_->second;
  }

 private:
  std::optional<std::pair<fs::path, util::HeldFolder>> held_;
};

// The place of a new file at `path`, in `folder`: the held folder `path`
// names. The file replaces nothing, so what is at its name now is not looked
// up: the rename that puts it in place refuses a name that is taken.
util::Place new_place_in(const util::HeldFolder& folder, const PackagePath& path) {
  return util::Place{folder.dup(), path.filename().string(), std::nullopt, path.string()};
}

util::NewFile new_file_in(const util::HeldFolder& folder, const PackagePath& path, const std::string& data_dir) {
  return util::NewFile(new_place_in(folder, path), util::NewFile::Replace::nothing, data_dir);
}

void write_whole(const util::HeldFolder& folder, const PackagePath& path, std::string_view content,
                 const std::string& data_dir) {
  auto file = new_file_in(folder, path, data_dir);
  if (const int err = util::write_all(file.fd(), content)) {
    throw_fs(std::error_code(err, std::generic_category()), "write " + path.string());
  }
  file.commit();
}

std::string pretty(const json& value) { return value.dump(2, ' ', false, json::error_handler_t::replace); }

json transcript_json(const PkgAsset& asset) {
  json moments = json::array();
  for (const auto& m : asset.moments) {
    moments.push_back({{"startMs", m.start_ms}, {"time", clock_text(m.start_ms)}, {"title", m.title}});
  }
  return {{"file", asset.file_name},
          {"keyMoments", std::move(moments)},
          {"summary", asset.summary},
          {"tags", asset.tags},
          {"title", asset.title ? json(*asset.title) : json(nullptr)}};
}

std::string media_entry(const fs::path& relative_name) {
  std::string text = "media/" + relative_name.string();
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

json manifest_json(const std::vector<PkgAsset>& assets, const std::vector<fs::path>& names,
                   const std::vector<bool>& copied, const std::string& title) {
  json files = json::array();
  for (std::size_t i = 0; i < assets.size(); ++i) {
    files.push_back({{"assetId", assets[i].id},
                     {"file", assets[i].file_name},
                     {"media", copied[i] ? json(media_entry(names[i])) : json(nullptr)}});
  }
  return {{"createdAt", util::utc_rfc3339(std::chrono::system_clock::now())},
          {"files", std::move(files)},
          {"generator", "Orvix"},
          {"title", title}};
}

// The source is opened once and copied through its descriptor, so what is
// copied is the regular file that was opened, whatever its name holds later.
// `folder` is the folder `dest` goes in, made already.
bool copy_media(const PkgAsset& asset, const util::HeldFolder& folder, const PackagePath& dest,
                const std::string& data_dir) {
  try {
    const auto source = util::open_regular_file(asset.path, "open " + asset.path);
    auto copy = new_file_in(folder, dest, data_dir);
    if (const int err = util::copy_all(source.get(), copy.fd())) throw os_error("copy " + asset.path, err);
    copy.commit();
    return true;
  } catch (const Error& e) {
    if (out_of_descriptors(e)) throw_descriptor_limit(e);
    log::warn(log::kDefaultTarget, "package export: copy {}: {}", asset.path, e.chained());
    return false;
  }
}

void write_transcripts(const PkgAsset& asset, const PackageDir& out_dir, const fs::path& relative_stem,
                       Folders& folders, const std::string& data_dir) {
  const PackagePath folder = out_dir / "transcripts" / relative_stem.parent_path();
  const util::HeldFolder& held = folders.ensure(folder);
  std::string stem = util::lossy_utf8(relative_stem.filename().string());
  if (stem.empty()) stem = asset.id;
  write_whole(held, folder / (stem + ".txt"), asset.transcript, data_dir);
  write_whole(held, folder / (stem + ".json"), pretty(transcript_json(asset)), data_dir);
}

// A copy that fails is noted among the job's skipped files.
bool copy_and_note(const std::string& job_id, const PkgAsset& asset, const util::HeldFolder& folder,
                   const PackagePath& dest, const std::string& data_dir) {
  const bool copied = copy_media(asset, folder, dest, data_dir);
  if (!copied) update_job(job_id, [&](Job& job) { job.skipped.push_back(asset.file_name); });
  return copied;
}

// One task at a time on a thread of its own, beside the caller's work: the
// caller hands a task over, does its own part and waits for the task before
// it hands over the next. The thread ends with this object, after the task
// it runs.
class Beside {
 public:
  Beside() : thread_([this](const std::stop_token& stop) { run(stop); }) {}

  void start(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      task_ = std::move(task);
      failure_ = nullptr;
    }
    handed_.notify_one();
  }
  // Waits for the task handed over last; its exception is thrown here.
  void wait() {
    std::unique_lock lock(mutex_);
    finished_.wait(lock, [&] { return !task_ && !running_; });
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  }

 private:
  void run(const std::stop_token& stop) {
    util::set_thread_name("package-notes");
    std::unique_lock lock(mutex_);
    while (handed_.wait(lock, stop, [&] { return static_cast<bool>(task_); })) {
      const std::function<void()> task = std::exchange(task_, nullptr);
      running_ = true;
      lock.unlock();
      std::exception_ptr failure;
      try {
        task();
      } catch (...) {
        failure = std::current_exception();
      }
      lock.lock();
      running_ = false;
      failure_ = failure;
      finished_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable_any handed_;
  std::condition_variable finished_;
  std::function<void()> task_;  // handed over, not yet taken
  bool running_ = false;
  std::exception_ptr failure_;
  std::jthread thread_;  // last: it stops and is joined before the rest goes
};

void run_export(const std::string& job_id, std::vector<PkgAsset> assets, const PackageDir& out_dir, std::string title,
                Flags flags, std::shared_ptr<std::atomic<bool>> cancel, const std::string& data_dir) {
  std::optional<std::string> failure;
  try {
    write_package(job_id, assets, out_dir, title, flags, cancel, data_dir);
  } catch (...) {
    Error error = current_error();
    log::warn(log::kDefaultTarget, "package export {} failed: {}", job_id, error.chained());
    failure = error.what();
  }
  finish_job(job_id, *cancel, failure);
}

}  // namespace

PackageDir::PackageDir(const fs::path& existing)
    : folder_(util::HeldFolder::open(existing.string(), existing.string())), text_(existing) {}

util::NewFile new_file_in_package(const PackagePath& path, const std::string& data_dir) {
  return new_file_in(path.root->folder().below(path.relative.parent_path().string(), false, path.string()), path,
                     data_dir);
}

std::string clock_text(std::int64_t ms) {
  std::string text;
  append_clock(text, ms);
  return text;
}

std::vector<PkgAsset> collect_assets(db::Connection& conn, const std::vector<std::string>& ids) {
  // One read snapshot for the whole list: every asset is read as of the same
  // moment, and the queries share one lock instead of taking one each.
  std::optional<db::Transaction> snapshot;
  try {
    if (!conn.in_transaction()) snapshot.emplace(conn, db::Transaction::Mode::deferred);
  } catch (const Error& e) {
    log::debug(log::kDefaultTarget, "package export: read snapshot: {}", e.chained());
  }
  std::vector<PkgAsset> assets;
  for (const auto& id : ids) {
    std::optional<PkgAsset> asset;
    try {
      asset = read_asset_row(conn, id);
    } catch (const Error& e) {
      log::debug(log::kDefaultTarget, "package export: {}: {}", id, e.chained());
    }
    if (!asset) continue;
    add_tags(conn, *asset);
    add_summary(conn, *asset);
    add_moments(conn, *asset);
    add_transcript(conn, *asset);
    assets.push_back(std::move(*asset));
  }
  try {
    if (snapshot) snapshot->commit();
  } catch (const Error& e) {
    log::debug(log::kDefaultTarget, "package export: read snapshot: {}", e.chained());
  }
  return assets;
}

std::string sanitize_file_name(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const auto& c : util::Utf8Chars(text)) {
    if (is_forbidden_in_names(c.value)) {
      out += '_';
    } else {
      out.append(text.substr(c.offset, c.size));
    }
  }
  return out;
}

std::string sanitize_name(std::string_view title) {
  const std::string clean = sanitize_file_name(title);
  std::string_view name = util::trim(clean);
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return name.empty() ? std::string(kDefaultTitle) : std::string(name);
}

std::optional<fs::path> common_root(const std::vector<fs::path>& paths) {
  std::optional<std::vector<fs::path>> shared;
  for (const auto& path : paths) {
    if (!path.has_parent_path()) continue;
    const fs::path parent = path.parent_path();
    std::vector<fs::path> parts(parent.begin(), parent.end());
    if (!shared) {
      shared = std::move(parts);
      continue;
    }
    std::size_t n = 0;
    while (n < shared->size() && n < parts.size() && (*shared)[n] == parts[n]) ++n;
    shared->resize(n);
  }
  if (!shared || shared->empty()) return std::nullopt;
  fs::path root;
  for (const auto& part : *shared) root /= part;
  return root;
}

fs::path first_unused(const fs::path& folder, const std::string& stem, const std::string& extension,
                      std::set<fs::path>& used) {
  fs::path candidate = folder / (stem + extension);
  for (unsigned n = 2; used.count(candidate) > 0; ++n) {
    candidate = folder / fmt::format("{} ({}){}", stem, n, extension);
  }
  used.insert(candidate);
  return candidate;
}

fs::path unique_file_name(const fs::path& path, const std::optional<fs::path>& root, std::set<fs::path>& used) {
  std::optional<fs::path> name;
  if (root) {
    auto [root_end, path_at] = std::mismatch(root->begin(), root->end(), path.begin(), path.end());
    if (root_end == root->end()) {
      fs::path relative;
      for (; path_at != path.end(); ++path_at) relative /= *path_at;
      name = contained(relative);
    }
  }
  if (!name) name = contained(path.filename());
  // A path without a usable file name at all (stored text, not a real file).
  if (!name) name = fs::path(sanitize_file_name(path.filename().string()) + "_");
  return first_unused(name->parent_path(), name->stem().string(), name->extension().string(), used);
}

namespace {

json start_in(std::vector<PkgAsset> assets, const util::HeldFolder& dest, const fs::path& dest_text,
              const std::string& title, Flags flags, const std::string& data_dir) {
  auto out_dir = std::make_shared<const PackageDir>(create_package_folder(dest, dest_text, sanitize_name(title)));
  const std::string job_id = util::uuid_v4();
  auto cancel_flag = std::make_shared<std::atomic<bool>>(false);
  {
    auto lock = lock_table();
    Job job;
    job.out = util::lossy_utf8(out_dir->string());
    job.cancel = cancel_flag;
    job.total = static_cast<unsigned>(assets.size());
    table().jobs.insert_or_assign(job_id, std::move(job));
  }
  bool started = false;
  try {
    // The engine's shutdown cancels the export as a client would.
    started = util::background::start(
        "package-export", [job_id, assets = std::move(assets), out_dir, title, flags, cancel_flag, data_dir](
                              const std::stop_token& stop) mutable {
          std::stop_callback cancel_on_stop(stop, [&cancel_flag] { cancel_flag->store(true); });
          run_export(job_id, std::move(assets), *out_dir, title, flags, cancel_flag, data_dir);
        });
  } catch (const std::system_error& e) {
    log::warn(log::kDefaultTarget, "package export {}: start the thread: {}", job_id, e.what());
  }
  if (!started) {
    finish_job(job_id, *cancel_flag, "failed to spawn thread");
    throw Error("failed to spawn thread");
  }
  return {{"jobId", job_id}, {"out", util::lossy_utf8(out_dir->string())}};
}

}  // namespace

json start(std::vector<PkgAsset> assets, const rpc::Destination& dest, const std::string& title, Flags flags,
           const std::string& data_dir) {
  if (assets.empty()) throw Error("No analyzed files are ready to export.");
  if (flags.inventory) {
    // The workbook is named after the title: a name too long for the file
    // system is refused before anything is copied.
    const std::string workbook = sanitize_name(title) + std::string(kFootageLogSuffix);
    const long max = ::fpathconf(dest.place.folder.fd(), _PC_NAME_MAX);
    if (max > 0 && workbook.size() > static_cast<std::size_t>(max)) {
      throw os_error("create " + (fs::path(dest.path) / sanitize_name(title) / workbook).string(), ENAMETOOLONG);
    }
  }
  return start_in(std::move(assets), dest.make_folder(), dest.path, title, flags, data_dir);
}

json start(std::vector<PkgAsset> assets, const std::string& dest_dir, const std::string& title, Flags flags,
           const std::string& data_dir) {
  if (assets.empty()) throw Error("No analyzed files are ready to export.");
  std::error_code ec;
  fs::create_directories(dest_dir, ec);
  if (ec) throw os_error(fmt::format("create {}", dest_dir), ec.value());
  util::HeldFolder dest = util::HeldFolder::open(dest_dir, dest_dir);
  dest.hand_to_user();
  return start_in(std::move(assets), dest, dest_dir, title, flags, data_dir);
}

void write_package(const std::string& job_id, const std::vector<PkgAsset>& assets, const PackageDir& out_dir,
                   const std::string& title, Flags flags, const std::shared_ptr<std::atomic<bool>>& cancel,
                   const std::string& data_dir) {
  std::vector<fs::path> paths;
  paths.reserve(assets.size());
  for (const auto& asset : assets) paths.emplace_back(asset.path);
  const auto root = common_root(paths);
  std::set<fs::path> used_names;
  std::set<fs::path> used_stems;
  std::vector<fs::path> names;
  for (const auto& path : paths) names.push_back(unique_file_name(path, root, used_names));
  update_job(job_id, [](Job& job) {
    job.stage = 1;
    job.done = 0;
  });

  // Names that differ only in their extension would share transcript files;
  // the later one takes the next free "(n)".
  std::vector<fs::path> stems;
  if (flags.transcripts) {
    stems.reserve(names.size());
    for (const auto& name : names) {
      fs::path stem = name;
      stem.replace_extension();
      stems.push_back(first_unused(stem.parent_path(), stem.filename().string(), "", used_stems));
    }
  }

  // The workbook differs with the copies only in which of them were made:
  // it is written beside them as if every one is, and put in place after
  // them when that held (written again when it did not, or failed).
  const std::vector<bool> expected(assets.size(), flags.media);
  const std::string safe_title = sanitize_name(title);
  std::optional<util::NewFile> early_log;
  // Declared after everything its task uses, so its thread has ended before
  // any of that goes (a cancel or failure waits for the workbook to be done).
  std::optional<Beside> log_writer;
  if (flags.inventory) {
    log_writer.emplace();
    log_writer->start([&] {
      early_log.emplace(new_place_in(out_dir.folder(), footage_log_path(out_dir, safe_title)),
                        util::NewFile::Replace::nothing, data_dir);
      write_footage_log_into(*early_log, assets, names, expected);
    });
  }

  // Each asset's files, then the next one's: a cancel takes effect before the
  // next asset, and the first failure ends the run before anything after it.
  // Within one asset its transcripts are written on a second thread while
  // its media are copied here: the copy keeps one core in the kernel, and
  // the small files written one after each copy would add their whole time
  // to it.
  std::vector<bool> copied(assets.size(), false);
  Folders media_folders;
  Folders note_folders;  // used by the transcript tasks alone
  std::optional<Beside> notes;
  if (flags.media && flags.transcripts) notes.emplace();
  for (std::size_t i = 0; i < assets.size(); ++i) {
    if (cancel->load()) return;
    const PackagePath media = out_dir / "media" / names[i];
    const util::HeldFolder* media_folder = flags.media ? &media_folders.ensure(media.parent_path()) : nullptr;
    const auto write_notes = [&, i] { write_transcripts(assets[i], out_dir, stems[i], note_folders, data_dir); };
    if (notes) notes->start(write_notes);
    if (media_folder) copied[i] = copy_and_note(job_id, assets[i], *media_folder, media, data_dir);
    if (notes) {
      notes->wait();
    } else if (flags.transcripts) {
      write_notes();
    }
    update_job(job_id, [&](Job& job) { job.done = static_cast<unsigned>(i + 1); });
  }
  notes.reset();

  update_job(job_id, [](Job& job) { job.stage = 2; });
  if (flags.inventory && !cancel->load()) {
    bool written = false;
    try {
      log_writer->wait();
      written = copied == expected;
    } catch (const Error& e) {
      log::debug(log::kDefaultTarget, "package export: footage log beside the copies: {}", e.chained());
    }
    if (written) {
      early_log->commit();
    } else {
      early_log.reset();
      write_footage_log(out_dir, safe_title, assets, names, copied, data_dir);
    }
  }
  update_job(job_id, [](Job& job) { job.stage = 3; });
  write_whole(out_dir.folder(), out_dir / "manifest.json", pretty(manifest_json(assets, names, copied, title)), data_dir);
}

void finish_job(const std::string& job_id, const std::atomic<bool>& cancel, const std::optional<std::string>& error) {
  update_job(job_id, [&](Job& job) {
    if (error) {
      job.state = "error";
      job.error = error;
    } else if (cancel.load()) {
      job.state = "cancelled";
    } else {
      job.state = "done";
      job.stage = 3;
    }
  });
}

json status(const std::string& job_id) {
  Job record;
  try {
    auto lock = lock_table();
    auto it = table().jobs.find(job_id);
    if (it == table().jobs.end()) return {{"state", "unknown"}};
    record = it->second;
  } catch (const Error&) {
    return {{"state", "unknown"}};
  }
  return {{"state", record.state}, {"stage", record.stage},
          {"stages", kStages},     {"done", record.done},
          {"total", record.total}, {"error", record.error ? json(*record.error) : json(nullptr)},
          {"out", record.out},     {"skipped", record.skipped}};
}

bool cancel(const std::string& job_id) {
  bool found = false;
  update_job(job_id, [&](Job& job) {
    job.cancel->store(true);
    found = true;
  });
  return found;
}

json handle_export_package(rpc::Call& call) {
  auto ids = call.texts("assetIds");
  const auto dest = call.destination("destDir", rpc::Call::Target::folder);
  const std::string title = call.text_or("title", kDefaultTitle);
  const Flags flags{call.boolean("media", true), call.boolean("transcripts", true), call.boolean("inventory", true)};
  return start(collect_assets(call.conn, ids), dest, title, flags, call.data_dir);
}

json handle_status(rpc::Call& call) { return status(call.required_text("jobId")); }

json handle_cancel(rpc::Call& call) { return {{"ok", cancel(call.required_text("jobId"))}}; }

}  // namespace orvix::package_export
