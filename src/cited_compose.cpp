// Cited answers: citation tags, sentence splitting, the negative-answer test
// and the composition of a model reply into the answer a client sees.
#include <algorithm>
#include <array>
#include <charconv>

#include "cited.hpp"
#include "cited_internal.hpp"
#include "summary.hpp"
#include "util/unicode.hpp"

namespace orvix::cited {
namespace {

// Opening and closing marks are tested separately, so a mixed pair such as "[3】" is read as a tag
// too.
bool opens_tag(char32_t c) { return c == U'[' || c == U'【'; }
bool closes_tag(char32_t c) { return c == U']' || c == U'】'; }
using detail::is_ascii_digit;

// Returns a view into the caller's text, which has to outlive the result.
std::u32string_view trim_white(std::u32string_view s) {
  while (!s.empty() && util::is_white_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && util::is_white_space(s.back())) s.remove_suffix(1);
  return s;
}

// Empty parts are kept: "1,,2" gives three parts and an empty input gives one. parse_citation_tag
// relies on this to refuse a tag with a gap in its list.
std::vector<std::u32string_view> split_any(std::u32string_view s, std::u32string_view separators) {
  std::vector<std::u32string_view> parts;
  std::size_t from = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || separators.find(s[i]) != std::u32string_view::npos) {
      parts.push_back(s.substr(from, i - from));
      from = i + 1;
    }
  }
  return parts;
}

// Takes ASCII digits with an optional plus sign and no minus, so results are zero or more. A value
// too large for 64 bits gives nullopt through the from_chars error code.
std::optional<std::int64_t> parse_i64(std::u32string_view piece) {
  piece = trim_white(piece);
  if (!piece.empty() && piece.front() == U'+') piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  std::string ascii;
  for (char32_t c : piece) {
    if (!is_ascii_digit(c)) return std::nullopt;
    ascii.push_back(static_cast<char>(c));
  }
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(ascii.data(), ascii.data() + ascii.size(), value);
  if (ec != std::errc() || end != ascii.data() + ascii.size()) return std::nullopt;
  return value;
}

// A full stop before a digit does not end a sentence, which keeps "3.5" in one piece. A full stop
// at the very end of the text does.
bool is_end_mark(const std::u32string& chars, std::size_t i) {
  char32_t c = chars[i];
  if (c == U'!' || c == U'?' || c == U'。' || c == U'！' || c == U'？') return true;
  return c == U'.' && (i + 1 == chars.size() || !is_ascii_digit(chars[i + 1]));
}

// After an end mark at `mark`: the position after the citation tags that
// follow it, white space between them skipped when `skip_space` is set.
std::size_t after_trailing_tags(const std::u32string& chars, std::size_t mark, bool skip_space) {
  std::size_t last = mark + 1;
  std::size_t p = last;
  while (true) {
    if (skip_space) {
      while (p < chars.size() && util::is_white_space(chars[p])) ++p;
    }
    auto tag = parse_citation_tag(chars, p);
    // Returns `last`, not `p`, so white space that no tag follows stays with the next sentence. In
    // "Yes. [1] No" the result is 8, just after the bracket, and the rest is " No".
    if (!tag) return last;
    p = last = tag->end;
  }
}

// The search resumes after the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, since an empty pattern would match without end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

using detail::contains;

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& parts) {
  return std::any_of(parts.begin(), parts.end(), [&](std::string_view p) { return contains(text, p); });
}

