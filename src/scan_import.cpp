// "library.importPaths": files and folders turned into assets. A file already
// in the library with the same content is left alone, a moved one keeps its
// asset, a new or changed media file is queued for analysis and a document
// gets its passages at once.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "db/search_text.hpp"
#include "db/sqlite.hpp"
#include "db/tasks_queries.hpp"
#include "db/upkeep.hpp"
#include "db/write_connection.hpp"
#include "doc_text.hpp"
#include "error.hpp"
#include "job_opts.hpp"
#include "log.hpp"
#include "scan.hpp"
#include "scan_internal.hpp"
#include "util.hpp"
#include "util/unicode.hpp"
#include "util/unique_fd.hpp"

namespace orvix::scan {
namespace {

constexpr std::string_view kImportLogTarget = "orvix_engine::scan";

constexpr std::uint64_t kHashChunk = 65536;
constexpr std::uint64_t kLegacyChunk = 4096;
constexpr int kMaxWalkDepth = 5;

// Document types whose text is read in a helper process, which may take long.
constexpr std::array<std::string_view, 4> kSlowDocuments = {"pdf", "docx", "pptx", "xlsx"};

struct DigestCloser {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) throw Error("SHA-256 unavailable");
  }
  void update(const void* data, std::size_t size) { EVP_DigestUpdate(ctx_.get(), data, size); }
  void update_size(std::uint64_t size) {
    std::array<unsigned char, 8> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(size >> (8 * i));
    update(bytes.data(), bytes.size());
  }
  std::string hex() {
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest.data(), &length);
    std::string out;
    util::hex_lower_array(digest, out);
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, DigestCloser> ctx_;
};

// Reads from `offset` until `want` bytes are in hand or the file ends.
// `size` is the file's length as its metadata gave it: a short read that
// ends right there is the end of the file, which spares the read that would
// only answer 0. A file that changed meanwhile is read on until a read
// answers 0, as without it.
std::size_t read_fully(int fd, std::uint64_t offset, unsigned char* out, std::size_t want, std::uint64_t size,
                       const std::string& path) {
  std::size_t got = 0;
  while (got < want) {
    auto n = ::pread(fd, out + got, want - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error("read " + path, errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    if (got < want && offset + got == size) break;
  }
  return got;
}

// content_hash of the file open on `fd` (not read when `size` is 0).
std::string hash_of_open_file(int fd, std::uint64_t size, const std::string& path) {
  Sha256 sha;
  sha.update_size(size);
  if (size > 0) {
    // Not cleared: only the bytes read are hashed.
    std::array<unsigned char, kHashChunk> buffer;
    sha.update(buffer.data(), read_fully(fd, 0, buffer.data(), kHashChunk, size, path));
    if (size > kHashChunk) {
      auto tail = std::max(kHashChunk, size - kHashChunk);
      sha.update(buffer.data(), read_fully(fd, tail, buffer.data(), kHashChunk, size, path));
    }
  }
  return "c1:" + sha.hex();
}

// The last component of a path as stored: "unknown" when there is none or it
// is not UTF-8.
std::string stored_file_name(const std::string& path) {
  auto slash = path.rfind('/');
  auto name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || !util::is_valid_utf8(name)) return "unknown";
  return name;
}

bool metadata_readable(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

std::mutex g_hook_mutex;
std::function<void(ImportPoint, const std::string&)> g_hook;
std::atomic<bool> g_hook_set{false};

void reach(ImportPoint point, const std::string& path) {
  if (!g_hook_set.load(std::memory_order_relaxed)) return;
  std::function<void(ImportPoint, const std::string&)> hook;
  {
    std::lock_guard lock(g_hook_mutex);
    hook = g_hook;
  }
  if (hook) hook(point, path);
}

// The library keeps paths as text: a name that is not UTF-8 would be stored
// under its lossy form, which names no file and which two such names share.
Error not_utf8_path(std::string_view path) {
  std::string shown;
  for (util::Utf8Char c : util::Utf8Chars(path)) {
    if (c.valid) {
      shown.append(path.substr(c.offset, c.size));
      continue;
    }
    for (std::size_t i = c.offset; i < c.end(); ++i) {
      shown += fmt::format("\\x{:02X}", static_cast<unsigned char>(path[i]));
    }
  }
  return Error("path is not valid UTF-8: " + shown);
}

// Writes of a folder import are committed in batches: a transaction per file
// would make every file wait for the disk several times. A batch ends after
// enough files or time, and before a document that a helper process reads, so
// that other writers of the library are never kept waiting long.
class WriteBatch {
 public:
  explicit WriteBatch(db::Connection& conn) : conn_(conn), enabled_(!conn.in_transaction()) {}
  ~WriteBatch() {
    try {
      commit();
    } catch (...) {
      log::warn(kImportLogTarget, "import batch not committed: {}", current_error().chained());
    }
  }
  WriteBatch(const WriteBatch&) = delete;
  WriteBatch& operator=(const WriteBatch&) = delete;

  // How long the open batch may still last before it is due to end; zero
  // when none is open.
  std::chrono::milliseconds time_left() const {
    if (!open_) return std::chrono::milliseconds{0};
    const auto left = kTime - (std::chrono::steady_clock::now() - started_);
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(left), std::chrono::milliseconds{0});
  }

  // True when before_file will commit the open batch.
  bool ends_before_file() const {
    return enabled_ && open_ && (files_ >= kFiles || std::chrono::steady_clock::now() - started_ >= kTime);
  }

  void before_file() { before_file(ends_before_file()); }

  // `end_open_batch`: what ends_before_file answered just before.
  void before_file(bool end_open_batch) {
    if (!enabled_) return;
    if (end_open_batch) {
      commit();
      // Writers that queued behind this batch go before the next one.
      yield_write_lock(conn_);
    }
    begin();
    ++files_;
  }

  // Opens the next batch unless one is open.
  void begin() {
    if (!enabled_ || open_) return;
    // Immediate: a batch that read first could not take the write lock
    // later once another connection has written meanwhile.
    conn_.exec("BEGIN IMMEDIATE");
    open_ = true;
    files_ = 0;
    started_ = std::chrono::steady_clock::now();
    // Nobody else writes while the batch is open, so one look covers it.
    exclusions_ = any("SELECT EXISTS (SELECT 1 FROM library_exclusions)");
    // The import itself writes only current hash values.
    legacy_hashes_ = any(
        "SELECT EXISTS (SELECT 1 FROM assets WHERE content_hash < 'c1:') "
        "OR EXISTS (SELECT 1 FROM assets WHERE content_hash >= 'c1;')");
  }

  // False when no path at all is excluded from the library: the open batch
  // need not look each file up.
  bool may_exclude() const { return !open_ || exclusions_; }

  // False when no asset holds a hash value of a legacy form: the open batch
  // need not look for such values among the moved files.
  bool may_hold_legacy_hashes() const { return !open_ || legacy_hashes_; }

  // The batch's documents are embedded before it commits, so that a batch
  // in the library never lacks the vectors of its passages.
  void commit() {
    vectors_.index_deferred(conn_);
    if (!open_) return;
    open_ = false;
    if (conn_.in_transaction()) conn_.exec("COMMIT");
  }

  // After a failed file: true when the database threw the whole batch away
  // (SQLite does so on some I/O and memory errors), so that files reported
  // as imported are not there.
  bool lost() {
    if (!open_ || conn_.in_transaction()) return false;
    open_ = false;
    vectors_.drop_deferred();
    return true;
  }

 private:
  static constexpr std::size_t kFiles = 4000;
  static constexpr std::chrono::milliseconds kTime{250};

  // A failing look answers true: the files are then looked up one by one.
  bool any(const char* sql) {
    try {
      return conn_.query_int64(sql) != 0;
    } catch (...) {
      return true;
    }
  }

  db::Connection& conn_;
  VectorStoreScope vectors_;
  bool enabled_;
  bool open_ = false;
  bool exclusions_ = true;
  bool legacy_hashes_ = true;
  std::size_t files_ = 0;
  std::chrono::steady_clock::time_point started_;
};

// An import's settings of the connection, put back afterwards. A batch's
// pages stay in memory until it commits, and the undo copies a file's
// savepoint keeps stay in memory too (kept in a file they are written out
// again for every file of the batch): SQLite's small defaults make every
// file of a large batch write pages to disk. The log is copied into the
// database after several batches rather than after each one, so that the
// pages every batch changes (index roots, the title index) are copied once.
class ImportPragmas {
 public:
  explicit ImportPragmas(db::Connection& conn) : conn_(conn) {
    set("cache_size", "-65536");
    set("temp_store", "MEMORY");
    set("wal_autocheckpoint", "8000");
  }
  ~ImportPragmas() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      try {
        conn_.exec("PRAGMA " + it->first + " = " + std::to_string(it->second));
      } catch (...) {
        log::debug(kImportLogTarget, "connection setting {} not restored: {}", it->first, current_error().chained());
      }
    }
  }
  ImportPragmas(const ImportPragmas&) = delete;
  ImportPragmas& operator=(const ImportPragmas&) = delete;

 private:
  void set(const std::string& name, const std::string& value) {
    if (conn_.in_transaction()) return;
    try {
      auto old = conn_.query_int64("PRAGMA " + name);
      conn_.exec("PRAGMA " + name + " = " + value);
      saved_.emplace_back(name, old);
    } catch (...) {
      log::debug(kImportLogTarget, "connection setting {} left as it is: {}", name, current_error().chained());
    }
  }

  db::Connection& conn_;
  std::vector<std::pair<std::string, std::int64_t>> saved_;
};

