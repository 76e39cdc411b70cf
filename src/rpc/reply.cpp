// The wire form of replies: compact JSON, with records written in their own
// order put in place as the text they already are.
#include "rpc/reply.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <string_view>

#include "rpc/call.hpp"
#include "rpc/request.hpp"

namespace orvix::rpc {
namespace {

using json = nlohmann::json;

bool is_record(const json& value) {
  return value.is_binary() && value.get_binary().has_subtype() && value.get_binary().subtype() == kRecordSubtype;
}

// Whether the library's writer puts the text out as it is: printable ASCII
// other than the quote and the backslash (it escapes those and control
// characters, and checks every other byte as UTF-8).
bool is_plain(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte < 0x80 && c != '"' && c != '\\';
  });
}

void append_library_text(std::string& out, const json& value) {
  out += value.dump(-1, ' ', false, json::error_handler_t::replace);
}

void append_quoted(std::string& out, std::string_view plain) {
  out += '"';
  out += plain;
  out += '"';
}

void append_key(std::string& out, const std::string& key) {
  if (is_plain(key)) {
    append_quoted(out, key);
  } else {
    append_library_text(out, json(key));
  }
}

// Compact JSON text, the library writer's bytes, with records (see
// `in_record_order`) put in place as their own text. Written here rather
// than by the library's writer: plain text, integers and the punctuation go
// straight into `out`, with no text of their own per value; floating point
// numbers, text that needs escaping and other binary values are the
// library's.
void dump_into(std::string& out, const json& value) {
  switch (value.type()) {
    case json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ',';
        first = false;
        append_key(out, key);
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
    case json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      if (is_plain(text)) {
        append_quoted(out, text);
      } else {
        append_library_text(out, value);
      }
      return;
    }
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: {
      std::array<char, 24> digits{};
      auto written = value.is_number_unsigned()
                         ? std::to_chars(digits.data(), digits.data() + digits.size(), value.get<std::uint64_t>())
                         : std::to_chars(digits.data(), digits.data() + digits.size(), value.get<std::int64_t>());
      out.append(digits.data(), written.ptr);
      return;
    }
    case json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case json::value_t::null:
      out += "null";
      return;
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
  append_library_text(out, value);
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

void append_reply_line(std::string& out, const JsonRpcReply& reply) {
  if (reply.result) {
    // Only a reply holding written lists asks for room: the held text keeps
    // its buffer from one write to the next.
    if (std::size_t records = record_bytes(*reply.result); records > 0)
      out.reserve(out.size() + records + kReplyHeadroom);
  }
  write_response(out, reply);
  out += '\n';
}

}  // namespace orvix::rpc