// Matched as substrings of lowered text, so Latin entries have to be lower case. Keep the array
// size equal to the number of entries: a spare slot would be an empty string, which is found in
// any text and would make every answer negative.
constexpr std::array<std::string_view, 77> kRefusalPhrases = {
    "not_in_recordings", "not in recordings", "not in the recordings", "not in your recordings", "do not mention",
    "does not mention", "don't mention", "doesn't mention", "not mentioned", "no mention", "no information",
    "do not contain", "does not contain", "don't contain", "doesn't contain", "do not say", "does not say",
    "did not say anything", "didn't say anything", "did not mention", "didn't mention", "not say anything about",
    "not discussed", "not specified", "no excerpt", "none of the excerpts", "cannot be determined",
    "can't be determined", "没有提到", "没有提及", "未提及", "没有明确提及", "未明确提及", "并未提及",
    "没有明确说明", "未明确说明", "没有明确给出", "未给出明确", "没有给出明确", "没有关于", "言及されていません",
    "記載されていません", "記載はありません", "no se menciona", "no se especifica", "no hay información", "没有找到",
    "无法确定", "无法得知", "无法判断", "没有相关", "未涉及", "无法回答", "无法提供", "无法找到", "没有说明",
    "未说明", "并没有提", "没有信息", "没有任何信息", "没有给出", "未给出", "无相关", "无从得知", "is not mentioned",
    "isn't mentioned", "not provided", "not stated", "no specific", "cannot answer", "can't answer", "cannot find",
    "can't find", "couldn't find", "could not find", "does not specify", "doesn't specify",
};

struct Sentence {
  std::string text;
  // Index of the source line within the body. donor_for uses it to keep borrowed citations inside
  // one line.
  std::size_t line = 0;
  std::vector<std::int64_t> numbers;
};

// Cuts the body by line, then by sentence, and separates the text from its citation numbers. An
// empty body gives no sentences, which compose_answer treats as nothing found.
std::vector<Sentence> sentences_of(std::string_view body) {
  std::vector<Sentence> out;
  std::size_t line_no = 0;
  std::size_t from = 0;
  while (from <= body.size()) {
    auto nl = body.find('\n', from);
    auto line = body.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from);
    for (const auto& piece : split_sentences(line)) {
      auto stripped = strip_citations(piece);
      if (has_alnum(stripped.text)) {
        out.push_back({std::move(stripped.text), line_no, std::move(stripped.numbers)});
      } else if (!out.empty()) {
        // A piece with tags but no words belongs to the sentence before it, even across a line
        // break: "It rained.\n[2]" gives one sentence citing 2. Tags ahead of the first sentence
        // are dropped.
        auto& prev = out.back().numbers;
        prev.insert(prev.end(), stripped.numbers.begin(), stripped.numbers.end());
      }
    }
    if (nl == std::string_view::npos) break;
    from = nl + 1;
    ++line_no;
  }
  return out;
}

// Keeps the order of first appearance. The cast to unsigned loses nothing for tag numbers, because
// parse_i64 accepts no minus sign.
std::vector<std::uint64_t> unique_numbers(const std::vector<std::int64_t>& numbers) {
  std::vector<std::uint64_t> out;
  for (auto n : numbers) {
    auto u = static_cast<std::uint64_t>(n);
    if (std::find(out.begin(), out.end(), u) == out.end()) out.push_back(u);
  }
  return out;
}

bool ends_lead_in(std::string_view text) {
  return text.ends_with(":") || text.ends_with("：");
}

// The numbers of the nearest sentence of the same line that has numbers:
// first looking forward, then backward.
const std::vector<std::int64_t>* donor_for(const std::vector<Sentence>& all, std::size_t at) {
  for (std::size_t j = at + 1; j < all.size() && all[j].line == all[at].line; ++j) {
    if (!all[j].numbers.empty()) return &all[j].numbers;
  }
  // The condition compares before it decrements, so index 0 is still visited and the wrapped value
  // of the unsigned counter is not used as an index.
  for (std::size_t j = at; j-- > 0 && all[j].line == all[at].line;) {
    if (!all[j].numbers.empty()) return &all[j].numbers;
  }
  return nullptr;
}

ComposedAnswer not_found(std::string_view question) {
  return {not_found_message(question), nlohmann::json::array(), {}, false};
}

// `cites` is an array even when empty, which lets cited_records loop over it without a check.
nlohmann::json record(const std::string& text, const std::vector<std::uint64_t>& cites) {
  return {{"text", text}, {"cites", cites}};
}

