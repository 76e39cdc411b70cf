#include "serve/async.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/this_coro.hpp>

#include "error.hpp"
#include "log.hpp"

namespace orvix::serve {

namespace asio = boost::asio;

BlockingPool::BlockingPool(std::size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

BlockingPool::~BlockingPool() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    jobs_.clear();
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (auto& thread : threads) thread.join();
}

void BlockingPool::submit(std::function<void()> job) {
  std::unique_lock lock(mutex_);
  if (stopping_) return;
  jobs_.push_back(std::move(job));
  // Every queued job beyond the idle threads gets a thread of its own.
  if (jobs_.size() > idle_ && threads_.size() < max_threads_) {
    threads_.emplace_back([this] { work(); });
  }
  lock.unlock();
  wake_.notify_one();
}

std::size_t BlockingPool::thread_count() {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void BlockingPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (stopping_) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      log::warn("orvix_engine::serve", "blocking job failed: {}", current_error().chained());
    }
    job = nullptr;
    lock.lock();
  }
}

asio::awaitable<FairSemaphore::Permit> FairSemaphore::acquire() {
  auto self = shared_from_this();
  {
    std::lock_guard lock(mutex_);
    if (permits_ > 0 && waiters_.empty()) {
      --permits_;
      co_return Permit(self);
    }
  }
  // Named first: a temporary with a destructor inside a co_await
  // expression is destroyed twice by this compiler.
  auto initiate = [self](auto handler) {
        std::unique_lock lock(self->mutex_);
        if (self->permits_ > 0 && self->waiters_.empty()) {
          --self->permits_;
          lock.unlock();
          Resumer(std::move(handler)).resume();
          return;
        }
        self->waiters_.emplace_back(std::move(handler));
      };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiate), asio::use_awaitable);
  // A waiter resumed by `release` was handed that permit directly.
  co_return Permit(self);
}

void FairSemaphore::release() {
  std::unique_lock lock(mutex_);
  if (waiters_.empty()) {
    ++permits_;
    return;
  }
  Waiter next = std::move(waiters_.front());
  waiters_.pop_front();
  lock.unlock();
  next.resume();
}

void FairSemaphore::drop_waiters() {
  std::deque<Waiter> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(waiters_);
  }
}

std::size_t FairSemaphore::available() {
  std::lock_guard lock(mutex_);
  return permits_;
}

std::size_t FairSemaphore::waiting() {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

}  // namespace orvix::serve
