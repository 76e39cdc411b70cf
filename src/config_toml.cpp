// Reading and writing config.toml. The text is checked before toml++ parses
// it, and TOML text is written here rather than by toml++'s formatter: the
// parser assumes (without checking) that no control character reaches a key,
// and the formatter's line-width estimate casts log10 of any number in an
// array to an unsigned size, which is undefined for inf, nan, tiny floats and
// the smallest integer.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>
#include <sstream>

#include "config.hpp"
#include "error.hpp"
#include "util.hpp"

namespace orvix::config {
namespace {

// TOML text may hold no control character other than tab, CR and LF.
std::optional<std::string> control_character_error(std::string_view text) {
  std::size_t line = 1;
  // Read as unsigned, so the bytes of multi-byte UTF-8 characters are 0x80 or more and pass the
  // test below instead of looking negative.
  for (unsigned char c : text) {
    if (c == '\n') {
      ++line;
      continue;
    }
    if ((c < 0x20 && c != '\t' && c != '\r') || c == 0x7f) {
      // The longest text is "U+" and four digits, seven bytes with the terminator.
      std::array<char, 8> code{};
      std::snprintf(code.data(), code.size(), "U+%04X", static_cast<unsigned>(c));
      return "line " + std::to_string(line) + " holds the control character " + code.data() +
             " (only tab, CR and LF are allowed in TOML)";
    }
  }
  return std::nullopt;
}

// Only ASCII letters, digits, "_" and "-" may stand unquoted in a TOML key. An empty key is legal
// only in quotes.
bool is_bare_key(std::string_view key) {
  if (key.empty()) return false;
  for (unsigned char c : key) {
    if (!(std::isalnum(c) != 0 || c == '_' || c == '-')) return false;
  }
  return true;
}

void write_basic_string(std::ostream& out, std::string_view text) {
  out << '"';
  for (unsigned char c : text) {
    switch (c) {
      case '"': out << "\\\""; break;
      case '\\': out << "\\\\"; break;
      case '\b': out << "\\b"; break;
      case '\t': out << "\\t"; break;
      case '\n': out << "\\n"; break;
      case '\f': out << "\\f"; break;
      case '\r': out << "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          std::array<char, 8> code{};
          std::snprintf(code.data(), code.size(), "\\u%04X", static_cast<unsigned>(c));
          out << code.data();
        } else {
          out << static_cast<char>(c);
        }
    }
  }
  out << '"';
}

void write_key(std::ostream& out, std::string_view key) {
  if (is_bare_key(key)) {
    out << key;
  } else {
    write_basic_string(out, key);
  }
}

// to_chars gives the shortest text that reads back as the same double, at most 24 characters, so
// the buffer is large enough.
std::string float_text(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::array<char, 32> buffer{};
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  std::string text(buffer.data(), ec == std::errc{} ? end : buffer.data());
  // Without a point or an exponent TOML would read the number back as an integer: 3.0 comes out as
  // "3" and is made "3.0", while "1e+30" is left alone.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

// Declared ahead because tables and values write each other recursively.
void write_inline(std::ostream& out, const toml::node& node);

void write_inline_table(std::ostream& out, const toml::table& table) {
  if (table.empty()) {
    out << "{}";
    return;
  }
  out << "{ ";
  bool first = true;
  for (const auto& [key, value] : table) {
    if (!first) out << ", ";
    first = false;
    write_key(out, key.str());
    out << " = ";
    write_inline(out, value);
  }
  out << " }";
}

void write_inline(std::ostream& out, const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: write_basic_string(out, node.as_string()->get()); break;
    case toml::node_type::integer: out << node.as_integer()->get(); break;
    case toml::node_type::floating_point: out << float_text(node.as_floating_point()->get()); break;
    case toml::node_type::boolean: out << (node.as_boolean()->get() ? "true" : "false"); break;
    case toml::node_type::date: out << node.as_date()->get(); break;
    case toml::node_type::time: out << node.as_time()->get(); break;
    case toml::node_type::date_time: out << node.as_date_time()->get(); break;
    case toml::node_type::table: write_inline_table(out, *node.as_table()); break;
    case toml::node_type::array: {
      const auto& array = *node.as_array();
      if (array.empty()) {
        out << "[]";
        break;
      }
      out << "[ ";
      for (std::size_t i = 0; i < array.size(); ++i) {
        if (i != 0) out << ", ";
        write_inline(out, array[i]);
      }
      out << " ]";
      break;
    }
    case toml::node_type::none: break;
  }
}

// A table written inline in the source stays a value on its key's line; other tables get a header.
bool is_section(const toml::node& node) {
  auto* table = node.as_table();
  return table != nullptr && !table->is_inline();
}

// An empty array has no element to carry a header, so it is written as the plain value [].
bool is_table_array(const toml::node& node) {
  auto* array = node.as_array();
  return array != nullptr && !array->empty() && array->is_array_of_tables();
}

// Each part is quoted on its own when needed, so key "b.c" under "a" gives a."b.c" and is not
// mistaken for three levels.
std::string header_path(const std::string& parent, std::string_view key) {
  std::ostringstream out;
  write_key(out, key);
  return parent.empty() ? out.str() : parent + "." + out.str();
}

// Builds the document by recursion between `body` and `section`, adding to one stream. With x = 1
// and a table a holding only b, itself holding c = 2, the output is "x = 1", a blank line, "[a.b]"
// and "c = 2".
class DocumentWriter {
 public:
  std::string text() const { return out_.str(); }

