// Character-level text helpers over UTF-8: code points, Unicode classes,
// full lower-case mapping and white-space splitting.
#pragma once

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace orvix::util {

// One character of UTF-8 text and the bytes it spans. An invalid sequence is
// one character of value U+FFFD with `valid` false; it spans the bytes up to
// where decoding can start again.
struct Utf8Char {
  char32_t value = 0;
  bool valid = true;
  std::size_t offset = 0;  // the first byte
  std::size_t size = 0;    // the number of bytes
  std::size_t end() const { return offset + size; }
};

// The number of leading bytes below 0x80: characters of one byte each, which
// need no decoding.
std::size_t ascii_prefix(std::string_view text);

// The character that starts at `offset` (< text.size()).
Utf8Char utf8_char_at(std::string_view text, std::size_t offset);
// The character that ends at `end` (> 0).
Utf8Char utf8_char_before(std::string_view text, std::size_t end);

// The characters of UTF-8 text in order: `for (Utf8Char c : Utf8Chars(text))`.
class Utf8Chars {
 public:
  class iterator {
   public:
    using value_type = Utf8Char;
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::forward_iterator_tag;
    using pointer = const Utf8Char*;
    using reference = const Utf8Char&;

    iterator() = default;
    iterator(std::string_view text, std::size_t offset) : text_(text) { load(offset); }
    const Utf8Char& operator*() const { return current_; }
    const Utf8Char* operator->() const { return &current_; }
    iterator& operator++() {
      load(current_.end());
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const iterator& other) const { return current_.offset == other.current_.offset; }

   private:
    void load(std::size_t offset) {
      current_ = offset < text_.size() ? utf8_char_at(text_, offset) : Utf8Char{0, true, text_.size(), 0};
    }
    std::string_view text_;
    Utf8Char current_;
  };

  explicit Utf8Chars(std::string_view text) : text_(text) {}
  iterator begin() const { return iterator(text_, 0); }
  iterator end() const { return iterator(text_, text_.size()); }

 private:
  std::string_view text_;
};

// The code points of `text`; an invalid byte sequence gives U+FFFD.
std::u32string to_utf32(std::string_view text);
std::string to_utf8(std::u32string_view text);
void append_utf8(std::string& out, char32_t c);

// Number of code points (an invalid sequence counts as one).
std::size_t char_count(std::string_view text);

// The number of bytes at the end of `bytes` that begin a character the bytes
// after them may still complete (0 to 3). A reader of text that arrives in
// pieces holds them back, so that a character split between two pieces
// decodes as it would in one; bytes no continuation can make valid are not
// held.
std::size_t incomplete_utf8_tail(std::string_view bytes);

// Cuts `text` to at most `max_bytes` bytes, where a character begins.
void cut_at_char_boundary(std::string& text, std::size_t max_bytes);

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
