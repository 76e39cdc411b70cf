// How moments are cut from transcript lines, keyframes and the timeline's length.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "moments.hpp"

namespace orvix {
namespace moments_build_test {

using moments::Kind;

// Speaker A is the default, so neighbouring lines may join unless a case names another speaker or
// passes nullopt for an unlabelled line.
moments::TranscriptLine line(std::int64_t start, std::int64_t end, std::optional<std::string> speaker = "A") {
  return {start, end, "words", std::move(speaker)};
}

moments::Keyframe frame(std::int64_t time, std::optional<std::vector<float>> vector = std::nullopt) {
  return {time, "kf-" + std::to_string(time) + ".jpg", std::move(vector)};
}

// The two beach vectors point almost the same way, with a cosine of about 0.999, while beach and
// office are at right angles with a cosine of 0, so the cases stay clear of the similarity limit.
const std::vector<float> kBeach = {1, 0, 0};
const std::vector<float> kBeachAgain = {0.95F, 0.05F, 0};
const std::vector<float> kOffice = {0, 1, 0};

// Holds just kind and times, so the table compares cuts alone; the line indexes have their own
// test below.
struct Span {
  Kind kind;
  std::int64_t start, end;
  bool operator==(const Span&) const = default;
};

std::vector<Span> spans(const std::vector<moments::Moment>& list) {
  std::vector<Span> out;
  for (const auto& m : list) out.push_back({m.kind, m.start_ms, m.end_ms});
  return out;
}

// GoogleTest finds this operator by argument-dependent lookup and prints readable spans when a
// comparison fails.
std::ostream& operator<<(std::ostream& os, const Span& s) {
  return os << (s.kind == Kind::speech ? "speech " : "visual ") << s.start << "-" << s.end;
}

TEST(MomentsBuild, CasesOfRunsCutsAndQuietStretches) {
  constexpr auto S = Kind::speech;
  constexpr auto V = Kind::visual;
  // Quiet stretches are cut at the midpoint itself: frames at 10000, 12000 and 14000 give 11000
  // and 13000.
  struct Case {
    const char* name;
    std::vector<moments::TranscriptLine> lines;
    std::vector<moments::Keyframe> keyframes;
    std::int64_t duration;
    std::vector<Span> expected;
  };
  const std::vector<Case> cases = {
      {"4999 ms of nothing", {}, {}, 4999, {}},
      {"5000 ms of nothing", {}, {}, 5000, {{V, 0, 5000}}},
      {"1000 ms apart join", {line(0, 2000), line(3000, 4000)}, {}, 4000, {{S, 0, 4000}}},
      {"1001 ms apart do not", {line(0, 2000), line(3001, 4000)}, {}, 4000, {{S, 0, 2000}, {S, 3001, 4000}}},
      {"a run reaching 30001 ms is cut",
       {line(0, 10000), line(10500, 20000), line(20500, 30001)},
       {},
       30001,
       {{S, 0, 20000}, {S, 20500, 30001}}},
      {"exactly 30000 ms stays one run", {line(0, 10000), line(10500, 30000)}, {}, 30000, {{S, 0, 30000}}},
      {"unlabelled lines join each other",
       {line(0, 1000, std::nullopt), line(1500, 2500, std::nullopt)},
       {},
       2500,
       {{S, 0, 2500}}},
      {"a labelled line never joins an unlabelled run",
       {line(0, 1000, std::nullopt), line(1500, 2500, "A")},
       {},
       2500,
       {{S, 0, 1000}, {S, 1500, 2500}}},
      {"another speaker starts a run", {line(0, 1000, "A"), line(1500, 2500, "B")}, {}, 2500, {{S, 0, 1000}, {S, 1500, 2500}}},
      {"a picture change cuts a run of 8000 ms",
       {line(0, 4000), line(4500, 8000)},
       {frame(1000, kBeach), frame(6000, kOffice)},
       8000,
       {{S, 0, 4000}, {S, 4500, 8000}}},
      {"a run of 7999 ms is never cut",
       {line(0, 4000), line(4500, 7999)},
       {frame(1000, kBeach), frame(6000, kOffice)},
       7999,
       {{S, 0, 7999}}},
      {"similar pictures do not cut",
       {line(0, 4000), line(4500, 8000)},
       {frame(1000, kBeach), frame(6000, kBeachAgain)},
       8000,
       {{S, 0, 8000}}},
      {"keyframes without vectors never cut speech",
       {line(0, 4000), line(4500, 8000)},
       {frame(1000), frame(6000)},
       8000,
       {{S, 0, 4000 + 4000}}},
      {"a cut leaving under 1000 ms of run is not taken",
       {line(0, 7000), line(7500, 8000)},
       {frame(6000, kBeach), frame(7000, kOffice)},
       8000,
       {{S, 0, 8000}}},
      {"a quiet stretch is cut at every keyframe midpoint without vectors",
       {},
       {frame(10000), frame(12000), frame(14000)},
       20000,
       {{V, 0, 11000}, {V, 11000, 13000}, {V, 13000, 20000}}},
      {"a quiet stretch with one keyframe stays whole", {}, {frame(3000)}, 9000, {{V, 0, 9000}}},
      {"similar pictures keep a quiet stretch whole",
       {},
       {frame(1000, kBeach), frame(4000, kBeachAgain)},
       9000,
       {{V, 0, 9000}}},
      {"vectors of different lengths give no cut",
       {},
       {frame(1000, kBeach), frame(4000, std::vector<float>{0, 1})},
       9000,
       {{V, 0, 9000}}},
      {"speech and the quiet around it, in start order",
       {line(6000, 9000)},
       {},
       20000,
       {{V, 0, 6000}, {S, 6000, 9000}, {V, 9000, 20000}}},
      {"gaps under 5000 ms are no stretch", {line(4999, 9000)}, {}, 13999, {{S, 4999, 9000}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(spans(moments::build(c.lines, c.keyframes, c.duration)), c.expected) << c.name;
  }
}

TEST(MomentsBuild, ASpeechMomentKeepsItsLines) {
  auto built = moments::build({line(0, 4000), line(4500, 8000), line(9500, 10000, "B")},
                              {frame(1000, kBeach), frame(6000, kOffice)}, 10000);
  // The first two lines would form one run of 8000 ms and are parted by the picture change; the
  // third has another speaker. The gap of 1500 ms before it is too short for a visual moment,
  // hence three moments, whose lines are indexes into the input.
  ASSERT_EQ(built.size(), 3u);
  EXPECT_EQ(built[0].lines, std::vector<std::size_t>{0});
  EXPECT_EQ(built[1].lines, std::vector<std::size_t>{1});
  EXPECT_EQ(built[2].lines, std::vector<std::size_t>{2});
}

TEST(MomentsBuild, TimesAtTheEndsOfTheRangeDoNotOverflow) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // Gaps, run lengths and midpoints saturate instead of wrapping.
  auto built = moments::build({line(kMin, kMin + 10), line(kMax - 10, kMax)},
                              {frame(kMin + 5, kBeach), frame(kMax - 5, kOffice)}, kMax);
  // Wrapped, the gap from kMin + 10 to kMax - 10 would come out as -21, look shorter than 1000 ms
  // and join the two lines. The quiet stretch begins at 0, not at kMin + 10, because the timeline
  // starts there.
  const std::vector<Span> expected = {
      {Kind::speech, kMin, kMin + 10}, {Kind::visual, 0, kMax - 10}, {Kind::speech, kMax - 10, kMax}};
  EXPECT_EQ(spans(built), expected);
  // Adding these two times before halving would exceed kMax, although their midpoint is only kMax
  // - 3. The last moment must still end at the duration.
  auto quiet = moments::build({}, {frame(kMax - 4), frame(kMax - 2)}, kMax);
  ASSERT_FALSE(quiet.empty());
  EXPECT_EQ(quiet.back().end_ms, kMax);
}

}  // namespace moments_build_test
}  // namespace orvix
