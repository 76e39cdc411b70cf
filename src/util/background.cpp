/*
 * Keeps a process-wide list of running threads, guarded by one mutex. Starting a thread first
 * drops the finished ones, then adds the new one with a flag it sets as its last step. Stopping
 * closes the list for good and joins what it held.
 */
#include "util/background.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "log.hpp"
#include "util.hpp"

namespace orvix::util::background {
namespace {

struct Running {
  std::jthread thread;
  std::shared_ptr<std::atomic<bool>> done;
};

struct Registry {
  std::mutex mutex;
  bool stopping = false;
  std::vector<Running> threads;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

}  // namespace

bool start(std::string name, std::function<void(std::stop_token)> body) {
  auto& r = registry();
  // Held until the thread is listed, so stop_all either finds it or start returns false.
  std::lock_guard lock(r.mutex);
  if (r.stopping) return false;
  // Threads that have returned are joined here, so the list holds only the
  // ones still running.
  std::erase_if(r.threads, [](const Running& t) { return t.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::jthread thread([name = std::move(name), body = std::move(body), done](std::stop_token stop) {
    set_thread_name(name);
    log::set_thread_name(name);
    body(std::move(stop));
    done->store(true);
  });
  r.threads.push_back({std::move(thread), std::move(done)});
  return true;
}

bool wait_for(const std::stop_token& stop, std::chrono::steady_clock::duration how_long) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  // Never true, so spurious wake-ups keep waiting until the time is up or a stop comes.
  woken.wait_for(lock, stop, how_long, [] { return false; });
  return !stop.stop_requested();
}

void stop_all() {
  std::vector<Running> running;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.stopping = true;
    // Joined after the lock is released, so a body still calling start gets false instead of a
    // deadlock.
    running.swap(r.threads);
  }
  // Every thread is asked first, so they end side by side.
  for (auto& t : running) t.thread.request_stop();
  for (auto& t : running) t.thread.join();
}

}  // namespace orvix::util::background
