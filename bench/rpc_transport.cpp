// Ping round trips over each engine transport (stdio pipe, Unix socket, HTTP
// POST, WebSocket), with 1 and 16 clients, next to the same traffic against a
// minimal echo peer on the same transport: the echo figure is what the
// transport alone costs, the ratio is what the engine adds on top.
//
// Usage: bench_rpc_transport [--seconds S] [--rounds N] [--only stdio|unix|http|ws] [--engine PATH]
// The echo peers are this program started again with --echo-peer KIND.
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "json_line.hpp"
#include "process.hpp"
#include "stdio.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using local_stream = asio::local::stream_protocol;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using orvix::process::Child;
using orvix::process::Command;
using orvix::process::Stream;

std::string ping_request(long long id) {
  return fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"ping"}})", id);
}

// ---------------------------------------------------------------- echo peers

// The engine's own stdio path without the call: its line reader on the same
// pipe and its held replies (the same reads and writes, and the same flusher
// thread), each line answered with itself.
void echo_stdio() {
  orvix::process::LineReader input(STDIN_FILENO, "standard input");
  orvix::stdio::HeldReplies held;
  while (auto line = input.read_line()) {
    held.add_line(*line);
    if (held.due(input.has_line())) held.flush();
  }
  held.flush();
}

void announce(const std::string& line) {
  std::string text = line + "\n";
  (void)!::write(1, text.data(), text.size());
}

// The socket peers: one thread per connection, sleeping in a blocking recv
// and answering with one send, with no event loop, no parser beyond what
// finds a message's end and no copy beyond the socket's own: the least the
// same bytes over the same socket can cost. (A peer that polls its socket
// before it sleeps is slower here: on two shared cores the polling takes the
// core the client needs.)
//
// Serves one connection: `answer` takes the complete messages at the front
// of what was read and appends their answers; false ends the connection.
void serve_socket(int fd, const std::function<bool(std::string& in, std::string& out)>& answer) {
  std::string in, out;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    in.append(chunk, static_cast<std::size_t>(n));
    bool more = answer(in, out);
    std::size_t done = 0;
    while (done < out.size()) {
      ssize_t w = ::send(fd, out.data() + done, out.size() - done, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        more = false;
        break;
      }
      done += static_cast<std::size_t>(w);
    }
    out.clear();
    if (!more) break;
  }
  ::close(fd);
}

bool answer_lines(std::string& in, std::string& out) {
  auto end = in.rfind('\n');
  if (end == std::string::npos) return true;
  out.append(in, 0, end + 1);
  in.erase(0, end + 1);
  return true;
}

// POST requests with a Content-Length, answered 200 with the same body.
bool answer_posts(std::string& in, std::string& out) {
  for (;;) {
    auto head_end = in.find("\r\n\r\n");
    if (head_end == std::string::npos) return true;
    std::size_t length = 0;
    for (std::size_t at = in.find("\r\n"); at < head_end; at = in.find("\r\n", at + 2)) {
      constexpr std::string_view kLength = "content-length:";
      std::string_view header(in.data() + at + 2, std::min(kLength.size(), head_end - at - 2));
      if (header.size() == kLength.size() &&
          std::equal(header.begin(), header.end(), kLength.begin(),
                     [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; }))
        length = std::strtoull(in.data() + at + 2 + kLength.size(), nullptr, 10);
    }
    const std::size_t body = head_end + 4;
    if (in.size() < body + length) return true;
    fmt::format_to(std::back_inserter(out),
                   "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n", length);
    out.append(in, body, length);
    in.erase(0, body + length);
  }
}

