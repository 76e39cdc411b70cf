// The search text of a segment: what the unicode61 full-text index sees.
#include "db/search_text.hpp"

#include "log.hpp"
#include "util.hpp"
#include "util/unicode.hpp"
#include "util/zh_segment.hpp"

namespace orvix::db {

// Unicode White_Space, the same set util::trim removes.
std::string_view blank_chars_sql() {
  return "char(9, 10, 11, 12, 13, 32, 133, 160, 5760, 8192, 8193, 8194, 8195, 8196, 8197, 8198, 8199, 8200, "
         "8201, 8202, 8232, 8233, 8239, 8287, 12288)";
}

bool is_blank(std::string_view text) { return util::trim(text).empty(); }

bool is_cjk(char32_t c) {
  return (c >= 0x3000 && c <= 0x303F) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFF00 && c <= 0xFFEF);
}

namespace {

bool has_cjk(std::string_view text) {
  text.remove_prefix(util::ascii_prefix(text));
  for (util::Utf8Char c : util::Utf8Chars(text)) {
    if (c.valid && is_cjk(c.value)) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> keep_cjk_tokens(const std::vector<std::string>& tokens) {
  std::vector<std::string> kept;
  for (const auto& token : tokens) {
    auto trimmed = util::trim(token);
    if (!trimmed.empty() && has_cjk(trimmed)) kept.emplace_back(trimmed);
  }
  return kept;
}

std::string fts_search_text(std::string_view text) {
  auto trimmed = util::trim(text);
  if (trimmed.empty()) return {};
  if (!has_cjk(trimmed)) return std::string(trimmed);
  std::vector<std::string> kept;
  try {
    kept = keep_cjk_tokens(util::zh_segment::cut_for_search(trimmed));
  } catch (const std::exception& e) {
    // Only a damaged build can get here (the dictionary is part of the program);
    // the line stays searchable by its own text.
    log::warn("orvix_engine::db", "Chinese word segmentation failed: {}", e.what());
  }
  std::string out(trimmed);
  for (const auto& token : kept) {
    out += ' ';
    out += token;
  }
  return out;
}

}  // namespace orvix::db
