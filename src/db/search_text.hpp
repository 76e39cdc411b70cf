// The text rules of the full-text index: what counts as blank, and the search
// text of a segment (its text with the Chinese words of a CJK text appended).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvix::db {

// "Blank": empty after removing Unicode white space from both ends. The SQL
// expression below trims exactly the same characters, so triggers and
// queries agree with `is_blank`.
bool is_blank(std::string_view text);
// A SQL expression giving the white-space characters to pass as trim's
// second argument: trim(x, <blank_chars_sql()>).
std::string_view blank_chars_sql();

// The text the full-text index sees for a segment: the trimmed text, and for
// a text holding CJK characters, its Chinese words appended.
std::string fts_search_text(std::string_view text);
// The tokens that fts_search_text keeps: each token trimmed, when not empty
// and holding at least one CJK character.
std::vector<std::string> keep_cjk_tokens(const std::vector<std::string>& tokens);
bool is_cjk(char32_t c);

}  // namespace orvix::db
