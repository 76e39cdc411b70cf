// Asynchronous building blocks of the server: a pool of blocking threads
// that grows on demand, a way for a coroutine to wait for a blocking call,
// and a first-come, first-served queue of jobs with a bounded number of
// slots on that pool.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace orvix::serve {

// Threads for calls that block (a handler waiting for the write lock or the
// read pool, a database query). A job never waits for a free thread: when
// none is idle a new one starts, up to `max_threads`, so calls stuck behind
// a lock cannot hold up the others. Threads stay until the pool ends; the
// destructor drops jobs not yet started and joins the threads.
//
// A thread that has just finished a job first polls for the next one for a
// short while (`spin`) before it sleeps: a client that sends its next call
// as soon as it has the answer then finds a thread awake, which saves the
// wake-up of a sleeping one. At most `max_spinners` threads poll at once, and
// a pool without jobs sleeps (no processor time when idle). A poller yields
// its core now and then and goes to sleep as soon as another thread took the
// core meanwhile: on cores that are all busy (many clients, other programs)
// polling would only hold up the threads that make the next call.
class BlockingPool {
 public:
  static constexpr std::chrono::microseconds kDefaultSpin{50};
  explicit BlockingPool(std::size_t max_threads = 512, std::chrono::microseconds spin = kDefaultSpin,
                        std::size_t max_spinners = 1);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void submit(std::function<void()> job);
  std::size_t thread_count();

 private:
  void work();
  // Polls for up to `spin_` until a job is queued, the pool ends or another
  // thread was given the core. Called without the lock by a thread counted in
  // `spinning_`; the caller checks the queue again under the lock.
  void poll_for_job() const;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;      // threads asleep on `wake_`
  std::size_t spinning_ = 0;  // threads polling for a job, not asleep
  std::atomic<std::size_t> queued_{0};  // jobs_.size(), readable without the lock
  std::atomic<bool> ending_{false};     // stopping_, for the pollers
  std::size_t max_threads_;
  std::chrono::microseconds spin_;
  std::size_t max_spinners_;
  bool stopping_ = false;
};

// The outcome of a blocking call: its value or the exception it threw.
template <typename T>
struct BlockingResult {
  std::optional<T> value;
  std::exception_ptr error;
};

// Runs `fn` on the pool and resumes the awaiting coroutine on its own
// executor with the outcome. `fn` runs to its end even if the coroutine goes
// away meanwhile.
template <typename F, typename T = std::invoke_result_t<F&>>
boost::asio::awaitable<BlockingResult<T>> run_blocking(BlockingPool& pool, F fn) {
  auto initiate = [&pool, fn = std::move(fn)](auto handler) mutable {
    auto work = std::make_shared<decltype(handler)>(std::move(handler));
    pool.submit([work, fn = std::move(fn)]() mutable {
      BlockingResult<T> result;
      try {
        result.value.emplace(fn());
      } catch (...) {
        result.error = std::current_exception();
      }
      boost::asio::post(boost::asio::bind_executor(
          boost::asio::get_associated_executor(*work),
          [work, result = std::move(result)]() mutable { std::move (*work)(std::move(result)); }));
    });
  };
  return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(BlockingResult<T>)>(
      std::move(initiate), boost::asio::use_awaitable);
}

// A suspended operation's completion, kept to resume it later on its own
// executor (or to drop it, which ends the waiting coroutine with its runtime).
class Resumer {
 public:
  template <typename Handler>
  explicit Resumer(Handler handler) : impl_(std::make_unique<Impl<Handler>>(std::move(handler))) {}
  Resumer(Resumer&&) noexcept = default;
  Resumer& operator=(Resumer&&) noexcept = default;
  // Posts the completion; a Resumer resumes once.
  void resume() {
    if (auto impl = std::move(impl_)) impl->resume();
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void resume() = 0;
  };
  template <typename Handler>
  struct Impl final : Base {
    explicit Impl(Handler h) : handler(std::move(h)) {}
    void resume() override {
      auto executor = boost::asio::get_associated_executor(handler);
      boost::asio::post(executor, std::move(handler));
    }
    Handler handler;
  };
  std::unique_ptr<Base> impl_;
};

// Jobs of which at most `slots` run at once on a blocking pool, started in
// the order they came. A job that ends hands its slot to the first one
// waiting, which runs on the same thread at once: no thread is woken and no
// event loop passed through between the two, so a queue that is never empty
// costs no wake-up per job, which counts most when the cores are busy.
class SlotQueue {
 public:
  SlotQueue(BlockingPool& pool, std::size_t slots);
  SlotQueue(const SlotQueue&) = delete;
  SlotQueue& operator=(const SlotQueue&) = delete;

  // Runs `job` on the pool now when a slot is free, else once one is.
  void submit(std::function<void()> job);

  // Drops every job not yet started; used when the server's runtime stops,
  // so waiting calls end with it.
  void drop_waiting();

  std::size_t available();
  std::size_t waiting();

 private:
  // Runs `job`, then each waiting job in turn, and frees the slot once none waits.
  void run_from(std::function<void()> job);

  BlockingPool& pool_;
  std::mutex mutex_;
  std::size_t free_;
  std::deque<std::function<void()>> waiting_;
};

// At most `count` holders at once; the others wait, first come first served.
// A holder that lets go hands its place to the first one waiting, and
// `released` runs after each letting go.
class Permits : public std::enable_shared_from_this<Permits> {
 public:
  Permits(std::size_t count, std::function<void()> released);
  Permits(const Permits&) = delete;
  Permits& operator=(const Permits&) = delete;

  // Completes once a place is held; the place is let go when the last copy
  // of the handle goes (on any thread).
  boost::asio::awaitable<std::shared_ptr<void>> acquire();

  // Drops every waiter; used when the server's runtime stops, so waiting
  // coroutines end with it.
  void drop_waiting();

 private:
  std::shared_ptr<void> handle();
  void release();

  std::mutex mutex_;
  std::size_t free_;
  std::deque<Resumer> waiting_;
  std::function<void()> released_;
};

}  // namespace orvix::serve