// The order of the branches decides the outcome: own citations win, then a negative statement,
// then a lead-in, then borrowed numbers. For "It rained [1]. We left." the second sentence borrows
// 1 and is marked inferred.
ComposedAnswer cited_records(const std::vector<Sentence>& all, std::string body) {
  ComposedAnswer out{std::move(body), nlohmann::json::array(), {}, true};
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto& s = all[i];
    nlohmann::json rec;
    if (!s.numbers.empty()) {
      rec = record(s.text, unique_numbers(s.numbers));
    } else if (is_negative_answer(s.text)) {
      // Tested before the donor search, so a statement that something was not said does not borrow
      // a citation from its neighbour.
      rec = record(s.text, {});
      rec["gap"] = true;
    } else if (ends_lead_in(s.text)) {
      // A sentence ending in a colon only introduces what follows, so it gets neither a citation
      // nor an unsupported mark.
      rec = record(s.text, {});
    } else if (const auto* donor = donor_for(all, i)) {
      rec = record(s.text, unique_numbers(*donor));
      rec["inferred"] = true;
    } else {
      rec = record(s.text, {});
      rec["unsupported"] = true;
    }
    // Collects numbers in order of first use, borrowed ones included.
    for (auto n : rec["cites"]) {
      auto u = n.get<std::uint64_t>();
      if (std::find(out.cited.begin(), out.cited.end(), u) == out.cited.end()) out.cited.push_back(u);
    }
    out.sentences.push_back(std::move(rec));
  }
  return out;
}

// For a reply without a valid citation: each sentence gets the whole fallback list and is marked
// inferred, except negative ones, which get a gap and no citations.
ComposedAnswer fallback_records(const std::vector<Sentence>& all, std::string body,
                                const std::vector<std::int64_t>& fallback) {
  ComposedAnswer out{std::move(body), nlohmann::json::array(), {}, true};
  std::vector<std::uint64_t> cites;
  for (auto n : fallback) cites.push_back(static_cast<std::uint64_t>(n));
  for (const auto& s : all) {
    auto negative = is_negative_answer(s.text);
    auto rec = record(s.text, negative ? std::vector<std::uint64_t>{} : cites);
    rec[negative ? "gap" : "inferred"] = true;
    out.sentences.push_back(std::move(rec));
  }
  out.cited = cites;
  return out;
}

bool line_has_text(const StrippedText& s) { return has_alnum(s.text); }

// The first match wins, so a longer phrase has to precede its own prefix. If 根据录音 came before
// 根据录音内容, the word 内容 would be left at the start of the answer.
constexpr std::array<std::string_view, 19> kLeadInPhrases = {
    "根据录音内容", "根据录音中的内容", "根据录音", "根据提供的录音片段", "根据提供的片段", "根据提供的内容",
    "根据片段", "根据摘录", "based on the excerpts", "based on the recordings", "based on the provided excerpts",
    "according to the excerpts", "according to the recordings", "according to the provided excerpts",
    "録音によると", "録音の内容によると", "抜粋によると", "según los fragmentos", "según las grabaciones",
};

// Removes one opening phrase and the punctuation after it, but keeps the indent. "Based on the
// recordings, the talk moved." becomes "The talk moved."
std::string without_lead_in(const std::string& line) {
  auto chars = util::to_utf32(line);
  std::size_t lead = 0;
  while (lead < chars.size() && util::is_white_space(chars[lead])) ++lead;
  std::u32string rest = chars.substr(lead);
  auto lower = util::to_lower_unicode(util::to_utf8(rest));
  for (auto phrase : kLeadInPhrases) {
    if (!lower.starts_with(phrase)) continue;
    // The phrase is found in lowered UTF-8 but cut from the original UTF-32, hence the count in
    // characters. Lowering can change the length of a text, so the min keeps the cut within
    // bounds.
    rest.erase(0, std::min(rest.size(), util::char_count(phrase)));
    std::size_t k = 0;
    while (k < rest.size() && std::u32string_view(U" ,:、：，").find(rest[k]) != std::u32string_view::npos) ++k;
    rest.erase(0, k);
    if (!rest.empty() && rest[0] >= U'a' && rest[0] <= U'z') rest[0] = rest[0] - U'a' + U'A';
    return util::to_utf8(std::u32string_view(chars).substr(0, lead)) + util::to_utf8(rest);
  }
  return line;
}

