#include "util/new_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/sysmacros.h>
#include <stdio.h>
#include <unistd.h>

#include <array>
#include <atomic>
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

// What an entry is, with when it was made, in nanoseconds since the epoch
// (0 where the file system does not keep it), from one look; none when it
// cannot be looked at.
struct Made {
  FileId id;
  std::uint64_t birth = 0;
};
std::optional<Made> made_at(int dir, const char* name, int flags) {
  struct statx stx {};
  if (::statx(dir, name, flags | AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME, &stx) != 0 ||
      (stx.stx_mask & STATX_INO) == 0) {
    return std::nullopt;
  }
  Made made{{makedev(stx.stx_dev_major, stx.stx_dev_minor), static_cast<ino_t>(stx.stx_ino)}};
  if (stx.stx_mask & STATX_BTIME) {
    made.birth = static_cast<std::uint64_t>(stx.stx_btime.tv_sec) * 1000000000u + stx.stx_btime.tv_nsec;
  }
  return made;
}

std::uint64_t birth_of(int dir, const char* name, int flags) {
  const auto made = made_at(dir, name, flags);
  return made ? made->birth : 0;
}

// ---- the notes of unfinished writes ----
//
// A note is a small text file under "<data>/unfinished-writes":
//   orvix unfinished write 3
//   made <dev> <ino> <birth>  (16 hex digits each; zeros until the file is made)
//   kind file|folder
//   name <temporary name>
//   folder <dev> <ino>
//   path <the folder's text, to the end of the note>
// The "made" line has a fixed place and width, so it is written over in one
// step once the file exists. The birth time tells the file that was made
// from a later one that was given its freed inode number. Notes of the
// earlier form ("2", no birth time; "folder", a folder made for a child
// process) are still read.
constexpr std::string_view kRecordHead = "orvix unfinished write 3\n";
constexpr std::string_view kOldRecordHead = "orvix unfinished write 2\n";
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
  std::uint64_t birth = 0;  // 0: not known
  bool folder_kind = false;
  std::string name;
  FileId folder;
  std::string path;
};

std::string made_text(const FileId& id, std::uint64_t birth) { return id_text(id) + " " + hex16(birth); }