// The batch the current import writes in, for ingest to end before a slow
// document; none outside an import.
thread_local WriteBatch* g_batch = nullptr;

struct BatchScope {
  WriteBatch* saved;
  LocationCache locations;
  explicit BatchScope(WriteBatch& batch) : saved(g_batch) { g_batch = &batch; }
  ~BatchScope() { g_batch = saved; }
  BatchScope(const BatchScope&) = delete;
  BatchScope& operator=(const BatchScope&) = delete;
};

// An asset whose file is gone and whose stored hash matches this content:
// the file was moved here. A candidate whose file still exists is a copy.
//
// A stored value in the current form matches only when it equals the current
// hash, so the candidates are the rows holding exactly that value and the
// rows holding a legacy value (anything not beginning with "c1:"); both are
// found through the hash index instead of reading every asset of that size.
// The legacy rows are not looked for when `legacy` says there are none.
std::optional<std::pair<std::string, std::string>> find_moved_asset(db::Connection& conn, const std::string& path_text,
                                                                    const std::string& path, std::uint64_t size,
                                                                    const std::string& hash, bool legacy) {
  std::vector<std::array<std::string, 3>> candidates;
  {
    auto select = conn.cached(
        legacy ? "SELECT id, path, content_hash FROM assets WHERE content_hash = ?3 AND size_bytes = ?1 AND path != ?2 "
                 "UNION ALL SELECT id, path, content_hash FROM assets "
                 "WHERE content_hash < 'c1:' AND size_bytes = ?1 AND path != ?2 "
                 "UNION ALL SELECT id, path, content_hash FROM assets "
                 "WHERE content_hash >= 'c1;' AND size_bytes = ?1 AND path != ?2"
               : "SELECT id, path, content_hash FROM assets WHERE content_hash = ?3 AND size_bytes = ?1 AND path != ?2");
    select->bind_all(static_cast<std::int64_t>(size), path_text, hash);
    while (true) {
      try {
        if (!select->step()) break;
        candidates.push_back({select->column_text(0), select->column_text(1), select->column_text(2)});
      } catch (const Error&) {
        break;
      }
    }
  }
  for (const auto& [id, old_path, stored] : candidates) {
    if (metadata_readable(old_path)) continue;
    if (hash_matches(stored, hash, old_path, path, size)) return std::make_pair(id, old_path);
  }
  return std::nullopt;
}

