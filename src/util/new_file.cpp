#include "util/new_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <stdio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <system_error>
#include <vector>

#include "error.hpp"
#include "util.hpp"
#include "util/platform.hpp"
#include "util/regular_file.hpp"
#include "util/system_env.hpp"

namespace orvix::util {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kRecordLimit = 64 * 1024;
constexpr std::string_view kRecordsFolder = "unfinished-writes";
// Temporary names: ".orvix-" and 16 lower-case hex digits, 23 bytes.
constexpr std::string_view kTempPrefix = ".orvix-";
constexpr std::size_t kTempDigits = 16;
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::string random_hex(std::size_t digits) {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(digits);
  while (out.size() < digits) {
    std::uint64_t bits = generator();
    for (int i = 0; i < 16 && out.size() < digits; ++i, bits >>= 4) out += kHex[bits & 15];
  }
  return out;
}

std::string temp_name() { return std::string(kTempPrefix) + random_hex(kTempDigits); }

std::optional<FileId> entry_id(int dir, const std::string& name, struct stat* out = nullptr) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  if (out != nullptr) *out = st;
  return file_id(st);
}

// ---- the notes of unfinished writes ----
//
// A note is a small text file under "<data>/unfinished-writes":
//   orvix unfinished write 2
//   made <dev> <ino>          (16 hex digits each; zeros until the file is made)
//   kind file|folder
//   name <temporary name>
//   folder <dev> <ino>
//   path <the folder's text, to the end of the note>
// The "made" line has a fixed place and width, so it is written over in one
// step once the file exists.
constexpr std::string_view kRecordHead = "orvix unfinished write 2\n";
constexpr std::string_view kMadeTag = "made ";

std::string hex16(std::uint64_t value) {
  std::string out(16, '0');
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 15; i >= 0; --i, value >>= 4) out[static_cast<std::size_t>(i)] = kHex[value & 15];
  return out;
}

std::string id_text(const FileId& id) {
  return hex16(static_cast<std::uint64_t>(id.dev)) + " " + hex16(static_cast<std::uint64_t>(id.ino));
}

std::optional<FileId> parse_id(std::string_view text) {
  if (text.size() != 33 || text[16] != ' ') return std::nullopt;
  std::uint64_t dev = 0, ino = 0;
  for (auto [part, value] : {std::pair{text.substr(0, 16), &dev}, std::pair{text.substr(17), &ino}}) {
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), *value, 16);
    if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
  }
  return FileId{static_cast<dev_t>(dev), static_cast<ino_t>(ino)};
}

struct Record {
  FileId made;
  bool folder_kind = false;
  std::string name;
  FileId folder;
  std::string path;
};

std::string record_text(const Record& r) {
  return std::string(kRecordHead) + std::string(kMadeTag) + id_text(r.made) + "\nkind " +
         (r.folder_kind ? "folder" : "file") + "\nname " + r.name + "\nfolder " + id_text(r.folder) + "\npath " + r.path;
}

std::optional<Record> parse_record(std::string_view text) {
  auto line = [&](std::string_view tag) -> std::optional<std::string_view> {
    if (!text.starts_with(tag)) return std::nullopt;
    const auto end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    const auto value = text.substr(tag.size(), end - tag.size());
    text.remove_prefix(end + 1);
    return value;
  };
  Record r;
  if (!text.starts_with(kRecordHead)) return std::nullopt;
  text.remove_prefix(kRecordHead.size());
  const auto made = line(kMadeTag);
  const auto kind = line("kind ");
  const auto name = line("name ");
  const auto folder = line("folder ");
  if (!made || !kind || !name || !folder || !text.starts_with("path ")) return std::nullopt;
  const auto made_id = parse_id(*made), folder_id = parse_id(*folder);
  if (!made_id || !folder_id || (*kind != "file" && *kind != "folder") || !is_temp_name(*name)) return std::nullopt;
  r.made = *made_id;
  r.folder_kind = *kind == "folder";
  r.name = std::string(*name);
  r.folder = *folder_id;
  r.path = std::string(text.substr(5));
  if (r.path.empty() || r.path.front() != '/' || r.path.find('\0') != std::string::npos) return std::nullopt;
  return r;
}

