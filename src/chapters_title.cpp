// Chapter titles: the keyword title made from the chapter's own text and the
// reading of the language model's title reply.
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <set>

#include "chapters.hpp"
#include "chapters_internal.hpp"
#include "log.hpp"
#include "util.hpp"
#include "util/unicode.hpp"

namespace orvix::chapters {
namespace {

// Produces chapter titles in two independent ways. keyword_title splits the chapter text into
// sentences, strips spoken fillers, scores each sentence by its term weights and trims and
// shortens the best one. parse_title_reply cleans a model's reply into lines, reads the labelled
// ones, and falls back first to the unlabelled lines and then to the caller's title. The keyword
// path works in UTF-32, so its limits count code points and a cut cannot split one.
constexpr std::u32string_view kTerminators = U"\n!.?。！？";
// Entries must be lower case, because starts_with_filler lowers only the sentence before
// comparing.
constexpr std::array<std::u32string_view, 19> kFillers = {U"okay", U"ok",  U"so",    U"and", U"but",  U"well", U"um",
                                                          U"uh",   U"yeah", U"yes",  U"now", U"oh",   U"right", U"嗯",
                                                          U"那",   U"就是", U"然后", U"所以", U"对"};
constexpr std::u32string_view kSkippedAfterFiller = U" ,.，";
constexpr std::u32string_view kTrailing = U",.:;，：；。";
constexpr std::u32string_view kCjkCutPoints = U",、，；";
constexpr std::size_t kLatinLimit = 48;
constexpr std::size_t kCjkLimit = 20;

// The full upper-case mapping of one character (it may become several).
std::u32string upper_case(char32_t c) {
  const auto point = static_cast<UChar32>(c);
  auto wide = icu::UnicodeString::fromUTF32(&point, 1);
  // The root locale keeps the result independent of the machine's settings; under Turkish rules
  // "i" would become a dotted capital.
  wide.toUpper(icu::Locale::getRoot());
  std::string out;
  wide.toUTF8String(out);
  return util::to_utf32(out);
}

bool contains(std::u32string_view set, char32_t c) { return set.find(c) != std::u32string_view::npos; }

std::u32string trimmed(std::u32string_view text) {
  while (!text.empty() && util::is_white_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && util::is_white_space(text.back())) text.remove_suffix(1);
  return std::u32string(text);
}

// Each terminator stays with the sentence it ends. Text that ends in one leaves an empty last
// piece, and "?!" leaves a piece of "!" alone; neither has terms, so best_sentence passes over
// them.
std::vector<std::u32string> sentences(std::u32string_view text) {
  std::vector<std::u32string> out;
  std::size_t begin = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!contains(kTerminators, text[i])) continue;
    out.push_back(trimmed(text.substr(begin, i + 1 - begin)));
    begin = i + 1;
  }
  out.push_back(trimmed(text.substr(begin)));
  return out;
}

// Whether `sentence` begins with `filler` as a word of its own: nothing or a
// non-alphanumeric character follows, or an ideograph follows a filler that
// is not ASCII ("就是" before a word, while "so" never matches "soon").
bool starts_with_filler(std::u32string_view sentence, std::u32string_view filler) {
  if (sentence.size() < filler.size()) return false;
  for (std::size_t i = 0; i < filler.size(); ++i) {
    // Lowers one character to one character, which keeps positions in the sentence and the filler
    // aligned.
    if (static_cast<char32_t>(u_tolower(static_cast<UChar32>(sentence[i]))) != filler[i]) return false;
  }
  if (sentence.size() == filler.size()) return true;
  const char32_t next = sentence[filler.size()];
  if (!util::is_alphanumeric(next)) return true;
  const bool filler_outside_ascii = std::any_of(filler.begin(), filler.end(), [](char32_t c) { return c > 0x7F; });
  return is_cjk_ideograph(next) && filler_outside_ascii;
}

std::u32string without_fillers(std::u32string sentence) {
  // Starts again from the first filler after each removal, so "Okay, so, um the budget" shrinks to
  // "the budget". Every round erases at least the filler itself, which ends the loop.
  for (bool removed = true; removed;) {
    removed = false;
    for (auto filler : kFillers) {
      if (!starts_with_filler(sentence, filler)) continue;
      std::size_t cut = filler.size();
      while (cut < sentence.size() && (contains(kSkippedAfterFiller, sentence[cut]) || util::is_white_space(sentence[cut])))
        ++cut;
      sentence.erase(0, cut);
      removed = true;
      break;
    }
  }
  return sentence;
}

// The sentence's score, none when it has fewer than two distinct terms.
std::optional<float> sentence_score(const std::u32string& sentence, const TermWeights& weights) {
  const Terms all = terms(util::to_utf8(sentence));
  std::set<std::string> seen;
  float sum = 0.0F;
  for (const auto& term : all) {
    // Only the first occurrence of a term adds weight, so repetition does not raise the score.
    if (seen.insert(term).second) sum += term_weight(weights, term);
  }
  if (seen.size() < 2) return std::nullopt;
  // Dividing by at least 5 keeps very short sentences from winning on average weight: two terms of
  // weight 2 score 4 / 5 = 0.8, not 2.
  float score = sum / static_cast<float>(std::max<std::size_t>(seen.size(), 5));
  // A sentence over 48 characters would probably be cut as a title, so it loses 30 percent and a
  // shorter one of similar weight wins.
  if (sentence.size() > kLatinLimit) score *= 0.7F;
  return score;
}

