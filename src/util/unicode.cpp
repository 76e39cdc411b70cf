/*
 * Decodes, encodes, cuts and classifies UTF-8 text, with ICU supplying the decoding macros,
 * character properties and case mappings. The two single-character decoders turn a bad sequence
 * into U+FFFD marked invalid, and the iterator in the header steps with the forward one, so
 * conversion to code points and counting agree on where characters lie. The functions that shorten
 * text look at the top two bits of a byte instead and decode nothing. ICU's offsets are 32-bit, so
 * text given to the decoders must stay below 2 GiB.
 */
#include "util/unicode.hpp"

#include <cstdint>
#include <cstring>

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace orvix::util {

std::size_t ascii_prefix(std::string_view text) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word = 0;
    // The copy avoids an unaligned read; byte order does not matter, because the mask is the same
    // for each byte.
    std::memcpy(&word, text.data() + i, 8);
    // Leaves i at the start of this word, and the byte loop below finds the exact position.
    if ((word & kHighBits) != 0) break;
  }
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  return i;
}

Utf8Char utf8_char_at(std::string_view text, std::size_t offset) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  auto i = static_cast<int32_t>(offset);
  UChar32 c;
  U8_NEXT(s, i, static_cast<int32_t>(text.size()), c);
  // U8_NEXT has moved i past the character and made c negative for an ill-formed sequence, so the
  // distance moved is the size in both cases.
  return {c < 0 ? U'\uFFFD' : static_cast<char32_t>(c), c >= 0, offset, static_cast<std::size_t>(i) - offset};
}

Utf8Char utf8_char_before(std::string_view text, std::size_t end) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  auto i = static_cast<int32_t>(end);
  UChar32 c;
  U8_PREV(s, 0, i, c);
  auto start = static_cast<std::size_t>(i);
  return {c < 0 ? U'\uFFFD' : static_cast<char32_t>(c), c >= 0, start, end - start};
}

std::u32string to_utf32(std::string_view text) {
  std::u32string out;
  // The byte count is an upper bound on the characters, so the loop does not reallocate.
  out.reserve(text.size());
  for (Utf8Char c : Utf8Chars(text)) out.push_back(c.value);
  return out;
}

// Picks the length by range and puts six bits in each trailing byte: U+4E2D becomes E4 B8 AD. The
// caller must pass a Unicode scalar value, as nothing is checked here.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string to_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) append_utf8(out, c);
  return out;
}

std::string_view first_chars(std::string_view text, std::size_t limit) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == limit) return text.substr(0, i);
    ++chars;
  }
  return text;
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for ([[maybe_unused]] Utf8Char c : Utf8Chars(text)) ++count;
  return count;
}

// Steps back over at most three trail bytes to the last lead byte. A tail of E4 B8 finds the lead
// at k = 2, which wants two trail bytes and has one, so 2 is returned; with AD added, k is 3 and
// the result is 0.
std::size_t incomplete_utf8_tail(std::string_view bytes) {
  for (std::size_t k = 1; k <= 3 && k <= bytes.size(); ++k) {
    const auto lead = static_cast<std::uint8_t>(bytes[bytes.size() - k]);
    if (U8_IS_TRAIL(lead)) continue;
    // The lead wants more bytes than are there, and every byte after it is one
    // a valid sequence can have there: decoding stops only at the end.
    const bool wants_more = static_cast<std::size_t>(U8_COUNT_TRAIL_BYTES(lead)) >= k;
    return wants_more && utf8_char_at(bytes, bytes.size() - k).size == k ? k : 0;
  }
  return 0;
}

void cut_at_char_boundary(std::string& text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return;
  // text[cut] is the first byte to be dropped; while it is a trail byte, the cut would split a
  // character. An "a" followed by a three-byte character, cut at 3, shrinks to 1 byte.
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
}

bool is_alphanumeric(char32_t c) {
  auto u = static_cast<UChar32>(c);
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
  auto type = u_charType(u);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

namespace {

bool is_spaced_word_char(UChar32 c) {
  if ((c >= 0x3000 && c <= 0x303F) || (c >= 0x3400 && c <= 0x9FFF) || (c >= 0xFF00 && c <= 0xFFEF)) return false;
  return c >= 0 && is_alphanumeric(static_cast<char32_t>(c));
}

}  // namespace

void append_spaced(std::string& text, std::string_view piece) {
  if (!text.empty() && !piece.empty()) {
    Utf8Char last_char = utf8_char_before(text, text.size());
    Utf8Char first_char = utf8_char_at(piece, 0);
    // -1 stands for an invalid neighbour: it is neither a word character nor punctuation, so no
    // blank is added beside it.
    const UChar32 last = last_char.valid ? static_cast<UChar32>(last_char.value) : -1;
    const UChar32 first = first_char.valid ? static_cast<UChar32>(first_char.value) : -1;
    const bool after_word = is_spaced_word_char(last) || last == '!' || last == ',' || last == '.' || last == ':' ||
                            last == ';' || last == '?';
    if (after_word && is_spaced_word_char(first)) text += ' ';
  }
  text += piece;
}

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

bool is_alphabetic(char32_t c) { return u_isUAlphabetic(static_cast<UChar32>(c)) != 0; }

std::string to_lower_unicode(std::string_view text) {
  bool ascii = true;
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  std::string out;
  if (ascii) {
    out.assign(text);
    for (auto& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return out;
  }
  auto wide = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps the result independent of the process's language settings, such as the
  // Turkish rules for i.
  wide.toLower(icu::Locale::getRoot());
  wide.toUTF8String(out);
  return out;
}

std::string to_upper_unicode(std::string_view text) {
  std::string out;
  auto wide = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  wide.toUpper(icu::Locale::getRoot());
  wide.toUTF8String(out);
  return out;
}

std::vector<std::string> split_white_space(std::string_view text) {
  std::vector<std::string> pieces;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  // -1 means that no piece is open. Invalid bytes count as non-space and stay inside their piece.
  int32_t start = -1;
  while (i < length) {
    int32_t at = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    bool space = c >= 0 && u_isUWhiteSpace(c);
    if (space && start >= 0) {
      pieces.emplace_back(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(at - start)));
      start = -1;
    } else if (!space && start < 0) {
      start = at;
    }
  }
  if (start >= 0) pieces.emplace_back(text.substr(static_cast<std::size_t>(start)));
  return pieces;
}

}  // namespace orvix::util
