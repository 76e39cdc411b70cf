#include "serve/conn.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <malloc.h>

#include <algorithm>
#include <deque>
#include <nlohmann/json.hpp>

#include "agent_access.hpp"
#include "error.hpp"
#include "log.hpp"
#include "runtime/notify.hpp"
#include "util.hpp"

namespace orvix::serve {

namespace asio = boost::asio;
using json = nlohmann::json;

namespace {

constexpr std::string_view kTarget = "orvix_engine::serve";

// The outgoing side of one connection. Everything but `accepts_events` and
// `queue_event` runs on the connection's strand.
class Outbox : public std::enable_shared_from_this<Outbox> {
 public:
  Outbox(asio::any_io_executor strand, const ConnLimits& limits)
      : strand_(strand),
        wake_(strand),
        flushed_(strand),
        finished_(strand),
        room_(strand),
        event_backlog_(limits.event_backlog),
        reply_backlog_(limits.reply_backlog),
        calls_in_flight_(limits.calls_in_flight) {
    wake_.expires_at(asio::steady_timer::time_point::max());
    flushed_.expires_at(asio::steady_timer::time_point::max());
    finished_.expires_at(asio::steady_timer::time_point::max());
    room_.expires_at(asio::steady_timer::time_point::max());
  }

  // Queues one line; dropped once the writer has ended.
  void push(std::string line) {
    if (done_) return;
    queued_bytes_ += line.size() + 1;
    peak_bytes_ = std::max(peak_bytes_, queued_bytes_.load());
    lines_.push_back(std::move(line));
    ++enqueued_;
    wake_.cancel();
  }

  // From any thread (an event publisher): hands the line to the strand.
  // False once the writer has ended or too much waits unread, which ends
  // the subscription.
  bool queue_event(std::string line) {
    if (closed_.load() || queued_bytes_.load() > event_backlog_) return false;
    asio::post(strand_, [self = shared_from_this(), line = std::move(line)]() mutable { self->push(std::move(line)); });
    return true;
  }

  // A sending end: the reader holds one, each running call another. The
  // writer ends when the last is gone and every line is written.
  void add_sender() { ++senders_; }
  void drop_sender() {
    if (--senders_ == 0) wake_.cancel();
    room_.cancel();
  }

  // Back-pressure on the reader: waits while too much output waits for the
  // client or too many calls run (the reader itself is one sender).
  asio::awaitable<void> wait_for_room() {
    while (!done_ && (queued_bytes_.load() > reply_backlog_ || senders_ > calls_in_flight_)) {
      boost::system::error_code ec;
      co_await room_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      room_.expires_at(asio::steady_timer::time_point::max());
    }
  }

  // The most output that waited at once, in bytes.
  std::size_t peak_bytes() const { return peak_bytes_; }

