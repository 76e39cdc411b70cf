// The request reader: a request text read into its four fields, with the
// client-facing message of every way the text can fail.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace orvix::rpc {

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

}  // namespace orvix::rpc
