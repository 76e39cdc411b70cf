// The dispatcher: a method name turned into a call of its handler, the
// request run around it (agent rules, the reply of every failure), and the
// server's runner on the write connection.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "db/write_connection.hpp"
#include "error.hpp"
#include "rpc/call.hpp"
#include "rpc/reply.hpp"
#include "rpc/request.hpp"

namespace orvix::db {
class Connection;
}

namespace orvix::rpc {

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

// Parses and runs one request on `conn`; never throws. A restriction named
// in the params member "_agentAccess" applies (stdio's one client is trusted).
JsonRpcReply handle_line(db::Connection& conn, const std::string& data_dir, std::string_view line);

// A line read as handle_line reads it: its request, or else the reply to a
// line that holds none.
struct LineRequest {
  std::optional<JsonRpcRequest> request;
  JsonRpcReply fault;
};
LineRequest read_line_request(std::string_view line);

// The second half of handle_line: runs a request read by read_line_request.
JsonRpcReply handle_line_request(db::Connection& conn, const std::string& data_dir, const JsonRpcRequest& request);

// Runs one request read at the edge on `conn`, for the restricted agent
// client `agent` when there is one; never throws. Params are passed on as
// they are.
JsonRpcReply handle_request(db::Connection& conn, const std::string& data_dir, const JsonRpcRequest& request,
                            const std::optional<std::string>& agent);

// The place where a restricted agent client's rule is applied to a call: it
// takes "_agentAccess" out of the params, checks the call, runs `dispatch`
// and filters its result (agent_access::call_with_filter).
nlohmann::json call_with_agent_filter(db::Connection& conn, const std::string& data_dir, std::string_view method,
                                      const nlohmann::json& params);
// True when the failure is an access refusal (answered -32003).
bool is_access_denied(const Error& error);

// True when the failure shows a write refused by a read-only connection.
bool is_readonly_error(const Error& error);

// The server's default-lane runner: takes the write connection's lock and
// runs the request on it.
JsonRpcReply run_on_write_connection(WriteConnection& write, const std::string& data_dir, std::string_view line);
// The same for a request read at the edge, run for `agent` (none: unrestricted).
JsonRpcReply run_on_write_connection(WriteConnection& write, const std::string& data_dir, const JsonRpcRequest& request,
                                     const std::optional<std::string>& agent);

}  // namespace orvix::rpc
