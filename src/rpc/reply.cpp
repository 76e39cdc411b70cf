// The wire form of replies: compact JSON, with records written in their own
// order put in place as the text they already are.
#include "rpc/reply.hpp"

#include <algorithm>

#include "rpc/call.hpp"
#include "rpc/request.hpp"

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

JsonRpcReply error_reply_for(std::string_view line, std::string message) {
  json id = nullptr;
  try {
    json value = parse_json(line);
    if (value.is_object() && value.contains("id")) id = value["id"];
  } catch (...) {
  }
  return error_reply(std::move(id), kMethodError, std::move(message));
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

}  // namespace orvix::rpc
