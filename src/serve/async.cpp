#include "serve/async.hpp"

#include <sched.h>

#include "error.hpp"
#include "log.hpp"

namespace orvix::serve {

namespace {

// Runs a job and drops it; a failure is logged, never thrown.
void run_job(std::function<void()>& job) {
  try {
    job();
  } catch (...) {
    log::warn("orvix_engine::serve", "blocking job failed: {}", current_error().chained());
  }
  job = nullptr;
}

}  // namespace

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::microseconds spin, std::size_t max_spinners)
    : max_threads_(max_threads == 0 ? 1 : max_threads), spin_(spin), max_spinners_(max_spinners) {}

BlockingPool::~BlockingPool() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    ending_.store(true, std::memory_order_relaxed);
    jobs_.clear();
    queued_.store(0, std::memory_order_relaxed);
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (auto& thread : threads) thread.join();
}

void BlockingPool::submit(std::function<void()> job) {
  std::unique_lock lock(mutex_);
  if (stopping_) return;
  jobs_.push_back(std::move(job));
  queued_.store(jobs_.size(), std::memory_order_release);
  // Every queued job beyond the threads awake or asleep gets a thread of its own.
  if (jobs_.size() > idle_ + spinning_ && threads_.size() < max_threads_) {
    threads_.emplace_back([this] { work(); });
  }
  // A polling thread takes a job without being woken; only the jobs beyond
  // the pollers need a sleeper. Both counts change under the lock only, so a
  // poller that gives up and goes to sleep sees this job before it waits.
  const bool wake_sleeper = jobs_.size() > spinning_ && idle_ > 0;
  lock.unlock();
  if (wake_sleeper) wake_.notify_one();
}

std::size_t BlockingPool::thread_count() {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void BlockingPool::poll_for_job() const {
  // A yield that comes back later than this ran another thread in between.
  constexpr auto kYieldedAway = std::chrono::microseconds(5);
  const auto until = std::chrono::steady_clock::now() + spin_;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (queued_.load(std::memory_order_acquire) > 0) return;
      if (ending_.load(std::memory_order_relaxed)) return;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    const auto before = std::chrono::steady_clock::now();
    if (before >= until) return;
    // The core goes to any other thread that is ready to run (a client, the
    // loop that reads the next call); once one was, the cores are busy and
    // polling only delays them, so the thread sleeps instead.
    ::sched_yield();
    if (std::chrono::steady_clock::now() - before > kYieldedAway) return;
  }
}

void BlockingPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (jobs_.empty() && !stopping_ && spinning_ < max_spinners_ && spin_.count() > 0) {
      ++spinning_;
      lock.unlock();
      poll_for_job();
      lock.lock();
      --spinning_;
    }
    ++idle_;
    wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (stopping_) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    queued_.store(jobs_.size(), std::memory_order_relaxed);
    lock.unlock();
    run_job(job);
    lock.lock();
  }
}

SlotQueue::SlotQueue(BlockingPool& pool, std::size_t slots) : pool_(pool), free_(slots == 0 ? 1 : slots) {}

void SlotQueue::submit(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (free_ == 0 || !waiting_.empty()) {
      waiting_.push_back(std::move(job));
      return;
    }
    --free_;
  }
  pool_.submit([this, job = std::move(job)]() mutable { run_from(std::move(job)); });
}

void SlotQueue::run_from(std::function<void()> job) {
  for (;;) {
    run_job(job);
    std::lock_guard lock(mutex_);
    if (waiting_.empty()) {
      ++free_;
      return;
    }
    job = std::move(waiting_.front());
    waiting_.pop_front();
  }
}

void SlotQueue::drop_waiting() {
  std::deque<std::function<void()>> dropped;
  std::lock_guard lock(mutex_);
  dropped.swap(waiting_);
}

std::size_t SlotQueue::available() {
  std::lock_guard lock(mutex_);
  return free_;
}

std::size_t SlotQueue::waiting() {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

Permits::Permits(std::size_t count, std::function<void()> released)
    : free_(count == 0 ? 1 : count), released_(std::move(released)) {}

std::shared_ptr<void> Permits::handle() {
  return std::shared_ptr<void>(nullptr, [self = shared_from_this()](void*) { self->release(); });
}

boost::asio::awaitable<std::shared_ptr<void>> Permits::acquire() {
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
      [this](auto handler) {
        std::unique_lock lock(mutex_);
        if (free_ > 0) {
          --free_;
          lock.unlock();
          Resumer(std::move(handler)).resume();
          return;
        }
        waiting_.emplace_back(std::move(handler));
      },
      boost::asio::use_awaitable);
  co_return handle();
}

void Permits::release() {
  std::optional<Resumer> next;
  {
    std::lock_guard lock(mutex_);
    if (waiting_.empty()) {
      ++free_;
    } else {
      next.emplace(std::move(waiting_.front()));
      waiting_.pop_front();
    }
  }
  if (next) next->resume();
  if (released_) released_();
}

void Permits::drop_waiting() {
  std::deque<Resumer> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(waiting_);
  }
}

}  // namespace orvix::serve
