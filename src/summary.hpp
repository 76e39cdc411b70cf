// Summaries, translation, correction and chat through the language model.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/call.hpp"

namespace orvix::db {
class Connection;
}

namespace orvix::summary {

// One spoken segment of an asset's transcript, as prompts show it.
struct TranscriptLine {
  std::int64_t start_ms = 0;
  std::optional<std::string> label;  // the speaker's label; none without a speaker row
  std::string text;                  // as stored, untrimmed
};

// The asset's non-blank segments of kinds utterance, speech and correct in
// start order, each with its speaker's label. The first row that cannot be
// read is the error; no partial list is given.
std::vector<TranscriptLine> transcript_lines(db::Connection& conn, std::string_view asset_id);

// "[label] text" per line, the text trimmed; "Speaker" stands in for a
// missing label, an empty label gives "[] text".
std::vector<std::string> labelled_lines(const std::vector<TranscriptLine>& lines);

// Packs the texts in order into chunks joined by line feeds. A text starts a
// new chunk when the chunk's characters plus the text's would pass
// `max_chars` (the joining line feed is not counted, so a chunk may end one
// character over); a longer text stays whole in a chunk of its own.
std::vector<std::string> pack_chunks(const std::vector<std::string>& texts, std::size_t max_chars);

// The older moments list: the asset's longest transcript lines (limit
// clamped to 1..40), {"assetId", "items", "engine": "moments-utterance-v1"}.
nlohmann::json list_moments(db::Connection& conn, const std::string& asset_id, std::int64_t limit);

// Translates the asset's transcript into `target`: {"gguf": true when the
// language model made it, "target": the language, ...}. Translation is not
// part of this build yet: every call fails with "translation is not
// available yet".
nlohmann::json translate_asset(db::Connection& conn, const std::string& data_dir, std::string_view asset_id,
                               std::string_view target);

// The corrected transcript lines of the asset, as "llm.correct" answers them
// ({"gguf", "items": [{"original", "corrected", "changed", ...}], ...}).
// Correction is not part of this build yet: every call fails with
// "correction is not available yet".
nlohmann::json correct_transcript(db::Connection& conn, const std::string& data_dir, std::string_view asset_id);

// The numbers written in ASCII digits in `text`, in order, duplicates kept:
// a number runs over digits and full stops, loses its trailing full stops and
// then one ".0" ending ("1,500" gives "1" and "500"; "12.0" gives "12").
std::vector<std::string> figures_in(std::string_view text);

// Method handlers, not built yet: each answers "<method> is not available yet".
inline constexpr rpc::Handler handle_chat = rpc::not_available;  // "llm.chat"
inline constexpr rpc::Handler handle_correct = rpc::not_available;  // "llm.correct"
inline constexpr rpc::Handler handle_translate = rpc::not_available;  // "llm.translate"
inline constexpr rpc::Handler handle_translate_text = rpc::not_available;  // "llm.translateText"

// The sentence naming the reply's language, "Write the output in {name}.":
// the requested code when one is given (not "auto"), else the language the
// text is written in, judged by its script and, for Latin text, by common words.
std::string output_language_name(std::string_view text, const std::optional<std::string>& requested = std::nullopt);

// ---- Summaries: templates, figure checks, asset summaries, overview ----------

struct SummaryTemplate;

// The template of an id or of an old alias ("brief", "bullets", "meeting"),
// matched exactly; fails with "unknown template `{id}`; expected one of
// [\"brief_summary\", ...]".
const SummaryTemplate& find_template(std::string_view id);

// The prompt with its quoted English headings in Chinese when the language
// sentence names Chinese; otherwise as given.
std::string localize_headings(std::string_view prompt, std::string_view language_sentence);

// {"templates": [{"id", "label", "speakerBased"}]} in table order.
nlohmann::json list_templates();

// The text with every run of Chinese numerals (with 两, and 点 decimals)
// written in ASCII digits; other characters unchanged.
std::string chinese_numerals_to_digits(std::string_view text);

// The figures above 10 in `reply` that the transcript (its digits, and its
// Chinese numerals read as digits) does not state, in order, repeats that
// follow each other collapsed.
std::vector<std::string> unsupported_figures(std::string_view transcript, std::string_view reply);

// The reply without a stock opening such as "The recording discusses ",
// its next letter upper-cased; trimmed.
std::string clean_opening(std::string_view reply);

// The summary of the asset's transcript in a template (an id or an old
// alias), by the language model ("engine" "gguf-summarize-v2", "gguf" true)
// or, without one or when its final call fails, extracted from chapters or
// keyword sentences ("extract-v1", "gguf" false). `language` is a
// reply-language code (none: judged from the transcript). Reads only; an
// unknown template and a failing transcript read are the errors.
nlohmann::json summarize_asset(db::Connection& conn, const std::string& data_dir, std::string_view asset_id,
                               std::string_view template_id, const std::optional<std::string>& language);

// The brief summaries of the newest transcribed assets (limit clamped to
// 1..20), stored ones as they are, others made on the spot and not stored.
nlohmann::json overview(db::Connection& conn, const std::string& data_dir, std::int64_t limit);

nlohmann::json handle_summarize(rpc::Call& call);       // "llm.summarize"
nlohmann::json handle_overview(rpc::Call& call);        // "llm.overview"
nlohmann::json handle_list_templates(rpc::Call& call);  // "llm.listTemplates"

}  // namespace orvix::summary
