// The search text of a segment: what the unicode61 full-text index sees.
#include "db.hpp"
#include "log.hpp"
#include "util.hpp"
#include "util/unicode.hpp"
#include "zh_segment.hpp"

namespace orvix::db {

bool is_cjk(char32_t c) {
  return (c >= 0x3000 && c <= 0x303F) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFF00 && c <= 0xFFEF);
}

namespace {

bool has_cjk(std::string_view text) {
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
    kept = keep_cjk_tokens(zh_segment::cut_for_search(trimmed));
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