std::string new_analyze_task(db::Connection& conn, const std::string& asset_id) {
  auto id = util::uuid_v4();
  db::create_task(conn, id, "analyze", "queued", std::string("queued for analysis pipeline"), asset_id);
  return id;
}

std::string analyze_task_for(db::Connection& conn, const std::string& asset_id) {
  auto waiting = conn.query_text(
      "SELECT id FROM tasks WHERE asset_id = ?1 AND kind = 'analyze' AND status IN ('queued','running') LIMIT 1",
      asset_id);
  if (waiting) return *waiting;
  return new_analyze_task(conn, asset_id);
}

// Visits the regular files below `folder` in byte order of their names,
// depth first, down to kMaxWalkDepth; dot names and "__MACOSX" are pruned
// and links are not followed. The entry's type from the listing spares a
// stat of every name; `on_file` opens the file itself.
template <typename OnFile>
void walk_folder(const std::string& folder, int depth, OnFile& on_file) {
  std::vector<std::pair<std::string, unsigned char>> entries;
  {
    util::UniqueDir dir = util::open_dir(folder.c_str());
    if (!dir) return;
    while (auto* entry = ::readdir(dir.get())) {
      std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      if (util::is_valid_utf8(name) && (name.starts_with('.') || name == "__MACOSX")) continue;
      entries.emplace_back(name, entry->d_type);
    }
  }
  std::sort(entries.begin(), entries.end());
  std::string path;
  for (const auto& [name, type] : entries) {
    path = folder == "/" ? "/" + name : folder + "/" + name;
    bool directory = type == DT_DIR;
    bool regular = type == DT_REG;
    if (type == DT_UNKNOWN) {
      struct stat st{};
      if (::lstat(path.c_str(), &st) != 0) continue;
      directory = S_ISDIR(st.st_mode);
      regular = S_ISREG(st.st_mode);
    }
    if (directory) {
      if (depth + 1 < kMaxWalkDepth) walk_folder(path, depth + 1, on_file);
    } else if (regular) {
      on_file(path);
    }
  }
}

// Filled in place: a braced list of pairs would build every pair as an
// array first, several allocations more for each of the thousands of
// entries a walk replies with.
nlohmann::json entry_for(const std::string& id, const std::string& path_text, const std::string& file_name,
                         std::string_view kind, const std::string& channel) {
  nlohmann::json entry(nlohmann::json::value_t::object);
  auto& fields = *entry.get_ptr<nlohmann::json::object_t*>();
  fields.emplace("id", id);
  fields.emplace("path", path_text);
  fields.emplace("fileName", file_name);
  fields.emplace("kind", kind);
  fields.emplace("memoryChannel", channel);
  return entry;
}

}  // namespace

std::string memory_channel(std::string_view kind, std::string_view file_name) {
  if (kind != "document") return "media";
  struct Group {
    std::string_view channel;
    std::vector<std::string_view> words;
  };
  static const std::array<Group, 3> groups = {{
      {"meetings", {"meeting", "meet", "会议", "例会"}},
      {"conversations", {"chat", "conversation", "slack", "discord", "对话", "微信"}},
      {"ideas", {"idea", "scratch", "brain", "灵感", "随笔", "笔记"}},
  }};
  const auto name = util::to_lower_ascii(file_name);
  for (const auto& group : groups) {
    for (auto word : group.words) {
      if (name.find(word) != std::string::npos) return std::string(group.channel);
    }
  }
  return "documents";
}

std::string content_hash(const std::string& path, std::uint64_t size) {
  if (size == 0) return hash_of_open_file(-1, 0, path);
  util::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file.valid()) throw os_error("open " + path, errno);
  return hash_of_open_file(file.get(), size, path);
}

