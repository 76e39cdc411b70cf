// Pieces the chapter files share.
#pragma once

#include <cstdint>
#include <vector>

#include "chapters.hpp"

namespace orvix::chapters {

// U+3400..4DBF, U+4E00..9FFF and U+F900..FAFF.
bool is_cjk_ideograph(char32_t c);
// End of the last segment minus start of the first (saturated), 0 for none.
std::int64_t transcript_span_ms(const std::vector<TranscriptSegment>& segments);
// ceil(span / 15 min) + 3, a negative span counting as 0.
double chapter_limit(std::int64_t span_ms);

}  // namespace orvix::chapters