// Masked client frames, each answered by one unmasked final frame of the same
// opcode and payload; a close frame ends the connection.
bool answer_frames(std::string& in, std::string& out) {
  for (;;) {
    if (in.size() < 2) return true;
    const auto* b = reinterpret_cast<const unsigned char*>(in.data());
    const unsigned opcode = b[0] & 0x0f;
    const bool masked = (b[1] & 0x80) != 0;
    std::size_t length = b[1] & 0x7f, at = 2;
    if (length == 126 || length == 127) {
      const std::size_t bytes = length == 126 ? 2 : 8;
      if (in.size() < at + bytes) return true;
      length = 0;
      for (std::size_t i = 0; i < bytes; ++i) length = (length << 8) | b[at + i];
      at += bytes;
    }
    const std::size_t mask_at = at;
    if (masked) at += 4;
    if (in.size() < at + length) return true;
    if (opcode == 0x8) return false;
    out.push_back(static_cast<char>(0x80 | opcode));
    if (length < 126) {
      out.push_back(static_cast<char>(length));
    } else if (length <= 0xffff) {
      out.push_back(static_cast<char>(126));
      out.push_back(static_cast<char>(length >> 8));
      out.push_back(static_cast<char>(length & 0xff));
    } else {
      out.push_back(static_cast<char>(127));
      for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((length >> shift) & 0xff));
    }
    const std::size_t payload = out.size();
    out.append(in, at, length);
    if (masked)
      for (std::size_t i = 0; i < length; ++i) out[payload + i] = static_cast<char>(out[payload + i] ^ in[mask_at + i % 4]);
    in.erase(0, at + length);
  }
}

void echo_unix(const std::string& path) {
  asio::io_context ctx;
  ::unlink(path.c_str());
  local_stream::acceptor acceptor(ctx, local_stream::endpoint(path));
  announce("ready");
  for (;;) {
    local_stream::socket socket(ctx);
    acceptor.accept(socket);
    std::thread(serve_socket, socket.release(), answer_lines).detach();
  }
}

