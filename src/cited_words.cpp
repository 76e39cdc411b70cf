/*
 * Cuts text into lower-cased tokens, recognises question and filler words, and expands irregular
 * English verbs. In tokenize, each character is lower-cased and collected into a run, and
 * emit_token turns a finished run into one token or, for Han, into the segmenter's pieces.
 * is_question_word picks its Chinese or English rules by a token's first character. Both it and
 * word_forms compare exact spellings, so they expect words in the form tokenize gives. The tables
 * are constant and no state is kept here between calls.
 */
#include "cited_words.hpp"

#include <algorithm>
#include <array>

#include "util.hpp"
#include "util/unicode.hpp"
#include "util/zh_segment.hpp"

namespace orvix::cited {
namespace {

// Both bounds are included. A character outside them is grouped with letters and digits, or ends
// the run if it is not alphanumeric.
bool is_han(char32_t c) { return c >= 0x4E00 && c <= 0x9FFF; }

bool char_in_set(char32_t c, std::u32string_view set) { return set.find(c) != std::u32string_view::npos; }

template <std::size_t N>
bool word_listed(const std::array<std::string_view, N>& words, std::string_view token) {
  return std::find(words.begin(), words.end(), token) != words.end();
}

// Matched as whole tokens: "大家" is listed, but "大家庭" does not match through it.
constexpr std::array<std::string_view, 40> kHanQuestionWords = {
    "多久", "多远", "多大", "多长", "多高", "多快", "多重", "多深", "多宽", "多贵",
    "有没有", "是不是", "能不能", "会不会", "要不要", "可不可以", "一共", "总共", "到底", "究竟",
    "时候", "大家", "他家", "她家", "我家", "你家", "人家", "自家", "他们", "她们",
    "我们", "你们", "咱们", "它们", "自己", "会上", "会议上", "会中", "会后", "会前",
};

// A token containing any of these asks something.
constexpr std::array<std::string_view, 11> kHanQuestionParts = {
    "什么", "怎么", "怎样", "如何", "为何", "多少", "是否", "何时", "哪", "几", "谁",
};

constexpr std::array<std::string_view, 61> kEnglishQuestionWords = {
    "much",  "many",  "far",   "long",   "often",  "soon",  "there", "here",  "have",    "has",    "had",
    "will",  "would", "can",   "could",  "should", "shall", "may",   "might", "must",    "been",   "being",
    "into",  "than",  "then",  "also",   "any",    "some",  "most",  "more",  "less",    "just",   "ever",
    "yet",   "still", "very",  "only",   "such",   "each",  "every", "these", "those",   "you",    "she",
    "him",   "whom",  "whose", "not",    "but",    "out",   "off",   "over",  "under",   "between", "during",
    "after", "before", "get",  "got",    "going",  "due",
};

bool segmenter_knows(std::string_view word) { return util::zh_segment::word_tag(word).has_value(); }

bool is_han_question_word(std::string_view token, const std::u32string& chars) {
  // The size test comes first, so chars[0] is not read from an empty string. A word the dictionary
  // has is not taken as modal, but the checks below may still match it.
  bool modal = (chars.size() == 2 || chars.size() == 3) && char_in_set(chars[0], U"会想能要该") && !segmenter_knows(token);
  if (modal) return true;
  // Needs exactly two characters, one from each set: "这个" and "那天" match, while a longer token
  // goes on to the lists.
  if (chars.size() == 2 && char_in_set(chars[0], U"这那") && char_in_set(chars[1], U"辆个位些边里种次件台张条本家天")) {
    return true;
  }
  if (word_listed(kHanQuestionWords, token)) return true;
  // A part counts at any position, so "哪里" matches through "哪". The array's size must equal its
  // number of entries: a spare slot would be an empty view, which is found in every token.
  return std::any_of(kHanQuestionParts.begin(), kHanQuestionParts.end(),
                     [&](std::string_view part) { return token.find(part) != std::string_view::npos; });
}

// One character's full lower-case mapping (possibly several characters).
std::u32string lower_case(char32_t c) {
  if (c < 0x80) return std::u32string(1, c >= U'A' && c <= U'Z' ? c + (U'a' - U'A') : c);
  std::string one;
  util::append_utf8(one, c);
  return util::to_utf32(util::to_lower_unicode(one));
}

void emit_token(std::vector<std::string>& tokens, std::u32string& token) {
  // Separators in a row and the end of the text call this with nothing collected; the return also
  // protects token[0].
  if (token.empty()) return;
  // The first character speaks for the whole run, because tokenize never mixes Han and other
  // characters in one.
  if (!is_han(token[0])) {
    tokens.push_back(util::to_utf8(token));
  } else {
    for (const auto& piece : util::zh_segment::cut(util::to_utf8(token))) {
      auto trimmed = util::trim(piece);
      // Counts characters, not bytes: a single Han character already takes three bytes in UTF-8.
      if (util::char_count(trimmed) >= 2) tokens.emplace_back(trimmed);
    }
  }
  // The caller goes on filling the same buffer, so without this the next run would be joined to
  // this one.
  token.clear();
}

}  // namespace

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> tokens;
  std::u32string token;
  for (char32_t original : util::to_utf32(text)) {
    // Skipped without ending the run, so "foo_bar" becomes the single token "foobar".
    if (original == U'_') continue;
    for (char32_t c : lower_case(original)) {
      if (!is_han(c) && !util::is_alphanumeric(c)) {
        emit_token(tokens, token);
        continue;
      }
      // Ends the old run before the new character goes in: "ABC手机" emits "abc" on reaching "手".
      if (!token.empty() && is_han(token[0]) != is_han(c)) emit_token(tokens, token);
      token.push_back(c);
    }
  }
  // The last run has no separator after it to emit it.
  emit_token(tokens, token);
  return tokens;
}

