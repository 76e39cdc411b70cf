/*
 * Decodes base64 by dropping white space and padding first, then packing six-bit values into
 * 24-bit groups, each giving three bytes. What is left at the end is judged by its character
 * count, not by padding.
 */
#include "util/base64.hpp"

#include "error.hpp"

namespace orvix::util {
namespace {

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

}  // namespace

std::string strip_base64_padding(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '=') continue;
    out += c;
  }
  return out;
}

std::vector<std::uint8_t> decode_base64(std::string_view text) {
  const std::string stripped = strip_base64_padding(text);
  std::vector<std::uint8_t> out;
  // Room for the last partial group too: 7 characters reserve 6 bytes and need 5.
  out.reserve(stripped.size() / 4 * 3 + 3);
  std::uint32_t group = 0;
  int count = 0;
  for (char c : stripped) {
    int v = base64_value(c);
    if (v < 0) throw Error("invalid base64");
    group = (group << 6) | static_cast<std::uint32_t>(v);
    if (++count == 4) {
      out.push_back(static_cast<std::uint8_t>(group >> 16));
      out.push_back(static_cast<std::uint8_t>(group >> 8));
      out.push_back(static_cast<std::uint8_t>(group));
      group = 0;
      count = 0;
    }
  }
  if (count == 3) {
    group <<= 6;
    out.push_back(static_cast<std::uint8_t>(group >> 16));
    out.push_back(static_cast<std::uint8_t>(group >> 8));
  } else if (count == 2) {
    // Twelve bits are moved to the top of the group and the low four dropped: "TQ" gives 19 and
    // 16, so 1232, whose upper eight bits are 77, "M".
    group <<= 12;
    out.push_back(static_cast<std::uint8_t>(group >> 16));
  } else if (count == 1) {
    // Six bits followed by two zero bits.
    out.push_back(static_cast<std::uint8_t>(group << 2));
  }
  return out;
}

}  // namespace orvix::util
