/*
 * Limits how many connections two listeners hold together, and decides which one to close when a
 * listener or the process runs full. A caller waits in room() until a further accept is allowed,
 * reports the outcome through accept_failed() or accepted(), and gets a shared Entry from admit().
 * The Entry is the connection's place: its destructor gives the place back and wakes the waiters.
 * One mutex guards the counts and the entry list, while token and waiting state are atomics that a
 * connection updates without it. Callbacks into a connection are posted to its strand, not run
 * under the mutex.
 */
#include "serve/intake.hpp"

#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>

#include <fmt/format.h>

#include "log.hpp"
#include "util/unique_fd.hpp"

namespace orvix::serve {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kIntakeLogTarget = "orvix_engine::serve";
constexpr std::chrono::milliseconds kFirstPause{50};
constexpr std::chrono::milliseconds kLongestPause{1000};
// Descriptors that stay free past the connections the engine takes.
constexpr std::size_t kSpareDescriptors = 4;

std::string_view listener_name(Listener which) { return which == Listener::http ? "http" : "unix socket"; }

// The enumerator's value is the index into the per-listener arrays, so the values must stay 0 and
// 1, the two slots that the sums below add up.
std::size_t listener_slot(Listener which) { return static_cast<std::size_t>(which); }

std::int64_t steady_ticks(Clock::time_point at) {
  // Never 0, which means "not waiting".
  return std::max<std::int64_t>(at.time_since_epoch().count(), 1);
}

}  // namespace

// Splits a descriptor limit into a reserve and per-listener caps. A limit of 1024 gives reserve
// 256, engine 768, owner room 64, so HTTP gets 704, the unix socket 768 and the overshoot is 32. A
// limit of 20 is below the smallest reserve, and every cap becomes 1 instead of wrapping below
// zero.
ConnCaps ConnCaps::for_descriptor_limit(std::uint64_t limit) {
  ConnCaps caps;
  const std::uint64_t reserve = std::clamp<std::uint64_t>(limit / 4, 32, 1024);
  const std::uint64_t engine = limit > reserve ? limit - reserve : 1;
  const std::uint64_t owner_room = std::clamp<std::uint64_t>(engine / 8, 1, 64);
  caps.engine = static_cast<std::size_t>(engine);
  caps.unix_socket = caps.engine;
  caps.http = static_cast<std::size_t>(engine > owner_room ? engine - owner_room : 1);
  caps.overshoot = static_cast<std::size_t>(std::max<std::uint64_t>(reserve / 8, 1));
  return caps;
}

ConnCaps ConnCaps::for_this_process() {
  rlimit limit{};
  // An unreadable or unlimited setting counts as 1048576 descriptors, which keeps the caps finite.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return for_descriptor_limit(std::uint64_t{1} << 20);
  }
  return for_descriptor_limit(limit.rlim_cur);
}

Intake::Intake(ConnCaps caps) : caps_(caps) {}

// Connections told to close stay in open_ until their Entry is destroyed. Subtracting them lets a
// newcomer take the place before the old socket is gone. The mutex must be held, as for each
// method here ending in _locked.
std::size_t Intake::live_locked(Listener which) const {
  return open_[listener_slot(which)] - leaving_[listener_slot(which)];
}

// Both the listener's own cap and the shared one must have space. With the caps for 1024
// descriptors, 704 live HTTP connections still leave 64 places for the unix socket.
bool Intake::has_room_locked(Listener which) const {
  const std::size_t cap = which == Listener::http ? caps_.http : caps_.unix_socket;
  return live_locked(which) < cap && live_locked(Listener::unix_socket) + live_locked(Listener::http) < caps_.engine;
}

std::size_t Intake::open(Listener which) {
  std::lock_guard lock(mutex_);
  return open_[listener_slot(which)];
}

asio::awaitable<void> Intake::room(Listener) {
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<asio::steady_timer> timer;
  for (;;) {
    const auto now = Clock::now();
    Clock::time_point wake_at;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) co_return;
      if (now < paused_until_) {
        // This counts closing connections too, unlike has_room_locked(), because they still hold
        // descriptors. The overshoot bounds how many may linger while their replacements are
        // already in.
        wake_at = paused_until_;
      } else if (open_[0] + open_[1] < caps_.engine + caps_.overshoot) {
        co_return;
      } else {
        // Those closed to make room have not gone yet: wait for one to end.
        wake_at = now + caps_.idle_grace;
      }
      if (!timer) timer = std::make_shared<asio::steady_timer>(executor);
      timer->expires_at(wake_at);
      // A timer that merely expired is still listed, whereas a wake-up empties the list, so it is
      // added only when absent. Registering under the mutex that guarded the check keeps a release
      // from slipping in between.
      if (std::none_of(waiters_.begin(), waiters_.end(), [&](const auto& w) { return w.lock() == timer; })) {
        waiters_.push_back(timer);
      }
    }
    boost::system::error_code ignored;
    // Expiry and cancellation both just lead back to the checks above; redirecting the error stops
    // a cancelled wait from throwing.
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