  asio::awaitable<void> write_loop(ConnSocket& socket) {
    std::string buffer;
    while (true) {
      if (!lines_.empty()) {
        buffer = std::move(lines_.front());
        lines_.pop_front();
        buffer += '\n';
        boost::system::error_code ec;
        co_await asio::async_write(socket, asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
        queued_bytes_ -= buffer.size();
        ++written_;
        if (ec) break;
        if (queued_bytes_.load() <= reply_backlog_) room_.cancel();
        if (written_ >= flush_target_) flushed_.cancel();
        continue;
      }
      if (senders_ == 0) break;
      boost::system::error_code ec;
      co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      wake_.expires_at(asio::steady_timer::time_point::max());
    }
    done_ = true;
    closed_.store(true);
    lines_.clear();
    lines_.shrink_to_fit();
    flushed_.cancel();
    finished_.cancel();
    room_.cancel();
  }

  // Waits until every line queued so far is written (or the writer ended),
  // at most `limit`.
  asio::awaitable<void> flush(std::chrono::milliseconds limit) {
    flush_target_ = enqueued_;
    if (done_ || written_ >= flush_target_) co_return;
    flushed_.expires_after(limit);
    boost::system::error_code ec;
    co_await flushed_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    flushed_.expires_at(asio::steady_timer::time_point::max());
  }

  asio::awaitable<void> wait_finished() {
    while (!done_) {
      boost::system::error_code ec;
      co_await finished_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

 private:
  asio::any_io_executor strand_;
  asio::steady_timer wake_;
  asio::steady_timer flushed_;
  asio::steady_timer finished_;
  asio::steady_timer room_;
  std::deque<std::string> lines_;
  std::atomic<std::size_t> queued_bytes_{0};
  std::atomic<bool> closed_{false};
  std::size_t event_backlog_;
  std::size_t reply_backlog_;
  std::size_t calls_in_flight_;
  std::size_t peak_bytes_ = 0;
  std::size_t senders_ = 1;
  std::uint64_t enqueued_ = 0;
  std::uint64_t written_ = 0;
  std::uint64_t flush_target_ = 0;
  bool done_ = false;
};

// An event subscription that ends with its holder.
class Subscription {
 public:
  Subscription() = default;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { reset(); }
  void reset() {
    if (id_) runtime::notify::unsubscribe(*id_);
    id_.reset();
  }
  void set(std::uint64_t id) {
    reset();
    id_ = id;
  }

 private:
  std::optional<std::uint64_t> id_;
};

// Keeps a counter raised while alive.
class CountGuard {
 public:
  explicit CountGuard(std::atomic<std::uint64_t>& counter) : counter_(&counter) { ++*counter_; }
  CountGuard(const CountGuard&) = delete;
  CountGuard& operator=(const CountGuard&) = delete;
  ~CountGuard() { --*counter_; }

 private:
  std::atomic<std::uint64_t>* counter_;
};

struct Call {
  std::string request;
  std::string method;
  std::optional<std::string> audit_client;
  json id;
  std::optional<json> params;
  rpc::Lane lane = rpc::Lane::default_;
  bool background = false;
};

bool is_background_call(const Client& client, std::string_view method) {
  return client.scope == Scope::read || client.name != "desktop" || method == "library.exportPack" ||
         method == "library.importPack" || method == "library.generateTopicTags";
}

std::optional<json> params_of(const json& message) {
  if (message.is_object()) {
    auto it = message.find("params");
    if (it != message.end()) return *it;
  }
  return std::nullopt;
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

asio::awaitable<void> run_call(std::shared_ptr<Shared> shared, std::shared_ptr<Outbox> out, Call call) {
  auto start = std::chrono::steady_clock::now();
  struct SenderGuard {
    std::shared_ptr<Outbox> out;
    ~SenderGuard() { out->drop_sender(); }
  } sender{out};

  FairSemaphore::Permit permit;
  if (call.background) {
    CountGuard waiting(shared->calls[2]);
    permit = co_await shared->slots->acquire();
  }
  std::string reply;
  {
    CountGuard running(shared->calls[call.background ? 1 : 0]);
    auto job = [executor = shared->executor, request = std::move(call.request), lane = call.lane] {
      return executor(request, lane);
    };
    auto outcome = co_await run_blocking(shared->pool, std::move(job));
    if (outcome.value) {
      reply = std::move(*outcome.value);
    } else {
      std::string what;
      try {
        std::rethrow_exception(outcome.error);
      } catch (...) {
        what = current_error().chained();
      }
      log::warn(kTarget, "{} failed unexpectedly: {}", call.method, what);
      reply = rpc_error(call.id, rpc::kHandlerPanicked, "handler panicked: " + what);
    }
  }
  if (call.audit_client) {
    shared->audit.record(*call.audit_client, call.method, call.params, is_error_reply(reply) ? "error" : "ok",
                         elapsed_ms(start));
  }
  out->push(std::move(reply));
  permit.reset();
}

json queues_result(Shared& shared) {
  return json{{"interactive", {{"running", shared.calls[0].load()}}},
              {"background",
               {{"slots", shared.slot_count}, {"running", shared.calls[1].load()}, {"waiting", shared.calls[2].load()}}}};
}

}  // namespace

asio::awaitable<void> handle_conn(std::shared_ptr<Shared> shared, ConnSocket accepted) {
  auto socket_ptr = std::make_shared<ConnSocket>(std::move(accepted));
  ConnSocket& socket = *socket_ptr;
  ++shared->connected;
  shared->touch();
  auto strand = socket.get_executor();
  auto out = std::make_shared<Outbox>(strand, shared->limits);
  asio::co_spawn(
      strand, [out, socket_ptr]() -> asio::awaitable<void> { co_await out->write_loop(*socket_ptr); }, asio::detached);

  std::optional<Client> client;
  Subscription subscription;

  // A connection must say hello in time; until then it is only a stranger.
  asio::steady_timer hello_timer(strand);
  bool timed_out = false;
  hello_timer.expires_after(shared->limits.hello_timeout);
  hello_timer.async_wait([&](boost::system::error_code ec) {
    if (ec || client) return;
    timed_out = true;
    boost::system::error_code ignored;
    socket.cancel(ignored);
  });

  std::string buffer;
  bool ending = false;
  while (!ending) {
    co_await out->wait_for_room();
    std::size_t cap = client ? shared->limits.line_after_hello : shared->limits.line_before_hello;
    boost::system::error_code ec;
    std::size_t n = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer, cap), '\n',
                                                    asio::redirect_error(asio::use_awaitable, ec));
    std::string line;
    if (ec) {
      // The last line needs no line end; anything else ends the connection.
      if (ec != asio::error::eof || buffer.empty()) {
        if (ec == asio::error::not_found) log::debug(kTarget, "connection closed: line longer than {} bytes", cap);
        if (timed_out) log::debug(kTarget, "connection closed: no engine.hello in time");
        break;
      }
      line = std::move(buffer);
      buffer.clear();
      ending = true;
    } else {
      line = buffer.substr(0, n - 1);
      buffer.erase(0, n);
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!util::is_valid_utf8(line)) break;
    if (util::trim(line).empty()) continue;

    json message;
    try {
      message = rpc::parse_json(line);
    } catch (const std::exception& error) {
      out->push(rpc_error(nullptr, rpc::kParseError, std::string("parse error: ") + error.what()));
      continue;
    }
    json id = message.is_object() && message.contains("id") ? message["id"] : json(nullptr);
    std::string method;
    if (message.is_object()) {
      auto it = message.find("method");
      if (it != message.end() && it->is_string()) method = it->get<std::string>();
    }

    if (!client) {
      std::string token;
      if (auto* value = message.is_object() ? &message : nullptr) {
        json::json_pointer pointer("/params/token");
        if (value->contains(pointer) && value->at(pointer).is_string()) token = value->at(pointer).get<std::string>();
      }
      auto found = shared->clients.check(token);
      if (method == "engine.hello" && found) {
        out->push(rpc_result(id, hello_result(*found, shared->data_dir)));
        log::info(kTarget, "client connected: {} ({})", found->name, scope_text(found->scope));
        if (found->scope == Scope::read) shared->audit.record(found->name, "engine.hello", params_of(message), "ok", 0);
        client = std::move(found);
        hello_timer.cancel();
        continue;
      }
      if (method == "engine.hello") {
        out->push(rpc_error(id, -32001, "unknown token"));
        shared->audit.record("?", "engine.hello", params_of(message), "denied", 0);
      } else {
        out->push(rpc_error(id, -32001, "engine.hello with a token must come first"));
      }
      break;
    }

    const bool read_scope = client->scope == Scope::read;
    if (method == "engine.hello") {
      out->push(rpc_result(id, hello_result(*client, shared->data_dir)));
      continue;
    }
    if (!allowed(client->scope, method, message)) {
      out->push(rpc_error(id, rpc::kAccessDenied,
                          method + " is not allowed for scope " + std::string(scope_text(client->scope))));
      shared->audit.record(client->name, method, params_of(message), "denied", 0);
      continue;
    }
    if (read_scope && !agent_access::is_filterable(method)) {
      bool limited = true;
      try {
        limited = agent_access::rule_for(shared->data_dir, client->name).selected;
      } catch (...) {
        log::warn(kTarget, "agent access rule of {}: {}", client->name, current_error().chained());
      }
      if (limited) {
        out->push(rpc_error(id, rpc::kAccessDenied,
                            method + " is not available while " + client->name +
                                " is limited to selected collections and folders"));
        shared->audit.record(client->name, method, params_of(message), "denied", 0);
        continue;
      }
    }
    if (read_scope && (method == "events.subscribe" || method == "events.unsubscribe")) {
      shared->audit.record(client->name, method, params_of(message), "ok", 0);
    }

    if (method == "engine.queues") {
      out->push(rpc_result(id, queues_result(*shared)));
      continue;
    }
    if (method == "engine.shutdown") {
      std::uint64_t connected = shared->connected.load();
      json::json_pointer pointer("/params/onlyIfLastClient");
      bool only_if_last = message.contains(pointer) && message.at(pointer).is_boolean() && message.at(pointer).get<bool>();
      if (only_if_last && (connected >= 2 || shared->resident)) {
        out->push(rpc_result(id, json{{"stopping", false}, {"clients", connected}, {"resident", shared->resident}}));
        continue;
      }
      out->push(rpc_result(id, json{{"stopping", true}}));
      co_await out->flush(std::chrono::seconds(1));
      shared->shutdown.set();
      continue;
    }
    if (method == "events.subscribe") {
      std::optional<std::vector<std::string>> topics;
      json::json_pointer pointer("/params/topics");
      if (message.contains(pointer) && message.at(pointer).is_array()) {
        topics.emplace();
        for (const auto& topic : message.at(pointer)) {
          if (topic.is_string()) topics->push_back(topic.get<std::string>());
        }
      }
      if (read_scope) {
        if (!topics) topics = std::vector<std::string>{"taskProgress", "libraryChanged"};
        std::erase_if(*topics, [](const std::string& t) { return t != "taskProgress" && t != "libraryChanged"; });
      }
      subscription.reset();
      subscription.set(runtime::notify::subscribe(
          topics, [out](std::string text) { return out->queue_event(std::move(text)); }));
      out->push(rpc_result(id, json{{"topics", topics ? json(*topics) : json("all")}}));
      continue;
    }
    if (method == "events.unsubscribe") {
      subscription.reset();
      out->push(rpc_result(id, json{{"unsubscribed", true}}));
      continue;
    }

    Call call;
    call.request = request_text(line, message, *client);
    call.method = method;
    if (read_scope) call.audit_client = client->name;
    call.id = id;
    call.params = params_of(message);
    call.lane = rpc::lane(method, params_of(message) ? &message["params"] : nullptr);
    call.background = is_background_call(*client, method);
    out->add_sender();
    asio::co_spawn(strand, run_call(shared, out, std::move(call)), asio::detached);
  }

  hello_timer.cancel();
  subscription.reset();
  out->drop_sender();
  co_await out->wait_finished();
  boost::system::error_code ignored;
  socket.shutdown(ConnSocket::shutdown_both, ignored);
  socket.close(ignored);
  // A client that let much output pile up leaves freed memory behind in
  // the allocator; hand it back to the system.
  if (out->peak_bytes() > shared->limits.reply_backlog / 4) ::malloc_trim(0);
  shared->touch();
  --shared->connected;
}

}  // namespace orvix::serve
