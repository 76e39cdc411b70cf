// Proposed corrections of an asset's transcript lines: a cheap clean-up of
// every line, and the language model's correction where it is plausible.
#include <algorithm>
#include <iterator>

#include "llm_gguf.hpp"
#include "summary.hpp"
#include "util.hpp"
#include "util/unicode.hpp"

namespace orvix::summary {
namespace {

// The marks whose repeats are folded: ".!?。！？," character by character.
constexpr std::string_view kMarks[] = {".", "!", "?", "。", "！", "？", ","};
constexpr std::size_t kBatchSize = 20;
constexpr std::uint32_t kBatchTokens = 1536;

// Compares whole characters, not bytes: a full-width mark such as 。 takes three bytes in UTF-8.
bool is_mark(std::string_view character) {
  return std::find(std::begin(kMarks), std::end(kMarks), character) != std::end(kMarks);
}

// Counted in code points, so that a three-byte Chinese character weighs as much as a Latin letter
// when two texts are compared.
struct Counts {
  std::size_t ideographs = 0;  // U+3400..U+9FFF
  std::size_t non_blank = 0;
};

Counts count_chars(std::string_view text) {
  Counts counts;
  for (const auto& c : util::Utf8Chars(text)) {
    if (c.value >= 0x3400 && c.value <= 0x9FFF) ++counts.ideographs;
    if (!util::is_white_space(c.value)) ++counts.non_blank;
  }
  return counts;
}

// The language is judged over all lines joined together, so one short foreign line does not sway
// it and all batches share one instruction. The Chinese sample errors depend on the word "Chinese"
// in the sentence output_language_name returns; rewording that sentence or its language names can
// drop them.
std::string correction_instruction(const std::vector<TranscriptLine>& lines) {
  std::string sample;
  for (const auto& line : lines) {
    if (!sample.empty()) sample += ' ';
    sample += line.text;
  }
  const bool chinese = output_language_name(sample).find("Chinese") != std::string::npos;
  return std::string("You correct speech-recognition transcripts. For each numbered line: fix punctuation, obvious "
                     "homophone and misheard-word errors") +
         (chinese ? " (e.g. 筒比→同比, 消售→销售)" : "") +
         ", and remove filler words. Do not paraphrase, summarize, translate, merge or split lines.";
}

nlohmann::json reply_of(std::string_view asset_id, nlohmann::json items, bool gguf, bool changed_any) {
  // Built before the items are moved into the reply below; afterwards there would be nothing left
  // to read.
  std::string content;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) content += '\n';
    content += items[i]["corrected"].get<std::string>();
  }
  nlohmann::json reply = {{"assetId", asset_id},
                          {"items", std::move(items)},
                          {"content", std::move(content)},
                          {"engine", gguf ? "gguf-correct-v2" : "local-correct-heuristic-v1"},
                          {"gguf", gguf}};
  if (gguf) reply["changedAny"] = changed_any;
  return reply;
}

}  // namespace

// One pass that joins blanks and folds repeated marks: "  a,,  b。。" becomes "a, b。". Only the same
// mark in direct succession is folded, so "?!" stays whole and "! !" keeps both marks.
std::string heuristic_correction(std::string_view text) {
  std::string out;
  bool after_blank = false;
  std::string_view last_mark;  // the mark appended last, while a run of marks lasts
  for (const auto& c : util::Utf8Chars(text)) {
    const std::string_view bytes = text.substr(c.offset, c.size);
    if (util::is_white_space(c.value)) {
      // Leading blanks are dropped here, while a trailing one is still written and removed by the
      // final trim.
      if (!out.empty() && !after_blank) out += ' ';
      after_blank = true;
      last_mark = {};
      continue;
    }
    after_blank = false;
    if (is_mark(bytes)) {
      if (bytes == last_mark) continue;
      last_mark = bytes;
    } else {
      last_mark = {};
    }
    out += bytes;
  }
  return std::string(util::trim(out));
}

// Compares sizes by cross-multiplying integers, which avoids division and rounding. Of 10
// non-blank characters, a correction must keep between 7 and 14: 6 fails 60 > 60, and 15 fails 30
// < 30.
bool plausible_correction(std::string_view original, std::string_view corrected) {
  const Counts o = count_chars(original);
  const Counts m = count_chars(corrected);
  // Catches a Chinese line that came back translated: 10 ideographs need at least 7 in the
  // correction. A line with a single ideograph skips this test, as one changed character would be
  // a total loss.
  if (o.ideographs > 1 && m.ideographs * 10 < o.ideographs * 7) return false;
  if (o.non_blank == 0) return true;
  return m.non_blank * 10 > o.non_blank * 6 && m.non_blank * 2 < o.non_blank * 3;
}

// Works in two passes: every line first gets its heuristic correction, then plausible model
// proposals overwrite it. The items are therefore complete at each early return.
nlohmann::json correct_transcript(db::Connection& conn, const std::string& data_dir, std::string_view asset_id) {
  const auto lines = transcript_lines(conn, asset_id);
  nlohmann::json items = nlohmann::json::array();
  for (const auto& line : lines) {
    std::string corrected = heuristic_correction(line.text);
    // Must be taken before the text is moved into the item.
    const bool changed = corrected != line.text;
    items.push_back({{"startMs", line.start_ms},
                     {"speaker", line.label ? nlohmann::json(*line.label) : nlohmann::json(nullptr)},
                     {"original", line.text},
                     {"corrected", std::move(corrected)},
                     {"changed", changed}});
  }
  if (lines.empty() || !llm_gguf::llm_available(data_dir)) return reply_of(asset_id, std::move(items), false, false);

  std::vector<std::string> originals;
  originals.reserve(lines.size());
  // The model gets the untouched lines, the same texts that the plausibility test and the changed
  // flag compare against.
  for (const auto& line : lines) originals.push_back(line.text);
  auto proposals = llm_json_batch(data_dir, correction_instruction(lines), originals, kBatchSize, kBatchTokens);
  if (!proposals) return reply_of(asset_id, std::move(items), false, false);

  bool changed_any = false;
  // Lines, items and proposals are paired by index, so their order must stay the same; the second
  // bound covers a shorter list of proposals.
  for (std::size_t i = 0; i < lines.size() && i < proposals->size(); ++i) {
    const auto& proposal = (*proposals)[i];
    // A missing or implausible proposal leaves the heuristic correction and its flag in place.
    if (!proposal || !plausible_correction(lines[i].text, *proposal)) continue;
    const bool changed = *proposal != lines[i].text;
    items[i]["corrected"] = *proposal;
    items[i]["changed"] = changed;
    changed_any = changed_any || changed;
  }
  return reply_of(asset_id, std::move(items), true, changed_any);
}

nlohmann::json handle_correct(rpc::Call& call) {
  const auto asset_id = call.required_text("assetId");
  return correct_transcript(call.conn, call.data_dir, asset_id);
}

}  // namespace orvix::summary
