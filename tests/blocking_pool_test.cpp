// The server's pool of blocking threads: every job runs once, a job stuck on
// a lock never holds back the next one, with or without threads that poll
// for work before they sleep; and the queue of jobs with a bounded number of
// slots on it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

#include "serve/async.hpp"

namespace blocking_pool_test {

using orvix::serve::BlockingPool;
using orvix::serve::SlotQueue;
using namespace std::chrono_literals;

struct PoolShape {
  const char* name;
  std::chrono::microseconds spin;
  std::size_t spinners;
};

const PoolShape kShapes[] = {
    {"sleeps at once", 0us, 0},
    {"one poller", 200us, 1},
    {"two pollers", 200us, 2},
    {"pollers that never give up in time", 2s, 2},
};

// A one-shot flag that a test waits on with a limit.
class Flag {
 public:
  void set() {
    std::lock_guard lock(mutex_);
    set_ = true;
    changed_.notify_all();
  }
  bool wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return set_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool set_ = false;
};

TEST(BlockingPool, EveryJobRunsOnceWhateverThreadsSubmitIt) {
  for (const auto& shape : kShapes) {
    SCOPED_TRACE(shape.name);
    constexpr int kSubmitters = 4;
    constexpr int kJobsEach = 2000;
    std::vector<std::atomic<int>> runs(kSubmitters * kJobsEach);
    std::atomic<int> done{0};
    Flag all_done;
    {
      BlockingPool pool(64, shape.spin, shape.spinners);
      std::vector<std::thread> submitters;
      for (int s = 0; s < kSubmitters; ++s) {
        submitters.emplace_back([&, s] {
          for (int j = 0; j < kJobsEach; ++j) {
            pool.submit([&, index = s * kJobsEach + j] {
              runs[static_cast<std::size_t>(index)].fetch_add(1);
              if (done.fetch_add(1) + 1 == kSubmitters * kJobsEach) all_done.set();
            });
          }
        });
      }
      for (auto& t : submitters) t.join();
      ASSERT_TRUE(all_done.wait(60s)) << done.load() << " jobs ran";
    }
    for (std::size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i].load(), 1) << "job " << i;
  }
}

TEST(BlockingPool, AJobStuckOnALockNeverHoldsBackTheNext) {
  for (const auto& shape : kShapes) {
    SCOPED_TRACE(shape.name);
    Flag release_first, first_started, second_ran;
    BlockingPool pool(8, shape.spin, shape.spinners);
    // A finished job leaves its thread polling (or asleep) before the test
    // goes on, so the next jobs meet the pool in that state.
    Flag warmed;
    pool.submit([&] { warmed.set(); });
    ASSERT_TRUE(warmed.wait(30s));
    pool.submit([&] {
      first_started.set();
      release_first.wait(60s);
    });
    ASSERT_TRUE(first_started.wait(30s));
    pool.submit([&] { second_ran.set(); });
    EXPECT_TRUE(second_ran.wait(30s)) << "the second job waited for the first";
    release_first.set();
  }
}

TEST(BlockingPool, JobsQueuedTogetherRunAtTheSameTime) {
  // Jobs that wait for each other finish only if each has a thread of its
  // own, even when pollers are awake as they are queued.
  for (const auto& shape : kShapes) {
    SCOPED_TRACE(shape.name);
    constexpr int kJobs = 6;
    std::mutex mutex;
    std::condition_variable changed;
    int arrived = 0;
    Flag all_met;
    BlockingPool pool(16, shape.spin, shape.spinners);
    for (int i = 0; i < kJobs; ++i) {
      pool.submit([&] {
        std::unique_lock lock(mutex);
        if (++arrived == kJobs) all_met.set();
        changed.notify_all();
        changed.wait_for(lock, 60s, [&] { return arrived == kJobs; });
      });
    }
    EXPECT_TRUE(all_met.wait(30s)) << arrived << " of " << kJobs << " jobs were running at once";
  }
}

