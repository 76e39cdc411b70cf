// The folder watcher of server mode: one thread, "orvix-watch", turns the
// file-system events of the watch folders into library method calls (import,
// path update, missing marks) and announces each change as "libraryChanged".
// It decides which events count, how long a path must stay quiet, how a
// rename or move is recognised and when a vanished file is declared missing;
// file classes, exclusions and hashes stay the import's business.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "watcher/events.hpp"
#include "watcher/paths.hpp"

namespace orvix::watcher {

using Clock = std::chrono::steady_clock;

// How long the thread waits for a message before its periodic work.
inline constexpr std::chrono::milliseconds kLoopWait{200};
inline constexpr std::chrono::seconds kResyncInterval{30};
// A pending path must be quiet this long before each size check.
inline constexpr std::chrono::milliseconds kQuietPeriod{800};
// A rename's new name pairs with an old name at most this old.
inline constexpr std::chrono::seconds kRenamePairing{1};
// A new file matches a removal at most this old; older removals are tested.
// ORVIX_WATCH_REMOVAL_MS sets it (this when unset or 0).
inline constexpr std::chrono::seconds kRemovalWindow{5};
inline constexpr std::size_t kRecentRemovals = 64;
// The catch-up delay that server start-up passes: ORVIX_WATCH_CATCH_UP_MS,
// this when unset or 0.
inline constexpr std::chrono::seconds kStartupCatchUp{4};
std::chrono::milliseconds removal_window();
std::chrono::milliseconds startup_catch_up();

// The watcher's channel: unbounded, many senders, one receiver.
class Channel {
 public:
  // False once the channel is closed.
  bool send(Msg message);
  // Waits up to `wait` for a message; none on time-out or when closed.
  std::optional<Msg> receive(std::chrono::milliseconds wait);
  std::optional<Msg> try_receive() { return receive(std::chrono::milliseconds(0)); }
  void close();
  bool closed() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Msg> queue_;
  bool closed_ = false;
};

// A handle for sending into a running watcher's channel; copies share it.
class Sender {
 public:
  explicit Sender(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
  bool send(Msg message) const { return channel_->send(std::move(message)); }
  bool resync() const { return send(Resync{}); }

 private:
  std::shared_ptr<Channel> channel_;
};

using SourceFactory = std::function<std::unique_ptr<EventSource>(EventSink)>;

// Runs a library method with JSON params and gives its result; throws the
// method's error.
using LibraryCall = std::function<nlohmann::json(std::string_view method, const nlohmann::json& params)>;
// The folders that should be watched.
using RootsCall = std::function<std::vector<std::string>()>;
using NowFn = std::function<Clock::time_point()>;

enum class Change { created, modified };

struct Pending {
  Clock::time_point last_event;
  std::optional<std::uint64_t> size;
  Change change = Change::modified;
};

struct Removal {
  std::string path;
  Clock::time_point at;
};

// The watcher thread's state and steps. Only the thread touches it; tests
// drive the steps directly with a clock of their own.
class WatchState {
 public:
  WatchState(LibraryCall library, RootsCall roots, EventSource& source, NowFn now = Clock::now);

  void sync_roots();
  void handle_message(const Msg& message);
  void handle_event(const FsEvent& event);
  void note_change(const std::string& path, Change change);
  void note_removed(const std::string& path);
  std::optional<std::string> root_of(std::string_view path) const;
  void handle_rename(const std::string& from, const std::string& to);
  void flush_pending();
  // Imports every watched root and reconciles missing files; announced when
  // either call succeeded.
  void catch_up();
  // Calls a library method; a failure is logged and gives none.
  std::optional<nlohmann::json> call_rpc(std::string_view method, const nlohmann::json& params);

  const std::set<std::string>& watched() const { return watched_; }
  const std::map<std::string, Pending>& pending() const { return pending_; }
  const std::deque<Removal>& recent_removals() const { return removals_; }
  // Set by a resync message that asks for a catch-up, taken by the loop.
  bool take_catch_up_request() { return std::exchange(catch_up_requested_, false); }

 private:
  void add_pending(const std::string& path, Change change);
  void note_folder_files(const std::string& root, const std::string& folder, std::size_t depth);
  bool move_asset(const std::string& from, const std::string& to);

  LibraryCall library_;
  RootsCall roots_;
  EventSource& source_;
  NowFn now_;
  std::set<std::string> watched_;
  std::map<std::string, Pending> pending_;
  std::deque<Removal> removals_;
  std::chrono::milliseconds removal_window_ = removal_window();
  std::optional<Removal> rename_source_;
  bool catch_up_requested_ = false;
};

// Publishes "libraryChanged" with {"watch": detail}.
void publish_library_changed(const nlohmann::json& detail);

// A running watcher: its channel, event service and thread. Destroying it
// closes the channel and waits for the thread to finish its current step.
class Watcher {
 public:
  Watcher(std::shared_ptr<Channel> channel, std::unique_ptr<EventSource> source, std::thread thread);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  Sender sender() const { return Sender(channel_); }

 private:
  std::shared_ptr<Channel> channel_;
  std::unique_ptr<EventSource> source_;
  std::thread thread_;
};

// Starts the watcher: the channel, the event service (the platform's own
// unless `source` is given) and the thread. Throws when the event service or
// the thread cannot be created.
std::unique_ptr<Watcher> spawn(LibraryCall library, RootsCall roots,
                               std::optional<std::chrono::milliseconds> catch_up_delay,
                               SourceFactory source = {});

}  // namespace orvix::watcher
