// The markup tokenizer, character references, zip entries and the readers of
// Word, PowerPoint and Excel files. No XML library: the tokenizer is the whole
// parser, which is all the visible text of these parts needs.
#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "doc_text.hpp"
#include "doc_text_internal.hpp"
#include "util.hpp"
#include "util/unicode.hpp"

namespace orvix::doc_text {

// ---- Tokenizer --------------------------------------------------------------

void scan_markup(std::string_view input, const std::function<void(const MarkupToken&)>& handler) {
  // Empty runs are dropped here, so two adjacent tags give no text token between them and a
  // handler can rely on a text token being non-empty.
  auto text = [&](std::string_view run) {
    if (run.empty()) return;
    MarkupToken token;
    token.text = run;
    handler(token);
  };
  std::size_t pos = 0;
  while (pos < input.size()) {
    std::size_t lt = input.find('<', pos);
    if (lt == std::string_view::npos) {
      text(input.substr(pos));
      return;
    }
    text(input.substr(pos, lt - pos));
    std::string_view rest = input.substr(lt);
    if (rest.starts_with("<!--")) {
      // The search starts after the four opening characters, so the dashes of the opener cannot
      // also serve as the end. A comment that never closes swallows the rest of the input.
      std::size_t end = input.find("-->", lt + 4);
      if (end == std::string_view::npos) return;
      pos = end + 3;
      continue;
    }
    if (rest.starts_with("<![CDATA[")) {
      std::size_t start = lt + 9;
      std::size_t end = input.find("]]>", start);
      // Unlike an unclosed comment, an unclosed CDATA section keeps its content: everything up to
      // the end of the input is passed on as text.
      if (end == std::string_view::npos) {
        text(input.substr(start));
        return;
      }
      text(input.substr(start, end - start));
      pos = end + 3;
      continue;
    }
    std::size_t gt = input.find('>', lt + 1);
    // A "<" with no ">" after it is no tag; the remainder goes out as text with the "<" included.
    if (gt == std::string_view::npos) {
      text(rest);
      return;
    }
    std::string_view inner = input.substr(lt + 1, gt - lt - 1);
    pos = gt + 1;
    if (inner.starts_with('!') || inner.starts_with('?')) continue;
    MarkupToken tag;
    tag.kind = MarkupToken::Kind::tag;
    if (inner.starts_with('/')) {
      tag.closing = true;
      while (inner.starts_with('/')) inner.remove_prefix(1);
    }
    // The closing slashes come off before the name is split from the attributes, so "w:br/" yields
    // the name "w:br" and the slash never ends up in an attribute view.
    if (inner.ends_with('/')) {
      tag.self_closing = true;
      while (inner.ends_with('/')) inner.remove_suffix(1);
    }
    tag.name = inner;
    // Splits at the first white space by character, not by byte, since white space may be several
    // bytes long. For the tag content c r="A1" t="s" the name is "c" and the attributes are r="A1"
    // t="s". Without white space the name stays the whole content and the attributes stay empty.
    for (util::Utf8Char c : util::Utf8Chars(inner)) {
      if (c.valid && util::is_white_space(c.value)) {
        tag.name = inner.substr(0, c.offset);
        tag.attributes = inner.substr(c.end());
        break;
      }
    }
    handler(tag);
  }
}

// ---- Character references -------------------------------------------------

namespace {

// The text a reference name stands for, or nullopt when it is not one.
std::optional<std::string> reference(std::string_view name) {
  if (name == "lt") return "<";
  if (name == "gt") return ">";
  if (name == "amp") return "&";
  if (name == "quot") return "\"";
  if (name == "apos") return "'";
  if (name == "nbsp") return " ";
  if (!name.starts_with('#')) return std::nullopt;
  name.remove_prefix(1);
  unsigned base = 10;
  if (name.starts_with('x') || name.starts_with('X')) {
    base = 16;
    name.remove_prefix(1);
  }
  // "&#;" and "&#x;" carry no digits; without this test they would turn into a NUL character.
  if (name.empty()) return std::nullopt;
  std::uint32_t code = 0;
  for (char c : name) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    code = code * base + digit;
    // Testing after each digit keeps the arithmetic in range: code is at most 0x10FFFF before a
    // step, and sixteen times that plus 15 still fits in 32 bits. For example "#x41" runs through
    // 4 and then 65, giving "A".
    if (code > 0x10FFFF) return std::nullopt;
  }
  // Surrogates are not characters and have no valid UTF-8 form, so such a reference stays as
  // written.
  if (code >= 0xD800 && code <= 0xDFFF) return std::nullopt;
  std::string out;
  util::append_utf8(out, code);
  return out;
}

// Bytes looked at after the "&", the ";" included, so a name may have at most ten bytes. The
// longest plain forms, "#1114111;" and "#x10FFFF;", need nine. The bound also keeps a text full of
// lone "&" from being searched to its end each time.
constexpr std::size_t REFERENCE_WINDOW = 11;

}  // namespace

