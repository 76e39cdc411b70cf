// Dual-track recordings: whether the two channels carry the same speech.
#pragma once

#include <string_view>

namespace orvix::dual_track {

// How alike two transcripts are, in [0, 1]: 2 x LCS / (a + b) over their
// letters and digits (any script), each lower-cased with the full mapping.
// 0 when either has none.
double text_similarity(std::string_view a, std::string_view b);

}  // namespace orvix::dual_track
