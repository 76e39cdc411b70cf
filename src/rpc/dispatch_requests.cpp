// Running one request: the agent rules around the dispatcher, the reply of
// every way a call can fail, and the write connection's runner.
#include "rpc/dispatch.hpp"

#include <new>

#include "agent_access.hpp"
#include "db/sqlite.hpp"
#include "log.hpp"
#include "providers/llama_server.hpp"

namespace orvix::rpc {
namespace {

using json = nlohmann::json;

// Keeps the thread's stream id for exactly one call.
class StreamIdScope {
 public:
  explicit StreamIdScope(const json& params) {
    std::optional<std::string> id;
    if (params.is_object()) {
      auto it = params.find("streamId");
      if (it != params.end() && it->is_string()) id = it->get<std::string>();
    }
    providers::llama_server::set_stream_id(std::move(id));
  }
  ~StreamIdScope() { providers::llama_server::set_stream_id(std::nullopt); }
  StreamIdScope(const StreamIdScope&) = delete;
  StreamIdScope& operator=(const StreamIdScope&) = delete;
};

}  // namespace

bool is_readonly_error(const Error& error) {
  if (db::is_readonly_error(error)) return true;
  for (const auto& text : error.chain()) {
    if (text.find("readonly database") != std::string::npos) return true;
  }
  return false;
}

bool is_access_denied(const Error& error) { return agent_access::is_denied(error); }

namespace {

// The reply of one call: its result, or its failure in the front end's codes.
template <typename Invoke>
JsonRpcReply reply_of(const JsonRpcRequest& request, Invoke invoke) {
  try {
    StreamIdScope stream(request.params);
    return result_reply(request.id, invoke());
  } catch (const Error& error) {
    JsonRpcReply reply = error_reply(request.id, is_access_denied(error) ? kAccessDenied : kMethodError, error.what());
    reply.readonly_failure = is_readonly_error(error);
    return reply;
  } catch (const std::bad_alloc&) {
    return error_reply(request.id, kMethodError, "out of memory");
  } catch (...) {
    // Handlers report failures as Error; anything else escaping one is a
    // broken invariant, answered as the server answers a panicked handler.
    return error_reply(request.id, kHandlerPanicked, "handler panicked: " + std::string(current_error().what()));
  }
}

}  // namespace

LineRequest read_line_request(std::string_view line) {
  LineRequest read;
  try {
    read.request = parse_request(line);
  } catch (...) {
    read.fault = error_reply(nullptr, kParseError, "Parse error: " + std::string(current_error().what()));
  }
  return read;
}

JsonRpcReply handle_line_request(db::Connection& conn, const std::string& data_dir, const JsonRpcRequest& request) {
  return reply_of(request, [&] { return call_with_agent_filter(conn, data_dir, request.method, request.params); });
}

JsonRpcReply handle_line(db::Connection& conn, const std::string& data_dir, std::string_view line) {
  LineRequest read = read_line_request(line);
  if (!read.request) return std::move(read.fault);
  return handle_line_request(conn, data_dir, *read.request);
}

JsonRpcReply handle_request(db::Connection& conn, const std::string& data_dir, const JsonRpcRequest& request,
                            const std::optional<std::string>& agent) {
  return reply_of(request, [&] {
    return agent_access::call_as(conn, data_dir, request.method, request.params, agent,
                                 [&](const json& params) { return dispatch(conn, data_dir, request.method, params); });
  });
}

// A call that carries an agent client's name in "_agentAccess" runs under
// that client's rule; every other call runs as it is, the member removed.
json call_with_agent_filter(db::Connection& conn, const std::string& data_dir, std::string_view method,
                            const json& params) {
  return agent_access::call_with_filter(conn, data_dir, method, params, [&](const json& call_params) {
    return dispatch(conn, data_dir, method, call_params);
  });
}

namespace {

// A handler that failed half way through a transaction must not leave it
// open for the next holder of the lock.
void roll_back_left_open(db::Connection& conn) {
  if (conn.in_transaction()) {
    log::warn("orvix_engine::rpc", "rolling back a transaction left open by a call");
    try {
      conn.exec("ROLLBACK");
    } catch (const Error& error) {
      log::warn("orvix_engine::rpc", "rollback: {}", error.chained());
    }
  }
}

}  // namespace

JsonRpcReply run_on_write_connection(WriteConnection& write, const std::string& data_dir, std::string_view line) {
  auto conn = write.lock();
  JsonRpcReply reply = handle_line(conn.conn(), data_dir, line);
  roll_back_left_open(conn.conn());
  return reply;
}

JsonRpcReply run_on_write_connection(WriteConnection& write, const std::string& data_dir, const JsonRpcRequest& request,
                                     const std::optional<std::string>& agent) {
  auto conn = write.lock();
  JsonRpcReply reply = handle_request(conn.conn(), data_dir, request, agent);
  roll_back_left_open(conn.conn());
  return reply;
}

}  // namespace orvix::rpc
