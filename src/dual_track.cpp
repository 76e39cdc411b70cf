/*
 * Scores how alike two texts are by the letters and digits they share in the same order. Each text
 * is first reduced to a list of lower-cased code points, so spacing, punctuation and case have no
 * effect. The two lists then go through a longest-common-subsequence count, which is scaled by
 * their combined length.
 */
#include "dual_track.hpp"
#include "util/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace orvix::dual_track {
namespace {

bool is_alphanumeric(UChar32 c) {
  if (u_isUAlphabetic(c)) return true;
  auto type = static_cast<UCharCategory>(u_charType(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// The lower case of one character on its own, which may be several characters.
void append_lower(UChar32 c, std::vector<UChar32>& out) {
  UChar in[2];
  int32_t in_len = 0;
  U16_APPEND_UNSAFE(in, in_len, c);
  UChar lower[8];
  UErrorCode status = U_ZERO_ERROR;
  int32_t len = u_strToLower(lower, 8, in, in_len, "", &status);
  // A failed or overlong result falls back to the one-to-one mapping. The full mapping can grow:
  // U+0130 becomes "i" and a combining dot, two entries.
  if (U_FAILURE(status) || len > 8) {
    out.push_back(u_tolower(c));
    return;
  }
  for (int32_t i = 0; i < len;) {
    UChar32 cp = 0;
    U16_NEXT(lower, i, len, cp);
    out.push_back(cp);
  }
}

std::vector<UChar32> normalise(std::string_view text) {
  std::vector<UChar32> out;
  for (util::Utf8Char c : util::Utf8Chars(text)) {
    if (c.valid && is_alphanumeric(static_cast<UChar32>(c.value))) append_lower(static_cast<UChar32>(c.value), out);
  }
  return out;
}

// Longest common subsequence length, over two rows of counts.
std::size_t lcs_length(const std::vector<UChar32>& a, const std::vector<UChar32>& b) {
  std::vector<std::size_t> previous(b.size() + 1, 0), current(b.size() + 1, 0);
  for (UChar32 ca : a) {
    for (std::size_t j = 0; j < b.size(); ++j) {
      // Column 0 is not written and stays 0 in both rows; the other cells are overwritten before
      // they are read, so counts left over from the swap do not matter.
      current[j + 1] = ca == b[j] ? previous[j] + 1 : std::max(previous[j + 1], current[j]);
    }
    std::swap(previous, current);
  }
  return previous[b.size()];
}

}  // namespace

double text_similarity(std::string_view a, std::string_view b) {
  auto na = normalise(a);
  auto nb = normalise(b);
  if (na.empty() || nb.empty()) return 0.0;
  // "abc" and "abd" share "ab": 2 x 2 / (3 + 3) = 0.67.
  return 2.0 * static_cast<double>(lcs_length(na, nb)) / static_cast<double>(na.size() + nb.size());
}

}  // namespace orvix::dual_track
