// What every speech route answers: timed pieces of text, the transcript they
// make up, and the three outcomes of a transcription call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvix::providers {

// One recognised stretch of speech, in milliseconds from the start of the audio.
struct AsrSegment {
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::string text;

  bool operator==(const AsrSegment&) const = default;
};

// One transcription: the whole text (each route says how it joins its
// segments), the segments in time order, and a short name of what produced it.
struct AsrTranscript {
  std::string text;
  std::vector<AsrSegment> segments;
  std::string engine;

  bool operator==(const AsrTranscript&) const = default;
};

// The outcome of a transcription call: a transcript, or none for "no
// transcript" (recognition switched off, or nothing was heard). A failure is
// thrown as an Error, so the three cannot be confused.
using AsrResult = std::optional<AsrTranscript>;

}  // namespace orvix::providers
