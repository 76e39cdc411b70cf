/*
 * Turns query and text into words and compares them. overview_terms cuts a query into terms, and
 * file_name_match_score weighs a file name against such terms, using the search hits to discount
 * short CJK words that are common in other recordings. Separate helpers filter generic words,
 * build a question's keyword list and measure how many character pairs two texts share. Nothing
 * here keeps state, and lengths are counted in characters rather than bytes.
 */
#include "search/overview_words.hpp"

#include <algorithm>
#include <array>

#include "cited.hpp"
#include "search/hits.hpp"
#include "util/unicode.hpp"
#include "util/zh_segment.hpp"

namespace orvix::search {
namespace {

// Characters outside these two ranges, such as Hangul or the rarer ideograph extensions, are not
// treated as CJK here.
bool is_cjk_or_kana(char32_t c) { return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3040 && c <= 0x30FF); }

bool holds_cjk_or_kana(std::string_view text) {
  auto chars = util::to_utf32(text);
  return std::any_of(chars.begin(), chars.end(), is_cjk_or_kana);
}

constexpr std::array<std::string_view, 24> kOverviewStopWords = {
    "会议", "讨论", "讨论会", "录音", "视频", "访谈", "采访", "专访", "筹备", "计划", "最近", "上次", "这次",
    "meeting", "meetings", "video", "recording", "interview", "transcript", "conference", "news", "press",
    "the", "and",
};

// The run is cleared even when it is too short to keep, so the next word starts empty: "q3" is
// dropped, "gpt4" stays.
void flush_word(std::vector<std::string>& terms, std::u32string& run) {
  if (run.size() > 2) terms.push_back(util::to_utf8(run));
  run.clear();
}

// A run of n characters gives n(n-1)/2 terms: 发布会 gives 发布, 发布会 and 布会. A single character gives
// none, and long runs grow quadratically.
void flush_cjk(std::vector<std::string>& terms, std::u32string& run) {
  for (std::size_t start = 0; start < run.size(); ++start) {
    for (std::size_t length = 2; start + length <= run.size(); ++length) {
      terms.push_back(util::to_utf8(std::u32string_view(run).substr(start, length)));
    }
  }
  run.clear();
}

std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> words;
  std::u32string word;
  for (char32_t c : util::to_utf32(text)) {
    if (util::is_alphanumeric(c)) {
      word.push_back(c);
    } else if (!word.empty()) {
      words.push_back(util::to_utf8(word));
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(util::to_utf8(word));
  return words;
}

bool has_part(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// A short CJK term counts only when no other file's hit carries it in its
// snippet without its file name doing so: then it is an everyday word of the
// recordings rather than a name.
bool passes_common_word_test(std::string_view term, std::string_view file_name, const nlohmann::json& items) {
  // Terms of three or more characters pass untested, and so does any term when there is no array
  // of hits to test against.
  if (util::char_count(term) >= 3 || !items.is_array()) return true;
  for (const auto& item : items) {
    const std::string* name = text_field(item, "fileName");
    // Hits of the same file say nothing about how common the term is elsewhere. A hit without a
    // file name is still tested by its snippet.
    if (name && *name == file_name) continue;
    const std::string* snippet = text_field(item, "snippet");
    bool in_name = name && has_part(util::to_lower_unicode(*name), term);
    bool in_snippet = snippet && has_part(util::to_lower_unicode(*snippet), term);
    if (!in_name && in_snippet) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> overview_terms(std::string_view query) {
  std::vector<std::string> terms;
  std::u32string word, cjk;
  // At most one of the two runs is non-empty at a time, because a character of one kind first
  // flushes the other. "GPT4发布会" thus gives gpt4 and then the three CJK terms.
  for (char32_t c : util::to_utf32(util::to_lower_unicode(query))) {
    if (is_cjk_or_kana(c)) {
      flush_word(terms, word);
      cjk.push_back(c);
    } else if (util::is_alphanumeric(c)) {
      flush_cjk(terms, cjk);
      word.push_back(c);
    } else {
      flush_word(terms, word);
      flush_cjk(terms, cjk);
    }
  }
  flush_word(terms, word);
  flush_cjk(terms, cjk);
  return terms;
}

// For the terms of "GPT4发布会", the name "GPT4 发布会.mp4" scores 7: 4 for the whole word gpt4 and 3
// for the longest CJK term.
std::size_t file_name_match_score(std::string_view file_name, const std::vector<std::string>& terms,
                                  const nlohmann::json& items) {
  auto name = util::to_lower_unicode(file_name);
  auto name_words = words_of(name);
  std::size_t longest_cjk = 0, word_chars = 0;
  for (const auto& term : terms) {
    auto length = util::char_count(term);
    if (holds_cjk_or_kana(term)) {
      // The CJK terms of a run overlap, so the longest is taken instead of a sum. Testing the
      // length first spares the walk over the hits for terms that could not raise it.
      if (length > longest_cjk && has_part(name, term) && passes_common_word_test(term, file_name, items)) {
        longest_cjk = length;
      }
    } else if (std::find(name_words.begin(), name_words.end(), term) != name_words.end()) {
      word_chars += length;
    }
  }
  return longest_cjk + word_chars;
}

// The search runs inside the stop word, not the other way round: "view" counts because of
// "interview", but "interviewer" does not. The list is lower case, so the word must be too.
bool is_overview_stop_word(std::string_view word) {
  return std::any_of(kOverviewStopWords.begin(), kOverviewStopWords.end(),
                     [&](std::string_view stop) { return has_part(stop, word); });
}

void drop_overview_stop_words(std::vector<std::string>& words) { std::erase_if(words, is_overview_stop_word); }

std::vector<std::string> lowercase_tokens(std::vector<std::string> tokens) {
  for (auto& token : tokens) token = util::to_lower_unicode(token);
  return tokens;
}

std::vector<std::string> question_keywords(std::string_view text) {
  auto words = cited::tokenize(text);
  // The segmenter also hands back the blanks and punctuation between words;
  // a blank would match every "Speaker N" by name.
  for (auto& tagged : util::zh_segment::cut_tagged(text)) {
    auto chars = util::to_utf32(tagged.word);
    if (std::any_of(chars.begin(), chars.end(), util::is_alphanumeric)) words.push_back(std::move(tagged.word));
  }
  // Lower-casing comes before sorting so that "GPT" and "gpt" merge; unique removes only equal
  // neighbours and so needs the sort.
  words = lowercase_tokens(std::move(words));
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
  return words;
}

// Starting at 1 keeps empty and one-character texts from reading out of range; they give no pairs.
std::vector<std::pair<char32_t, char32_t>> char_bigrams(std::u32string_view chars) {
  std::vector<std::pair<char32_t, char32_t>> pairs;
  for (std::size_t i = 1; i < chars.size(); ++i) pairs.emplace_back(chars[i - 1], chars[i]);
  return pairs;
}

// The measure is not symmetric: "abab" against "xab" shares two of its three pairs, about 0.67,
// while "xab" against "abab" shares one of two, 0.5.
double bigram_overlap(std::string_view a, std::string_view b) {
  auto pairs_a = char_bigrams(util::to_utf32(a));
  if (pairs_a.empty()) return 0;
  auto pairs_b = char_bigrams(util::to_utf32(b));
  std::sort(pairs_b.begin(), pairs_b.end());
  auto shared = std::count_if(pairs_a.begin(), pairs_a.end(), [&](const auto& pair) {
    return std::binary_search(pairs_b.begin(), pairs_b.end(), pair);
  });
  return static_cast<double>(shared) / static_cast<double>(pairs_a.size());
}

}  // namespace orvix::search
