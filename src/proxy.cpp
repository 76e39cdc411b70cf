/*
 * Converts media into playable copies with ffmpeg in the background and reports how far each
 * conversion has got. A request first looks for a finished copy on disk, then enters a job in a
 * mutex-guarded map and queues the work for a limited number of threads. A thread lets ffmpeg
 * write a work file, copies its progress into the map and renames the file at the end; the job is
 * then dropped, as the file itself is the answer. A failed job keeps its error until the asset is
 * requested again. The job must be entered before the work is queued, because later updates touch
 * existing entries only.
 */
#include "proxy.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "db/assets.hpp"
#include "env_paths.hpp"
#include "error.hpp"
#include "log.hpp"
#include "media/media.hpp"
#include "media/progress.hpp"
#include "process.hpp"
#include "runtime/notify.hpp"
#include "util.hpp"
#include "util/unique_fd.hpp"

namespace orvix::proxy {
namespace {

using json = nlohmann::json;

constexpr std::string_view kLogTarget = "orvix_engine::proxy";
constexpr std::string_view kPreparing = "preparing";
constexpr std::string_view kFailed = "failed";

// The state is either preparing or failed; a finished or stopped job has no entry. The error is
// set only on failure.
struct Job {
  std::string state;
  double progress = 0;
  std::optional<std::string> error;
};

using Jobs = std::map<std::string, Job, std::less<>>;

// The jobs by asset id behind one mutex. A change that fails half-way leaves
// the map marked broken for good: `with` then refuses, and each caller reacts
// in its own way (ensure fails, status sees no job, a transcode stores nothing).
class JobMap {
 public:
  // Runs `change` under the lock; false when the map is broken.
  template <typename F>
  bool with(F&& change) {
    // The mutex is not recursive, so `change` must not call back into the job map; ensure
    // therefore asks for the status only after `with` has returned.
    std::lock_guard lock(mutex_);
    if (broken_) return false;
    try {
      change(jobs_);
    } catch (...) {
      broken_ = true;
      throw;
    }
    return true;
  }
  void set_broken(bool broken) {
    std::lock_guard lock(mutex_);
    broken_ = broken;
  }

 private:
  std::mutex mutex_;
  bool broken_ = false;
  Jobs jobs_;
};

JobMap& job_map() {
  static JobMap map;
  return map;
}

// Map updates from the transcode threads and clean-ups: a broken map or a
// failed update is logged and skipped.
template <typename F>
void update_jobs(F&& change) {
  // Nothing may escape from here: callers include worker threads, where an uncaught exception
  // would end the process, and a catch block that still has to rethrow its own error.
  try {
    job_map().with(std::forward<F>(change));
  } catch (...) {
    log::error(kLogTarget, "proxy job update failed: {}", current_error().chained());
  }
}

void forget_job(const std::string& asset_id) {
  update_jobs([&](Jobs& jobs) { jobs.erase(asset_id); });
}

void fail_job(const std::string& asset_id, const std::string& message) {
  update_jobs([&](Jobs& jobs) {
    auto it = jobs.find(asset_id);
    // A job that is no longer in the map is not brought back just to record its failure.
    if (it == jobs.end()) return;
    it->second.state = kFailed;
    it->second.error = message;
  });
}

void store_progress(const std::string& asset_id, double progress) {
  update_jobs([&](Jobs& jobs) {
    auto it = jobs.find(asset_id);
    if (it != jobs.end()) it->second.progress = progress;
  });
}

std::string proxies_dir(std::string_view data_dir) { return util::join_path(data_dir, "proxies"); }

// "<id>.part.mp4" / "<id>.part.m4a" beside the proxy: ffmpeg writes here and
// the file takes the proxy's name only once ffmpeg has succeeded.
std::string work_path(std::string_view data_dir, std::string_view asset_id, bool audio_only) {
  env_paths::check_asset_id(asset_id);
  // The work file lies in the proxy's own folder, so the final rename stays within one file system
  // and replaces the name in one step. It keeps the real extension at the end because ffmpeg picks
  // the container by it.
  return util::join_path(proxies_dir(data_dir), std::string(asset_id) + (audio_only ? ".part.m4a" : ".part.mp4"));
}

// The job is gone by the time the file exists, so the progress is written as a fixed 1.0.
json ready_reply(const std::string& path) { return {{"path", path}, {"progress", 1.0}, {"state", "ready"}}; }

json job_reply(const Job& job) {
  return {{"error", job.error ? json(*job.error) : json(nullptr)}, {"progress", job.progress}, {"state", job.state}};
}

// ---- the transcode ---------------------------------------------------------

struct Work {
  std::string asset_id;
  std::string source;
  std::string proxy;
  std::string work;
  bool audio_only = false;
  // Zero stands for an unknown length.
  double duration_secs = 0;
};

// A pipe that becomes readable when the transcodes are to stop, so that a
// thread waiting on ffmpeg's output wakes up for it too.
class StopSignal {
 public:
  StopSignal() {
    int fds[2];
    // Non-blocking so that clear() can read until the pipe is empty without hanging; close-on-exec
    // so that ffmpeg does not inherit the ends.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw os_error("pipe", errno);
    read_.reset(fds[0]);
    write_.reset(fds[1]);
  }