std::optional<std::string> legacy_content_hash(std::string_view recorded_path, const std::string& path,
                                               std::uint64_t size) {
  Sha256 sha;
  sha.update(recorded_path.data(), recorded_path.size());
  sha.update_size(size);
  if (size > 0) {
    util::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file.valid()) return std::nullopt;
    std::array<unsigned char, kLegacyChunk> buffer{};
    ssize_t n = 0;
    do {
      n = ::read(file.get(), buffer.data(), buffer.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::nullopt;
    sha.update(buffer.data(), static_cast<std::size_t>(n));
  }
  return sha.hex();
}

bool hash_matches(std::string_view stored, std::string_view current, std::string_view recorded_path,
                  const std::string& path, std::uint64_t size) {
  if (stored == current) return true;
  if (stored.starts_with("c1:")) return false;
  auto legacy = legacy_content_hash(recorded_path, path, size);
  return legacy && *legacy == stored;
}

namespace {

// What the path alone tells about a file the library may take.
struct Candidate {
  std::string path;  // absolute and normal
  std::string lower_ext;
  std::string_view kind;
  bool document = false;
};

// Nullopt when the library does not take the file, by its name and place.
std::optional<Candidate> candidate_of(const std::string& file, bool explicit_import) {
  Candidate candidate;
  candidate.path = normalize_path(file);
  const auto& path = candidate.path;
  auto ext = extension_of(path);
  if (!ext || ext->empty() || !util::is_valid_utf8(*ext)) return std::nullopt;
  candidate.lower_ext = util::to_lower_ascii(*ext);
  const auto kind = kind_of_extension(candidate.lower_ext);
  if (!kind || is_hidden_file(path)) return std::nullopt;
  candidate.kind = *kind;
  candidate.document = *kind == "document";
  if (candidate.document) {
    if (is_sensitive_file(path)) return std::nullopt;
    if (!explicit_import && (is_boilerplate_file(path) || is_excluded_location(path))) return std::nullopt;
  }
  return candidate;
}

// Which file a name led to when it was read, and how it was then: the same
// file unchanged has the same identity later.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_s = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

FileIdentity identity_of(const struct stat& st) {
  return {st.st_dev, st.st_ino, static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
          static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

// The file open for hashing and reading, with its size. One open and one
// fstat instead of a stat by name and an open by name. An empty file that
// cannot be opened has no descriptor: it is hashed without being read.
struct OpenedFile {
  util::UniqueFd fd;
  std::uint64_t size = 0;
  FileIdentity identity;
};

// A file's size and content hash, read through one open.
struct HashedFile {
  std::uint64_t size = 0;
  std::string hash;
  FileIdentity identity;
};

HashedFile hashed(const OpenedFile& file, const std::string& path) {
  return {file.size, hash_of_open_file(file.fd.get(), file.size, path), file.identity};
}

// Nullopt when the name is no longer a regular file (a walk does not follow
// links: `follow` is false there). The open does not wait on a FIFO or a
// device, and what it opened is judged itself, so a name swapped after a
// look is never read as the file it was. The errors read as a stat by name
// and the hash's own open would give them.
std::optional<OpenedFile> open_for_hash(const std::string& path, bool follow) {
  OpenedFile opened;
  opened.fd = util::UniqueFd(
      ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW)));
  struct stat st{};
  if (opened.fd.valid()) {
    if (::fstat(opened.fd.get(), &st) != 0) throw os_error("read metadata of " + path, errno);
  } else {
    const int open_errno = errno;
    if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
      throw os_error("read metadata of " + path, errno);
    }
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    // An empty file is hashed without being read.
    if (st.st_size != 0) throw os_error("open " + path, open_errno);
  }
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  // A document's readers get a blocking descriptor; O_NONBLOCK is the only
  // status flag the open set.
  if (opened.fd.valid() && ::fcntl(opened.fd.get(), F_SETFL, 0) != 0) throw os_error("open " + path, errno);
  opened.size = static_cast<std::uint64_t>(st.st_size);
  opened.identity = identity_of(st);
  return opened;
}

// True when the name still leads to the file as it was read (links not
// followed, as in a walk).
bool still_as_read(const std::string& path, const FileIdentity& identity) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && identity_of(st) == identity;
}

// A document type whose text is read in a helper process, which may take long.
bool is_slow_document(std::string_view lower_ext) { return listed(kSlowDocuments, lower_ext); }

// What the library holds already of a file the import takes up, read before
// anything is written: the row at its path, or else an asset moved from
// elsewhere.
struct Lookup {
  std::string path_text;
  std::string file_name;
  std::string channel;
  struct KnownRow {
    std::string id;
    std::optional<std::string> hash;
    std::string status;
  };
  std::optional<KnownRow> known;
  std::optional<std::pair<std::string, std::string>> moved;  // its id and old path

  bool new_file() const { return !known && !moved; }
  // The row at the path holds this very content: nothing will be written,
  // unless a legacy hash value is rewritten.
  bool same_content(const HashedFile& file) const {
    return known && known->hash == file.hash && known->status != "missing";
  }
};

Lookup look_up(db::Connection& conn, const Candidate& candidate, const HashedFile& file) {
  Lookup lookup;
  lookup.path_text = util::lossy_utf8(candidate.path);
  lookup.file_name = stored_file_name(candidate.path);
  lookup.channel = memory_channel(candidate.kind, lookup.file_name);
  {
    auto select = conn.cached("SELECT id, content_hash, status FROM assets WHERE path = ?1");
    select->bind(1, lookup.path_text);
    if (select->step()) {
      lookup.known = Lookup::KnownRow{select->column_text(0), select->column_optional_text(1), select->column_text(2)};
    }
  }
  if (!lookup.known) {
    const bool legacy = !g_batch || g_batch->may_hold_legacy_hashes();
    lookup.moved = find_moved_asset(conn, lookup.path_text, candidate.path, file.size, file.hash, legacy);
  }
  return lookup;
}

db::NewAsset new_asset_of(const Candidate& candidate, const HashedFile& file, const Lookup& lookup) {
  return {util::uuid_v4(),      lookup.path_text, lookup.file_name,
          candidate.lower_ext,  static_cast<std::int64_t>(file.size),
          file.hash,            std::string(candidate.kind),
          lookup.channel};
}

// The entry of a file the library holds at its path with this content, or
// as an asset moved from elsewhere; nullopt for a new or changed file.
std::optional<nlohmann::json> known_entry(db::Connection& conn, const Candidate& candidate, const HashedFile& file,
                                          const Lookup& lookup) {
  const auto& path_text = lookup.path_text;
  const auto& known = lookup.known;
  if (known && known->hash && known->status != "missing" &&
      hash_matches(*known->hash, file.hash, path_text, candidate.path, file.size)) {
    if (*known->hash != file.hash) {
      conn.execute("UPDATE assets SET content_hash = ?1 WHERE id = ?2", file.hash, known->id);
    }
    auto entry = entry_for(known->id, path_text, lookup.file_name, candidate.kind, lookup.channel);
    entry["unchanged"] = true;
    return entry;
  }
  if (lookup.moved) {
    const auto& [id, old_path] = *lookup.moved;
    db::update_asset_path(conn, old_path, path_text);
    conn.execute("UPDATE assets SET content_hash = ?1 WHERE id = ?2", file.hash, id);
    auto entry = entry_for(id, path_text, lookup.file_name, candidate.kind, lookup.channel);
    entry["relocatedFrom"] = old_path;
    return entry;
  }
  return std::nullopt;
}

