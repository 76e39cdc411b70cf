// The job options and current asset of a thread, and the partial-transcript
// event that reads them.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "job_opts.hpp"
#include "runtime/notify.hpp"
#include "support.hpp"

namespace orvix::job_opts {
namespace job_opts_test {

using json = nlohmann::json;

// Checks that job options and the current asset belong to one thread, are cleared by the guard on
// normal and throwing exits, and decide whether a partial transcript is published. This fixture
// turns stderr events off, records the asrPartial payloads and unsets the asset afterwards, so
// that it does not carry over to the next test on the same thread.
class Partials : public ::testing::Test {
 protected:
  Partials() { runtime::notify::stderr_events.store(false); }
  ~Partials() override { set_current_asset(std::nullopt); }
  std::vector<json> events() { return recorder_.payloads(); }

 private:
  testing::EventRecorder recorder_{"asrPartial"};
};

// A job's body as the workers run it: install, guard, work.
void run_job(const std::string& asset_id, const JobOpts& opts, bool fail) {
  set(opts);
  set_current_asset(asset_id);
  Guard guard;
  EXPECT_EQ(current(), opts);
  EXPECT_EQ(current_asset_key(), asset_id);
  if (fail) throw std::runtime_error("stage failed");
}

TEST(ThreadJob, GuardClearsOptionsAndAssetOnEveryExit) {
  JobOpts opts{"zh", "en", false};
  run_job("a1", opts, false);
  EXPECT_EQ(current(), JobOpts{});
  EXPECT_EQ(current_asset_key(), std::nullopt);
  // The throw leaves run_job after the guard exists, so stack unwinding has to do the clearing
  // that the checks below look for.
  EXPECT_THROW(run_job("a2", opts, true), std::runtime_error);
  EXPECT_EQ(current(), JobOpts{});
  EXPECT_EQ(current_asset_key(), std::nullopt);
}

TEST(ThreadJob, OptionsStayOnTheirThread) {
  set(JobOpts{"fr", std::nullopt, true});
  set_current_asset("mine");
  // The async policy forces a new thread; a deferred task would run inside get() on this thread
  // and see "fr" and "mine".
  auto seen = std::async(std::launch::async, [] { return std::pair(current(), current_asset_key()); }).get();
  EXPECT_EQ(seen.first, JobOpts{});
  EXPECT_EQ(seen.second, std::nullopt);
  EXPECT_EQ(current().language, "fr");
  clear();
  set_current_asset(std::nullopt);
}

TEST(ThreadJob, EnterAndRestoreNest) {
  set_current_asset("outer");
  auto previous = enter_asset("inner");
  EXPECT_EQ(previous, "outer");
  EXPECT_EQ(current_asset_key(), "inner");
  auto none = std::async(std::launch::async, [] {
    auto before = enter_asset("x");
    restore_asset(before);
    return std::pair(before, current_asset_key());
  }).get();
  EXPECT_EQ(none.first, std::nullopt);
  EXPECT_EQ(none.second, std::nullopt);
  // enter_asset hands back the key it replaced, and passing that to restore_asset undoes one level
  // of nesting.
  restore_asset(previous);
  EXPECT_EQ(current_asset_key(), "outer");
  set_current_asset(std::nullopt);
}

TEST_F(Partials, PublishedTrimmedForTheCurrentAssetOnly) {
  emit_asr_partial(0, 500, "no asset on this thread");
  set_current_asset("a1");
  emit_asr_partial(0, 500, "   ");
  // The ideographic space U+3000 counts as blank too, so this text trims to nothing and is not
  // published.
  emit_asr_partial(0, 500, "\u3000\n");
  emit_asr_partial(1200, 2500, "  hello there \n");
  auto seen = events();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].dump(), R"({"assetId":"a1","endMs":2500,"startMs":1200,"text":"hello there"})");
}

}  // namespace job_opts_test
}  // namespace orvix::job_opts
