// The on-device driver's pure decisions: merging and cutting windows, the
// language rules, joint decoding's batches and word shares, and the joining of
// segment texts.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "asr_onnx.hpp"
#include "support.hpp"
#include "util/unicode.hpp"

namespace a = orvix::asr_onnx;
using orvix::testing::EnvGuard;
using Ranges = std::vector<std::pair<std::int64_t, std::int64_t>>;

namespace asr_decisions_test {

// Builds a window from a length in seconds, turned into sample positions at 16,000 a second:
// record(1.5, ...) spans samples 0 to 24000. Callers that leave out start_s get windows that all
// start at 0 and so overlap. The language rules tested here are therefore fed by durations, tags,
// texts and probabilities, not by where windows lie.
a::WindowRecord record(double seconds, std::string language, std::string text, float prob = 0.9f,
                       double start_s = 0.0) {
  a::WindowRecord r;
  r.start = static_cast<std::int64_t>(start_s * 16000);
  r.end = r.start + static_cast<std::int64_t>(seconds * 16000);
  r.sv.language = std::move(language);
  r.sv.text = std::move(text);
  r.sv.prob = prob;
  return r;
}

// Regions and limits are in milliseconds. Two regions join when the next start minus the current
// end is at most the gap and the joined window stays within the longest length. That difference is
// 0 for touching regions and -100 for {0, 1000} and {900, 1500}, which is why a gap of -1 keeps
// the first pair apart and still joins the second.
TEST(WindowMerging, GapsLongestAndSettings) {
  struct Case {
    std::string name;
    Ranges regions;
    std::int64_t gap;
    std::int64_t longest;
    Ranges windows;
  };
  // The fifth case has a gap of only 100 ms, but joining would give 5200 ms against a limit of
  // 5000. The last one has a 700 ms gap under 800 and 19000 ms under 20000, so both limits let it
  // join.
  const std::vector<Case> cases = {
      {"a 200 ms gap merges", {{0, 1000}, {1200, 2000}}, 300, 5000, {{0, 2000}}},
      {"not with gap 100", {{0, 1000}, {1200, 2000}}, 100, 5000, {{0, 1000}, {1200, 2000}}},
      {"gap -1 never merges touching regions", {{0, 1000}, {1000, 2000}}, -1, 5000, {{0, 1000}, {1000, 2000}}},
      {"gap -1 still merges overlaps", {{0, 1000}, {900, 1500}}, -1, 5000, {{0, 1500}}},
      {"a window never passes the longest", {{0, 3000}, {3100, 5200}}, 300, 5000, {{0, 3000}, {3100, 5200}}},
      {"a region inside keeps the end", {{0, 3000}, {100, 2000}}, 300, 5000, {{0, 3000}}},
      {"empty and reversed regions are skipped", {{500, 500}, {900, 100}, {1000, 1200}}, 300, 5000, {{1000, 1200}}},
      {"chunk settings", {{0, 4000}, {4700, 19000}}, 800, 20000, {{0, 19000}}},
  };
  for (const auto& c : cases) EXPECT_EQ(a::merge_regions(c.regions, c.gap, c.longest), c.windows) << c.name;
}

// A setting counts only when the whole text is an optional single sign followed by digits.
// Anything else gives the default of 300, not a parsed prefix: "3x" is 300, not 3. A value too
// large for 64 bits also falls back, while the smallest 64-bit number must still be read exactly,
// which a parser that negates a positive number at the end could not do.
TEST(WindowMerging, IntegerSettings) {
  struct Case {
    std::optional<std::string> value;
    std::int64_t expected;
  };
  const std::vector<Case> cases = {{std::nullopt, 300}, {"100", 100}, {"-1", -1},     {"+40", 40},
                                   {"3x", 300},         {" 5", 300},  {"", 300},       {"+", 300},
                                   {"-", 300},          {"+-5", 300}, {"99999999999999999999", 300},
                                   {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()}};
  for (const auto& c : cases) {
    EnvGuard gap("ORVIX_ASR_WIN_GAP_MS", c.value);
    EXPECT_EQ(a::setting_int("ORVIX_ASR_WIN_GAP_MS", 300), c.expected) << c.value.value_or("unset");
  }
}

// Two fixed sine waves, not random numbers, so cut positions are the same on each run. The
// amplitude stays within 0.3 * 1.5 = 0.45, and the signal has no silent stretch of its own, so a
// zeroed range is the quietest place a cut can find.
std::vector<float> noise(std::size_t n) {
  std::vector<float> samples(n);
  for (std::size_t i = 0; i < n; ++i) samples[i] = 0.3f * static_cast<float>(std::sin(0.37 * i) + 0.5 * std::sin(1.9 * i));
  return samples;
}

TEST(SampleWindows, PaddingCutsAndShortPieces) {
  // 14 s of sound with silence at 3.5-3.7 s: a 12 s window is padded to
  // 12.15 s and cut where it is quietest, between 3 s and 5 s into each piece.
  auto samples = noise(14 * 16000);
  // Samples 56000 to 59200 are 3.5 s to 3.7 s, inside the 3 s to 5 s range in which the first
  // piece may be cut.
  std::fill(samples.begin() + 56000, samples.begin() + 59200, 0.0f);
  auto windows = a::sample_windows({{0, 12000}}, samples, 5000);
  // The padded window is 194400 samples and the first cut leaves 137600. A second piece of 48800
  // to 79200 samples leaves between 58400 and 88800, and a rest above 80000 needs one more cut,
  // hence three or four pieces.
  ASSERT_GE(windows.size(), 3u);
  ASSERT_LE(windows.size(), 4u);
  EXPECT_EQ(windows.front(), (std::pair<std::int64_t, std::int64_t>{0, 56800}));  // earliest silent block's middle
  // Merged windows are in milliseconds and sample windows in samples, 16 to the millisecond. The
  // 2400 added at the end are 150 ms of padding; the same padding at the front is cut off at
  // sample 0.
  EXPECT_EQ(windows.back().second, 12000 * 16 + 2400);
  // Each piece starts where the one before ended, so no sound is lost or decoded twice. Cuts fall
  // in the middle of a 1600-sample block, so lengths run from 48000 + 800 to 80000 - 800. The last
  // piece is left out of the length check because it takes whatever remains.
  for (std::size_t i = 0; i + 1 < windows.size(); ++i) {
    EXPECT_EQ(windows[i].second, windows[i + 1].first) << i;
    const auto length = windows[i].second - windows[i].first;
    EXPECT_GE(length, 48800) << i;
    EXPECT_LE(length, 79200) << i;
  }
  EXPECT_GT(windows.back().second - windows.back().first, 1600);

  struct Case {
    std::string name;
    Ranges merged;
    std::size_t n;
    Ranges windows;
  };
  // The first case gives 16000 - 2400 = 13600 and 32000 + 2400 = 34400. Length is judged after
  // padding and clamping: {2990, 3100} becomes 45440 to 47000, which is 1560 samples and under the
  // 1600 that make 100 ms.
  const std::vector<Case> cases = {
      {"padded on both sides", {{1000, 2000}}, 48000, {{13600, 34400}}},
      {"a region at 100 ms starts at 0", {{100, 900}}, 48000, {{0, 16800}}},
      {"clamped to the file", {{2500, 2900}}, 47000, {{37600, 47000}}},
      {"100 ms or less is dropped", {{2990, 3100}}, 47000, {}},
      {"past the end is dropped", {{4000, 4500}}, 48000, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(a::sample_windows(c.merged, noise(c.n), 5000), c.windows) << c.name;
  // The piece length never goes below 4 s: 4 s of padded window with a 1 s setting stay whole.
  EXPECT_EQ(a::sample_windows({{1000, 4700}}, noise(160000), 1000), (Ranges{{13600, 77600}}));
}

TEST(LanguageDecisions, UnsupportedLanguageTest) {
  struct Case {
    std::string name;
    std::vector<a::WindowRecord> records;
    bool unsupported;
    float share;
  };
  // Six windows of 5 s with four characters each; the four at 0.5 count as unsure and the two at
  // 0.9 do not, giving 20 of 30 s.
  std::vector<a::WindowRecord> thirty;
  for (int i = 0; i < 6; ++i) thirty.push_back(record(5, "ja", "abcd", i < 4 ? 0.5f : 0.9f));
  // Each of these windows is very unsure, yet 19 s in total is too little to judge by, so the
  // share is reported as 0 instead of 1.
  std::vector<a::WindowRecord> nineteen;
  for (int i = 0; i < 19; ++i) nineteen.push_back(record(1, "ja", "abcdef", 0.1f));
  // Adds 100 s of confident windows whose text has three characters once blanks are removed. If
  // they were counted the share would drop to 20 / 130 and the verdict would flip; an unchanged
  // share shows that they enter neither sum.
  auto with_short = thirty;
  for (int i = 0; i < 10; ++i) with_short.push_back(record(10, "ja", "a b c", 0.9f));
  const std::vector<Case> cases = {
      {"20 of 30 s unsure", thirty, true, 20.0f / 30.0f},
      {"19 s never", nineteen, false, 0.0f},
      {"3 non-blank characters are left out", with_short, true, 20.0f / 30.0f},
      {"exactly 60 % is not more", {record(12, "ja", "xxxx", 0.5f), record(8, "ja", "xxxx", 0.7f)}, false, 0.6f},
  };
  for (const auto& c : cases) {
    auto [unsupported, share] = a::language_unsupported(c.records);
    EXPECT_EQ(unsupported, c.unsupported) << c.name;
    EXPECT_FLOAT_EQ(share, c.share) << c.name;
  }
}

// Shares are taken by duration over Chinese and English windows only, and 90 % is enough. One
// second of zh beside 50 s of ja is thus 100 % zh, while a file with neither language has no
// dominant one.
TEST(LanguageDecisions, DominantLanguage) {
  struct Case {
    std::vector<a::WindowRecord> records;
    std::optional<std::string> dominant;
  };
  const std::vector<Case> cases = {
      {{record(90, "zh", "x"), record(10, "en", "x")}, "zh"},
      {{record(89, "zh", "x"), record(11, "en", "x")}, std::nullopt},
      {{record(9, "zh", "x"), record(91, "en", "x")}, "en"},
      {{record(1, "zh", "x"), record(50, "ja", "x")}, "zh"},
      {{record(5, "ja", "x"), record(5, "ko", "x")}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(a::dominant_language(c.records), c.dominant) << c.records.size();
  // With no duration on either side there is no share to compute, and the answer must be no
  // language, not the result of a division by zero.
  EXPECT_EQ(a::dominant_of(0, 0), std::nullopt);
}

// An English tag in a Chinese file is changed to zh when the window is short or has few Latin
// words; either is enough, as the 6 s "OK thanks" shows. Two ideographs beside the English keep
// the tag while mixed_en_sv is on, because resolve_language needs to see "en" to send such a
// window to "other".
TEST(LanguageDecisions, StrayEnglishRetagging) {
  const a::LanguageFlags defaults;
  a::LanguageFlags no_reroute;
  no_reroute.reroute = false;
  a::LanguageFlags no_mixed;
  no_mixed.mixed_en_sv = false;
  struct Case {
    std::string name;
    a::WindowRecord window;
    std::optional<std::string> dominant;
    a::LanguageFlags flags;
    std::string tag;
  };
  const std::vector<Case> cases = {
      {"1.5 s OK", record(1.5, "en", "OK"), "zh", defaults, "zh"},
      {"6 s seven-word sentence", record(6, "en", "this is a sentence of seven words"), "zh", defaults, "en"},
      {"rerouting off", record(1.5, "en", "OK"), "zh", no_reroute, "en"},
      {"not a Chinese file", record(1.5, "en", "OK"), "en", defaults, "en"},
      {"long with two Latin words", record(6, "en", "OK thanks"), "zh", defaults, "zh"},
      {"short with two ideographs stays", record(1.5, "en", "OK 你好"), "zh", defaults, "en"},
      {"two ideographs without mixing", record(1.5, "en", "OK 你好"), "zh", no_mixed, "zh"},
      {"an empty text", record(1.5, "en", ""), "zh", defaults, "zh"},
      {"other tags untouched", record(1.5, "ja", "OK"), "zh", defaults, "ja"},
  };
  for (const auto& c : cases) {
    // The tags are rewritten in place, so the constant case is copied into a vector of its own
    // first.
    std::vector<a::WindowRecord> records{c.window};
    a::retag_stray_english(records, c.dominant, c.flags);
    EXPECT_EQ(records[0].sv.language, c.tag) << c.name;
  }
}

// A job language is decided first and overrides both the dominant language and the window's tag; a
// job value that is not recognised gives "other" and does not fall through to the tag. Without a
// job, the dominant language may correct a tag that the text does not bear out, and last the
// mixed-text flags may turn en or zh into "other".
TEST(LanguageDecisions, ResolveLanguageRules) {
  const a::LanguageFlags defaults;
  a::LanguageFlags other_en;
  other_en.mixed_en_sv = false;
  a::LanguageFlags sv_zh;
  sv_zh.mixed_zh_sv = true;
  a::LanguageFlags no_reroute;
  no_reroute.reroute = false;
  using Opt = std::optional<std::string>;
  struct Case {
    std::string name;
    Opt job;
    Opt dominant;
    std::string tag;
    std::string text;
    a::LanguageFlags flags;
    std::string route;
  };
  // In an English file a ja window of two characters is taken for a mistake, one of five is
  // believed. In a Chinese file it is the script that decides: kana or Hangul leads to zh, but
  // ideographs alone keep ja. For mixed text a single letter is no Latin word, so "iPhone X"
  // counts one and "iPhone App" two.
  const std::vector<Case> cases = {
      {"job zh-cn", "zh-cn", "en", "en", "hello", defaults, "zh"},
      {"job chinese", "chinese", std::nullopt, "en", "hello", defaults, "zh"},
      {"job english", "english", "zh", "zh", "你好", defaults, "en"},
      {"job en-US", "en-US", "zh", "ja", "", defaults, "en"},
      {"job fr", "fr", "zh", "zh", "你好", defaults, "other"},
      {"job auto as given", "auto", "zh", "zh", "你好", defaults, "other"},
      {"job one byte", "z", "zh", "zh", "你好", defaults, "other"},
      {"job ZH is case-sensitive", "ZH", "zh", "zh", "你好", defaults, "other"},
      {"はい in an English file", std::nullopt, "en", "ja", "はい", defaults, "en"},
      {"5 word characters stay ja", std::nullopt, "en", "ja", "はいはいは", defaults, "ja"},
      {"an empty tag in an English file", std::nullopt, "en", "", "", defaults, "en"},
      {"no rerouting", std::nullopt, "en", "ja", "はい", no_reroute, "ja"},
      {"Hangul in a Chinese file", std::nullopt, "zh", "ko", "안녕", defaults, "zh"},
      {"kana in a Chinese file", std::nullopt, "zh", "ja", "です", defaults, "zh"},
      {"ideographs only stay ja", std::nullopt, "zh", "ja", "今日", defaults, "ja"},
      {"en with two ideographs", std::nullopt, std::nullopt, "en", "OK 你好", defaults, "other"},
      {"en with two ideographs, mixing off", std::nullopt, std::nullopt, "en", "OK 你好", other_en, "en"},
      {"en with one ideograph", std::nullopt, std::nullopt, "en", "OK 你", defaults, "en"},
      {"zh with two Latin words", std::nullopt, "zh", "zh", "我用 iPhone App", defaults, "zh"},
      {"zh with two Latin words, sv", std::nullopt, "zh", "zh", "我用 iPhone App", sv_zh, "other"},
      {"zh with one Latin word and a letter, sv", std::nullopt, "zh", "zh", "我用 iPhone X", sv_zh, "zh"},
      {"other tags pass", std::nullopt, std::nullopt, "yue", "你好", defaults, "yue"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(a::resolve_language(c.job, c.dominant, c.tag, c.text, c.flags), c.route) << c.name;
  }
}

// Unset variables give the defaults: mixing on for English, off for Chinese, rerouting on. The two
// mixing settings are on only for the exact lower-case "sv", so "SV" turns the English one off,
// whereas rerouting is switched off by "OFF" in capitals as well as by "0".
TEST(LanguageDecisions, FlagsFromSettings) {
  struct Case {
    std::optional<std::string> mixed_en, mixed_zh, reroute;
    bool en, zh, rerouted;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt, true, false, true},
      {"sv", "sv", "on", true, true, true},
      {"SV", "SV", "OFF", false, false, false},
      {"off", "", "0", false, false, false},
  };
  for (const auto& c : cases) {
    // The three guards must all be in scope when read() runs, since it takes its values from the
    // environment at that moment.
    EnvGuard en("ORVIX_ASR_MIXED_EN", c.mixed_en);
    EnvGuard zh("ORVIX_ASR_MIXED_ZH", c.mixed_zh);
    EnvGuard reroute("ORVIX_ASR_REROUTE", c.reroute);
    auto flags = a::LanguageFlags::read();
    EXPECT_EQ(flags.mixed_en_sv, c.en) << c.mixed_en.value_or("unset");
    EXPECT_EQ(flags.mixed_zh_sv, c.zh) << c.mixed_zh.value_or("unset");
    EXPECT_EQ(flags.reroute, c.rerouted) << c.reroute.value_or("unset");
  }
}

// Lengths and starts are in samples, with chunks of 240000 (15 s). Starts are spread evenly from 0
// to n - 240000, so chunks may overlap: 320000 samples give 0 and 80000. Sound of 0.9 s gives no
// chunk, 1 s gives one.
TEST(LanguageProbe, ChunkStarts) {
  struct Case {
    std::int64_t n;
    std::size_t max_chunks;
    std::vector<std::int64_t> starts;
  };
  // In the long case the last start is 4560000 and the step a seventh of it. Multiplying before
  // dividing matters: 3 * 4560000 / 7 is 1954285, but three times the rounded step would be
  // 1954284. The limit of one chunk must not lead to a division by zero steps.
  const std::vector<Case> cases = {
      {320000, 8, {0, 80000}},
      {160000, 8, {0}},
      {14400, 8, {}},
      {16000, 8, {0}},
      {320000, 0, {}},
      {240000 * 20, 8, {0, 651428, 1302857, 1954285, 2605714, 3257142, 3908571, 4560000}},
      {240001, 1, {0}},
  };
  for (const auto& c : cases) EXPECT_EQ(a::probe_chunk_starts(c.n, c.max_chunks), c.starts) << c.n;
}

TEST(JointDecoding, BatchLength) {
  Ranges apart;  // 4 s windows 0.5 s apart
  // A step of 72000 samples is a 64000-sample window plus an 8000-sample gap. The fourth window
  // ends at 280000 (17.5 s) and the fifth at 352000 (22 s), so the limit on a batch's span falls
  // between them.
  for (int i = 0; i < 6; ++i) apart.emplace_back(i * 72000, i * 72000 + 64000);
  const std::vector<bool> all(6, true);
  Ranges late = apart;
  late[2] = {late[1].second + 14400, late[1].second + 14400 + 64000};  // 0.9 s after the second
  std::vector<bool> third_unflagged = all;
  third_unflagged[2] = false;
  std::vector<bool> first_unflagged = all;
  first_unflagged[0] = false;
  // The first pair overlaps by 2000 samples. The next gap is 12800 samples, exactly 0.8 s, and
  // still joins; the one after is 12801 and ends the batch.
  const Ranges overlapping = {{0, 32000}, {30000, 60000}, {72800, 90000}, {102801, 110000}};
  struct Case {
    std::string name;
    Ranges windows;
    std::vector<bool> flags;
    std::size_t first;
    std::size_t k;
  };
  const std::vector<Case> cases = {
      {"the fifth would end 22 s after", apart, all, 0, 4},
      {"from the fourth on", apart, all, 3, 3},
      {"a 0.9 s gap ends a batch", late, all, 0, 2},
      {"an unflagged window ends a batch", apart, third_unflagged, 0, 2},
      {"the first window's own flag is not looked at", apart, first_unflagged, 0, 4},
      {"overlap counts as no gap, 0.8 s still joins", overlapping, std::vector<bool>(4, true), 0, 3},
      {"the last window", apart, all, 5, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(a::batch_len(c.windows, c.flags, c.first), c.k) << c.name;
}

// Words of a joint transcript are shared out by aligning their characters with each window's own
// text. A whole word goes where its first aligned character lies: 天气 starts in the first window,
// so 气 leaves the second.
TEST(JointDecoding, AlignWordsToWindows) {
  using Texts = std::vector<std::optional<std::string>>;
  struct Case {
    std::string name;
    std::vector<std::string> words;
    std::vector<std::string> windows;
    Texts texts;
  };
  // No text and an empty text differ. A window to which no character was aligned gets nullopt, but
  // in the 之 case 五十 did align with the second window and was then held back to keep the number
  // whole, so that window gets "". A numeral is held back only after another numeral or 之; after 好
  // it moves on.
  const std::vector<Case> cases = {
      {"a word follows its first matched character", {"今天", "天气", "很好"}, {"今天天", "气很好"},
       {"今天天气", "很好"}},
      {"a numeral after a numeral stays", {"我有", "三", "十", "个"}, {"我有三", "十个"}, {"我有三十", "个"}},
      {"a numeral after 之 stays", {"百分", "之", "五十"}, {"百分之", "五十"}, {"百分之五十", ""}},
      {"a numeral opening a window moves", {"好", "三"}, {"好", "三"}, {"好", "三"}},
      {"a window sharing no character", {"今天", "很好"}, {"今天很好", "abc"}, {"今天很好", std::nullopt}},
      {"letters match lower-cased", {"Hello ", "World "}, {"hello", "WORLD"}, {"Hello", "World"}},
      {"a substituted character still maps", {"嗯", "好"}, {"啊", "好"}, {"嗯", "好"}},
      {"a word without characters follows the first mapped word", {"，", "好"}, {"啊", "好"}, {std::nullopt, "，好"}},
      {"no words at all", {}, {"你好", "世界"}, {std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(a::align_words_to_windows(c.words, c.windows, c.windows.size()), c.texts) << c.name;
  }
}

// Word times are milliseconds counted from the first window's start, while windows are samples. A
// word goes to the next window once its time reaches the middle of the gap between the two.
TEST(JointDecoding, SplitWordsByWindow) {
  namespace m = orvix::asr_onnx::models;
  struct Case {
    std::string name;
    std::vector<m::TimedWord> words;
    Ranges windows;
    std::vector<std::string> texts;
  };
  // In the third case the gap's middle is sample 28000, which is 12000 samples or 750 ms after the
  // first window's start, so the word at 800 ms moves on. In the last case 5000 ms is past both
  // middles, 1250 and 3250 ms, so one word skips a window and leaves it an empty text.
  const std::vector<Case> cases = {
      {"cut at the 2.5 s midpoint", {{100, "hello"}, {2900, "world"}}, {{0, 32000}, {48000, 80000}},
       {"hello", "world"}},
      {"at the midpoint goes on", {{2499, "a"}, {2500, "b"}}, {{0, 32000}, {48000, 80000}}, {"a", "b"}},
      {"times count from the first window", {{100, "a"}, {800, "b"}}, {{16000, 24000}, {32000, 40000}},
       {"a", "b"}},
      {"words never move back", {{3000, "late"}, {10, "early"}}, {{0, 32000}, {48000, 80000}}, {"", "late early"}},
      {"one window takes all", {{0, "one"}, {9000, "two"}}, {{0, 16000}}, {"one two"}},
      {"an empty middle window", {{0, "a"}, {5000, "b"}}, {{0, 16000}, {24000, 32000}, {72000, 96000}},
       {"a", "", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(a::split_words_by_window(c.words, c.windows), c.texts) << c.name;
}

// A blank is added only when neither character at the joint is CJK, with full-width letters and
// CJK punctuation counted as CJK. The characters must be decoded from UTF-8: the joint in "café
// ñu" lies between two multi-byte letters that still need a blank.
TEST(SegmentJoin, BlanksOnlyBetweenWordsOutsideCjk) {
  struct Case {
    std::vector<std::string> pieces;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{"你好", "世界"}, "你好世界"},
      {{"hello", "world"}, "hello world"},
      {{"很好", "OK"}, "很好OK"},
      {{"Done.", "Next"}, "Done. Next"},
      {{"OK", "你好"}, "OK你好"},
      {{"3", "4"}, "3 4"},
      {{"end,", "，好"}, "end,，好"},
      {{"café", "ñu"}, "café ñu"},
      {{"Ｆｕｌｌ", "x"}, "Ｆｕｌｌx"},
  };
  for (const auto& c : cases) {
    // Starts empty, so the first piece also checks that no blank is put in front of the text.
    std::string text;
    for (const auto& piece : c.pieces) orvix::util::append_spaced(text, piece);
    EXPECT_EQ(text, c.text) << c.text;
  }
}

}  // namespace asr_decisions_test
