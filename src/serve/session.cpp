#include "serve/session.hpp"

#include <malloc.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "agent_access.hpp"
#include "error.hpp"
#include "log.hpp"
#include "rpc/front_end.hpp"
#include "runtime/notify.hpp"
#include "util.hpp"

namespace orvix::serve {

namespace asio = boost::asio;
using json = nlohmann::json;

namespace {

constexpr std::string_view kSessionLogTarget = "orvix_engine::serve";
constexpr auto kNever = asio::steady_timer::time_point::max();
// The WebSocket close code of a client let go for the output waiting for it
// ("try again later").
constexpr std::uint16_t kOverflowCode = 1013;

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

bool is_background_call(const Client& client, std::string_view method) {
  return client.scope == Scope::read || client.name != "desktop" || method == "library.exportPack" ||
         method == "library.importPack" || method == "library.generateTopicTags";
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

const json* member(const json& params, std::string_view key) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(key);
  return it == params.end() ? nullptr : &*it;
}

std::string line_of(const rpc::JsonRpcReply& reply, rpc::KeyOrder order) {
  std::string line;
  rpc::write_response(line, reply, order);
  line += '\n';
  return line;
}

json queues_result(Shared& shared) {
  return json{{"interactive", {{"running", shared.calls[0].load()}}},
              {"background",
               {{"slots", shared.slot_count},
                {"running", shared.calls[1].load()},
                {"waiting", shared.slots.waiting()}}}};
}

// One dispatched call, from its hand-off to the blocking pool to its reply.
// It finishes on the blocking thread: the executor, the panic reply, the
// counters, the audit record and the reply queued; a background call's slot
// goes to the next one when it returns.
struct Dispatched {
  std::shared_ptr<Session> session;
  std::shared_ptr<Shared> shared;
  rpc::JsonRpcRequest request;
  std::optional<std::string> agent;
  std::optional<std::string> audit_client;
  // Kept until the reply is queued (a place among the large lines).
  std::shared_ptr<void> hold;
  rpc::Lane lane = rpc::Lane::default_;
  bool background = false;
  std::chrono::steady_clock::time_point start;

  void run() {
    std::string line;
    rpc::JsonRpcReply reply;
    {
      CountGuard running(shared->calls[background ? 1 : 0]);
      try {
        reply = shared->executor(request, agent, lane);
      } catch (...) {
        std::string what = current_error().chained();
        log::warn(kSessionLogTarget, "{} failed unexpectedly: {}", request.method, what);
        reply = rpc::error_reply(request.id, rpc::kHandlerPanicked, "handler panicked: " + what);
        line = line_of(reply, rpc::KeyOrder::sorted);
      }
    }
    if (audit_client) {
      shared->audit.record(*audit_client, request.method, request.params, reply.error ? "error" : "ok",
                           elapsed_ms(start));
    }
    if (line.empty()) line = line_of(reply, rpc::KeyOrder::reply);
    session->push(std::move(line));
    request = {};
    hold.reset();
    session->drop_sender();
  }
};

}  // namespace

// A request line as read: not UTF-8 (the connection ends), blank (passed
// over) or a request read from it.
struct TakenLine {
  bool valid = true;
  bool blank = false;
  rpc::ReadRequest read;
};

namespace {

TakenLine read_line(std::string_view line) {
  TakenLine taken;
  if (!util::is_valid_utf8(line)) {
    taken.valid = false;
  } else if (util::trim(line).empty()) {
    taken.blank = true;
  } else {
    taken.read = rpc::read_request(line);
  }
  return taken;
}

}  // namespace

void flatten_line_ends(std::string& text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
}

Session::Session(std::shared_ptr<Shared> shared, asio::any_io_executor strand, std::shared_ptr<Transport> transport)
    : shared_(std::move(shared)),
      strand_(std::move(strand)),
      transport_(std::move(transport)) {}

Session::Waits::Waits(const asio::any_io_executor& strand)
    : hello(strand), writer_wake(strand, kNever), room_wake(strand, kNever), flushed(strand, kNever),
      finished(strand, kNever) {}

void Session::start() {
  waits_.emplace(strand_);
  ++shared_->connected;
  shared_->touch();
  auto self = shared_from_this();
  asio::co_spawn(
      strand_, [self]() -> asio::awaitable<void> { co_await self->write_loop(); }, asio::detached);
  // A connection must say hello in time; until then it is only a stranger.
  waits_->hello.expires_after(shared_->limits.hello_timeout);
  waits_->hello.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    auto self = weak.lock();
    if (ec || !self || self->client_) return;
    self->timed_out_ = true;
    self->end(0, {}, false);
  });
}

