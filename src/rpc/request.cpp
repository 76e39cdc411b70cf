// The request reader: nlohmann's SAX parser builds the value, and this layer
// turns every way a text can fail into the client-facing message, ending with
// the line and column (1-based, counted in bytes) where the fault shows.
#include "rpc/request.hpp"

#include <fmt/format.h>

#include <array>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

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

// The first syntax fault of a text, as the reader reports it: what was
// expected, and the byte where that shows (the last byte at the end of input).
struct SyntaxFault {
  std::string message;
  std::size_t offset;
};

class SyntaxChecker {
 public:
  explicit SyntaxChecker(std::string_view text) : t_(text) {}

  std::optional<SyntaxFault> run() {
    if (!value(0)) return fault_;
    std::size_t i = space(end_);
    if (i < t_.size()) return SyntaxFault{"trailing characters", i};
    return std::nullopt;
  }

 private:
  std::size_t space(std::size_t i) const {
    while (i < t_.size() && is_json_space(t_[i])) ++i;
    return i;
  }
  bool fail(std::string message, std::size_t offset) {
    fault_ = SyntaxFault{std::move(message), offset};
    return false;
  }
  bool eof(std::string_view what) {
    return fail("EOF while parsing " + std::string(what), t_.empty() ? 0 : t_.size() - 1);
  }

  // Each parser starts at `i` and leaves `end_` just past what it read.
  bool value(std::size_t i, std::size_t depth = 0) {
    i = space(i);
    if (i >= t_.size()) return eof("a value");
    char c = t_[i];
    if (c == '{' || c == '[') {
      if (depth >= kMaxDepth) return fail("recursion limit exceeded", i);
      return c == '{' ? object(i, depth + 1) : array(i, depth + 1);
    }
    if (c == '"') return string(i);
    if (c == '-' || (c >= '0' && c <= '9')) return number(i);
    if (c == 't') return ident(i, "true");
    if (c == 'f') return ident(i, "false");
    if (c == 'n') return ident(i, "null");
    return fail("expected value", i);
  }

  bool object(std::size_t i, std::size_t depth) {
    i = space(i + 1);
    if (i >= t_.size()) return eof("an object");
    if (t_[i] == '}') {
      end_ = i + 1;
      return true;
    }
    for (;;) {
      if (t_[i] != '"') return fail("key must be a string", i);
      if (!string(i)) return false;
      i = space(end_);
      if (i >= t_.size()) return eof("an object");
      if (t_[i] != ':') return fail("expected `:`", i);
      if (!value(i + 1, depth)) return false;
      i = space(end_);
      if (i >= t_.size()) return eof("an object");
      if (t_[i] == '}') {
        end_ = i + 1;
        return true;
      }
      if (t_[i] != ',') return fail("expected `,` or `}`", i);
      i = space(i + 1);
      if (i >= t_.size()) return eof("an object");
      if (t_[i] == '}') return fail("trailing comma", i);
    }
  }

  bool array(std::size_t i, std::size_t depth) {
    i = space(i + 1);
    if (i >= t_.size()) return eof("a list");
    if (t_[i] == ']') {
      end_ = i + 1;
      return true;
    }
    for (;;) {
      if (!value(i, depth)) return false;
      i = space(end_);
      if (i >= t_.size()) return eof("a list");
      if (t_[i] == ']') {
        end_ = i + 1;
        return true;
      }
      if (t_[i] != ',') return fail("expected `,` or `]`", i);
      i = space(i + 1);
      if (i < t_.size() && t_[i] == ']') return fail("trailing comma", i);
    }
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  // Reads the four hex digits after "\u" at `i`; -1 after a fault.
  int code_unit(std::size_t i) {
    int unit = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      if (i + k >= t_.size()) return eof("a string"), -1;
      int digit = hex(t_[i + k]);
      if (digit < 0) return fail("invalid escape", i + k), -1;
      unit = unit * 16 + digit;
    }
    return unit;
  }

