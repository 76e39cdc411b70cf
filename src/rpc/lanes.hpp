// Which lane a call runs on: the read lane (a pooled read-only connection in
// server mode), the default lane (the write connection under its lock) or the
// heavy lane (a thread and a connection of its own).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string_view>

namespace orvix::rpc {

enum class Lane : std::uint8_t { read = 0, default_ = 1, heavy = 2 };

// The 54 read-lane names, in table order.
std::span<const std::string_view> read_lane_methods();

bool is_heavy_method(std::string_view method, bool generate);
Lane lane(std::string_view method, const nlohmann::json* params);
inline Lane lane(std::string_view method, const nlohmann::json& params) { return lane(method, &params); }

// Whether the request on this line belongs on the heavy lane. A line that is
// not JSON is not heavy.
bool peek_method(std::string_view line);

}  // namespace orvix::rpc