// Where a document's text comes from: passages read already, else the file
// open on `fd` (none: an empty file that could not be opened has no text).
struct TextSource {
  int fd = -1;
  const std::vector<doc_text::Passage>* passages = nullptr;
};

std::vector<doc_text::Passage> passages_from(const TextSource& source, const Candidate& candidate) {
  if (source.passages != nullptr) return *source.passages;
  if (source.fd < 0) return {};
  return read_document_passages(source.fd, candidate.path, candidate.lower_ext);
}

std::optional<nlohmann::json> ingest_looked_up(db::Connection& conn, const std::string& data_dir,
                                               const Candidate& candidate, const HashedFile& file, Lookup lookup,
                                               const TextSource& text) {
  if (auto entry = known_entry(conn, candidate, file, lookup)) return entry;

  // A document is read before anything of it is written, so that a slow
  // reader holds no lock; what is written for a new or changed file is kept
  // whole or not at all, so that a failure leaves the old hash and the file
  // is taken up again by the next import.
  std::vector<doc_text::Passage> passages;
  if (candidate.document && is_slow_document(candidate.lower_ext) && text.passages == nullptr) {
    // The helper runs with the batch committed and the write connection
    // free for everyone else; only this file waits for it.
    if (g_batch) g_batch->commit();
    passages = without_write_lock(conn, [&] {
      auto read = passages_from(text, candidate);
      reach(ImportPoint::slow_read, candidate.path);
      return read;
    });
    // The document goes into a batch of its own again, which embeds its
    // passages before it commits.
    if (g_batch) g_batch->begin();
    // Meanwhile another import may have taken up the same file.
    lookup = look_up(conn, candidate, file);
    if (auto entry = known_entry(conn, candidate, file, lookup)) return entry;
  } else if (candidate.document) {
    passages = passages_from(text, candidate);
  }
  db::Savepoint whole(conn);
  const auto asset = new_asset_of(candidate, file, lookup);
  const auto id = db::insert_asset(conn, asset);
  auto entry = entry_for(id, lookup.path_text, lookup.file_name, candidate.kind, lookup.channel);
  if (candidate.document) {
    store_document_passages(conn, data_dir, id, passages);
  } else {
    if (lookup.known) {
      conn.execute("UPDATE assets SET status = 'pending', updated_at = datetime('now') WHERE id = ?1", id);
    }
    // A row made just now has no task to reuse.
    entry["taskId"] = id == asset.id ? new_analyze_task(conn, id) : analyze_task_for(conn, id);
  }
  whole.release();
  return entry;
}

}  // namespace

std::optional<nlohmann::json> ingest_file(db::Connection& conn, const std::string& data_dir, const std::string& file,
                                          bool explicit_import) {
  auto candidate = candidate_of(file, explicit_import);
  if (!candidate) return std::nullopt;
  if (!util::is_valid_utf8(candidate->path)) throw not_utf8_path(candidate->path);
  auto opened = open_for_hash(candidate->path, true);
  if (!opened) return std::nullopt;
  auto hashed_file = hashed(*opened, candidate->path);
  reach(ImportPoint::hashed, candidate->path);
  return ingest_looked_up(conn, data_dir, *candidate, hashed_file, look_up(conn, *candidate, hashed_file),
                          TextSource{opened->fd.get(), nullptr});
}

void set_import_hook_for_testing(std::function<void(ImportPoint, const std::string&)> hook) {
  std::lock_guard lock(g_hook_mutex);
  g_hook_set.store(static_cast<bool>(hook));
  g_hook = std::move(hook);
}

namespace {

// The skip entry of a file the import leaves out for `error`, logged.
void skip_entry(ImportResult& result, const std::string& file, const Error& error) {
  log::warn(kImportLogTarget, "import skipped: {} (path {})", error.chained(), util::lossy_utf8(file));
  result.skipped.push_back({{"path", util::lossy_utf8(file)}, {"error", error.chained()}});
}

// A document's passages read on the walk's thread, each with its search
// text, or what failed reading them.
struct ReadAhead {
  std::vector<doc_text::Passage> passages;
  std::vector<std::string> search_texts;
  std::exception_ptr error;

  std::size_t text_bytes() const {
    std::size_t bytes = 0;
    for (const auto& passage : passages) bytes += passage.text.size();
    for (const auto& text : search_texts) bytes += text.size();
    return bytes;
  }
};

// A walked file as the import takes it up: what its path tells, and its size
// and hash or the error reading them.
struct WalkedFile {
  std::string path;
  std::optional<Candidate> candidate;
  std::optional<HashedFile> file;  // none: no longer a regular file
  std::exception_ptr error;
  std::optional<ReadAhead> read;  // a quick document the library may need the text of
};

// The library as the walk's thread reads it, to tell the documents whose
// text the import will want: all but those held already at their path with
// the same content. Its view is that of the last commit, which is enough for
// a guess: a document read for nothing costs only time, and one not read
// ahead is read by the import itself.
class KnownFiles {
 public:
  explicit KnownFiles(const std::string& library_path) {
    if (library_path.empty()) return;
    try {
      // No busy wait: a look that fails only means the document is read ahead.
      conn_.emplace(library_path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, "open " + library_path);
    } catch (...) {
      log::debug(kImportLogTarget, "documents are not read ahead: {}", current_error().chained());
      conn_.reset();
    }
  }

