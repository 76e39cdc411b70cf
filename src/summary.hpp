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

// The log target of every file of the module.
inline constexpr std::string_view kLogTarget = "orvix_engine::summary";

// One spoken segment of an asset's transcript, as prompts show it.
struct TranscriptLine {
  std::int64_t start_ms = 0;
  std::optional<std::string> label;  // the speaker's label; none without a speaker row
  std::string text;                  // as stored, untrimmed
  std::string segment_id;            // the row of `segments` the line comes from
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

// Translates the asset's transcript into `target` line by line: {"assetId",
// "target": the language key, "items": [{"startMs", "speaker", "source",
// "translated"}], "content", "engine", "gguf": true when the language model
// made it}. Stores nothing; a transcript read error is thrown.
nlohmann::json translate_asset(db::Connection& conn, const std::string& data_dir, std::string_view asset_id,
                               std::string_view target);

// The corrected transcript lines of the asset, as "llm.correct" answers them
// ({"gguf", "items": [{"original", "corrected", "changed", ...}], ...}): the
// heuristic clean-up of every line, replaced by the language model's text
// where that passes the plausibility test. Writes nothing; a transcript read
// error is thrown.
nlohmann::json correct_transcript(db::Connection& conn, const std::string& data_dir, std::string_view asset_id);

// The numbers written in ASCII digits in `text`, in order, duplicates kept:
// a number runs over digits and full stops, loses its trailing full stops and
// then one ".0" ending ("1,500" gives "1" and "500"; "12.0" gives "12").
std::vector<std::string> figures_in(std::string_view text);

// The sentence naming the reply's language, "Write the output in {name}.":
// the requested code when one is given (not "auto"), else the language the
// text is written in, judged by its script and, for Latin text, by common words.
std::string output_language_name(std::string_view text, const std::optional<std::string>& requested = std::nullopt);

// ---- Correction, translation and chat about an asset ---------------------------

// One result per input text, in order; none where the model gave nothing usable.
using BatchResults = std::vector<std::optional<std::string>>;

// Sends the texts (trimmed) to the language model in batches of `batch_size`,
// each batch one JSON array in one completion of at most `max_tokens`, and
// reads each reply back onto its batch. None without a model or when any
// completion fails; an empty list for no texts.
std::optional<BatchResults> llm_json_batch(const std::string& data_dir, std::string_view instruction,
                                           const std::vector<std::string>& texts, std::size_t batch_size,
                                           std::uint32_t max_tokens);
// The results of one batch of `count` texts in a reply: the array between the
// first "[" and the last "]" when it has exactly `count` elements, else the
// numbered lines ("1. text", "- 2: text", "3：text"; a later line wins).
BatchResults read_batch_reply(std::string_view reply, std::size_t count);

// The cheap clean-up of a transcript line: white-space runs become one blank,
// repeated marks of ".!?,。！？" one mark, both ends trimmed.
std::string heuristic_correction(std::string_view text);
// Whether a model's correction may replace the original line: it keeps most
// of a Chinese line's ideographs and 0.6 to 1.5 times its non-blank length.
bool plausible_correction(std::string_view original, std::string_view corrected);

// The target as a language key: trimmed, ASCII letters lower-cased.
std::string language_key(std::string_view target);
// The language's display name as prompts write it ("English", "the requested
// language" for an unknown key).
std::string language_name(std::string_view key);
// 0 a copy of the source, 1 the wrong script for the key, 2 a number of the
// source missing, 3 acceptable.
int translation_score(std::string_view translation, std::string_view source, std::string_view key);
// The five-phrase glossary with one replacement; "[code] text" without a match.
// `code` is "zh" or "en".
std::string glossary_translate(std::string_view text, std::string_view code);

struct Translations {
  std::vector<std::string> items;  // one per text, in order
  bool gguf = false;               // the model's batch call answered
};
Translations translate_texts(const std::string& data_dir, const std::vector<std::string>& texts, std::string_view key);

// The excerpt budget in tokens for a context of `context` tokens and fixed
// prompt text of `fixed` tokens; never below 400.
std::uint64_t chat_budget(std::uint64_t context, std::uint64_t fixed);
// 0..n-1 in bit-reversed order, so that any prefix spreads over the whole range.
std::vector<std::size_t> spread_order(std::size_t n);
// Walks the ranked positions, taking each one with its neighbours while their
// costs fit the budget, until 90 % of it is used; the taken positions ascending.
std::vector<std::size_t> select_excerpts(const std::vector<std::size_t>& ranking,
                                         const std::vector<std::uint64_t>& costs, std::uint64_t budget);

// The answer to a question about one asset from its transcript, stored brief
// summary and the conversation so far.
nlohmann::json chat_asset_turns(db::Connection& conn, const std::string& data_dir, std::string_view asset_id,
                                std::string_view message, const nlohmann::json& history);

nlohmann::json handle_chat(rpc::Call& call);            // "llm.chat"
nlohmann::json handle_correct(rpc::Call& call);         // "llm.correct"
nlohmann::json handle_translate(rpc::Call& call);       // "llm.translate"
nlohmann::json handle_translate_text(rpc::Call& call);  // "llm.translateText"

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
