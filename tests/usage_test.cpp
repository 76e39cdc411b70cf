/*
 * Checks how language-model token use is estimated, stored and priced. Counts come from a reply's
 * own usage figures or, failing that, from an estimate over the text; they are added to totals in
 * a JSON file in the data directory and, while an asset is current, to that asset's pair as well.
 * The current asset is set with enter_asset() and must be put back with restore_asset(), or later
 * counts land on the wrong asset. Reports are read from the same file, so each test works in its
 * own temporary directory. Further tests record from several threads and from two processes to
 * show that no update is lost.
 */
#include "usage.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "job_opts.hpp"
#include "support.hpp"
#include "util.hpp"

namespace orvix {
namespace usage_test {

using nlohmann::json;
using testing::TempDir;

std::string usage_file(const TempDir& dir) { return dir.file("usage-tokens.json"); }

// Lists everything in the directory except the usage file, so a temporary or lock file left by a
// write makes the test fail.
std::vector<std::string> leftovers(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    if (entry.path().filename() != "usage-tokens.json") names.push_back(entry.path().filename().string());
  return names;
}

TEST(TokenEstimate, CountsIdeographsWholeAndTheRestByFours) {
  struct Case {
    std::string text;
    std::uint64_t tokens;
  };
  // Whitespace is not counted, each Chinese, Japanese or Korean character is one token, and the
  // remaining characters are pooled and divided by four, rounding up. "abc, 你好 world" gives 2 for
  // the ideographs plus 9 other characters, which round up to 3, so 5 in all.
  for (const Case& c : std::vector<Case>{{"", 0},
                                         {"abc", 1},
                                         {"hello world", 3},
                                         {"你好", 2},
                                         {"abcd efgh", 2},
                                         {"abcd     efgh", 2},
                                         {"    abcd", 1},
                                         {"abc, 你好 world", 5},
                                         {"ひらがなカタカナ한국", 10},
                                         {"abc\xff", 1}}) {
    EXPECT_EQ(usage::estimate_tokens(c.text), c.tokens) << c.text;
  }
}

// Each case is answered both by the report itself and by "usage.tokens" of a
// stdio engine on the same data directory.
TEST(TokenUsage, ReportsTotalsAndTheirCostAtCloudPrices) {
  struct Case {
    std::optional<std::string> file;
    std::string report;
  };
  // Cost is rounded to two decimals: 100000 in and 30000 out cost 0.25 + 0.30 = 0.55, while 1234
  // in comes to about 0.003 and shows as 0. A missing or unreadable file, a non-object, and
  // negative or fractional counts all read as zero.
  for (const Case& c : std::vector<Case>{
           {std::nullopt, R"({"costUsd":0,"in":0,"out":0,"priceInPerM":2.5,"priceOutPerM":10})"},
           {R"({"in":1000000,"out":1000000})", R"({"costUsd":12.5,"in":1000000,"out":1000000,"priceInPerM":2.5,"priceOutPerM":10})"},
           {R"({"in":1234,"out":0})", R"({"costUsd":0,"in":1234,"out":0,"priceInPerM":2.5,"priceOutPerM":10})"},
           {R"({"in":100000,"out":30000})", R"({"costUsd":0.55,"in":100000,"out":30000,"priceInPerM":2.5,"priceOutPerM":10})"},
           {"[1,2]", R"({"costUsd":0,"in":0,"out":0,"priceInPerM":2.5,"priceOutPerM":10})"},
           {"not json", R"({"costUsd":0,"in":0,"out":0,"priceInPerM":2.5,"priceOutPerM":10})"},
           {R"({"in":-3,"out":2.5})", R"({"costUsd":0,"in":0,"out":0,"priceInPerM":2.5,"priceOutPerM":10})"},
       }) {
    TempDir dir;
    if (c.file) testing::write_text(usage_file(dir), *c.file);
    const std::string label = c.file.value_or("no file");
    // The serialised text is compared, so the form of the numbers matters too: a whole amount has
    // to appear as 10 or 0, not 10.0 or 0.0.
    EXPECT_EQ(usage::usage_report(dir.path()).dump(), c.report) << label;
    auto lines = testing::stdio_reply_lines(dir.path(), {json{{"method", "usage.tokens"}}});
    ASSERT_EQ(lines.size(), 1u);
    auto reply = json::parse(lines[0]);
    ASSERT_TRUE(reply.contains("result")) << lines[0];
    EXPECT_EQ(reply["result"].dump(), c.report) << label;
    // Reading never writes: a missing file stays missing, a damaged one as it was.
    if (c.file)
      EXPECT_EQ(testing::read_text(usage_file(dir)), *c.file) << label;
    else
      EXPECT_FALSE(std::filesystem::exists(usage_file(dir)));
  }
}

TEST(TokenUsage, RecordingWritesTotalsAndTheCurrentAssetsCounts) {
  TempDir dir;
  // Recording nothing does not even create the file.
  usage::record_token_usage(dir.path(), 0, 0);
  EXPECT_FALSE(std::filesystem::exists(usage_file(dir)));

  usage::record_token_usage(dir.path(), 5, 0);
  // With no asset current, only the totals are written and no "byAsset" key appears.
  EXPECT_EQ(testing::read_text(usage_file(dir)), R"({"in":5,"out":0})");

  auto previous = job_opts::enter_asset("a1");
  usage::record_token_usage(dir.path(), 120, 30);
  usage::record_token_usage(dir.path(), 0, 0);
  job_opts::restore_asset(previous);
  usage::record_token_usage(dir.path(), 10, 0);
  // Totals are 5 + 120 + 10 = 135 in and 30 out. The last 10 came after the asset was restored, so
  // they count in the total but not for a1.
  EXPECT_EQ(testing::read_text(usage_file(dir)), R"({"byAsset":{"a1":[120,30]},"in":135,"out":30})");
  EXPECT_EQ(usage::read_usage_by_asset(dir.path()), (std::map<std::string, usage::TokenCounts>{{"a1", {120, 30}}}));
  EXPECT_TRUE(leftovers(dir).empty());
}

TEST(TokenUsage, ReadingRulesKeepWhatTheyDoNotOwn) {
  TempDir dir;
  // Every entry but "d" is malformed or incomplete. They are read leniently, a bare number or
  // string as {0,0} and [4] as {4,0}, without being rewritten on disk.
  testing::write_text(usage_file(dir),
                      R"({"in":-3,"out":7,"note":"kept","byAsset":{"b":7,"c":[4],"d":[1,2],"e":"x"}})");
  EXPECT_EQ(usage::read_usage_by_asset(dir.path()),
            (std::map<std::string, usage::TokenCounts>{{"b", {0, 0}}, {"c", {4, 0}}, {"d", {1, 2}}, {"e", {0, 0}}}));
  auto previous = job_opts::enter_asset("b");
  usage::record_token_usage(dir.path(), 3, 4);
  job_opts::restore_asset(previous);
  // The negative total counts as 0, giving 0 + 3 = 3, and out becomes 7 + 4 = 11. Only the entry
  // of the current asset "b" is replaced by a proper pair; "note" and the odd values of the other
  // assets are written back unchanged.
  EXPECT_EQ(json::parse(testing::read_text(usage_file(dir))),
            json::parse(R"({"in":3,"out":11,"note":"kept","byAsset":{"b":[3,4],"c":[4],"d":[1,2],"e":"x"}})"));

  // A "byAsset" that is not an object cannot hold the new entry, so it is replaced, while the
  // totals beside it are kept.
  testing::write_text(usage_file(dir), R"({"byAsset":[1],"in":1,"out":1})");
  previous = job_opts::enter_asset("z");
  usage::record_token_usage(dir.path(), 1, 0);
  job_opts::restore_asset(previous);
  EXPECT_EQ(testing::read_text(usage_file(dir)), R"({"byAsset":{"z":[1,0]},"in":2,"out":1})");
}

TEST(TokenUsage, ConcurrentRecordingsAreAllCounted) {
  TempDir dir;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop goes on changing it. The directory
    // may be captured by reference, since all threads are joined before it goes away.
    threads.emplace_back([&, t] {
      // Threads with different assets run at once, so the current asset has to be separate for
      // each thread, or counts would land on the wrong one. Four threads share each asset: 4 × 100
      // × (1, 2) gives [400, 800].
      auto previous = job_opts::enter_asset("asset" + std::to_string(t % 2));
      for (int i = 0; i < 100; ++i) usage::record_token_usage(dir.path(), 1, 2);
      job_opts::restore_asset(previous);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(json::parse(testing::read_text(usage_file(dir))),
            json::parse(R"({"byAsset":{"asset0":[400,800],"asset1":[400,800]},"in":800,"out":1600})"));
  EXPECT_TRUE(leftovers(dir).empty());
}

TEST(TokenUsage, TwoProcessesRecordingAtOnceLoseNoCountAndLeaveAFileThatParses) {
  TempDir dir;
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit so that it neither returns into the test runner nor runs the
    // parent's exit handlers.
    if (pid == 0) {
      for (int i = 0; i < 300; ++i) usage::record_token_usage(dir.path(), 1, 1);
      ::_exit(0);
    }
    children.push_back(pid);
  }
  std::size_t reads = 0;
  for (int live = 2; live > 0;) {
    // Reads while the children are writing. The file may not exist yet, but once it does, each
    // read must find a whole JSON object; text cut short would parse to a discarded value and fail
    // the check.
    if (auto text = util::read_file(usage_file(dir))) {
      ++reads;
      EXPECT_TRUE(json::parse(*text, nullptr, false).is_object()) << *text;
    }
    live = 0;
    // waitpid gives 0 only for a child still running. One that was already reaped gives -1 on
    // later rounds and counts as finished, so the loop ends when both are done.
    for (pid_t pid : children) live += ::waitpid(pid, nullptr, WNOHANG) == 0 ? 1 : 0;
  }
  auto final_usage = json::parse(testing::read_text(usage_file(dir)));
  EXPECT_EQ(final_usage["in"].get<int>(), 600);
  EXPECT_TRUE(leftovers(dir).empty());
}

TEST(TokenUsage, ReplyCountsOrEstimates) {
  // A valid prompt count is required for the reply's figures to be used at all; a missing or
  // negative completion count just becomes 0.
  EXPECT_EQ(usage::reply_token_counts(json::parse(R"({"usage":{"prompt_tokens":12,"completion_tokens":3}})")),
            (usage::TokenCounts{12, 3}));
  EXPECT_EQ(usage::reply_token_counts(json::parse(R"({"usage":{"prompt_tokens":12}})")), (usage::TokenCounts{12, 0}));
  EXPECT_EQ(usage::reply_token_counts(json::parse(R"({"usage":{"prompt_tokens":12,"completion_tokens":-1}})")),
            (usage::TokenCounts{12, 0}));
  for (const char* none : {R"({"usage":{"prompt_tokens":-1}})", R"({"usage":{"prompt_tokens":1.5}})", R"({})", "[]"})
    EXPECT_EQ(usage::reply_token_counts(json::parse(none)), std::nullopt) << none;

  TempDir dir;
  json request = json::parse(R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":5})");
  usage::note_reply_usage(dir.path(), json::parse(R"({"usage":{"prompt_tokens":7,"completion_tokens":2}})"), request);
  // No counts: the compact "messages" text (32 characters) and the reply's content.
  usage::note_reply_usage(dir.path(), json::parse(R"({"choices":[{"message":{"content":"你好 there"}}]})"), request);
  // In is 7 from the first reply plus 32 / 4 = 8 estimated. Out is 2 plus an estimate of 4: two
  // ideographs, and "there" rounded up to 2.
  EXPECT_EQ(testing::read_text(usage_file(dir)), R"({"in":15,"out":6})");
}

}  // namespace usage_test
}  // namespace orvix
