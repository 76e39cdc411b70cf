#include "runtime/notify.hpp"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "log.hpp"

namespace orvix::runtime::notify {
namespace {

using json = nlohmann::json;

std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// The notify lock and what it guards. A sink that throws leaves the list as
// it was at that point; the lock itself is released by its guard.
std::mutex& list_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::vector<Subscriber>& list() {
  static std::vector<Subscriber> subscribers;
  return subscribers;
}

std::atomic<std::uint64_t> next_id{0};

bool wants(const Subscriber& subscriber, std::string_view name) {
  if (!subscriber.topics) return true;
  return std::find(subscriber.topics->begin(), subscriber.topics->end(), name) != subscriber.topics->end();
}

}  // namespace

std::atomic<bool> stderr_events{true};

std::string stderr_line(std::string_view name, const json& payload) {
  // Keys in byte order: "event" before "payload".
  return "ORVIX_NOTIFY {\"event\":" + compact(json(name)) + ",\"payload\":" + compact(payload) + "}";
}

std::string notification_text(std::string_view name, const json& payload) {
  return "{\"jsonrpc\":\"2.0\",\"method\":\"event\",\"params\":{\"payload\":" + compact(payload) +
         ",\"topic\":" + compact(json(name)) + "}}";
}

void publish(std::string_view name, const json& payload) {
  try {
    if (stderr_events.load(std::memory_order_acquire)) {
      std::string line = stderr_line(name, payload) + "\n";
      std::lock_guard lock(log::stderr_mutex());
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
    }
    std::lock_guard lock(list_mutex());
    auto& subscribers = list();
    if (subscribers.empty()) return;
    deliver(subscribers, name, notification_text(name, payload));
  } catch (...) {
    // Publishing never fails its caller; a lost event is only a lost event.
  }
}

void deliver(std::vector<Subscriber>& subscribers, std::string_view name, const std::string& text) {
  std::erase_if(subscribers, [&](Subscriber& subscriber) {
    if (!wants(subscriber, name)) return false;
    bool accepted = false;
    try {
      accepted = subscriber.sink(text);
    } catch (...) {
      // A sink that fails is as gone as one that refuses.
    }
    return !accepted;
  });
}

std::uint64_t subscribe(std::optional<std::vector<std::string>> topics, Sink sink) {
  std::uint64_t id = next_id.fetch_add(1);
  std::lock_guard lock(list_mutex());
  list().push_back(Subscriber{std::move(topics), std::move(sink), id});
  return id;
}

void unsubscribe(std::uint64_t id) {
  std::lock_guard lock(list_mutex());
  std::erase_if(list(), [id](const Subscriber& subscriber) { return subscriber.id == id; });
}

std::vector<std::uint64_t> subscriber_ids() {
  std::lock_guard lock(list_mutex());
  std::vector<std::uint64_t> ids;
  for (const auto& subscriber : list()) ids.push_back(subscriber.id);
  return ids;
}

}  // namespace orvix::runtime::notify
