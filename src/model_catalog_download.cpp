// Mirrored, resumable and verified downloads of catalog files with curl.
//
// A file is fetched as 32 MiB byte ranges into numbered parts beside the
// target, at most eight curl children at a time; each range resumes from the
// bytes already on disk. The joined file is accepted only when its size and
// SHA-256 match the source, so nothing unverified ever reaches its target.
// The digest is begun on a thread of its own that reads each part as curl
// writes it, in order, and finished on another while the kernel appends the
// parts to the first one, so that the hash overlaps both the transfer and the
// copy. Where what was read is not the parts joined (a part was replaced after
// it was read), the join takes the digest from the start.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "config.hpp"
#include "error.hpp"
#include "log.hpp"
#include "model_catalog.hpp"
#include "util.hpp"
#include "util/sha256.hpp"
#include "util/unique_fd.hpp"

namespace orvix::model_catalog {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDownloadLogTarget = "orvix_engine::model_catalog";
constexpr std::size_t kMaxChildren = 8;
constexpr std::size_t kDigestBlock = 1'048'576;
// The most one copy_file_range call is asked to append.
constexpr std::size_t kAppendStep = 1 << 30;

std::atomic<double> time_scale{1.0};

std::chrono::milliseconds scaled(std::chrono::milliseconds real) {
  return std::chrono::milliseconds(static_cast<std::int64_t>(static_cast<double>(real.count()) * time_scale.load()));
}

// Sleeps for `span` (scaled), waking early once `cancel` is set.
void pause_unless_cancelled(std::chrono::milliseconds span, const std::atomic<bool>& cancel) {
  const auto until = std::chrono::steady_clock::now() + scaled(span);
  while (!cancel.load() && std::chrono::steady_clock::now() < until) {
    auto left = until - std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(20)));
  }
}

std::uint64_t size_or_zero(const std::string& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

void remove_quietly(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

std::string join_texts(const std::vector<std::string>& texts, std::string_view separator) {
  std::string out;
  for (const auto& text : texts) {
    if (!out.empty()) out += separator;
    out += text;
  }
  return out;
}

process::Command curl_command(const std::string& curl) {
  process::Command command(curl);
  config::apply_setting_overrides(command);
  command.stdin_mode = process::Stream::null;
  // A download must not go on writing its parts after the engine was killed;
  // every curl is waited for on the thread that starts it.
  command.die_with_parent = true;
  return command;
}

// Whether the source answers a one-byte range within half a minute.
bool probe(const std::string& curl, const std::string& url) {
  process::Command command = curl_command(curl);
  command.args = {"-fsL", "--connect-timeout", "15", "--max-time", "30", "--proto", "=http,https", "--proto-redir",
                  "=http,https", "-r", "0-0", "-o", "/dev/null", "--url", url};
  command.stdout_mode = process::Stream::null;
  command.stderr_mode = process::Stream::null;
  try {
    return process::run(command).success();
  } catch (...) {
    return false;
  }
}

std::string read_all(int fd) {
  std::string text;
  if (fd < 0) return text;
  std::array<char, 4096> buffer{};
  for (;;) {
    ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got > 0) {
      text.append(buffer.data(), static_cast<std::size_t>(got));
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      return text;
    }
  }
}

void kill_all(ChildList& list) {
  std::lock_guard lock(list.mutex);
  for (auto& child : list.children) child.kill();
}

// Reads the open file `in` (named `path`) from its position to its end, feeding
// each block to `digest` when there is one and appending it to `to` when that
// is open.
void stream_file(int in, const std::string& path, util::Sha256* digest, int to, std::vector<char>& buffer) {
  for (;;) {
    ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw os_error("read " + path, errno);
    if (got == 0) return;
    if (digest != nullptr) digest->update(buffer.data(), static_cast<std::size_t>(got));
    for (ssize_t done = 0; to >= 0 && done < got;) {
      ssize_t put = ::write(to, buffer.data() + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) throw os_error("write", errno);
      done += put;
    }
  }
}

// An open file to feed to a digest: its first `size` bytes.
struct HashedFile {
  int fd;
  std::string path;
  std::uint64_t size;
};

// The identity of an open file.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

FileId id_of(const struct stat& st) { return FileId{st.st_dev, st.st_ino}; }

// How far a digest of files one after another has got: the SHA-256 of every
// file before file `file` and of the first `at` bytes of that one, read from
// the files `read` names (one for each file up to `file`, that one included
// once it was opened). Those files are held open in `held` (when the digest
// read them through descriptors of its own), so that while the progress lives
// no other file can take the identity of one of them.
struct DigestProgress {
  util::Sha256 digest;
  std::size_t file = 0;
  std::uint64_t at = 0;
  std::vector<FileId> read;
  std::vector<util::UniqueFd> held;
};

// The SHA-256 of the files one after another, read at their own offsets (so
// that another thread may use the same descriptors) from where `progress` has
// got; empty once `stop` is set.
std::string digest_files(const std::vector<HashedFile>& files, const std::stop_token& stop,
                         DigestProgress progress) {
  std::vector<char> block(kDigestBlock);
  for (std::size_t i = progress.file; i < files.size(); ++i) {
    const HashedFile& file = files[i];
    for (std::uint64_t at = i == progress.file ? progress.at : 0; at < file.size;) {
      if (stop.stop_requested()) return {};
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), file.size - at));
      const ssize_t got = ::pread(file.fd, block.data(), want, static_cast<off_t>(at));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) throw os_error("read " + file.path, errno);
      if (got == 0) break;
      progress.digest.update(block.data(), static_cast<std::size_t>(got));
      at += static_cast<std::uint64_t>(got);
    }
  }
  return progress.digest.hex();
}

