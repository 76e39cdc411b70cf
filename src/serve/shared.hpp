// What every connection and call of server mode shares, whatever transport
// carries it: the lane executor, the client list, the audit log, the
// shutdown signal, the background slots and the connection limits.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "rpc/lanes.hpp"
#include "rpc/reply.hpp"
#include "rpc/request.hpp"
#include "runtime/notify.hpp"
#include "serve/async.hpp"
#include "serve/audit.hpp"
#include "serve/clients.hpp"
#include "serve/intake.hpp"

namespace orvix::serve {

// Runs one request read at the edge on its lane and gives its reply; `agent`
// names the restricted client it runs for (none: unrestricted).
using Executor =
    std::function<rpc::JsonRpcReply(const rpc::JsonRpcRequest& request, const std::optional<std::string>& agent,
                                    rpc::Lane lane)>;

// A one-way broadcast of "stop": set once (more sets change nothing), seen
// by every observer, also by one that begins to wait after it was set.
class ShutdownSignal {
 public:
  void set();
  bool is_set();
  // Completes once the signal is set.
  boost::asio::awaitable<void> wait();

 private:
  using Waiter = Resumer;
  std::mutex mutex_;
  bool set_ = false;
  std::vector<Waiter> waiters_;
};

// Answers on their way to a client (an HTTP response being made or
// written). When the server stops, the runtime lives on until they are out,
// for a bounded time.
class InFlight {
 public:
  class Guard {
   public:
    explicit Guard(InFlight& owner) : owner_(&owner) { ++owner_->count_; }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { --owner_->count_; }

   private:
    InFlight* owner_;
  };
  std::uint64_t count() const { return count_.load(); }
  // Completes once nothing is in flight or `limit` has passed.
  boost::asio::awaitable<void> drain(std::chrono::milliseconds limit);

 private:
  std::atomic<std::uint64_t> count_{0};
};

// Bounds on what a connection may cost before and after it said hello.
struct ConnLimits {
  std::size_t line_before_hello = 1024 * 1024;
  std::size_t line_after_hello = 64 * 1024 * 1024;
  std::chrono::milliseconds hello_timeout{10'000};
  // Past this much output waiting for a subscribed client that does not
  // read, the connection is ended (with a WebSocket close frame saying why)
  // and its subscription with it.
  std::size_t event_backlog = 16 * 1024 * 1024;
  // Back-pressure: past this much unwritten output, or this many calls
  // running, the connection reads no further request until the client has
  // read (or a call has finished). A client that sends and never reads then
  // fills its own socket instead of the engine's memory.
  std::size_t reply_backlog = 4 * 1024 * 1024;
  std::size_t calls_in_flight = 64;
  // How many connections may be open at once (none: no bound).
  ConnCaps caps;
};

// The limits with the time allowed for the first message read from
// ORVIX_SERVE_HELLO_TIMEOUT (whole seconds, default 10), and the
// connection caps from the process's descriptor limit.
ConnLimits conn_limits_from_settings();

struct Shared {
  Shared(Clients clients, std::string data_dir, Executor executor, std::size_t slot_count, bool resident,
         BlockingPool& pool, ConnLimits limits);

  Clients clients;
  Audit audit;
  std::string data_dir;
  Executor executor;
  // Whether "ping" is answered on the connection's thread (ServeInputs).
  bool ping_inline = false;
  ShutdownSignal shutdown;
  BlockingPool& pool;
  // The background calls, on `pool`.
  SlotQueue slots;
  std::uint64_t slot_count;
  std::atomic<std::uint64_t> connected{0};
  // Running foreground calls, running background calls.
  std::array<std::atomic<std::uint64_t>, 2> calls{};
  bool resident;
  ConnLimits limits;
  InFlight answers;
  Intake intake;
  // Request lines past `kLargeLine` are read on only a few connections at a
  // time: the others' sockets are not read meanwhile, so what huge lines
  // cost stays bounded however many clients send them. The memory is handed
  // back to the system after each.
  static constexpr std::size_t kLargeLine = 1024 * 1024;
  std::shared_ptr<Permits> large_lines;

  void touch();
  std::chrono::steady_clock::time_point last_activity();

  // The event subscriptions of this server's sessions. A sink can hold its
  // session on the publishing thread, so the runtime removes every one before
  // its loop ends: no session then outlives the loop its timers belong to.
  std::uint64_t subscribe(std::optional<std::vector<std::string>> topics, runtime::notify::Sink sink);
  void unsubscribe(std::uint64_t id);
  // Removes them all; returns once no delivery to them is under way.
  void end_subscriptions();

 private:
  std::mutex activity_mutex_;
  std::chrono::steady_clock::time_point last_activity_;
  std::mutex subscriptions_mutex_;
  std::set<std::uint64_t> subscriptions_;
};

}  // namespace orvix::serve
