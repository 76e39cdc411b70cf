// Checks that keep a cited answer honest: yes/no questions to the model about
// the excerpts, names the evidence must hold, the figures and colours of an
// answer that no excerpt says, and the reranker floor.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

#include "cited.hpp"
#include "cited_internal.hpp"
#include "config.hpp"
#include "itn_zh.hpp"
#include "log.hpp"
#include "util/unicode.hpp"

namespace orvix::cited {
namespace {

using detail::kLogTarget;

// Turns an exception from the request into an empty reply, so one failed call does not stop the
// answer. The two yes/no checks below therefore have to cope with an empty string.
std::string ask_or_empty(const std::string& data_dir, const std::string& system, const std::string& user) {
  try {
    return ask_short(data_dir, system, user, 4);
  } catch (const std::exception&) {
    return {};
  }
}

// Follows the order of `picked`, not that of `excerpts`. A picked number without a matching
// excerpt adds nothing, and the line break keeps the end of one text from running into the start
// of the next.
std::string joined_lower_texts(const ExcerptSelection& selection, const std::vector<Excerpt>& excerpts) {
  std::string out;
  bool first = true;
  for (auto n : selection.picked) {
    for (const auto& e : excerpts) {
      if (e.n != n) continue;
      if (!first) out += '\n';
      out += e.text;
      first = false;
    }
  }
  return util::to_lower_unicode(out);
}

// Rows shorter than the array leave empty views at the end. An empty string is found in every
// text, so each loop over `words` has to skip them.
struct Currency {
  std::array<std::string_view, 7> words;
};

// The position of a row is the currency's identity: currency_of returns it and
// add_unsupported_money looks it up again. Entries are lower case because they are compared with
// lowered text.
constexpr std::array<Currency, 4> kCurrencies = {{
    {{"$", "usd", "dollar", "美元", "美金"}},
    {{"£", "gbp", "pound", "英镑"}},
    {{"€", "eur", "euro", "欧元"}},
    {{"¥", "￥", "rmb", "yuan", "元", "块", "人民币"}},
}};

bool is_symbol_word(std::string_view word) {
  auto chars = util::to_utf32(word);
  return std::any_of(chars.begin(), chars.end(), [](char32_t c) { return !util::is_alphanumeric(c); });
}

// The currency a number of the answer is given in: a symbol just before it,
// or a currency word right after it.
std::optional<std::size_t> currency_of(const std::u32string& chars, const detail::NumberSpan& span) {
  // Takes at most two characters before the number, which leaves room for one space, as in "$ 50".
  // The min keeps the unsigned subtraction from wrapping when the number starts at position 0 or
  // 1.
  auto before = util::to_utf8(std::u32string_view(chars).substr(span.start - std::min<std::size_t>(span.start, 2),
                                                                std::min<std::size_t>(span.start, 2)));
  // The nine characters are cut before leading white space is dropped. For "20 dollars" the cut is
  // " dollars", which then starts with "dollar", so plurals match too.
  auto after_chars = std::u32string_view(chars).substr(span.end, 9);
  while (!after_chars.empty() && util::is_white_space(after_chars.front())) after_chars.remove_prefix(1);
  auto after = util::to_utf8(after_chars);
  for (std::size_t c = 0; c < kCurrencies.size(); ++c) {
    for (auto word : kCurrencies[c].words) {
      if (word.empty()) continue;
      // A symbol may stand on either side, so "€50" and "50€" both give row 2. A word counts only
      // after the number, where the prefix test ties it to that figure.
      if ((is_symbol_word(word) && before.find(word) != std::string::npos) || after.starts_with(word)) return c;
    }
  }
  return std::nullopt;
}

// Gathers three readings of the same text: digits as written, digits after spoken numbers are
// normalised, and number words. The list may hold repeats, which does no harm because it is only
// searched for membership.
std::vector<std::string> numbers_said_in(const std::string& text) {
  auto out = digit_numbers(text);
  auto normalised = digit_numbers(itn_zh::normalize_numbers(text));
  auto words = number_words(text);
  out.insert(out.end(), normalised.begin(), normalised.end());
  out.insert(out.end(), words.begin(), words.end());
  return out;
}

bool listed_in(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// An amount is supported only when a single excerpt both names the currency and says the number.
// One excerpt with "50" and another with "dollar" do not add up to "$50".
void add_unsupported_money(const std::string& clean, const std::vector<Excerpt>& excerpts,
                           std::vector<std::string>& result) {
  auto chars = util::to_utf32(util::to_lower_unicode(clean));
  // The spans are positions in the lowered `chars`, so currency_of has to be given that same
  // sequence.
  for (const auto& span : detail::number_spans(chars)) {
    auto currency = currency_of(chars, span);
    if (!currency) continue;
    bool supported = std::any_of(excerpts.begin(), excerpts.end(), [&](const Excerpt& e) {
      auto lower = util::to_lower_unicode(e.text);
      const auto& words = kCurrencies[*currency].words;
      bool names_currency = std::any_of(words.begin(), words.end(), [&](std::string_view w) {
        return !w.empty() && lower.find(w) != std::string::npos;
      });
      return names_currency && listed_in(numbers_said_in(e.text), span.value);
    });
    if (!supported) push_unique(result, span.value);
  }
}

}  // namespace

bool talks_about_topic(const std::string& data_dir, std::string_view topic, std::string_view excerpts_text) {
  const std::string system = "You check recordings for a topic. Reply with exactly one word: YES or NO.";
  auto user = "Excerpts:\n" + std::string(excerpts_text) + "\n\nDo these excerpts talk about \"" + std::string(topic) +
              "\" itself, in these or other words (a synonym or the same idea phrased differently)? Excerpts that "
              "only talk about something related or nearby do not count. YES or NO?";
  auto out = detail::trim_white_space(ask_or_empty(data_dir, system, user));
  // Dumping the prompt as JSON escapes its line breaks and quotes, which keeps the log entry on
  // one line.
  log::debug(kLogTarget, "mentioned system={} user={} out={}", system, nlohmann::json(user).dump(), out);
  return reply_reads_as(out, "YES");
}

// UNKNOWN gives the model a way to say the excerpts are silent instead of calling the premise
// false. The result folds TRUE and UNKNOWN together, since only FALSE is tested for.
bool premise_is_false(const std::string& data_dir, std::string_view question, std::string_view excerpts_text) {
  const std::string system = "You check what recordings say. Reply with exactly one word: TRUE, FALSE or UNKNOWN.";
  auto user = "Excerpts:\n" + std::string(excerpts_text) + "\n\nThe question \"" + std::string(question) +
              "\" takes something for granted. According to these excerpts, is that thing true? FALSE only when "
              "the excerpts say the opposite; UNKNOWN when they do not say. TRUE, FALSE or UNKNOWN?";
  auto out = detail::trim_white_space(ask_or_empty(data_dir, system, user));
  log::debug(kLogTarget, "premise out={}", out);
  return reply_reads_as(out, "FALSE");
}

// One absent name is enough to empty the whole selection, even if the other names were found. The
// evidence is lowered, so question_names has to supply lower-case names for the search to work.
void names_in_evidence(ExcerptSelection& selection, std::string_view question, const std::vector<Excerpt>& excerpts) {
  // Without this return, an empty selection would give empty evidence and every name in the
  // question would be listed as missing.
  if (selection.picked.empty()) return;
  auto evidence = joined_lower_texts(selection, excerpts);
  evidence.erase(std::remove(evidence.begin(), evidence.end(), '_'), evidence.end());
  // A second copy without white space lets the name "deepseek" match a transcript that says "deep
  // seek". Underscores are removed first, so neither copy contains them.
  std::string compact;
  for (const auto& piece : util::split_white_space(evidence)) compact += piece;
  std::vector<std::string> absent;
  for (const auto& name : question_names(question)) {
    if (evidence.find(name) == std::string::npos && compact.find(name) == std::string::npos) absent.push_back(name);
  }
  if (absent.empty()) return;
  log::debug(kLogTarget, "named entity not in the evidence missing={}", nlohmann::json(absent).dump());
  empty_with_reasons(selection, absent);
}

// Adds to the reasons already in `missing`, while picks and confirmation are dropped together so
// that no confirmation outlives the picks it belonged to.
void empty_with_reasons(ExcerptSelection& selection, const std::vector<std::string>& reasons) {
  for (const auto& r : reasons) push_unique(selection.missing, r);
  selection.picked.clear();
  selection.confirmed.reset();
}

// Money is checked first, so an amount already reported is skipped by the plain figure loop. The
// result lists money, then figures, then colours.
std::vector<std::string> missing_answer_terms(std::string_view answer, std::string_view question,
                                              const std::vector<Excerpt>& excerpts) {
  // A figure the user typed may be repeated in the answer. This exemption does not reach the money
  // check, which looks at the excerpts alone.
  auto known = digit_numbers(question);
  for (const auto& e : excerpts) {
    auto said = numbers_said_in(e.text);
    known.insert(known.end(), said.begin(), said.end());
  }
  // The predicate rejects every number, so all citation tags go. Otherwise the 12 in "[12]" would
  // be checked as a figure of the answer.
  auto clean = filter_citations(answer, [](std::int64_t) { return false; });
  std::vector<std::string> result;
  add_unsupported_money(clean, excerpts, result);
  for (const auto& n : digit_numbers(clean)) {
    if (util::char_count(n) < 2 || listed_in(known, n) || listed_in(result, n)) continue;
    // Accepts a piece of a known decimal: "14" passes when "3.14" is known. "25" does not pass on
    // the strength of "125", which has no decimal point.
    bool within_decimal = std::any_of(known.begin(), known.end(), [&](const std::string& k) {
      return k.size() > n.size() && k.find(n) != std::string::npos && k.find('.') != std::string::npos;
    });
    if (!within_decimal) result.push_back(n);
  }
  auto lower_question = util::to_lower_unicode(question);
  for (const auto& colour : color_terms(clean)) {
    if (lower_question.find(colour) != std::string::npos) continue;
    bool said = std::any_of(excerpts.begin(), excerpts.end(),
                            [&](const Excerpt& e) { return listed_in(color_terms(e.text), colour); });
    if (!said) push_unique(result, colour);
  }
  return result;
}

// Stricter than the colour test in missing_answer_terms: the colour has to stand near `key` in the
// same excerpt, not just anywhere in it. Texts are UTF-32 so that distances count characters, not
// bytes.
std::vector<std::string> missing_key_terms(std::string_view answer, std::string_view question, std::string_view key,
                                           const std::vector<Excerpt>& excerpts) {
  static constexpr std::u32string_view kColourChars = U"红白黑蓝绿黄紫粉灰橙棕金银青褐";
  auto lower_key = util::to_utf32(util::to_lower_unicode(key));
  auto lower_question = util::to_lower_unicode(question);
  std::vector<std::string> out;
  for (const auto& colour : color_terms(answer)) {
    if (lower_question.find(colour) != std::string::npos) continue;
    auto c = util::to_utf32(colour);
    bool chinese = std::all_of(c.begin(), c.end(), [](char32_t ch) { return kColourChars.find(ch) != kColourChars.npos; });
    // The distance runs between the starts of the two matches, in either direction. With the key
    // at 100, a Chinese colour at 140 is still near enough and one at 141 is not.
    std::size_t window = chinese ? 40 : 160;
    bool supported = std::any_of(excerpts.begin(), excerpts.end(), [&](const Excerpt& e) {
      auto text = util::to_utf32(util::to_lower_unicode(e.text));
      if (std::u32string_view(text).find(lower_key) == std::u32string_view::npos) return false;
      auto keys = find_char_seq(text, lower_key, 0, text.size());
      std::vector<std::size_t> spots;
      // A single Chinese colour character is often part of another word, such as 黄 in 黄河, so it
      // counts only when 色 or 的 follows it.
      if (chinese) {
        spots = find_char_seq(text, c + U"色", 0, text.size());
        auto more = find_char_seq(text, c + U"的", 0, text.size());
        spots.insert(spots.end(), more.begin(), more.end());
      } else {
        spots = find_char_seq(text, c, 0, text.size());
      }
      return std::any_of(spots.begin(), spots.end(), [&](std::size_t p) {
        return std::any_of(keys.begin(), keys.end(), [&](std::size_t k) { return (p > k ? p - k : k - p) <= window; });
      });
    });
    if (!supported) out.push_back(colour);
  }
  return out;
}

// Scores of different models are not on one scale, so hits from other models or without a numeric
// score are left out. The result can be shorter than `hits` and its positions do not match.
std::vector<double> qwen_rerank_scores(const std::vector<nlohmann::json>& hits) {
  std::vector<double> out;
  for (const auto& hit : hits) {
    if (!hit.is_object()) continue;
    auto model = hit.find("rerankModel");
    auto score = hit.find("rerankScore");
    if (model == hit.end() || score == hit.end() || !model->is_string() || !score->is_number()) continue;
    if (model->get<std::string>() == "qwen3-vl-reranker-2b") out.push_back(score->get<double>());
  }
  return out;
}

bool below_min_rerank(const std::vector<nlohmann::json>& hits) {
  double threshold = -4.0;
  if (auto setting = config::setting_or_env("ORVIX_ASK_MIN_RERANK")) {
    auto value = detail::trim_white_space(*setting);
    if (value == "none" || value == "off") return false;
    char* end = nullptr;
    double parsed = std::strtod(value.c_str(), &end);
    // The setting replaces the default only if the whole text parses as a number, so "-3x" or an
    // empty value leaves -4.0 in force.
    if (!value.empty() && end == value.c_str() + value.size()) threshold = parsed;
  }
  auto scores = qwen_rerank_scores(hits);
  std::optional<double> best;
  for (double s : scores) {
    // A NaN taken as the first best would stay there, because every later comparison with it is
    // false.
    if (!std::isnan(s) && (!best || s > *best)) best = s;
  }
  return best && threshold > *best;
}

}  // namespace orvix::cited
