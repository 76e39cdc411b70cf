#include "serve/server.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fcntl.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "audit_log.hpp"
#include "env_paths.hpp"
#include "error.hpp"
#include "log.hpp"
#include "serve/conn.hpp"

namespace orvix::serve {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;

namespace {
constexpr std::string_view kServerLogTarget = "orvix_engine::serve";

// SIGTERM and SIGINT become a byte on this pipe. The handlers are installed
// once and never removed: a signal that comes while the engine is already
// stopping (or after the runtime is gone) is caught and changes nothing.
int g_stop_pipe[2] = {-1, -1};

extern "C" void on_stop_signal(int) {
  int saved = errno;
  char byte = 1;
  ssize_t ignored = ::write(g_stop_pipe[1], &byte, 1);
  (void)ignored;
  errno = saved;
}

// The read end of the stop pipe, or -1 when the handlers could not be
// installed (the server then stops at once, as the interrupt could not be
// watched).
int stop_signal_fd() {
  static int fd = [] {
    if (::pipe2(g_stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(SIGINT, &action, nullptr) != 0) return -1;
    if (::sigaction(SIGTERM, &action, nullptr) != 0) {
      log::warn(kServerLogTarget, "SIGTERM cannot be watched: {}", std::strerror(errno));
    }
    return g_stop_pipe[0];
  }();
  return fd;
}
}  // namespace

std::chrono::milliseconds idle_tick(std::uint64_t idle_exit_secs) {
  auto quarter = std::chrono::milliseconds(idle_exit_secs * 250);
  return std::clamp(quarter, std::chrono::milliseconds(200), std::chrono::milliseconds(5000));
}

void prepare_socket_dir(const std::string& socket_path) {
  std::filesystem::path dir = std::filesystem::path(socket_path).parent_path();
  std::string expected = "orvix-" + std::to_string(::geteuid());
  if (dir.filename() != expected) return;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw os_error("create " + dir.string(), errno);
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0) throw os_error("inspect " + dir.string(), errno);
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
    throw Error("socket folder " + dir.string() + " is not a private folder of this user");
  }
}

namespace {

asio::awaitable<void> idle_watchdog(std::shared_ptr<Shared> shared, QueuedWork has_queued_work,
                                    std::uint64_t idle_exit_secs) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto tick = idle_tick(idle_exit_secs);
  auto idle_time = std::chrono::seconds(idle_exit_secs);
  for (;;) {
    timer.expires_after(tick);
    co_await timer.async_wait(asio::use_awaitable);
    if (shared->connected.load() != 0) continue;
    if (std::chrono::steady_clock::now() - shared->last_activity() < idle_time) continue;
    // Named first: a temporary with a destructor inside a co_await
    // expression is destroyed twice by this compiler.
    auto check = [has_queued_work] { return has_queued_work(); };
    auto queued = co_await run_blocking(shared->pool, std::move(check));
    if (!queued.value) continue;
    if (*queued.value) {
      log::debug(kServerLogTarget, "no clients for {}s; staying for queued work", idle_exit_secs);
      continue;
    }
    log::info(kServerLogTarget, "no clients for {}s and no queued work: exiting", idle_exit_secs);
    shared->shutdown.set();
    co_return;
  }
}

asio::awaitable<void> signal_watch(std::shared_ptr<Shared> shared, int fd) {
  asio::posix::stream_descriptor pipe(co_await asio::this_coro::executor, fd);
  for (;;) {
    char byte = 0;
    boost::system::error_code ec;
    co_await pipe.async_wait(asio::posix::descriptor_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
    ssize_t n = ::read(pipe.native_handle(), &byte, 1);
    if (n == 1 || ec) break;
  }
  shared->shutdown.set();
}

// At shutdown: no listener waits for room any more, and every connection
// that can say goodbye does (a WebSocket's close frame), counted among the
// answers the runtime waits for before it stops.
void stop_intake(Shared& shared) {
  shared.intake.stop([&shared] { return std::make_shared<InFlight::Guard>(shared.answers); });
}

// The accept loop on the acceptor's strand; whoever cancels or closes the
// acceptor runs there too, and holds it alive.
asio::awaitable<void> accept_loop(std::shared_ptr<Shared> shared, std::shared_ptr<local::acceptor> acceptor,
                                  asio::any_io_executor connections) {
  auto executor = co_await asio::this_coro::executor;
  auto stop = [shared, acceptor]() -> asio::awaitable<void> {
    co_await shared->shutdown.wait();
    stop_intake(*shared);
    boost::system::error_code ignored;
    acceptor->cancel(ignored);
  };
  asio::co_spawn(executor, stop(), asio::detached);
  for (;;) {
    co_await shared->intake.room(Listener::unix_socket);
    if (shared->shutdown.is_set()) break;
    boost::system::error_code ec;
    local::socket socket(asio::make_strand(connections));
    co_await acceptor->async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (shared->shutdown.is_set()) break;
    if (ec) {
      // Every listener pauses before its next accept: a failure for want of
      // descriptors or memory would otherwise come back at once, and again.
      if (ec != asio::error::operation_aborted) shared->intake.accept_failed(ec);
      continue;
    }
    // Refused: the client sees its connection end at once rather than wait
    // in the listen queue.
    auto refuse = [&socket] {
      boost::system::error_code ignored;
      socket.close(ignored);
    };
    if (shared->intake.short_of_descriptors(socket.native_handle())) {
      refuse();
      continue;
    }
    shared->intake.accepted();
    auto conn_executor = socket.get_executor();
    auto entry = shared->intake.admit(Listener::unix_socket, conn_executor);
    if (!entry) {
      refuse();
      continue;
    }
    auto serve = [](std::shared_ptr<Shared> shared, local::socket socket,
                    std::shared_ptr<Entry> entry) -> asio::awaitable<void> {
      co_await handle_conn(std::move(shared), std::move(socket), entry);
      entry.reset();
    };
    asio::co_spawn(conn_executor, serve(shared, std::move(socket), std::move(entry)), asio::detached);
  }
  boost::system::error_code ignored;
  acceptor->close(ignored);
}

}  // namespace