void Session::start_direct() {
  direct_ = true;
  ++shared_->connected;
  shared_->touch();
}

void Session::end_input() {
  if (subscription_) shared_->unsubscribe(*subscription_);
  subscription_.reset();
  drop_sender();
}

void Session::leave() {
  shared_->touch();
  --shared_->connected;
}

std::size_t Session::line_limit() const {
  return client_ ? shared_->limits.line_after_hello : shared_->limits.line_before_hello;
}

std::string Session::client_name() const { return client_ ? client_->name : "a client before engine.hello"; }

void Session::refuse_long_line(std::size_t limit) {
  log::warn(kSessionLogTarget, "closing the connection of {}: line too long (the limit is {} bytes)", client_name(),
            limit);
  refuse(nullptr, rpc::kParseError, fmt::format("parse error: line too long (the limit is {} bytes)", limit));
}

bool Session::on_line(std::string_view line) {
  // The same bound as a line read from a socket, whose "\n" counts.
  if (line.size() >= line_limit()) {
    refuse_long_line(line_limit());
    return false;
  }
  if (closing_) return false;
  return on_taken(read_line(line));
}

bool Session::on_taken(TakenLine taken) {
  if (!taken.valid) return false;
  if (taken.blank) return true;
  return on_read(std::move(taken.read));
}

asio::awaitable<bool> Session::take_line(std::string line, bool flatten, std::shared_ptr<void> hold) {
  if (line.size() < kPooledLine) {
    if (flatten) flatten_line_ends(line);
    co_return on_line(line);
  }
  if (line.size() >= line_limit()) {
    refuse_long_line(line_limit());
    co_return false;
  }
  if (closing_) co_return false;
  // The line goes with the job and is freed there too.
  auto read = [line = std::move(line), flatten]() mutable {
    if (flatten) flatten_line_ends(line);
    TakenLine taken = read_line(line);
    std::string().swap(line);
    return taken;
  };
  auto taken = co_await run_blocking(shared_->pool, std::move(read));
  if (taken.error) std::rethrow_exception(taken.error);
  line_hold_ = std::move(hold);
  const bool going_on = on_taken(std::move(*taken.value));
  line_hold_.reset();
  co_return going_on;
}

bool Session::on_read(rpc::ReadRequest read) {
  if (!read.is_json) {
    refuse(nullptr, rpc::kParseError, "parse error: " + read.message);
    return true;
  }
  if (!read.request) {
    // JSON, but no request: answered as every request that cannot be read,
    // whichever method it names, and nothing is carried out.
    push(line_of(rpc::error_reply(nullptr, rpc::kParseError, "Parse error: " + read.message), rpc::KeyOrder::reply));
    return true;
  }
  if (!client_) {
    if (!admit(*read.request)) ending_ = true;
    return !ending_;
  }
  call_step(std::move(*read.request));
  return true;
}

bool Session::admit(rpc::JsonRpcRequest& request) {
  std::string token;
  if (const json* value = member(request.params, "token"); value && value->is_string()) token = value->get<std::string>();
  auto found = shared_->clients.check(token);
  if (request.method == "engine.hello" && found) {
    if (found->scope == Scope::read) shared_->audit.record(found->name, "engine.hello", request.params, "ok", 0);
    if (direct_) {
      // A POST says hello for each request it carries: its answer is the
      // call's reply alone, and its client is not connecting (a line a
      // request at info would flood the log).
      log::debug(kSessionLogTarget, "client connected: {} ({})", found->name, scope_text(found->scope));
    } else {
      reply(request.id, hello_result(*found, shared_->data_dir));
      log::info(kSessionLogTarget, "client connected: {} ({})", found->name, scope_text(found->scope));
    }
    client_ = std::move(found);
    if (waits_) waits_->hello.cancel();
    if (entry_) entry_->shown_token();
    return true;
  }
  // A refusal is in the audit log before the client reads it, as every answered call is.
  if (request.method == "engine.hello") {
    shared_->audit.record("?", "engine.hello", request.params, "denied", 0);
    refuse(request.id, -32001, "unknown token");
  } else {
    refuse(request.id, -32001, "engine.hello with a token must come first");
  }
  return false;
}