// Accepts loopback TCP connections on a free port (announced as "ready PORT")
// and serves each on its own thread.
void accept_tcp(const std::function<void(tcp::socket)>& serve) {
  asio::io_context ctx;
  tcp::acceptor acceptor(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  announce(fmt::format("ready {}", acceptor.local_endpoint().port()));
  for (;;) {
    tcp::socket socket(ctx);
    acceptor.accept(socket);
    socket.set_option(tcp::no_delay(true));
    std::thread(serve, std::move(socket)).detach();
  }
}

void echo_http_conn(tcp::socket s) { serve_socket(s.release(), answer_posts); }

// The upgrade is Beast's (its accept key needs SHA-1); the frames are bare.
void echo_ws_conn(tcp::socket s) {
  beast::error_code ec;
  websocket::stream<tcp::socket> ws(std::move(s));
  ws.accept(ec);
  if (ec) return;
  serve_socket(ws.next_layer().release(), answer_frames);
}

int run_echo_peer(const std::vector<std::string>& args) {
  try {
    const std::string& kind = args.at(0);
    if (kind == "stdio") {
      echo_stdio();
    } else if (kind == "unix") {
      echo_unix(args.at(1));
    } else if (kind == "http") {
      accept_tcp(echo_http_conn);
    } else if (kind == "ws") {
      accept_tcp(echo_ws_conn);
    } else {
      throw std::runtime_error("unknown echo peer " + kind);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "echo peer: %s\n", e.what());
    return 1;
  }
  return 0;
}

// ---------------------------------------------------------------- peer processes

// The last few kilobytes a child wrote on standard error, drained by a thread
// so that a chatty child never blocks on a full pipe.
class StderrTail {
 public:
  explicit StderrTail(int fd) : thread_([this, fd] { drain(fd); }) {}
  StderrTail(const StderrTail&) = delete;
  StderrTail& operator=(const StderrTail&) = delete;
  ~StderrTail() {
    if (thread_.joinable()) thread_.join();
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  std::string text() {
    std::lock_guard lock(mutex_);
    return tail_;
  }

 private:
  void drain(int fd) {
    char chunk[4096];
    for (;;) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      std::lock_guard lock(mutex_);
      tail_.append(chunk, static_cast<std::size_t>(n));
      if (tail_.size() > 8192) tail_.erase(0, tail_.size() - 4096);
    }
  }
  std::mutex mutex_;
  std::string tail_;
  std::thread thread_;
};

// A running peer (engine or echo) with its standard streams; stopped with
// SIGTERM (then SIGKILL after a few seconds) when it goes away.
class Peer {
 public:
  explicit Peer(const Command& command)
      : child_(Child::spawn(command)), tail_(std::make_unique<StderrTail>(child_.stderr_fd())) {}
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  ~Peer() {
    child_.close_stdin();
    child_.kill(SIGTERM);
    auto give_up = Clock::now() + std::chrono::seconds(5);
    while (!child_.try_wait() && Clock::now() < give_up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    child_.kill(SIGKILL);
    child_.wait();
    tail_->join();
  }

  Child& child() { return child_; }

  // The next line on the child's standard output, or none when it closed it
  // or the deadline passed.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
      if (auto nl = out_.find('\n'); nl != std::string::npos) {
        std::string line = out_.substr(0, nl);
        out_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{child_.stdout_fd(), POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return std::nullopt;
      char chunk[65536];
      ssize_t n = ::read(child_.stdout_fd(), chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      out_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Buffered output not yet taken as a line (the stdio measurement reads on).
  std::string& pending() { return out_; }

  // The last stderr line holding `needle`, as ": LINE", or empty.
  std::string stderr_line_with(std::string_view needle) {
    std::string err = tail_->text();
    auto at = err.rfind(needle);
    if (at == std::string::npos) return {};
    auto end = err.find('\n', at);
    return ": " + err.substr(at, end == std::string::npos ? std::string::npos : end - at);
  }

  // Why the child is of no use: its exit status and last stderr line.
  std::string failure() {
    auto give_up = Clock::now() + std::chrono::seconds(2);
    bool exited = false;
    while (!(exited = child_.try_wait()) && Clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (exited) tail_->join();  // all of its stderr is in
    std::string what = exited ? "exited" : "did not answer";
    std::string err = tail_->text();
    while (!err.empty() && (err.back() == '\n' || err.back() == '\r')) err.pop_back();
    if (auto nl = err.rfind('\n'); nl != std::string::npos) err.erase(0, nl + 1);
    if (err.size() > 160) err = err.substr(0, 160) + "...";
    return err.empty() ? what : what + ": " + err;
  }

 private:
  Child child_;
  std::unique_ptr<StderrTail> tail_;
  std::string out_;
};

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "orvix-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// ---------------------------------------------------------------- measurement

// Each case is measured in `rounds` rounds, the engine's and the echo's
// alternating (engine, echo, engine, echo ...), each round on new connections
// and new client threads after its own warm-up; the figures are taken over
// all rounds' round trips together. On two shared cores the kernel may keep
// a client thread waiting behind a busy server thread for a whole second;
// alternating rounds spread such a spell over both sides' figures instead
// of leaving it in one side's only measurement.
struct Timing {
  std::chrono::milliseconds warmup{100};
  std::chrono::milliseconds measure{1000};  // over all rounds
  int rounds = 5;
  std::chrono::milliseconds per_round() const { return measure / rounds; }
};

struct Stats {
  double p50_us = 0, p99_us = 0, per_second = 0;
};

// The round trips of one side of a case, gathered over its rounds.
struct Samples {
  std::vector<double> latencies_us;
  double seconds = 0;
  void add(std::vector<double>&& round, std::chrono::milliseconds measured) {
    latencies_us.insert(latencies_us.end(), round.begin(), round.end());
    seconds += std::chrono::duration<double>(measured).count();
  }
};

// A figure or the reason there is none.
struct Outcome {
  std::optional<Stats> stats;
  std::string note;
};

Stats summarize(std::vector<double>& latencies_us, double seconds) {
  if (latencies_us.empty()) throw std::runtime_error("no round trip finished in the measured time");
  auto at = [&](double q) {
    auto k = static_cast<std::size_t>(q * static_cast<double>(latencies_us.size() - 1));
    std::nth_element(latencies_us.begin(), latencies_us.begin() + static_cast<long>(k), latencies_us.end());
    return latencies_us[k];
  };
  Stats s;
  s.p50_us = at(0.50);
  s.p99_us = at(0.99);
  s.per_second = static_cast<double>(latencies_us.size()) / seconds;
  return s;
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

long long reply_id(std::string_view line) {
  auto at = line.find("\"id\":");
  if (at == std::string_view::npos) return -1;
  return std::strtoll(line.data() + at + 5, nullptr, 10);
}

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error(fmt::format("write: {}", std::strerror(errno)));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// One pipe carries every client's requests: `clients` requests are in flight
// at any time, each answered one is replaced by a new one (a closed loop per
// client, as if that many callers shared the pipe).
std::vector<double> measure_pipe(Peer& peer, int clients, bool engine, const Timing& timing) {
  const int wfd = peer.child().stdin_fd(), rfd = peer.child().stdout_fd();
  std::unordered_map<long long, Clock::time_point> sent;
  long long next_id = 1;
  auto send = [&] {
    sent[next_id] = Clock::now();
    write_all(wfd, ping_request(next_id++) + "\n");
  };
  const auto start = Clock::now(), from = start + timing.warmup, until = from + timing.per_round();
  for (int i = 0; i < clients; ++i) send();
  std::vector<double> latencies;
  std::string& buf = peer.pending();
  char chunk[65536];
  while (!sent.empty()) {
    std::size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos) {
      std::string_view line(buf.data(), nl);
      auto now = Clock::now();
      auto id = reply_id(line);
      auto it = sent.find(id);
      if (it == sent.end()) {
        if (!line.empty() && line.front() == '{' && id < 0) {  // not a reply (an event): skip it
          buf.erase(0, nl + 1);
          continue;
        }
        throw std::runtime_error(fmt::format("unexpected reply {}", line.substr(0, 160)));
      }
      if (engine && line.find("\"result\"") == std::string_view::npos)
        throw std::runtime_error(fmt::format("ping failed: {}", line.substr(0, 160)));
      if (now >= from && now < until) latencies.push_back(micros(now - it->second));
      sent.erase(it);
      buf.erase(0, nl + 1);
      if (now < until) send();
    }
    if (sent.empty()) break;
    pollfd p{rfd, POLLIN, 0};
    int r = ::poll(&p, 1, 30'000);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) throw std::runtime_error("no reply within 30 s");
    ssize_t n = ::read(rfd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("peer closed its output");
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  return latencies;
}

// One client's connection: sends one request and waits for its reply.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual std::string call(const std::string& request) = 0;
};

class UnixConn : public Conn {
 public:
  explicit UnixConn(const std::string& path) : socket_(ctx_) { socket_.connect(local_stream::endpoint(path)); }
  std::string call(const std::string& request) override {
    asio::write(socket_, asio::buffer(request + "\n"));
    std::size_t n = asio::read_until(socket_, asio::dynamic_buffer(buf_), '\n');
    std::string line = buf_.substr(0, n - 1);
    buf_.erase(0, n);
    return line;
  }

 private:
  asio::io_context ctx_;
  local_stream::socket socket_;
  std::string buf_;
};

tcp::socket connect_tcp(asio::io_context& ctx, unsigned short port) {
  tcp::socket socket(ctx);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  socket.set_option(tcp::no_delay(true));
  return socket;
}

// POST /rpc on a kept-alive connection (opened again when the peer closes it).
class HttpConn : public Conn {
 public:
  HttpConn(unsigned short port, const std::string& token) : port_(port), socket_(connect_tcp(ctx_, port)) {
    req_.method(http::verb::post);
    req_.target("/rpc");
    req_.version(11);
    req_.set(http::field::host, fmt::format("127.0.0.1:{}", port));
    req_.set(http::field::authorization, "Bearer " + token);
    req_.set(http::field::content_type, "application/json");
    req_.keep_alive(true);
  }
  std::string call(const std::string& request) override {
    if (!socket_.is_open()) socket_ = connect_tcp(ctx_, port_);
    req_.body() = request;
    req_.prepare_payload();
    http::write(socket_, req_);
    http::response<http::string_body> res;
    http::read(socket_, buffer_, res);
    if (!res.keep_alive()) {
      socket_.close();
      buffer_.clear();
    }
    if (res.result() != http::status::ok)
      throw std::runtime_error(fmt::format("HTTP {}: {}", res.result_int(), res.body().substr(0, 160)));
    return std::move(res.body());
  }

 private:
  asio::io_context ctx_;
  unsigned short port_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> req_;
};

class WsConn : public Conn {
 public:
  explicit WsConn(unsigned short port) : ws_(connect_tcp(ctx_, port)) {
    ws_.handshake(fmt::format("127.0.0.1:{}", port), "/ws");
    ws_.text(true);
  }
  std::string call(const std::string& request) override {
    ws_.write(asio::buffer(request));
    buffer_.consume(buffer_.size());
    ws_.read(buffer_);
    return beast::buffers_to_string(buffer_.data());
  }

 private:
  asio::io_context ctx_;
  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buffer_;
};

using ConnFactory = std::function<std::unique_ptr<Conn>()>;

// `clients` threads, each on its own connection, each in a closed loop of
// ping round trips. `hello` is sent first on every connection when given.
std::vector<double> measure_conns(const ConnFactory& connect, int clients, bool engine,
                                  const std::optional<std::string>& hello, const Timing& timing) {
  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < clients; ++i) {
    conns.push_back(connect());
    if (hello) {
      std::string reply = conns.back()->call(*hello);
      if (engine && reply.find("\"result\"") == std::string::npos)
        throw std::runtime_error(fmt::format("hello refused: {}", reply.substr(0, 160)));
    }
    std::string reply = conns.back()->call(ping_request(0));  // one untimed call to settle the connection
    if (engine && reply.find("\"result\"") == std::string::npos)
      throw std::runtime_error(fmt::format("ping failed: {}", reply.substr(0, 160)));
  }
  const auto start = Clock::now(), from = start + timing.warmup, until = from + timing.per_round();
  std::vector<std::vector<double>> per_client(static_cast<std::size_t>(clients));
  std::vector<std::string> errors(static_cast<std::size_t>(clients));
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      auto& out = per_client[static_cast<std::size_t>(i)];
      try {
        for (long long id = 1;; ++id) {
          auto t0 = Clock::now();
          std::string reply = conns[static_cast<std::size_t>(i)]->call(ping_request(id));
          auto t1 = Clock::now();
          if (reply_id(reply) != id) throw std::runtime_error(fmt::format("unexpected reply {}", reply.substr(0, 160)));
          if (t1 >= from && t1 < until) out.push_back(micros(t1 - t0));
          if (t1 >= until) break;
        }
      } catch (const std::exception& e) {
        errors[static_cast<std::size_t>(i)] = e.what();
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& e : errors)
    if (!e.empty()) throw std::runtime_error(e);
  std::vector<double> all;
  for (auto& v : per_client) all.insert(all.end(), v.begin(), v.end());
  return all;
}

// ---------------------------------------------------------------- transports

constexpr int kClientCounts[] = {1, 16};

struct Row {
  std::string transport;
  int clients = 0;
  Outcome engine, echo;
};

// Measures a case's two sides in alternating rounds. A side that is down
// (`engine_down`, `echo_down`) or fails in a round is not measured; the other
// side goes on.
void measure_case(Row& row, const Timing& timing, const std::string& engine_down, const std::string& echo_down,
                  const std::function<std::vector<double>()>& engine_round,
                  const std::function<std::vector<double>()>& echo_round) {
  Samples engine, echo;
  std::string engine_note = engine_down, echo_note = echo_down;
  auto run = [&](const std::function<std::vector<double>()>& round, Samples& into, std::string& note) {
    if (!note.empty()) return;
    try {
      into.add(round(), timing.per_round());
    } catch (const std::exception& e) {
      note = e.what();
    }
  };
  for (int r = 0; r < timing.rounds; ++r) {
    run(engine_round, engine, engine_note);
    run(echo_round, echo, echo_note);
  }
  auto outcome = [](Samples& s, const std::string& note) {
    if (!note.empty()) return Outcome{std::nullopt, note};
    try {
      return Outcome{summarize(s.latencies_us, s.seconds), {}};
    } catch (const std::exception& e) {
      return Outcome{std::nullopt, e.what()};
    }
  };
  row.engine = outcome(engine, engine_note);
  row.echo = outcome(echo, echo_note);
}

struct Context {
  std::string engine_bin, self_bin;
  TempDir tmp;
  Timing timing;
  std::string only;  // one transport's rows alone ("stdio", "unix", "http", "ws"), for profiling
};

Command engine_command(const Context& ctx, const fs::path& data_dir) {
  Command cmd(ctx.engine_bin);
  cmd.set_env("ORVIX_DATA_DIR", data_dir.string());
  cmd.set_env("ORVIX_ENGINE_WATCH", "off");
  cmd.stdin_mode = Stream::pipe;
  return cmd;
}

Command echo_command(const Context& ctx, std::vector<std::string> args) {
  Command cmd(ctx.self_bin);
  cmd.arg("--echo-peer");
  for (auto& a : args) cmd.arg(std::move(a));
  cmd.stdin_mode = Stream::pipe;
  return cmd;
}

// An echo peer that announces "ready [PORT]" on standard output.
std::unique_ptr<Peer> start_echo(const Context& ctx, std::vector<std::string> args, unsigned short* port) {
  auto peer = std::make_unique<Peer>(echo_command(ctx, std::move(args)));
  auto line = peer->read_line(std::chrono::seconds(10));
  if (!line || line->rfind("ready", 0) != 0) throw std::runtime_error("echo peer did not start: " + peer->failure());
  if (port && line->size() > 6) *port = static_cast<unsigned short>(std::stoul(line->substr(6)));
  return peer;
}

void stdio_rows(const Context& ctx, std::vector<Row>& rows) {
  std::unique_ptr<Peer> engine;
  std::string engine_down;
  try {
    fs::create_directories(ctx.tmp.path() / "stdio");
    engine = std::make_unique<Peer>(engine_command(ctx, ctx.tmp.path() / "stdio"));
    write_all(engine->child().stdin_fd(), ping_request(0) + "\n");  // waits out the start-up
    auto first = engine->read_line(std::chrono::seconds(60));
    if (!first || first->find("\"result\"") == std::string::npos)
      throw std::runtime_error(first ? "ping failed: " + first->substr(0, 160) : engine->failure());
  } catch (const std::exception& e) {
    engine_down = e.what();
  }
  std::unique_ptr<Peer> echo;
  std::string echo_down;
  try {
    echo = std::make_unique<Peer>(echo_command(ctx, {"stdio"}));
  } catch (const std::exception& e) {
    echo_down = e.what();
  }
  for (int clients : kClientCounts) {
    Row row{"stdio pipe", clients, {}, {}};
    measure_case(
        row, ctx.timing, engine_down, echo_down, [&] { return measure_pipe(*engine, clients, true, ctx.timing); },
        [&] { return measure_pipe(*echo, clients, false, ctx.timing); });
    rows.push_back(std::move(row));
  }
}

// The engine in serve mode with a loopback HTTP listener on a free port.
struct ServeEngine {
  std::unique_ptr<Peer> peer;
  std::string socket_path, token;
  std::optional<unsigned short> http_port;
  std::string down;  // why serve mode is unavailable
  std::string http_down;
};

ServeEngine start_serve(const Context& ctx) {
  ServeEngine s;
  try {
    auto data = ctx.tmp.path() / "serve";
    fs::create_directories(data);
    auto cmd = engine_command(ctx, data);
    cmd.arg("serve").arg("--http").arg("127.0.0.1:0").arg("--idle-exit").arg("0");
    s.peer = std::make_unique<Peer>(cmd);
    auto line = s.peer->read_line(std::chrono::seconds(60));
    if (!line) throw std::runtime_error("no ready line: " + s.peer->failure());
    auto ready = nlohmann::json::parse(*line, nullptr, false);
    if (!ready.is_object() || ready.value("event", "") != "ready")
      throw std::runtime_error("no ready line: " + line->substr(0, 160));
    s.socket_path = ready.at("endpoint").get<std::string>();
    std::ifstream clients_file(data / "clients.json");
    auto clients = nlohmann::json::parse(clients_file, nullptr, false);
    if (clients.is_object() && clients.contains("clients"))
      for (const auto& c : clients["clients"])
        if (c.is_object() && c.value("name", "") == "desktop") s.token = c.value("token", "");
    if (s.token.empty()) throw std::runtime_error("no desktop token in clients.json");
    std::ifstream engine_file(data / "engine.json");
    auto engine_json = nlohmann::json::parse(engine_file, nullptr, false);
    std::string base = engine_json.is_object() ? engine_json.value("http", "") : "";
    if (auto colon = base.rfind(':'); !base.empty() && colon != std::string::npos)
      s.http_port = static_cast<unsigned short>(std::stoul(base.substr(colon + 1)));
    else
      s.http_down = "engine.json names no HTTP listener" + s.peer->stderr_line_with("http disabled:");
  } catch (const std::exception& e) {
    s.down = std::string("serve mode: ") + e.what();
  }
  return s;
}

void socket_rows(const Context& ctx, std::vector<Row>& rows) {
  if (ctx.only == "stdio") return;
  ServeEngine engine = start_serve(ctx);
  const std::string hello =
      nlohmann::json{{"jsonrpc", "2.0"}, {"id", "bench-hello"}, {"method", "engine.hello"},
                     {"params", {{"token", engine.token}, {"client", "bench"}}}}
          .dump();

  struct Transport {
    std::string name;
    std::vector<std::string> echo_args;
    std::function<ConnFactory(unsigned short echo_port, bool engine)> factory;
    bool sends_hello;
    bool needs_http;
  };
  const std::string echo_sock = (ctx.tmp.path() / "echo.sock").string();
  std::vector<Transport> transports = {
      {"unix socket", {"unix", echo_sock},
       [&](unsigned short, bool is_engine) -> ConnFactory {
         auto path = is_engine ? engine.socket_path : echo_sock;
         return [path] { return std::make_unique<UnixConn>(path); };
       },
       true, false},
      {"http post", {"http"},
       [&](unsigned short port, bool is_engine) -> ConnFactory {
         auto p = is_engine ? *engine.http_port : port;
         auto token = engine.token;
         return [p, token] { return std::make_unique<HttpConn>(p, token); };
       },
       false, true},
      {"websocket", {"ws"},
       [&](unsigned short port, bool is_engine) -> ConnFactory {
         auto p = is_engine ? *engine.http_port : port;
         return [p] { return std::make_unique<WsConn>(p); };
       },
       true, true},
  };
  for (auto& t : transports) {
    if (!ctx.only.empty() && ctx.only != t.echo_args.front()) continue;
    std::unique_ptr<Peer> echo;
    unsigned short echo_port = 0;
    std::string echo_down;
    try {
      echo = start_echo(ctx, t.echo_args, &echo_port);
    } catch (const std::exception& e) {
      echo_down = e.what();
    }
    std::string engine_down = !engine.down.empty()                       ? engine.down
                              : t.needs_http && !engine.http_down.empty() ? engine.http_down
                                                                          : "";
    for (int clients : kClientCounts) {
      Row row{t.name, clients, {}, {}};
      const auto first_message = t.sends_hello ? std::optional<std::string>(hello) : std::nullopt;
      measure_case(
          row, ctx.timing, engine_down, echo_down,
          [&] { return measure_conns(t.factory(0, true), clients, true, first_message, ctx.timing); },
          [&] { return measure_conns(t.factory(echo_port, false), clients, false, first_message, ctx.timing); });
      rows.push_back(std::move(row));
    }
  }
}

// ---------------------------------------------------------------- table

std::string load_average() {
  std::ifstream f("/proc/loadavg");
  std::string one, five, fifteen;
  if (!(f >> one >> five >> fifteen)) return "unknown";
  return fmt::format("{} {} {}", one, five, fifteen);
}

void print_table(const std::vector<Row>& rows, const Timing& timing, const std::string& load_before) {
  fmt::print("\nPing round trips: engine vs. an echo peer on the same transport\n");
  fmt::print(
      "({} rounds per case, engine and echo alternating, each {} ms warm-up + {} ms measured; {} cores; load "
      "average before {}, after {})\n",
      timing.rounds, timing.warmup.count(), timing.per_round().count(), std::thread::hardware_concurrency(),
      load_before, load_average());
  fmt::print("cost x = engine / echo for latency, echo / engine for throughput (1.0: no cost over the transport)\n\n");
  fmt::print("{:<12} {:>7}  {:<12} {:>12} {:>12} {:>8}\n", "transport", "clients", "figure", "engine", "echo",
             "cost x");
  fmt::print("{}\n", std::string(68, '-'));
  for (const auto& row : rows) {
    if (!row.engine.stats || !row.echo.stats) {
      fmt::print("{:<12} {:>7}  ", row.transport, row.clients);
      std::string note;
      if (!row.engine.stats) note += "engine not measured: " + row.engine.note;
      if (!row.echo.stats) note += std::string(note.empty() ? "" : "; ") + "echo not measured: " + row.echo.note;
      fmt::print("{}\n", note);
    }
    if (!row.engine.stats && !row.echo.stats) continue;
    auto cell = [](const std::optional<Stats>& s, double Stats::*field) {
      return s ? fmt::format("{:.1f}", (*s).*field) : std::string("-");
    };
    auto ratio = [&](double Stats::*field, bool inverse) {
      if (!row.engine.stats || !row.echo.stats) return std::string("-");
      double e = (*row.engine.stats).*field, o = (*row.echo.stats).*field;
      double r = inverse ? o / e : e / o;
      return fmt::format("{:.2f}", r);
    };
    struct Figure {
      const char* name;
      double Stats::*field;
      bool inverse;
    };
    const Figure figures[] = {{"p50 us", &Stats::p50_us, false},
                              {"p99 us", &Stats::p99_us, false},
                              {"calls/s", &Stats::per_second, true}};
    bool first = !!(row.engine.stats && row.echo.stats);
    for (const auto& f : figures) {
      fmt::print("{:<12} {:>7}  {:<12} {:>12} {:>12} {:>8}\n", first ? row.transport : "",
                 first ? std::to_string(row.clients) : "", f.name, cell(row.engine.stats, f.field),
                 cell(row.echo.stats, f.field), ratio(f.field, f.inverse));
      first = false;
    }
  }
  std::fflush(stdout);
}

// Each cost ratio with its goal (at most 3), named by transport, clients and
// figure ("unix16P99"); a case that was not measured counts as missed.
void print_last_line(const std::vector<Row>& rows) {
  std::vector<orvix::bench::Goal> goals;
  bool measured = true;
  for (const auto& row : rows) {
    const std::string name = row.transport.substr(0, row.transport.find(' ')) + std::to_string(row.clients);
    if (!row.engine.stats || !row.echo.stats) {
      measured = false;
      continue;
    }
    const Stats &e = *row.engine.stats, &o = *row.echo.stats;
    goals.push_back(orvix::bench::at_most(name + "P50", e.p50_us / o.p50_us, 3.0));
    goals.push_back(orvix::bench::at_most(name + "P99", e.p99_us / o.p99_us, 3.0));
    goals.push_back(orvix::bench::at_most(name + "Calls", o.per_second / e.per_second, 3.0));
  }
  bool met = measured;
  for (const auto& g : goals) met = met && g.met();
  orvix::bench::print_json_line("rpc_transport", goals, {{"met", met}});
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--echo-peer") return run_echo_peer({args.begin() + 1, args.end()});
  orvix::process::ignore_sigpipe();
  try {
    Context ctx{ORVIX_ENGINE_BIN, fs::read_symlink("/proc/self/exe").string(), {}, {}};
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (args[i] == "--seconds" && i + 1 < args.size()) {
        double s = std::stod(args[++i]);
        if (!(s > 0 && s <= 60)) throw std::runtime_error("--seconds wants a number from 0 to 60");
        ctx.timing.measure = std::chrono::milliseconds(static_cast<long>(s * 1000));
      } else if (args[i] == "--rounds" && i + 1 < args.size()) {
        int n = std::stoi(args[++i]);
        if (n < 1 || n > 50) throw std::runtime_error("--rounds wants a number from 1 to 50");
        ctx.timing.rounds = n;
      } else if (args[i] == "--only" && i + 1 < args.size()) {
        ctx.only = args[++i];
        if (ctx.only != "stdio" && ctx.only != "unix" && ctx.only != "http" && ctx.only != "ws")
          throw std::runtime_error("--only wants stdio, unix, http or ws");
      } else if (args[i] == "--engine" && i + 1 < args.size()) {
        ctx.engine_bin = args[++i];
      } else {
        throw std::runtime_error("usage: bench_rpc_transport [--seconds S] [--rounds N] [--only stdio|unix|http|ws] [--engine PATH]");
      }
    }
    const std::string load_before = load_average();
    std::vector<Row> rows;
    if (ctx.only.empty() || ctx.only == "stdio") stdio_rows(ctx, rows);
    socket_rows(ctx, rows);
    print_table(rows, ctx.timing, load_before);
    print_last_line(rows);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_rpc_transport: %s\n", e.what());
    return 1;
  }
  return 0;
}
