/*
 * Turns an asset's stored segments into subtitle text for one call. The handler lists the segments
 * as JSON rows, filters and converts them to cues, then renders the cues in the requested format.
 * No state is kept between calls, and cue order is row order throughout. Odd rows are skipped or
 * given default times, so the export fails only on a bad call, a library error or an unknown
 * format.
 */
#include "subtitles.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "db/segments.hpp"
#include "error.hpp"
#include "util.hpp"

namespace orvix::subtitles {

using json = nlohmann::json;

namespace {

bool is_transcript_kind(const json& row) {
  auto kind = row.find("kind");
  // A kind that is not a string is treated like a missing one, and the row stays.
  if (kind == row.end() || !kind->is_string()) return true;
  const auto& text = kind->get_ref<const std::string&>();
  return text == "document_body" || text == "utterance" || text == "speech";
}

// The view points into the row's own string, so the row must outlive it. A missing or non-string
// value looks the same as an empty one.
std::string_view trimmed_text(const json& row, std::string_view key) {
  auto it = row.find(key);
  if (it == row.end() || !it->is_string()) return {};
  return util::trim(it->get_ref<const std::string&>());
}

std::optional<std::int64_t> time_of(const json& row, std::string_view key) {
  auto it = row.find(key);
  return it == row.end() ? std::nullopt : rpc::as_integer(*it);
}

// hh:mm:ss plus the separator and milliseconds; hours have no upper bound.
// The library never stores negative times; one would print as 0.
std::string stamp(std::int64_t ms, char separator) {
  ms = std::max<std::int64_t>(ms, 0);
  // 3,723,004 ms with a comma prints as 01:02:03,004; from 100 hours on, the hour field simply
  // grows wider.
  return fmt::format("{:02}:{:02}:{:02}{}{:03}", ms / 3'600'000, ms % 3'600'000 / 60'000, ms % 60'000 / 1'000,
                     separator, ms % 1'000);
}

std::string time_line(const SubtitleCue& cue, char separator) {
  return stamp(cue.start_ms, separator) + " --> " + stamp(cue.end_ms, separator);
}

}  // namespace

std::vector<SubtitleCue> cues_from_segments(std::span<const json> rows) {
  std::vector<SubtitleCue> cues;
  for (const auto& row : rows) {
    if (!row.is_object() || !is_transcript_kind(row)) continue;
    auto text = trimmed_text(row, "text");
    if (text.empty()) continue;
    auto label = trimmed_text(row, "speakerLabel");
    SubtitleCue cue;
    cue.text = label.empty() ? std::string(text) : fmt::format("[{}] {}", label, text);
    cue.start_ms = time_of(row, "startMs").value_or(0);
    // Saturating, so a start at the very top of the range cannot overflow.
    constexpr auto kLast = std::numeric_limits<std::int64_t>::max();
    auto at_least = cue.start_ms == kLast ? kLast : cue.start_ms + 1;
    // A missing end, or one not after the start, becomes start + 1: start 5000 with end 4000 ends
    // at 5001.
    cue.end_ms = std::max(time_of(row, "endMs").value_or(at_least), at_least);
    cues.push_back(std::move(cue));
  }
  return cues;
}

std::string render_subtitles(std::string_view format, const std::vector<SubtitleCue>& cues) {
  const auto name = util::to_lower_ascii(format);
  std::string out;
  if (name == "srt") {
    for (std::size_t i = 0; i < cues.size(); ++i) {
      // Each cue already ends in a newline, so this one makes the blank line that separates SubRip
      // cues.
      if (i > 0) out += '\n';
      out += fmt::format("{}\n{}\n{}\n", i + 1, time_line(cues[i], ','), cues[i].text);
    }
  } else if (name == "vtt") {
    out = "WEBVTT\n\n";
    for (const auto& cue : cues) out += time_line(cue, '.') + "\n" + cue.text + "\n\n";
  } else if (name == "txt") {
    for (std::size_t i = 0; i < cues.size(); ++i) {
      if (i > 0) out += '\n';
      out += cues[i].text;
    }
  } else {
    throw Error(fmt::format("unsupported export format: {}", name));
  }
  return out;
}

json handle_export_subtitles(rpc::Call& call) {
  const auto asset_id = call.required_text("assetId");
  const auto format = call.text_or("format", "srt");
  std::vector<json> rows;
  for (const auto& segment : db::list_segments(call.conn, asset_id)) rows.emplace_back(db::to_json(segment));
  const auto cues = cues_from_segments(rows);
  // The reply repeats the format as the caller spelled it; only the renderer lower-cases it.
  return json{{"format", format}, {"content", render_subtitles(format, cues)}, {"cueCount", cues.size()}};
}

}  // namespace orvix::subtitles
