// The request reader: nlohmann's SAX parser builds the value, and this layer
// turns every way a text can fail into the client-facing message, ending with
// the line and column (1-based, counted in bytes) where the fault shows.
#include <fmt/format.h>

#include <array>
#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "rpc.hpp"

namespace orvix::rpc {
namespace {

using json = nlohmann::json;

// Deeper nesting is refused before it reaches code that walks values
// recursively (serialising a reply's id, for one).
constexpr std::size_t kMaxDepth = 128;

// What a parse aims at: any value, or a request whose top-level members are
// checked as they arrive (so the first fault in text order is the one told).
enum class Target { value, request };

constexpr std::array<std::string_view, 4> kFields = {"jsonrpc", "id", "method", "params"};

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string position_text(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  std::size_t line = 1;
  std::size_t column = 0;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  // The offset names the byte the fault shows at; it counts as read.
  if (offset < text.size() && text[offset] != '\n') ++column;
  return fmt::format("line {} column {}", line, column);
}

// How a value of the wrong type is named in messages.
std::string describe(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case json::value_t::number_float: {
      double d = value.get<double>();
      std::string text = json(d).dump();
      if (std::isfinite(d) && text.find_first_of(".eE") == std::string::npos) text += ".0";
      return fmt::format("floating point `{}`", text);
    }
    case json::value_t::string:
      return "string " + value.dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

// Walks a text that is valid JSON up to the point of interest and reports
// where things end: used to place the messages of faults that the SAX events
// see without a position (a repeated member, a wrong type, a missing field).
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  std::size_t skip_space(std::size_t i) const {
    while (i < text_.size() && is_json_space(text_[i])) ++i;
    return i;
  }
  // Offset of the last byte of the value starting at `i`.
  std::size_t value_end(std::size_t i) const {
    if (i >= text_.size()) return text_.size();
    char c = text_[i];
    if (c == '"') return string_end(i);
    if (c == '{' || c == '[') {
      int depth = 0;
      for (std::size_t j = i; j < text_.size(); ++j) {
        char d = text_[j];
        if (d == '"') {
          j = string_end(j);
        } else if (d == '{' || d == '[') {
          ++depth;
        } else if (d == '}' || d == ']') {
          if (--depth == 0) return j;
        }
      }
      return text_.size();
    }
    std::size_t j = i;
    while (j + 1 < text_.size() && !is_json_space(text_[j + 1]) && text_[j + 1] != ',' && text_[j + 1] != '}' &&
           text_[j + 1] != ']')
      ++j;
    return j;
  }
  std::size_t string_end(std::size_t i) const {
    for (std::size_t j = i + 1; j < text_.size(); ++j) {
      if (text_[j] == '\\') {
        ++j;
      } else if (text_[j] == '"') {
        return j;
      }
    }
    return text_.size();
  }

  // Where the members of the top-level object lie: the last byte of each key
  // and the first and last byte of each value, for the first `count` members.
  struct Member {
    std::size_t key_end = 0;
    std::size_t value_begin = 0;
    std::size_t value_end = 0;
  };
  Member member(std::size_t index) const {
    std::size_t i = skip_space(0) + 1;  // after '{'
    Member m;
    for (std::size_t n = 0;; ++n) {
      i = skip_space(i);
      m.key_end = string_end(i);
      i = skip_space(m.key_end + 1) + 1;  // after ':'
      m.value_begin = skip_space(i);
      m.value_end = value_end(m.value_begin);
      if (n == index) return m;
      i = skip_space(m.value_end + 1) + 1;  // after ','
    }
  }
  // First and last byte of the element `index` of the top-level array.
  Member element(std::size_t index) const {
    std::size_t i = skip_space(0) + 1;  // after '['
    Member m;
    for (std::size_t n = 0;; ++n) {
      m.value_begin = skip_space(i);
      m.value_end = value_end(m.value_begin);
      if (n == index) return m;
      i = skip_space(m.value_end + 1) + 1;
    }
  }

 private:
  std::string_view text_;
};

class Reader : public nlohmann::json_sax<json> {
 public:
  Reader(std::string_view text, Target target) : text_(text), target_(target) {}

