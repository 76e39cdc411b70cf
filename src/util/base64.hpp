// Base64 text read in either alphabet.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvix::util {

// Removes every space, tab, line feed, form feed, carriage return and "="
// wherever they stand.
std::string strip_base64_padding(std::string_view text);
// Decodes base64 in the standard and URL-safe alphabets (mixed as well),
// with or without padding and line breaks; "invalid base64" otherwise.
std::vector<std::uint8_t> decode_base64(std::string_view text);

}  // namespace orvix::util
