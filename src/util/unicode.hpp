// Character-level text helpers over UTF-8: code points, Unicode classes,
// full lower-case mapping and white-space splitting.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvix::util {

// The code points of `text`; an invalid byte sequence gives U+FFFD.
std::u32string to_utf32(std::string_view text);
std::string to_utf8(std::u32string_view text);
void append_utf8(std::string& out, char32_t c);

// Number of code points (an invalid sequence counts as one).
std::size_t char_count(std::string_view text);

// The first `limit` characters (Unicode scalar values) of UTF-8 text: the
// text is cut only where a character begins.
std::string_view first_chars(std::string_view text, std::size_t limit);

// Alphabetic or numeric in Unicode: the Alphabetic property, or a decimal,
// letter or other number.
bool is_alphanumeric(char32_t c);
bool is_white_space(char32_t c);
// The Unicode Alphabetic property.
bool is_alphabetic(char32_t c);

// Appends `piece` to `text` as transcripts join their lines: one blank goes
// between them when `text` ends in a word character outside the CJK ranges
// (U+3000-303F, U+3400-9FFF, U+FF00-FFEF) or in one of ! , . : ; ? and
// `piece` begins with such a word character. So Chinese lines meet without a
// blank and English ones with one.
void append_spaced(std::string& text, std::string_view piece);

// The full Unicode lower-case mapping of the whole text (one character may
// become several).
std::string to_lower_unicode(std::string_view text);
// The full Unicode upper-case mapping ("\u00df" becomes "SS").
std::string to_upper_unicode(std::string_view text);

// The pieces between runs of Unicode white space, without empty ones.
std::vector<std::string> split_white_space(std::string_view text);

}  // namespace orvix::util
