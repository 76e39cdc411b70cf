/*
 * Rewrites spoken Chinese numerals in a text as Arabic digits in one pass from left to right. At
 * each position a percentage is tried first, then the longest run of numerals; all else is copied
 * through. A run is first judged as word or number by its neighbours and shape, and a number then
 * goes through convert_number, which splits off a trailing large unit and a fraction and has
 * parse_integer work out the whole part. A failed conversion yields none, and the run is written
 * as it stood.
 */
#include "itn_zh.hpp"

#include <cstdint>

#include "util/unicode.hpp"

namespace orvix::itn_zh {
namespace {

constexpr char32_t kPoint = U'点';

int digit_value(char32_t c) {
  switch (c) {
    case U'〇': case U'零': return 0;
    case U'一': return 1;
    case U'二': case U'两': return 2;
    case U'三': return 3;
    case U'四': return 4;
    case U'五': return 5;
    case U'六': return 6;
    case U'七': return 7;
    case U'八': return 8;
    case U'九': return 9;
    default: return -1;
  }
}

bool is_digit(char32_t c) { return digit_value(c) >= 0; }
bool is_small_unit(char32_t c) { return c == U'十' || c == U'百' || c == U'千'; }
bool is_large_unit(char32_t c) { return c == U'万' || c == U'亿'; }
bool is_unit(char32_t c) { return is_small_unit(c) || is_large_unit(c); }
bool is_numeral(char32_t c) { return is_digit(c) || is_unit(c) || c == kPoint; }
// Large units are left out, so 万 or 亿 ends the numeral of a percentage.
bool is_percent_numeral(char32_t c) { return is_digit(c) || is_small_unit(c) || c == kPoint; }

bool is_approximate_pair(std::u32string_view run) {
  static constexpr std::u32string_view pairs[] = {U"一二", U"二三", U"两三", U"三四", U"三五", U"四五",
                                                  U"五六", U"六七", U"七八", U"八九", U"一两"};
  for (auto pair : pairs) {
    if (run == pair) return true;
  }
  return false;
}

// On overflow the builtin still stores the wrapped result, so `value` is unusable once this gives
// false; the callers give up at once.
bool checked_add(std::uint64_t& value, std::uint64_t more) { return !__builtin_add_overflow(value, more, &value); }
bool checked_mul(std::uint64_t& value, std::uint64_t factor) { return !__builtin_mul_overflow(value, factor, &value); }

// Expects a unit character: anything not listed counts as 亿.
std::uint64_t unit_value(char32_t c) {
  switch (c) {
    case U'十': return 10;
    case U'百': return 100;
    case U'千': return 1000;
    case U'万': return 10000;
    default: return 100000000;
  }
}

std::string digits_of(std::u32string_view chars) {
  std::string out;
  // Every character must already have passed is_digit, since the -1 of digit_value would give a
  // character that is no digit.
  for (char32_t c : chars) out += static_cast<char>('0' + digit_value(c));
  return out;
}

// A run as the rewriting writes it: converted, or as it stands when it is no number.
void write_converted(std::string& out, std::u32string_view run) {
  if (auto number = convert_number(run)) {
    out += *number;
  } else {
    out += util::to_utf8(run);
  }
}

// The order of the tests matters: the context and the first character decide before the length
// does. 第二十 stays because of 第, and 百 or 万 at the front has no count to convert.
bool keeps_as_written(std::u32string_view run, char32_t before, char32_t after) {
  if (before == U'第') return true;
  const char32_t first = run.front();
  if (first == U'百' || first == U'千' || is_large_unit(first)) return true;
  // A lone numeral is a number only in a date or a numbered item: 五号 becomes 5号 and 十月 10月, while
  // 一个 stays.
  if (run.size() == 1) return !(after == U'号' || after == U'日' || after == U'月');
  for (char32_t c : run) {
    if (is_unit(c) || c == kPoint) return false;
  }
  // Only digits are left here. 三五 and 一一 stay as words, 二零 becomes 20, and three or more digits
  // are always converted.
  return run.size() == 2 && (is_approximate_pair(run) || run[0] == run[1]);
}

}  // namespace

std::optional<std::string> parse_integer(std::u32string_view chars) {
  bool has_unit = false;
  for (char32_t c : chars) has_unit = has_unit || is_unit(c);
  // Without a unit the digits are read out one by one, so leading zeros stay (零零七 gives 007) and
  // the 64-bit limit does not apply.
  if (!has_unit) {
    for (char32_t c : chars) {
      if (!is_digit(c)) return std::nullopt;
    }
    return digits_of(chars);
  }
  std::uint64_t above = 0;    // whole multiples of 10^8
  std::uint64_t section = 0;  // below 10^8
  // The digit last read, waiting for its unit; 0 once a unit has used it up.
  std::uint64_t pending = 0;
  bool digit_seen = false;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const char32_t c = chars[i];
    if (is_digit(c)) {
      pending = static_cast<std::uint64_t>(digit_value(c));
      digit_seen = true;
      // A lone final digit right after 亿, 万, 千 or 百 is in the next lower
      // unit: 一亿五 is 150000000, 一万五 15000, 三千五 3500, 两百五 250 (with
      // 零 between, units).
      const bool after_unit = i > 0 && chars[i - 1] != U'十' && is_unit(chars[i - 1]);
      if (i + 1 == chars.size() && after_unit) {
        // In 三千五 the 5 is multiplied by 1000 / 10, which gives 500 and a total of 3500. 十 is
        // excluded above, so 二十五 stays 25.
        if (!checked_mul(pending, unit_value(chars[i - 1]) / 10)) return std::nullopt;
      }
      continue;
    }
    if (!is_unit(c)) return std::nullopt;
    // A leading 十 has an implied one, so 十五 is 15. Elsewhere a small unit needs a digit other than
    // zero before it, so 一百十五 is refused.
    if (c == U'十' && i == 0) {
      pending = 1;
    } else if (is_small_unit(c) && pending == 0) {
      return std::nullopt;
    }
    if (is_small_unit(c)) {
      std::uint64_t part = pending;
      if (!checked_mul(part, unit_value(c)) || !checked_add(section, part)) return std::nullopt;
    } else if (c == U'万') {
      // 万 scales the whole section so far: in 两万三千 it turns 2 into 20000, and 千 then adds 3000.
      if (!checked_add(section, pending) || !checked_mul(section, 10000)) return std::nullopt;
    } else {
      // 亿 scales all that was read before it: in 三万亿 the section is 30000 and `above` becomes
      // 3000000000000. The section then starts again from zero.
      if (!checked_add(above, section) || !checked_add(above, pending) || !checked_mul(above, 100000000)) {
        return std::nullopt;
      }
      section = 0;
    }
    pending = 0;
  }
  // Units alone are no number, except 十 itself. 十万 still converts through convert_number, which
  // takes off the 万 first.
  if (!digit_seen && chars != U"十") return std::nullopt;
  std::uint64_t value = above;
  if (!checked_add(value, section) || !checked_add(value, pending)) return std::nullopt;
  return std::to_string(value);
}

