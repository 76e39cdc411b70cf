// What server mode lets in: how many connections each listener and the
// whole engine hold at once (below the process's descriptor limit, so the
// engine's own files still open), which connection goes to make room for a
// new one and which new one is refused, the pause after an accept fails for
// want of descriptors or memory, and the goodbye every connection that can
// say one gets when the server stops.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orvix::serve {

enum class Listener : std::uint8_t { unix_socket, http };

// How many connections may be open at once.
struct ConnCaps {
  static constexpr std::size_t kNoCap = static_cast<std::size_t>(-1);
  std::size_t engine = kNoCap;
  std::size_t unix_socket = kNoCap;
  // Below `engine`: what the HTTP listener leaves is room for the owner's
  // Unix-socket clients while strangers flood the loopback port.
  std::size_t http = kNoCap;
  // A connection of a client that has shown its token and has waited this
  // long for its next request may be closed to make room for a new one.
  std::chrono::milliseconds idle_grace{2000};
  // How many connections beyond the caps may be open for a moment, while
  // those closed to make room go: accepts wait only past this.
  std::size_t overshoot = 4;

  // From a descriptor limit: a quarter of it (at least 32, at most 1,024)
  // stays for the engine's own files, an eighth of that for the overshoot;
  // an eighth of the rest (at least 1, at most 64) for the Unix socket alone.
  static ConnCaps for_descriptor_limit(std::uint64_t limit);
  // From this process's soft RLIMIT_NOFILE.
  static ConnCaps for_this_process();
};

class Entry;

class Intake {
 public:
  explicit Intake(ConnCaps caps);
  Intake(const Intake&) = delete;
  Intake& operator=(const Intake&) = delete;

  const ConnCaps& caps() const { return caps_; }

  // Before each accept on `which`: completes once accepts are not paused
  // and the engine holds fewer than its cap and the overshoot. A listener
  // that is full goes on accepting: `admit` makes room or refuses.
  boost::asio::awaitable<void> room(Listener which);
  // After an accept failed (for want of descriptors, buffers or memory, or
  // any other way): pauses every listener's accepts for a while, the pause
  // growing while the failures go on, and logs the first failure of each
  // spell.
  void accept_failed(const boost::system::error_code& ec);
  // Right after an accept, with the accepted descriptor: whether the engine
  // is too short of descriptors to take the connection, which the caller
  // then refuses. It takes one only while a few more stay free past it, so
  // that its own work (a file of the library, a pipe to a child) goes on and
  // a client past what it can hold is refused at once, not left in the
  // listen queue. Short, it counts as an accept failed for want of
  // descriptors.
  bool short_of_descriptors(int accepted);
  // After an accept succeeded: ends a spell of failures (and logs its count).
  void accepted();

  // Counts an accepted connection until the entry goes. `strand` is where
  // the connection runs and where its callbacks are called. When the
  // listener (or the engine) is full, a connection is closed to make room:
  // first the one that has been open longest of those that have not shown a
  // token, whatever their age; else the client connection that has waited
  // longest for its next request, past the grace. When none can go the new
  // connection is refused: none is returned and the caller closes it.
  std::shared_ptr<Entry> admit(Listener which, boost::asio::any_io_executor strand);

  // At shutdown: `room` completes at once from here on, and every
  // connection's goodbye callback runs (once, however often this is
  // called), each on its strand, holding what `hold` gives until it has run.
  void stop(const std::function<std::shared_ptr<void>()>& hold);

  std::size_t open(Listener which);

 private:
  friend class Entry;
  bool has_room_locked(Listener which) const;
  void release(Entry* entry);
  // Open connections of `which` not already closing to make room.
  std::size_t live_locked(Listener which) const;
  // Closes one connection (of `which`, or of either listener) to make room,
  // as `admit` chooses it; false when none can go. Short of descriptors
  // (`strangers_at_once` false) only one that has waited for its request
  // past the grace goes, whether it has shown a token or not.
  bool close_one_locked(std::optional<Listener> which, std::chrono::steady_clock::time_point now,
                        bool strangers_at_once);
  void wake_waiters_locked();

  ConnCaps caps_;
  std::mutex mutex_;
  bool stopping_ = false;
  std::vector<Entry*> entries_;
  std::size_t open_[2] = {0, 0};
  // Of those open, how many are closing to make room.
  std::size_t leaving_[2] = {0, 0};
  std::vector<std::weak_ptr<boost::asio::steady_timer>> waiters_;
  // Accept failures.
  std::chrono::steady_clock::time_point paused_until_{};
  std::chrono::milliseconds pause_{0};
  std::chrono::steady_clock::time_point last_failure_{};
  std::uint64_t failures_ = 0;
  std::string failure_text_;
  // The spell at the limit of each listener: whether one is on, when the
  // listener was last full, how many were closed to make room and how many
  // new ones refused.
  bool full_[2] = {false, false};
  std::chrono::steady_clock::time_point last_full_[2] = {};
  std::uint64_t closed_for_room_[2] = {0, 0};
  std::uint64_t refused_[2] = {0, 0};
};

// One open connection.
class Entry {
 public:
  Entry(Intake& intake, Listener which, boost::asio::any_io_executor strand);
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;
  ~Entry();

  // On the strand: whether the connection waits for a complete request now.
  void waiting(bool waiting);
  // Any thread: the client has shown a valid token on this connection; from
  // here on it is closed for room only when idle past the grace.
  void shown_token();
  bool token_shown() const { return token_shown_.load(std::memory_order_relaxed); }
  // On the strand, from the close-for-room callback when the connection
  // turned out busy after all: it may be chosen again once it has waited
  // the grace from now.
  void spared();
  // On the strand: how the connection is closed to make room (none: it is
  // never closed for that), and how it says goodbye at shutdown (none: it
  // ends with the runtime). Reset both before what they use goes away.
  void on_close_for_room(std::function<void()> close);
  void on_goodbye(std::function<void()> goodbye);

 private:
  friend class Intake;
  // Posts the callback chosen to the strand, where it runs if the entry
  // still has one.
  void call(std::function<void()> Entry::*which, std::shared_ptr<void> hold = nullptr);

  Intake& intake_;
  Listener which_;
  boost::asio::any_io_executor strand_;
  // Since when it waits for a complete request, in steady-clock ticks; 0:
  // it does not wait.
  std::atomic<std::int64_t> waiting_since_{0};
  std::atomic<bool> token_shown_{false};
  std::chrono::steady_clock::time_point opened_ = std::chrono::steady_clock::now();
  bool closing_ = false;       // under the intake's lock
  bool told_goodbye_ = false;  // under the intake's lock
  // Set on the strand under the intake's lock; called on the strand.
  std::function<void()> close_for_room_;
  std::function<void()> goodbye_;
  std::weak_ptr<Entry> self_;
};

}  // namespace orvix::serve