// Cuts after the last end mark and the tags that touch it: "It rained.[1] We th" becomes "It
// rained.[1]". A text without any end mark is returned whole, since cutting would leave nothing.
std::string cut_unfinished(const std::string& text) {
  auto chars = util::to_utf32(text);
  std::optional<std::size_t> last_end;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    if (is_end_mark(chars, i)) {
      last_end = after_trailing_tags(chars, i, false);
      // Moves to the last character of the tags, so the loop's own increment resumes right after
      // them.
      i = *last_end - 1;
    }
  }
  if (!last_end || *last_end >= chars.size()) return text;
  auto kept = std::u32string_view(chars).substr(0, *last_end);
  while (!kept.empty() && util::is_white_space(kept.back())) kept.remove_suffix(1);
  return util::to_utf8(kept);
}

// Bold marks go first, so that in "**# Title**" the hash reaches the front and is removed as well.
// A line of hashes alone becomes empty.
std::string tidy_line(std::string line) {
  replace_all(line, "**", "");
  std::size_t hashes = line.find_first_not_of('#');
  line.erase(0, hashes == std::string::npos ? line.size() : hashes);
  auto chars = util::to_utf32(line);
  while (!chars.empty() && util::is_white_space(chars.back())) chars.pop_back();
  return util::to_utf8(chars);
}

// Returns at least one line, and a trailing line break yields a last empty one. A carriage return
// is dropped only in front of a line break.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  while (true) {
    auto nl = text.find('\n', from);
    auto line = std::string(text.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from));
    if (nl != std::string_view::npos && line.ends_with('\r')) line.pop_back();
    lines.push_back(std::move(line));
    if (nl == std::string_view::npos) break;
    from = nl + 1;
  }
  return lines;
}

}  // namespace

std::string detail::trim_white_space(std::string_view text) {
  auto chars = util::to_utf32(text);
  return util::to_utf8(trim_white(chars));
}

// Reads a tag that begins exactly at `start`, and `end` is the position after its closing bracket.
// "[3-5]" gives 3, 4 and 5, and "【2，5】" gives 2 and 5.
std::optional<CitationTag> parse_citation_tag(const std::u32string& chars, std::size_t start) {
  // Also refuses a `start` at or past the end, so callers may probe there without a check of their
  // own.
  if (start + 1 >= chars.size() || !opens_tag(chars[start])) return std::nullopt;
  std::size_t close = start + 1;
  while (close < chars.size() && !closes_tag(chars[close])) ++close;
  // Limits a tag to 40 characters, brackets included, so an unclosed bracket does not pair with
  // one far away.
  if (close >= chars.size() || close >= start + 40) return std::nullopt;
  auto inside = trim_white(std::u32string_view(chars).substr(start + 1, close - start - 1));
  if (inside.empty()) return std::nullopt;
  for (char32_t c : inside) {
    // Any other character means ordinary bracketed text, such as "[note 1]", which has to stay in
    // the answer.
    if (!is_ascii_digit(c) && std::u32string_view(U" ,-，、–").find(c) == std::u32string_view::npos) {
      return std::nullopt;
    }
  }
  CitationTag tag{close + 1, {}};
  for (auto part : split_any(inside, U",，、")) {
    std::vector<std::int64_t> bounds;
    for (auto piece : split_any(part, U"-–")) {
      // Empty pieces around a dash are skipped, so "[3-]" is read as 3.
      if (auto n = parse_i64(piece)) bounds.push_back(*n);
    }
    if (bounds.size() == 1) {
      tag.numbers.push_back(bounds[0]);
    } else if (bounds.size() == 2 && bounds[0] <= bounds[1] && bounds[1] - bounds[0] <= 9) {
      // The span is at most nine, hence ten numbers for "[1-10]". "[1-12]" or a reversed "[5-3]"
      // is refused and stays in the text as written.
      for (auto n = bounds[0]; n <= bounds[1]; ++n) tag.numbers.push_back(n);
    } else {
      return std::nullopt;
    }
  }
  return tag;
}

// The pieces join up to the input again, with white space and tags intact. Each end mark closes a
// piece, so "What?!" gives "What?", "!" and an empty rest; callers filter out pieces without
// words.
std::vector<std::string> split_sentences(std::string_view text) {
  auto chars = util::to_utf32(text);
  std::vector<std::string> pieces;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < chars.size()) {
    if (!is_end_mark(chars, i)) {
      ++i;
      continue;
    }
    auto end = after_trailing_tags(chars, i, true);
    pieces.push_back(util::to_utf8(std::u32string_view(chars).substr(start, end - start)));
    start = i = end;
  }
  pieces.push_back(util::to_utf8(std::u32string_view(chars).substr(start)));
  return pieces;
}