TEST(BlockingPool, EndsWhileThreadsPollAndDropsWhatHasNotStarted) {
  for (const auto& shape : kShapes) {
    SCOPED_TRACE(shape.name);
    std::atomic<int> ran{0};
    {
      // Declared before the pool, so they outlive it: the pool's end joins
      // the thread that may still be returning from release.wait().
      Flag release, started;
      BlockingPool pool(1, shape.spin, shape.spinners);
      pool.submit([&] {
        started.set();
        release.wait(60s);
        ran.fetch_add(1);
      });
      ASSERT_TRUE(started.wait(30s));
      pool.submit([&] { ran.fetch_add(100); });  // waits: the one thread is busy
      release.set();
      // The pool ends here, perhaps before the queued job was taken.
    }
    EXPECT_TRUE(ran.load() == 1 || ran.load() == 101) << ran.load();
  }
}

TEST(SlotQueue, JobsStartInTheOrderTheyCameAndNoMoreRunThanItHasSlots) {
  for (std::size_t slots : {1u, 3u}) {
    SCOPED_TRACE(slots);
    constexpr int kQueued = 6;
    std::mutex mutex;
    std::condition_variable changed;
    bool go = false;
    int running = 0;
    int most_running = 0;
    int finished = 0;
    std::vector<int> started;
    std::vector<std::thread::id> threads;
    BlockingPool pool(16, 0us, 0);
    SlotQueue queue(pool, slots);
    auto job = [&](int index) {
      return [&, index] {
        std::unique_lock lock(mutex);
        started.push_back(index);
        threads.push_back(std::this_thread::get_id());
        most_running = std::max(most_running, ++running);
        changed.notify_all();
        changed.wait_for(lock, 60s, [&] { return go; });
        --running;
        ++finished;
        changed.notify_all();
      };
    };
    // The first jobs take every slot and wait; the rest queue behind them.
    for (std::size_t i = 0; i < slots; ++i) queue.submit(job(-1));
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return running == static_cast<int>(slots); }));
    }
    for (int i = 0; i < kQueued; ++i) queue.submit(job(i));
    EXPECT_EQ(queue.waiting(), static_cast<std::size_t>(kQueued));
    EXPECT_EQ(queue.available(), 0u);
    {
      std::unique_lock lock(mutex);
      go = true;
      changed.notify_all();
      ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return finished == static_cast<int>(slots) + kQueued; }));
      EXPECT_EQ(most_running, static_cast<int>(slots));
      if (slots == 1) {
        // One slot: the queued jobs ran one after another, in order, on the
        // thread of the job that held the slot.
        EXPECT_EQ(started, (std::vector<int>{-1, 0, 1, 2, 3, 4, 5}));
        EXPECT_EQ(std::count(threads.begin(), threads.end(), threads.front()), 1 + kQueued);
      }
    }
    // The slots are free again once the last job has returned.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (queue.available() != slots && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_EQ(queue.available(), slots);
    EXPECT_EQ(queue.waiting(), 0u);
  }
}

TEST(SlotQueue, DropsWhatWaitsAndNothingThatRuns) {
  Flag release, started, ran_after_drop;
  std::atomic<int> dropped_ran{0};
  {
    BlockingPool pool(4, 0us, 0);
    SlotQueue queue(pool, 1);
    queue.submit([&] {
      started.set();
      release.wait(60s);
    });
    ASSERT_TRUE(started.wait(30s));
    for (int i = 0; i < 3; ++i) queue.submit([&] { ++dropped_ran; });
    queue.drop_waiting();
    EXPECT_EQ(queue.waiting(), 0u);
    release.set();
    queue.submit([&] { ran_after_drop.set(); });
    EXPECT_TRUE(ran_after_drop.wait(30s));
  }
  EXPECT_EQ(dropped_ran.load(), 0);
}

}  // namespace blocking_pool_test
