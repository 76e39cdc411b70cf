/*
 * Turns an asset's transcript into a summary, by the language model where it answers and otherwise
 * by extraction from chapters or keywords. A short transcript goes to the model in one message. A
 * long one is first condensed section by section, merged until it fits, and sent as numbered
 * parts. The final reply is checked against the transcript for figures it does not state, and a
 * stock opening is cut before it is returned. Model failures do not reach the caller: a failed
 * section is dropped, and a failed final call leads to extraction. The RPC handler stores only
 * summaries made by the model.
 */
#include <algorithm>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <set>
#include <string>

#include "chapters.hpp"
#include "db/sqlite.hpp"
#include "deep_summaries.hpp"
#include "error.hpp"
#include "llm_gguf.hpp"
#include "log.hpp"
#include "providers/llama_server.hpp"
#include "summary.hpp"
#include "summary_prompts.hpp"
#include "util.hpp"
#include "util/unicode.hpp"

namespace orvix::summary {

namespace {

constexpr std::string_view kModelEngine = "gguf-summarize-v2";
constexpr std::string_view kExtractEngine = "extract-v1";

// Reply limits in tokens for each stage: one section, one merge of sections, then the final text,
// where "brief_summary" gets 384 and other templates 1024.
constexpr std::uint32_t kSectionTokens = 256;
constexpr std::uint32_t kMergeTokens = 320;
constexpr std::uint32_t kBriefTokens = 384;
constexpr std::uint32_t kTemplateTokens = 1024;
constexpr std::size_t kExtractGroups = 6;

// Text lengths at which a transcript is summarised in sections, and the size
// of those sections; smaller when the lite tier runs a reduced model.
struct Sizes {
  // Both sizes count characters, not bytes or tokens. The chunk stays below the threshold, so a
  // transcript over the threshold is normally split into at least two sections.
  std::size_t threshold;
  std::size_t chunk;
};
Sizes sizes() {
  if (providers::llama_server::lite_blocks_llama()) return {3500, 2200};
  return {6000, 3500};
}

std::string trimmed(std::string_view text) { return std::string(util::trim(text)); }

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  return fmt::format("{}", fmt::join(parts, separator));
}

// The file name of the asset, else its id.
std::string display_name(db::Connection& conn, std::string_view asset_id) {
  try {
    if (auto name = conn.query_text("SELECT file_name FROM assets WHERE id = ?1", asset_id)) return *name;
  } catch (const std::exception&) {
  }
  // Reached both when no name is found and when the query throws, so a failed name lookup does not
  // stop the summary.
  return std::string(asset_id);
}

// Turns a thrown model error into none, so that each caller can choose to drop a section, keep an
// earlier reply or fall back.
std::optional<std::string> try_generate(const std::string& data_dir, const std::string& system,
                                        const std::string& prompt, std::uint32_t limit) {
  try {
    return llm_gguf::generate(data_dir, system, prompt, limit);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The list's size in characters with 12 more per entry, so three entries of 1000 characters count
// as 3036.
std::size_t list_size(const std::vector<std::string>& entries) {
  std::size_t size = 0;
  for (const auto& entry : entries) size += util::char_count(entry) + 12;
  return size;
}

// Section summaries of a long transcript, then merged in passes until they
// fit the threshold; returns the first-level sections and the merged list.
struct SectionSummaries {
  std::vector<std::string> sections;
  std::vector<std::string> merged;
};
// Works in two stages: each chunk of labelled lines gets its own completion, then the replies are
// packed and merged again while the list is over the threshold. The first-level replies are kept
// apart because the result reports them even after merging.
SectionSummaries summarise_sections(const std::string& data_dir, const std::vector<std::string>& labelled,
                                    const SummaryTemplate& tmpl, const std::string& language, Sizes sz) {
  SectionSummaries out;
  const auto section_prompt =
      fmt::format(fmt::runtime(kSectionInstruction), tmpl.speaker_based ? kSpeakerAttribution : "", language);
  for (const auto& chunk : pack_chunks(labelled, sz.chunk)) {
    // A chunk whose call fails is left out and the remaining chunks still run, so there may be
    // fewer sections than chunks.
    if (auto reply = try_generate(data_dir, section_prompt, chunk, kSectionTokens)) out.sections.push_back(trimmed(*reply));
  }
  out.merged = out.sections;
  const auto merge_prompt = fmt::format(fmt::runtime(kMergeInstruction), kFactsRule, language);
  // With a threshold of 6000 and chunks of 3500, ten sections of 1000 characters measure 10120 and
  // are packed three to a group, giving four groups. If the four replies are as long, they measure
  // 4048 and the loop ends.
  while (list_size(out.merged) > sz.threshold && out.merged.size() > 1) {
    const auto groups = pack_chunks(out.merged, sz.chunk);
    // Each pass must shorten the list, or the loop might not end. When long entries cannot be
    // packed together, there are as many groups as entries and another pass gains nothing.
    if (groups.size() >= out.merged.size()) break;
    std::vector<std::string> kept;
    for (const auto& group : groups) {
      auto reply = try_generate(data_dir, merge_prompt, group, kMergeTokens);
      if (reply && !util::trim(*reply).empty()) kept.push_back(trimmed(*reply));
    }
    // When every merge of a pass fails, the list from the pass before is kept instead of an empty
    // one.
    if (kept.empty()) break;
    out.merged = std::move(kept);
  }
  return out;
}

std::string final_system_prompt(const SummaryTemplate& tmpl, const std::vector<TranscriptLine>& lines,
                                 const std::string& language) {
  // The set removes repeated labels and sorts them, so the note names each speaker once. Lines
  // without a label add nothing.
  std::set<std::string> labels;
  for (const auto& line : lines) {
    if (line.label) labels.insert(*line.label);
  }
  std::string note;
  if (tmpl.speaker_based && !labels.empty()) {
    note = fmt::format(fmt::runtime(kSpeakerNote), joined(std::vector<std::string>(labels.begin(), labels.end()), ", "));
  }
  return fmt::format(fmt::runtime(kFinalSystemPrompt), localize_headings(tmpl.prompt, language), note, kFactsRule,
                     language);
}

// The final reply, asked once more when it states figures the transcript
// does not; the second one is kept only when it invents fewer.
std::optional<std::string> final_reply(const std::string& data_dir, const std::string& system,
                                       const std::string& message, std::uint32_t limit,
                                       const std::string& transcript) {
  std::optional<std::string> first;
  {
    providers::llama_server::StreamRepliesScope streamed;  // only this call reaches the client
    first = try_generate(data_dir, system, message, limit);
  }
  if (!first) return std::nullopt;
  // The check runs against the full transcript even when the model saw only merged sections, so a
  // figure distorted while condensing is caught here too.
  const auto invented = unsupported_figures(transcript, *first);
  if (invented.empty()) return first;
  const auto retry = fmt::format(fmt::runtime(kFigureRetry), system, joined(invented, ", "));
  // Runs after the streaming scope above has closed, with the same message but a system prompt
  // that lists the unsupported figures.
  auto second = try_generate(data_dir, retry, message, limit);
  // The comparison is strict: with three unsupported figures in both replies the first one stays.
  // It also stays when the second call fails.
  if (second && unsupported_figures(transcript, *second).size() < invented.size()) return second;
  return first;
}

// Only the text is lower-cased, so the prefix must already be in lower case to match.
bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && util::to_lower_ascii(text.substr(0, prefix.size())) == prefix;
}

std::string_view skip_leading_space(std::string_view text) {
  std::size_t at = 0;
  // Steps by whole characters, so the cut never falls inside a multi-byte one. An invalid byte
  // ends the skipping.
  while (at < text.size()) {
    const auto c = util::utf8_char_at(text, at);
    if (!c.valid || !util::is_white_space(c.value)) break;
    at = c.end();
  }
  return text.substr(at);
}

// Gives minutes and seconds below one hour and adds hours from there: 65000 becomes "1:05" and
// 3725000 becomes "1:02:05". Negative times show as "0:00".
std::string clock_time(std::int64_t ms) {
  const auto total = std::max<std::int64_t>(ms, 0) / 1000;
  if (ms < 3600000) return fmt::format("{}:{:02}", total / 60, total % 60);
  return fmt::format("{}:{:02}:{:02}", total / 3600, total / 60 % 60, total % 60);
}

std::string extract_line(std::int64_t start_ms, std::string_view text) {
  return fmt::format("- **{}** {}", clock_time(start_ms), text);
}

// One line per titled chapter when there are at least two, else one per
// group of consecutive lines (at most six), titled by its keywords.
std::string extractive_content(db::Connection& conn, std::string_view asset_id,
                               const std::vector<TranscriptLine>& lines) {
  // Without lines the group size below would be a division by zero.
  if (lines.empty()) return "";
  std::vector<std::string> out;
  try {
    for (const auto& chapter : chapters::load_chapters(conn, std::string(asset_id))) {
      const auto& start = chapter.value("startMs", nlohmann::json());
      const auto& title = chapter.value("title", nlohmann::json());
      if (!start.is_number_integer() || !title.is_string()) continue;
      const auto text = trimmed(title.get_ref<const std::string&>());
      if (!text.empty()) out.push_back(extract_line(start.get<std::int64_t>(), text));
    }
  } catch (const std::exception&) {
    // Drops titles gathered before the error, so a half-read chapter list is not taken for the
    // whole.
    out.clear();
  }
  if (out.size() >= 2) return joined(out, "\n");
  out.clear();
  const std::size_t n = lines.size();
  // Rounds up, so there are at most six groups, sometimes fewer: 13 lines give (13 + 5) / 6 = 3
  // per group, which makes five groups, the last of one line.
  const std::size_t per_group = (n + std::min(n, kExtractGroups) - 1) / std::min(n, kExtractGroups);
  struct Group {
    std::int64_t start_ms;
    std::string text;
  };
  std::vector<Group> groups;
  for (std::size_t i = 0; i < n; i += per_group) {
    std::vector<std::string> texts;
    for (std::size_t j = i; j < std::min(n, i + per_group); ++j) texts.push_back(trimmed(lines[j].text));
    groups.push_back({lines[i].start_ms, joined(texts, " ")});
  }
  std::vector<chapters::Terms> documents;
  for (const auto& group : groups) documents.push_back(chapters::terms(group.text));
  // The weights depend on the terms of all groups together, so every group must be built before
  // the first title is made.
  const auto weights = chapters::idf_weights(documents);
  for (const auto& group : groups) out.push_back(extract_line(group.start_ms, chapters::keyword_title(group.text, weights)));
  return joined(out, "\n");
}

}  // namespace

std::string clean_opening(std::string_view reply) {
  const std::string t = trimmed(reply);
  // Matched on the reply itself, ASCII letters in either case: the subjects
  // and verbs are ASCII, and a cut found in a lower-cased copy could land
  // inside a character whose lower case has another byte length.
  for (std::string_view subject : kOpeningSubjects) {
    if (!starts_with_ascii_ci(t, subject)) continue;
    const auto rest = skip_leading_space(std::string_view(t).substr(subject.size()));
    for (std::string_view verb : kOpeningVerbs) {
      if (!starts_with_ascii_ci(rest, verb)) continue;
      const auto remainder = skip_leading_space(rest.substr(verb.size()));
      // A reply made of nothing but the opening is returned whole, since cutting it would leave an
      // empty summary.
      if (remainder.empty()) return t;
      const auto first = util::utf8_char_at(remainder, 0);
      // Cuts by the byte length of the first character, so a non-ASCII letter is upper-cased
      // whole. "The recording discusses budget cuts" becomes "Budget cuts".
      return trimmed(util::to_upper_unicode(remainder.substr(0, first.size)) + std::string(remainder.substr(first.size)));
    }
  }
  return t;
}

nlohmann::json summarize_asset(db::Connection& conn, const std::string& data_dir, std::string_view asset_id,
                               std::string_view template_id, const std::optional<std::string>& language) {
  // Comes first so that an unknown template fails before the database is read or the model is
  // called.
  const auto& tmpl = find_template(template_id);
  const auto file_name = display_name(conn, asset_id);
  const auto lines = transcript_lines(conn, asset_id);
  const auto labelled = labelled_lines(lines);
  const auto transcript = joined(labelled, "\n");
  const auto language_sentence = output_language_name(transcript, language);
  nlohmann::json result{{"assetId", asset_id},      {"fileName", file_name},
                        {"templateId", tmpl.id},    {"label", tmpl.label},
                        {"segmentCount", lines.size()}};

  if (!transcript.empty() && llm_gguf::llm_available(data_dir)) {
    const auto sz = sizes();
    std::vector<std::string> sections;
    std::string message;
    if (util::char_count(transcript) > sz.threshold) {
      auto summaries = summarise_sections(data_dir, labelled, tmpl, language_sentence, sz);
      std::vector<std::string> tagged;
      for (std::size_t i = 0; i < summaries.merged.size(); ++i) {
        tagged.push_back(fmt::format(fmt::runtime(kPartTag), i + 1, summaries.merged[i]));
      }
      message = fmt::format(fmt::runtime(kLongMessage), file_name, joined(tagged, "\n"));
      sections = std::move(summaries.sections);
    } else {
      message = fmt::format(fmt::runtime(kSinglePieceMessage), file_name, transcript);
    }
    const auto system = final_system_prompt(tmpl, lines, language_sentence);
    const auto limit = tmpl.id == "brief_summary" ? kBriefTokens : kTemplateTokens;
    if (auto reply = final_reply(data_dir, system, message, limit, transcript)) {
      // These are the first-level sections, not the merged parts the final prompt used. The array
      // is empty when the transcript went out in one piece, and the key is absent from extracted
      // results.
      result["segmentSummaries"] = sections;
      result["content"] = clean_opening(*reply);
      result["engine"] = kModelEngine;
      result["gguf"] = true;
      return result;
    }
    log::debug(kLogTarget, "final summary call failed for {}; extracting instead", asset_id);
  }
  result["content"] = extractive_content(conn, asset_id, lines);
  result["engine"] = kExtractEngine;
  result["gguf"] = false;
  return result;
}

nlohmann::json handle_summarize(rpc::Call& call) {
  const auto asset_id = call.required_text("assetId");
  const auto template_id = call.text_or("templateId", "brief");
  auto result = summarize_asset(call.conn, call.data_dir, asset_id, template_id, call.text("language"));
  // An extracted result is returned but not stored, so it cannot replace a model summary saved
  // earlier.
  if (result.value("gguf", false)) {
    // Takes the id from the result, because the request may have used an old alias while the
    // result carries the template's own id.
    const auto& stored_id = result.value("templateId", nlohmann::json());
    try {
      deep::save_summary(call.conn, asset_id, stored_id.is_string() ? stored_id.get<std::string>() : template_id,
                         result);
    } catch (const std::exception&) {
      // A failed save is only logged; the caller still receives the finished summary.
      log::warn(kLogTarget, "summary of {} not stored: {}", asset_id, current_error().chained());
    }
  }
  return result;
}

}  // namespace orvix::summary