// Works in a single pass and does not look at its own output again: "&amp;lt;" becomes "&lt;", not
// "<".
std::string decode_entities(std::string_view text) {
  std::size_t amp = text.find('&');
  if (amp == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (amp != std::string_view::npos) {
    out.append(text.substr(pos, amp - pos));
    std::string_view window = text.substr(amp + 1, REFERENCE_WINDOW);
    std::size_t semi = window.find(';');
    std::optional<std::string> replaced;
    if (semi != std::string_view::npos) replaced = reference(window.substr(0, semi));
    if (replaced) {
      out += *replaced;
      pos = amp + 1 + semi + 1;
    } else {
      // Just the "&" is consumed, so a reference that begins inside the rejected window is still
      // found. In "&x&lt;" the first try sees the name "x&lt" and fails, the second finds "lt",
      // and the result is "&x<".
      out += '&';
      pos = amp + 1;
    }
    amp = text.find('&', pos);
  }
  out.append(text.substr(pos));
  return out;
}

// ---- Zip archives -----------------------------------------------------------

Archive open_archive(const std::string& path) {
  try {
    return Archive::open(path);
  } catch (const Error& e) {
    // A file that could not be opened says nothing about its content, so its message passes on
    // without the "damaged" heading that other failures get.
    if (e.has_code(ErrorKind::archive, zip_archive::kFileNotOpened)) throw Error(e.what());
    throw Error({"damaged: not a valid Office file", e.what()});
  }
}

std::optional<std::string> zip_entry_text(const Archive& archive, const std::string& name) {
  auto index = archive.find(name);
  if (!index) return std::nullopt;
  std::string data;
  try {
    auto entry = archive.open_entry(*index);
    std::string buffer(65536, '\0');
    while (data.size() < MAX_ENTRY_BYTES) {
      // The last read is shortened so that data never grows past MAX_ENTRY_BYTES. The limit counts
      // bytes as they are delivered, whatever size the archive declares for the entry.
      auto want = std::min<std::size_t>(buffer.size(), MAX_ENTRY_BYTES - data.size());
      std::size_t n = entry.read(buffer.data(), want);
      if (n == 0) break;
      data.append(buffer.data(), n);
    }
  } catch (const Error&) {
    // A read that fails midway discards what was already read; callers get a whole part, one cut
    // at the limit, or nothing.
    return std::nullopt;
  }
  // A part cut at the read limit may end inside a character; that character
  // goes, not the whole part.
  if (data.size() == MAX_ENTRY_BYTES) data.resize(data.size() - util::incomplete_utf8_tail(data));
  if (!util::is_valid_utf8(data)) return std::nullopt;
  return data;
}

std::vector<std::string> numbered_entries(const Archive& archive, std::string_view prefix) {
  std::vector<std::pair<std::uint32_t, std::string>> found;
  const std::uint64_t count = archive.entry_count();
  for (std::uint64_t i = 0; i < count; ++i) {
    auto stored = archive.name(i);
    if (!stored) continue;
    std::string_view name(*stored);
    // The length test demands at least one character between prefix and ".xml". It also keeps the
    // two from overlapping and the subtraction below from wrapping around.
    if (name.size() <= prefix.size() + 4 || !name.starts_with(prefix) || !name.ends_with(".xml")) continue;
    std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - 4);
    std::uint64_t number = 0;
    bool ok = true;
    for (char c : digits) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      number = number * 10 + static_cast<unsigned>(c - '0');
      // Checked per digit, so the 64-bit number cannot overflow however long the digits run; an
      // entry with a larger number is left out.
      if (number > UINT32_MAX) {
        ok = false;
        break;
      }
    }
    if (ok) found.emplace_back(static_cast<std::uint32_t>(number), std::string(name));
  }
  // Pairs compare by number first, so "slide2.xml" comes before "slide10.xml", which a sort by
  // name would reverse.
  std::sort(found.begin(), found.end());
  std::vector<std::string> names;
  for (auto& [number, name] : found) names.push_back(std::move(name));
  return names;
}