  bool wants_text(const Candidate& candidate, const HashedFile& file) {
    if (!conn_ || !candidate.document || is_slow_document(candidate.lower_ext)) return false;
    try {
      auto select = conn_->cached("SELECT content_hash IS ?2 AND status != 'missing' FROM assets WHERE path = ?1");
      select->bind_all(util::lossy_utf8(candidate.path), file.hash);
      return !(select->step() && select->column_int64(0) != 0);
    } catch (...) {
      return true;
    }
  }

 private:
  std::optional<db::Connection> conn_;
};

ReadAhead read_ahead(const Candidate& candidate, int fd) {
  ReadAhead read;
  try {
    read.passages = doc_text::document_passages(fd, candidate.lower_ext).value_or(
        std::vector<doc_text::Passage>{});
    read.search_texts.reserve(read.passages.size());
    for (const auto& passage : read.passages) read.search_texts.push_back(db::fts_search_text(passage.text));
  } catch (...) {
    read = ReadAhead{{}, {}, std::current_exception()};
  }
  return read;
}

// Walks a folder on threads of its own, up to kChunksAhead chunks of files
// ahead of the import, which takes them in walk order: one thread lists the
// folders and a few readers open, hash and read ahead the files, while the
// library is written. The threads end with the object.
class WalkAhead {
 public:
  WalkAhead(const std::string& folder, const std::string& library_path) {
    // Opening, reading and hashing the files is most of a walk's work, and
    // the listing only a little: the walk lists and hands each chunk to one
    // of a few readers, so that the walk keeps pace with an import of files
    // already known. One reader where the cores are few.
    const unsigned readers = std::clamp(util::cpu_count(), 3u, 5u) - 2;
    try {
      readers_.reserve(readers);
      for (unsigned i = 0; i < readers; ++i) readers_.emplace_back([this, library_path] { read_chunks(library_path); });
      walker_ = std::jthread([this, folder] { run(folder); });
    } catch (...) {
      // The readers started wait for a walk that never comes.
      stop();
      throw;
    }
  }
  ~WalkAhead() { stop(); }
  WalkAhead(const WalkAhead&) = delete;
  WalkAhead& operator=(const WalkAhead&) = delete;

  // The next files in walk order; empty once the walk is over. Throws what
  // ended the walk early.
  std::vector<WalkedFile> next() { return *next_within(std::nullopt); }

  // As next, or nullopt when the walk has not read them within `patience`.
  std::optional<std::vector<WalkedFile>> next_within(std::optional<std::chrono::milliseconds> patience) {
    std::unique_lock lock(mutex_);
    const auto ready = [&] { return (!chunks_.empty() && chunks_.front()->read) || (chunks_.empty() && done_); };
    if (!patience) {
      changed_.wait(lock, ready);
    } else if (!changed_.wait_for(lock, *patience, ready)) {
      return std::nullopt;
    }
    if (chunks_.empty()) {
      if (failed_) std::rethrow_exception(std::exchange(failed_, nullptr));
      return std::vector<WalkedFile>{};
    }
    auto files = std::move(chunks_.front()->files);
    text_ahead_ -= chunks_.front()->text_bytes;
    chunks_.pop_front();
    lock.unlock();
    changed_.notify_all();
    return files;
  }

 private:
  // Handing over costs a wake-up of the thread on the other side, so the
  // chunks are large, and the walk runs far ahead: the import takes files
  // already known faster than one thread can read them.
  static constexpr std::size_t kChunk = 128;
  static constexpr std::size_t kChunksAhead = 8;
  // Documents' text read ahead and not yet taken: past this, readers wait
  // for the import rather than read on.
  static constexpr std::size_t kTextAhead = std::size_t{64} << 20;

  struct Chunk {
    std::vector<WalkedFile> files;
    bool taken = false;  // a reader has it
    bool read = false;   // its files are opened, hashed and read ahead
    std::size_t text_bytes = 0;
  };
  struct Stopped {};

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    changed_.notify_all();
    walker_ = {};
    readers_.clear();
  }

  void run(const std::string& folder) {
    // The location rules ask about each document's folders: once per folder.
    LocationCache locations;
    std::vector<WalkedFile> chunk;
    auto on_file = [&](const std::string& path) {
      auto& walked =
          chunk.emplace_back(WalkedFile{path, candidate_of(path, false), std::nullopt, nullptr, std::nullopt});
      if (walked.candidate && !util::is_valid_utf8(path)) walked.error = std::make_exception_ptr(not_utf8_path(path));
      if (chunk.size() >= kChunk) hand_over(chunk);
    };
    std::exception_ptr failed;
    try {
      walk_folder(folder, 0, on_file);
      hand_over(chunk);
    } catch (const Stopped&) {
    } catch (...) {
      failed = std::current_exception();
    }
    {
      std::lock_guard lock(mutex_);
      done_ = true;
      failed_ = failed;
    }
    changed_.notify_all();
  }

