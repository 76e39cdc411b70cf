// The reply-language sentence of prompts.
#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "summary.hpp"
#include "util/unicode.hpp"

namespace orvix::summary {
namespace {

// Matches exactly, so the code must already be in lower case. An unknown code yields a phrase that
// still completes the prompt sentence.
std::string_view display_name(std::string_view code) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kNames = {{
      {"zh", "Simplified Chinese"}, {"zh-cn", "Simplified Chinese"}, {"zh-hans", "Simplified Chinese"},
      {"zh-tw", "Traditional Chinese"}, {"zh-hant", "Traditional Chinese"}, {"en", "English"},
      {"ja", "Japanese"}, {"ko", "Korean"}, {"de", "German"}, {"fr", "French"}, {"es", "Spanish"},
      {"it", "Italian"}, {"pt", "Portuguese"}, {"ru", "Russian"}, {"ar", "Arabic"}, {"th", "Thai"},
      {"tr", "Turkish"}, {"vi", "Vietnamese"}, {"id", "Indonesian"}, {"nl", "Dutch"}, {"pl", "Polish"},
      {"hi", "Hindi"},
  }};
  for (const auto& [c, name] : kNames) {
    if (c == code) return name;
  }
  return "the requested language";
}

using WordList = std::array<std::string_view, 20>;

// The words of all lists must be in lower case, because latin_language lowers each word before it
// looks it up.
constexpr WordList kEnglish = {"the", "and", "are", "who", "how", "did", "was",  "for", "what", "that",
                               "this", "with", "does", "is", "of", "to", "in", "it", "do", "about"};
// Tried in this order; on equal counts the later one wins.
constexpr std::array<std::pair<std::string_view, WordList>, 5> kLatin = {{
    {"es", {"y", "el", "es", "se", "lo", "los", "las", "que", "del", "por", "una", "con", "qué", "para", "dijo",
            "está", "cómo", "cuál", "sobre", "quién"}},
    {"fr", {"le", "les", "des", "et", "est", "une", "du", "que", "qui", "quoi", "pour", "dans", "pas", "sur",
            "avec", "comment", "quel", "quelle", "ce", "il"}},
    {"de", {"der", "die", "das", "und", "ist", "nicht", "ein", "eine", "zu", "mit", "von", "den", "was", "wer",
            "wie", "über", "hat", "auf", "sich", "im"}},
    {"pt", {"o", "os", "as", "que", "e", "é", "do", "da", "em", "um", "uma", "para", "não", "com", "como", "quem",
            "sobre", "disse", "foi", "no"}},
    {"it", {"il", "di", "che", "e", "è", "la", "per", "un", "una", "non", "sono", "del", "della", "chi", "cosa",
            "come", "ha", "nel", "con", "sul"}},
}};

// Both ends are included.
bool in_range(char32_t c, char32_t lo, char32_t hi) { return c >= lo && c <= hi; }

// Cuts the text into runs of letters and counts how many are common words of each language.
// English is the default, and another language has to beat it clearly.
std::string latin_language(const std::u32string& chars) {
  std::vector<std::string> words;
  std::u32string word;
  auto flush = [&] {
    if (!word.empty()) words.push_back(util::to_lower_unicode(util::to_utf8(word)));
    word.clear();
  };
  for (char32_t c : chars) {
    if (util::is_alphabetic(c)) {
      word.push_back(c);
    } else {
      flush();
    }
  }
  // The last word has no character after it to trigger the flush in the loop.
  flush();
  // Repeated words count each time, and a shared word counts for each list that has it: "que" adds
  // to Spanish, French and Portuguese alike.
  auto count_in = [&](const WordList& list) {
    return std::count_if(words.begin(), words.end(),
                         [&](const std::string& w) { return std::find(list.begin(), list.end(), w) != list.end(); });
  };
  auto english = count_in(kEnglish);
  std::string_view best;
  // Starts below zero so that the first list is taken even with no hits, which leaves best always
  // set.
  std::ptrdiff_t best_count = -1;
  for (const auto& [code, list] : kLatin) {
    auto n = count_in(list);
    if (n >= best_count) {
      best_count = n;
      best = code;
    }
  }
  static const std::u32string kAccents = U"ñ¿¡ßäöüçãõàèìòùâêôœ";
  bool accent = std::any_of(chars.begin(), chars.end(), [](char32_t c) {
    if (c < 0x80 && c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
    return kAccents.find(c) != std::u32string::npos;
  });
  // An accent lets a bare lead over English suffice. Without one, the lead must be more than
  // double: 3 against 1 wins, 2 against 1 does not. With no known words at all, 0 > 0 fails and
  // the result is "en".
  if (best_count > english && (accent || (best_count >= 2 && best_count > 2 * english))) return std::string(best);
  return "en";
}

// Decides by script first, from the share each has among the letters, so digits, blanks and
// punctuation do not dilute it. Text that no script claims goes to the word lists.
std::string detect_language(std::string_view text) {
  auto chars = util::to_utf32(text);
  std::uint64_t letters = 0, han = 0, kana = 0, hangul = 0, thai = 0, arabic = 0, cyrillic = 0;
  for (char32_t c : chars) {
    if (!util::is_alphabetic(c)) continue;
    ++letters;
    if (in_range(c, 0x3400, 0x4DBF) || in_range(c, 0x4E00, 0x9FFF)) ++han;
    if (in_range(c, 0x3040, 0x30FF)) ++kana;
    if (in_range(c, 0x1100, 0x11FF) || in_range(c, 0x3130, 0x318F) || in_range(c, 0xAC00, 0xD7AF)) ++hangul;
    if (in_range(c, 0x0E00, 0x0E7F)) ++thai;
    if (in_range(c, 0x0600, 0x06FF)) ++arabic;
    if (in_range(c, 0x0400, 0x04FF)) ++cyrillic;
  }
  // A script needs 30 percent of the letters: of 100 letters, 30 give 300 >= 300. The minimum of 1
  // keeps a text without letters from reaching any share.
  const std::uint64_t share = 3 * std::max<std::uint64_t>(letters, 1);
  auto reaches = [&](std::uint64_t n) { return n * 10 >= share; };
  // Has to come before the Chinese test, since Japanese mixes in Han characters. With 8 Han and 2
  // kana, 20 >= 10 and 100 >= 30 give "ja", though the Han alone would also pass for "zh".
  if (kana * 10 >= std::max<std::uint64_t>(han + kana, 1) && reaches(han + kana)) return "ja";
  if (reaches(hangul)) return "ko";
  if (reaches(han)) return "zh";
  if (reaches(thai)) return "th";
  if (reaches(arabic)) return "ar";
  if (reaches(cyrillic)) return "ru";
  return latin_language(chars);
}

}  // namespace

// A requested code wins over detection, whatever language the text is in; none, an empty one or
// "auto" in any case falls back to the text.
std::string output_language_name(std::string_view text, const std::optional<std::string>& requested) {
  std::string code;
  if (requested && !requested->empty()) {
    code = *requested;
    // Lowers ASCII letters only, enough for "ZH-CN" to match the table of names.
    std::transform(code.begin(), code.end(), code.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  }
  if (code.empty() || code == "auto") code = detect_language(text);
  return "Write the output in " + std::string(display_name(code)) + ".";
}

}  // namespace orvix::summary
