// Chinese number normalisation over whole texts and its two parsers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "itn_zh.hpp"

namespace itn = orvix::itn_zh;

namespace itn_zh_test {

TEST(ChineseNumbers, NormalizeNumbers) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      // Integers with units.
      {"二十五", "25"}, {"一百零三", "103"}, {"两千零五", "2005"}, {"一千零一十", "1010"},
      {"三万五千", "35000"}, {"一亿三千万", "130000000"}, {"十五", "15"},
      // A trailing 万 or 亿 is kept.
      {"五万", "5万"}, {"三千万", "3000万"}, {"三点五万", "3.5万"}, {"十万", "10万"}, {"两万亿", "2万亿"},
      // Digit strings and decimals.
      {"一九九八年", "1998年"}, {"二〇二四", "2024"}, {"三点五", "3.5"}, {"一点", "一点"}, {"零点五", "0.5"},
      // Percentages.
      {"百分之五十", "50%"}, {"百分之三点五", "3.5%"}, {"百分之几", "百分之几"}, {"百分之百", "百分之百"},
      // Words rather than numbers.
      {"第一", "第一"}, {"第二十", "第二十"}, {"一个", "一个"}, {"五月三号", "5月3号"}, {"十号", "10号"},
      {"八日", "8日"}, {"三五天", "三五天"}, {"一两个", "一两个"}, {"三三", "三三"}, {"一九", "19"}, {"二〇", "20"},
      {"一百十", "一百十"}, {"千五", "千五"}, {"万一", "万一"},
      // A lone digit right after 亿, 万, 千 or 百 is in the next lower unit; after 零 it is units.
      {"一亿五", "150000000"}, {"三亿零五", "300000005"}, {"两亿三千万五", "230005000"},
      {"一万五", "15000"}, {"三千五", "3500"}, {"两百五", "250"}, {"一万零五", "10005"}, {"三千零五", "3005"},
      {"一千五百三", "1530"}, {"一万五千", "15000"},
      // Text around the runs and several runs.
      {"我有二十五个苹果和三点五斤梨。", "我有25个苹果和3.5斤梨。"}, {"涨了百分之五十，到二〇二四年", "涨了50%，到2024年"},
      {"hello 世界", "hello 世界"}, {"", ""},
      // Points at the end of a run stay text.
      {"二十五点", "25点"},
      // Values past 64 bits stay as written.
      {"九千九百九十九万九千九百九十九亿九千九百九十九万亿", "九千九百九十九万九千九百九十九亿九千九百九十九万亿"},
  };
  for (const auto& c : cases) EXPECT_EQ(itn::normalize_numbers(c.in), c.out) << c.in;
}

TEST(ChineseNumbers, ConvertAndParse) {
  struct Case {
    std::u32string in;
    std::optional<std::string> converted;
    std::optional<std::string> parsed;
  };
  const std::vector<Case> cases = {
      {U"十", "10", "10"},
      {U"零五", "05", "05"},
      {U"", "", ""},
      {U"三点五", "3.5", std::nullopt},
      {U"点五", std::nullopt, std::nullopt},
      {U"三点", std::nullopt, std::nullopt},
      {U"三点十", std::nullopt, std::nullopt},
      {U"五万", "5万", "50000"},
      {U"一亿三千万", "130000000", "130000000"},
      {U"百", std::nullopt, std::nullopt},
      {U"万", "万", std::nullopt},
      {U"三十十", std::nullopt, std::nullopt},
      {U"九百京", std::nullopt, std::nullopt},
      {U"十亿亿亿", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(itn::convert_number(c.in), c.converted) << c.in.size();
    EXPECT_EQ(itn::parse_integer(c.in), c.parsed) << c.in.size();
  }
}

}  // namespace itn_zh_test