  void hand_over(std::vector<WalkedFile>& files) {
    if (files.empty()) return;
    auto chunk = std::make_unique<Chunk>();
    chunk->files = std::move(files);
    files.clear();
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return chunks_.size() < kChunksAhead || stopped_; });
    if (stopped_) throw Stopped{};
    chunks_.push_back(std::move(chunk));
    lock.unlock();
    changed_.notify_all();
  }

  // A reader: takes the oldest chunk no reader has yet, fills in its files
  // and marks it read, until the walk is over or the import stops.
  void read_chunks(const std::string& library_path) {
    KnownFiles known(library_path);
    std::unique_lock lock(mutex_);
    while (true) {
      Chunk* chunk = nullptr;
      changed_.wait(lock, [&] {
        if (stopped_) return true;
        for (auto& queued : chunks_) {
          if (!queued->taken) {
            // The oldest chunk is always read: the import waits for it.
            if (text_ahead_ > kTextAhead && queued != chunks_.front()) return false;
            chunk = queued.get();
            return true;
          }
        }
        return done_;
      });
      if (chunk == nullptr) return;
      chunk->taken = true;
      lock.unlock();
      // The chunk stays queued until it is read, so it outlives this.
      std::size_t text_bytes = 0;
      for (auto& walked : chunk->files) {
        try {
          read_file(walked, known);
        } catch (...) {
          walked.file.reset();
          walked.read.reset();
          walked.error = std::current_exception();
        }
        if (walked.read) text_bytes += walked.read->text_bytes();
      }
      lock.lock();
      chunk->read = true;
      chunk->text_bytes = text_bytes;
      text_ahead_ += text_bytes;
      changed_.notify_all();
    }
  }

  static void read_file(WalkedFile& walked, KnownFiles& known) {
    if (!walked.candidate || walked.error) return;
    std::optional<OpenedFile> opened;
    try {
      opened = open_for_hash(walked.candidate->path, false);
      if (opened) walked.file = hashed(*opened, walked.candidate->path);
    } catch (...) {
      walked.error = std::current_exception();
    }
    if (!walked.file) return;
    reach(ImportPoint::hashed, walked.candidate->path);
    if (opened->fd.valid() && known.wants_text(*walked.candidate, *walked.file)) {
      walked.read = read_ahead(*walked.candidate, opened->fd.get());
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::unique_ptr<Chunk>> chunks_;
  std::size_t text_ahead_ = 0;  // of the chunks read and not yet taken
  bool done_ = false;
  bool stopped_ = false;
  std::exception_ptr failed_;
  // Last: started once everything they use is in place, joined first.
  std::vector<std::jthread> readers_;
  std::jthread walker_;
};

// The walked files of a folder import, taken up in walk order. New files
// are written a group at a time (see db::NewAssetWriter): each waits
// in the group until a file needs another kind of write, a reply entry of
// its own or the batch's commit, or the group holds kGroup files, so that
// rows, row ids and reply entries come in walk order as they would one file
// at a time.
class FolderImport {
 public:
  FolderImport(db::Connection& conn, const std::string& data_dir, WriteBatch& batch, ImportResult& result,
               db::NewAssetWriter& writer)
      : conn_(conn), data_dir_(data_dir), batch_(batch), result_(result), writer_(writer) {}
  FolderImport(const FolderImport&) = delete;
  FolderImport& operator=(const FolderImport&) = delete;

  // A new file waits in the group with its walked file.
  void take(WalkedFile&& walked) {
    if (!walked.candidate) return;
    const bool batch_ends = batch_.ends_before_file();
    if (batch_ends) flush();
    batch_.before_file(batch_ends);
    const auto& file = walked.path;
    if (batch_.may_exclude() && db::is_excluded_path(conn_, util::lossy_utf8(file))) return;
    reach(ImportPoint::taking, file);
    std::optional<Lookup> lookup;
    std::optional<OpenedFile> reopened;
    bool deferred = false;
    try {
      if (walked.error) std::rethrow_exception(walked.error);
      if (!walked.file) return;
      lookup = look_up(conn_, *walked.candidate, *walked.file);
      if (!lookup->same_content(*walked.file) && !ready_to_write(walked)) {
        // The file changed or went since it was read ahead, or its text is
        // still to be read: it is taken up again here, through one open.
        reopened = open_for_hash(file, false);
        if (!reopened) return;
        if (reopened->identity != walked.file->identity) {
          walked.file = hashed(*reopened, file);
          walked.read.reset();
          lookup = look_up(conn_, *walked.candidate, *walked.file);
        }
      } else if (groups(*walked.candidate, *lookup)) {
        defer(std::move(walked), *lookup);
        deferred = true;
      }
    } catch (...) {
      skip(file);
      return;
    }
    if (deferred) {
      if (group_.size() >= kGroup) flush();
      return;
    }
    flush();
    try {
      const TextSource text{reopened ? reopened->fd.get() : -1, read_passages(walked)};
      if (auto entry = ingest_looked_up(conn_, data_dir_, *walked.candidate, *walked.file, std::move(*lookup), text)) {
        result_.imported.push_back(std::move(*entry));
      }
    } catch (...) {
      skip(file);
    }
  }

  // Writes the group. When that fails, its files are taken up one at a
  // time, each failing or not on its own as it would have.
  void flush() {
    if (group_.empty()) return;
    auto files = std::exchange(files_, {});
    auto entries = std::exchange(entries_, {});
    auto rows = std::exchange(group_, {});
    try {
      writer_.insert(rows);
    } catch (...) {
      auto error = current_error();
      if (batch_.lost()) throw error.context("import of " + util::lossy_utf8(files.front().path) + " undid its batch");
      for (const auto& walked : files) {
        try {
          const auto& candidate = *walked.candidate;
          const TextSource text{-1, walked.read ? &walked.read->passages : nullptr};
          if (auto entry = ingest_looked_up(conn_, data_dir_, candidate, *walked.file,
                                            look_up(conn_, candidate, *walked.file), text)) {
            result_.imported.push_back(std::move(*entry));
          }
        } catch (...) {
          skip(walked.path);
        }
      }
      return;
    }
    // As storing the passages of each document would have, without reading
    // them back.
    std::vector<vector::GivenAsset> documents;
    for (auto& row : rows) {
      if (!row.passages) continue;
      auto& document = documents.emplace_back(vector::GivenAsset{row.asset.id, {}});
      document.segments.reserve(row.passages->size());
      for (auto& passage : *row.passages) {
        document.segments.push_back({std::move(passage.id), passage.at_ms, passage.at_ms, "document_body",
                                     std::move(passage.text), std::nullopt, std::nullopt});
      }
    }
    VectorStoreScope::current()->index_written(data_dir_, std::move(documents));
    for (auto& entry : entries) result_.imported.push_back(std::move(entry));
  }

 private:
  // Files written by one call of the writer: a few statements of up to 256
  // rows each.
  static constexpr std::size_t kGroup = 256;

  // A new media file, or a new document read here (a slow one ends the
  // batch first, and alone in a batch it gains nothing from a group).
  static bool groups(const Candidate& candidate, const Lookup& lookup) {
    if (!lookup.new_file()) return false;
    return !candidate.document || (!is_slow_document(candidate.lower_ext) && VectorStoreScope::current() != nullptr);
  }

  // True when what was read ahead of the file is what the import writes: it
  // is still the file that was read (the same file, size and time of its
  // last change), and a document's text is in hand.
  static bool ready_to_write(const WalkedFile& walked) {
    if (walked.candidate->document && !walked.read) return false;
    return still_as_read(walked.path, walked.file->identity);
  }

  // A document's passages read ahead, the failure to read them logged.
  static const std::vector<doc_text::Passage>* read_passages(const WalkedFile& walked) {
    if (!walked.read) return nullptr;
    if (walked.read->error) {
      try {
        std::rethrow_exception(walked.read->error);
      } catch (...) {
        warn_unread_document(walked.path);
      }
    }
    return &walked.read->passages;
  }

  // Only files ready_to_write come here.
  void defer(WalkedFile&& walked, const Lookup& lookup) {
    const auto& candidate = *walked.candidate;
    db::NewAssetRows row{new_asset_of(candidate, *walked.file, lookup), {}, std::nullopt};
    auto entry = entry_for(row.asset.id, lookup.path_text, lookup.file_name, candidate.kind, lookup.channel);
    if (candidate.document) {
      const auto& read = *walked.read;
      row.passages = passage_rows(*read_passages(walked));
      for (std::size_t i = 0; i < read.search_texts.size(); ++i) (*row.passages)[i].search_text = read.search_texts[i];
    } else {
      row.task_id = util::uuid_v4();
      entry["taskId"] = row.task_id;
    }
    group_.push_back(std::move(row));
    entries_.push_back(std::move(entry));
    files_.push_back(std::move(walked));
  }

  // In the handler of the file's error.
  void skip(const std::string& file) {
    auto error = current_error();
    if (batch_.lost()) throw error.context("import of " + util::lossy_utf8(file) + " undid its batch");
    // The group's entries come first, as its files came first.
    flush();
    skip_entry(result_, file, error);
  }

  db::Connection& conn_;
  const std::string& data_dir_;
  WriteBatch& batch_;
  ImportResult& result_;
  db::NewAssetWriter& writer_;
  std::vector<db::NewAssetRows> group_;
  std::vector<nlohmann::json> entries_;
  std::vector<WalkedFile> files_;
};

}  // namespace