// ---- Office Open XML --------------------------------------------------------

std::string ooxml_text(std::string_view part, std::string_view run_element, std::string_view paragraph_element) {
  std::string out;
  bool in_run = false;
  scan_markup(part, [&](const MarkupToken& token) {
    if (token.kind == MarkupToken::Kind::text) {
      if (in_run) out += decode_entities(token.text);
      return;
    }
    const auto& name = token.name;
    if (name == run_element) {
      // A self-closed run element has no closing tag to follow, so it must not switch collecting
      // on; otherwise the layout white space between later tags would be taken as text.
      in_run = !token.closing && !token.self_closing;
      return;
    }
    if (name == paragraph_element && token.closing) {
      out += '\n';
      return;
    }
    // Breaks and tabs count at their opening or self-closed tag, so "<w:br></w:br>" adds one line
    // break, not two.
    if (token.closing) return;
    if (name == "w:br" || name == "a:br" || name == "w:cr") {
      out += '\n';
    } else if (name == "w:tab" || name == "a:tab") {
      out += '\t';
    }
  });
  return out;
}

std::string docx_text(const std::string& path) {
  Archive archive = open_archive(path);
  auto body = zip_entry_text(archive, "word/document.xml");
  if (!body) throw Error("damaged: no document body");
  return ooxml_text(*body, "w:t", "w:p");
}

std::string pptx_text(const std::string& path) {
  Archive archive = open_archive(path);
  std::string out;
  for (const auto& name : numbered_entries(archive, "ppt/slides/slide")) {
    auto slide = zip_entry_text(archive, name);
    // An unreadable slide is skipped and the others are still read.
    if (!slide) continue;
    std::string text = ooxml_text(*slide, "a:t", "a:p");
    if (!has_non_white_space(text)) continue;
    // The slide's own trailing breaks come off first, so slides are separated by exactly one blank
    // line.
    out.append(trim_end(text));
    out += "\n\n";
  }
  return out;
}

