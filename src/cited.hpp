// Cited answers: the model's reply turned into the answer shown, checked
// against the excerpts, with the excerpts worth citing.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cited_words.hpp"

namespace orvix::cited {

// ---- Cited answers ---------------------------------------------------------------
// The model answers from numbered excerpts, ending each sentence with tags
// such as "[2]" or "[1][3]", or with the sentinel alone when the excerpts do
// not hold the answer. These turn such a reply into the answer shown, check
// it against the excerpts and pick the excerpts worth citing.

inline constexpr std::string_view kNotInRecordings = "NOT_IN_RECORDINGS";
inline constexpr std::string_view kAnswerRules =
    "Rules: (1) End every sentence with the number(s) of the excerpt(s) it is based on, like [2] or [1][3]. "
    "(2) An answer may combine excerpts from different recordings. (3) Use only what the excerpts say; never "
    "guess or add outside knowledge.";

// ---- Composition ----
struct CitationTag {
  std::size_t end = 0;                // index just after the closing bracket
  std::vector<std::int64_t> numbers;  // in the order written, repeats kept
};
// The tag opening at chars[start] ("[" or "【", an inside of at most 38
// digits, spaces, commas and ranges of at most ten numbers, "]" or "】").
std::optional<CitationTag> parse_citation_tag(const std::u32string& chars, std::size_t start);
// Sentence pieces (at least one): each runs to an end mark and the tags
// after it; a point between digits ends nothing.
std::vector<std::string> split_sentences(std::string_view text);
struct StrippedText {
  std::string text;                   // without tags, white space collapsed
  std::vector<std::int64_t> numbers;  // of every tag, in order
};
StrippedText strip_citations(std::string_view text);
// The text without the tags holding a number that `keep` refuses.
std::string filter_citations(std::string_view text, const std::function<bool(std::int64_t)>& keep);
bool has_alnum(std::string_view text);
// True when the text says the recordings do not hold the answer.
bool is_negative_answer(std::string_view text);
// The fixed "not found" answer in the question's language (Chinese or English).
std::string not_found_message(std::string_view question);

struct ComposedAnswer {
  std::string answer;
  nlohmann::json sentences = nlohmann::json::array();  // {"text", "cites", and "gap"/"inferred"/"unsupported"}
  std::vector<std::uint64_t> cited;
  bool grounded = false;  // false: the answer is the not-found message
};
// The answer a client sees: tags of `valid` numbers kept, sentences marked by
// their support, an uncited answer attributed to `fallback`.
ComposedAnswer compose_answer(std::string_view reply, const std::vector<std::int64_t>& valid,
                              const std::vector<std::int64_t>& fallback, std::string_view question);
// Bold, headings, lead-in phrases and tag-only lines removed; with
// `drop_unfinished`, an unfinished last sentence cut off.
std::string tidy_answer(std::string_view text, bool drop_unfinished);
// The sentinel, or a first (any) clean sentence that is negative.
bool opens_negative(std::string_view answer);
bool has_negative_line(std::string_view answer);

// ---- Vocabulary ----
bool is_han_char(char32_t c);
// Appends a non-empty value not yet in the list.
void push_unique(std::vector<std::string>& list, const std::string& value);
bool is_generic_noun(std::string_view token);
// `han_count` and `latin_count`: Han characters and ASCII letters of the
// candidate excerpts; `excluded` words never name the topic.
bool is_topic_word(std::string_view token, std::size_t han_count, std::size_t latin_count,
                   const std::vector<std::string>& excluded);
bool is_topic_stop_word(std::string_view token);
std::vector<std::string> question_nouns(std::string_view question);
std::vector<std::string> question_names(std::string_view question);
// Digit numbers as written, commas and leading zeros dropped ("1,200" -> "1200").
std::vector<std::string> digit_numbers(std::string_view text);
// English number words as decimal strings ("two hundred and fifty" -> "250").
std::vector<std::string> number_words(std::string_view text);
// Colour words, each once: Chinese colour characters and English names ("grey" -> "gray").
std::vector<std::string> color_terms(std::string_view text);
std::vector<std::size_t> find_char_seq(const std::u32string& chars, std::u32string_view seq, std::size_t start,
                                       std::size_t end);
// Whether a query term occurs in a text (given with its tokens): Chinese
// terms as substrings (a few with synonyms), others by verb form or stem.
bool term_in_text(std::string_view term, const std::vector<std::string>& tokens, std::string_view text);
// The words after "what", "which", "whose", "how", "who" or a Chinese "哪"
// word: (word, true when it names the kind of thing asked for).
std::vector<std::pair<std::string, bool>> asked_kinds(std::string_view question);
// Words that name no topic of a question put to summaries: the meeting
// words, then the filler words.
inline constexpr std::array<std::string_view, 49> kSummaryTopicStops = {
    "会议", "这次", "本次", "上次", "那次", "哪些", "什么", "决定", "决策", "结论", "待办", "事项", "行动项",
    "讨论", "问题", "要点", "重点", "总结", "概括", "后续", "下一步", "共识", "分工", "录音", "视频", "内容",
    "大家", "我们", "meeting", "call", "decide", "decided", "decision", "decisions", "action", "items", "todo",
    "to-do", "todos", "discussed", "discuss", "topics", "takeaways", "summary", "next", "steps", "agreed",
    "conclusion", "conclusions",
};
inline constexpr std::array<std::string_view, 43> kSummaryFillers = {
    "关于", "有关", "对于", "我们", "他们", "一下", "了吗", "了", "的", "吗", "呢", "上", "有", "是", "在",
    "做了", "做", "what", "which", "who", "were", "was", "the", "about", "with", "from", "any", "are", "did",
    "does", "that", "this", "there", "have", "has", "for", "and", "our", "their", "made", "make", "get", "got",
};
// True when some token of at least 2 Han characters or 3 other characters,
// on neither list, does not occur in the text.
bool summary_lacks_term(const std::vector<std::string>& tokens, std::string_view text);

// ---- Excerpts, selection and checks ----
struct Excerpt {
  std::int64_t n = 0;
  std::string text;  // a header label ending in ") ", then the words
};
struct ExcerptSelection {
  std::vector<std::int64_t> picked;  // empty: the recordings do not answer
  std::string topic;
  std::vector<std::string> missing;
  std::vector<std::string> never_said;
  std::optional<std::string> key;
  std::optional<std::string> confirmed;
};
using MentionCounter = std::function<std::int64_t(const std::string&)>;

// One short model call: the thread's replaying tape, else the chat role at
// temperature 0, else the generic generation; the outcome is recorded.
std::string ask_short(const std::string& data_dir, const std::string& system, const std::string& user,
                      std::uint32_t max_tokens);
// Whether a yes/no reply begins with `word` once quotes, stars and spaces go.
bool reply_reads_as(std::string_view reply, std::string_view word);
std::string reply_field(std::string_view reply, std::string_view key);
std::vector<std::int64_t> parse_excerpt_numbers(std::string_view text, const std::vector<std::int64_t>& valid);
std::optional<std::string> ask_excerpt_selection(const std::string& data_dir, std::string_view question,
                                                 std::string_view excerpts_text);
bool talks_about_topic(const std::string& data_dir, std::string_view topic, std::string_view excerpts_text);
bool premise_is_false(const std::string& data_dir, std::string_view question, std::string_view excerpts_text);
// Appends the reasons to `missing`, empties the pick and drops `confirmed`.
void empty_with_reasons(ExcerptSelection& selection, const std::vector<std::string>& reasons);
void names_in_evidence(ExcerptSelection& selection, std::string_view question, const std::vector<Excerpt>& excerpts);
// The recording an excerpt's header names ("[n] (name, time) ...").
std::optional<std::string> source_label(std::string_view text);
// For Chinese fact questions: widens, replaces or empties the pick so that
// the question's nouns stand in the evidence.
void evidence_check(ExcerptSelection& selection, std::string_view question, const std::vector<Excerpt>& excerpts);
// The model's pick of the excerpts that answer, checked against the words of
// the question, the excerpts and the library; none when the pick is switched
// off (ORVIX_ASK_SELECT "0") or the model fails.
std::optional<ExcerptSelection> select_excerpts(const std::string& data_dir, std::string_view question,
                                                std::string_view excerpts_text, const std::vector<Excerpt>& excerpts,
                                                const MentionCounter& mentions);
std::optional<ExcerptSelection> select_excerpts_for_memory(const std::string& data_dir, std::string_view question,
                                                           std::string_view excerpts_text,
                                                           const std::vector<Excerpt>& excerpts,
                                                           const MentionCounter& mentions);
// The numbers, sums of money and colours of the answer that no excerpt says.
std::vector<std::string> missing_answer_terms(std::string_view answer, std::string_view question,
                                              const std::vector<Excerpt>& excerpts);
// The answer's colour words that no excerpt states near the key phrase.
std::vector<std::string> missing_key_terms(std::string_view answer, std::string_view question, std::string_view key,
                                           const std::vector<Excerpt>& excerpts);
std::vector<double> qwen_rerank_scores(const std::vector<nlohmann::json>& hits);
// True when the best reranker score is below ORVIX_ASK_MIN_RERANK (-4.0).
bool below_min_rerank(const std::vector<nlohmann::json>& hits);

}  // namespace orvix::cited
