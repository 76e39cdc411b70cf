/*
 * Turns a call's JSON params into C++ values and packs records whose member order must survive.
 * The readers share one lookup that answers a missing key with null, so absence and a wrong type
 * end the same way: an empty optional, an empty list, the fallback or an error. Integers are
 * range-checked before conversion instead of being left to wrap. A record is serialized to text
 * inside a tagged binary value and parsed back only when its members are needed.
 */
#include "rpc/call.hpp"

#include <limits>

#include "error.hpp"

namespace orvix::rpc {

using json = nlohmann::json;

const json& Call::param(std::string_view key) const {
  // Static because the caller receives a reference: this null must outlive the call.
  static const json absent;
  if (!params.is_object()) return absent;
  auto it = params.find(key);
  return it == params.end() ? absent : *it;
}

std::optional<std::string> Call::text(std::string_view key) const {
  const json& value = param(key);
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

std::string Call::text_or(std::string_view key, std::string_view fallback) const {
  auto value = text(key);
  return value ? std::move(*value) : std::string(fallback);
}

// An empty string counts as present and is returned; only absence or another type fails.
std::string Call::required_text(std::string_view key) const {
  auto value = text(key);
  if (!value) throw Error(std::string(key) + " required");
  return std::move(*value);
}

std::optional<std::int64_t> as_integer(const json& value) {
  // is_number_integer also holds for unsigned values, so they are kept out here and range-checked
  // below: 9223372036854775808, one above the signed maximum, gives nothing instead of wrapping to
  // a negative number.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(v);
    }
  }
  return std::nullopt;
}

std::int64_t Call::integer(std::string_view key, std::int64_t fallback) const {
  return optional_integer(key).value_or(fallback);
}

std::optional<std::int64_t> Call::optional_integer(std::string_view key) const { return as_integer(param(key)); }

std::optional<std::uint64_t> Call::optional_non_negative(std::string_view key) const {
  const json& value = param(key);
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // The parser stores plain non-negative numbers as unsigned; this branch takes signed values from
  // 0 up, such as one set from a C++ int.
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

std::uint64_t Call::non_negative(std::string_view key, std::uint64_t fallback) const {
  return optional_non_negative(key).value_or(fallback);
}

bool Call::boolean(std::string_view key, bool fallback) const {
  const json& value = param(key);
  return value.is_boolean() ? value.get<bool>() : fallback;
}

std::vector<std::string> Call::texts(std::string_view key) const {
  std::vector<std::string> out;
  const json& value = param(key);
  if (!value.is_array()) return out;
  for (const auto& item : value) {
    // Other element types are skipped: ["a", 3, "b"] gives "a" and "b".
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

json not_available(Call& call) { throw Error(std::string(call.method) + " is not available yet"); }

json in_record_order(const nlohmann::ordered_json& record) {
  // The replace handler turns invalid UTF-8 into U+FFFD, where the default one would throw.
  std::string text = record.dump(-1, ' ', false, json::error_handler_t::replace);
  return json::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kRecordSubtype);
}

json record_value(const json& value) {
  // The type test comes first because get_binary throws on a value that is not binary.
  if (!value.is_binary() || !value.get_binary().has_subtype() || value.get_binary().subtype() != kRecordSubtype) {
    return value;
  }
  const auto& bytes = value.get_binary();
  return json::parse(std::string(bytes.begin(), bytes.end()));
}

std::vector<std::string> param_paths(const json& params) {
  std::vector<std::string> paths;
  if (!params.is_object()) return paths;
  auto it = params.find("path");
  if (it == params.end()) return paths;
  if (it->is_string()) {
    if (!it->get_ref<const std::string&>().empty()) paths.push_back(it->get<std::string>());
  } else if (it->is_array()) {
    for (const auto& item : *it) {
      if (item.is_string() && !item.get_ref<const std::string&>().empty()) paths.push_back(item.get<std::string>());
    }
  }
  // Runs over the finished list, so one bad path refuses the whole call's paths.
  for (const auto& path : paths) check_path_text(path);
  return paths;
}

}  // namespace orvix::rpc
