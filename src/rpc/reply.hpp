// The reply record of one call and its wire form.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace orvix::rpc {

struct RpcError {
  std::int32_t code = 0;
  std::string message;
  std::optional<nlohmann::json> data;
};

struct JsonRpcReply {
  nlohmann::json id;  // null when the request could not be read
  std::optional<nlohmann::json> result;
  std::optional<RpcError> error;
  // Not written: the failure was an attempt to write through a read-only
  // connection (the server's read lane runs such a call again).
  bool readonly_failure = false;
};

inline constexpr std::int32_t kParseError = -32700;
inline constexpr std::int32_t kMethodError = -32000;
inline constexpr std::int32_t kAccessDenied = -32003;
inline constexpr std::int32_t kHandlerPanicked = -32603;

JsonRpcReply result_reply(nlohmann::json id, nlohmann::json result);
JsonRpcReply error_reply(nlohmann::json id, std::int32_t code, std::string message);

// A -32000 reply with `message`, carrying the line's "id" when the line is
// JSON with such a member (null otherwise).
JsonRpcReply error_reply_for(std::string_view line, std::string message);

// The wire form: one compact JSON object, "jsonrpc", "id", then "result" or
// "error" ("code", "message", "data" when present). Text that is not UTF-8 is
// replaced, so serialising never fails. The server's connection-level
// replies write their members in byte order of the keys instead: "id",
// "jsonrpc", "result", or "error", "id", "jsonrpc".
enum class KeyOrder : std::uint8_t { reply, sorted };
void write_response(std::string& out, const JsonRpcReply& reply, KeyOrder order = KeyOrder::reply);
void write_response(std::string& out, const RpcError& error);
std::string reply_text(const JsonRpcReply& reply, KeyOrder order = KeyOrder::reply);
// The wire form and a line's end, appended to `out` (the stdio transport's
// held lines).
void append_reply_line(std::string& out, const JsonRpcReply& reply);

}  // namespace orvix::rpc