// Gathers the numbers in reading order, repeats included, and squeezes each run of white space,
// line breaks included, to one space.
StrippedText strip_citations(std::string_view text) {
  auto chars = util::to_utf32(text);
  StrippedText out;
  std::u32string copied;
  for (std::size_t i = 0; i < chars.size();) {
    if (auto tag = parse_citation_tag(chars, i)) {
      out.numbers.insert(out.numbers.end(), tag->numbers.begin(), tag->numbers.end());
      i = tag->end;
    } else {
      copied.push_back(chars[i++]);
    }
  }
  std::string joined;
  for (const auto& word : util::split_white_space(util::to_utf8(copied))) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  // Removing a tag leaves a gap before the punctuation: "rained [1]." has become "rained ." by now
  // and is closed up to "rained." here.
  replace_all(joined, " .", ".");
  replace_all(joined, " ,", ",");
  out.text = detail::trim_white_space(joined);
  return out;
}

std::string filter_citations(std::string_view text, const std::function<bool(std::int64_t)>& keep) {
  auto chars = util::to_utf32(text);
  std::u32string out;
  for (std::size_t i = 0; i < chars.size();) {
    if (auto tag = parse_citation_tag(chars, i)) {
      // A tag stands or falls as a whole: with 1 and 2 valid, "[1,7]" is dropped entirely. A kept
      // tag is copied as written, not rebuilt from its numbers.
      if (std::all_of(tag->numbers.begin(), tag->numbers.end(), keep)) {
        out.append(chars, i, tag->end - i);
      }
      i = tag->end;
    } else {
      out.push_back(chars[i++]);
    }
  }
  return util::to_utf8(out);
}

bool has_alnum(std::string_view text) {
  auto chars = util::to_utf32(text);
  return std::any_of(chars.begin(), chars.end(), [](char32_t c) { return util::is_alphanumeric(c); });
}

// Three tests, each enough on its own: a Chinese source, negation and verb together, a fixed
// refusal phrase, or an English source with a negation. "录音没有提到价格" passes the first with 录音, 没有
// and 提到.
bool is_negative_answer(std::string_view text) {
  static constexpr std::array<std::string_view, 5> kSources = {"录音", "片段", "资料", "摘录", "内容中"};
  static constexpr std::array<std::string_view, 6> kNegations = {"没有", "未", "无法", "不能", "并未", "没"};
  static constexpr std::array<std::string_view, 8> kVerbs = {"提及", "提到", "涉及", "回答",
                                                             "找到", "说明", "给出", "记录"};
  if (contains_any(text, kSources) && contains_any(text, kNegations) && contains_any(text, kVerbs)) return true;
  auto lower = util::to_lower_unicode(text);
  if (contains_any(lower, kRefusalPhrases)) return true;
  static constexpr std::array<std::string_view, 3> kEnglishSources = {"excerpt", "recording", "transcript"};
  // The spaces keep "no" from matching inside "know" or "note". They also rule out a match at the
  // very start, which is why "none " has its own prefix test.
  static constexpr std::array<std::string_view, 5> kEnglishNegations = {" not ", "n't ", " no ", " never ",
                                                                        " none "};
  return contains_any(lower, kEnglishSources) &&
         (contains_any(lower, kEnglishNegations) || lower.starts_with("none "));
}

// The language follows the question, not the recordings. Anything not recognised as Chinese gets
// the English text.
std::string not_found_message(std::string_view question) {
  if (contains(summary::output_language_name(question), "Chinese")) {
    return "你的录音里没有找到能回答这个问题的内容。";
  }
  return "I couldn't find anything in your recordings that answers this.";
}

