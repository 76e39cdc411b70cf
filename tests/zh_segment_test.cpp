// Chinese word segmentation and the search text built from it, against cuts
// recorded once from the reference segmenter (tests/data/zh_segment).
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "db/search_text.hpp"
#include "support.hpp"
#include "util/zh_segment.hpp"

namespace orvix {
namespace zh_segment_test {

struct GoldenLine {
  std::string text;
  std::vector<std::string> cut, search;
  std::string search_text;
};

const std::vector<GoldenLine>& golden() {
  static const std::vector<GoldenLine> lines = [] {
    std::vector<GoldenLine> out;
    std::ifstream in(std::string(ORVIX_SOURCE_DIR) + "/tests/data/zh_segment/golden.jsonl");
    std::string line;
    while (std::getline(in, line)) {
      auto j = nlohmann::json::parse(line);
      out.push_back({j.at("text"), j.at("cut"), j.at("search"), j.at("searchText")});
    }
    return out;
  }();
  return lines;
}

std::string show(const std::vector<std::string>& tokens) {
  std::string out;
  for (const auto& t : tokens) out += "[" + t + "]";
  return out;
}

TEST(ZhSegment, EveryGoldenLineCutsAsRecorded) {
  ASSERT_GE(golden().size(), 300u);
  int mismatches = 0;
  for (const auto& g : golden()) {
    auto cut = util::zh_segment::cut(g.text);
    auto search = util::zh_segment::cut_for_search(g.text);
    auto search_text = db::fts_search_text(g.text);
    if (cut != g.cut || search != g.search || search_text != g.search_text) ++mismatches;
    EXPECT_EQ(show(cut), show(g.cut)) << g.text;
    EXPECT_EQ(show(search), show(g.search)) << g.text;
    EXPECT_EQ(search_text, g.search_text) << g.text;
    if (mismatches > 5) break;  // enough to see the pattern
  }
}

TEST(ZhSegment, SearchTextCases) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"hello world", "hello world"},
      {"  hello world \t", "hello world"},
      {" \u3000 ", ""},
      {"", ""},
      {"你好世界", "你好世界 你好 世界"},
      // A Latin line with one Chinese word keeps the line and adds the word
      // and the shorter dictionary words inside it.
      {"we met at 中国科学院 today", "we met at 中国科学院 today 中国 科学 学院 科学院 中国科学院"},
      {"a latin line of some length, then 你好世界", "a latin line of some length, then 你好世界 你好 世界"},
      // Kana is not CJK by the engine's ranges: the line stays as it is.
      {"こんにちは", "こんにちは"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(db::fts_search_text(text), expected) << text;

  EXPECT_EQ(db::keep_cjk_tokens({" 你好 ", "", "  ", "abc", "a中", "，", "…"}),
            (std::vector<std::string>{"你好", "a中", "，"}));
}

TEST(ZhSegment, InvalidUtf8IsReadAsReplacementCharacters) {
  const std::string broken = "你好\xff\xfe世界";
  auto cut = util::zh_segment::cut(broken);
  EXPECT_EQ(show(cut), "[你好][\xEF\xBF\xBD][\xEF\xBF\xBD][世界]");
}

TEST(ZhSegment, ThreadsSeeTheSameCuts) {
  // The threads start before anything has loaded the dictionary, so they
  // also race for the first load.
  std::vector<std::vector<std::string>> results(8);
  std::vector<std::thread> threads;
  for (auto& r : results) {
    threads.emplace_back([&r] {
      for (const auto& g : golden()) r.push_back(db::fts_search_text(g.text));
    });
  }
  for (auto& t : threads) t.join();
  std::vector<std::string> expected;
  for (const auto& g : golden()) expected.push_back(g.search_text);
  for (const auto& r : results) EXPECT_EQ(r, expected);
}

TEST(ZhSegment, TagsComeFromTheDictionary) {
  EXPECT_EQ(util::zh_segment::word_tag("北京"), "ns");
  EXPECT_EQ(util::zh_segment::word_tag("的"), "uj");
  EXPECT_EQ(util::zh_segment::word_tag("不是一个词"), std::nullopt);
  EXPECT_EQ(util::zh_segment::word_tag(""), std::nullopt);
  EXPECT_GT(util::zh_segment::dictionary_size(), 300000u);

  std::string shown;
  for (const auto& w : util::zh_segment::cut_tagged("我爱北京 iPhone 15.5")) shown += w.word + "/" + w.tag + " ";
  EXPECT_EQ(shown, "我/r 爱/v 北京/ns  /x iPhone/eng  /x 15.5/m ");
}

}  // namespace zh_segment_test
}  // namespace orvix