// Whether `progress` read the very files of `files` it names.
bool read_from(const DigestProgress& progress, const std::vector<HashedFile>& files) {
  if (progress.read.size() > files.size()) return false;
  for (std::size_t i = 0; i < progress.read.size(); ++i) {
    struct stat st{};
    if (::fstat(files[i].fd, &st) != 0 || id_of(st) != progress.read[i]) return false;
  }
  return true;
}

// Appends the whole of the open file `in` to the end of `out` (both opened
// without O_APPEND, which the kernel's copy refuses): copy_file_range where the
// file system offers it, else through `buffer`.
void append_file(int in, const std::string& path, int out, std::vector<char>& buffer) {
  off_t from = 0;
  off_t to = ::lseek(out, 0, SEEK_END);
  if (to < 0) throw os_error("write", errno);
  for (;;) {
    const ssize_t moved = ::copy_file_range(in, &from, out, &to, kAppendStep, 0);
    if (moved > 0) continue;
    if (moved == 0) return;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL) throw os_error("write", errno);
    break;
  }
  if (::lseek(in, from, SEEK_SET) < 0 || ::lseek(out, to, SEEK_SET) < 0) throw os_error("write", errno);
  stream_file(in, path, nullptr, out, buffer);
}

// The SHA-256 of a file read in 1 MiB blocks, as 64 lower-case hex digits.
std::string file_digest(const std::string& path) {
  const util::UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) throw os_error("open " + path, errno);
  util::Sha256 digest;
  std::vector<char> block(kDigestBlock);
  stream_file(in.get(), path, &digest, -1, block);
  return digest.hex();
}

// Descriptors that become readable when the pass's children exit; empty when
// the system has none to give (the wait then polls on the clock alone).
std::vector<util::UniqueFd> exit_watches(const std::vector<process::Child>& children) {
  std::vector<util::UniqueFd> watches;
  for (const auto& child : children) {
    util::UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0)));
    if (!fd.valid()) return {};
    watches.push_back(std::move(fd));
  }
  return watches;
}

