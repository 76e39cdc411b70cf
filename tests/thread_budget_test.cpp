// Thread budgets of model work for a range of core counts, with the
// settings that override them, and the real counts under a one-core mask.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "process.hpp"
#include "support.hpp"
#include "thread_budget.hpp"

namespace orvix::thread_budget {
namespace thread_budget_test {

using testing::EnvGuard;

// In each row hi + lo = m, and the other columns follow from these: session is lo capped at 4,
// busy is lo, and idle is m capped at 8. For 24 cores that is 17 = 12 + 5, then 4, 5 and 8. Core
// counts 0 and 1 get the same shares as 4.
TEST(ThreadBudget, ShareTableByCoreCount) {
  EnvGuard lanes("ORVIX_LANES", std::nullopt);
  EnvGuard ocr("ORVIX_OCR_THREADS", std::nullopt);
  EnvGuard shots("ORVIX_TRANSNET_THREADS", std::nullopt);
  struct Row {
    unsigned n, m, hi, lo, session, busy, idle;
  } rows[] = {
      {4, 2, 1, 1, 1, 1, 2},  {8, 5, 3, 2, 2, 2, 5},   {12, 8, 6, 2, 2, 2, 8},
      {16, 11, 8, 3, 3, 3, 8}, {24, 17, 12, 5, 4, 5, 8}, {32, 23, 16, 7, 4, 7, 8},
      {0, 2, 1, 1, 1, 1, 2},  {1, 2, 1, 1, 1, 1, 2},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.n);
    auto s = split(r.n);
    EXPECT_EQ(s.m, r.m);
    EXPECT_EQ(s.hi, r.hi);
    EXPECT_EQ(s.lo, r.lo);
    // A request is held between 1 and hi: 1000 comes down to hi, and 0 comes up to 1.
    EXPECT_EQ(cap_threads_for(1000, r.n), r.hi);
    EXPECT_EQ(cap_threads_for(0, r.n), 1u);
    EXPECT_EQ(session_threads_for("ORVIX_OCR_THREADS", r.n), r.session);
    // The fallback of 4 plays no part while the lane rule applies: 32 cores give 7 when busy and 8
    // when idle.
    EXPECT_EQ(session_threads_or_for("ORVIX_TRANSNET_THREADS", 4, r.n, true), r.busy);
    EXPECT_EQ(session_threads_or_for("ORVIX_TRANSNET_THREADS", 4, r.n, false), r.idle);
  }
  EXPECT_EQ(cap_threads_for(8, 8), 3u);
  EXPECT_EQ(cap_threads_for(2, 8), 2u);
}

// A value that reads as a whole number wins over the lane rule. 0 is raised to 1, and there is no
// cap from the core count: 12 stays 12 on 16 cores, where m is 11. A word, a leading blank or a
// minus sign counts as unset.
TEST(ThreadBudget, SettingsComeFirstThenTheSwitch) {
  EnvGuard lanes("ORVIX_LANES", std::nullopt);
  struct Case {
    std::optional<std::string> value;
    std::optional<unsigned> threads;  // none: the lane rule
  } cases[] = {{"0", 1}, {"1", 1}, {"+6", 6}, {"12", 12}, {"six", std::nullopt}, {" 6", std::nullopt},
               {"-1", std::nullopt}, {std::nullopt, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    EnvGuard ocr("ORVIX_OCR_THREADS", c.value);
    EnvGuard diarize("ORVIX_DIARIZE_THREADS", c.value);
    EXPECT_EQ(session_threads_for("ORVIX_OCR_THREADS", 16), c.threads.value_or(3));
    EXPECT_EQ(session_threads_or_for("ORVIX_DIARIZE_THREADS", 4, 16, false), c.threads.value_or(8));
  }
  // With the lanes off, neither the core count nor the busy flag matters: the fallback 6 comes
  // back as 6, and a request for 12 is not cut to 8.
  EnvGuard off("ORVIX_LANES", "OFF");
  EXPECT_EQ(session_threads_for("ORVIX_OCR_THREADS", 16), 4u);
  EXPECT_EQ(session_threads_or_for("ORVIX_DIARIZE_THREADS", 6, 16, true), 6u);
  EXPECT_EQ(cap_threads_for(12, 16), 12u);
  EXPECT_EQ(session_threads("ORVIX_OCR_THREADS"), 4u);
  // The per-model setting still counts while the lanes are off.
  EnvGuard zero("ORVIX_OCR_THREADS", "0");
  EXPECT_EQ(session_threads("ORVIX_OCR_THREADS"), 1u);
}

TEST(ThreadBudget, IngestBusyCountDecidesTheGrowingShare) {
  EnvGuard lanes("ORVIX_LANES", std::nullopt);
  EnvGuard shots("ORVIX_TRANSNET_THREADS", std::nullopt);
  auto s = split(hardware_threads());
  EXPECT_EQ(session_threads_or("ORVIX_TRANSNET_THREADS", 4), std::min(s.m, 8U));
  // The count is shared by the whole process, so it is put back below. EXPECT does not leave the
  // test on failure, so the decrement is still reached.
  INGEST_BUSY.fetch_add(1);
  EXPECT_EQ(session_threads_or("ORVIX_TRANSNET_THREADS", 4), s.lo);
  INGEST_BUSY.fetch_sub(1);
}

// Run again by the next test under `taskset -c 0`.
TEST(ThreadBudget, OneCoreChild) {
  if (std::getenv("ORVIX_LANES_ONE_CORE_CHILD") == nullptr) GTEST_SKIP() << "runs as a child of OneCoreMask";
  EXPECT_EQ(hardware_threads(), 1u);
  EXPECT_EQ(cap_threads(8), 1u);
  EXPECT_EQ(session_threads("ORVIX_OCR_THREADS"), 1u);
  EXPECT_EQ(session_threads_or("ORVIX_TRANSNET_THREADS", 4), 2u);  // ingest idle: min(m, 8)
  INGEST_BUSY.fetch_add(1);
  EXPECT_EQ(session_threads_or("ORVIX_TRANSNET_THREADS", 4), 1u);
  INGEST_BUSY.fetch_sub(1);
}

TEST(ThreadBudget, OneCoreMask) {
  if (std::getenv("ORVIX_LANES_ONE_CORE_CHILD") != nullptr) GTEST_SKIP();
  process::Command command("taskset");
  // The link is resolved here because, once taskset runs, /proc/self/exe would name taskset
  // itself.
  command.args = {"-c", "0", std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=ThreadBudget.OneCoreChild"};
  command.set_env("ORVIX_LANES_ONE_CORE_CHILD", "1");
  // Settings inherited from the caller would replace the numbers the child expects.
  for (const char* name : {"ORVIX_LANES", "ORVIX_OCR_THREADS", "ORVIX_TRANSNET_THREADS"}) command.unset_env(name);
  auto out = process::run(command, {}, std::chrono::seconds(60));
  EXPECT_EQ(out.exit_code, 0) << out.out << out.err;
  // A skipped test also ends with exit code 0, so the output must show that one test really
  // passed.
  EXPECT_NE(out.out.find("[  PASSED  ] 1 test"), std::string::npos) << out.out;
}

}  // namespace thread_budget_test
}  // namespace orvix::thread_budget
