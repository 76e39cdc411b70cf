// Text read from pictures.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace orvix::ocr {

// A line of text found on screen, with the time span it was seen.
struct OcrSegmentDraft {
  std::string text;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
};

// The text of the frames, given as (time in ms, picture path); never fails.
// The caller holds the "ocr" heavy permit. No text reader is part of this
// build yet, so no text is found.
std::vector<OcrSegmentDraft> ocr_frames(const std::vector<std::pair<std::int64_t, std::string>>& frames);

}  // namespace orvix::ocr