// Sleeps for `span` (scaled), waking early once `cancel` is set or a child of
// `watches` not yet `done` has exited.
void pause_until_exit(std::chrono::milliseconds span, const std::atomic<bool>& cancel,
                      const std::vector<util::UniqueFd>& watches, const std::vector<bool>& done) {
  std::vector<pollfd> fds;
  for (std::size_t k = 0; k < watches.size() && k < done.size(); ++k) {
    if (!done[k]) fds.push_back(pollfd{watches[k].get(), POLLIN, 0});
  }
  if (fds.empty()) return pause_unless_cancelled(span, cancel);
  const auto until = std::chrono::steady_clock::now() + scaled(span);
  while (!cancel.load()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    const int slice = static_cast<int>(std::min<std::int64_t>(left.count(), 20));
    const int ready = ::poll(fds.data(), fds.size(), slice);
    if (ready > 0) return;
    if (ready < 0 && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(slice));
  }
}

// Moves part 0 to `part` and appends parts 1 to count - 1, deleting each;
// sets `digest` to the SHA-256 of the joined bytes, taken on from `taken`
// where that read these very parts, else from the start.
void join_into(const std::string& part, std::size_t count, std::string& digest,
               std::optional<DigestProgress> taken) {
  with_context(fmt::format("move {} to {}", range_part_path(part, 0), part),
               [&] { fs::rename(range_part_path(part, 0), part); });
  const util::UniqueFd out(::open(part.c_str(), O_RDWR | O_CLOEXEC));
  if (!out.valid()) throw os_error("open " + part, errno);
  struct stat first{};
  if (::fstat(out.get(), &first) != 0) throw os_error("read " + part, errno);
  // Every part is held open for the digest, which is taken (or finished) on a
  // thread of its own while this one has the kernel append each part to the
  // joined file, page cache to page cache: the hash and the copy overlap, each
  // byte is read once for each, and a part's name goes as soon as it is
  // appended.
  std::vector<HashedFile> sources{{out.get(), part, static_cast<std::uint64_t>(first.st_size)}};
  std::vector<util::UniqueFd> held;
  for (std::size_t i = 1; i < count; ++i) {
    const std::string from = range_part_path(part, i);
    util::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.valid()) throw os_error("open " + from, errno);
    struct stat st{};
    if (::fstat(in.get(), &st) != 0) throw os_error("read " + from, errno);
    sources.push_back({in.get(), from, static_cast<std::uint64_t>(st.st_size)});
    held.push_back(std::move(in));
  }
  std::exception_ptr digest_failure;
  {
    std::jthread hasher([&](std::stop_token stop) {
      try {
        digest = digest_files(sources, stop,
                              taken && read_from(*taken, sources) ? std::move(*taken) : DigestProgress{});
      } catch (...) {
        digest_failure = std::current_exception();
      }
    });
    std::vector<char> buffer(kDigestBlock);
    for (std::size_t i = 1; i < count; ++i) {
      append_file(sources[i].fd, sources[i].path, out.get(), buffer);
      remove_quietly(sources[i].path);
    }
  }
  if (digest_failure) std::rethrow_exception(digest_failure);
}

// The SHA-256 of the parts of one fetch, begun while curl writes them: a
// thread of its own reads part 0 as it grows, then part 1 and so on, each up
// to the length of its range, so that once the last range is in, the join has
// little left to hash. Curl only ever appends to a part, and only a part too
// long for its range is removed (and fetched anew), so the bytes read are the
// bytes the join copies as long as each part is still the file read; the join
// checks that before it takes the digest on.
class GrowingPartsDigest {
 public:
  GrowingPartsDigest(std::string part, std::vector<std::uint64_t> lengths)
      : part_(std::move(part)), lengths_(std::move(lengths)) {
    thread_ = std::jthread([this](std::stop_token stop) { follow(stop); });
  }
  GrowingPartsDigest(const GrowingPartsDigest&) = delete;
  GrowingPartsDigest& operator=(const GrowingPartsDigest&) = delete;