namespace {

// Cells refer to these strings by position, so each "si" element must add one entry, even an empty
// one; a skipped entry would shift all later indexes. Several "t" pieces in one element are
// joined: "Total " and "2024" become "Total 2024". Text inside "rPh" is left out.
std::vector<std::string> shared_strings(std::string_view part) {
  std::vector<std::string> strings;
  bool in_si = false, in_t = false, in_phonetic = false;
  std::string buffer;
  scan_markup(part, [&](const MarkupToken& token) {
    if (token.kind == MarkupToken::Kind::text) {
      if (in_si && in_t && !in_phonetic) buffer += decode_entities(token.text);
      return;
    }
    bool opening = !token.closing && !token.self_closing;
    if (token.name == "si") {
      if (token.self_closing) {
        strings.emplace_back();
      } else if (token.closing) {
        strings.push_back(std::move(buffer));
        buffer.clear();
        in_si = false;
      } else {
        in_si = true;
      }
    } else if (token.name == "t") {
      in_t = opening;
    } else if (token.name == "rPh") {
      in_phonetic = opening;
    }
  });
  return strings;
}

// The value of a cell's t="..." attribute, empty when it has none.
std::string_view cell_type(std::string_view attributes) {
  for (std::size_t i = 0; i < attributes.size(); ++i) {
    if (attributes[i] != 't') continue;
    // Requiring white space before the "t" rejects names that merely end in it, such as ht="15".
    // In r="A1" t="s" the match is at offset 7, the value starts at 10, and the result is "s".
    bool at_word_start = i == 0 || attributes[i - 1] == ' ' || attributes[i - 1] == '\t' ||
                         attributes[i - 1] == '\n' || attributes[i - 1] == '\r' || attributes[i - 1] == '\f';
    if (!at_word_start || attributes.substr(i + 1, 2) != "=\"") continue;
    std::size_t start = i + 3;
    std::size_t end = attributes.find('"', start);
    if (end == std::string_view::npos) return {};
    return attributes.substr(start, end - start);
  }
  return {};
}

std::optional<std::uint64_t> parse_index(std::string_view text) { return util::parse_unsigned(text); }

// A cell's value gathers from its "v" and "t" elements and is settled at the closing "c"; formula
// text in other elements is ignored. Cells without a value leave no gap, so tabs separate the
// values found, not the sheet's columns.
std::string sheet_text(std::string_view part, const std::vector<std::string>& strings) {
  std::string out;
  std::string type;
  std::string value;
  bool in_v = false, in_t = false;
  std::vector<std::string> row;
  scan_markup(part, [&](const MarkupToken& token) {
    if (token.kind == MarkupToken::Kind::text) {
      if (in_v || in_t) value += decode_entities(token.text);
      return;
    }
    bool opening = !token.closing && !token.self_closing;
    const auto& name = token.name;
    if (name == "c") {
      if (!token.closing) {
        // State is reset at the opening tag, so nothing carries over from the cell before. A
        // self-closed cell ends here too and adds nothing to the row.
        type = cell_type(token.attributes);
        value.clear();
        return;
      }
      std::string_view v = util::trim(value);
      if (type == "b") {
        row.emplace_back(v == "1" ? "TRUE" : "FALSE");
      } else if (type == "s") {
        auto index = parse_index(v);
        // An index that does not parse or lies past the table adds nothing, which also covers a
        // workbook whose shared strings could not be read.
        if (index && *index < strings.size() && !strings[*index].empty()) row.push_back(strings[*index]);
      } else if (!v.empty()) {
        row.emplace_back(v);
      }
    } else if (name == "v") {
      in_v = opening;
    } else if (name == "t") {
      in_t = opening;
    } else if (name == "row" && token.closing && !row.empty()) {
      for (std::size_t i = 0; i < row.size(); ++i) {
        if (i > 0) out += '\t';
        out += row[i];
      }
      out += '\n';
      row.clear();
    }
  });
  return out;
}

}  // namespace

std::string xlsx_text(const std::string& path) {
  Archive archive = open_archive(path);
  auto strings_part = zip_entry_text(archive, "xl/sharedStrings.xml");
  // The shared strings are optional: without them, cells holding numbers, booleans or inline text
  // are still read.
  std::vector<std::string> strings = strings_part ? shared_strings(*strings_part) : std::vector<std::string>{};
  std::string out;
  for (const auto& name : numbered_entries(archive, "xl/worksheets/sheet")) {
    auto sheet = zip_entry_text(archive, name);
    if (!sheet) continue;
    std::string text = sheet_text(*sheet, strings);
    if (!has_non_white_space(text)) continue;
    out += text;
    out += '\n';
    // Tested after a whole sheet is added, so the result can exceed the limit; run_operation
    // passes it to finish_text, which makes the exact cut.
    if (out.size() > MAX_TEXT_BYTES) break;
  }
  return out;
}

}  // namespace orvix::doc_text
