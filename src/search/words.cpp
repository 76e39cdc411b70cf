/*
 * Turns a user's query into search terms and a SQLite full-text expression, and measures how many
 * terms a text covers. A query is split into tokens, cut into words where it holds Chinese,
 * trimmed, and filtered against constant word lists; build_fts_match then quotes and joins what is
 * left. Coverage takes a separate path: count_matches folds case and accents on both sides before
 * comparing. The functions share no mutable state, so calls need no order.
 */
#include "search/words.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <array>

#include "cited_words.hpp"
#include "db/search_text.hpp"
#include "util.hpp"
#include "util/unicode.hpp"
#include "util/zh_segment.hpp"

namespace orvix::search {
namespace {

// The comparison is exact, so callers lower-case the word first and the lists must hold lower-case
// entries.
template <std::size_t N>
bool is_listed(const std::array<std::string_view, N>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// Only passes_word_filters reads this list, and only for ASCII words; is_topic_term does not
// consult it.
constexpr std::array<std::string_view, 39> kStopWords = {
    "a",    "an",   "the",  "and",  "or",   "of",   "to",    "in",    "on",   "at",   "by",   "for",  "with",
    "from", "is",   "are",  "was",  "were", "be",   "it",    "its",   "this", "that", "these", "those", "as",
    "into", "onto", "over", "up",   "down", "some", "there", "their", "his",  "her",  "has",  "have", "while",
};

constexpr std::array<std::string_view, 22> kFillerWords = {
    "do",   "we",   "my",   "me",   "he",   "go",   "who",  "how",  "why",  "did",   "our",
    "what", "when", "does", "done", "they", "them", "your", "went", "which", "where", "about",
};

// Matched against whole terms, so a longer term that merely contains one of these is kept.
constexpr std::array<std::string_view, 65> kChineseFunctionWords = {
    "的",   "了",   "吗",   "呢",   "吧",   "啊",   "呀",   "嘛",   "么",   "是",   "在",   "和",   "与",
    "就",   "都",   "也",   "很",   "还",   "把",   "被",   "这",   "那",   "我",   "你",   "他",   "她",
    "它",   "们",   "个",   "着",   "过",   "得",   "地",   "不",   "没",   "有",   "要",   "会",   "能",
    "给",   "我们", "你们", "他们", "她们", "这个", "那个", "这些", "那些", "一个", "可以", "就是", "然后",
    "所以", "因为", "但是", "还是", "已经", "现在", "没有", "不是", "自己", "这样", "那样", "一下", "的话",
};

constexpr std::array<std::string_view, 14> kDocumentExtensions = {
    "md", "txt", "csv", "pdf", "doc", "ppt", "xls", "rtf", "htm", "docx", "pptx", "xlsx", "html", "markdown",
};

bool has_cjk(std::string_view text) {
  auto chars = util::to_utf32(text);
  return std::any_of(chars.begin(), chars.end(), [](char32_t c) { return db::is_cjk(c); });
}

void push_unique(std::vector<std::string>& list, std::string value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

// The term list before the word filters: every token trimmed, without empty
// results and repeats.
std::vector<std::string> trimmed_tokens(std::string_view query) {
  std::vector<std::string> terms;
  for (const auto& token : query_tokens(query)) {
    auto term = trim_token(token);
    // Trimming can make different tokens equal: "cat" and "cat!" both become "cat", so repeats are
    // checked again here.
    if (!term.empty()) push_unique(terms, std::move(term));
  }
  return terms;
}

// One-character ASCII words such as "a" or "7" are dropped, while a single Chinese character goes
// straight to the is_topic_term test.
bool passes_word_filters(const std::string& term) {
  if (is_ascii_word(term)) {
    if (term.size() < 2 || is_listed(kStopWords, util::to_lower_ascii(term))) return false;
  }
  return is_topic_term(term);
}

// Only lower-case letters are listed, so the caller must lower-case first, as fold_case does.
char32_t fold_latin(char32_t c) {
  switch (c) {
    case U'à': case U'á': case U'â': case U'ã': case U'ä': case U'å': case U'ā': return U'a';
    case U'ç': case U'ć': case U'č': return U'c';
    case U'è': case U'é': case U'ê': case U'ë': case U'ē': case U'ě': return U'e';
    case U'ì': case U'í': case U'î': case U'ï': case U'ī': return U'i';
    case U'ñ': case U'ń': case U'ň': return U'n';
    case U'ò': case U'ó': case U'ô': case U'õ': case U'ö': case U'ø': case U'ō': return U'o';
    case U'ù': case U'ú': case U'û': case U'ü': case U'ū': case U'ů': return U'u';
    case U'ý': case U'ÿ': return U'y';
    case U'ś': case U'š': return U's';
    case U'ź': case U'ż': case U'ž': return U'z';
    default: return c;
  }
}

// Whether the character that ends right before byte `at` is not
// alphanumeric (or there is none).
bool starts_word(std::string_view text, std::size_t at) {
  if (at == 0) return true;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  auto i = static_cast<int32_t>(at);
  UChar32 c;
  // U8_PREV steps back over one whole character and gives a negative value for malformed bytes,
  // which count as a word boundary.
  U8_PREV(s, 0, i, c);
  return c < 0 || !util::is_alphanumeric(static_cast<char32_t>(c));
}

// Tries each occurrence, since the first may lie inside a word: "art" in "smart art" fails at byte
// 2 after "m" but succeeds at byte 6 after the space. Only the start is tested, so "art" also
// covers "artist".
bool covers_at_word_start(std::string_view text, std::string_view term) {
  for (auto at = text.find(term); at != std::string_view::npos; at = text.find(term, at + 1)) {
    if (starts_word(text, at)) return true;
  }
  return false;
}

}  // namespace

// Empty text gives true, because all_of holds for an empty range.
bool is_ascii_word(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '\'' || c == '-';
  });
}

std::vector<std::string> query_tokens(std::string_view query) {
  std::vector<std::string> tokens;
  for (auto& piece : util::split_white_space(util::trim(query))) {
    if (has_cjk(piece)) {
      for (const auto& word : util::zh_segment::cut_for_search(piece)) {
        auto trimmed = util::trim(word);
        if (!trimmed.empty()) push_unique(tokens, std::string(trimmed));
      }
    }
    // The whole piece follows its words; when the segmenter already returned it as a word, the
    // earlier entry stands.
    push_unique(tokens, std::move(piece));
  }
  return tokens;
}

bool is_topic_term(std::string_view term) {
  auto lower = util::to_lower_unicode(term);
  return !is_listed(kFillerWords, lower) && !is_listed(kChineseFunctionWords, lower) && !cited::is_question_word(lower);
}

std::vector<std::string> query_terms(std::string_view query) {
  auto terms = trimmed_tokens(query);
  std::vector<std::string> kept;
  std::copy_if(terms.begin(), terms.end(), std::back_inserter(kept), passes_word_filters);
  // A query made only of filtered words still searches for something: "what is the" keeps nothing,
  // so all three terms are returned.
  return kept.empty() ? terms : kept;
}

// The terms AI and search, for instance, become "AI" OR "search"*.
std::optional<std::string> build_fts_match(std::string_view query) {
  // SQLite reads a match expression only up to its first NUL, which would
  // leave a quoted term open; a NUL separates terms as white space does.
  std::string separated(query);
  std::replace(separated.begin(), separated.end(), '\0', ' ');
  auto terms = query_terms(separated);
  if (terms.empty()) return std::nullopt;
  std::string match;
  for (const auto& term : terms) {
    if (!match.empty()) match += " OR ";
    match += '"';
    for (char c : term) {
      match += c;
      if (c == '"') match += '"';
    }
    match += '"';
    // A star on a word this short would match far too much: "ai" would also find "air" and "aim".
    bool short_word = is_ascii_word(term) && term.size() <= 2;
    // A single character gets no star beside other terms; a lone Chinese character that is the
    // whole query keeps its star.
    bool lone_char = util::char_count(term) == 1 && terms.size() > 1;
    if (!short_word && !lone_char) match += '*';
  }
  return match;
}

// Works on decoded characters, so a multi-byte character is never split. Inner punctuation stays,
// as in "(don't)" to "don't"; a token of punctuation alone becomes empty, and trimmed_tokens drops
// it.
std::string trim_token(std::string_view token) {
  auto decoded = util::to_utf32(token);
  std::u32string_view chars = decoded;
  std::size_t begin = 0;
  std::size_t end = chars.size();
  while (begin < end && !util::is_alphanumeric(chars[begin])) ++begin;
  while (end > begin && !util::is_alphanumeric(chars[end - 1])) --end;
  return util::to_utf8(chars.substr(begin, end - begin));
}

std::string fts_prefix_term(std::string_view word) {
  auto chars = util::to_utf32(word);
  std::size_t n = chars.size();
  // Eight characters keep 6, five keep 4 and three keep all 3. Raising n to 6 before subtracting
  // also keeps the unsigned value from wrapping below zero.
  std::size_t keep = std::min(std::max(n, std::size_t{6}) - 2, n);
  std::u32string prefix;
  for (std::size_t i = 0; i < keep; ++i) {
    if (chars[i] != U'"' && chars[i] != U'\0') prefix.push_back(chars[i]);
  }
  std::string term = "\"";
  term += util::to_utf8(prefix);
  term += "\"*";
  return term;
}

std::vector<std::string> fts_prefix_terms(const std::vector<std::string>& forms) {
  std::vector<std::string> terms;
  terms.reserve(forms.size());
  for (const auto& form : forms) terms.push_back(fts_prefix_term(form));
  return terms;
}

std::size_t alnum_count(std::string_view text) {
  auto chars = util::to_utf32(text);
  return static_cast<std::size_t>(std::count_if(chars.begin(), chars.end(), util::is_alphanumeric));
}

bool is_document_path(std::string_view file_name) {
  auto dot = file_name.rfind('.');
  // A name without a dot is tested whole, so "md" passes as "notes.MD" does; a name ending in a
  // dot has an empty extension and fails.
  auto extension = dot == std::string_view::npos ? file_name : file_name.substr(dot + 1);
  return !extension.empty() && is_listed(kDocumentExtensions, util::to_lower_ascii(extension));
}

// Lower-casing comes first because the folding below knows only lower-case letters: "É" becomes
// "é", then "e". The length can change, so offsets in the result do not fit the original text.
std::string fold_case(std::string_view text) {
  auto chars = util::to_utf32(util::to_lower_unicode(text));
  std::string out;
  out.reserve(text.size());
  for (char32_t c : chars) {
    if (c == U'ß') {
      out += "ss";
    } else {
      util::append_utf8(out, fold_latin(c));
    }
  }
  return out;
}

std::int64_t count_matches(std::string_view text, const std::vector<std::string>& terms) {
  auto folded = fold_case(text);
  std::int64_t covered = 0;
  for (const auto& term : terms) {
    auto folded_term = fold_case(term);
    // The test looks at the folded term: "Café" becomes "cafe", counts as an ASCII word and so
    // must start at a word boundary.
    bool hit = is_ascii_word(folded_term) ? covers_at_word_start(folded, folded_term)
                                          : folded.find(folded_term) != std::string::npos;
    if (hit) ++covered;
  }
  // A result of 1 can therefore mean one covered term or none.
  return std::max<std::int64_t>(covered, 1);
}

}  // namespace orvix::search