  // Ends the reading; how far it got, or none when a read failed.
  std::optional<DigestProgress> stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    if (failed_ || !progress_) return std::nullopt;
    return std::move(progress_);
  }

 private:
  // Waits a moment for the parts to grow; false once the thread is to stop.
  bool pause(const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, stop, kGrowthPoll, [] { return false; });
    return !stop.stop_requested();
  }

  void follow(const std::stop_token& stop) {
    try {
      progress_.emplace();
      DigestProgress& progress = *progress_;
      std::vector<char> block(kDigestBlock);
      for (; progress.file < lengths_.size(); ++progress.file, progress.at = 0) {
        const std::string path = range_part_path(part_, progress.file);
        const std::uint64_t length = lengths_[progress.file];
        // A part longer than its range is removed and fetched anew: it is
        // waited out, not read.
        util::UniqueFd opened;
        struct stat st{};
        for (;;) {
          opened.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
          if (opened.valid()) {
            if (::fstat(opened.get(), &st) != 0) {
              failed_ = true;
              return;
            }
            if (static_cast<std::uint64_t>(st.st_size) <= length) break;
            opened.reset();
          } else if (errno != ENOENT) {
            failed_ = true;
            return;
          }
          if (!pause(stop)) return;
        }
        progress.read.push_back(id_of(st));
        progress.held.push_back(std::move(opened));
        const util::UniqueFd& in = progress.held.back();
        while (progress.at < length) {
          if (stop.stop_requested()) return;
          const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), length - progress.at));
          const ssize_t got = ::pread(in.get(), block.data(), want, static_cast<off_t>(progress.at));
          if (got < 0 && errno == EINTR) continue;
          if (got < 0) {
            failed_ = true;
            return;
          }
          if (got == 0) {
            if (!pause(stop)) return;
            continue;
          }
          progress.digest.update(block.data(), static_cast<std::size_t>(got));
          progress.at += static_cast<std::uint64_t>(got);
        }
      }
    } catch (...) {
      failed_ = true;
    }
  }

  static constexpr std::chrono::milliseconds kGrowthPoll{10};

  const std::string part_;
  const std::vector<std::uint64_t> lengths_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  // Written by the thread only, read once it has ended.
  std::optional<DigestProgress> progress_;
  bool failed_ = false;
  std::jthread thread_;  // last: ends before the state it reads
};

// One curl child of a pass and what became of it.
struct RangeChild {
  std::size_t index = 0;
  bool done = false;
  bool failed = false;
  bool exited_normally = false;
  int code = 0;
};

// The byte ranges of one source: steps through passes of at most eight curl
// children until every part holds its range, then joins the parts.
class RangeFetch {
 public:
  RangeFetch(const std::string& curl, const DownloadSource& source, const std::string& part,
             const std::atomic<bool>& cancel, ChildList& children)
      : curl_(curl), source_(source), part_(part), cancel_(cancel), list_(children) {
    count_ = std::max<std::size_t>(1, static_cast<std::size_t>((source.size + kRangeSize - 1) / kRangeSize));
    progress_.assign(count_, 0);
    fails_.assign(count_, 0);
  }

  void run() {
    // The digest follows the parts as they arrive; an empty file has nothing
    // to follow.
    std::optional<GrowingPartsDigest> growing;
    if (source_.size > 0) {
      std::vector<std::uint64_t> lengths(count_);
      for (std::size_t i = 0; i < count_; ++i) lengths[i] = range_length(i);
      growing.emplace(part_, std::move(lengths));
    }
    for (;;) {
      if (cancel_.load()) throw Error("cancelled");
      std::vector<std::size_t> pending = pending_ranges();
      if (pending.empty()) break;
      note_progress(pending);
      for (std::size_t i : pending) {
        if (fails_[i] > 7) {
          throw Error(fmt::format("range {} of {} kept failing: {}", i, source_.url,
                                  errors_.empty() ? std::string() : errors_.back()));
        }
      }
      if (pending.size() > kMaxChildren) pending.resize(kMaxChildren);
      run_pass(pending);
    }
    join(growing ? growing->stop() : std::nullopt);
  }

