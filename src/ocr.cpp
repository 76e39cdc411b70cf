#include "ocr.hpp"

namespace orvix::ocr {

std::vector<OcrSegmentDraft> ocr_frames(const std::vector<std::pair<std::int64_t, std::string>>&) { return {}; }

}  // namespace orvix::ocr
