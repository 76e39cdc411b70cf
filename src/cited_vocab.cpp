// The word layer of cited answers: generic and topic words, the nouns and
// names of a question, and the numbers and colours a text states.
#include <algorithm>
#include <array>

#include "cited.hpp"
#include "cited_internal.hpp"
#include "util/unicode.hpp"
#include "util/zh_segment.hpp"

namespace orvix::cited {
namespace {

using detail::is_ascii_digit;
using detail::one_of;
bool is_ascii_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }
using detail::in_dictionary;
using detail::listed;

// Matched exactly, so tokens must arrive in lower case. The array size has to follow the list: a
// larger size would leave blank entries, and those match an empty token.
constexpr std::array<std::string_view, 62> kTopicStopWords = {
    "the",        "and",        "for",       "with",       "about",     "from",      "that",      "this",
    "what",       "which",      "who",       "how",        "why",       "when",      "where",     "did",
    "does",       "was",        "were",      "are",        "they",      "their",     "them",      "its",
    "his",        "her",        "our",       "your",       "group",     "team",      "decide",    "decided",
    "decision",   "conclude",   "concluded", "conclusion", "discuss",   "discussed", "discussion", "think",
    "thought",    "say",        "said",      "meeting",    "meetings",  "people",    "use",       "using",
    "summarize",  "summary",    "explain",   "describe",   "tell",      "talk",      "talked",    "mention",
    "mentioned",  "discussing", "both",      "new",        "make",      "making",
};

// Entries are singular and spelt with z, the form is_generic_noun reduces a word to before the
// lookup.
constexpr std::array<std::string_view, 25> kGenericNouns = {
    "adjustment",  "adoption",       "assessment",     "calculation",   "clarification",
    "consideration", "evaluation",   "explanation",    "implementation", "improvement",
    "incorporation", "integration",  "introduction",   "justification", "maximization",
    "minimization", "modification",  "optimization",   "recommendation", "replacement",
    "requirement",  "simplification", "simulation",    "suggestion",    "utilization",
};

constexpr std::u32string_view kColourChars = U"红白黑蓝绿黄紫粉灰橙棕金银青褐";

std::string char_text(char32_t c) { return util::to_utf8(std::u32string_view(&c, 1)); }

// Two passes: a surname followed by a title, as in 王经理, then 小 or 老 before a surname, as in 小王.
// Names the dictionary lists as words are left out of both.
void add_surname_titles(const std::u32string& q, std::vector<std::string>& names) {
  static constexpr std::u32string_view kSurnames =
      U"王李张刘陈杨黄赵吴周徐孙马朱胡郭何高林罗郑梁谢宋唐许韩冯邓曹彭曾肖田董袁潘于蒋蔡余杜叶程苏魏吕丁任沈姚卢姜崔"
      U"钟谭陆汪范金石廖贾夏韦付方白邹孟熊秦邱江尹薛闫段雷侯龙史陶黎贺顾毛郝龚邵万钱严覃武戴莫孔向汤";
  // The first match wins, so a longer title must stand before its own prefix. With 总 ahead of 总经理,
  // 王总经理 would be cut to 王总.
  static constexpr std::array<std::u32string_view, 27> kTitles = {
      U"总经理", U"总监", U"总裁", U"董事长", U"经理", U"主任", U"主管", U"老师", U"教授",
      U"医生",   U"律师", U"局长", U"处长",   U"科长", U"部长", U"厂长", U"校长", U"院长",
      U"先生",   U"女士", U"小姐", U"阿姨",   U"师傅", U"老板", U"总",   U"董",   U"工",
  };
  for (std::size_t i = 0; i + 1 < q.size(); ++i) {
    if (!one_of(q[i], kSurnames)) continue;
    // Three characters are enough for the longest title in the table.
    auto next = std::u32string_view(q).substr(i + 1, 3);
    auto title = std::find_if(kTitles.begin(), kTitles.end(), [&](auto t) { return next.starts_with(t); });
    if (title == kTitles.end()) continue;
    auto name = util::to_utf8(std::u32string(1, q[i]) + std::u32string(*title));
    // A Chinese character before the surname may mean that it is the tail of another word. Only
    // the listed characters, such as 问 in 问王总, may come directly before a name.
    bool placed = i == 0 || !is_han_char(q[i - 1]) || one_of(q[i - 1], U"与叫和小找的给老让跟问");
    if (placed && !in_dictionary(name)) push_unique(names, name);
  }
  for (std::size_t i = 0; i + 1 < q.size(); ++i) {
    if ((q[i] != U'小' && q[i] != U'老') || !one_of(q[i + 1], kSurnames)) continue;
    auto name = util::to_utf8(std::u32string_view(q).substr(i, 2));
    // A further Chinese character usually means a longer word: 小马达 is not a person, while 小马和 is
    // accepted because 和 is in the list.
    bool runs_on = i + 2 < q.size() && is_han_char(q[i + 2]) && !one_of(q[i + 2], U"和在是的说");
    if (!runs_on && !in_dictionary(name)) push_unique(names, name);
  }
}

// Adds words the segmenter tags as names, if they have at least two characters and are Chinese
// throughout.
void add_tagged_names(std::string_view question, std::vector<std::string>& names) {
  static constexpr std::array<std::string_view, 6> kNameTags = {"nr", "ns", "nt", "nz", "nrt", "nrfg"};
  for (const auto& tagged : util::zh_segment::cut_tagged(question)) {
    if (!listed(kNameTags, tagged.tag)) continue;
    auto chars = util::to_utf32(tagged.word);
    if (chars.size() < 2 || !std::all_of(chars.begin(), chars.end(), is_han_char)) continue;
    // A word that contains a name already found, or is part of one, is skipped so that one name is
    // not demanded in two forms. This relies on add_surname_titles having run first.
    bool overlaps = std::any_of(names.begin(), names.end(), [&](const std::string& n) {
      return n.find(tagged.word) != std::string::npos || tagged.word.find(n) != std::string::npos;
    });
    if (!overlaps) push_unique(names, tagged.word);
  }
}

// Takes runs of letters, digits and hyphens as codes when they have two digits or more, or, in a
// question with Chinese in it, two or more letters and no lower case. "X-200" gives "x-200"
// anywhere; "KPI" counts only beside Chinese, since capitals may be mere emphasis in English.
void add_latin_codes(const std::u32string& q, std::vector<std::string>& names) {
  bool has_han = std::any_of(q.begin(), q.end(), is_han_char);
  auto code_char = [](char32_t c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == U'-'; };
  for (std::size_t i = 0; i < q.size();) {
    if (!code_char(q[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < q.size() && code_char(q[j])) ++j;
    auto run = std::u32string_view(q).substr(i, j - i);
    // The scan position moves on before the hyphens are trimmed, so trimming cannot affect where
    // the next run starts.
    i = j;
    while (!run.empty() && run.front() == U'-') run.remove_prefix(1);
    while (!run.empty() && run.back() == U'-') run.remove_suffix(1);
    auto digits = std::count_if(run.begin(), run.end(), is_ascii_digit);
    auto letters = std::count_if(run.begin(), run.end(), is_ascii_letter);
    // Digits and hyphens pass this test too, which is why the letters are counted separately.
    bool upper = std::all_of(run.begin(), run.end(), [](char32_t c) { return !(c >= U'a' && c <= U'z'); });
    if (digits >= 2 || (has_han && letters >= 2 && upper)) {
      push_unique(names, detail::ascii_lower(util::to_utf8(run)));
    }
  }
}

// Maximal runs of ASCII letters, lower-cased.
std::vector<std::string> ascii_words(std::string_view lowered) {
  std::string text = detail::ascii_lower(lowered);
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      word.push_back(c);
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      // A moved-from string has no promised content, so it is cleared before reuse.
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// Searches in table order and returns no value for an unknown word, which number_words takes as
// the end of a number.
std::optional<std::uint64_t> word_value(std::string_view w, const auto& table) {
  for (const auto& [word, value] : table) {
    if (word == w) return value;
  }
  return std::nullopt;
}

}  // namespace

// Covers the main block of Chinese characters only; summary_lacks_term uses a wider range that
// starts at 0x3400.
bool is_han_char(char32_t c) { return c >= 0x4E00 && c <= 0x9FFF; }

// Keeps the order of first appearance and ignores empty values.
void push_unique(std::vector<std::string>& list, const std::string& value) {
  if (!value.empty() && std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

// Chinese tokens are compared as they are. Others lose one final s and take the z spelling:
// "optimisations" becomes "optimisation", then "optimization", which is listed.
bool is_generic_noun(std::string_view token) {
  auto chars = util::to_utf32(token);
  if (!chars.empty() && is_han_char(chars[0])) {
    static constexpr std::array<std::string_view, 7> kHan = {"情况", "原因", "内容", "方面",
                                                             "事情", "东西", "地方"};
    return listed(kHan, token);
  }
  std::string word(token);
  if (word.ends_with('s')) word.pop_back();
  if (auto at = word.find("isation"); at != std::string::npos) word.replace(at, 7, "ization");
  return listed(kGenericNouns, word);
}

bool is_topic_stop_word(std::string_view token) { return listed(kTopicStopWords, token); }

// The counts describe the text the token will be looked for in. A Chinese token needs some Chinese
// there; another token needs three characters and at least as many Latin letters as Chinese ones.
// With 300 Chinese characters and 12 letters, "budget" is not a topic word.
bool is_topic_word(std::string_view token, std::size_t han_count, std::size_t latin_count,
                   const std::vector<std::string>& excluded) {
  auto chars = util::to_utf32(token);
  if (chars.empty()) return false;
  if (is_han_char(chars[0]) ? han_count == 0 : (chars.size() < 3 || latin_count < han_count)) return false;
  if (is_topic_stop_word(token) || is_question_word(token)) return false;
  if (std::find(excluded.begin(), excluded.end(), token) != excluded.end()) return false;
  return token != "member" && token != "members" && token != "participant" && token != "participants";
}

// evidence_check expects these words to appear in the excerpts, so question words and generic
// nouns are left out. Repeats are kept.
std::vector<std::string> question_nouns(std::string_view question) {
  std::vector<std::string> nouns;
  for (const auto& tagged : util::zh_segment::cut_tagged(question)) {
    auto chars = util::to_utf32(tagged.word);
    if (chars.size() < 2 || !is_han_char(chars[0])) continue;
    // Time words that begin with a relative character, such as 上 or 今, are dropped: a recording
    // need not say 上周 to be from last week.
    bool noun = tagged.tag.starts_with("n") || (tagged.tag == "t" && !one_of(chars[0], U"上下今前去后明最本每这那"));
    if (noun && !is_question_word(tagged.word) && !is_generic_noun(tagged.word)) nouns.push_back(tagged.word);
  }
  return nouns;
}

// The order matters, because add_tagged_names compares its words with the names already in the
// list.
std::vector<std::string> question_names(std::string_view question) {
  auto q = util::to_utf32(question);
  std::vector<std::string> names;
  add_surname_titles(q, names);
  add_tagged_names(question, names);
  add_latin_codes(q, names);
  return names;
}

std::vector<std::string> digit_numbers(std::string_view text) {
  std::vector<std::string> out;
  for (auto& span : detail::number_spans(util::to_utf32(text))) out.push_back(std::move(span.value));
  return out;
}

namespace detail {

// start and end cover the number as written, with end one past the last character. "1,200.50"
// spans eight characters and has the value "1200.50"; zeros after the point are kept.
std::vector<NumberSpan> number_spans(const std::u32string& chars) {
  std::vector<NumberSpan> out;
  for (std::size_t i = 0; i < chars.size();) {
    if (!is_ascii_digit(chars[i])) {
      ++i;
      continue;
    }
    NumberSpan span{i, i, {}};
    while (i < chars.size()) {
      if (is_ascii_digit(chars[i])) {
        span.value.push_back(static_cast<char>(chars[i++]));
      } else if ((chars[i] == U'.' || chars[i] == U',') && i + 1 < chars.size() && is_ascii_digit(chars[i + 1])) {
        if (chars[i] == U'.') span.value.push_back('.');
        ++i;
      } else {
        break;
      }
    }
    span.end = i;
    // For zeros alone the search finds nothing, and the minimum with the size turns that into
    // erasing the whole value.
    span.value.erase(0, std::min(span.value.find_first_not_of('0'), span.value.size()));
    // Puts back the zero that stripping took too far: "000" becomes "0" and "0.5" goes through
    // ".5" back to "0.5".
    if (span.value.empty() || span.value.front() == '.') span.value.insert(0, "0");
    out.push_back(std::move(span));
  }
  return out;
}

// Bytes outside A to Z are untouched, so UTF-8 text stays intact.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace detail

// group collects the part below the next scale word and total the parts already scaled. "Two
// thousand three hundred and five" puts 2000 in total, then builds 300 and 305 in group, giving
// "2305". Hyphens split words, so "twenty-first" adds 20 and 1.
std::vector<std::string> number_words(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, std::uint64_t>, 27> kCardinals = {{
      {"one", 1},      {"two", 2},        {"three", 3},     {"four", 4},      {"five", 5},     {"six", 6},
      {"seven", 7},    {"eight", 8},      {"nine", 9},      {"ten", 10},      {"eleven", 11},  {"twelve", 12},
      {"thirteen", 13}, {"fourteen", 14}, {"fifteen", 15},  {"sixteen", 16},  {"seventeen", 17}, {"eighteen", 18},
      {"nineteen", 19}, {"twenty", 20},   {"thirty", 30},   {"forty", 40},    {"fifty", 50},   {"sixty", 60},
      {"seventy", 70}, {"eighty", 80},    {"ninety", 90},
  }};
  static constexpr std::array<std::pair<std::string_view, std::uint64_t>, 12> kOrdinals = {{
      {"first", 1}, {"second", 2}, {"third", 3}, {"fourth", 4}, {"fifth", 5}, {"sixth", 6},
      {"seventh", 7}, {"eighth", 8}, {"ninth", 9}, {"tenth", 10}, {"twelfth", 12}, {"twentieth", 20},
  }};
  std::vector<std::string> out;
  std::uint64_t total = 0, group = 0;
  bool inside = false;
  // Writes a number only if one was begun, so ordinary words produce nothing, then resets the
  // state for the next.
  auto end_number = [&] {
    if (inside) out.push_back(std::to_string(total + group));
    total = group = 0;
    inside = false;
  };
  for (const auto& w : ascii_words(util::to_lower_unicode(text))) {
    if (auto v = word_value(w, kCardinals)) {
      group += *v;
      inside = true;
    } else if (w == "zero") {
      // Adds nothing to the sum but opens a number, so that "zero" alone gives "0".
      inside = true;
    } else if (inside && w == "and") {
      // Inside a number, "and" must not close it, or "three hundred and five" would split in two.
      continue;
    } else if (inside && w == "hundred") {
      group = std::max<std::uint64_t>(group, 1) * 100;
    } else if (inside && (w == "thousand" || w == "million" || w == "billion")) {
      std::uint64_t scale = w == "thousand" ? 1'000 : w == "million" ? 1'000'000 : 1'000'000'000;
      // An empty group counts as one, so a scale word that follows another still adds its own
      // value.
      total += scale * std::max<std::uint64_t>(group, 1);
      group = 0;
    } else if (auto o = word_value(w, kOrdinals)) {
      group += *o;
      inside = true;
      // An ordinal ends its number at once: "first two" gives 1 and 2, not 3.
      end_number();
    } else {
      end_number();
    }
  }
  // Writes a number that runs to the end of the text.
  end_number();
  return out;
}

// A Chinese colour is returned as its single character, so 红色 and 红的 both give 红. English ones are
// matched as whole words, which keeps "red" from being found in "hundred", with grey and golden
// folded into gray and gold.
std::vector<std::string> color_terms(std::string_view text) {
  auto chars = util::to_utf32(text);
  std::vector<std::string> out;
  for (std::size_t i = 0; i + 1 < chars.size(); ++i) {
    if (one_of(chars[i], kColourChars) && chars[i + 1] == U'色') push_unique(out, char_text(chars[i]));
  }
  static constexpr std::array<std::string_view, 14> kNames = {"red",   "blue",  "pink",  "gray",   "gold",
                                                              "white", "black", "green", "brown",  "beige",
                                                              "yellow", "purple", "orange", "silver"};
  for (const auto& w : ascii_words(util::to_lower_unicode(text))) {
    if (listed(kNames, w)) push_unique(out, w);
    if (w == "grey") push_unique(out, "gray");
    if (w == "golden") push_unique(out, "gold");
  }
  for (std::size_t i = 0; i + 1 < chars.size(); ++i) {
    // Before 的 the colour must not follow another Chinese character, because it could then end a
    // name, as in 小黄的.
    bool starts = i == 0 || !is_han_char(chars[i - 1]);
    if (starts && one_of(chars[i], kColourChars) && chars[i + 1] == U'的') push_unique(out, char_text(chars[i]));
  }
  return out;
}

// start and end limit where a match may begin, not where it ends. Overlapping matches are all
// reported: "aa" in "aaa" gives 0 and 1.
std::vector<std::size_t> find_char_seq(const std::u32string& chars, std::u32string_view seq, std::size_t start,
                                       std::size_t end) {
  std::vector<std::size_t> out;
  for (std::size_t i = start; i < end && i < chars.size(); ++i) {
    if (std::u32string_view(chars).substr(i).starts_with(seq)) out.push_back(i);
  }
  return out;
}

// True as soon as one meaningful token is absent from the text; an empty list gives false. The
// comparison is an exact substring search, so tokens and text must share the same case.
bool summary_lacks_term(const std::vector<std::string>& tokens, std::string_view text) {
  return std::any_of(tokens.begin(), tokens.end(), [&](const std::string& token) {
    auto chars = util::to_utf32(token);
    bool wide = !chars.empty() && std::all_of(chars.begin(), chars.end(), [](char32_t c) {
      return c >= 0x3400 && c <= 0x9FFF;
    });
    // Two characters suffice for a wholly Chinese token, others need three. An empty token is
    // never meaningful.
    bool meaningful = chars.size() >= (wide ? 2u : 3u) && !listed(kSummaryTopicStops, token) &&
                      !listed(kSummaryFillers, token);
    return meaningful && text.find(token) == std::string_view::npos;
  });
}

}  // namespace orvix::cited