 private:
  std::uint64_t range_length(std::size_t i) const {
    const std::uint64_t start = i * kRangeSize;
    return std::min(start + kRangeSize, source_.size) - start;
  }
  std::string part_of(std::size_t i) const { return range_part_path(part_, i); }

  std::vector<std::size_t> pending_ranges() const {
    std::vector<std::size_t> pending;
    for (std::size_t i = 0; i < count_; ++i) {
      if (size_or_zero(part_of(i)) != range_length(i)) pending.push_back(i);
    }
    return pending;
  }

  // A part larger than its range is fetched anew, so it counts as empty.
  std::uint64_t usable_size(std::size_t i) const {
    const std::uint64_t size = size_or_zero(part_of(i));
    return size > range_length(i) ? 0 : size;
  }

  void note_progress(const std::vector<std::size_t>& pending) {
    for (std::size_t i : pending) {
      const std::uint64_t size = usable_size(i);
      if (size > progress_[i]) {
        progress_[i] = size;
        fails_[i] = 0;
      }
    }
  }

  process::Child start_range(std::size_t i) {
    if (size_or_zero(part_of(i)) > range_length(i)) remove_quietly(part_of(i));
    const std::uint64_t start = i * kRangeSize + size_or_zero(part_of(i));
    const std::uint64_t end = i * kRangeSize + range_length(i) - 1;
    ++fails_[i];
    process::Command command = curl_command(curl_);
    command.args = {"-fL", "--silent", "--show-error", "--connect-timeout", "30", "--speed-limit", "1024",
                    "--speed-time", "60", "--proto", "=http,https", "--proto-redir", "=http,https",
                    "--max-filesize", std::to_string(end - start + 1), "-r", fmt::format("{}-{}", start, end),
                    "--url", source_.url};
    command.stdout_append_file = part_of(i);
    command.stderr_mode = process::Stream::pipe;
    return with_context(fmt::format("spawn {}", curl_), [&] { return process::Child::spawn(command); });
  }

  void run_pass(const std::vector<std::size_t>& batch) {
    std::vector<RangeChild> states;
    {
      std::vector<process::Child> started;
      for (std::size_t i : batch) {
        started.push_back(start_range(i));
        states.push_back(RangeChild{i});
      }
      std::lock_guard lock(list_.mutex);
      list_.children = std::move(started);
    }
    if (backoff_ > 0) pause_unless_cancelled(std::chrono::seconds(std::min<std::uint32_t>(5 * backoff_, 30)), cancel_);
    const std::size_t errors_before = errors_.size();
    wait_children(states);

    // A server that ignores byte ranges sends the whole file for each one:
    // curl refuses a body longer than the range it asked for (exit code 63)
    // before writing it, and a part that still outgrew its range is dropped.
    // Either way the parts can never join to the file's size, so the source
    // ends now with the join's own failure instead of fetching on.
    for (const RangeChild& child : states) {
      const bool oversized = size_or_zero(part_of(child.index)) > range_length(child.index);
      if (oversized) remove_quietly(part_of(child.index));
      if (oversized || (child.failed && child.exited_normally && child.code == 63)) throw size_mismatch();
    }
    backoff_ = errors_.size() > errors_before ? backoff_ + 1 : 0;
    const bool grew = std::any_of(batch.begin(), batch.end(), [&](std::size_t i) {
      return size_or_zero(part_of(i)) > progress_[i];
    });
    if (grew) {
      strike_ = false;
      return;
    }
    const bool unreachable = std::all_of(states.begin(), states.end(), [](const RangeChild& c) {
      return c.failed && c.exited_normally && (c.code == 5 || c.code == 6 || c.code == 7);
    });
    if (!unreachable) {
      strike_ = false;
      return;
    }
    if (strike_) throw Error(fmt::format("unreachable: {}", errors_.empty() ? std::string() : errors_.back()));
    strike_ = true;
  }