  bool string(std::size_t i) {
    for (std::size_t j = i + 1;; ++j) {
      if (j >= t_.size()) return eof("a string");
      auto c = static_cast<unsigned char>(t_[j]);
      if (c == '"') {
        end_ = j + 1;
        return true;
      }
      if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string", j);
      if (c != '\\') continue;
      if (++j >= t_.size()) return eof("a string");
      char e = t_[j];
      if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') continue;
      if (e != 'u') return fail("invalid escape", j);
      int unit = code_unit(j + 1);
      if (unit < 0) return false;
      j += 4;
      if (unit >= 0xDC00 && unit <= 0xDFFF) return fail("invalid unicode code point", j);
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        if (j + 2 >= t_.size() || t_[j + 1] != '\\' || t_[j + 2] != 'u') {
          return fail("lone leading surrogate in hex escape", std::min(j + 1, t_.size() - 1));
        }
        int low = code_unit(j + 3);
        if (low < 0) return false;
        j += 6;
        if (low < 0xDC00 || low > 0xDFFF) return fail("invalid unicode code point", j);
      }
    }
  }

  bool digits(std::size_t& j) {
    if (j >= t_.size()) return eof("a value");
    if (t_[j] < '0' || t_[j] > '9') return fail("invalid number", j);
    while (j < t_.size() && t_[j] >= '0' && t_[j] <= '9') ++j;
    return true;
  }

  bool number(std::size_t i) {
    std::size_t j = i;
    if (t_[j] == '-') ++j;
    if (j < t_.size() && t_[j] == '0') {
      ++j;
      // Only one leading zero.
      if (j < t_.size() && t_[j] >= '0' && t_[j] <= '9') return fail("invalid number", j);
    } else if (!digits(j)) {
      return false;
    }
    if (j < t_.size() && t_[j] == '.') {
      ++j;
      if (!digits(j)) return false;
    }
    if (j < t_.size() && (t_[j] == 'e' || t_[j] == 'E')) {
      ++j;
      if (j < t_.size() && (t_[j] == '+' || t_[j] == '-')) ++j;
      if (!digits(j)) return false;
    }
    end_ = j;
    return true;
  }

  bool ident(std::size_t i, std::string_view word) {
    for (std::size_t k = 1; k < word.size(); ++k) {
      if (i + k >= t_.size()) return eof("a value");
      if (t_[i + k] != word[k]) return fail("expected ident", i + k);
    }
    end_ = i + word.size();
    return true;
  }

  std::string_view t_;
  std::size_t end_ = 0;
  SyntaxFault fault_;
};

std::optional<SyntaxFault> find_syntax_fault(std::string_view text) { return SyntaxChecker(text).run(); }

class Reader : public nlohmann::json_sax<json> {
 public:
  Reader(std::string_view text, Target target) : text_(text), target_(target) {}

  bool null() override { return scalar(json(nullptr)); }
  bool boolean(bool v) override { return scalar(json(v)); }
  bool number_integer(number_integer_t v) override { return scalar(json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return scalar(json(v)); }
  bool string(string_t& v) override {
    // "jsonrpc" and "method" of a request object take the text as it is (a
    // string is never of the wrong type for them).
    if (keeps_fields() && stack_.size() == 1 && (field_ == 0 || field_ == 2)) {
      if (field_ == 0) {
        request_.jsonrpc = std::move(v);
      } else {
        request_.method = std::move(v);
      }
      return true;
    }
    return scalar(json(std::move(v)));
  }
  bool binary(binary_t&) override { return scalar(json(nullptr)); }

  bool start_object(std::size_t) override { return open(json::object()); }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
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

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    if (!message_.empty()) return false;
    // The parser stops at the first byte that cannot continue the text; the
    // syntax checker names what was expected there.
    if (auto fault = find_syntax_fault(text_)) {
      message_ = fault->message + " at " + position_text(text_, fault->offset);
    } else {
      fail("expected value", position > 0 ? position - 1 : 0);
    }
    return false;
  }