void Session::call_step(rpc::JsonRpcRequest request) {
  const Client& client = *client_;
  const bool read_scope = client.scope == Scope::read;
  const std::string& method = request.method;
  if (method == "engine.hello") {
    reply(request.id, hello_result(client, shared_->data_dir));
    return;
  }
  if (!allowed_with_params(client.scope, method, request.params)) {
    audit(method, request.params, "denied", 0);
    refuse(request.id, rpc::kAccessDenied, method + " is not allowed for scope " + std::string(scope_text(client.scope)));
    return;
  }
  if (read_scope && !agent_access::is_filterable(method)) {
    bool limited = true;
    try {
      limited = agent_access::rule_for(shared_->data_dir, client.name).selected;
    } catch (...) {
      log::warn(kSessionLogTarget, "agent access rule of {}: {}", client.name, current_error().chained());
    }
    if (limited) {
      audit(method, request.params, "denied", 0);
      refuse(request.id, rpc::kAccessDenied,
             method + " is not available while " + client.name + " is limited to selected collections and folders");
      return;
    }
  }
  if (read_scope && (method == "events.subscribe" || method == "events.unsubscribe")) {
    audit(method, request.params, "ok", 0);
  }

  if (method == "engine.queues") {
    reply(request.id, queues_result(*shared_));
    return;
  }
  if (method == "engine.shutdown") {
    std::uint64_t connected = shared_->connected.load();
    const json* only = member(request.params, "onlyIfLastClient");
    bool only_if_last = only && only->is_boolean() && only->get<bool>();
    if (only_if_last && (connected >= 2 || shared_->resident)) {
      reply(request.id, json{{"stopping", false}, {"clients", connected}, {"resident", shared_->resident}});
      return;
    }
    reply(request.id, json{{"stopping", true}});
    auto self = shared_from_this();
    asio::co_spawn(
        strand_,
        [self]() -> asio::awaitable<void> {
          co_await self->flush(std::chrono::seconds(1));
          self->shared_->shutdown.set();
        },
        asio::detached);
    return;
  }
  if (method == "events.subscribe") {
    std::optional<std::vector<std::string>> topics;
    if (const json* list = member(request.params, "topics"); list && list->is_array()) {
      topics.emplace();
      for (const auto& topic : *list) {
        if (topic.is_string()) topics->push_back(topic.get<std::string>());
      }
    }
    if (read_scope) {
      if (!topics) topics = std::vector<std::string>{"taskProgress", "libraryChanged"};
      std::erase_if(*topics, [](const std::string& t) { return t != "taskProgress" && t != "libraryChanged"; });
    }
    if (subscription_) shared_->unsubscribe(*subscription_);
    const std::uint64_t generation = ++subscriptions_made_;
    subscription_ = shared_->subscribe(topics, [weak = weak_from_this(), backlog = shared_->limits.event_backlog,
                                                generation](std::string text) {
      auto self = weak.lock();
      if (!self) return false;
      {
        std::lock_guard lock(self->mutex_);
        if (self->done_ || self->closing_) return false;
        if (self->queued_bytes_ > backlog) {
          // A subscription never ends unseen: the client is told (where its
          // transport can say so) and let go, and may connect and
          // subscribe again. This runs under the notify lock, so the rest
          // happens on the strand.
          asio::post(self->strand_, [self, generation] { self->overflowed(generation); });
          return false;
        }
      }
      text += '\n';
      return self->push(std::move(text));
    });
    reply(request.id, json{{"topics", topics ? json(*topics) : json("all")}});
    return;
  }
  if (method == "events.unsubscribe") {
    if (subscription_) shared_->unsubscribe(*subscription_);
    subscription_.reset();
    reply(request.id, json{{"unsubscribed", true}});
    return;
  }
  dispatch(std::move(request));
}

void Session::dispatch(rpc::JsonRpcRequest request) {
  const Client& client = *client_;
  if (shared_->ping_inline && request.method == "ping" && client.scope != Scope::read) {
    // It reads no library and never waits, so it is answered here, as
    // engine.queues is: handing it to a blocking thread would cost a thread's
    // wake-up, far more than the answer. The reply is the executor's, byte
    // for byte. A read-scope client's ping takes the common way, under its
    // agent's rule and into the audit log.
    push(line_of(rpc::result_reply(request.id, rpc::ping_result(shared_->data_dir)), rpc::KeyOrder::reply));
    return;
  }
  auto call = std::make_shared<Dispatched>();
  call->start = std::chrono::steady_clock::now();
  call->session = shared_from_this();
  call->shared = shared_;
  call->hold = line_hold_;
  // The reserved member never passes from a client: the restriction of a
  // read-scope client travels beside the request instead.
  if (request.params.is_object()) request.params.erase("_agentAccess");
  if (client.scope == Scope::read) {
    if (!request.params.is_object()) request.params = json::object();
    call->agent = client.name;
    call->audit_client = client.name;
  }
  call->lane = rpc::lane(request.method, &request.params);
  call->background = is_background_call(client, request.method);
  call->request = std::move(request);
  add_sender();
  const bool background = call->background;
  auto job = [call = std::move(call)] { call->run(); };
  if (background) {
    shared_->slots.submit(std::move(job));
  } else {
    shared_->pool.submit(std::move(job));
  }
}

