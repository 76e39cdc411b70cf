// Events: short messages any thread publishes for the clients. In stdio mode
// each event is a line on standard error; in server mode each subscribed
// connection receives it as a JSON-RPC notification.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvix::runtime::notify {

// On at process start: every event is also written to standard error as
// "ORVIX_NOTIFY " and {"event":name,"payload":payload}. Server start-up turns
// it off once; nothing turns it on again.
extern std::atomic<bool> stderr_events;

// Receives one notification text; false means the receiver is gone for good.
// Runs on the publisher's thread under the notify lock: it must not block and
// must not publish, subscribe or unsubscribe.
using Sink = std::function<bool(std::string)>;

struct Subscriber {
  // None: every event; a list: exactly the events with one of these names.
  std::optional<std::vector<std::string>> topics;
  Sink sink;
  std::uint64_t id = 0;
};

// Publishes an event; never fails.
void publish(std::string_view name, const nlohmann::json& payload);

// Registers a subscriber; ids start at 0 and are never reused.
std::uint64_t subscribe(std::optional<std::vector<std::string>> topics, Sink sink);
// Removes the subscriber with that id; an unknown id changes nothing.
void unsubscribe(std::uint64_t id);

// One delivery pass over `subscribers`: each matching sink gets its own copy
// of `text`; a sink that refuses is removed, the others keep their order.
void deliver(std::vector<Subscriber>& subscribers, std::string_view name, const std::string& text);

// The standard-error line of an event, without its line feed.
std::string stderr_line(std::string_view name, const nlohmann::json& payload);
// The notification text sent to subscribers (no line end).
std::string notification_text(std::string_view name, const nlohmann::json& payload);

// The ids of the current subscribers, in order; for tests.
std::vector<std::uint64_t> subscriber_ids();

}  // namespace orvix::runtime::notify
