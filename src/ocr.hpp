// On-screen text of an asset's frames, read in process when the text models
// are usable and otherwise by the "ocr_onnx.py" script, one run per frame.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ocr_line.hpp"
#include "util/step_count.hpp"

namespace orvix::ocr {

// The script's answer for one frame; `skipped` says why it declined the frame.
struct OcrPayload {
  std::vector<OcrLine> lines;
  std::optional<std::string> skipped;
  bool operator==(const OcrPayload&) const = default;
};

// A line of text with the time span it was on screen; end_ms > start_ms.
struct OcrSegmentDraft {
  std::string text;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  bool operator==(const OcrSegmentDraft&) const = default;
};

// (time in ms, picture path), in the caller's order.
using Frame = std::pair<std::int64_t, std::string>;

// The text of the frames folded into drafts, the number of frames that could
// not be read (every reader tried failed or declined) and why the first of
// them could not. Never fails: each frame's failure is logged and the frame
// gives nothing. The caller holds the "ocr" heavy permit; in-process reading
// covers `area` of each frame and `on_frame` hears the frames read so far.
struct FramesRead {
  std::vector<OcrSegmentDraft> drafts;
  std::size_t failed = 0;
  std::optional<std::string> failure;
};
FramesRead read_frames(const std::vector<Frame>& frames, FrameArea area = FrameArea::caption_band,
                       const util::StepCount& on_frame = {});

// The drafts of read_frames alone.
std::vector<OcrSegmentDraft> ocr_frames(const std::vector<Frame>& frames,
                                        FrameArea area = FrameArea::caption_band,
                                        const util::StepCount& on_frame = {});

// Adds the lines of the frame at `index` of `frames` to `drafts`: the frame
// spans its time to the next frame's (or one second past it when it is the
// last), and a text still on screen extends the newest draft of that text.
void fold_lines(std::vector<OcrSegmentDraft>& drafts, const std::vector<Frame>& frames, std::size_t index,
                const std::vector<OcrLine>& lines);

// Reads the script's whole standard output: an object {"lines": [...],
// "skipped": text or null} or the array [lines, skipped?]; each line
// {"text", "score"?}. Throws with a text naming the expected type.
OcrPayload parse_payload(std::string_view text);

// How many frames are read (ORVIX_OCR_MAX_FRAMES, default 240) and the time
// limit of one script run (ORVIX_OCR_TIMEOUT_MS, default 120 s, kept within
// 500 ms..600 s).
std::size_t max_frames();
std::chrono::milliseconds sidecar_timeout();

}  // namespace orvix::ocr
