// Chinese number normalisation: numeral runs of a transcript written as Arabic
// digits (二十五 -> 25, 三点五 -> 3.5, 百分之五十 -> 50%), leaving alone the runs
// that are words rather than numbers (ordinals after 第, approximate counts
// such as 三五, lone numerals such as the 一 of 一个). Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvix::itn_zh {

// The text with its number runs rewritten; every other character unchanged.
std::string normalize_numbers(std::string_view text);

// One numeral run as Arabic digits (a trailing 万, 亿 or 万亿 kept as written),
// or none when it is not a well-formed number.
std::optional<std::string> convert_number(std::u32string_view run);

// Numerals without a point as a non-negative decimal integer, or none when they
// are not well formed or the value passes 64 bits. A lone digit right after
// 亿, 万, 千 or 百 counts in the next lower unit (一亿五 is 150000000, 一万五
// 15000).
std::optional<std::string> parse_integer(std::u32string_view chars);

}  // namespace orvix::itn_zh
