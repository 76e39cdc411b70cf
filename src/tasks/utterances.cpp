/*
 * Turns a recogniser's output into transcript rows of one sentence each and removes rows that look
 * invented rather than spoken. build_utterances makes one provisional row per timed piece, or a
 * single row for the whole text, cuts it with split_sentences and shares its time out with
 * share_time. The filter comes last, so that it judges one sentence and its own length rather than
 * a whole piece. It relies on word and phrase lists fixed at compile time.
 */
#include "tasks/utterances.hpp"

#include <algorithm>
#include <array>

#include "util.hpp"
#include "util/unicode.hpp"

namespace orvix::tasks {
namespace {

constexpr std::u32string_view kClosers = U"\"'\u201D\u2019)\uFF09";

// Lower-case and without the period, because the word before the period is lower-cased before the
// lookup. An entry in capitals would not match.
constexpr std::array<std::string_view, 14> kAbbreviations = {"mr",  "ms",  "dr",  "st",  "vs",  "jr",   "sr",
                                                             "no",  "mrs", "etc", "inc", "fig", "prof", "approx"};

// Credits that subtitle sources leave in the audio-free stretches a model
// was trained on; it repeats them on silence.
constexpr std::array<std::string_view, 10> kCreditPhrases = {
    "明镜与点点",       "明镜需要您的支持", "请不吝点赞",     "点赞订阅转发打赏", "transcribedbyesoteric",
    "字幕志愿者",       "中文字幕志愿者",   "優優獨播劇場",   "yoyo televisionseries", "ご視聴ありがとうございました",
};

// The credits of the volunteer subtitling community, kept apart so the list
// can grow as more of its wordings turn up.
constexpr std::array<std::string_view, 5> kCommunityCreditPhrases = {
    "字幕由amara.org", "amara.org社区", "subtitlesbytheamara.org", "subtitlesbyamara", "由amara.org社区提供",
};

constexpr std::array<std::string_view, 23> kProfanity = {
    "wtf",    "fuck",    "shit",    "damn",    "crap",    "dick",    "piss",     "cunt",
    "fucks",  "shits",   "bitch",   "fucked",  "fucker",  "shitty",  "dammit",   "pissed",
    "fucking", "goddamn", "bitches", "bastard", "asshole", "bullshit", "motherfucker"};

constexpr std::array<std::string_view, 29> kFillers = {
    "oh", "ah",   "aw",  "uh", "um", "mm",   "hmm", "ugh", "holy", "what", "the",    "a",   "man", "my", "god",
    "oh", "yeah", "no",  "so", "well", "and", "it",  "this", "that", "that's", "is", "you", "ok",  "okay"};

// Slurs that make a short line a hallucination whatever else it holds. Left
// empty in this build; entries are lower-case ASCII words.
constexpr std::array<std::string_view, 0> kSlurs = {};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

bool is_sentence_stop(char32_t c) { return c == U'!' || c == U'?' || c == U'。' || c == U'！' || c == U'？'; }

bool is_cjk_ideograph(char32_t c) { return c >= 0x4E00 && c <= 0x9FFF; }

bool is_word_letter(char32_t c) {
  return (c < 0x80 && ((c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'))) ||
         (c >= 0xAA && util::is_alphabetic(c));
}

bool is_ascii_upper(char32_t c) { return c >= U'A' && c <= U'Z'; }

bool is_upper_letter(char32_t c) {
  if (c < 0x80) return is_ascii_upper(c);
  auto lower = util::to_lower_unicode(util::to_utf8(std::u32string(1, c)));
  return lower != util::to_utf8(std::u32string(1, c));
}

// Whether the "." at `dot` in `text` ends a sentence.
bool period_ends_sentence(const std::u32string& text, std::size_t dot) {
  // In "3.14" a digit follows, so the period stays inside the sentence. In "Wait... Go" only the
  // third period passes, which keeps the dots together. At the end of the text there is no next
  // character to check.
  if (dot + 1 < text.size()) {
    char32_t next = text[dot + 1];
    bool closes = util::is_white_space(next) || kClosers.find(next) != std::u32string_view::npos ||
                  is_cjk_ideograph(next);
    if (!closes) return false;
  }
  std::size_t begin = dot;
  while (begin > 0 && is_word_letter(text[begin - 1])) --begin;
  if (begin == dot) return true;
  std::u32string word = text.substr(begin, dot - begin);
  // An initial such as the J in "J. Smith" does not end a sentence, and "Dr. Smith" is caught by
  // the list below.
  if (word.size() == 1 && is_upper_letter(word[0])) return false;
  return !listed(kAbbreviations, util::to_lower_unicode(util::to_utf8(word)));
}

void keep_trimmed(std::vector<std::string>& sentences, const std::u32string& sentence) {
  auto text = util::to_utf8(sentence);
  auto trimmed = util::trim(text);
  if (!trimmed.empty()) sentences.emplace_back(trimmed);
}

}  // namespace

std::vector<std::string> split_sentences(std::string_view text) {
  const auto whole = util::trim(text);
  const auto chars = util::to_utf32(whole);
  std::vector<std::string> sentences;
  std::u32string current;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    current.push_back(chars[i]);
    bool ends = is_sentence_stop(chars[i]) || (chars[i] == U'.' && period_ends_sentence(chars, i));
    if (ends) {
      keep_trimmed(sentences, current);
      current.clear();
    }
  }
  keep_trimmed(sentences, current);
  // Blank input gives one empty string, so the result has at least one entry.
  if (sentences.empty()) sentences.emplace_back(whole);
  return sentences;
}

// Three characters and one character over 0 to 1000 ms give (0, 750) and (750, 1000). The ranges
// touch, and what integer division leaves over goes to the last one.
std::vector<std::pair<std::int64_t, std::int64_t>> share_time(const std::vector<std::string>& sentences,
                                                              std::int64_t start, std::int64_t end) {
  const std::int64_t span = std::max<std::int64_t>(end - start, 1);
  std::int64_t total = 0;
  for (const auto& s : sentences) total += static_cast<std::int64_t>(util::char_count(s));
  total = std::max<std::int64_t>(total, 1);

  std::vector<std::pair<std::int64_t, std::int64_t>> times;
  std::int64_t cursor = start;
  for (std::size_t i = 0; i < sentences.size(); ++i) {
    std::int64_t candidate = end;
    if (i + 1 < sentences.size()) {
      auto chars = static_cast<std::int64_t>(util::char_count(sentences[i]));
      candidate = std::min(cursor + std::max<std::int64_t>(chars * span / total, 1), end);
    }
    // Each range lasts at least 1 ms, even if that runs past `end`: three one-character sentences
    // over 0 to 2 ms give (0, 1), (1, 2) and (2, 3).
    std::int64_t stop = std::max(candidate, cursor + 1);
    times.emplace_back(cursor, stop);
    cursor = stop;
  }
  return times;
}

std::vector<SegmentWrite> build_utterances(const providers::AsrTranscript& transcript,
                                           std::optional<std::int64_t> duration_ms) {
  std::vector<SegmentWrite> starts;
  if (!transcript.segments.empty()) {
    for (const auto& piece : transcript.segments) {
      starts.push_back(SegmentWrite{piece.text, std::nullopt, std::nullopt, "utterance", piece.start_ms, piece.end_ms});
    }
  } else {
    // Without a known duration the row spans 1 ms, which share_time then stretches to 1 ms per
    // sentence; such rows count as short for is_short_profanity.
    std::int64_t end = duration_ms ? std::max<std::int64_t>(*duration_ms, 1) : 1;
    starts.push_back(SegmentWrite{transcript.text, std::nullopt, std::nullopt, "utterance", 0, end});
  }

  std::vector<SegmentWrite> rows;
  for (auto& row : starts) {
    if (!row.text || util::trim(*row.text).empty()) {
      rows.push_back(std::move(row));
      continue;
    }
    auto sentences = split_sentences(*row.text);
    if (sentences.size() < 2) {
      rows.push_back(std::move(row));
      continue;
    }
    // Must run before the loop, which moves the sentences out: the shares come from their
    // character counts.
    auto times = share_time(sentences, row.start_ms, row.end_ms);
    for (std::size_t i = 0; i < sentences.size(); ++i) {
      rows.push_back(SegmentWrite{std::move(sentences[i]), row.speaker_id, row.speaker_label, row.kind,
                                  times[i].first, times[i].second});
    }
  }
  // In a piece from 0 to 6000 ms, "Thanks everyone for coming. Damn." gives the last word 5062 to
  // 6000 ms; at 938 ms it is short enough to be dropped, while the first sentence stays.
  return drop_hallucinated_lines(std::move(rows));
}

std::vector<SegmentWrite> drop_hallucinated_lines(std::vector<SegmentWrite> rows) {
  std::erase_if(rows, [](const SegmentWrite& row) {
    std::string_view text = row.text ? std::string_view(*row.text) : std::string_view();
    return is_subtitle_credit(text) || is_short_profanity(text, row.end_ms - row.start_ms);
  });
  return rows;
}

bool is_subtitle_credit(std::string_view text) {
  const auto line = util::to_lower_unicode(util::remove_whitespace(text));
  auto contains = [&](std::string_view phrase) {
    auto normal = util::to_lower_unicode(phrase);
    // The line has lost its white space, so a phrase must lose its spaces to match. An empty
    // phrase would match every line, so the array sizes above have to equal their entry counts.
    std::erase(normal, ' ');
    return line.find(normal) != std::string::npos;
  };
  return std::any_of(kCreditPhrases.begin(), kCreditPhrases.end(), contains) ||
         std::any_of(kCommunityCreditPhrases.begin(), kCommunityCreditPhrases.end(), contains);
}

// "Oh shit" over 800 ms is rejected; "shit happens" stays because "happens" is in neither list,
// and "oh my god" stays because it holds no profanity.
bool is_short_profanity(std::string_view text, std::int64_t length_ms) {
  if (length_ms > 3000) return false;
  const auto chars = util::to_utf32(text);
  // The word scan below sees only ASCII letters. Without this check a line of Chinese speech
  // holding one English swear word would look like that word alone.
  if (std::any_of(chars.begin(), chars.end(), [](char32_t c) { return c >= 0xAA && util::is_alphabetic(c); })) {
    return false;
  }
  std::vector<std::string> words;
  std::string run;
  auto finish_run = [&] {
    // Strips quoting apostrophes at both ends but keeps the one inside "that's", which the filler
    // list holds; a run of apostrophes alone gives no word.
    auto begin = run.find_first_not_of('\'');
    if (begin != std::string::npos) {
      auto end = run.find_last_not_of('\'');
      words.push_back(util::to_lower_ascii(std::string_view(run).substr(begin, end - begin + 1)));
    }
    run.clear();
  };
  for (char c : text) {
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '\'';
    if (letter) {
      run.push_back(c);
    } else if (!run.empty()) {
      finish_run();
    }
  }
  if (!run.empty()) finish_run();
  if (words.empty() || words.size() > 4) return false;
  if (std::any_of(words.begin(), words.end(), [](const auto& w) { return listed(kSlurs, w); })) return true;
  if (std::none_of(words.begin(), words.end(), [](const auto& w) { return listed(kProfanity, w); })) return false;
  return std::all_of(words.begin(), words.end(),
                     [](const auto& w) { return listed(kProfanity, w) || listed(kFillers, w); });
}

}  // namespace orvix::tasks