bool Intake::close_one_locked(std::optional<Listener> which, Clock::time_point now, bool strangers_at_once) {
  // A connection that has shown no token goes first, the one open longest
  // of them (unless `strangers_at_once` is false); then the connection that
  // has waited longest for its next request, if past the grace.
  Entry* stranger = nullptr;
  Entry* idle = nullptr;
  std::int64_t idle_since = std::numeric_limits<std::int64_t>::max();
  for (Entry* entry : entries_) {
    // Entries already closing are skipped so that none is counted as leaving twice, and those
    // without a close callback cannot be asked to go.
    if ((which && entry->which_ != *which) || entry->closing_ || !entry->close_for_room_) continue;
    if (!entry->token_shown() && strangers_at_once) {
      if (!stranger || entry->opened_ < stranger->opened_) stranger = entry;
      continue;
    }
    // Zero marks a connection that is not waiting, so one busy with a request is never picked as
    // idle. When strangers get no priority, they compete here under the same grace.
    const std::int64_t since = entry->waiting_since_.load(std::memory_order_relaxed);
    if (since != 0 && since < idle_since) {
      idle = entry;
      idle_since = since;
    }
  }
  const auto grace_ticks = std::chrono::duration_cast<Clock::duration>(caps_.idle_grace).count();
  if (!stranger && idle && idle_since + grace_ticks > steady_ticks(now)) idle = nullptr;
  Entry* chosen = stranger ? stranger : idle;
  if (!chosen) return false;
  chosen->closing_ = true;
  ++leaving_[listener_slot(chosen->which_)];
  ++closed_for_room_[listener_slot(chosen->which_)];
  chosen->call(&Entry::close_for_room_);
  return true;
}

// Takes the mutex itself, so callers must not hold it. Repeated failures pause accepts for 50,
// 100, 200, 400, 800 and then 1000 ms each; accepted() resets the series.
void Intake::accept_failed(const boost::system::error_code& ec) {
  std::lock_guard lock(mutex_);
  last_failure_ = Clock::now();
  // Short of descriptors: a connection that sends nothing gives its own back.
  if (ec == asio::error::no_descriptors || ec == boost::system::error_code(ENFILE, boost::system::system_category())) {
    close_one_locked(std::nullopt, last_failure_, false);
  }
  // Only the first failure of a spell is logged; the rest are counted for the message that ends
  // it.
  if (failures_++ == 0) {
    failure_text_ = ec.message();
    log::warn(kIntakeLogTarget, "accept: {}; accepts pause until it passes ({} connections open)", failure_text_,
              open_[0] + open_[1]);
  }
  pause_ = std::min(pause_ == std::chrono::milliseconds(0) ? kFirstPause : pause_ * 2, kLongestPause);
  paused_until_ = Clock::now() + pause_;
}

// Duplicates the accepted socket to test whether kSpareDescriptors more descriptors can be had.
// The copies close on return. Running out is treated like a failed accept, while other fcntl
// errors do not count as a shortage.
bool Intake::short_of_descriptors(int accepted) {
  std::array<util::UniqueFd, kSpareDescriptors> probes;
  for (auto& probe : probes) {
    const int fd = ::fcntl(accepted, F_DUPFD_CLOEXEC, 0);
    const int error = errno;
    if (fd < 0) {
      if (error != EMFILE && error != ENFILE) return false;
      accept_failed(boost::system::error_code(error, boost::system::system_category()));
      return true;
    }
    probe = util::UniqueFd(fd);
  }
  return false;
}

void Intake::accepted() {
  std::lock_guard lock(mutex_);
  // A spell is over once accepts have gone on for a while without failing:
  // a connection taken between failures does not end it.
  if (failures_ == 0 || Clock::now() - last_failure_ < 2 * kLongestPause) return;
  log::info(kIntakeLogTarget, "accepts resumed after {} failed (accept: {})", failures_, failure_text_);
  failures_ = 0;
  pause_ = std::chrono::milliseconds(0);
}