  int read_fd() const { return read_.get(); }
  void raise() {
    char byte = 1;
    // One byte wakes all the waiting threads, because none of them reads it: the pipe stays
    // readable until clear().
    while (::write(write_.get(), &byte, 1) < 0 && errno == EINTR) {
    }
  }
  void clear() {
    char buf[64];
    while (::read(read_.get(), buf, sizeof buf) > 0) {
    }
  }

 private:
  util::UniqueFd read_, write_;
};

enum class Outcome { finished, stopped };

// Follows ffmpeg's progress lines until its output ends (or a read fails),
// storing each new progress; `stopped` as soon as the stop signal is raised.
Outcome follow_progress(int out_fd, int stop_fd, const Work& work) {
  // Holds the unfinished line between reads, as a read can end anywhere.
  std::string pending;
  char buf[4096];
  for (;;) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Outcome::finished;
    }
    // The stop is looked at before the output, so a steady flow of progress lines cannot delay it.
    if ((fds[1].revents & POLLIN) != 0) return Outcome::stopped;
    if (fds[0].revents == 0) continue;
    ssize_t n = ::read(out_fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // A read error ends the loop like a normal end of output; the exit status in run_ffmpeg then
    // decides whether the conversion worked.
    if (n <= 0) return Outcome::finished;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n', start)) {
      std::string_view line(pending.data() + start, end - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (auto progress = progress_from_line(line, work.duration_secs)) store_progress(work.asset_id, *progress);
      start = end + 1;
    }
    // Only complete lines are removed: after "a=1\nb=" the line "a=1" is handled, start is 4 and
    // "b=" waits for the next read.
    pending.erase(0, start);
  }
}

// Runs ffmpeg into the work file; throws on every failure.
Outcome run_ffmpeg(const Work& work, int stop_fd) {
  auto bin = media::ffmpeg_bin();
  // The source is probed for HDR only when there is a picture to convert.
  bool hdr = !work.audio_only && media::is_hdr(work.source);
  bool libx264 = media::ffmpeg_has_encoder("libx264");
  auto command = media::ffmpeg_command(bin, ffmpeg_args(work.source, work.work, work.audio_only, hdr, libx264));
  // Stderr is discarded, not piped, since follow_progress reads stdout alone and a second full
  // pipe would stall ffmpeg.
  command.stderr_mode = process::Stream::null;
  auto child = process::Child::spawn(command);
  if (follow_progress(child.stdout_fd(), stop_fd, work) == Outcome::stopped) return Outcome::stopped;
  int status = child.wait();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw Error("ffmpeg could not convert this file");
  return Outcome::finished;
}

// Ends each job in one of three ways: stopped and forgotten, renamed and forgotten, or marked
// failed. Every exception is turned into a failed job, so the worker thread goes on to the next
// work.
void transcode(const Work& work, int stop_fd) {
  try {
    if (run_ffmpeg(work, stop_fd) == Outcome::stopped) {
      std::remove(work.work.c_str());
      forget_job(work.asset_id);
      log::info(kLogTarget, "proxy of {} stopped", work.asset_id);
      return;
    }
    std::error_code ec;
    std::filesystem::rename(work.work, work.proxy, ec);
    if (ec) throw os_error("rename " + work.work + " to " + work.proxy, ec.value());
    // Forgotten only after the rename: status looks at the disk first, so it goes straight from
    // preparing to ready. In the reverse order it could briefly answer "none", and ensure could
    // start a second conversion.
    forget_job(work.asset_id);
    log::info(kLogTarget, "proxy of {} ready: {}", work.asset_id, work.proxy);
    runtime::notify::publish("proxyReady", json{{"assetId", work.asset_id}});
  } catch (...) {
    auto failure = current_error();
    std::remove(work.work.c_str());
    fail_job(work.asset_id, failure.what());
    log::warn(kLogTarget, "proxy of {} failed: {}", work.asset_id, failure.chained());
  }
}

// The queue of transcodes and the threads that run them, at most
// `kMaxTranscodes` at a time, in the order they were queued.
class Transcodes {
 public:
  Transcodes() = default;
  ~Transcodes() { stop_all(); }
  Transcodes(const Transcodes&) = delete;
  Transcodes& operator=(const Transcodes&) = delete;