  bool failed() const { return !message_.empty(); }
  const std::string& message() const { return message_; }
  json& root() { return root_; }
  // The request read from a request object (keeps_fields()).
  JsonRpcRequest& request() { return request_; }

  // Whether the members of the top-level object go straight into the
  // request's fields (a request object) rather than into the tree: members
  // other than the four are read and dropped.
  bool keeps_fields() const { return target_ == Target::request && root_.is_object(); }

 private:
  // A scalar or a container about to be opened, at its place in the tree.
  // Positions are worked out only for a fault, so a long request is walked
  // once.
  bool check_request_value(const json& v) {
    if (target_ != Target::request) return true;
    if (stack_.empty()) {
      if (v.is_object() || v.is_array()) return true;
      Scanner scan(text_);
      return fail(fmt::format("invalid type: {}, expected struct JsonRpcRequest", describe(v)),
                  scan.value_end(scan.skip_space(0)));
    }
    if (stack_.size() != 1) return true;
    bool in_array = root_.is_array();
    std::size_t index = in_array ? root_.size() : member_index_ - 1;
    auto where = [&](bool trailing) {
      auto at = in_array ? Scanner(text_).element(index) : Scanner(text_).member(index);
      if (trailing) return at.value_begin;
      bool container = v.is_object() || v.is_array();
      return container ? (at.value_begin > 0 ? at.value_begin - 1 : 0) : at.value_end;
    };
    if (in_array && index >= kFields.size()) return fail("trailing characters", where(true));
    int field = in_array ? static_cast<int>(index) : field_;
    bool wrong = (field == 0 && !v.is_null() && !v.is_string()) || (field == 2 && !v.is_string());
    if (wrong) return fail(fmt::format("invalid type: {}, expected a string", describe(v)), where(false));
    return true;
  }

  bool scalar(json v) {
    if (!check_request_value(v)) return false;
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    if (keeps_fields() && stack_.size() == 1) {
      field_slot() = std::move(v);
      return true;
    }
    json& parent = *stack_.back();
    if (parent.is_object()) {
      parent[key_] = std::move(v);
    } else {
      parent.push_back(std::move(v));
    }
    return true;
  }

  // Where the value of the request object's current member goes.
  json& field_slot() {
    switch (field_) {
      case 0:
        // Only null reaches here (a string is taken by `string`, any other
        // type refused): no "jsonrpc".
        return dropped_;
      case 1:
        return request_.id;
      case 3:
        return request_.params;
      default:
        // "method" is a string, taken by `string`; other members are dropped.
        return dropped_;
    }
  }

  bool open(json container) {
    if (!check_request_value(container)) return false;
    if (stack_.size() >= kMaxDepth) {
      return fail("recursion limit exceeded", nth_open_bracket(stack_.size()));
    }
    if (stack_.empty()) {
      root_ = std::move(container);
      stack_.push_back(&root_);
      return true;
    }
    if (keeps_fields() && stack_.size() == 1) {
      json& slot = field_slot();
      slot = std::move(container);
      stack_.push_back(&slot);
      return true;
    }
    json& parent = *stack_.back();
    if (parent.is_object()) {
      json& slot = parent[key_];
      slot = std::move(container);
      stack_.push_back(&slot);
    } else {
      parent.push_back(std::move(container));
      stack_.push_back(&parent.back());
    }
    return true;
  }

