// The heavy-job gate with real threads: the two classes, the shared count
// with lanes off, the limit setting and the bounded wait.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "providers/heavy_gate.hpp"
#include "runtime/worker.hpp"
#include "support.hpp"

namespace orvix::providers::heavy_gate {
namespace heavy_gate_test {

using namespace std::chrono_literals;
using testing::EnvGuard;

// Runs `work` on a new thread whose lane flag is `lane`.
template <typename Work>
auto on_lane(std::uint8_t lane, Work work) {
  return std::async(std::launch::async, [lane, work = std::move(work)]() mutable {
    runtime::worker::LANE_FLAG = lane;
    return work();
  });
}

// Acquires with a short bound: how long it waited, with the count while held.
struct Probe {
  std::chrono::steady_clock::duration waited;
  std::uint64_t active_while_held;
};
Probe probe(std::chrono::milliseconds bound) {
  auto start = std::chrono::steady_clock::now();
  auto permit = acquire_for("probe", bound);
  return Probe{std::chrono::steady_clock::now() - start, active_count()};
}

class Gate : public ::testing::Test {
 protected:
  EnvGuard limit{"ORVIX_MAX_CONCURRENT_HEAVY", std::nullopt};
  EnvGuard lanes{"ORVIX_LANES", std::nullopt};
};

TEST_F(Gate, ANewThreadIsOnNoLane) {
  EXPECT_EQ(std::async(std::launch::async, [] { return runtime::worker::LANE_FLAG; }).get(), 2);
  EXPECT_EQ(std::async(std::launch::async, [] { return caller_class(); }).get(), 1u);
  EXPECT_EQ(on_lane(runtime::worker::kLaneIngest, [] { return caller_class(); }).get(), 0u);
  EXPECT_EQ(on_lane(runtime::worker::kLanePost, [] { return caller_class(); }).get(), 1u);
}

TEST_F(Gate, IngestWaitsForIngestWhileOthersProceed) {
  std::promise<void> release;
  std::promise<void> held;
  std::atomic<bool> released{false};
  auto first = on_lane(runtime::worker::kLaneIngest, [&] {
    auto permit = acquire("asr");
    held.set_value();
    release.get_future().wait();
    released.store(true);
    return 0;
  });
  held.get_future().wait();
  EXPECT_EQ(active_count(), 1u);

  // The other class is not held up by ingest.
  auto other = on_lane(runtime::worker::kLanePost, [] { return probe(10min); }).get();
  EXPECT_LT(other.waited, 10min);
  EXPECT_EQ(other.active_while_held, 2u);

  // A second ingest job waits its whole bound ...
  auto bounded = on_lane(runtime::worker::kLaneIngest, [] { return probe(150ms); }).get();
  EXPECT_GE(bounded.waited, 150ms);
  // ... and an unbounded one gets its permit only once the first is dropped.
  auto second = on_lane(runtime::worker::kLaneIngest, [&] {
    auto permit = acquire("ocr");
    return released.load();
  });
  release.set_value();
  EXPECT_TRUE(second.get());
  first.get();
  EXPECT_EQ(active_count(), 0u);
}

TEST_F(Gate, LanesOffShareOneCount) {
  EnvGuard off("ORVIX_LANES", "off");
  auto permit = on_lane(runtime::worker::kLaneIngest, [] { return acquire("asr"); }).get();
  EXPECT_EQ(permit.klass(), 1u);
  auto post = on_lane(runtime::worker::kLanePost, [] { return probe(150ms); }).get();
  EXPECT_GE(post.waited, 150ms);
  // The deadline passed: the permit was given over the limit.
  EXPECT_EQ(post.active_while_held, 2u);
}

TEST_F(Gate, LimitSettingIsReadEachTime) {
  struct Case {
    std::optional<std::string> value;
    std::uint64_t limit;
  } cases[] = {{std::nullopt, 1}, {"0", 1}, {"x", 1}, {"", 1}, {"-2", 1}, {" 3", 1}, {"+3", 3}, {"2", 2}};
  for (const auto& c : cases) {
    EnvGuard limit("ORVIX_MAX_CONCURRENT_HEAVY", c.value);
    EXPECT_EQ(max_concurrent(), c.limit) << c.value.value_or("(unset)");
  }
  // "+3": three jobs of one class run together, a fourth waits.
  EnvGuard three("ORVIX_MAX_CONCURRENT_HEAVY", "+3");
  std::vector<HeavyPermit> held;
  for (int i = 0; i < 3; ++i) held.push_back(acquire_for("siglip", 10min));
  EXPECT_EQ(active_count(), 3u);
  EXPECT_GE(probe(100ms).waited, 100ms);
  // Lowering the limit while permits are held: releasing one is not enough.
  EnvGuard one("ORVIX_MAX_CONCURRENT_HEAVY", "1");
  held.pop_back();
  EXPECT_GE(probe(100ms).waited, 100ms);
  held.clear();
  EXPECT_LT(probe(10min).waited, 10min);
  EXPECT_EQ(active_count(), 0u);
}

TEST_F(Gate, MovedPermitReleasesOnce) {
  {
    auto permit = acquire("vlm");
    HeavyPermit moved(std::move(permit));
    EXPECT_EQ(moved.label(), "vlm");
    EXPECT_EQ(active_count(), 1u);
  }
  EXPECT_EQ(active_count(), 0u);
}

}  // namespace heavy_gate_test
}  // namespace orvix::providers::heavy_gate