  void body(const toml::table& table, const std::string& path) {
    // Plain values must come before any subsection: in TOML, a key line after a header belongs to
    // that header's table.
    for (const auto& [key, value] : table) {
      if (is_section(value) || is_table_array(value)) continue;
      write_key(out_, key.str());
      out_ << " = ";
      write_inline(out_, value);
      out_ << '\n';
    }
    for (const auto& [key, value] : table) {
      std::string child = header_path(path, key.str());
      if (is_section(value)) {
        section(*value.as_table(), "[" + child + "]", child);
      } else if (is_table_array(value)) {
        // Every element repeats the same header, and each repetition starts a new element when
        // read back.
        for (const auto& element : *value.as_array()) section(*element.as_table(), "[[" + child + "]]", child);
      }
    }
  }

 private:
  // A table holding only further sections needs no header of its own.
  void section(const toml::table& table, const std::string& header, const std::string& path) {
    // An empty table is excluded from the shortcut, since without its header it would vanish from
    // the document.
    bool only_sections = !table.empty() && std::all_of(table.begin(), table.end(), [](const auto& entry) {
      return is_section(entry.second) || is_table_array(entry.second);
    });
    // Elements of a table array keep their header even if they hold only sections, because the
    // header is what separates one element from the next.
    if (!only_sections || header.rfind("[[", 0) == 0) {
      // Puts a blank line between sections but none at the top of the document.
      if (out_.tellp() > 0) out_ << '\n';
      out_ << header << '\n';
    }
    body(table, path);
  }

  std::ostringstream out_;
};

}  // namespace

toml::table read_toml(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    // Only a missing file counts as empty. Other failures throw, so a save does not replace a file
    // it could not read with one holding a single setting.
    if (errno == ENOENT) return {};
    throw os_error(path, errno);
  }
  if (S_ISDIR(st.st_mode)) throw os_error(path, EISDIR);
  auto text = util::read_file(path);
  // errno may be 0 when reading fails, and an error saying "success" would mislead, so EIO stands
  // in.
  if (!text) throw os_error(path, errno == 0 ? EIO : errno);
  // Must run before the parse below, which does not check for this itself.
  if (auto problem = control_character_error(*text)) throw Error(path + ": " + *problem);
  try {
    return toml::parse(*text, path);
  } catch (const toml::parse_error& e) {
    throw Error(path + ": " + std::string(e.description()));
  }
}

std::string toml_value_text(const toml::node& node) {
  // A string is returned without quotes or escapes, unlike in the document. An array of 1 and 2
  // becomes "[ 1, 2 ]".
  if (auto s = node.as_string()) return s->get();
  std::ostringstream out;
  write_inline(out, node);
  return out.str();
}

std::string toml_document_text(const toml::table& table) {
  DocumentWriter writer;
  writer.body(table, "");
  return writer.text();
}

}  // namespace orvix::config
