// Answers about what meetings decided, left to do or were about, written
// from the meeting summaries of a few recordings: stored ones, or ones the
// summariser writes now and that are stored for the next question.
#include <algorithm>
#include <utility>

#include "db/sqlite.hpp"
#include "deep_summaries.hpp"
#include "memory.hpp"
#include "memory_internal.hpp"
#include "summary.hpp"
#include "util.hpp"
#include "util/unicode.hpp"

namespace orvix::memory {
namespace {

using json = nlohmann::json;

// At most three summaries of 1500 characters each, so a prompt quotes no more than 4500 characters
// of them. The query for recent recordings has its own LIMIT 3, which must be changed together
// with kMaxRecordings.
constexpr std::size_t kMaxRecordings = 3;
constexpr std::size_t kSummaryPromptChars = 1500;
constexpr std::size_t kSnippetChars = 120;
constexpr std::size_t kMinSnippetLineChars = 7;
constexpr std::uint32_t kSummaryAnswerTokens = 360;
// Summaries are saved under this id, and the query in `stored_summary` spells the same id out; if
// they differ, a saved summary isn't found as a meeting summary next time.
constexpr std::string_view kMeetingTemplate = "meeting_discussion";

// Ends with a space because the answer rules are appended to it directly.
constexpr std::string_view kSummarySystemOpening =
    "You are Vesker for an offline media orvix. Answer the question briefly using only the numbered summaries of "
    "the user's own recordings. Say which recording when it matters. Answer exactly what is asked: action items / "
    "to-dos are tasks someone is to do, not decisions; if the summaries list none, say that none were recorded. ";

struct Candidate {
  std::string id;
  std::string file_name;
};

// An unknown asset, an empty name and a failing query all give none, which takes the asset off the
// list of candidates.
std::optional<std::string> file_name_of(db::Connection& conn, const std::string& id) {
  try {
    auto name = conn.query_text("SELECT file_name FROM assets WHERE id = ?1", id);
    if (name && !name->empty()) return name;
  } catch (const Error&) {
  }
  return std::nullopt;
}

// A failing query gives whatever rows were read before it, possibly none.
std::vector<Candidate> recent_recordings(db::Connection& conn) {
  std::vector<Candidate> out;
  try {
    auto rows = conn.prepare(
        "SELECT id, file_name FROM assets WHERE kind IN ('audio','video') AND status IN ('transcribed','indexed')\n"
        "             AND EXISTS (SELECT 1 FROM segments s WHERE s.asset_id = assets.id AND s.kind IN "
        "('utterance','speech'))\n"
        "             ORDER BY imported_at DESC LIMIT 3");
    while (rows.step()) out.push_back({rows.column_text(0), rows.column_text(1)});
  } catch (const Error&) {
  }
  return out;
}

std::vector<Candidate> candidates(db::Connection& conn, const std::vector<std::string>& asset_ids) {
  std::vector<Candidate> out;
  for (const auto& id : asset_ids) {
    if (auto name = file_name_of(conn, id)) out.push_back({id, std::move(*name)});
  }
  // The recent recordings step in only when none of the given ids has a usable name; one that does
  // is enough to keep them out.
  if (out.empty()) out = recent_recordings(conn);
  if (out.size() > kMaxRecordings) out.resize(kMaxRecordings);
  return out;
}

// The recording's meeting summary: stored, else written now (and stored
// when the language model wrote it), else any stored model-written summary.
// None skips the recording.
std::optional<std::string> meeting_summary(db::Connection& conn, const std::string& data_dir, const std::string& id) {
  if (auto stored = stored_summary(conn, id, true)) return stored;
  json made;
  try {
    // Runs the summariser within the question, so up to three recordings without a stored summary
    // can each add that time to the reply.
    made = summary::summarize_asset(conn, data_dir, id, kMeetingTemplate, std::nullopt);
  } catch (const std::exception&) {
    return stored_summary(conn, id, false);
  }
  // Only a literal true counts; a missing flag reads as null. A summary the model did not write is
  // neither used nor saved, and an older model-written one of any template is preferred.
  if (!made.is_object() || made.value("gguf", json()) != json(true)) return stored_summary(conn, id, false);
  try {
    deep::save_summary(conn, id, kMeetingTemplate, made);
  } catch (const std::exception&) {
    // The answer does not depend on the summary being kept.
  }
  auto content = made.find("content");
  if (content == made.end() || !content->is_string()) return std::nullopt;
  return content->get<std::string>();
}

// The first line with 7 or more characters once leading spaces and bullet
// marks go, cut to 120 characters; "" when no line has that many.
std::string summary_snippet(std::string_view summary) {
  // For "# Notes", then "- Budget approved", the first line shrinks to "Notes", five characters,
  // and is passed over; the second gives "Budget approved".
  std::size_t from = 0;
  while (from <= summary.size()) {
    auto end = summary.find('\n', from);
    auto line = summary.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from);
    // Lines ending in CR LF would otherwise keep the CR, which would count towards the seven
    // characters.
    if (line.ends_with('\r')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '#' || line.front() == '*' || line.front() == '-')) {
      line.remove_prefix(1);
    }
    if (util::char_count(line) >= kMinSnippetLineChars) return std::string(util::first_chars(line, kSnippetChars));
    if (end == std::string_view::npos) break;
    from = end + 1;
  }
  return {};
}

