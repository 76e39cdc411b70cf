// Chinese word segmentation: a prefix dictionary with word frequencies gives
// the most probable cut; runs the dictionary does not know are guessed by a
// hidden Markov model over character positions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvix::zh_segment {

// Search-mode cut: the accurate cut, with the dictionary words of two and
// three characters inside each longer word emitted before it.
std::vector<std::string> cut_for_search(std::string_view text);

}  // namespace orvix::zh_segment