bool is_question_word(std::string_view token) {
  auto chars = util::to_utf32(token);
  if (!chars.empty() && is_han(chars[0])) return is_han_question_word(token, chars);
  return word_listed(kEnglishQuestionWords, token);
}

namespace {

struct IrregularForm {
  std::string_view form;
  std::string_view base;
};

// Irregular English verb forms and their bases, in the order forms are word_listed.
constexpr std::array<IrregularForm, 84> kIrregularForms = {{
    {"ate", "eat"}, {"eaten", "eat"}, {"became", "become"}, {"began", "begin"}, {"begun", "begin"},
    {"bought", "buy"}, {"broke", "break"}, {"broken", "break"}, {"brought", "bring"}, {"built", "build"},
    {"came", "come"}, {"caught", "catch"}, {"chose", "choose"}, {"chosen", "choose"}, {"drank", "drink"},
    {"drew", "draw"}, {"drawn", "draw"}, {"drove", "drive"}, {"driven", "drive"}, {"fell", "fall"},
    {"fallen", "fall"}, {"felt", "feel"}, {"flew", "fly"}, {"flown", "fly"}, {"forgot", "forget"},
    {"forgotten", "forget"}, {"found", "find"}, {"froze", "freeze"}, {"frozen", "freeze"}, {"gave", "give"},
    {"given", "give"}, {"gone", "go"}, {"grew", "grow"}, {"grown", "grow"}, {"heard", "hear"}, {"held", "hold"},
    {"hid", "hide"}, {"hidden", "hide"}, {"kept", "keep"}, {"knew", "know"}, {"known", "know"}, {"led", "lead"},
    {"left", "leave"}, {"lent", "lend"}, {"lost", "lose"}, {"made", "make"}, {"meant", "mean"}, {"met", "meet"},
    {"paid", "pay"}, {"ran", "run"}, {"rode", "ride"}, {"rose", "rise"}, {"risen", "rise"}, {"sang", "sing"},
    {"sung", "sing"}, {"sat", "sit"}, {"saw", "see"}, {"seen", "see"}, {"sent", "send"}, {"shot", "shoot"},
    {"slept", "sleep"}, {"sold", "sell"}, {"spent", "spend"}, {"spoke", "speak"}, {"spoken", "speak"},
    {"stole", "steal"}, {"stolen", "steal"}, {"stood", "stand"}, {"struck", "strike"}, {"swam", "swim"},
    {"taken", "take"}, {"taught", "teach"}, {"threw", "throw"}, {"thrown", "throw"}, {"told", "tell"},
    {"took", "take"}, {"understood", "understand"}, {"went", "go"}, {"woke", "wake"}, {"won", "win"},
    {"wore", "wear"}, {"worn", "wear"}, {"written", "write"}, {"wrote", "write"},
}};

}  // namespace

// Works in two passes over the table, first from the word to its base, then from the base to its
// forms. "broken" finds "break" and gives break, broke, broken; "take" is no listed form, so it
// serves as its own base and gives take, taken, took.
std::vector<std::string> word_forms(std::string_view word) {
  std::string_view base = word;
  for (const auto& entry : kIrregularForms) {
    if (entry.form == word) {
      base = entry.base;
      break;
    }
  }
  std::vector<std::string> forms{std::string(base)};
  for (const auto& entry : kIrregularForms) {
    if (entry.base == base) forms.emplace_back(entry.form);
  }
  if (std::find(forms.begin(), forms.end(), word) == forms.end()) forms.emplace_back(word);
  return forms;
}

}  // namespace orvix::cited