  void enqueue(Work work) {
    std::lock_guard lock(mutex_);
    if (stopping_) throw Error("the engine is stopping");
    queue_.push_back(std::move(work));
    // A thread is added only when more work is queued than threads are waiting: one queued item
    // with one idle thread starts none, a second item does, up to the limit.
    if (queue_.size() > idle_ && workers_.size() < kMaxTranscodes) {
      try {
        workers_.emplace_back([this] { work_loop(); });
      } catch (const std::system_error& e) {
        // The lock is still held, so the last entry is the one just added. It is taken back
        // because the caller is told of the failure and marks the job failed.
        queue_.pop_back();
        throw Error(std::string("start proxy thread: ") + e.what());
      }
    }
    wake_.notify_one();
  }

  // Stops running conversions, joins the threads and forgets the work that never started.
  // Afterwards the queue is usable again, and a call with nothing to stop returns at once.
  void stop_all() {
    std::vector<std::thread> workers;
    std::deque<Work> unstarted;
    {
      std::lock_guard lock(mutex_);
      if (workers_.empty() && queue_.empty()) return;
      stopping_ = true;
      // Threads and queue are moved out so that the joins happen without the lock, which each
      // worker needs in order to see the stop and return.
      workers.swap(workers_);
      unstarted.swap(queue_);
    }
    // Two wake-ups are needed: the pipe reaches threads following ffmpeg, the condition variable
    // those waiting for work.
    stop_.raise();
    wake_.notify_all();
    for (auto& worker : workers) worker.join();
    // Otherwise these jobs would stay "preparing" with no thread to run them, and ensure would not
    // start them again.
    for (const auto& work : unstarted) forget_job(work.asset_id);
    std::lock_guard lock(mutex_);
    // Cleared only after the joins; an earlier clear could take the signal away from a thread that
    // had not seen it yet.
    stop_.clear();
    stopping_ = false;
  }