// The files and links in a child's folder, then the folder once empty.
std::size_t empty_and_remove_folder(int dir, const std::string& name, const FileId& made) {
  const UniqueFd folder(::openat(dir, name.c_str(), kDirFlags));
  if (!folder.valid() || file_id_of(folder.get()) != made) return 0;
  std::size_t removed = 0;
  const int listed = ::dup(folder.get());
  if (listed >= 0) {
    UniqueDir listing(::fdopendir(listed));
    if (!listing) ::close(listed);
    std::vector<std::string> names;
    while (listing && (errno = 0, true)) {
      const dirent* entry = ::readdir(listing.get());
      if (entry == nullptr) break;
      names.emplace_back(entry->d_name);
    }
    for (const auto& inside : names) {
      struct stat st {};
      if (!entry_id(folder.get(), inside, &st) || !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) continue;
      if (::unlinkat(folder.get(), inside.c_str(), 0) == 0) ++removed;
    }
  }
  if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0) ++removed;
  return removed;
}

// What one note names, removed only while it still is what was made.
std::size_t remove_recorded(const Record& r) {
  if (r.made == FileId{}) return 0;  // killed before the file was made
  const UniqueFd dir(::open(r.path.c_str(), kDirFlags));
  if (!dir.valid() || file_id_of(dir.get()) != r.folder) return 0;
  struct stat st {};
  if (entry_id(dir.get(), r.name, &st) != r.made) return 0;
  if (r.folder_kind) return S_ISDIR(st.st_mode) ? empty_and_remove_folder(dir.get(), r.name, r.made) : 0;
  if (!S_ISREG(st.st_mode)) return 0;
  return ::unlinkat(dir.get(), r.name.c_str(), 0) == 0 ? 1 : 0;
}

UniqueFd open_records(const std::string& data_dir, bool create) {
  const UniqueFd data(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!data.valid()) return UniqueFd();
  if (create) ::mkdirat(data.get(), std::string(kRecordsFolder).c_str(), 0700);
  return UniqueFd(::openat(data.get(), std::string(kRecordsFolder).c_str(), kDirFlags));
}

}  // namespace