std::optional<std::string> convert_number(std::u32string_view run) {
  std::u32string_view suffix;
  // The longer suffix is tested first; otherwise 三万亿 would lose only its 亿 and leave a 万 in the
  // rest.
  if (run.size() >= 3 && run.ends_with(U"万亿")) {
    suffix = run.substr(run.size() - 2);
  } else if (!run.empty() && is_large_unit(run.back())) {
    suffix = run.substr(run.size() - 1);
  }
  std::u32string_view rest = run.substr(0, run.size() - suffix.size());
  if (!suffix.empty()) {
    const bool rest_has_large = rest.find_first_of(U"万亿") != std::u32string_view::npos;
    // With a large unit also inside the rest, the number is written out in full: 一亿两千万 gives
    // 120000000, not a mix of digits and 万. With a point the suffix stays.
    if (rest_has_large && rest.find(kPoint) == std::u32string_view::npos) {
      suffix = {};
      rest = run;
    }
  }
  const std::string written_suffix = util::to_utf8(suffix);
  const auto point = rest.find(kPoint);
  if (point == std::u32string_view::npos) {
    auto whole = parse_integer(rest);
    if (!whole) return std::nullopt;
    return *whole + written_suffix;
  }
  if (point == 0 || point + 1 == rest.size()) return std::nullopt;
  const auto fraction = rest.substr(point + 1);
  // A unit or a second point after the first point makes the run no decimal, so the time 三点十五
  // stays as written.
  for (char32_t c : fraction) {
    if (!is_digit(c)) return std::nullopt;
  }
  auto whole = parse_integer(rest.substr(0, point));
  if (!whole) return std::nullopt;
  return *whole + "." + digits_of(fraction) + written_suffix;
}

std::string normalize_numbers(std::string_view text) {
  const std::u32string chars = util::to_utf32(text);
  const std::u32string_view all(chars);
  std::string out;
  std::size_t i = 0;
  while (i < chars.size()) {
    // Tested before the plain run because 百 is itself a unit. If no number follows, 百 is kept as a
    // run of its own and 分之 is copied as ordinary text.
    if (all.substr(i).starts_with(U"百分之")) {
      std::size_t end = i + 3;
      while (end < chars.size() && is_percent_numeral(chars[end])) ++end;
      if (end > i + 3) {
        if (auto number = convert_number(all.substr(i + 3, end - i - 3))) {
          out += *number + "%";
          i = end;
          continue;
        }
      }
    }
    const char32_t c = chars[i];
    if (!is_digit(c) && !is_unit(c)) {
      util::append_utf8(out, c);
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < chars.size() && is_numeral(chars[end])) ++end;
    while (chars[end - 1] == kPoint) --end;  // the run starts with a digit or unit, never a point
    const auto run = all.substr(i, end - i);
    const char32_t before = i > 0 ? chars[i - 1] : U'\0';
    const char32_t after = end < chars.size() ? chars[end] : U'\0';
    if (keeps_as_written(run, before, after)) {
      out += util::to_utf8(run);
    } else {
      write_converted(out, run);
    }
    // The run holds at least the character tested above, so the scan always moves on.
    i = end;
  }
  return out;
}

}  // namespace orvix::itn_zh
