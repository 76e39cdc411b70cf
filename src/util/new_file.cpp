#include "util/new_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "error.hpp"
#include "util.hpp"
#include "util/regular_file.hpp"
#include "util/system_env.hpp"

namespace orvix::util {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kRecordLimit = 64 * 1024;
// What a child's folder is named: "<dest's file name>.tmp-<id>".
constexpr std::string_view kTempMarker = ".tmp-";

std::string folder_of(const std::string& path) {
  const fs::path parent = fs::path(path).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

// A file or link at `leaf` in the folder, never a folder: unlinked without
// following anything.
bool remove_entry(int dir, const std::string& leaf) {
  struct stat st {};
  if (::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return false;
  return ::unlinkat(dir, leaf.c_str(), 0) == 0;
}

// A child's folder "<name>.tmp-<id>": the file "<name>" in it, then the
// folder once it is empty. Anything else in it keeps the folder.
std::size_t remove_child_folder(int dir, const std::string& leaf) {
  const auto marker = leaf.rfind(kTempMarker);
  if (marker == std::string::npos || marker == 0) return 0;
  const UniqueFd folder(::openat(dir, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid()) return 0;
  std::size_t removed = remove_entry(folder.get(), leaf.substr(0, marker)) ? 1 : 0;
  if (::unlinkat(dir, leaf.c_str(), AT_REMOVEDIR) == 0) ++removed;
  return removed;
}

std::size_t remove_leftover(const std::string& temp_path) {
  const UniqueFd dir(::open(folder_of(temp_path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return 0;
  const std::string leaf = fs::path(temp_path).filename().string();
  struct stat st {};
  if (::fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
    return remove_child_folder(dir.get(), leaf);
  }
  std::size_t removed = remove_entry(dir.get(), leaf) ? 1 : 0;
  const int listed = ::dup(dir.get());
  if (listed < 0) return removed;
  UniqueDir listing(::fdopendir(listed));
  if (!listing) {
    ::close(listed);
    return removed;
  }
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string name = entry->d_name;
    if (is_archive_copy(name, leaf) && remove_entry(dir.get(), name)) ++removed;
  }
  return removed;
}

}  // namespace

bool is_archive_copy(std::string_view name, std::string_view archive_name) {
  constexpr std::size_t kRandomChars = 6;
  if (name.size() != archive_name.size() + 1 + kRandomChars || !name.starts_with(archive_name) ||
      name[archive_name.size()] != '.') {
    return false;
  }
  const auto random = name.substr(archive_name.size() + 1);
  return std::all_of(random.begin(), random.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

std::optional<FileId> file_id_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return file_id(st);
}

CheckedPlace checked_place(const std::string& path) {
  CheckedPlace place;
  place.folder = file_id_of(folder_of(path));
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) place.entry = file_id(st);
  return place;
}

NewFile::NewFile(const std::string& dest, const std::string& temp_name, const std::string& shown,
                 std::optional<CheckedPlace> checked, const std::string& data_dir, Maker maker)
    : dest_(dest), temp_name_(temp_name), checked_(std::move(checked)), maker_(maker) {
  leaf_ = fs::path(dest).filename().string();
  const std::string folder = folder_of(dest);
  temp_path_ = (fs::path(folder) / temp_name_).string();
  dir_.reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_.valid()) throw os_error("create " + shown, errno);
  if (!data_dir.empty()) note_unfinished(data_dir);
  if (maker_ == Maker::child) {
    // mkdir makes a new folder or fails: it never follows a link.
    if (::mkdirat(dir_.get(), temp_name_.c_str(), 0700) != 0) {
      const int err = errno;
      drop_note();
      throw os_error("create " + shown, err);
    }
    child_dir_.reset(::openat(dir_.get(), temp_name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!child_dir_.valid()) {
      const int err = errno;
      ::unlinkat(dir_.get(), temp_name_.c_str(), AT_REMOVEDIR);
      drop_note();
      throw os_error("create " + shown, err);
    }
    return;
  }
  fd_.reset(::openat(dir_.get(), temp_name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd_.valid()) {
    const int err = errno;
    drop_note();
    throw os_error("create " + shown, err);
  }
}

NewFile::~NewFile() {
  remove_unfinished();
  drop_note();
}

std::string NewFile::child_path() const {
  return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(child_dir_.get()) + "/" + leaf_;
}

void NewFile::remove_unfinished() {
  if (committed_ || !dir_.valid()) return;
  if (maker_ == Maker::child) {
    if (child_dir_.valid()) ::unlinkat(child_dir_.get(), leaf_.c_str(), 0);
    ::unlinkat(dir_.get(), temp_name_.c_str(), AT_REMOVEDIR);
  } else {
    ::unlinkat(dir_.get(), temp_name_.c_str(), 0);
  }
}

// The note is written before the file exists, so no kill leaves a file that
// is not noted, and it stays locked while this process may still write: a
// start-up clean-up of another engine on the same data directory passes over
// it. A note that cannot be written costs only the clean-up after a kill.
void NewFile::note_unfinished(const std::string& data_dir) {
  std::error_code ec;
  const std::string records = unfinished_writes_dir(data_dir);
  fs::create_directories(records, ec);
  const fs::path absolute = fs::absolute(temp_path_, ec);
  const std::string record = (fs::path(records) / uuid_v4()).string();
  UniqueFd fd(::open(record.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return;
  record_ = record;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || write_all(fd.get(), ec ? temp_path_ : absolute.string()) != 0) {
    drop_note();
    return;
  }
  record_fd_ = std::move(fd);
}

void NewFile::drop_note() {
  if (!record_.empty()) ::unlink(record_.c_str());
  record_.clear();
  record_fd_.reset();
}

void NewFile::close_descriptor() {
  if (!fd_.valid()) return;
  if (const int err = fd_.close(); err != 0) throw os_error("write " + dest_, err);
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
}

Error NewFile::changed_since_check() const {
  return Error("create " + dest_ + ": something else was put there after it was checked");
}

// The new file and what is at the destination change places in one step,
// and what came out is looked at: unless it is the entry that was checked,
// both are put back and the write is refused. So nothing swapped in after
// the last look is ever replaced. Without the exchange (a file system that
// lacks it) a plain rename follows the look.
void NewFile::replace_checked_entry(int from_dir, const char* from) {
  if (::renameat2(from_dir, from, dir_.get(), leaf_.c_str(), RENAME_EXCHANGE) != 0) {
    const int err = errno;
    if ((err != EINVAL && err != ENOSYS) || ::renameat(from_dir, from, dir_.get(), leaf_.c_str()) != 0) {
      throw os_error("create " + dest_, err == EINVAL || err == ENOSYS ? errno : err);
    }
    return;
  }
  struct stat out {};
  if (::fstatat(from_dir, from, &out, AT_SYMLINK_NOFOLLOW) != 0 || !(file_id(out) == *checked_->entry)) {
    // What came out stays someone's: when it cannot be put back it is left
    // under the new file's name rather than removed with it.
    if (::renameat2(from_dir, from, dir_.get(), leaf_.c_str(), RENAME_EXCHANGE) != 0) committed_ = true;
    throw changed_since_check();
  }
  committed_ = true;
  ::unlinkat(from_dir, from, 0);
}

void NewFile::put_in_place() {
  close_descriptor();
  const bool by_child = maker_ == Maker::child;
  const int from_dir = by_child ? child_dir_.get() : dir_.get();
  const char* from = by_child ? leaf_.c_str() : temp_name_.c_str();
  if (by_child) {
    // What the child left is taken only as a regular file of its own: not a
    // link, not a second name of some other file.
    const UniqueFd made(::openat(from_dir, from, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (!made.valid() || ::fstat(made.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
      throw Error("create " + dest_ + ": what was written is not a new file of its own");
    }
  }
  wait_at_write_gate();
  const Error changed = changed_since_check();
  if (checked_) {
    struct stat folder {};
    if (::fstat(dir_.get(), &folder) != 0 || !checked_->folder || !(file_id(folder) == *checked_->folder)) {
      throw changed;
    }
  }
  struct stat now {};
  bool present = ::fstatat(dir_.get(), leaf_.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0;
  if (present) {
    if (!checked_) throw os_error("create " + dest_, EEXIST);
    if (!checked_->entry || !(file_id(now) == *checked_->entry)) throw changed;
    replace_checked_entry(from_dir, from);
  } else if (::renameat2(from_dir, from, dir_.get(), leaf_.c_str(), RENAME_NOREPLACE) != 0) {
    const int err = errno;
    if (err == EEXIST) throw checked_ ? changed : os_error("create " + dest_, err);
    // A file system without the no-replace form: the name was free a moment ago.
    if ((err != EINVAL && err != ENOSYS) ||
        ::renameat(from_dir, from, dir_.get(), leaf_.c_str()) != 0) {
      throw os_error("create " + dest_, err == EINVAL || err == ENOSYS ? errno : err);
    }
  }
  committed_ = true;
  if (by_child) ::unlinkat(dir_.get(), temp_name_.c_str(), AT_REMOVEDIR);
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
  return (fs::path(data_dir) / "unfinished-writes").string();
}

std::size_t remove_unfinished_writes(const std::string& data_dir) {
  const std::string records = unfinished_writes_dir(data_dir);
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(records, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string record = it->path().string();
    try {
      // A note another process still holds locked is a write going on.
      const UniqueFd fd = open_regular_file(record, "read " + record);
      if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
      const std::string temp_path = read_all(fd.get(), kRecordLimit, "read " + record);
      if (!temp_path.empty() && temp_path.find('\0') == std::string::npos) removed += remove_leftover(temp_path);
    } catch (const Error&) {
    }
    ::unlink(record.c_str());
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