bool is_temp_name(std::string_view name) {
  if (name.size() != kTempPrefix.size() + kTempDigits || !name.starts_with(kTempPrefix)) return false;
  for (const char c : name.substr(kTempPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::optional<FileId> file_id_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return file_id(st);
}

std::optional<FileId> file_id_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return file_id(st);
}

// ---- held folders ----

HeldFolder::HeldFolder(UniqueFd fd, std::string text) : fd_(std::move(fd)), text_(std::move(text)) {
  if (auto id = file_id_of(fd_.get())) id_ = *id;
}

HeldFolder HeldFolder::open(const std::string& path, const std::string& shown) {
  // The links of the path are resolved once; the folder is then opened by
  // that text with the last step not through a link, and every later step is
  // relative to what was opened.
  std::error_code ec;
  const fs::path real = fs::canonical(path.empty() ? "." : path, ec);
  if (ec) throw os_error("create " + shown, ec.value());
  UniqueFd fd(::open(real.c_str(), kDirFlags));
  if (!fd.valid()) throw os_error("create " + shown, errno);
  return HeldFolder(std::move(fd), real.string());
}

HeldFolder HeldFolder::child(const std::string& name, bool create, const std::string& shown) const {
  if (create && ::mkdirat(fd_.get(), name.c_str(), 0777) != 0 && errno != EEXIST) {
    throw os_error("create " + shown, errno);
  }
  UniqueFd fd(::openat(fd_.get(), name.c_str(), kDirFlags));
  if (!fd.valid()) throw os_error("create " + shown, errno);
  return HeldFolder(std::move(fd), (fs::path(text_) / name).string());
}

HeldFolder HeldFolder::below(const std::string& relative, bool create, const std::string& shown) const {
  HeldFolder at = dup();
  for (const auto& part : fs::path(relative)) {
    const std::string step = part.string();
    if (step.empty() || step == ".") continue;
    if (step == ".." || step == "/") throw Error("create " + shown + ": not a folder below the package");
    at = at.child(step, create, shown);
  }
  return at;
}

HeldFolder HeldFolder::dup() const {
  UniqueFd fd(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!fd.valid()) throw os_error("create " + text_, errno);
  HeldFolder copy;
  copy.fd_ = std::move(fd);
  copy.id_ = id_;
  copy.text_ = text_;
  return copy;
}

Place place_in(const HeldFolder& folder, const std::string& name, const std::string& shown) {
  Place place{folder.dup(), name, std::nullopt, shown};
  place.entry = entry_id(place.folder.fd(), name);
  return place;
}

Place place_of(const std::string& path) {
  const fs::path given(path);
  const fs::path parent = given.parent_path();
  const HeldFolder folder = HeldFolder::open(parent.empty() ? std::string(".") : parent.string(), path);
  return place_in(folder, given.filename().string(), path);
}

// ---- new files ----

NewFile::NewFile(const Place& place, Replace replace, const std::string& data_dir, Maker maker)
    : dir_(place.folder.dup()),
      leaf_(place.name),
      shown_(place.shown),
      checked_entry_(place.entry),
      replace_(replace),
      maker_(maker) {
  if (!data_dir.empty()) note_unfinished(data_dir);
  try {
    make_temp();
  } catch (...) {
    drop_note();
    throw;
  }
  note_made();
}

// A name that happens to be taken is passed over for another.
void NewFile::make_temp() {
  constexpr int kTries = 8;
  for (int attempt = 0;; ++attempt) {
    temp_name_ = temp_name();
    if (record_fd_.valid()) {
      Record r{FileId{}, maker_ == Maker::child, temp_name_, dir_.id(), dir_.text()};
      const std::string text = record_text(r);
      if (::ftruncate(record_fd_.get(), 0) != 0 || ::pwrite(record_fd_.get(), text.data(), text.size(), 0) !=
                                                       static_cast<ssize_t>(text.size())) {
        drop_note();
      }
    }
    int err = 0;
    if (maker_ == Maker::child) {
      // mkdir makes a new folder or fails: it never follows a link.
      if (::mkdirat(dir_.fd(), temp_name_.c_str(), 0700) == 0) {
        child_dir_.reset(::openat(dir_.fd(), temp_name_.c_str(), kDirFlags));
        if (!child_dir_.valid()) {
          err = errno;
          ::unlinkat(dir_.fd(), temp_name_.c_str(), AT_REMOVEDIR);
        }
      } else {
        err = errno;
      }
    } else {
      fd_.reset(::openat(dir_.fd(), temp_name_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
      if (!fd_.valid()) err = errno;
    }
    if (err == 0) break;
    if (err != EEXIST || attempt + 1 == kTries) throw os_error("create " + shown_, err);
  }
  const int held = maker_ == Maker::child ? child_dir_.get() : fd_.get();
  const auto id = file_id_of(held);
  if (!id) {
    const int err = errno;
    remove_unfinished();
    throw os_error("create " + shown_, err);
  }
  made_ = *id;
}

NewFile::~NewFile() {
  remove_unfinished();
  drop_note();
}

std::string NewFile::child_path() const { return platform::descriptor_path(child_dir_.get()) + "/" + leaf_; }

// Only what this process made goes: the temporary name is removed while it
// still is that file (or folder).
void NewFile::remove_unfinished() {
  if (committed_ || !dir_.valid() || temp_name_.empty() || made_ == FileId{}) return;
  if (maker_ == Maker::child) {
    if (child_dir_.valid()) {
      struct stat st {};
      if (entry_id(child_dir_.get(), leaf_, &st) && !S_ISDIR(st.st_mode)) ::unlinkat(child_dir_.get(), leaf_.c_str(), 0);
    }
    if (entry_id(dir_.fd(), temp_name_) == made_) ::unlinkat(dir_.fd(), temp_name_.c_str(), AT_REMOVEDIR);
  } else if (entry_id(dir_.fd(), temp_name_) == made_) {
    ::unlinkat(dir_.fd(), temp_name_.c_str(), 0);
  }
}

// The note is written before the file exists, so no kill leaves a file that
// is not noted, and it stays locked while this process may still write: a
// start-up clean-up of another engine on the same data directory passes over
// it. A note that cannot be written costs only the clean-up after a kill.
void NewFile::note_unfinished(const std::string& data_dir) {
  records_ = open_records(data_dir, true);
  if (!records_.valid()) return;
  const std::string record = uuid_v4();
  UniqueFd fd(::openat(records_.get(), record.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return;
  record_ = record;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    drop_note();
    return;
  }
  record_fd_ = std::move(fd);
}

void NewFile::note_made() {
  if (!record_fd_.valid()) return;
  const std::string line = id_text(made_);
  if (::pwrite(record_fd_.get(), line.data(), line.size(), static_cast<off_t>(kRecordHead.size() + kMadeTag.size())) !=
      static_cast<ssize_t>(line.size())) {
    drop_note();
  }
}

void NewFile::drop_note() {
  if (!record_.empty() && records_.valid()) ::unlinkat(records_.get(), record_.c_str(), 0);
  record_.clear();
  record_fd_.reset();
}

void NewFile::discard() {
  remove_unfinished();
  fd_.reset();
  drop_note();
}

void NewFile::commit() {
  try {
    put_in_place();
  } catch (...) {
    discard();
    throw;
  }
  fd_.reset();
  drop_note();
}

Error NewFile::changed_since_check() const {
  return Error("create " + shown_ + ": something else was put there after it was checked");
}

Error NewFile::replaced_before_commit() const {
  return Error("create " + shown_ + ": the new file was replaced before it was put in place");
}

// The file written through this process's descriptor must still be what the
// temporary name names: something swapped in there is never put in place.
void NewFile::check_still_ours() const {
  if (entry_id(dir_.fd(), temp_name_) != made_) {
    throw replaced_before_commit();
  }
}

// The new file and what is at the destination change places in one step,
// and what came out is looked at: unless it is the entry that was checked,
// and what went in is the new file, both are put back and the write is
// refused. So nothing swapped in after the last look is ever kept in place.
// Without the exchange (a file system that lacks it) a plain rename follows
// the look.
void NewFile::replace_checked_entry(int from_dir, const char* from) {
  if (const int err = platform::exchange_entries(from_dir, from, dir_.fd(), leaf_.c_str()); err != 0) {
    if ((err != EINVAL && err != ENOSYS) || ::renameat(from_dir, from, dir_.fd(), leaf_.c_str()) != 0) {
      throw os_error("create " + shown_, err == EINVAL || err == ENOSYS ? errno : err);
    }
    return;
  }
  const auto out = entry_id(from_dir, from);
  const auto in = entry_id(dir_.fd(), leaf_);
  if (!out || out != checked_entry_ || !in || !(*in == moving_)) {
    // What came out stays someone's: when it cannot be put back it is left
    // under the temporary name rather than removed with it.
    if (platform::exchange_entries(from_dir, from, dir_.fd(), leaf_.c_str()) != 0) committed_ = true;
    throw in && *in == moving_ ? changed_since_check()
                               : replaced_before_commit();
  }
  committed_ = true;
  if (out && !(*out == moving_)) ::unlinkat(from_dir, from, 0);
}

void NewFile::put_in_place() {
  const bool by_child = maker_ == Maker::child;
  if (fd_.valid()) {
    if (const int err = fd_.close(); err != 0) throw os_error("write " + shown_, err);
  }
  const int from_dir = by_child ? child_dir_.get() : dir_.fd();
  const char* from = by_child ? leaf_.c_str() : temp_name_.c_str();
  if (by_child) {
    // What the child left is taken only as a regular file of its own: not a
    // link, not a second name of some other file.
    const UniqueFd made(::openat(from_dir, from, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (!made.valid() || ::fstat(made.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
      throw Error("create " + shown_ + ": what was written is not a new file of its own");
    }
    moving_ = file_id(st);
  } else {
    moving_ = made_;
  }
  wait_at_write_gate();
  check_still_ours();
  if (by_child && entry_id(from_dir, leaf_) != moving_) {
    throw replaced_before_commit();
  }
  struct stat now {};
  const bool present = entry_id(dir_.fd(), leaf_, &now).has_value();
  if (present) {
    if (replace_ == Replace::nothing) throw os_error("create " + shown_, EEXIST);
    if (!checked_entry_ || !(file_id(now) == *checked_entry_)) throw changed_since_check();
    replace_checked_entry(from_dir, from);
  } else if (const int err = platform::rename_no_replace(from_dir, from, dir_.fd(), leaf_.c_str()); err != 0) {
    if (err == EEXIST) throw replace_ == Replace::checked ? changed_since_check() : os_error("create " + shown_, err);
    // A file system without the no-replace form: the name was free a moment ago.
    if ((err != EINVAL && err != ENOSYS) || ::renameat(from_dir, from, dir_.fd(), leaf_.c_str()) != 0) {
      throw os_error("create " + shown_, err == EINVAL || err == ENOSYS ? errno : err);
    }
  }
  if (!present && entry_id(dir_.fd(), leaf_) != moving_) {
    // Swapped between the look and the rename: what went in is put back
    // under the name it came from, and the write refused.
    if (platform::rename_no_replace(dir_.fd(), leaf_.c_str(), from_dir, from) != 0) committed_ = true;
    throw replaced_before_commit();
  }
  committed_ = true;
  if (by_child) ::unlinkat(dir_.fd(), temp_name_.c_str(), AT_REMOVEDIR);
}

int copy_all(int from, int to) {
  constexpr std::size_t kStep = std::size_t{1} << 30;
  bool in_kernel = true;
  std::vector<char> buffer;
  for (;;) {
    if (in_kernel) {
      const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, kStep, 0);
      if (n > 0) continue;
      if (n == 0) return 0;
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
      in_kernel = false;  // file systems or kernels that cannot copy these: read and write
      buffer.resize(std::size_t{1} << 20);
    }
    const ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (const int err = write_all(to, std::string_view(buffer.data(), static_cast<std::size_t>(n)))) return err;
  }
}

std::string unfinished_writes_dir(const std::string& data_dir) {
  return (fs::path(data_dir) / kRecordsFolder).string();
}

std::size_t remove_unfinished_writes(const std::string& data_dir) {
  const UniqueFd records = open_records(data_dir, false);
  if (!records.valid()) return 0;
  std::vector<std::string> names;
  {
    const int listed = ::dup(records.get());
    if (listed < 0) return 0;
    UniqueDir listing(::fdopendir(listed));
    if (!listing) {
      ::close(listed);
      return 0;
    }
    while (const dirent* entry = ::readdir(listing.get())) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
  }
  std::size_t removed = 0;
  for (const auto& name : names) {
    const UniqueFd fd(::openat(records.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid()) {
      // A link among the notes is no note: it goes, and what it names stays.
      if (entry_id(records.get(), name, &st) && S_ISLNK(st.st_mode)) ::unlinkat(records.get(), name.c_str(), 0);
      continue;
    }
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // A note another process still holds locked is a write going on.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    try {
      if (auto record = parse_record(read_all(fd.get(), kRecordLimit, "read " + name))) removed += remove_recorded(*record);
    } catch (const Error&) {
    }
    ::unlinkat(records.get(), name.c_str(), 0);
  }
  return removed;
}

void wait_at_write_gate() {
  const char* gate = std::getenv("ORVIX_WRITE_GATE");
  if (gate == nullptr || *gate == '\0') return;
  struct stat st {};
  if (::stat(gate, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  const UniqueFd fd(::open(gate, O_RDONLY | O_CLOEXEC));
  char buffer[64];
  while (fd.valid() && ::read(fd.get(), buffer, sizeof buffer) > 0) {
  }
}

}  // namespace orvix::util
