// Load on a running `serve` engine: many socket clients at once, each admitted
// by "engine.hello" with a desktop (full) or read-scope token, sending its
// requests one after another and checking that every reply arrives and
// carries the id it was sent with. Shared by bench/serve_load.cpp (figures)
// and tests/serve_load_test.cpp (the same traffic, small, as a check).
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "rpc/lanes.hpp"
#include "timing.hpp"

namespace orvix::load {

using Clock = std::chrono::steady_clock;

struct Plan {
  std::string socket_path;
  std::string desktop_token;
  std::string read_token;
  int desktop_clients = 4;
  int read_clients = 4;
  // Requests per client; each waits for the reply to the one before.
  int requests = 100;
  // Only pings (from desktop clients): the transport's own cost.
  bool ping_only = false;
  // The collection each desktop client renames as its write, by client
  // index; made by `make_collections`.
  std::vector<std::string> collections;
};

struct Figures {
  std::uint64_t sent = 0;
  std::uint64_t answered = 0;
  std::uint64_t mismatched = 0;  // a reply whose id is not the one sent
  std::uint64_t errors = 0;      // an error reply (the mix sends none that should fail)
  std::vector<std::string> samples;  // the first few faulty replies
  double seconds = 0;
  std::vector<double> latencies_ms;
  // The calls the server runs on its read lane, and when each was sent.
  std::vector<double> read_latencies_ms;
  std::vector<Clock::time_point> read_sent;

  double per_second() const { return seconds > 0 ? static_cast<double>(answered) / seconds : 0; }
  double percentile(double p) const { return bench::percentile(latencies_ms, p); }
  double read_percentile(double p) const { return bench::percentile(read_latencies_ms, p); }
};

// One line connection to the socket; blocking, with a time-out per reply.
class LineClient {
 public:
  explicit LineClient(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~LineClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  LineClient(const LineClient&) = delete;
  LineClient& operator=(const LineClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool send_line(const std::string& line) {
    std::string text = line + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  // The next line, none on end of input or after `limit` without one.
  std::optional<std::string> read_line(std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    for (;;) {
      auto nl = pending_.find('\n');
      if (nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Sends one request and reads lines until its reply (events are skipped).
  std::optional<nlohmann::json> call(const nlohmann::json& request, std::chrono::milliseconds limit) {
    if (!send_line(request.dump())) return std::nullopt;
    for (;;) {
      auto line = read_line(limit);
      if (!line) return std::nullopt;
      auto reply = nlohmann::json::parse(*line, nullptr, false);
      if (reply.is_object() && reply.contains("method") && !reply.contains("id")) continue;
      return reply;
    }
  }

 private:
  int fd_;
  std::string pending_;
};

inline nlohmann::json request(const std::string& id, const std::string& method, nlohmann::json params = nullptr) {
  nlohmann::json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) message["params"] = std::move(params);
  return message;
}

// The i-th request of a client: desktop clients mix pings, reads and a
// write (a new name for the client's own collection, so that the reads cost
// the same however far the writes have got); read-scope clients send reads
// their scope allows.
inline nlohmann::json nth_request(const std::string& id, bool desktop, int i, bool ping_only,
                                  const std::string& collection) {
  if (ping_only) return request(id, "ping");
  if (desktop) {
    switch (i % 4) {
      case 0: return request(id, "ping");
      case 1: return request(id, "library.listRecent", {{"limit", 20}});
      case 2: return request(id, "tasks.queueStats");
      default: return request(id, "collections.rename", {{"id", collection}, {"name", "load " + id}});
    }
  }
  switch (i % 3) {
    case 0: return request(id, "library.listRecent", {{"limit", 20}});
    case 1: return request(id, "tasks.queueStats");
    default: return request(id, "collections.list");
  }
}

// Makes the desktop clients' collections of `plan` (one each), before the
// timed traffic; false when the engine did not make them all.
inline bool make_collections(Plan& plan) {
  LineClient client(plan.socket_path);
  auto hello = client.call(request("made-hello", "engine.hello", {{"token", plan.desktop_token}}),
                           std::chrono::seconds(60));
  if (!hello || !hello->contains("result")) return false;
  plan.collections.clear();
  for (int i = 0; i < plan.desktop_clients; ++i) {
    auto made = client.call(request("made-" + std::to_string(i), "collections.create",
                                    {{"name", "load " + std::to_string(i)}}),
                            std::chrono::seconds(60));
    if (!made || !made->contains("result")) return false;
    plan.collections.push_back((*made)["result"].value("id", ""));
  }
  return true;
}

inline Figures run(const Plan& plan) {
  Figures total;
  std::mutex mutex;
  const int clients = plan.desktop_clients + plan.read_clients;
  auto body = [&](int index) {
    bool desktop = plan.ping_only || index < plan.desktop_clients;
    const std::string collection =
        desktop && static_cast<std::size_t>(index) < plan.collections.size() ? plan.collections[index] : "";
    Figures mine;
    auto fault = [&](const std::string& text) {
      if (mine.samples.size() < 5) mine.samples.push_back(text);
    };
    LineClient client(plan.socket_path);
    const std::string token = desktop ? plan.desktop_token : plan.read_token;
    auto hello = client.connected()
                     ? client.call(request("hello-" + std::to_string(index), "engine.hello", {{"token", token}}),
                                   std::chrono::seconds(60))
                     : std::nullopt;
    if (!hello || !hello->contains("result")) {
      fault("client " + std::to_string(index) + " not admitted: " + (hello ? hello->dump() : "no reply"));
      mine.sent = static_cast<std::uint64_t>(plan.requests);
    } else {
      for (int i = 0; i < plan.requests; ++i) {
        const std::string id = std::to_string(index) + "-" + std::to_string(i);
        auto began = Clock::now();
        ++mine.sent;
        const auto message = nth_request(id, desktop, i, plan.ping_only, collection);
        auto reply = client.call(message, std::chrono::seconds(120));
        if (!reply) {
          fault(id + ": no reply");
          break;
        }
        const double took_ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
        mine.latencies_ms.push_back(took_ms);
        if (rpc::lane(message["method"].get_ref<const std::string&>(), message.value("params", nlohmann::json())) ==
            rpc::Lane::read) {
          mine.read_latencies_ms.push_back(took_ms);
          mine.read_sent.push_back(began);
        }
        ++mine.answered;
        if (!reply->is_object() || reply->value("id", nlohmann::json()) != id) {
          ++mine.mismatched;
          fault(id + ": " + reply->dump());
        } else if (reply->contains("error") && !(*reply)["error"].is_null()) {
          ++mine.errors;
          fault(id + ": " + reply->dump());
        }
      }
    }
    std::lock_guard lock(mutex);
    total.sent += mine.sent;
    total.answered += mine.answered;
    total.mismatched += mine.mismatched;
    total.errors += mine.errors;
    for (auto& s : mine.samples) {
      if (total.samples.size() < 10) total.samples.push_back(std::move(s));
    }
    total.latencies_ms.insert(total.latencies_ms.end(), mine.latencies_ms.begin(), mine.latencies_ms.end());
    total.read_latencies_ms.insert(total.read_latencies_ms.end(), mine.read_latencies_ms.begin(),
                                   mine.read_latencies_ms.end());
    total.read_sent.insert(total.read_sent.end(), mine.read_sent.begin(), mine.read_sent.end());
  };
  auto began = Clock::now();
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < clients; ++i) threads.emplace_back(body, i);
  }
  total.seconds = std::chrono::duration<double>(Clock::now() - began).count();
  return total;
}

}  // namespace orvix::load
