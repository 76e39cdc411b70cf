// Events: the standard-error line of stdio mode and delivery to subscribers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "runtime/notify.hpp"
#include "support.hpp"

namespace orvix::runtime::notify {
namespace notify_test {

using json = nlohmann::json;

// A sink that records what it gets and accepts while `accept` says so.
struct Recorder {
  std::vector<std::string> texts;
  bool accept = true;
  Sink sink() {
    return [this](std::string text) {
      texts.push_back(std::move(text));
      return accept;
    };
  }
};

// The ids of a fresh process, checked in a child that runs this test alone
// (the other tests of this binary subscribe too). The child reports what it saw.
void report_first_ids() {
  Recorder r;
  auto first = subscribe(std::nullopt, r.sink());
  unsubscribe(first);
  auto second = subscribe(std::nullopt, r.sink());
  unsubscribe(second);
  unsubscribe(12345);  // never issued: no change
  std::fprintf(stderr, "ids %llu %llu, %zu left\n", static_cast<unsigned long long>(first),
               static_cast<unsigned long long>(second), subscriber_ids().size());
  std::exit(0);
}

TEST(NotifyDeathTest, IdsStartAtZeroAndAreNeverReused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(report_first_ids(), ::testing::ExitedWithCode(0), ::testing::HasSubstr("ids 0 1, 0 left\n"));
}

TEST(Notify, StdioPublishWritesOneStderrLine) {
  std::string text;
  {
    testing::CaptureStderr capture;
    publish("libraryChanged", json{{"removed", 2}});
    text = capture.text();
  }
  EXPECT_EQ(text, "ORVIX_NOTIFY {\"event\":\"libraryChanged\",\"payload\":{\"removed\":2}}\n");
}

TEST(Notify, TopicsChooseWhatASubscriberReceives) {
  Recorder all, changed, none;
  auto a = subscribe(std::nullopt, all.sink());
  auto c = subscribe(std::vector<std::string>{"libraryChanged"}, changed.sink());
  auto n = subscribe(std::vector<std::string>{}, none.sink());
  {
    testing::CaptureStderr quiet;
    publish("libraryChanged", json::object());
    publish("taskProgress", json{{"b", 1}, {"a", "x"}});
    publish("LibraryChanged", nullptr);
  }
  EXPECT_EQ(changed.texts,
            std::vector<std::string>{R"({"jsonrpc":"2.0","method":"event","params":{"payload":{},"topic":"libraryChanged"}})"});
  ASSERT_EQ(all.texts.size(), 3u);
  EXPECT_EQ(all.texts[1], R"({"jsonrpc":"2.0","method":"event","params":{"payload":{"a":"x","b":1},"topic":"taskProgress"}})");
  EXPECT_TRUE(none.texts.empty());
  for (auto id : {a, c, n}) unsubscribe(id);
}

TEST(Notify, ASinkThatRefusesIsRemovedAndTheOthersKeepTheirOrder) {
  Recorder first, second, third;
  second.accept = false;
  auto a = subscribe(std::nullopt, first.sink());
  auto b = subscribe(std::nullopt, second.sink());
  auto c = subscribe(std::nullopt, third.sink());
  {
    testing::CaptureStderr quiet;
    publish("taskProgress", 1);
    publish("taskProgress", 2);
  }
  EXPECT_EQ(first.texts.size(), 2u);
  EXPECT_EQ(second.texts.size(), 1u);
  EXPECT_EQ(third.texts.size(), 2u);
  EXPECT_EQ(subscriber_ids(), (std::vector<std::uint64_t>{a, c}));

  // A sink that throws counts as gone too; delivery goes on.
  auto d = subscribe(std::nullopt, [](std::string) -> bool { throw std::runtime_error("boom"); });
  {
    testing::CaptureStderr quiet;
    publish("taskProgress", 3);
  }
  EXPECT_EQ(subscriber_ids(), (std::vector<std::uint64_t>{a, c}));
  EXPECT_EQ(third.texts.size(), 3u);
  (void)b;
  (void)d;
  unsubscribe(a);
  unsubscribe(c);
}

TEST(Notify, WithTheSwitchOffNothingReachesStandardError) {
  Recorder r;
  auto id = subscribe(std::nullopt, r.sink());
  stderr_events.store(false);
  std::string text;
  {
    testing::CaptureStderr capture;
    publish("proxyReady", json{{"assetId", "a\xff"}});
    text = capture.text();
  }
  stderr_events.store(true);
  EXPECT_EQ(text, "");
  ASSERT_EQ(r.texts.size(), 1u);
  // Text that is not UTF-8 is replaced, not dropped.
  EXPECT_EQ(r.texts[0], "{\"jsonrpc\":\"2.0\",\"method\":\"event\",\"params\":{\"payload\":{\"assetId\":\"a\xEF\xBF\xBD\"},"
                        "\"topic\":\"proxyReady\"}}");
  unsubscribe(id);
}

}  // namespace notify_test
}  // namespace orvix::runtime::notify