  bool close() {
    if (stack_.size() == 1 && target_ == Target::request) {
      // The end of the request, where a missing part is told (walked for a
      // fault only).
      auto end = [&] { return Scanner(text_).value_end(Scanner(text_).skip_space(0)); };
      if (root_.is_object()) {
        if (!seen_[1]) return fail("missing field `id`", end());
        if (!seen_[2]) return fail("missing field `method`", end());
      } else if (root_.size() < kFields.size()) {
        return fail(
            fmt::format("invalid length {}, expected struct JsonRpcRequest with 4 elements", root_.size()), end());
      }
    }
    stack_.pop_back();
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

  bool fail(std::string message, std::size_t offset) {
    if (message_.empty()) message_ = message + " at " + position_text(text_, offset);
    return false;
  }

  std::string_view text_;
  Target target_;
  json root_;
  JsonRpcRequest request_;
  json dropped_;  // the value of a request object's member that is not kept
  std::vector<json*> stack_;
  std::string key_;
  // Request members seen so far, by their place in kFields.
  std::array<bool, 4> seen_{};
  int field_ = -1;
  std::size_t member_index_ = 0;
  std::string message_;
};

// Runs the reader over the whole text; throws its message.
void run(Reader& reader, std::string_view text) {
  bool ok = json::sax_parse(text.begin(), text.end(), &reader, json::input_format_t::json, true);
  if (reader.failed()) throw Error(reader.message());
  if (!ok) throw Error("expected value at " + position_text(text, 0));
}

json read_value(std::string_view text) {
  Reader reader(text, Target::value);
  run(reader, text);
  return std::move(reader.root());
}

// A request text read: the request object's fields as the reader kept them,
// or the four elements of the array form.
struct ReadFields {
  JsonRpcRequest request;
  bool is_object = false;
};

// The common request read without the general reader: an object whose
// member names are plain text, whose "method" (and "jsonrpc", else null) is
// plain text, and whose other values are plain text, integers of up to 18
// digits, literals, or arrays and objects that the library's own parser
// reads. Plain text is printable ASCII other than the quote and the
// backslash. Anything else (an escape, another byte, another number, a
// repeated or missing field, any fault) is left to the general reader, which
// reads it to the same request or words its fault.
class CommonReader {
 public:
  explicit CommonReader(std::string_view text) : t_(text) {}

  std::optional<ReadFields> run() {
    std::size_t i = space(0);
    if (i >= t_.size() || t_[i] != '{') return std::nullopt;
    i = space(i + 1);
    ReadFields out;
    out.is_object = true;
    std::array<bool, 4> seen{};
    for (;;) {
      std::string_view key;
      if (!plain_text(i, key)) return std::nullopt;
      i = space(i);
      if (i >= t_.size() || t_[i] != ':') return std::nullopt;
      i = space(i + 1);
      const auto known = std::find(kFields.begin(), kFields.end(), key);
      const int field = known == kFields.end() ? -1 : static_cast<int>(known - kFields.begin());
      if (field >= 0) {
        if (seen[field]) return std::nullopt;
        seen[field] = true;
      }
      if (i < t_.size() && t_[i] == '"') {
        std::string_view text;
        if (!plain_text(i, text)) return std::nullopt;
        if (field == 0) out.request.jsonrpc = std::string(text);
        if (field == 1) out.request.id = std::string(text);
        if (field == 2) out.request.method = std::string(text);
        if (field == 3) out.request.params = std::string(text);
      } else {
        json value;
        if (field == 2 || !other_value(i, value)) return std::nullopt;
        if (field == 0 && !value.is_null()) return std::nullopt;
        if (field == 1) out.request.id = std::move(value);
        if (field == 3) out.request.params = std::move(value);
      }
      i = space(i);
      if (i >= t_.size()) return std::nullopt;
      if (t_[i] == '}') break;
      if (t_[i] != ',') return std::nullopt;
      i = space(i + 1);
    }
    if (space(i + 1) != t_.size() || !seen[1] || !seen[2]) return std::nullopt;
    return out;
  }

 private:
  // Nesting below the top level that is left to the general reader (which
  // refuses nesting past kMaxDepth).
  static constexpr int kDepth = 64;

  std::size_t space(std::size_t i) const {
    while (i < t_.size() && is_json_space(t_[i])) ++i;
    return i;
  }

  // A quoted plain text at `i`; `i` ends past the closing quote.
  bool plain_text(std::size_t& i, std::string_view& text) const {
    if (i >= t_.size() || t_[i] != '"') return false;
    for (std::size_t j = i + 1; j < t_.size(); ++j) {
      const auto byte = static_cast<unsigned char>(t_[j]);
      if (byte == '"') {
        text = t_.substr(i + 1, j - i - 1);
        i = j + 1;
        return true;
      }
      if (byte < 0x20 || byte >= 0x80 || byte == '\\') return false;
    }
    return false;
  }

