// The asynchronous body of server mode: the accept loop on the Unix socket,
// the idle watchdog, the signal watcher, and the runtime they run on.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "serve/clients.hpp"
#include "serve/http.hpp"
#include "serve/shared.hpp"

namespace orvix::serve {

// Whether queued work keeps an idle server running.
using QueuedWork = std::function<bool()>;

struct ServeInputs {
  std::string socket_path;
  std::string data_dir;
  Clients clients;
  std::optional<std::uint64_t> idle_exit_secs;  // none: no idle exit
  bool resident = false;
  Executor executor;
  // The executor's "ping" reads no library and never waits (the engine's
  // own does): pings are then answered on the connection's thread.
  bool ping_inline = false;
  QueuedWork has_queued_work;
  std::uint64_t slot_count = 1;
  ConnLimits limits;
  // Called once, when the socket listens with mode 0600.
  std::function<void()> ready;
  // The loopback HTTP listener bound at start-up, when one was asked for.
  std::optional<http::BoundListener> http;
};

// The watchdog's check interval: a quarter of the idle time, kept between
// 200 ms and 5 s.
std::chrono::milliseconds idle_tick(std::uint64_t idle_exit_secs);

// Creates the socket folder when the socket lives in the shared temporary
// folder: a folder of this user alone (mode 0700), refused when it belongs
// to someone else or is open to others.
void prepare_socket_dir(const std::string& socket_path);

boost::asio::awaitable<void> serve_loop(std::shared_ptr<Shared> shared, ServeInputs inputs);

// Builds the runtime (two worker threads and the blocking pool), runs the
// server loop on it to its end and stops the runtime. Throws the loop's error.
// Both worker threads run the one event loop, each connection on a strand.
void build_serve_runtime(ServeInputs inputs);

}  // namespace orvix::serve