  // Polls the pass's children until each has ended, at the latest every
  // 300 ms and at once when one exits; a cancel kills them.
  void wait_children(std::vector<RangeChild>& states) {
    std::vector<util::UniqueFd> watches;
    {
      std::lock_guard lock(list_.mutex);
      watches = exit_watches(list_.children);
    }
    std::vector<bool> done(states.size(), false);
    for (;;) {
      if (cancel_.load()) kill_all(list_);
      {
        std::lock_guard lock(list_.mutex);
        if (list_.children.empty()) return;
        bool all_done = true;
        for (std::size_t k = 0; k < states.size() && k < list_.children.size(); ++k) {
          auto& state = states[k];
          if (state.done) continue;
          auto& child = list_.children[k];
          int status = 0;
          if (!child.try_wait(&status)) {
            all_done = false;
            continue;
          }
          state.done = true;
          if (WIFEXITED(status) && WEXITSTATUS(status) == 0) continue;
          state.failed = true;
          state.exited_normally = WIFEXITED(status);
          state.code = state.exited_normally ? WEXITSTATUS(status) : -1;
          const std::string text(util::trim(read_all(child.stderr_fd())));
          const std::string code = state.exited_normally ? fmt::format("Some({})", state.code) : "None";
          errors_.push_back(fmt::format("range {}: curl {} {}", state.index, code, text));
        }
        if (all_done) {
          list_.children.clear();
          return;
        }
        for (std::size_t k = 0; k < states.size(); ++k) done[k] = states[k].done;
      }
      pause_until_exit(std::chrono::milliseconds(300), cancel_, watches, done);
    }
  }

  // Joins the parts, taking the digest on from `taken` where that can be.
  void join(std::optional<DigestProgress> taken) {
    // An empty file has one empty range that no pass wrote.
    if (source_.size == 0 && !exists(part_of(0))) std::ofstream(part_of(0), std::ios::binary).close();
    join_into(part_, count_, digest_, std::move(taken));
    if (size_or_zero(part_) != source_.size) {
      remove_quietly(part_);
      throw size_mismatch();
    }
  }

 public:
  // The SHA-256 of the joined file, taken while joining.
  const std::string& digest() const { return digest_; }

 private:

  Error size_mismatch() const { return Error(fmt::format("joined size mismatch for {}", source_.url)); }

  const std::string& curl_;
  const DownloadSource& source_;
  const std::string& part_;
  const std::atomic<bool>& cancel_;
  ChildList& list_;
  std::size_t count_ = 1;
  std::vector<std::uint64_t> progress_;
  std::vector<std::uint32_t> fails_;
  std::vector<std::string> errors_;
  std::uint32_t backoff_ = 0;
  bool strike_ = false;
  std::string digest_;
};

