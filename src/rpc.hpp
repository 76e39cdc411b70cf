// JSON-RPC framing shared by every transport: reading a request text,
// running it, the reply record and its wire form; the method lanes; the
// dispatcher that turns a method name into a call of its handler.
#pragma once

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/write_connection.hpp"
#include "error.hpp"
#include "providers/asr_router.hpp"
#include "rpc/call.hpp"

namespace orvix::db {
class Connection;
}

namespace orvix::rpc {

// ---- Requests and replies ----

struct JsonRpcRequest {
  std::optional<std::string> jsonrpc;  // never compared
  nlohmann::json id;                   // any value, null allowed
  std::string method;
  nlohmann::json params;  // null when absent
};

// Reads one request text: an object with "id" and "method" (and optional
// "jsonrpc" and "params"; other members ignored, a known member given twice
// refused), or an array of the four fields in that order. The whole text must
// be one value with only white space after it. A failure throws an Error whose
// text is the reader's message, ending with "at line L column C".
JsonRpcRequest parse_request(std::string_view text);

// Reads any JSON text as one value, with the same messages as parse_request.
nlohmann::json parse_json(std::string_view text);

// A request text read once at the edge of a transport: the request, or why
// the text is not one. The text is walked a second time only when it is not
// a request, to tell text that is not JSON from JSON that is no request.
struct ReadRequest {
  std::optional<JsonRpcRequest> request;
  bool is_json = false;    // the text is one JSON value
  bool is_object = false;  // ... and that value is an object
  std::string method;      // "method" of an object, when it is a string
  std::string message;     // the reader's message when there is no request
};
ReadRequest read_request(std::string_view text);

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

// Parses and runs one request on `conn`; never throws. A restriction named
// in the params member "_agentAccess" applies (stdio's one client is trusted).
JsonRpcReply handle_line(db::Connection& conn, const std::string& data_dir, std::string_view line);

// Runs one request read at the edge on `conn`, for the restricted agent
// client `agent` when there is one; never throws. Params are passed on as
// they are.
JsonRpcReply handle_request(db::Connection& conn, const std::string& data_dir, const JsonRpcRequest& request,
                            const std::optional<std::string>& agent);

// A -32000 reply with `message`, carrying the line's "id" when the line is
// JSON with such a member (null otherwise).
JsonRpcReply error_reply_for(std::string_view line, std::string message);

// Whether the request on this line belongs on the heavy lane. A line that is
// not JSON is not heavy.
bool peek_method(std::string_view line);

// The wire form: one compact JSON object, "jsonrpc", "id", then "result" or
// "error" ("code", "message", "data" when present). Text that is not UTF-8 is
// replaced, so serialising never fails. The server's connection-level
// replies write their members in byte order of the keys instead: "id",
// "jsonrpc", "result", or "error", "id", "jsonrpc".
enum class KeyOrder : std::uint8_t { reply, sorted };
void write_response(std::string& out, const JsonRpcReply& reply, KeyOrder order = KeyOrder::reply);
void write_response(std::string& out, const RpcError& error);
std::string reply_text(const JsonRpcReply& reply, KeyOrder order = KeyOrder::reply);

// The stdio writer of whole reply lines: the line and its "\n" under one lock,
// then a flush. Throws the write error.
void write_reply_line(const JsonRpcReply& reply);
// Where reply lines go (standard output unless a test points it elsewhere).
void set_reply_fd(int fd);

// The server's default-lane runner: takes the write connection's lock and
// runs the request on it.
JsonRpcReply run_on_write_connection(WriteConnection& write, const std::string& data_dir, std::string_view line);
// The same for a request read at the edge, run for `agent` (none: unrestricted).
JsonRpcReply run_on_write_connection(WriteConnection& write, const std::string& data_dir, const JsonRpcRequest& request,
                                     const std::optional<std::string>& agent);

// True when the failure shows a write refused by a read-only connection.
bool is_readonly_error(const Error& error);

// ---- Lanes ----

enum class Lane : std::uint8_t { read = 0, default_ = 1, heavy = 2 };

// The 54 read-lane names, in table order.
std::span<const std::string_view> read_lane_methods();

bool is_heavy_method(std::string_view method, bool generate);
Lane lane(std::string_view method, const nlohmann::json* params);
inline Lane lane(std::string_view method, const nlohmann::json& params) { return lane(method, &params); }

// ---- Dispatcher ----

// Runs one method: a built-in handler, else an extension that declares the
// name, else the error "unknown method: <name>". Handler errors pass through
// unchanged.
nlohmann::json dispatch(db::Connection& conn, const std::string& data_dir, std::string_view method,
                        const nlohmann::json& params);

struct MethodEntry {
  std::string_view name;
  Handler handler;
};
// Every built-in method, in the order of the method tables.
std::span<const MethodEntry> methods();

// The place where a restricted agent client's rule is applied to a call: it
// takes "_agentAccess" out of the params, checks the call, runs `dispatch`
// and filters its result (agent_access::call_with_filter).
nlohmann::json call_with_agent_filter(db::Connection& conn, const std::string& data_dir, std::string_view method,
                                      const nlohmann::json& params);
// True when the failure is an access refusal (answered -32003).
bool is_access_denied(const Error& error);

// ---- Handlers of the front end itself ----

nlohmann::json handle_ping(Call& call);
nlohmann::json handle_set_tier(Call& call);
nlohmann::json handle_set_concurrency(Call& call);
nlohmann::json handle_ui_ready(Call& call);
nlohmann::json handle_set_hold(Call& call);
nlohmann::json handle_transcribe_chunk(Call& call);  // "asr.transcribeChunk"

// Removes every space, tab, line feed, form feed, carriage return and "="
// wherever they stand.
std::string strip_base64_padding(std::string_view text);
// Decodes base64 in the standard and URL-safe alphabets (mixed as well),
// with or without padding and line breaks; "invalid base64" otherwise.
std::vector<std::uint8_t> decode_base64(std::string_view text);

// Transcribes one inline WAV chunk through a file of its own under "cache"
// in the data directory, removed again whatever happens. {"text": ...}.
nlohmann::json transcribe_chunk(const std::string& data_dir, std::string_view base64);

// Joins recognised lines into one text: invented lines dropped, each line
// trimmed, one space between two lines only where a word (or a sentence
// mark) meets a word, so Chinese joins without spaces.
std::string join_chunk_text(const std::vector<providers::AsrSegment>& segments);

}  // namespace orvix::rpc