 private:
  void work_loop() {
    for (;;) {
      Work work;
      {
        std::unique_lock lock(mutex_);
        // Changed only under the lock, so enqueue compares an exact count of waiting threads with
        // the queue.
        ++idle_;
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        --idle_;
        // The stop comes before any queued work, so a worker does not begin another conversion
        // while stopping.
        if (stopping_) return;
        work = std::move(queue_.front());
        queue_.pop_front();
      }
      // Runs without the lock, so other threads can take work and callers can queue more
      // meanwhile.
      transcode(work, stop_.read_fd());
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Work> queue_;
  std::vector<std::thread> workers_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  StopSignal stop_;
};

// The destructor joins workers and drops jobs through the job map, so the map has to be built
// first to be destroyed last; ensure touches job_map() before it comes here.
Transcodes& transcodes() {
  static Transcodes queue;
  return queue;
}

}  // namespace

std::string proxy_path(std::string_view data_dir, std::string_view asset_id, bool audio_only) {
  env_paths::check_asset_id(asset_id);
  return util::join_path(proxies_dir(data_dir), std::string(asset_id) + (audio_only ? ".m4a" : ".mp4"));
}

void remove_proxy_files(std::string_view data_dir, std::string_view asset_id) {
  // proxy_path throws on an unsafe id, so the id is tested first to make this a quiet no-op;
  // existing_proxy does the same.
  if (!env_paths::is_safe_asset_id(asset_id)) return;
  for (bool audio_only : {false, true}) std::remove(proxy_path(data_dir, asset_id, audio_only).c_str());
}

std::optional<std::string> existing_proxy(std::string_view data_dir, std::string_view asset_id) {
  if (!env_paths::is_safe_asset_id(asset_id)) return std::nullopt;
  for (bool audio_only : {false, true}) {
    auto path = proxy_path(data_dir, asset_id, audio_only);
    if (env_paths::is_regular_file(path)) return path;
  }
  return std::nullopt;
}

// The disk is asked first, so a finished file outweighs any job entry. An unsafe id, an unknown
// asset and a broken map all end in "none".
json status(std::string_view data_dir, std::string_view asset_id) {
  if (auto path = existing_proxy(data_dir, asset_id)) return ready_reply(*path);
  std::optional<Job> job;
  try {
    job_map().with([&](Jobs& jobs) {
      auto it = jobs.find(asset_id);
      // Copied out under the lock, because a worker may change or erase the entry as soon as it is
      // released.
      if (it != jobs.end()) job = it->second;
    });
  } catch (...) {
    log::error(kLogTarget, "proxy status of {}: {}", asset_id, current_error().chained());
  }
  if (job) return job_reply(*job);
  return {{"state", "none"}};
}

// Starts a conversion unless one is finished or under way, and answers with the current status
// without waiting for it. Calling it again after a failure replaces the failed job and tries anew.
json ensure(std::string_view data_dir, std::string_view asset_id, const std::string& source, bool audio_only,
            std::optional<std::int64_t> duration_ms) {
  env_paths::check_asset_id(asset_id);
  if (existing_proxy(data_dir, asset_id)) return status(data_dir, asset_id);
  if (!env_paths::is_regular_file(source)) throw Error("source file not found");

  const std::string id(asset_id);
  bool already_preparing = false;
  // The look-up and the new entry share one locked step, so of two simultaneous calls only one
  // queues the work.
  bool usable = job_map().with([&](Jobs& jobs) {
    auto it = jobs.find(id);
    if (it != jobs.end() && it->second.state == kPreparing) {
      already_preparing = true;
      return;
    }
    jobs.insert_or_assign(id, Job{std::string(kPreparing), 0, std::nullopt});
  });
  if (!usable) throw Error("proxy jobs poisoned");
  if (already_preparing) return status(data_dir, asset_id);

  try {
    auto dir = proxies_dir(data_dir);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) throw os_error("create " + dir, ec.value());
    // A missing, zero or negative duration becomes 0; 90500 ms becomes 90.5 s.
    double duration_secs = duration_ms && *duration_ms > 0 ? static_cast<double>(*duration_ms) / 1000.0 : 0.0;
    transcodes().enqueue(Work{id, source, proxy_path(data_dir, id, audio_only), work_path(data_dir, id, audio_only),
                              audio_only, duration_secs});
  } catch (...) {
    auto failure = current_error();
    // From here on the entry exists, and leaving it as preparing would make each later call return
    // early without queueing anything. The error goes both into the job and to the caller.
    fail_job(id, failure.what());
    throw failure;
  }
  return status(data_dir, asset_id);
}

std::vector<std::string> ffmpeg_args(const std::string& source, const std::string& output, bool audio_only,
                                     bool hdr, bool libx264) {
  // The progress option writes key=value lines to stdout, the pipe that follow_progress reads, and
  // -y overwrites a leftover work file without asking.
  std::vector<std::string> args = {"-y", "-hide_banner", "-nostats", "-progress", "pipe:1", "-i",
                                   media::file_arg(source)};
  if (audio_only) {
    args.insert(args.end(), {"-vn", "-c:a", "aac", "-b:a", "160k"});
  } else {
    // Height is capped at 720 without enlarging, and -2 keeps the proportions with an even width:
    // 1920x1080 becomes 1280x720, 640x360 stays. The inner quotes stop the comma in min() from
    // ending the filter.
    std::string scale = "scale=-2:'min(720,ih)'";
    std::string filter = hdr ? std::string(media::kToneMapChain) + "," + scale : scale;
    // The question mark makes the audio track optional; without it a video with no sound would
    // fail.
    args.insert(args.end(), {"-map", "0:v:0", "-map", "0:a:0?", "-vf", filter});
    if (libx264) {
      args.insert(args.end(), {"-c:v", "libx264", "-preset", "veryfast", "-crf", "23"});
    } else {
      args.insert(args.end(), {"-c:v", "libopenh264", "-b:v", "2500k", "-maxrate", "4M"});
    }
    // The faststart flag moves the index to the front of the file, so playback can begin before
    // all of it has been read.
    args.insert(args.end(), {"-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k", "-movflags", "+faststart"});
  }
  args.push_back(media::file_arg(output));
  return args;
}

std::optional<double> progress_from_line(std::string_view line, double duration_secs) {
  return media::progress_fraction(line, duration_secs);
}

void stop_all() { transcodes().stop_all(); }

void set_jobs_broken_for_tests(bool broken) { job_map().set_broken(broken); }

json handle_ensure_proxy(rpc::Call& call) {
  const auto id = call.required_text("assetId");
  env_paths::check_asset_id(id);
  auto stmt = call.conn.prepare("SELECT path, kind, duration_ms FROM assets WHERE id = ?1");
  stmt.bind(1, id);
  if (!stmt.step()) throw Error("asset not found");
  const auto path = db::text_column(stmt, 0);
  // An asset without a kind compares unequal to "audio" and is converted as video.
  const bool audio_only = db::optional_text_column(stmt, 1) == std::optional<std::string>("audio");
  const auto duration_ms = db::optional_int_column(stmt, 2);
  return ensure(call.data_dir, id, path, audio_only, duration_ms);
}

json handle_proxy_status(rpc::Call& call) { return status(call.data_dir, call.required_text("assetId")); }

}  // namespace orvix::proxy