// Step 3: parts that hold another source's bytes are dropped.
void claim_parts_for(const DownloadSource& source, const std::string& part) {
  const std::string marker = part + ".src";
  std::ifstream in(marker, std::ios::binary);
  if (in) {
    std::string held((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (util::trim(held) != source.sha256) remove_parts(part);
  }
  std::ofstream out(marker, std::ios::binary | std::ios::trunc);
  if (!out || !(out << source.sha256) || !(out.flush())) throw os_error("write " + marker, errno);
}

}  // namespace

void set_time_scale_for_tests(double scale) { time_scale.store(scale); }

std::chrono::milliseconds scaled_pause(std::chrono::milliseconds real) { return scaled(real); }

std::vector<DownloadSource> mirror_candidates(const PackFile& file) {
  std::vector<DownloadSource> out;
  for (const auto& mirror : file.mirrors) {
    if (const auto* url = std::get_if<std::string>(&mirror)) {
      out.push_back(DownloadSource{*url, file.sha256, file.size});
    } else {
      const auto& alt = std::get<Alt>(mirror);
      out.push_back(DownloadSource{alt.url, alt.sha256, alt.size});
    }
  }
  return out;
}

std::vector<DownloadSource> download_sources(const PackFile& file, const Endpoint& endpoint) {
  DownloadSource primary{file.url ? *file.url : fmt::format("{}/{}/resolve/main/{}", endpoint.base, file.repo, file.file),
                         file.sha256, file.size};
  std::vector<DownloadSource> mirrors = mirror_candidates(file);
  std::vector<DownloadSource> out;
  if (endpoint.explicit_choice) out.push_back(primary);
  out.insert(out.end(), mirrors.begin(), mirrors.end());
  if (!endpoint.explicit_choice) out.push_back(primary);
  return out;
}

std::string part_path(const std::string& target) { return target + ".part"; }

std::string range_part_path(const std::string& part, std::size_t index) { return part + "." + std::to_string(index); }

std::uint64_t parts_size(const std::string& part) {
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < kMaxParts; ++i) {
    std::error_code ec;
    const std::string path = range_part_path(part, i);
    auto status = fs::status(path, ec);
    if (ec || !fs::is_regular_file(status)) break;
    total += size_or_zero(path);
  }
  return total;
}

std::uint64_t downloaded_bytes(const std::string& target) {
  const std::string part = part_path(target);
  return std::max(size_or_zero(part), parts_size(part));
}

void remove_parts(const std::string& part) {
  remove_quietly(part);
  for (std::size_t i = 0; i < kMaxParts; ++i) {
    std::error_code ec;
    const bool removed = fs::remove(range_part_path(part, i), ec);
    if (!removed && !exists(range_part_path(part, i + 1))) break;
  }
}

std::string join_parts(const std::string& part, std::size_t count) {
  std::string digest;
  join_into(part, count, digest, std::nullopt);
  return digest;
}

void download_file(const std::string& curl, const std::vector<DownloadSource>& sources, const std::string& part,
                   const std::atomic<bool>& cancel, ChildList& children) {
  std::vector<std::string> failures;
  for (std::size_t k = 0; k < sources.size(); ++k) {
    const DownloadSource& source = sources[k];
    if (cancel.load()) throw Error("cancelled");
    if (k + 1 < sources.size() && !probe(curl, source.url)) {
      log::warn(kDownloadLogTarget, "model source unreachable, trying the next one url={}", source.url);
      failures.push_back(source.url + ": unreachable");
      continue;
    }
    claim_parts_for(source, part);
    log::info(kDownloadLogTarget, "model file download url={}", source.url);
    std::string digest;
    try {
      if (size_or_zero(part) != source.size || !exists(part)) {
        remove_quietly(part);
        RangeFetch fetch(curl, source, part, cancel, children);
        fetch.run();
        digest = fetch.digest();
      }
    } catch (...) {
      Error error = current_error();
      if (cancel.load()) throw error;
      log::warn(kDownloadLogTarget, "model source failed, trying the next one url={} error={}", source.url,
                error.chained());
      failures.push_back(source.url + ": " + error.chained());
      continue;
    }
    // A file joined by an earlier attempt is read for its digest now.
    if (digest.empty()) digest = file_digest(part);
    if (digest == source.sha256) {
      remove_quietly(part + ".src");
      return;
    }
    remove_parts(part);
    failures.push_back(fmt::format("{}: sha256 mismatch (got {})", source.url, digest));
  }
  if (size_or_zero(part) == 0 && parts_size(part) == 0) {
    remove_parts(part);
    remove_quietly(part + ".src");
  }
  throw Error("every source failed: " + join_texts(failures, "; "));
}

}  // namespace orvix::model_catalog