ImportResult import_paths(db::Connection& conn, const std::string& data_dir, const std::vector<std::string>& paths,
                          bool explicit_import) {
  ImportResult result;
  ImportPragmas pragmas(conn);
  WriteBatch batch(conn);
  BatchScope scope(batch);
  db::NewAssetWriter writer(conn);

  for (const auto& given : paths) {
    const auto path = normalize_path(given);
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) continue;

    if (S_ISREG(st.st_mode)) {
      if (!util::is_valid_utf8(path)) {
        // Refused as a walk refuses it, without failing the call's other
        // paths (the watcher hands over names as the disk spells them).
        if (candidate_of(path, explicit_import)) skip_entry(result, path, not_utf8_path(path));
        continue;
      }
      batch.before_file();
      const auto path_text = util::lossy_utf8(path);
      if (explicit_import) {
        conn.execute("DELETE FROM library_exclusions WHERE path = ?1", path_text);
      } else if (db::is_excluded_path(conn, path_text)) {
        continue;
      }
      if (auto entry = ingest_file(conn, data_dir, path, explicit_import)) result.imported.push_back(std::move(*entry));
    } else if (S_ISDIR(st.st_mode)) {
      const char* library = sqlite3_db_filename(conn.handle(), "main");
      WalkAhead walk(path, library != nullptr ? library : "");
      FolderImport folder(conn, data_dir, batch, result, writer);
      while (true) {
        std::vector<WalkedFile> files;
        try {
          // The walk is waited for with the batch open only as long as
          // the batch may last anyway.
          auto ready = walk.next_within(batch.time_left());
          if (!ready) {
            // The walk is behind (a long document read ahead, a slow disk):
            // what is written so far is committed and other writers go
            // while it catches up.
            folder.flush();
            batch.commit();
            ready = without_write_lock(conn, [&] { return walk.next(); });
          }
          files = std::move(*ready);
        } catch (...) {
          // What the walk took up before it failed is written all the same.
          folder.flush();
          throw;
        }
        if (files.empty()) break;
        for (auto& walked : files) folder.take(std::move(walked));
      }
      folder.flush();
    }
  }
  batch.commit();
  return result;
}

nlohmann::json handle_import_paths(rpc::Call& call) {
  if (!call.is_array("paths")) throw Error("paths array required");
  const bool explicit_import = call.boolean("explicit", false);
  auto result = import_paths(call.conn, call.data_dir, call.path_list("paths"), explicit_import);

  const auto& transcribe = call.param("transcribe");
  if (!transcribe.is_null()) {
    const auto opts = job_opts::from_params(transcribe);
    for (const auto& entry : result.imported) {
      auto id = entry.find("id");
      if (id != entry.end() && id->is_string()) job_opts::save(call.conn, id->get<std::string>(), opts);
    }
  }
  return {{"imported", std::move(result.imported)}, {"skipped", std::move(result.skipped)}};
}

}  // namespace orvix::scan