// Citations outside `valid` are removed before the sentences are read, so they cannot make a reply
// count as cited. Valid citations take precedence over `fallback`.
ComposedAnswer compose_answer(std::string_view reply, const std::vector<std::int64_t>& valid,
                              const std::vector<std::int64_t>& fallback, std::string_view question) {
  auto trimmed = detail::trim_white_space(reply);
  // Noted before the marker is erased from the body. A reply that carried it and cites nothing
  // valid must not be rescued by the fallback citations.
  bool had_sentinel = contains(trimmed, kNotInRecordings);
  auto body = filter_citations(trimmed, [&](std::int64_t n) {
    return std::find(valid.begin(), valid.end(), n) != valid.end();
  });
  // The bold form has to go first, or removing the bare marker would leave four asterisks behind.
  replace_all(body, "**" + std::string(kNotInRecordings) + "**", "");
  replace_all(body, kNotInRecordings, "");
  auto all = sentences_of(body);
  // Only a negative first sentence rejects the whole reply. Negative sentences further down are
  // kept and become gaps in the records.
  if (all.empty() || is_negative_answer(all.front().text)) return not_found(question);
  body = detail::trim_white_space(body);
  bool any_cited = std::any_of(all.begin(), all.end(), [](const Sentence& s) { return !s.numbers.empty(); });
  if (any_cited) return cited_records(all, std::move(body));
  if (!fallback.empty() && !had_sentinel) return fallback_records(all, std::move(body), fallback);
  return not_found(question);
}

// Lines that hold only tags are dropped. If no line has both words and a citation, their numbers
// are saved and put at the end: with `drop_unfinished` off, "It rained.\n[2]\n[1]" becomes "It
// rained. [2][1]".
std::string tidy_answer(std::string_view text, bool drop_unfinished) {
  auto lines = split_lines(text);
  bool has_cited_line = std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    auto s = strip_citations(line);
    return line_has_text(s) && !s.numbers.empty();
  });
  std::vector<std::string> kept;
  std::vector<std::int64_t> pending;
  for (const auto& line : lines) {
    auto s = strip_citations(line);
    // Blank lines pass this test too, which keeps the paragraph breaks. The original line is
    // tidied, not the stripped text, so its citations survive.
    if (line_has_text(s) || s.numbers.empty()) {
      kept.push_back(tidy_line(line));
    } else if (!has_cited_line) {
      for (auto n : s.numbers) {
        if (std::find(pending.begin(), pending.end(), n) == pending.end()) pending.push_back(n);
      }
    }
  }
  // Only the first line with words can open with a lead-in phrase, so the loop stops there,
  // whether or not it removed one.
  for (auto& line : kept) {
    if (!has_alnum(line)) continue;
    line = without_lead_in(line);
    break;
  }
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '\n';
    out += kept[i];
  }
  out = detail::trim_white_space(out);
  // Without words in the answer there is nothing for the saved citations to support, so they are
  // not added.
  if (!pending.empty() && has_alnum(out)) {
    out += ' ';
    for (auto n : pending) out += "[" + std::to_string(n) + "]";
  }
  if (drop_unfinished) out = cut_unfinished(out);
  return out;
}

namespace {

// The first clean sentence holding a letter or digit that `stop_at` accepts,
// walking the answer line by line and sentence by sentence.
template <typename Pred>
bool any_clean_sentence(std::string_view answer, Pred stop_at) {
  for (const auto& line : split_lines(answer)) {
    for (const auto& piece : split_sentences(line)) {
      auto clean = strip_citations(piece).text;
      if (has_alnum(clean) && stop_at(clean)) return true;
    }
  }
  return false;
}

}  // namespace

bool opens_negative(std::string_view answer) {
  if (contains(answer, kNotInRecordings)) return true;
  bool negative = false;
  // The predicate accepts the first sentence with words, whatever it says, which stops the walk
  // there. The verdict comes out through `negative` and stays false if there is no such sentence.
  any_clean_sentence(answer, [&](const std::string& clean) {
    negative = is_negative_answer(clean);
    return true;
  });
  return negative;
}

// Unlike opens_negative, this looks past the first sentence, so an answer that begins well and
// later admits a gap also counts.
bool has_negative_line(std::string_view answer) {
  if (contains(answer, kNotInRecordings)) return true;
  return any_clean_sentence(answer, [](const std::string& clean) { return is_negative_answer(clean); });
}

}  // namespace orvix::cited