void Session::overflowed(std::uint64_t generation) {
  if (subscription_ && generation == subscriptions_made_) {
    shared_->unsubscribe(*subscription_);
    subscription_.reset();
  }
  std::size_t waiting = 0;
  {
    std::lock_guard lock(mutex_);
    if (done_ || closing_) return;
    waiting = queued_bytes_;
  }
  const std::size_t backlog = shared_->limits.event_backlog;
  log::warn(kSessionLogTarget,
            "closing the connection of {}: {} bytes of output wait for it, more than the event backlog of {} bytes; "
            "its subscription has ended",
            client_name(), waiting, backlog);
  end(kOverflowCode, fmt::format("more than {} bytes of output waiting: reconnect and subscribe again", backlog),
      true);
}

void Session::end(std::uint16_t code, std::string reason, bool drop_queued) {
  if (!transport_->says_goodbye()) {
    cut();
    return;
  }
  bool wake_writer = false;
  {
    std::lock_guard lock(mutex_);
    if (done_ || closing_) return;
    closing_ = true;
    goodbye_code_ = code;
    goodbye_reason_ = std::move(reason);
    if (drop_queued) {
      for (const auto& line : lines_) queued_bytes_ -= line.size();
      lines_.clear();
    }
    // The writer sends the goodbye once the outbox is empty.
    wake_writer = std::exchange(writer_parked_, false);
  }
  if (wake_writer) waits_->writer_wake.cancel();
}

void Session::cut() {
  {
    std::lock_guard lock(mutex_);
    if (done_ || cut_) return;
    closing_ = cut_ = true;
    for (const auto& line : lines_) queued_bytes_ -= line.size();
    lines_.clear();
    writer_parked_ = reader_parked_ = false;
  }
  // The writer ends (a write under way fails with the abort), and a reader
  // waiting for room reads on to the end of the connection.
  transport_->abort();
  if (waits_) {
    waits_->writer_wake.cancel();
    waits_->room_wake.cancel();
  }
}

void Session::watch_entry(std::shared_ptr<Entry> entry) {
  entry_ = std::move(entry);
  entry_->on_close_for_room([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    if (self->client_) {
      // It said hello meanwhile: a client's connection is never closed for room.
      self->entry_->spared();
      return;
    }
    log::debug(kSessionLogTarget, "closing a connection before engine.hello to make room");
    self->cut();
  });
}

void Session::reply(const json& id, json result) {
  push(line_of(rpc::result_reply(id, std::move(result)), rpc::KeyOrder::sorted));
}

void Session::refuse(const json& id, std::int32_t code, std::string message) {
  push(line_of(rpc::error_reply(id, code, std::move(message)), rpc::KeyOrder::sorted));
}

void Session::audit(std::string_view method, const json& params, std::string_view outcome, std::uint64_t ms) {
  shared_->audit.record(client_->name, method, params, outcome, ms);
}

// ---- The outbox ----

bool Session::push(std::string line) {
  bool wake_writer = false;
  {
    std::lock_guard lock(mutex_);
    if (done_ || closing_) return false;
    ++enqueued_;
    if (lines_.empty() && !writing_) {
      // Nothing ahead of this line: write it from here, without waking the
      // strand, as far as the client takes it at once.
      std::size_t n = transport_->write_now(line);
      if (n == Transport::kBroken) {
        // The writer sees the failure with its next line.
        n = 0;
      } else if (n >= line.size()) {
        ++written_;
        return true;
      }
      line.erase(0, n);
    }
    queued_bytes_ += line.size();
    peak_bytes_ = std::max(peak_bytes_, queued_bytes_);
    lines_.push_back(std::move(line));
    wake_writer = std::exchange(writer_parked_, false);
  }
  if (wake_writer) wake(waits_->writer_wake);
  return true;
}

