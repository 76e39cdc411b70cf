/*
 * Leaves the text unread and returns an empty list of words.
 */
#include "zh_segment.hpp"

namespace orvix::zh_segment {

std::vector<std::string> cut_for_search(std::string_view text) {
  (void)text;
  return {};
}

}  // namespace orvix::zh_segment
