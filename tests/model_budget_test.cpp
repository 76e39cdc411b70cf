// The model memory budget on a machine without an NVIDIA GPU: budgets by
// tier and setting, admission with eviction, bounded waits and admission over
// budget, the janitor, the eviction order and search protection.
#include "model_budget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <stop_token>
#include <thread>

#include "config.hpp"
#include "llama_support.hpp"
#include "model_library.hpp"
#include "runtime/worker.hpp"
#include "support.hpp"
#include "vector.hpp"

namespace orvix {
namespace model_budget_test {

using namespace std::chrono_literals;
namespace mb = model_budget;

class ModelBudget : public ::testing::Test {
 protected:
  void SetUp() override {
    config::reset_for_tests();
    for (auto name : {"ORVIX_TIER", "ORVIX_MODEL_BUDGET_MB", "ORVIX_VRAM_BUDGET_MB", "ORVIX_BUDGET_WAIT_S",
                      "ORVIX_BUDGET_WAIT_INTERACTIVE_S", "ORVIX_SEARCH_PROTECT_S", "ORVIX_LLM_IDLE_UNLOAD_S",
                      "ORVIX_ASR_IDLE_UNLOAD_S", "ORVIX_SEARCH_YIELD_MAX_S", "ORVIX_ORT_EP"}) {
      config::unset_setting_override(name);
    }
    mb::reset_for_tests();
    runtime::worker::RUNNING_TASKS.store(0);
  }
  void TearDown() override {
    mb::reset_for_tests();
    runtime::worker::RUNNING_TASKS.store(0);
    config::reset_for_tests();
  }
};

// Runs `body` on a thread that carries the pipeline-worker lane mark.
template <typename F>
auto on_lane(F body) {
  return std::async(std::launch::async, [body = std::move(body)]() mutable {
    runtime::worker::LANE_FLAG = runtime::worker::kLaneIngest;
    return body();
  });
}

// An evict action that counts its runs and checks that the resident lock is
// free while it runs (another thread can take it at that moment).
struct EvictProbe {
  std::atomic<int> runs{0};
  std::atomic<bool> lock_was_free{true};
  mb::EvictAction action() {
    return [this] {
      auto free_elsewhere = std::async(std::launch::async, [] {
        std::unique_lock lock(mb::RESIDENTS.mutex, std::try_to_lock);
        return lock.owns_lock();
      });
      if (!free_elsewhere.get()) lock_was_free = false;
      ++runs;
    };
  }
};

// The janitor thread may run a pass of its own at any time and then runs the
// evict action just after the test's pass found nothing left to do.
bool runs_reach(const std::atomic<int>& runs, int expected) {
  auto deadline = mb::Clock::now() + 30s;
  while (runs.load() < expected && mb::Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  return runs.load() == expected;
}

nlohmann::json resident(const std::string& key) {
  auto status = mb::status_json();
  for (const auto& r : status["residents"]) {
    if (r["key"] == key) return r;
  }
  return nullptr;
}

TEST_F(ModelBudget, StatusWithoutGpuAndRamBudgetByTierAndSetting) {
  EXPECT_EQ(mb::status_json().dump(),
            R"({"budgetMB":3000,"residentMB":0,"residentVramMB":0,"residents":[],"searchProtect":false,)"
            R"("searchYieldWaiting":0,"vramBudgetMB":0})");
  EXPECT_EQ(mb::vram_budget(), 0u);
  EXPECT_EQ(mb::vram_budget_mb(), std::nullopt);

  struct Case {
    const char* tier;
    const char* setting;
    std::uint64_t budget;
  } cases[] = {
      {"pro", nullptr, 16000},     {"large", nullptr, 16000}, {"standard", nullptr, 7000}, {"lite", nullptr, 3000},
      {"other", nullptr, 3000},    {"pro", "+5", 5},          {"lite", "0", 0},            {"pro", " 5", 16000},
      {"pro", "-5", 16000},        {"pro", "", 16000},        {"pro", "5x", 16000},
      {"pro", "99999999999999999999999", 16000},
  };
  for (const auto& c : cases) {
    config::set_setting_override("ORVIX_TIER", c.tier);
    if (c.setting != nullptr) {
      config::set_setting_override("ORVIX_MODEL_BUDGET_MB", c.setting);
    } else {
      config::unset_setting_override("ORVIX_MODEL_BUDGET_MB");
    }
    EXPECT_EQ(mb::ram_budget_mb(), c.budget) << c.tier << " / " << (c.setting ? c.setting : "unset");
  }
  EXPECT_EQ(mb::status_json()["budgetMB"], 16000);
}

TEST_F(ModelBudget, IdleTimeoutsByClassTierAndSetting) {
  EXPECT_EQ(mb::idle_timeout_secs("asr"), 60u);
  EXPECT_EQ(mb::idle_timeout_secs("llm"), 120u);
  config::set_setting_override("ORVIX_TIER", "standard");
  EXPECT_EQ(mb::idle_timeout_secs("asr"), 300u);
  EXPECT_EQ(mb::idle_timeout_secs("llm"), 900u);
  config::set_setting_override("ORVIX_LLM_IDLE_UNLOAD_S", "+42");
  EXPECT_EQ(mb::idle_timeout_secs("llm"), 42u);
  config::set_setting_override("ORVIX_FACE_EMB_IDLE_UNLOAD_S", "7");
  EXPECT_EQ(mb::idle_timeout_secs("face-emb"), 7u);
  config::set_setting_override("ORVIX_ASR_IDLE_UNLOAD_S", "soon");
  EXPECT_EQ(mb::idle_timeout_secs("asr"), 300u);
}

TEST_F(ModelBudget, OversizedModelAloneIsAdmittedAtOnceAndRepeatedKeysCountUses) {
  config::set_setting_override("ORVIX_MODEL_BUDGET_MB", "100");
  auto start = mb::Clock::now();
  {
    auto first = mb::acquire(false, "asr-onnx", 500, 3600, {}, false);
    EXPECT_LT(mb::Clock::now() - start, 2s);
    {
      auto second = mb::acquire(false, "asr-onnx", 500, 3600, {}, false);
      EXPECT_EQ(resident("asr-onnx")["busy"], 2);
      EXPECT_EQ(mb::status_json()["residentMB"], 500);
      EXPECT_TRUE(mb::recently_used("asr-onnx", 0));
    }
    EXPECT_EQ(resident("asr-onnx")["busy"], 1);
    mb::janitor_pass();  // busy: never unloaded
    EXPECT_TRUE(mb::is_resident("asr-onnx"));
  }
  EXPECT_EQ(resident("asr-onnx")["busy"], 0);
  EXPECT_TRUE(mb::fits(false, "asr-onnx", 100));
  EXPECT_FALSE(mb::fits(false, "punct-onnx", 1));
}

TEST_F(ModelBudget, IdleResidentIsEvictedForANewModelWithTheLockReleased) {
  config::set_setting_override("ORVIX_MODEL_BUDGET_MB", "1000");
  EvictProbe old_session, older_session;
  { auto g = mb::acquire(false, "ocr-onnx", 400, 3600, older_session.action(), false); }
  { auto g = mb::acquire(false, "asr-onnx", 400, 3600, old_session.action(), false); }
  testing::CaptureStderr err;
  auto g = mb::acquire(false, "face-onnx", 500, 3600, {}, false);
  EXPECT_EQ(older_session.runs, 1);  // the oldest idle session goes first, and is enough
  EXPECT_EQ(old_session.runs, 0);
  EXPECT_TRUE(older_session.lock_was_free);
  EXPECT_FALSE(mb::is_resident("ocr-onnx"));
  EXPECT_TRUE(mb::is_resident("asr-onnx"));
  EXPECT_NE(err.text().find("model budget: evict evicted=ocr-onnx mb=400 for_key=face-onnx budget=1000 vram=false"),
            std::string::npos)
      << err.text();
}

TEST_F(ModelBudget, LaneAdmissionWithoutWaitTimeIsAdmittedOverBudgetWithAWarning) {
  config::set_setting_override("ORVIX_MODEL_BUDGET_MB", "1000");
  config::set_setting_override("ORVIX_BUDGET_WAIT_S", "0");
  auto busy = mb::acquire(false, "asr-onnx", 800, 3600, {}, false);
  testing::CaptureStderr err;
  auto admitted = on_lane([] { return mb::acquire(false, "diarize-onnx", 500, 3600, {}, false); });
  ASSERT_EQ(admitted.wait_for(30s), std::future_status::ready);
  auto guard = admitted.get();
  EXPECT_TRUE(mb::is_resident("diarize-onnx"));
  EXPECT_EQ(mb::status_json()["residentMB"], 1300);
  EXPECT_NE(err.text().find("model budget exceeded (busy residents) key=diarize-onnx mb=500 others=800 budget=1000"),
            std::string::npos)
      << err.text();
}

TEST_F(ModelBudget, RequestThreadGivesUpWaitingAfterItsShortWait) {
  config::set_setting_override("ORVIX_MODEL_BUDGET_MB", "1000");
  config::set_setting_override("ORVIX_BUDGET_WAIT_INTERACTIVE_S", "1");
  config::set_setting_override("ORVIX_BUDGET_WAIT_S", "600");
  auto busy = mb::acquire(false, "asr-onnx", 800, 3600, {}, false);
  testing::CaptureStderr err;
  auto start = mb::Clock::now();
  auto guard = mb::acquire(false, "punct-onnx", 600, 3600, {}, false);
  auto waited = mb::Clock::now() - start;
  EXPECT_GE(waited, 1s);
  EXPECT_LT(waited, 60s);
  EXPECT_NE(err.text().find("model budget exceeded (busy residents) key=punct-onnx"), std::string::npos);
}

TEST_F(ModelBudget, WaitingLaneAdmissionGoesOnWhenTheBusyModelIsReleased) {
  config::set_setting_override("ORVIX_MODEL_BUDGET_MB", "1000");
  config::set_setting_override("ORVIX_BUDGET_WAIT_S", "600");
  EvictProbe probe;
  std::optional<mb::UseGuard> busy = mb::acquire(false, "asr-onnx", 800, 3600, probe.action(), false);
  auto admitted = on_lane([] { return mb::acquire(false, "diarize-onnx", 500, 3600, {}, false); });
  // Not ASSERT: the busy model must be released before `admitted` is dropped.
  EXPECT_TRUE(testing::eventually([] { return mb::admissions_waiting() == 1; }, 30s));
  EXPECT_EQ(admitted.wait_for(0s), std::future_status::timeout);  // blocked behind the busy model
  busy.reset();
  ASSERT_EQ(admitted.wait_for(60s), std::future_status::ready);
  auto guard = admitted.get();
  EXPECT_EQ(mb::admissions_waiting(), 0u);
  EXPECT_EQ(probe.runs, 1);
  EXPECT_TRUE(probe.lock_was_free);
  EXPECT_FALSE(mb::is_resident("asr-onnx"));
}

TEST_F(ModelBudget, JanitorUnloadsIdleModelsButKeepsServerRolesWhileTasksRun) {
  EvictProbe session, chat;
  { auto g = mb::acquire(false, "asr-onnx", 100, 0, session.action(), false); }
  { auto g = mb::acquire(false, "llama-chat", 100, 0, chat.action(), false); }
  { auto g = mb::acquire(false, "punct-onnx", 100, mb::kPinned, {}, false); }
  runtime::worker::RUNNING_TASKS.store(1);
  mb::janitor_pass();
  EXPECT_TRUE(runs_reach(session.runs, 1));
  EXPECT_TRUE(session.lock_was_free);
  EXPECT_FALSE(mb::is_resident("asr-onnx"));
  EXPECT_TRUE(mb::is_resident("llama-chat"));
  mb::janitor_pass();
  EXPECT_TRUE(mb::is_resident("llama-chat"));
  EXPECT_EQ(chat.runs, 0);
  runtime::worker::RUNNING_TASKS.store(0);
  mb::janitor_pass();
  EXPECT_FALSE(mb::is_resident("llama-chat"));
  EXPECT_TRUE(runs_reach(chat.runs, 1));
  EXPECT_TRUE(mb::is_resident("punct-onnx"));  // pinned
  EXPECT_EQ(session.runs, 1);
}

// When the analysis ends, the idle in-process models it loaded are given
// back at once, whatever their time-out; what searches or a request use
// (llama-server roles, a vector index's copy), what is pinned and what is busy
// stay. A pass that finds no task running without one before unloads nothing early.
TEST_F(ModelBudget, TheEndOfTheAnalysisGivesBackTheModelsOnlyItUses) {
  EvictProbe ocr, chat, copy;
  const auto admit = [](const char* key, std::uint64_t idle, EvictProbe& probe) {
    auto g = mb::acquire(false, key, 100, idle, probe.action(), false);
  };
  admit("ocr-onnx", 3600, ocr);
  admit("llama-chat", 3600, chat);
  admit("vector-index /data m 256", 3600, copy);
  { auto g = mb::acquire(false, "punct-onnx", 100, mb::kPinned, {}, false); }
  auto busy = mb::acquire(false, "face-onnx", 100, 3600, {}, false);
  mb::janitor_pass();  // no task before: nothing ended
  EXPECT_TRUE(mb::is_resident("ocr-onnx"));
  runtime::worker::RUNNING_TASKS.store(1);
  mb::janitor_pass();
  EXPECT_TRUE(mb::is_resident("ocr-onnx"));  // analysis still running
  runtime::worker::RUNNING_TASKS.store(0);
  mb::janitor_pass();
  EXPECT_FALSE(mb::is_resident("ocr-onnx"));
  EXPECT_TRUE(runs_reach(ocr.runs, 1));
  for (const char* kept : {"llama-chat", "vector-index /data m 256", "punct-onnx", "face-onnx"})
    EXPECT_TRUE(mb::is_resident(kept)) << kept;
  EXPECT_EQ(chat.runs, 0);
  EXPECT_EQ(copy.runs, 0);
}

TEST_F(ModelBudget, UnregisterRunsNoActionAndALaterReleaseChangesNothing) {
  EvictProbe probe;
  std::optional<mb::UseGuard> g = mb::acquire(false, "llama-rerank", 100, 3600, probe.action(), false);
  mb::unregister("llama-rerank");
  EXPECT_FALSE(mb::is_resident("llama-rerank"));
  g.reset();
  EXPECT_FALSE(mb::is_resident("llama-rerank"));
  EXPECT_EQ(probe.runs, 0);
}

TEST_F(ModelBudget, MakeRoomEvictsIdleRamModelsWithoutRegistering) {
  config::set_setting_override("ORVIX_MODEL_BUDGET_MB", "1000");
  EvictProbe probe;
  { auto g = mb::acquire(false, "asr-onnx", 700, 3600, probe.action(), false); }
  auto busy = mb::acquire(false, "punct-onnx", 200, 3600, {}, false);
  mb::make_room("whisper", 500);
  EXPECT_EQ(probe.runs, 1);
  EXPECT_TRUE(probe.lock_was_free);
  EXPECT_FALSE(mb::is_resident("asr-onnx"));
  EXPECT_TRUE(mb::is_resident("punct-onnx"));
  EXPECT_FALSE(mb::is_resident("whisper"));
}

TEST(ModelBudgetPlan, EvictionOrder) {
  const auto now = mb::Clock::now();
  auto idle = [&](std::string key, std::uint64_t size, int secs, std::uint64_t busy = 0) {
    return mb::Entry{std::move(key), size, busy, now - std::chrono::seconds(secs)};
  };
  struct Case {
    const char* name;
    std::vector<mb::Entry> entries;
    std::uint64_t mb, budget;
    bool search_protected;
    std::vector<std::string> plan;
  } cases[] = {
      {"in-process sessions oldest first, then server roles, embedder last",
       {idle("llama-embed", 100, 500), idle("llama-chat", 100, 900), idle("face-onnx", 100, 10),
        idle("asr-onnx", 100, 20), idle("llama-rerank", 100, 1000)},
       600, 600, false, {"asr-onnx", "face-onnx", "llama-rerank", "llama-chat", "llama-embed"}},
      {"only as many as needed", {idle("asr-onnx", 300, 20), idle("ocr-onnx", 300, 10)}, 300, 600, false, {"asr-onnx"}},
      {"busy entries and the requested key stay",
       {idle("asr-onnx", 300, 20, 1), idle("ocr-onnx", 300, 10), idle("face-onnx", 300, 5)},
       300, 600, false, {"ocr-onnx", "face-onnx"}},
      {"a protected embedder is spared", {idle("llama-embed", 100, 900), idle("llama-chat", 400, 5)}, 600, 600, true,
       {"llama-chat"}},
      {"a recent small embedder is spared", {idle("llama-embed", 300, 60), idle("llama-chat", 100, 5)}, 600, 600, false,
       {"llama-chat"}},
      {"an embedder idle 120 s goes last", {idle("llama-embed", 300, 120), idle("llama-chat", 100, 5)}, 600, 600, false,
       {"llama-chat", "llama-embed"}},
      {"an embedder above 60 % goes even when recent", {idle("llama-embed", 370, 1)}, 600, 600, false,
       {"llama-embed"}},
      {"nothing to do when it fits", {idle("asr-onnx", 100, 20)}, 100, 600, false, {}},
      {"ties keep the snapshot order", {idle("b-onnx", 100, 30), idle("a-onnx", 100, 30)}, 450, 600, false,
       {"b-onnx"}},
  };
  for (auto& c : cases) {
    c.entries.push_back(idle("face-emb", 50, 9999));  // the requested key itself
    EXPECT_EQ(mb::plan_evictions(c.entries, "face-emb", c.mb, c.budget, c.search_protected), c.plan) << c.name;
  }
}

TEST_F(ModelBudget, SearchProtectionKeepsTheEmbedderOnTheGpu) {
  config::set_setting_override("ORVIX_VRAM_BUDGET_MB", "1000");
  EvictProbe embed, chat;
  { auto g = mb::acquire(true, "llama-embed", 400, 3600, embed.action(), false); }
  EXPECT_FALSE(mb::search_protected());  // no search yet
  mb::touch_search();
  EXPECT_TRUE(mb::search_protected());
  EXPECT_EQ(mb::status_json()["vramBudgetMB"], 1000);
  EXPECT_EQ(mb::status_json()["searchProtect"], true);
  EXPECT_EQ(mb::status_json()["residentVramMB"], 400);

  // Room test: 400 (embedder reservation) + 700 does not fit 1000.
  EXPECT_FALSE(mb::gpu_room_ok("ocr-onnx", 700));
  EXPECT_TRUE(mb::gpu_room_ok("ocr-onnx", 500));
  // A transient job that spares search is admitted over budget beside the embedder.
  {
    auto g = mb::acquire(true, "transnet", 700, 0, {}, true);
    EXPECT_TRUE(mb::is_resident("llama-embed"));
    EXPECT_EQ(embed.runs, 0);
  }
  // A model that does not spare search forces the embedder out.
  auto g = mb::acquire(true, "llama-chat", 700, 3600, chat.action(), false);
  EXPECT_FALSE(mb::is_resident("llama-embed"));
  EXPECT_EQ(embed.runs, 1);
  EXPECT_TRUE(embed.lock_was_free);

  config::set_setting_override("ORVIX_SEARCH_PROTECT_S", "0");
  EXPECT_FALSE(mb::search_protected());
  config::set_setting_override("ORVIX_SEARCH_PROTECT_S", "a while");
  EXPECT_TRUE(mb::search_protected());  // an invalid value counts as 300
}

TEST_F(ModelBudget, BackgroundServerLoadYieldsToSearchThenResumes) {
  config::set_setting_override("ORVIX_VRAM_BUDGET_MB", "1000");
  config::set_setting_override("ORVIX_SEARCH_YIELD_MAX_S", "0");
  { auto g = mb::acquire(true, "llama-embed", 400, 3600, {}, false); }
  mb::touch_search();
  testing::CaptureStderr err;
  { auto request = mb::acquire(true, "llama-rerank", 700, 3600, {}, false); }  // a request thread never yields
  EXPECT_EQ(err.text().find("background load waits"), std::string::npos);
  auto background = on_lane([] { return mb::acquire(true, "llama-chat", 700, 3600, {}, false); });
  ASSERT_EQ(background.wait_for(30s), std::future_status::ready);
  auto guard = background.get();
  auto log = err.text();
  auto waits = log.find("model budget: background load waits for the search session to end key=llama-chat mb=700");
  auto resumes = log.find("model budget: background load resumes key=llama-chat waited_s=0");
  EXPECT_NE(waits, std::string::npos) << log;
  EXPECT_NE(resumes, std::string::npos) << log;
  EXPECT_LT(waits, resumes);
  EXPECT_EQ(mb::status_json()["searchYieldWaiting"], 0);
}

TEST_F(ModelBudget, SessionDevicesDecideWhetherOnnxModelsUseTheGpu) {
  config::set_setting_override("ORVIX_VRAM_BUDGET_MB", "1000");
  config::set_setting_override("ORVIX_ORT_EP", "cuda");
  EXPECT_TRUE(mb::note_session_device({"face-det", "face-emb"}));  // none built yet: the configured first provider
  config::set_setting_override("ORVIX_ORT_EP", "cpu");
  EXPECT_FALSE(mb::note_session_device({"face-det", "face-emb"}));
  config::set_setting_override("ORVIX_ORT_EP", "cuda");
  mb::note_cpu_session();
  EXPECT_FALSE(mb::note_session_device({"transnet"}));  // recorded on the CPU
  config::set_setting_override("ORVIX_VRAM_BUDGET_MB", "0");
  EXPECT_FALSE(mb::note_session_device({"face-det"}));
}

TEST_F(ModelBudget, WithoutVramBudgetGpuHelpersStayInert) {
  config::set_setting_override("ORVIX_VRAM_BUDGET_MB", "0");
  EXPECT_TRUE(mb::gpu_room_ok("whisper", 100000));
  EXPECT_TRUE(mb::gpu_allowed("whisper", 100000));
  EXPECT_EQ(mb::plan_vram_room("whisper", 1000), std::nullopt);
  EXPECT_FALSE(mb::is_resident("whisper"));
  EXPECT_FALSE(mb::note_session_device({"ocr-det"}));
}

TEST_F(ModelBudget, JanitorRunsExpiredEvictActionsInListOrderWithTheLockFree) {
  std::mutex order_mutex;
  std::vector<std::string> order;
  std::atomic<bool> lock_was_free{true};
  auto action = [&](std::string name) -> mb::EvictAction {
    return [&, name] {
      auto free_elsewhere = std::async(std::launch::async, [] {
        std::unique_lock lock(mb::RESIDENTS.mutex, std::try_to_lock);
        return lock.owns_lock();
      });
      if (!free_elsewhere.get()) lock_was_free = false;
      std::lock_guard lock(order_mutex);
      order.push_back(name);
    };
  };
  for (auto name : {"whisper", "asr-onnx", "kept", "punct-onnx"}) {
    auto g = mb::acquire(false, name, 10, std::string_view(name) == "kept" ? 3600 : 0, action(name), false);
  }
  mb::janitor_pass();
  // The janitor thread may have run the same pass first; either way each
  // action runs once, in list order.
  auto deadline = mb::Clock::now() + 30s;
  for (;;) {
    {
      std::lock_guard lock(order_mutex);
      if (order.size() >= 3 || mb::Clock::now() > deadline) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  std::lock_guard lock(order_mutex);
  EXPECT_EQ(order, (std::vector<std::string>{"whisper", "asr-onnx", "punct-onnx"}));
  EXPECT_TRUE(lock_was_free);
  EXPECT_TRUE(mb::is_resident("kept"));
}

TEST_F(ModelBudget, VramMeasurementRecordsEachRiseAndEndsAfterThreeMisses) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.file("bin"));
  std::filesystem::create_symlink(std::string(ORVIX_SOURCE_DIR) + "/tests/doubles/nvidia-smi", dir.file("bin/nvidia-smi"));
  nlohmann::json smi = {{"gpus", nlohmann::json::array()},
                        {"apps", {{{"pid", 777}, {"used_memory", 5000}},
                                  {{"pid", 4242}, {"polls", {900, 1200, 1000, nullptr, nullptr, nullptr, 1500}}}}}};
  testing::write_text(dir.file("smi.json"), smi.dump());
  const char* old_path = std::getenv("PATH");
  testing::EnvGuard path("PATH", dir.file("bin") + ":" + (old_path ? old_path : "/usr/bin:/bin"));
  config::set_setting_override("FAKE_NVIDIA_SMI", dir.file("smi.json"));
  config::set_setting_override("FAKE_NVIDIA_SMI_LOG", dir.file("smi.log"));
  { auto g = mb::acquire(true, "llama-embed", 300, 3600, {}, false); }

  testing::CaptureStderr err;
  auto recorded = mb::measure_vram("llama-embed", 4242, 120, 1ms);
  EXPECT_EQ(recorded, (std::vector<std::uint64_t>{900, 1200}));
  EXPECT_EQ(mb::measured_vram_mb("llama-embed", 1), 1200u);
  EXPECT_EQ(resident("llama-embed")["mb"], 1200);
  EXPECT_NE(err.text().find("model budget: measured VRAM key=llama-embed pid=4242 peak_mb=1200"), std::string::npos)
      << err.text();
  const auto calls = testing::read_text(dir.file("smi.log"));
  std::size_t polls = 0;
  for (std::size_t at = 0; (at = calls.find("--query-compute-apps", at)) != std::string::npos; ++at) ++polls;
  EXPECT_EQ(polls, 6u) << "three readings with the process, then three without";

  // A process that never shows up is polled until the window ends; nothing is recorded or logged.
  testing::CaptureStderr quiet;
  EXPECT_TRUE(mb::measure_vram("llama-chat", 999, 0, 1ms).empty());
  EXPECT_EQ(mb::measured_vram_mb("llama-chat", 7), 7u);
  EXPECT_EQ(quiet.text().find("measured VRAM"), std::string::npos);

  // A stop request (the engine ending) ends a loop whose window is far from over.
  std::stop_source ending;
  ending.request_stop();
  EXPECT_TRUE(mb::measure_vram("llama-chat", 999, 3600, 1s, ending.get_token()).empty());
}

// ---- The background threads at the engine's end ------------------------------------

bool has_thread(pid_t pid, const std::string& name) {
  auto names = testing::thread_names(pid);
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Each background thread is started in real engines, which then end as a
// client ends them. The threads read process-wide state (the resident list, the
// settings, the crypto library's per-thread state): one still running, or
// joined only by a static destructor, while the process tears that state down
// shows as a sanitizer report or a failing exit status. The race is narrow, so
// several engines run side by side, which also crowds the machine the way a
// busy desktop does.
struct ThreadsAtExit {
  // The library and settings of an engine.
  std::function<testing::EnvList(testing::ModelLibrary&)> prepare;
  // Starts the threads in `engine`.
  std::function<void(testing::StdioEngine&)> start;
  // The thread names to wait for (as the platform cuts them), and a log line
  // that must have come first.
  std::vector<std::string> threads;
  std::string line;

  void run() const {
    constexpr int kEngines = 4;
    std::vector<std::unique_ptr<testing::ModelLibrary>> libs;
    std::vector<std::unique_ptr<testing::StdioEngine>> engines;
    for (int i = 0; i < kEngines; ++i) {
      libs.push_back(std::make_unique<testing::ModelLibrary>());
      engines.push_back(std::make_unique<testing::StdioEngine>(libs.back()->data, prepare(*libs.back())));
    }
    for (auto& engine : engines) {
      start(*engine);
      if (!line.empty()) {
        EXPECT_TRUE(engine->log().wait_for(line, 120s)) << engine->log().text();
      }
      for (const auto& thread : threads) {
        EXPECT_TRUE(testing::eventually([&] { return has_thread(engine->pid(), thread); }, 30s)) << thread;
      }
    }
    for (auto& engine : engines) {
      EXPECT_EQ(engine->finish(), 0) << engine->log().text();
      EXPECT_FALSE(testing::has_sanitizer_report(engine->log().text())) << engine->log().text();
    }
  }
};

TEST(BackgroundThreadsAtExit, TheJanitorAndAVramMeasurementEndBeforeTheEngine) {
  ThreadsAtExit{
      [](testing::ModelLibrary& lib) {
        lib.add_lines("a1", {"We agreed on the budget."});
        auto env = lib.stand_in({{"/v1/chat/completions", {testing::answer("It is fixed.")}}});
        env.emplace_back("ORVIX_VRAM_BUDGET_MB", "8000");
        return env;
      },
      [](testing::StdioEngine& engine) {
        // The chat server's admission starts the janitor, its start the measurement.
        auto reply = engine.call("llm.chat", {{"assetId", "a1"}, {"message", "What about the budget?"}});
        EXPECT_EQ(reply.value("engine", ""), "gguf-chat-v2") << reply;
      },
      {"model-budget-ja", "vram-llama-chat"},
      ""}
      .run();
}

TEST(BackgroundThreadsAtExit, TheEmbeddingUpgradeEndsBeforeTheEngineOnceItHasEmbedded) {
  ThreadsAtExit{
      [](testing::ModelLibrary& lib) {
        lib.add_lines("a1", {"an old line", "another old line"});
        auto env = lib.stand_in(nlohmann::json::object());
        const auto model = lib.data + "/" + testing::kSmallEmbedFile;
        std::filesystem::create_directories(std::filesystem::path(model).parent_path());
        testing::write_text(model, std::string(4096, 'g'));
        vector::enqueue_asset(lib.conn, lib.data, "a1");
        // A round every half second rather than every 8 s.
        env.emplace_back("ORVIX_EMBED_UPGRADE_INTERVAL_MS", "500");
        return env;
      },
      [](testing::StdioEngine&) {},
      {"embed-upgrade"},
      "item(s) re-embedded"}
      .run();
}
}  // namespace model_budget_test
}  // namespace orvix