void Session::wake(asio::steady_timer& timer) {
  asio::post(strand_, [self = shared_from_this(), &timer] { timer.cancel(); });
}

void Session::add_sender() {
  std::lock_guard lock(mutex_);
  ++senders_;
}

void Session::drop_sender() {
  bool wake_writer = false;
  bool wake_reader = false;
  bool concluded = false;
  {
    std::lock_guard lock(mutex_);
    --senders_;
    if (senders_ == 0) {
      wake_writer = std::exchange(writer_parked_, false);
      // A direct session has nothing left to write: it is over here.
      if (direct_) concluded = !std::exchange(done_, true);
    }
    wake_reader = std::exchange(reader_parked_, false);
  }
  if (wake_writer) wake(waits_->writer_wake);
  if (wake_reader) wake(waits_->room_wake);
  if (concluded) {
    leave();
    transport_->concluded(admitted());
  }
}

bool Session::room() const {
  return done_ || cut_ || (queued_bytes_ <= shared_->limits.reply_backlog && senders_ <= shared_->limits.calls_in_flight);
}

asio::awaitable<void> Session::wait_for_room() {
  bool told = false;
  for (;;) {
    std::size_t waiting = 0;
    {
      std::lock_guard lock(mutex_);
      if (room()) co_return;
      reader_parked_ = true;
      if (!told && queued_bytes_ > shared_->limits.reply_backlog) waiting = queued_bytes_;
    }
    if (waiting > 0) {
      told = true;
      log::debug(kSessionLogTarget, "reading from {} paused: {} bytes of output wait for it", client_name(), waiting);
    }
    boost::system::error_code ec;
    co_await waits_->room_wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

asio::awaitable<void> Session::write_loop() {
  for (;;) {
    std::string line;
    {
      std::unique_lock lock(mutex_);
      if (cut_) break;
      if (lines_.empty()) {
        if (closing_ && !goodbye_sent_ && transport_->says_goodbye()) {
          goodbye_sent_ = true;
          std::uint16_t code = goodbye_code_;
          std::string reason = goodbye_reason_;
          lock.unlock();
          co_await transport_->goodbye(code, std::move(reason), admitted());
          continue;
        }
        if (senders_ == 0) break;
        writer_parked_ = true;
        lock.unlock();
        boost::system::error_code ec;
        co_await waits_->writer_wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      line = std::move(lines_.front());
      lines_.pop_front();
      writing_ = true;
    }
    bool ok = co_await transport_->write(line);
    bool wake_reader = false;
    {
      std::lock_guard lock(mutex_);
      writing_ = false;
      queued_bytes_ -= line.size();
      ++written_;
      if (reader_parked_ && room()) wake_reader = std::exchange(reader_parked_, false);
      if (written_ >= flush_target_) waits_->flushed.cancel();
    }
    if (wake_reader) waits_->room_wake.cancel();
    if (!ok) break;
  }
  {
    std::lock_guard lock(mutex_);
    done_ = true;
    lines_.clear();
    lines_.shrink_to_fit();
    queued_bytes_ = 0;
  }
  waits_->flushed.cancel();
  waits_->finished.cancel();
  waits_->room_wake.cancel();
}

asio::awaitable<void> Session::flush(std::chrono::milliseconds limit) {
  {
    std::lock_guard lock(mutex_);
    flush_target_ = enqueued_;
    // A direct session writes every line as it is queued.
    if (done_ || written_ >= flush_target_ || !waits_) co_return;
  }
  waits_->flushed.expires_after(limit);
  boost::system::error_code ec;
  co_await waits_->flushed.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  waits_->flushed.expires_at(kNever);
}

asio::awaitable<void> Session::finish() {
  waits_->hello.cancel();
  // The intake no longer reaches this session, which a running call may
  // hold for a while yet.
  if (entry_) entry_->on_close_for_room(nullptr);
  entry_.reset();
  if (subscription_) shared_->unsubscribe(*subscription_);
  subscription_.reset();
  drop_sender();
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (done_) break;
    }
    boost::system::error_code ec;
    co_await waits_->finished.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // A client that let much output pile up leaves freed memory behind in the
  // allocator; hand it back to the system.
  std::size_t peak = 0;
  {
    std::lock_guard lock(mutex_);
    peak = peak_bytes_;
  }
  if (peak > shared_->limits.reply_backlog / 4) ::malloc_trim(0);
  leave();
}

}  // namespace orvix::serve
