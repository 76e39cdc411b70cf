/*
 * Runs queued jobs on one background thread, so that callers hand work over and go on. Jobs pass
 * through a deque guarded by the same mutex as the closed flag, and a condition variable wakes the
 * thread. The free functions share one process-wide spawner, which must be started before it
 * accepts a job.
 */
#include "priority.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "error.hpp"
#include "log.hpp"
#include "util.hpp"

namespace orvix::priority {
namespace {

constexpr std::string_view kTarget = "orvix_engine::priority";
constexpr std::string_view kThreadName = "orvix-spawn-normal";

class Spawner {
 public:
  ~Spawner() { shutdown(); }

  void init() {
    std::lock_guard lock(mutex_);
    if (thread_.joinable()) return;
    closed_ = false;
    thread_ = std::thread([this] { run(); });
  }

  bool submit(Job job) {
    {
      std::lock_guard lock(mutex_);
      if (!thread_.joinable() || closed_) return false;
      jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
    return true;
  }

  void shutdown() {
    std::thread ending;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      // The handle is taken under the lock but joined after its release: the thread needs this
      // mutex to drain the queue, so joining while holding it would hang.
      ending = std::move(thread_);
    }
    ready_.notify_all();
    if (ending.joinable()) ending.join();
  }

 private:
  void run() {
    util::set_thread_name(kThreadName);
    log::set_thread_name(std::string(kThreadName));
    std::unique_lock lock(mutex_);
    for (;;) {
      ready_.wait(lock, [&] { return closed_ || !jobs_.empty(); });
      // The wait ends with an empty queue only when closed, so jobs left at closing still run
      // before the thread returns.
      if (jobs_.empty()) return;
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      // Released while the job runs, so that other threads, or the job itself, can submit more.
      lock.unlock();
      try {
        job();
      } catch (...) {
        log::warn(kTarget, "spawned job failed: {}", current_error().chained());
      }
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Job> jobs_;
  bool closed_ = false;
  std::thread thread_;
};

Spawner& spawner() {
  static Spawner instance;
  return instance;
}

}  // namespace

void init() { spawner().init(); }
bool submit(Job job) { return spawner().submit(std::move(job)); }
void shutdown() { spawner().shutdown(); }

}  // namespace orvix::priority