  bool literal(std::size_t& i, std::string_view word) const {
    if (t_.substr(i, word.size()) != word) return false;
    i += word.size();
    return true;
  }

  // A literal, an integer or a container at `i`; `i` ends past it.
  bool other_value(std::size_t& i, json& value) const {
    if (i >= t_.size()) return false;
    const char c = t_[i];
    if (c == '-' || (c >= '0' && c <= '9')) return integer(i, value);
    if (literal(i, "true")) {
      value = true;
    } else if (literal(i, "false")) {
      value = false;
    } else if (literal(i, "null")) {
      value = nullptr;
    } else {
      return c == '{' || c == '[' ? container(i, value) : false;
    }
    return true;
  }

  // The library reads a minus sign's integers as signed, others as unsigned.
  bool integer(std::size_t& i, json& value) const {
    std::size_t j = i;
    const bool negative = t_[j] == '-';
    if (negative) ++j;
    const std::size_t first = j;
    std::uint64_t n = 0;
    while (j < t_.size() && t_[j] >= '0' && t_[j] <= '9') n = n * 10 + static_cast<std::uint64_t>(t_[j++] - '0');
    const std::size_t digits = j - first;
    if (digits == 0 || digits > 18 || (digits > 1 && t_[first] == '0')) return false;
    if (j < t_.size() && (t_[j] == '.' || t_[j] == 'e' || t_[j] == 'E')) return false;
    if (negative) {
      value = -static_cast<std::int64_t>(n);
    } else {
      value = n;
    }
    i = j;
    return true;
  }

  bool container(std::size_t& i, json& value) const {
    int depth = 0;
    for (std::size_t j = i; j < t_.size(); ++j) {
      const char d = t_[j];
      if (d == '"') {
        for (++j; j < t_.size() && t_[j] != '"'; ++j) {
          if (t_[j] == '\\') ++j;
        }
      } else if (d == '{' || d == '[') {
        if (++depth > kDepth) return false;
      } else if ((d == '}' || d == ']') && --depth == 0) {
        value = json::parse(t_.data() + i, t_.data() + j + 1, nullptr, false);
        if (value.is_discarded()) return false;
        i = j + 1;
        return true;
      }
    }
    return false;
  }

  std::string_view t_;
};

ReadFields read_fields(std::string_view text) {
  if (auto common = CommonReader(text).run()) return std::move(*common);
  Reader reader(text, Target::request);
  run(reader, text);
  ReadFields out;
  out.is_object = reader.keeps_fields();
  if (out.is_object) {
    out.request = std::move(reader.request());
    return out;
  }
  json& value = reader.root();
  if (value[0].is_string()) out.request.jsonrpc = value[0].get<std::string>();
  out.request.id = std::move(value[1]);
  out.request.method = value[2].get<std::string>();
  out.request.params = std::move(value[3]);
  return out;
}

}  // namespace

json parse_json(std::string_view text) { return read_value(text); }

JsonRpcRequest parse_request(std::string_view text) { return std::move(read_fields(text).request); }

ReadRequest read_request(std::string_view text) {
  ReadRequest out;
  std::string fault;
  try {
    ReadFields read = read_fields(text);
    out.is_json = true;
    out.is_object = read.is_object;
    out.request = std::move(read.request);
    out.method = out.request->method;
    return out;
  } catch (const Error& error) {
    fault = error.what();
  }
  try {
    json value = read_value(text);
    out.is_json = true;
    out.is_object = value.is_object();
    if (out.is_object) {
      auto it = value.find("method");
      if (it != value.end() && it->is_string()) out.method = it->get<std::string>();
    }
    out.message = std::move(fault);
  } catch (const Error& error) {
    out.message = error.what();
  }
  return out;
}

}  // namespace orvix::rpc
