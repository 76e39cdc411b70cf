// A line of on-screen text as a recogniser reads it.
#pragma once

#include <string>

namespace orvix::ocr {

// One recognised line and the recogniser's confidence (0..1).
struct OcrLine {
  std::string text;
  float score = 0.0f;
  bool operator==(const OcrLine&) const = default;
};

}  // namespace orvix::ocr