// A summary belongs to no single moment, so the times are 0 and the segment, context and rerank
// fields null.
json summary_citation(std::size_t n, const Candidate& candidate, std::string_view summary) {
  return {{"n", n},
          {"assetId", candidate.id},
          {"segmentId", nullptr},
          {"startMs", 0},
          {"endMs", 0},
          {"fileName", candidate.file_name},
          {"snippet", summary_snippet(summary)},
          {"speakerLabel", "\u2014"},
          {"contentType", "Summary"},
          {"kind", "summary"},
          {"context", nullptr},
          {"rerankScore", nullptr},
          {"rerankModel", nullptr}};
}

// Han characters from U+3400 to U+9FFF; kana lie below that range and so fall in with the other
// letters.
bool is_wide(char32_t c) { return c >= 0x3400 && c <= 0x9FFF; }

// The question's words once the Chinese meeting and filler words are blanked
// out (longest first): runs of Han characters and runs of other letters and
// digits, each run a token of its own.
std::vector<std::string> topic_tokens(std::string_view lowered_question) {
  std::vector<std::u32string> blanks;
  for (auto list : {std::vector<std::string_view>(cited::kSummaryTopicStops.begin(), cited::kSummaryTopicStops.end()),
                    std::vector<std::string_view>(cited::kSummaryFillers.begin(), cited::kSummaryFillers.end())}) {
    for (auto word : list) {
      // Only words with non-ASCII characters are blanked out here; English stop words stay among
      // the tokens.
      if (std::any_of(word.begin(), word.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
        blanks.push_back(util::to_utf32(word));
      }
    }
  }
  // Were both 会议 and 会议纪要 listed, blanking the shorter first would leave 纪要 behind as a false
  // topic.
  std::stable_sort(blanks.begin(), blanks.end(),
                   [](const std::u32string& a, const std::u32string& b) { return a.size() > b.size(); });
  auto text = util::to_utf32(lowered_question);
  for (const auto& word : blanks) {
    for (auto at = text.find(word); at != std::u32string::npos; at = text.find(word, at + 1)) {
      // A space rather than nothing, so the words on either side don't join into a new one.
      text.replace(at, word.size(), U" ");
    }
  }
  std::vector<std::string> tokens;
  std::u32string current;
  bool current_wide = false;
  auto flush = [&]() {
    if (!current.empty()) tokens.push_back(util::to_utf8(current));
    current.clear();
  };
  for (char32_t c : text) {
    const bool wide = is_wide(c);
    if (!wide && !util::is_alphanumeric(c)) {
      flush();
      continue;
    }
    // A change of script ends a token even without a space: "预算q3" gives "预算" and "q3".
    if (!current.empty() && wide != current_wide) flush();
    current_wide = wide;
    current.push_back(c);
  }
  flush();
  return tokens;
}

}  // namespace

std::optional<std::string> stored_summary(db::Connection& conn, std::string_view asset_id, bool meeting_only) {
  try {
    // Only rows whose engine starts with "gguf" count as written by the model. With ?2 = 0 the
    // template test is switched off and the ORDER BY alone sets the preference.
    return conn.query_text(
        "SELECT content FROM asset_summaries WHERE asset_id = ?1 AND engine LIKE 'gguf%' AND (?2 = 0 OR template_id "
        "= 'meeting_discussion')\n"
        "             ORDER BY CASE template_id WHEN 'meeting_discussion' THEN 0 WHEN 'brief_summary' THEN 1 ELSE 2 "
        "END LIMIT 1",
        asset_id, std::int64_t{meeting_only ? 1 : 0});
  } catch (const Error&) {
    return std::nullopt;
  }
}

std::optional<SummaryAnswer> ask_from_summaries(db::Connection& conn, const std::string& data_dir,
                                                std::string_view question, const std::vector<std::string>& asset_ids) {
  SummaryAnswer out;
  std::string block;
  for (const auto& candidate : candidates(conn, asset_ids)) {
    auto summary = meeting_summary(conn, data_dir, candidate.id);
    if (!summary) continue;
    // Counts only the summaries used, so a skipped recording leaves no gap and the numbers in the
    // prompt match the citations.
    const std::size_t k = out.citations.size() + 1;
    block += "[" + std::to_string(k) + "] Summary of the recording \"" + candidate.file_name + "\":\n" +
             std::string(util::first_chars(*summary, kSummaryPromptChars)) + "\n\n";
    out.citations.push_back(summary_citation(k, candidate, *summary));
  }
  if (out.citations.empty()) return std::nullopt;
  // Tested before the model call, on the very text the prompt will hold: a topic found only past a
  // summary's 1500th character counts as absent, while one in a recording's file name counts as
  // present.
  if (cited::summary_lacks_term(topic_tokens(util::to_lower_unicode(question)), util::to_lower_unicode(block))) {
    return std::nullopt;
  }
  const auto system =
      std::string(kSummarySystemOpening) + detail::answer_rules() + " " + summary::output_language_name(question);
  const auto user = "Question: " + std::string(question) + "\n\nSummaries:\n" + block + "Answer:";
  std::string reply;
  try {
    reply = cited::ask_short(data_dir, system, user, kSummaryAnswerTokens);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::vector<std::int64_t> all;
  for (std::size_t i = 1; i <= out.citations.size(); ++i) all.push_back(static_cast<std::int64_t>(i));
  // Each summary may be cited, and all of them serve as the fallback. The result can still be
  // ungrounded, so the caller has to check that before using it.
  out.composed = cited::compose_answer(reply, all, all, question);
  return out;
}

}  // namespace orvix::memory
