// The worker pool: every task runs, tasks that wait on each other do not deadlock (threads
// start on demand), and idle threads retire.
#include "base/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace zandel {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPoolTest, RunsEveryTaskSubmittedFromManyThreads) {
  WorkerPool pool;
  std::atomic<int> done{0};
  std::vector<std::thread> submitters;
  for (int t = 0; t < 8; ++t) {
    submitters.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        pool.submit([&] { ++done; });
      }
    });
  }
  for (auto& thread : submitters) {
    thread.join();
  }
  for (int i = 0; i < 500 && done < 4000; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(done, 4000);
}

TEST(WorkerPoolTest, TasksWaitingOnLaterTasksGetThreadsOfTheirOwn) {
  WorkerPool pool;
  constexpr int kChain = 40;
  std::vector<std::promise<void>> released(kChain);
  std::atomic<int> finished{0};
  // Task i waits until task i+1 has run: with a fixed small pool this would deadlock.
  for (int i = 0; i < kChain; ++i) {
    pool.submit([&, i] {
      if (i + 1 < kChain) {
        released[i + 1].get_future().wait();
      }
      released[i].set_value();
      ++finished;
    });
  }
  for (int i = 0; i < 500 && finished < kChain; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(finished, kChain);
}

TEST(WorkerPoolTest, IdleThreadsRetire) {
  WorkerPool pool(WorkerPool::Options{.max_threads = 8, .stack_bytes = 1 << 20, .idle_seconds = 1});
  std::atomic<int> done{0};
  for (int i = 0; i < 8; ++i) {
    pool.submit([&] {
      std::this_thread::sleep_for(50ms);
      ++done;
    });
  }
  EXPECT_GT(pool.threadCount(), 1u);
  for (int i = 0; i < 300 && pool.threadCount() > 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(done, 8);
  EXPECT_EQ(pool.threadCount(), 0u);
}

}  // namespace
}  // namespace zandel
