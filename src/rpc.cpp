#include "rpc.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <new>
#include <chrono>

#include "agent_access.hpp"
#include "db/sqlite.hpp"
#include "log.hpp"
#include "providers/llama_server.hpp"

namespace orvix::rpc {
namespace {

using json = nlohmann::json;

bool is_record(const json& value) {
  return value.is_binary() && value.get_binary().has_subtype() && value.get_binary().subtype() == kRecordSubtype;
}

bool holds_record(const json& value) {
  if (const auto* object = value.get_ptr<const json::object_t*>()) {
    return std::any_of(object->begin(), object->end(), [](const auto& member) { return holds_record(member.second); });
  }
  if (const auto* array = value.get_ptr<const json::array_t*>()) {
    return std::any_of(array->begin(), array->end(), holds_record);
  }
  return is_record(value);
}

// Compact JSON text, with records (see `in_record_order`) put in place as
// their own text.
void dump_into(std::string& out, const json& value) {
  // Without a record inside, the library's writer gives the same text in one
  // pass, instead of a text per key and value (which long lists feel).
  if (!holds_record(value)) {
    out += value.dump(-1, ' ', false, json::error_handler_t::replace);
    return;
  }
  switch (value.type()) {
    case json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ',';
        first = false;
        out += json(key).dump(-1, ' ', false, json::error_handler_t::replace);
        out += ':';
        dump_into(out, member);
      }
      out += '}';
      return;
    }
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        dump_into(out, element);
      }
      out += ']';
      return;
    }
    case json::value_t::binary:
      if (is_record(value)) {
        // As one block of bytes: appending through the byte vector's
        // iterators copies a long list byte by byte, through a second text.
        const auto& bytes = value.get_binary();
        out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return;
      }
      break;
    default:
      break;
  }
  out += value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Room beside the records for the rest of a reply and the line's end.
constexpr std::size_t kReplyHeadroom = 4096;

// The bytes of the records inside a value: the bulk of a reply that holds
// a long written list.
std::size_t record_bytes(const json& value) {
  std::size_t bytes = 0;
  if (const auto* object = value.get_ptr<const json::object_t*>()) {
    for (const auto& member : *object) bytes += record_bytes(member.second);
  } else if (const auto* array = value.get_ptr<const json::array_t*>()) {
    for (const auto& element : *array) bytes += record_bytes(element);
  } else if (is_record(value)) {
    bytes = value.get_binary().size();
  }
  return bytes;
}

std::atomic<int> reply_fd{STDOUT_FILENO};

std::mutex& stdout_mutex() {
  static std::mutex mutex;
  return mutex;
}

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error("write reply", errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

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

JsonRpcReply result_reply(json id, json result) {
  JsonRpcReply reply;
  reply.id = std::move(id);
  reply.result = std::move(result);
  return reply;
}

JsonRpcReply error_reply(json id, std::int32_t code, std::string message) {
  JsonRpcReply reply;
  reply.id = std::move(id);
  reply.error = RpcError{code, std::move(message), std::nullopt};
  return reply;
}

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

JsonRpcReply handle_line(db::Connection& conn, const std::string& data_dir, std::string_view line) {
  JsonRpcRequest request;
  try {
    request = parse_request(line);
  } catch (...) {
    return error_reply(nullptr, kParseError, "Parse error: " + std::string(current_error().what()));
  }
  return reply_of(request, [&] { return call_with_agent_filter(conn, data_dir, request.method, request.params); });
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

JsonRpcReply error_reply_for(std::string_view line, std::string message) {
  json id = nullptr;
  try {
    json value = parse_json(line);
    if (value.is_object() && value.contains("id")) id = value["id"];
  } catch (...) {
  }
  return error_reply(std::move(id), kMethodError, std::move(message));
}

bool peek_method(std::string_view line) {
  json value;
  try {
    value = parse_json(line);
  } catch (...) {
    return false;
  }
  std::string_view method;
  bool generate = false;
  if (value.is_object()) {
    if (auto it = value.find("method"); it != value.end() && it->is_string()) {
      method = it->get_ref<const std::string&>();
    }
    if (auto it = value.find("params"); it != value.end() && it->is_object()) {
      if (auto g = it->find("generate"); g != it->end() && g->is_boolean()) generate = g->get<bool>();
    }
  }
  return is_heavy_method(method, generate);
}

void write_response(std::string& out, const RpcError& error) {
  out += "{\"code\":";
  out += std::to_string(error.code);
  out += ",\"message\":";
  dump_into(out, json(error.message));
  if (error.data) {
    out += ",\"data\":";
    dump_into(out, *error.data);
  }
  out += '}';
}

void write_response(std::string& out, const JsonRpcReply& reply, KeyOrder order) {
  auto id = [&] {
    out += "\"id\":";
    dump_into(out, reply.id);
  };
  auto result = [&] {
    if (!reply.result) return;
    out += "\"result\":";
    dump_into(out, *reply.result);
  };
  auto error = [&] {
    if (!reply.error) return;
    out += "\"error\":";
    write_response(out, *reply.error);
  };
  out += '{';
  if (order == KeyOrder::reply) {
    out += "\"jsonrpc\":\"2.0\",";
    id();
    if (reply.result) out += ',';
    result();
    if (reply.error) out += ',';
    error();
  } else {
    error();
    if (reply.error) out += ',';
    id();
    out += ",\"jsonrpc\":\"2.0\"";
    if (reply.result) out += ',';
    result();
  }
  out += '}';
}

std::string reply_text(const JsonRpcReply& reply, KeyOrder order) {
  std::string out;
  // Room for the written lists and the line's end from the start: a reply
  // of a whole library is not copied again each time the text outgrows its
  // buffer.
  if (reply.result) out.reserve(record_bytes(*reply.result) + kReplyHeadroom);
  write_response(out, reply, order);
  return out;
}

void set_reply_fd(int fd) { reply_fd.store(fd); }

void write_reply_line(const JsonRpcReply& reply) {
  std::string line = reply_text(reply);
  line += '\n';
  std::lock_guard lock(stdout_mutex());
  write_all(reply_fd.load(), line);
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