std::string record_text(const Record& r) {
  return std::string(kRecordHead) + std::string(kMadeTag) + made_text(r.made, r.birth) + "\nkind " +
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
  const bool with_birth = text.starts_with(kRecordHead);
  if (!with_birth && !text.starts_with(kOldRecordHead)) return std::nullopt;
  text.remove_prefix(kRecordHead.size());
  auto made = line(kMadeTag);
  const auto kind = line("kind ");
  const auto name = line("name ");
  const auto folder = line("folder ");
  if (!made || !kind || !name || !folder || !text.starts_with("path ")) return std::nullopt;
  if (with_birth) {
    // "<dev> <ino> <birth>": the birth time is the last field.
    if (made->size() != 50 || (*made)[33] != ' ') return std::nullopt;
    const auto birth = made->substr(34);
    const auto [end, ec] = std::from_chars(birth.data(), birth.data() + birth.size(), r.birth, 16);
    if (ec != std::errc() || end != birth.data() + birth.size()) return std::nullopt;
    made = made->substr(0, 33);
  }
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

// The files and links in a folder an earlier engine made for a child
// process, then the folder once empty.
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

struct Removal {
  std::size_t removed = 0;
  bool settled = true;  // false: the folder was not found, the note stays
};

// What one note names, removed only while it still is what was made (the
// same inode, born at the same moment). A folder that is not where the note
// says (moved, or on a disk not there now) keeps its note for a later start.
Removal remove_recorded(const Record& r) {
  if (r.made == FileId{}) return {};  // killed before the file was made
  const UniqueFd dir(::open(r.path.c_str(), kDirFlags));
  if (!dir.valid() || file_id_of(dir.get()) != r.folder) return {0, false};
  struct stat st {};
  if (entry_id(dir.get(), r.name, &st) != r.made) return {};
  if (r.birth != 0 && birth_of(dir.get(), r.name.c_str(), 0) != r.birth) return {};
  if (r.folder_kind) return {S_ISDIR(st.st_mode) ? empty_and_remove_folder(dir.get(), r.name, r.made) : 0};
  if (!S_ISREG(st.st_mode)) return {};
  return {::unlinkat(dir.get(), r.name.c_str(), 0) == 0 ? std::size_t{1} : 0};
}

// -1 until remembered: what is made keeps the mode the process umask gives.
std::atomic<int> kept_user_umask{-1};

// What the engine makes for the user gets the mode the user's umask leaves;
// a file system that keeps no modes keeps its own.
void give_users_mode(int fd, mode_t full) {
  const int mask = kept_user_umask.load();
  if (mask >= 0) (void)::fchmod(fd, full & ~static_cast<mode_t>(mask));
}

// The records folder, its last step never through a link; made first when
// `create` and it is not there yet (every write opens it, so the common case
// is one call).
UniqueFd open_records(const std::string& data_dir, bool create) {
  const std::string path = unfinished_writes_dir(data_dir);
  UniqueFd records(::open(path.c_str(), kDirFlags));
  if (records.valid() || !create || errno != ENOENT) return records;
  ::mkdir(path.c_str(), 0700);
  return UniqueFd(::open(path.c_str(), kDirFlags));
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
  bool made = false;
  if (create) {
    made = ::mkdirat(fd_.get(), name.c_str(), 0777) == 0;
    if (!made && errno != EEXIST) throw os_error("create " + shown, errno);
  }
  UniqueFd fd(::openat(fd_.get(), name.c_str(), kDirFlags));
  if (!fd.valid()) throw os_error("create " + shown, errno);
  if (made && users_) give_users_mode(fd.get(), 0777);
  HeldFolder out(std::move(fd), (fs::path(text_) / name).string());
  out.users_ = users_;
  return out;
}

std::optional<HeldFolder> HeldFolder::new_child(const std::string& name, const std::string& shown) const {
  if (::mkdirat(fd_.get(), name.c_str(), 0777) != 0) {
    if (errno == EEXIST) return std::nullopt;
    throw os_error("create " + shown, errno);
  }
  UniqueFd fd(::openat(fd_.get(), name.c_str(), kDirFlags));
  if (!fd.valid()) throw os_error("create " + shown, errno);
  if (users_) give_users_mode(fd.get(), 0777);
  HeldFolder out(std::move(fd), (fs::path(text_) / name).string());
  out.users_ = users_;
  return out;
}

HeldFolder HeldFolder::below(const std::string& relative, bool create, const std::string& shown) const {
  std::vector<std::string> steps;
  for (const auto& part : fs::path(relative)) {
    std::string step = part.string();
    if (step.empty() || step == ".") continue;
    if (step == ".." || step == "/") throw Error("create " + shown + ": not a folder below the package");
    steps.push_back(std::move(step));
  }
  if (steps.empty()) return dup();
  // A folder that is there already is opened in one step; anything else (a
  // step to make, a link on the way, a system without that call) takes the
  // steps one at a time, which say what is wrong.
  std::string joined;
  fs::path text(text_);
  for (const auto& step : steps) {
    if (!joined.empty()) joined += '/';
    joined += step;
    text /= step;
  }
  if (UniqueFd fd(platform::open_folder_beneath(fd_.get(), joined.c_str())); fd.valid()) {
    HeldFolder out(std::move(fd), text.string());
    out.users_ = users_;
    return out;
  }
  HeldFolder at = child(steps.front(), create, shown);
  for (std::size_t i = 1; i < steps.size(); ++i) at = at.child(steps[i], create, shown);
  return at;
}

HeldFolder HeldFolder::dup() const {
  UniqueFd fd(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!fd.valid()) throw os_error("create " + text_, errno);
  HeldFolder copy;
  copy.fd_ = std::move(fd);
  copy.id_ = id_;
  copy.text_ = text_;
  copy.users_ = users_;
  return copy;
}

void remember_user_umask(mode_t mask) { kept_user_umask.store(static_cast<int>(mask & 0777)); }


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

NewFile::NewFile(const Place& place, Replace replace, const std::string& data_dir)
    : NewFile(Place{place.folder.dup(), place.name, place.entry, place.shown}, replace, data_dir) {}

NewFile::NewFile(Place&& place, Replace replace, const std::string& data_dir)
    : dir_(std::move(place.folder)),
      leaf_(std::move(place.name)),
      shown_(std::move(place.shown)),
      checked_entry_(place.entry),
      replace_(replace) {
  if (!data_dir.empty()) note_unfinished(data_dir);
  try {
    make_temp();
  } catch (...) {
    drop_note();
    throw;
  }
}

// Where the file system can make a file without a name, the file is noted
// in full before it is given its temporary name, so no kill leaves a named
// file that start-up cannot show is ours. False (nothing made) where that
// cannot be done; a name taken by every try throws.
bool NewFile::make_unnamed_then_link(int tries) {
#ifdef O_TMPFILE
  UniqueFd fd(::openat(dir_.fd(), ".", O_RDWR | O_TMPFILE | O_CLOEXEC, 0666));
  if (!fd.valid()) return false;
  const auto made = made_at(fd.get(), "", AT_EMPTY_PATH);
  if (!made) return false;
  const std::string by_descriptor = platform::descriptor_path(fd.get());
  for (int attempt = 0; attempt < tries; ++attempt) {
    temp_name_ = temp_name();
    const std::string text = record_text(Record{made->id, made->birth, false, temp_name_, dir_.id(), dir_.text()});
    if (::pwrite(record_fd_.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
      temp_name_.clear();
      return false;
    }
    if (::linkat(AT_FDCWD, by_descriptor.c_str(), dir_.fd(), temp_name_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      fd_ = std::move(fd);
      made_ = made->id;
      birth_ = made->birth;
      return true;
    }
    const int err = errno;
    if (err != EEXIST) {
      temp_name_.clear();
      return false;
    }
  }
  throw os_error("create " + shown_, EEXIST);
#else
  (void)tries;
  return false;
#endif
}

// A name that happens to be taken is passed over for another.
void NewFile::make_temp() {
  constexpr int kTries = 8;
  if (record_fd_.valid() && make_unnamed_then_link(kTries)) {
    if (dir_.users()) give_users_mode(fd_.get(), 0666);
    return;
  }
  for (int attempt = 0;; ++attempt) {
    temp_name_ = temp_name();
    if (record_fd_.valid()) {
      Record r{FileId{}, 0, false, temp_name_, dir_.id(), dir_.text()};
      // The note is new, and a later try's text has the same length (the
      // names have one length), so writing it over needs no truncation.
      const std::string text = record_text(r);
      if (::pwrite(record_fd_.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) drop_note();
    }
    fd_.reset(::openat(dir_.fd(), temp_name_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd_.valid()) break;
    const int err = errno;
    if (err != EEXIST || attempt + 1 == kTries) throw os_error("create " + shown_, err);
  }
  // Its inode and birth time from one look, for the checks and the note.
  if (const auto made = made_at(fd_.get(), "", AT_EMPTY_PATH)) {
    made_ = made->id;
    birth_ = made->birth;
  } else if (struct stat st {}; ::fstat(fd_.get(), &st) == 0) {
    made_ = file_id(st);
  } else {
    const int err = errno;
    ::unlinkat(dir_.fd(), temp_name_.c_str(), 0);
    fd_.reset();
    throw os_error("create " + shown_, err);
  }
  // Noted before anything else is done to it: a kill between its making and
  // the note leaves a file that start-up cannot show is ours.
  note_made();
  if (dir_.users()) give_users_mode(fd_.get(), 0666);
}

NewFile::~NewFile() {
  remove_unfinished();
  drop_note();
}

std::string NewFile::descriptor_path() const { return platform::descriptor_path(fd_.get()); }

// Whether `name` in `dir` is the file this process made: the same device,
// inode and type as the descriptor it still holds.
bool NewFile::is_ours(int dir, const std::string& name) const {
  struct stat st {};
  return fd_.valid() && entry_id(dir, name, &st) == made_ && S_ISREG(st.st_mode);
}

// Only what this process made goes: the temporary name is removed while it
// still is that file.
void NewFile::remove_unfinished() {
  if (committed_ || !dir_.valid() || temp_name_.empty() || made_ == FileId{}) return;
  if (is_ours(dir_.fd(), temp_name_)) ::unlinkat(dir_.fd(), temp_name_.c_str(), 0);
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
  const std::string line = made_text(made_, birth_);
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
  // Only now, with the file in place, is its inode let go.
  fd_.reset();
  drop_note();
}

Error NewFile::changed_since_check() const {
  return Error("create " + shown_ + ": something else was put there after it was checked");
}

Error NewFile::replaced_before_commit() const {
  return Error("create " + shown_ + ": the new file was replaced before it was put in place");
}

// The new file and what is at the destination change places in one step,
// and what came out is looked at: unless it is the entry that was checked,
// and what went in is the new file, both are put back and the write is
// refused. So nothing swapped in after the last look is ever kept in place.
// Without the exchange (a file system that lacks it) a plain rename follows
// the look.
void NewFile::replace_checked_entry() {
  const int dir = dir_.fd();
  const char* from = temp_name_.c_str();
  if (const int err = platform::exchange_entries(dir, from, dir, leaf_.c_str()); err != 0) {
    if ((err != EINVAL && err != ENOSYS) || ::renameat(dir, from, dir, leaf_.c_str()) != 0) {
      throw os_error("create " + shown_, err == EINVAL || err == ENOSYS ? errno : err);
    }
    return;
  }
  const auto out = entry_id(dir, temp_name_);
  const bool in = is_ours(dir, leaf_);
  if (!out || out != checked_entry_ || !in) {
    // What came out stays someone's: when it cannot be put back it is left
    // under the temporary name rather than removed with it.
    if (platform::exchange_entries(dir, from, dir, leaf_.c_str()) != 0) committed_ = true;
    throw in ? changed_since_check() : replaced_before_commit();
  }
  committed_ = true;
  ::unlinkat(dir, from, 0);
}

void NewFile::put_in_place() {
  // A file system that reports a lost write only when the file is closed
  // (NFS) does so at the close of any descriptor of it: a second one is
  // closed here, and the file itself stays held until it is in place.
  if (const int err = UniqueFd(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0)).close(); err != 0 || !fd_.valid()) {
    throw os_error("write " + shown_, err != 0 ? err : EBADF);
  }
  wait_at_write_gate();
  const int dir = dir_.fd();
  const char* from = temp_name_.c_str();
  if (!is_ours(dir, temp_name_)) throw replaced_before_commit();
  // What is at the name decides between the exchange and the rename; a file
  // that replaces nothing needs no look, as the rename itself refuses a name
  // that is taken.
  struct stat now {};
  const bool present = replace_ == Replace::checked && entry_id(dir, leaf_, &now).has_value();
  if (present) {
    if (!checked_entry_ || !(file_id(now) == *checked_entry_)) throw changed_since_check();
    replace_checked_entry();
  } else if (const int err = platform::rename_no_replace(dir, from, dir, leaf_.c_str()); err != 0) {
    if (err == EEXIST) throw replace_ == Replace::checked ? changed_since_check() : os_error("create " + shown_, err);
    // A file system without the no-replace form: the name was free a moment ago.
    if (err != EINVAL && err != ENOSYS) throw os_error("create " + shown_, err);
    if (replace_ == Replace::nothing && entry_id(dir, leaf_)) throw os_error("create " + shown_, EEXIST);
    if (::renameat(dir, from, dir, leaf_.c_str()) != 0) throw os_error("create " + shown_, errno);
  }
  if (!present && !is_ours(dir, leaf_)) {
    // Swapped between the look and the rename: what went in is put back
    // under the name it came from, and the write refused.
    if (platform::rename_no_replace(dir, leaf_.c_str(), dir, from) != 0) committed_ = true;
    throw replaced_before_commit();
  }
  committed_ = true;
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
    bool settled = true;
    try {
      if (auto record = parse_record(read_all(fd.get(), kRecordLimit, "read " + name))) {
        const Removal removal = remove_recorded(*record);
        removed += removal.removed;
        settled = removal.settled;
      }
    } catch (const Error&) {
    }
    if (settled) ::unlinkat(records.get(), name.c_str(), 0);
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
