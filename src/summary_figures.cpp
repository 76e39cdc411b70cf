/*
 * Turns Chinese numerals into digits and finds the figures of a reply that its transcript does not
 * support. The transcript is searched twice, as it stands and after conversion, so a spoken 三十五
 * supports a written 35. Conversion cuts the text into runs of numerals, values each run by itself
 * and copies the other characters through.
 */
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "summary.hpp"
#include "util.hpp"
#include "util/unicode.hpp"

namespace orvix::summary {

namespace {

// 零..九 as 0..9 and 两 as 2; none for any other character.
std::optional<std::uint64_t> numeral_digit(char32_t c) {
  static constexpr std::u32string_view kDigits = U"零一二三四五六七八九";
  // The position in the list is the value, so the order of kDigits matters.
  if (auto at = kDigits.find(c); at != std::u32string_view::npos) return at;
  if (c == U'两') return 2;
  return std::nullopt;
}

bool is_numeral_unit(char32_t c) { return c == U'十' || c == U'百' || c == U'千' || c == U'万' || c == U'亿'; }

// The value of one run of numerals; unsigned arithmetic wraps as it goes.
std::uint64_t numeral_value(std::u32string_view run) {
  // digit waits for its unit, section sums what lies below the next 万 or 亿, and high holds what
  // those have closed. 三万五千二百 leaves high 30000 and section 5200, giving 35200.
  std::uint64_t digit = 0, section = 0, high = 0;
  for (char32_t c : run) {
    if (auto d = numeral_digit(c)) {
      digit = *d;
    } else if (c == U'十') {
      // A bare 十 counts as one ten: 十五 is 15.
      section += 10 * (digit == 0 ? 1 : digit);
      digit = 0;
    } else if (c == U'百') {
      section += 100 * digit;
      digit = 0;
    } else if (c == U'千') {
      section += 1000 * digit;
      digit = 0;
    } else if (c == U'万') {
      high += (digit + section) * 10000;
      digit = section = 0;
    } else if (c == U'亿') {
      // Multiplies high as well, so 一万亿 becomes 10000 * 100000000.
      high = (digit + section + high) * 100000000;
      digit = section = 0;
    }
  }
  return digit + section + high;
}

}  // namespace

std::string chinese_numerals_to_digits(std::string_view text) {
  const std::u32string chars = util::to_utf32(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < chars.size()) {
    // A run may start with a digit or 十 only; a leading 百, 千, 万 or 亿 is copied as text.
    if (!numeral_digit(chars[i]) && chars[i] != U'十') {
      util::append_utf8(out, chars[i++]);
      continue;
    }
    const std::size_t start = i;
    while (i < chars.size() && (numeral_digit(chars[i]) || is_numeral_unit(chars[i]))) ++i;
    out += std::to_string(numeral_value(std::u32string_view(chars).substr(start, i - start)));
    // 点 is a decimal point only between numerals: 三点五 gives 3.5, while 三点 followed by other text
    // stays 3点.
    if (i + 1 < chars.size() && chars[i] == U'点' && numeral_digit(chars[i + 1])) {
      out.push_back('.');
      for (++i; i < chars.size(); ++i) {
        auto d = numeral_digit(chars[i]);
        if (!d) break;
        out += std::to_string(*d);
      }
    }
  }
  return out;
}

std::vector<std::string> unsupported_figures(std::string_view transcript, std::string_view reply) {
  // Figures are matched as text, not by value.
  std::set<std::string> supported;
  for (const auto& figure : figures_in(transcript)) supported.insert(figure);
  for (const auto& figure : figures_in(chinese_numerals_to_digits(transcript))) supported.insert(figure);
  std::vector<std::string> reported;
  for (auto& figure : figures_in(reply)) {
    const auto value = util::parse_f64(figure);
    // Figures up to 10 are never reported, nor are those that do not parse as a number.
    if (!value || *value <= 10.0 || supported.contains(figure)) continue;
    // Drops only direct repeats among the reported: 25, 25 gives one entry, 25, 30, 25 gives
    // three.
    if (!reported.empty() && reported.back() == figure) continue;
    reported.push_back(std::move(figure));
  }
  return reported;
}

}  // namespace orvix::summary