  bool null() override { return scalar(json(nullptr)); }
  bool boolean(bool v) override { return scalar(json(v)); }
  bool number_integer(number_integer_t v) override { return scalar(json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return scalar(json(v)); }
  bool string(string_t& v) override { return scalar(json(std::move(v))); }
  bool binary(binary_t&) override { return scalar(json(nullptr)); }

  bool start_object(std::size_t) override { return open(json::object()); }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    stack_.back().awaiting_value = true;
    if (stack_.size() == 1 && target_ == Target::request && root_.is_object()) {
      field_ = -1;
      for (std::size_t i = 0; i < kFields.size(); ++i) {
        if (k == kFields[i]) field_ = static_cast<int>(i);
      }
      if (field_ >= 0) {
        if (seen_[field_]) {
          auto m = Scanner(text_).member(member_index_);
          return fail(fmt::format("duplicate field `{}`", k), m.key_end);
        }
        seen_[field_] = true;
      }
      ++member_index_;
    }
    key_ = std::move(k);
    return true;
  }

  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception&) override {
    if (!message_.empty()) return false;
    if (done_) {
      // Something follows the one value the text may hold.
      Scanner scan(text_);
      return fail("trailing characters", scan.skip_space(scan.value_end(scan.skip_space(0)) + 1));
    }
    // `position` counts the bytes read, the failing one included.
    std::size_t offset = position > 0 ? position - 1 : 0;
    bool at_end = offset >= text_.size();
    std::size_t where = at_end ? (text_.empty() ? 0 : text_.size() - 1) : offset;
    fail(syntax_message(offset, at_end, last_token), where);
    return false;
  }

  bool failed() const { return !message_.empty(); }
  const std::string& message() const { return message_; }
  json& root() { return root_; }

 private:
  // A scalar or a container about to be opened, at its place in the tree.
  bool check_request_value(const json& v) {
    if (target_ != Target::request) return true;
    if (stack_.empty()) {
      if (!v.is_object() && !v.is_array()) {
        return fail(fmt::format("invalid type: {}, expected struct JsonRpcRequest", describe(v)), Scanner(text_).value_end(Scanner(text_).skip_space(0)));
      }
      return true;
    }
    if (stack_.size() != 1) return true;
    int field = -1;
    Scanner::Member at;
    if (root_.is_object()) {
      field = field_;
      at = Scanner(text_).member(member_index_ - 1);
    } else {
      std::size_t index = root_.size();
      at = Scanner(text_).element(index);
      if (index >= kFields.size()) return fail("trailing characters", at.value_begin);
      field = static_cast<int>(index);
    }
    bool container = v.is_object() || v.is_array();
    std::size_t where = container ? (at.value_begin > 0 ? at.value_begin - 1 : 0) : at.value_end;
    if (field == 0 && !v.is_null() && !v.is_string()) {
      return fail(fmt::format("invalid type: {}, expected a string", describe(v)), where);
    }
    if (field == 2 && !v.is_string()) {
      return fail(fmt::format("invalid type: {}, expected a string", describe(v)), where);
    }
    return true;
  }

  bool scalar(json v) {
    if (!check_request_value(v)) return false;
    if (stack_.empty()) {
      root_ = std::move(v);
      done_ = true;
      return true;
    }
    stack_.back().awaiting_value = false;
    json& parent = *stack_.back().node;
    if (parent.is_object()) {
      parent[key_] = std::move(v);
    } else {
      parent.push_back(std::move(v));
    }
    return true;
  }

  bool open(json container) {
    if (!check_request_value(container)) return false;
    if (stack_.size() >= kMaxDepth) {
      return fail("recursion limit exceeded", nth_open_bracket(stack_.size()));
    }
    if (stack_.empty()) {
      root_ = std::move(container);
      stack_.push_back({&root_});
      return true;
    }
    stack_.back().awaiting_value = false;
    json& parent = *stack_.back().node;
    if (parent.is_object()) {
      json& slot = parent[key_];
      slot = std::move(container);
      stack_.push_back({&slot});
    } else {
      parent.push_back(std::move(container));
      stack_.push_back({&parent.back()});
    }
    return true;
  }

  bool close() {
    if (stack_.size() == 1 && target_ == Target::request) {
      std::size_t end = Scanner(text_).value_end(Scanner(text_).skip_space(0));
      if (root_.is_object()) {
        if (!seen_[1]) return fail("missing field `id`", end);
        if (!seen_[2]) return fail("missing field `method`", end);
      } else if (root_.size() < kFields.size()) {
        return fail(
            fmt::format("invalid length {}, expected struct JsonRpcRequest with 4 elements", root_.size()), end);
      }
    }
    stack_.pop_back();
    if (stack_.empty()) done_ = true;
    return true;
  }

