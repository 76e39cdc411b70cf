// Subtitle export: an asset's transcript as SubRip, WebVTT or plain text,
// returned in the reply (nothing is written to disk or cached).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/call.hpp"

namespace orvix::subtitles {

struct SubtitleCue {
  std::string text;  // trimmed, "[label] " in front when the line has a speaker
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;  // always at least start_ms + 1

  bool operator==(const SubtitleCue&) const = default;
};

// One cue per transcript row with text, in the rows' order (nothing sorted,
// merged or split). Rows are segment listings ("kind", "text",
// "speakerLabel", "startMs", "endMs"); a row of another kind than
// "document_body", "utterance" or "speech" is left out, one without a kind
// kept. Never fails.
std::vector<SubtitleCue> cues_from_segments(std::span<const nlohmann::json> rows);

// The cues as "srt", "vtt" or "txt" (the name compared without ASCII case);
// any other name fails with "unsupported export format: <lower-cased name>".
std::string render_subtitles(std::string_view format, const std::vector<SubtitleCue>& cues);

// "export.subtitles": {"format", "content", "cueCount"}.
nlohmann::json handle_export_subtitles(rpc::Call& call);

}  // namespace orvix::subtitles
