// A line of on-screen text as a recogniser reads it.
#pragma once

#include <cstdint>
#include <string>

namespace orvix::ocr {

// One recognised line and the recogniser's confidence (0..1).
struct OcrLine {
  std::string text;
  float score = 0.0f;
  bool operator==(const OcrLine&) const = default;
};

// What part of a frame is read. A video frame's text sits in captions and
// lower thirds, so only its bottom band is read unless the settings widen it;
// a still picture's text can be anywhere, so all of it is read.
enum class FrameArea : std::uint8_t { caption_band, whole };

}  // namespace orvix::ocr