  // Offset of the bracket that opens nesting level `depth` (0-based) on the
  // current path; good enough to place the depth message.
  std::size_t nth_open_bracket(std::size_t depth) const {
    std::size_t seen = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text_.size(); ++i) {
      char c = text_[i];
      if (in_string) {
        if (c == '\\') {
          ++i;
        } else if (c == '"') {
          in_string = false;
        }
      } else if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        if (seen++ == depth) return i;
      }
    }
    return text_.size();
  }

  // The last significant byte before `offset`: what the parser had just
  // accepted when the fault showed.
  char previous_significant(std::size_t offset) const {
    std::size_t i = std::min(offset, text_.size());
    while (i > 0) {
      --i;
      if (!is_json_space(text_[i])) return text_[i];
    }
    return '\0';
  }

  std::string syntax_message(std::size_t offset, bool at_end, const std::string& token) const {
    char first = token.empty() ? '\0' : token.front();
    bool in_object = !stack_.empty() && stack_.back().node->is_object();
    bool in_array = !stack_.empty() && stack_.back().node->is_array();

    if (first == '"' && token.size() > 1) {
      if (at_end) return "EOF while parsing a string";
      auto byte = static_cast<unsigned char>(text_[offset]);
      if (byte < 0x20) return "control character (\\u0000-\\u001F) found while parsing a string";
      if (byte >= 0x80) return "invalid unicode code point";
      return "invalid escape";
    }
    if ((first == '-' || (first >= '0' && first <= '9')) && !at_end) return "invalid number";
    if ((first == 't' || first == 'f' || first == 'n') && token.size() > 1) {
      return at_end ? "EOF while parsing a value" : "expected ident";
    }

    // The token was not a value's start; what it should have been follows
    // from what came before it.
    char prev = previous_significant(at_end ? text_.size() : offset);
    char here = at_end ? '\0' : text_[offset];
    if (stack_.empty()) return at_end ? "EOF while parsing a value" : "expected value";
    if (prev == ':') return at_end ? "EOF while parsing a value" : "expected value";
    if (in_object) {
      if (prev == '{') return at_end ? "EOF while parsing an object" : "key must be a string";
      if (prev == ',') {
        if (at_end) return "EOF while parsing an object";
        return here == '}' ? "trailing comma" : "key must be a string";
      }
      if (at_end) return "EOF while parsing an object";
      // After a key the separator is due; after a value, ',' or '}'.
      return stack_.back().awaiting_value ? "expected `:`" : "expected `,` or `}`";
    }
    if (in_array) {
      if (prev == '[') return at_end ? "EOF while parsing a list" : "expected value";
      if (prev == ',') {
        if (at_end) return "EOF while parsing a value";
        return here == ']' ? "trailing comma" : "expected value";
      }
      return at_end ? "EOF while parsing a list" : "expected `,` or `]`";
    }
    return "expected value";
  }

  bool fail(std::string message, std::size_t offset) {
    if (message_.empty()) message_ = message + " at " + position_text(text_, offset);
    return false;
  }

  std::string_view text_;
  Target target_;
  json root_;
  struct Frame {
    json* node;
    // An object's key has come and its value not yet.
    bool awaiting_value = false;
  };
  std::vector<Frame> stack_;
  bool done_ = false;  // the top-level value is complete
  std::string key_;
  // Request members seen so far, by their place in kFields.
  std::array<bool, 4> seen_{};
  int field_ = -1;
  std::size_t member_index_ = 0;
  std::string message_;
};

json read(std::string_view text, Target target) {
  Reader reader(text, target);
  bool ok = json::sax_parse(text.begin(), text.end(), &reader, json::input_format_t::json, true);
  if (reader.failed()) throw Error(reader.message());
  if (!ok) throw Error("expected value at " + position_text(text, 0));
  return std::move(reader.root());
}

}  // namespace

json parse_json(std::string_view text) { return read(text, Target::value); }

JsonRpcRequest parse_request(std::string_view text) {
  json value = read(text, Target::request);
  JsonRpcRequest request;
  auto field = [&](std::size_t index) -> json* {
    if (value.is_array()) return &value[index];
    auto it = value.find(kFields[index]);
    return it == value.end() ? nullptr : &*it;
  };
  if (json* v = field(0); v != nullptr && v->is_string()) request.jsonrpc = v->get<std::string>();
  request.id = std::move(*field(1));
  request.method = field(2)->get<std::string>();
  if (json* v = field(3); v != nullptr) request.params = std::move(*v);
  return request;
}

}  // namespace orvix::rpc
