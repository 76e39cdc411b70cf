/*
 * Implements the stop signal, the bounded wait for outgoing answers, and the state that
 * connections have in common. The signal keeps its waiters in a list until it is set, then resumes
 * them; later waiters go straight through. Event subscriptions are registered with the notifier
 * and their ids recorded here, so that shutdown can remove them together. The lock on those ids is
 * not held during calls into the notifier.
 */
#include "serve/shared.hpp"

#include <malloc.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "audit_log.hpp"
#include "env_paths.hpp"

namespace orvix::serve {

namespace asio = boost::asio;

asio::awaitable<void> InFlight::drain(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Polls, because a guard's release only lowers the counter and wakes nobody; the return can lag
  // the last release by about 5 ms.
  while (count() > 0 && std::chrono::steady_clock::now() < deadline) {
    timer.expires_after(std::chrono::milliseconds(5));
    boost::system::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

void ShutdownSignal::set() {
  std::vector<Waiter> waiters;
  {
    std::lock_guard lock(mutex_);
    set_ = true;
    // Taking the list out lets the waiters resume without the mutex, which they may need
    // themselves; a second call finds the list empty.
    waiters.swap(waiters_);
  }
  for (auto& waiter : waiters) {
    waiter.resume();
  }
}

bool ShutdownSignal::is_set() {
  std::lock_guard lock(mutex_);
  return set_;
}

asio::awaitable<void> ShutdownSignal::wait() {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler) {
        std::unique_lock lock(mutex_);
        // Tested under the lock that set() takes, so a waiter either sees the flag or is listed
        // before the swap; no wake-up is lost.
        if (set_) {
          lock.unlock();
          Resumer(std::move(handler)).resume();
          return;
        }
        waiters_.emplace_back(std::move(handler));
      },
      asio::use_awaitable);
}

ConnLimits conn_limits_from_settings() {
  ConnLimits limits;
  limits.hello_timeout = std::chrono::seconds(env_paths::setting_u64("ORVIX_SERVE_HELLO_TIMEOUT", 10));
  limits.caps = ConnCaps::for_this_process();
  return limits;
}

// A slot count of 0 becomes 1. The audit path is built before the directory string is moved, since
// the audit member is declared first.
Shared::Shared(Clients clients_, std::string data_dir_, Executor executor_, std::size_t slot_count_,
               bool resident_, BlockingPool& pool_, ConnLimits limits_)
    : clients(std::move(clients_)),
      audit(audit_log::path(data_dir_)),
      data_dir(std::move(data_dir_)),
      executor(std::move(executor_)),
      pool(pool_),
      slots(pool_, slot_count_ == 0 ? 1 : slot_count_),
      slot_count(slot_count_ == 0 ? 1 : slot_count_),
      resident(resident_),
      limits(limits_),
      intake(limits_.caps),
      large_lines(std::make_shared<Permits>(2, [] { ::malloc_trim(0); })),
      last_activity_(std::chrono::steady_clock::now()) {}

std::uint64_t Shared::subscribe(std::optional<std::vector<std::string>> topics, runtime::notify::Sink sink) {
  const std::uint64_t id = runtime::notify::subscribe(std::move(topics), std::move(sink));
  std::lock_guard lock(subscriptions_mutex_);
  subscriptions_.insert(id);
  return id;
}

void Shared::unsubscribe(std::uint64_t id) {
  runtime::notify::unsubscribe(id);
  std::lock_guard lock(subscriptions_mutex_);
  subscriptions_.erase(id);
}

void Shared::end_subscriptions() {
  std::set<std::uint64_t> ids;
  {
    std::lock_guard lock(subscriptions_mutex_);
    // Swapped out first, so a sink still running can call unsubscribe() without deadlocking on
    // this mutex.
    ids.swap(subscriptions_);
  }
  // Each removal waits for a delivery under way to finish.
  for (const auto id : ids) runtime::notify::unsubscribe(id);
}

void Shared::touch() {
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(activity_mutex_);
  last_activity_ = now;
}

std::chrono::steady_clock::time_point Shared::last_activity() {
  std::lock_guard lock(activity_mutex_);
  return last_activity_;
}

}  // namespace orvix::serve