asio::awaitable<void> serve_loop(std::shared_ptr<Shared> shared, ServeInputs inputs) {
  auto executor = co_await asio::this_coro::executor;
  if (inputs.idle_exit_secs) {
    asio::co_spawn(executor, idle_watchdog(shared, inputs.has_queued_work, *inputs.idle_exit_secs), asio::detached);
  }
  // The handlers are in place from here on, so a signal that comes while
  // the socket is still being bound is not lost.
  int signal_fd = stop_signal_fd();
  int watched = signal_fd < 0 ? -1 : ::fcntl(signal_fd, F_DUPFD_CLOEXEC, 0);
  if (watched < 0) {
    shared->shutdown.set();
  } else {
    asio::co_spawn(executor, signal_watch(shared, watched), asio::detached);
  }

  auto strand = asio::make_strand(executor);
  auto acceptor = std::make_shared<local::acceptor>(strand);
  ::unlink(inputs.socket_path.c_str());
  try {
    prepare_socket_dir(inputs.socket_path);
    local::endpoint endpoint(inputs.socket_path);
    acceptor->open(endpoint.protocol());
    acceptor->bind(endpoint);
    acceptor->listen();
  } catch (...) {
    rethrow_with_context("bind " + inputs.socket_path);
  }
  if (::chmod(inputs.socket_path.c_str(), 0600) != 0) throw os_error("chmod " + inputs.socket_path, errno);
  if (inputs.ready) inputs.ready();
  if (inputs.http) asio::co_spawn(executor, http::serve_http(shared, std::move(*inputs.http)), asio::detached);

  co_await asio::co_spawn(strand, accept_loop(shared, acceptor, executor), asio::use_awaitable);
  stop_intake(*shared);
  ::unlink(inputs.socket_path.c_str());
  // Answers already on their way (the HTTP reply to "engine.shutdown") and
  // goodbyes are written before the runtime stops.
  co_await shared->answers.drain(std::chrono::seconds(2));
}

void build_serve_runtime(ServeInputs inputs) {
  auto pool = std::make_unique<BlockingPool>();
  auto shared = std::make_shared<Shared>(std::move(inputs.clients), inputs.data_dir, inputs.executor,
                                         inputs.slot_count, inputs.resident, *pool, inputs.limits);
  shared->ping_inline = inputs.ping_inline;
  std::exception_ptr failure;
  {
    constexpr std::size_t kWorkers = 2;
    // Both workers run one loop. Its one-thread hint keeps the loop's own
    // work on the thread running it: what a handler queues runs next on that
    // thread, and the reactor is not handed to the other thread after every
    // event. The other thread is woken for work posted from other threads
    // (the completions of blocking calls) and then takes whatever is ready.
    // With a loop of its own per thread, the kernel could keep both threads
    // on one core for seconds, and half of the connections then waited out
    // the other loop's time slice while the other core idled.
    asio::io_context loop(1);
    // The loop runs until the server loop ends, with or without connections.
    auto keep_running = asio::make_work_guard(loop);
    asio::co_spawn(loop, serve_loop(shared, std::move(inputs)), [&](std::exception_ptr error) {
      failure = error;
      loop.stop();
    });
    {
      std::vector<std::jthread> workers;
      for (std::size_t i = 0; i < kWorkers; ++i) workers.emplace_back([&loop] { loop.run(); });
    }
    // Connections, their writers and calls still waiting for a slot end
    // with the runtime. Blocking calls already running finish first; their
    // completions land in the stopped loop and are dropped with it.
    shared->slots.drop_waiting();
    shared->large_lines->drop_waiting();
    pool.reset();
    // A publisher on another thread (the folder watcher, a pipeline worker)
    // may hold a session through its event sink; once these are gone none
    // can, and the last hold on each session goes with the loop below.
    shared->end_subscriptions();
    keep_running.reset();
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace orvix::serve