std::u32string best_sentence(std::u32string_view text, const TermWeights& weights) {
  std::optional<std::u32string> best;
  float best_score = 0.0F;
  for (auto& sentence : sentences(text)) {
    auto cleaned = without_fillers(std::move(sentence));
    auto score = sentence_score(cleaned, weights);
    // The strict comparison lets the earlier sentence win a tie.
    if (!score || (best && *score <= best_score)) continue;
    best = std::move(cleaned);
    best_score = *score;
  }
  // With no scored sentence the text is returned as it came, fillers and letter case included.
  if (!best) return std::u32string(text);
  if (best->empty()) return *best;
  return upper_case(best->front()) + best->substr(1);
}

std::u32string shortened(std::u32string title) {
  const auto ideographs = static_cast<std::size_t>(std::count_if(title.begin(), title.end(), is_cjk_ideograph));
  // Needs more than half: 10 ideographs in a title of 20 characters still take the longer limit.
  const bool mostly_cjk = 2 * ideographs > title.size();
  const std::size_t limit = mostly_cjk ? kCjkLimit : kLatinLimit;
  if (title.size() <= limit) return title;

  std::u32string cut = title.substr(0, limit);
  if (mostly_cjk) {
    const auto at = cut.find_last_of(kCjkCutPoints);
    // Cuts at the last punctuation mark only when it lies beyond index 10; an earlier one would
    // leave too little of the title, so the full 20 characters stay.
    if (at != std::u32string::npos && at > limit / 2) cut.erase(at);
  } else {
    const auto at = cut.find_last_of(U' ');
    // The text before the last space must exceed 24 bytes in UTF-8, else the cut stays at 48
    // characters, even within a word.
    if (at != std::u32string::npos && util::to_utf8(cut.substr(0, at)).size() > limit / 2) cut.erase(at);
  }
  while (!cut.empty() && !util::is_alphanumeric(cut.back()) && !is_cjk_ideograph(cut.back())) cut.pop_back();
  // Added after trailing punctuation and spaces are gone, so a shortened title can be one
  // character over its limit.
  cut += U'…';
  return cut;
}

// The text after a "Title" or "Summary" label, without the colon and quotes.
std::string label_value(std::string_view rest) {
  auto text = util::to_utf32(rest);
  std::size_t begin = 0;
  while (begin < text.size() && (text[begin] == U':' || text[begin] == U'：' || util::is_white_space(text[begin])))
    ++begin;
  std::u32string value = trimmed(std::u32string_view(text).substr(begin));
  // Each kind of quote is stripped from both ends in turn, so “Budget” loses its opening mark in
  // the second round and its closing mark in the third.
  for (char32_t quote : {U'"', U'“', U'”'}) {
    std::size_t from = 0;
    while (from < value.size() && value[from] == quote) ++from;
    std::size_t to = value.size();
    while (to > from && value[to - 1] == quote) --to;
    value = value.substr(from, to - from);
  }
  return util::to_utf8(value);
}

// The value after the first of `labels` the line starts with.
std::optional<std::string> labelled(std::string_view line, std::initializer_list<std::string_view> labels) {
  for (auto label : labels) {
    if (line.starts_with(label)) return label_value(line.substr(label.size()));
  }
  return std::nullopt;
}

std::vector<std::string> reply_lines(std::string_view reply) {
  std::vector<std::string> lines;
  std::size_t begin = 0;
  // The bound includes the size itself; the last line sets begin to one past it, which ends the
  // loop even when the reply ends in a newline.
  while (begin <= reply.size()) {
    auto end = reply.find('\n', begin);
    if (end == std::string_view::npos) end = reply.size();
    std::string line(reply.substr(begin, end - begin));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    for (std::string_view marker : {std::string_view("**"), std::string_view("#")}) {
      // Searching again from the same position catches markers that follow directly, as in "###".
      // Trimming comes afterwards, since "# Title: Budget" leaves a leading space that would hide
      // the label from labelled.
      for (auto at = line.find(marker); at != std::string::npos; at = line.find(marker, at)) line.erase(at, marker.size());
    }
    std::string cleaned(util::trim(line));
    if (!cleaned.empty()) lines.push_back(std::move(cleaned));
    begin = end + 1;
  }
  return lines;
}

}  // namespace

std::string keyword_title(std::string_view text, const TermWeights& weights) {
  // Closing punctuation goes before shortening, so it does not use up the limit. A question mark
  // is not in the set and stays.
  std::u32string title = trimmed(best_sentence(util::to_utf32(text), weights));
  while (!title.empty() && contains(kTrailing, title.back())) title.pop_back();
  return util::to_utf8(shortened(std::move(title)));
}

ParsedTitle parse_title_reply(std::string_view reply, std::string_view fallback) {
  const auto lines = reply_lines(reply);
  ParsedTitle parsed;
  for (const auto& line : lines) {
    if (parsed.title.empty()) {
      // An empty value leaves the title open, so a later labelled line can still fill it; once
      // filled, further title lines are ignored.
      if (auto value = labelled(line, {"Title", "title", "标题"})) {
        parsed.title = std::move(*value);
        continue;
      }
    }
    if (parsed.summary.empty()) {
      if (auto value = labelled(line, {"Summary", "summary", "摘要", "概要"})) parsed.summary = std::move(*value);
    }
  }
  // Without a labelled title the first line serves, so "Budget plan" followed by "Costs were cut."
  // gives a title and a summary. A summary already read from its label is kept.
  if (parsed.title.empty() && !lines.empty()) {
    parsed.title = std::string(util::first_chars(lines[0], 40));
    if (parsed.summary.empty()) parsed.summary = lines.size() > 1 ? lines[1] : std::string();
  }
  // Reached when no line was left after cleaning, so the summary is empty too and only the title
  // gets a substitute.
  if (parsed.title.empty()) {
    log::warn("orvix_engine::chapters", "chapter title unparsed: {}", util::first_chars(reply, 160));
    parsed.title = std::string(fallback);
  }
  return parsed;
}

}  // namespace orvix::chapters