std::shared_ptr<Entry> Intake::admit(Listener which, asio::any_io_executor strand) {
  const auto now = Clock::now();
  const std::size_t at = listener_slot(which);
  std::lock_guard lock(mutex_);
  if (!has_room_locked(which)) {
    const std::size_t cap = which == Listener::http ? caps_.http : caps_.unix_socket;
    // Room is made among this listener's connections when it is the one at
    // its cap, else among all.
    const std::optional<Listener> among = live_locked(which) >= cap ? std::optional(which) : std::nullopt;
    last_full_[at] = now;
    if (!std::exchange(full_[at], true)) {
      const bool idle_ones = among != Listener::unix_socket;
      log::warn(kIntakeLogTarget,
                "{} connections at the limit ({} open, {} in all; the engine's limit is {}): those that have not "
                "shown a token{} make room; a new one is refused when none can go",
                listener_name(which), open_[at], open_[0] + open_[1], caps_.engine,
                idle_ones ? fmt::format(" and then HTTP clients idle over {} ms", caps_.idle_grace.count()) : "");
    }
    // Each successful close raises leaving_ and so lowers the live count, which makes the loop end
    // with either room or no candidate left.
    while (!has_room_locked(which) && close_one_locked(among, now, true)) {
    }
    if (!has_room_locked(which)) {
      ++refused_[at];
      return nullptr;
    }
  } else if (full_[at] && now - last_full_[at] > 2 * caps_.idle_grace) {
    // A spell at the limit is over once the listener has not been full for
    // a while: a connection that ends and makes room for one more does not
    // end it.
    full_[at] = false;
    log::info(kIntakeLogTarget, "{} connections below the limit again ({} closed to make room, {} refused)",
              listener_name(which), std::exchange(closed_for_room_[at], 0), std::exchange(refused_[at], 0));
  }
  auto entry = std::make_shared<Entry>(*this, which, std::move(strand));
  entry->self_ = entry;
  entries_.push_back(entry.get());
  ++open_[at];
  return entry;
}

// Runs from the Entry destructor, so the raw pointers in entries_ never outlive their objects. The
// last element fills the gap, so list order means nothing; age is read from opened_.
void Intake::release(Entry* entry) {
  std::lock_guard lock(mutex_);
  auto it = std::find(entries_.begin(), entries_.end(), entry);
  if (it == entries_.end()) return;
  *it = entries_.back();
  entries_.pop_back();
  --open_[listener_slot(entry->which_)];
  if (entry->closing_) --leaving_[listener_slot(entry->which_)];
  wake_waiters_locked();
}

void Intake::wake_waiters_locked() {
  for (auto& weak : waiters_) {
    // The cancel is posted to the timer's own executor because a timer must not be touched from
    // several threads at once.
    if (auto timer = weak.lock()) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  }
  waiters_.clear();
}

// Ends waits in room() and says goodbye once per entry, even if called again. Each object from
// hold() lives until that entry's posted handler is destroyed.
void Intake::stop(const std::function<std::shared_ptr<void>()>& hold) {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  for (Entry* entry : entries_) {
    if (entry->goodbye_ && !std::exchange(entry->told_goodbye_, true)) entry->call(&Entry::goodbye_, hold());
  }
  wake_waiters_locked();
}

Entry::Entry(Intake& intake, Listener which, asio::any_io_executor strand)
    : intake_(intake), which_(which), strand_(std::move(strand)) {}

Entry::~Entry() { intake_.release(this); }

void Entry::on_close_for_room(std::function<void()> close) {
  std::lock_guard lock(intake_.mutex_);
  close_for_room_ = std::move(close);
}

void Entry::on_goodbye(std::function<void()> goodbye) {
  std::lock_guard lock(intake_.mutex_);
  goodbye_ = std::move(goodbye);
}

// Takes back a pending close: the connection counts as live again, and a waiting one restarts its
// idle clock so that it is not at once the longest idle.
void Entry::spared() {
  std::lock_guard lock(intake_.mutex_);
  if (std::exchange(closing_, false)) --intake_.leaving_[listener_slot(which_)];
  if (waiting_since_.load(std::memory_order_relaxed) != 0) waiting(true);
}

void Entry::shown_token() { token_shown_.store(true, std::memory_order_relaxed); }

void Entry::waiting(bool waiting) {
  waiting_since_.store(waiting ? steady_ticks(Clock::now()) : 0, std::memory_order_relaxed);
}

// Callers hold the intake mutex, and a callback may need it, as spared() does, so the call is
// posted. The weak pointer lets a connection that ended meanwhile drop the call, and the member is
// looked up only when the handler runs.
void Entry::call(std::function<void()> Entry::*which, std::shared_ptr<void> hold) {
  asio::post(strand_, [weak = self_, which, hold = std::move(hold)] {
    auto self = weak.lock();
    if (self && (*self).*which) ((*self).*which)();
  });
}

}  // namespace orvix::serve
