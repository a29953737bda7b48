// The usage cache driven by a scripted counter and spawners the test controls: which count
// runs, when it finishes, and what changed meanwhile.
#include "storage/usage_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "base/worker_pool.h"
#include "db/schema.h"
#include "server/state.h"
#include "support/temp_dir.h"

namespace zandel {
namespace {

using namespace std::chrono_literals;

// Upper limit for waits on other threads. It is reached when something has gone wrong, so a
// passing run does not take this long.
constexpr auto kPatience = 10s;

// Per-user sizes to report. A held user's counts wait at a gate until the test releases it.
class FakeCounter {
 public:
  // Runs on whichever thread the cache counts on. The call is recorded before the gate, so a held
  // count already shows in calls() and order().
  int64_t count(const std::string& user) {
    std::unique_lock lock(mutex_);
    ++calls_[user];
    order_.push_back(user);
    // The size is taken before the gate. A setSize() during the hold therefore does not alter the
    // count in progress, which lets tests finish an old count after a newer change.
    int64_t size = sizes_[user];
    if (held_.count(user) != 0) {
      // Raised before the notification and under the lock, so waitHeld() sees it whether it began
      // waiting earlier or starts later.
      ++waiting_[user];
      changed_.notify_all();
      // Bounded, so that a failed test cannot hang on a count it never released.
      changed_.wait_for(lock, kPatience, [&] { return held_.count(user) == 0; });
      --waiting_[user];
    }
    return size;
  }
  void setSize(const std::string& user, int64_t size) {
    std::lock_guard lock(mutex_);
    sizes_[user] = size;
  }
  // Affects counts that begin afterwards; one that has passed the check is not stopped. Tests
  // therefore hold a user before starting the count they want to catch.
  void hold(const std::string& user) {
    std::lock_guard lock(mutex_);
    held_.insert(user);
  }
  void release(const std::string& user) {
    std::lock_guard lock(mutex_);
    held_.erase(user);
    // Gates and waitHeld() share one condition variable, so everyone is woken and rechecks its own
    // condition. Waking a single thread could pick one that has to go on waiting.
    changed_.notify_all();
  }
  void releaseAll() {
    std::lock_guard lock(mutex_);
    held_.clear();
    changed_.notify_all();
  }
  // Waits until a count of `user` sits at its gate.
  bool waitHeld(const std::string& user) {
    std::unique_lock lock(mutex_);
    // The wait gives up the mutex, which the count needs to reach its gate. False means that no
    // count arrived in time.
    return changed_.wait_for(lock, kPatience, [&] { return waiting_[user] > 0; });
  }
  int calls(const std::string& user) {
    std::lock_guard lock(mutex_);
    return calls_[user];
  }
  std::vector<std::string> order() {
    std::lock_guard lock(mutex_);
    return order_;
  }
  // The returned function keeps a pointer to this object, so the counter must outlive the cache
  // and every task that may still count.
  UsageCache::Counter function() {
    return [this](const std::string& user) { return count(user); };
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, int64_t> sizes_;
  std::map<std::string, int> calls_;
  std::map<std::string, int> waiting_;
  std::set<std::string> held_;
  std::vector<std::string> order_;
};

// Keeps the background tasks until the test runs them.
class TaskQueue {
 public:
  // Storing the task without running it leaves a recount in flight for as long as the test likes,
  // and size() then shows how many are waiting to start.
  UsageCache::Spawner spawner() {
    return [this](std::function<void()> task) {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    };
  }
  size_t size() {
    std::lock_guard lock(mutex_);
    return tasks_.size();
  }
  // Goes on until the queue is empty, so tasks added by a running task are run too.
  void runAll() {
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(mutex_);
        if (tasks_.empty()) {
          return;
        }
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      // Called without the lock, because a task may block at a gate or spawn another one while the
      // test calls size(). The task has left the queue by then, so a running recount no longer
      // adds to size().
      task();
    }
  }

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
};

// Runs every background task on a thread of its own; joinAll() before the cache goes away.
class ThreadSpawner {
 public:
  // The thread starts as soon as it is stored, so a recount can run alongside the caller that
  // asked for it.
  UsageCache::Spawner spawner() {
    return [this](std::function<void()> task) {
      std::lock_guard lock(mutex_);
      threads_.emplace_back(std::move(task));
    };
  }
  void joinAll() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      // The threads are moved out so that joining happens without the lock; a task that spawns
      // meanwhile could otherwise block forever. Threads spawned after the swap need another
      // joinAll(), since destroying a joinable std::thread ends the program.
      threads.swap(threads_);
    }
    for (std::thread& thread : threads) {
      thread.join();
    }
  }

 private:
  std::mutex mutex_;
  std::vector<std::thread> threads_;
};

class UsageCacheTest : public ::testing::Test {
 protected:
  FakeCounter counter_;
  TaskQueue background_;
  // Declared last, as it is built from the two members above and must be destroyed before them.
  // The ttl is far longer than a test, so figures here turn stale through Invalidate() and
  // Adjust() alone.
  UsageCache cache_{300s, counter_.function(), background_.spawner()};
};

TEST_F(UsageCacheTest, FirstGetCountsAtOnceThenFiguresComeFromMemory) {
  counter_.setSize("alice", 10);
  counter_.setSize("bob", 20);
  EXPECT_EQ(cache_.Get("alice"), 10);
  EXPECT_EQ(cache_.Get("bob"), 20);
  counter_.setSize("alice", 11);
  EXPECT_EQ(cache_.Get("alice"), 10) << "fresh for the whole ttl";
  EXPECT_EQ(counter_.calls("alice"), 1);
  EXPECT_EQ(background_.size(), 0u);
}

TEST_F(UsageCacheTest, TwoFirstGetsAtOnceOneCountsTheOtherGetsZero) {
  counter_.setSize("alice", 10);
  counter_.hold("alice");
  // Needs its own thread, since this first count blocks in the caller until the gate opens.
  auto first = std::async(std::launch::async, [&] { return cache_.Get("alice"); });
  ASSERT_TRUE(counter_.waitHeld("alice"));
  // With no older figure to give, the second caller gets zero at once. That zero is not kept:
  // after the release the cache answers 10 from the single count.
  EXPECT_EQ(cache_.Get("alice"), 0);
  counter_.release("alice");
  EXPECT_EQ(first.get(), 10);
  EXPECT_EQ(counter_.calls("alice"), 1);
  EXPECT_EQ(cache_.Get("alice"), 10);
}

TEST_F(UsageCacheTest, StaleFigureIsServedAtOnceWithOneBackgroundRecount) {
  counter_.setSize("alice", 200);
  ASSERT_EQ(cache_.Get("alice"), 200);
  cache_.Invalidate("alice");
  counter_.setSize("alice", 250);
  // Invalidate() leaves the old figure in place, so readers still get 200 until the recount has
  // been run.
  EXPECT_EQ(cache_.Get("alice"), 200);
  EXPECT_EQ(cache_.Get("alice"), 200);
  EXPECT_EQ(background_.size(), 1u) << "one recount while one is in flight";
  background_.runAll();
  EXPECT_EQ(cache_.Get("alice"), 250);
  EXPECT_EQ(counter_.calls("alice"), 2);
  EXPECT_EQ(background_.size(), 0u) << "the recount made the figure fresh";
}

TEST(UsageCacheAdjustTest, CorrectsTheFigureWithoutGoingNegative) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    int64_t cached;
    int64_t delta;
    int64_t expected;
  };
  // Results are clamped at both ends: 200 - 300 gives 0, and kMax - 1 + 10 stays at kMax where
  // plain addition would overflow. Adding kMin to 5 is the extreme negative case and also ends at
  // 0.
  const Case cases[] = {
      {200, -300, 0}, {200, -200, 0},       {200, 50, 250}, {200, 0, 200},
      {0, -1, 0},     {kMax - 1, 10, kMax}, {5, kMin, 0},
  };
  for (const Case& c : cases) {
    FakeCounter counter;
    TaskQueue background;
    UsageCache cache(300s, counter.function(), background.spawner());
    counter.setSize("u", c.cached);
    ASSERT_EQ(cache.Get("u"), c.cached);
    cache.Adjust("u", c.delta);
    EXPECT_EQ(cache.Get("u"), c.expected) << c.cached << " + " << c.delta;
    // Adjusting does not renew the figure, so the Get above leaves a recount waiting, while the
    // counter has still run just for the first Get.
    EXPECT_EQ(background.size(), 1u) << "the adjusted figure is stale: one recount";
    EXPECT_EQ(counter.calls("u"), 1) << "no caller waited for a count";
  }
}

TEST_F(UsageCacheTest, AdjustsAccumulateUntilTheRecount) {
  counter_.setSize("alice", 100);
  ASSERT_EQ(cache_.Get("alice"), 100);
  cache_.Adjust("alice", 30);
  cache_.Adjust("alice", -10);
  cache_.Invalidate("alice");
  cache_.Adjust("alice", 5);
  // 100 + 30 - 10 + 5 = 125. The Invalidate() in between neither drops the figure nor the
  // adjustments made so far, and the queued tasks are never run here.
  EXPECT_EQ(cache_.Get("alice"), 125);
}

TEST_F(UsageCacheTest, ChangesWithoutAnEntryStoreNothing) {
  counter_.setSize("alice", 42);
  counter_.setSize("bob", 43);
  // There is no figure to correct yet. Were the delta remembered, the first Get would answer 542
  // instead of the counted 42.
  cache_.Adjust("alice", 500);
  cache_.Invalidate("bob");
  EXPECT_EQ(cache_.Get("alice"), 42) << "counted now, not the adjustment";
  EXPECT_EQ(cache_.Get("bob"), 43);
  EXPECT_EQ(counter_.calls("alice"), 1);
  EXPECT_EQ(counter_.calls("bob"), 1);
  EXPECT_EQ(cache_.Get("alice"), 42) << "and stored: the raised generation was noted first";
  EXPECT_EQ(counter_.calls("alice"), 1);
}

// A recount that began before a change and finishes after it must not store its figure.
TEST_F(UsageCacheTest, RecountStartedBeforeAChangeIsDropped) {
  struct Case {
    const char* name;
    std::function<void(UsageCache&)> change;
    int64_t figure_after_change;
  };
  // The two changes differ in the figure readers see: invalidating keeps 100, adjusting by 5 makes
  // it 105. Both must make the running recount worthless.
  const Case cases[] = {
      {"invalidate", [](UsageCache& cache) { cache.Invalidate("alice"); }, 100},
      {"adjust", [](UsageCache& cache) { cache.Adjust("alice", 5); }, 105},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCounter counter;
    TaskQueue background;
    UsageCache cache(300s, counter.function(), background.spawner());
    counter.setSize("alice", 100);
    ASSERT_EQ(cache.Get("alice"), 100);
    // Makes the figure stale so that the next Get queues the recount that is later caught at the
    // gate.
    cache.Invalidate("alice");
    ASSERT_EQ(cache.Get("alice"), 100);
    ASSERT_EQ(background.size(), 1u);

    // Set before the recount starts, so the recount carries 999. If that figure were stored in
    // spite of the change, the checks below would show it.
    counter.setSize("alice", 999);
    counter.hold("alice");
    // The recount will block at the gate, so the queue is run on another thread while this one
    // makes the change.
    auto recount = std::async(std::launch::async, [&] { background.runAll(); });
    ASSERT_TRUE(counter.waitHeld("alice"));
    c.change(cache);
    EXPECT_EQ(cache.Get("alice"), c.figure_after_change);
    EXPECT_EQ(background.size(), 0u) << "still in flight: no second recount";
    counter.release("alice");
    // Waits until the recount has ended, so the next check sees the outcome and not a count still
    // under way.
    recount.get();

    EXPECT_EQ(cache.Get("alice"), c.figure_after_change) << "the older count was dropped";
    EXPECT_EQ(background.size(), 1u) << "the figure is still stale: another recount";
    background.runAll();
    EXPECT_EQ(cache.Get("alice"), 999);
    // The three calls are the first count, the dropped recount and the accepted one.
    EXPECT_EQ(counter.calls("alice"), 3);
  }
}

TEST_F(UsageCacheTest, FirstCountOverlappingAChangeIsReturnedButNotStored) {
  counter_.setSize("alice", 100);
  counter_.hold("alice");
  auto first = std::async(std::launch::async, [&] { return cache_.Get("alice"); });
  ASSERT_TRUE(counter_.waitHeld("alice"));
  // Arrives while the first count is at its gate and no entry exists. The count holds 100 from
  // before the change, so its caller may have that figure but later callers must not.
  cache_.Adjust("alice", 7);
  counter_.release("alice");
  EXPECT_EQ(first.get(), 100);
  counter_.setSize("alice", 107);
  EXPECT_EQ(cache_.Get("alice"), 107) << "no entry was stored: counted again, synchronously";
  EXPECT_EQ(counter_.calls("alice"), 2);
  EXPECT_EQ(background_.size(), 0u);
}

TEST(UsageCacheTtlTest, FiguresTurnStaleAfterTheTtl) {
  FakeCounter counter;
  // This spawner runs the recount inside the Get that asks for it. That Get must still return the
  // old figure, so the cache has to take it before spawning, and the next Get already sees the new
  // one.
  UsageCache cache(50ms, counter.function(), [](std::function<void()> task) { task(); });
  counter.setSize("alice", 1);
  ASSERT_EQ(cache.Get("alice"), 1);
  counter.setSize("alice", 2);
  const auto counted = std::chrono::steady_clock::now();
  EXPECT_EQ(cache.Get("alice"), 1);
  // On a slow machine the 50 ms may have run out before the Get, which would rightly start a
  // recount. The call count is therefore checked only when clearly less time has passed.
  if (std::chrono::steady_clock::now() - counted < 40ms) {
    EXPECT_EQ(counter.calls("alice"), 1) << "still fresh";
  }
  std::this_thread::sleep_for(80ms);
  EXPECT_EQ(cache.Get("alice"), 1) << "the stale figure, while the recount runs";
  EXPECT_EQ(counter.calls("alice"), 2);
  EXPECT_EQ(cache.Get("alice"), 2);
}

TEST(UsageCacheConcurrencyTest, NoCallerWaitsForAnotherUsersWalk) {
  constexpr int kUsers = 64;
  FakeCounter counter;
  ThreadSpawner background;
  UsageCache cache(300s, counter.function(), background.spawner());
  auto user = [](int i) { return "user" + std::to_string(i); };
  // Every user gets a stored figure equal to its index and is then made stale, so each later Get
  // can answer from memory while its recount runs on another thread.
  for (int i = 0; i < kUsers; ++i) {
    counter.setSize(user(i), i);
    ASSERT_EQ(cache.Get(user(i)), i);
    cache.Invalidate(user(i));
  }
  // user0's background recount and a new user's first count are both stuck in slow walks.
  counter.hold(user(0));
  counter.hold("newcomer");
  counter.setSize("newcomer", 77);
  // Zero is the real figure of user0 here. The call starts the recount that gets stuck at the
  // gate.
  ASSERT_EQ(cache.Get(user(0)), 0);
  auto newcomer = std::async(std::launch::async, [&] { return cache.Get("newcomer"); });
  ASSERT_TRUE(counter.waitHeld(user(0)));
  ASSERT_TRUE(counter.waitHeld("newcomer"));

  std::vector<std::future<int64_t>> callers;
  std::atomic<int64_t> slowest_us{0};
  for (int i = 0; i < kUsers; ++i) {
    callers.push_back(std::async(std::launch::async, [&, i] {
      auto start = std::chrono::steady_clock::now();
      int64_t figure = cache.Get(user(i));
      auto took = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
      int64_t seen = slowest_us.load();
      // Keeps the maximum without a lock. A failed exchange reloads `seen`, so the loop ends once
      // this time is stored or another thread has stored one at least as large.
      while (took > seen && !slowest_us.compare_exchange_weak(seen, took)) {
      }
      return figure;
    }));
  }
  // One deadline for all callers together, so many slow callers do not add up to many full waits.
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  bool all_answered = true;
  for (auto& caller : callers) {
    all_answered = all_answered && caller.wait_until(deadline) == std::future_status::ready;
  }
  EXPECT_TRUE(all_answered) << "a caller waited for another user's walk";
  EXPECT_EQ(cache.Get("newcomer"), 0) << "first count in flight";
  // Must come before the threads are waited for, since the held counts would otherwise sit at
  // their gates until the time limit.
  counter.releaseAll();
  for (int i = 0; i < kUsers; ++i) {
    EXPECT_EQ(callers[i].get(), i);
  }
  EXPECT_EQ(newcomer.get(), 77);
  // The cache is declared after the spawner and so is destroyed first; its recounts have to end
  // while it still exists.
  background.joinAll();
  RecordProperty("slowest_get_us", std::to_string(slowest_us.load()));
}

// Many threads changing and reading a few users' figures; for the ThreadSanitizer run too.
TEST(UsageCacheConcurrencyTest, ConcurrentChangesKeepFiguresSane) {
  FakeCounter counter;
  // Optional so that the pool can be shut down by hand. Being declared before the cache, it would
  // otherwise outlive it and could run recounts on a destroyed object.
  std::optional<WorkerPool> pool;
  pool.emplace();
  // With a ttl of 1 ms figures keep expiring, so recounts overlap with the changes made by the
  // threads.
  UsageCache live(1ms, counter.function(),
                  [&pool](std::function<void()> task) { pool->submit(Task(std::move(task))); });
  for (int u = 0; u < 4; ++u) {
    counter.setSize("u" + std::to_string(u), 1000);
  }
  std::atomic<bool> negative{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Seeded with the thread's index, so each thread repeats its own sequence of operations in
      // every run, though the interleaving varies.
      std::mt19937 random(t);
      for (int i = 0; i < 2000; ++i) {
        std::string name = "u" + std::to_string(random() % 4);
        switch (random() % 3) {
          case 0:
            negative = negative || live.Get(name) < 0;
            break;
          case 1:
            // Deltas range from -1000 to 1000 against a counted size of 1000, so figures are often
            // pushed towards the floor at zero.
            live.Adjust(name, static_cast<int64_t>(random() % 2001) - 1000);
            break;
          default:
            live.Invalidate(name);
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  // Joins the recounts still running, before the cache goes away.
  pool.reset();
  EXPECT_FALSE(negative);
}

// The parts that read the process-wide state: the folder walk of a user and the warm-up.
class UsageCacheStateTest : public ::testing::Test {
 protected:
  // The schema is set up through the local state before that state is moved into the process-wide
  // one, and its console output is captured to keep the test log short.
  void SetUp() override {
    ServerState state;
    state.db = std::move(Database::open(dir_.file("z.db")).value());
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(initSchema(*state.db).ok());
    ::testing::internal::GetCapturedStdout();
    state.storage_root = dir_.file("storage");
    installServerState(std::move(state));
  }
  // Puts an empty state back while the temp folder still exists, so later tests do not see this
  // database or storage root.
  void TearDown() override { installServerState(ServerState{}); }

  void addUser(const std::string& name) {
    ASSERT_TRUE(appDatabase()
                    .exec("INSERT INTO users (username, email, password) VALUES (?, ?, ?)",
                          {name, "e", "p"})
                    .ok());
  }
  // Sets a file's length without writing its content, so megabyte sizes cost little time. It fits
  // because the walk adds up file lengths, not disk blocks. Needs the storage root installed by
  // SetUp().
  void sparseFile(const std::string& rel, uintmax_t size) {
    std::filesystem::path path = std::filesystem::path(storageRoot()) / rel;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path).close();
    std::filesystem::resize_file(path, size);
  }

  testing::TempDir dir_;
};

TEST_F(UsageCacheStateTest, UserFolderCountsAllButTheAgentKit) {
  constexpr uintmax_t kMiB = 1 << 20;
  sparseFile("walker/big.bin", 6 * kMiB);
  sparseFile("walker/docs/more.bin", 3 * kMiB);
  sparseFile("walker/_notes/img.png", kMiB);
  sparseFile("walker/ZD Agent/agent.exe", 5 * kMiB);
  sparseFile("walker/docs/ZD Agent/counted", 10);
  sparseFile("bob/file", 1);
  // 6 + 3 + 1 MiB plus 10 bytes. The 5 MiB in "ZD Agent" directly under the user's folder are left
  // out, while a folder of that name deeper down counts.
  EXPECT_EQ(calcUserUsedSpace("walker"), int64_t{10 * kMiB} + 10);
  EXPECT_EQ(calcUserUsedSpace("nobody"), 0);
  // Through the process-wide cache, under a name no other test counts there.
  EXPECT_EQ(usageCache().Get("walker"), int64_t{10 * kMiB} + 10);

  installServerState(ServerState{});
  EXPECT_EQ(calcUserUsedSpace("bob"), 0) << "no storage root, nothing to walk";
}

TEST_F(UsageCacheStateTest, WarmupCountsEveryUserOnceInTurn) {
  for (const char* name : {"alice", "bob", "carol"}) {
    addUser(name);
  }
  FakeCounter counter;
  TaskQueue background;
  UsageCache cache(300s, counter.function(), background.spawner());
  counter.setSize("bob", 5);
  cache.Warmup();
  std::vector<std::string> order = counter.order();
  // Sorted before comparing, so the test demands one count per user but no particular order among
  // them.
  std::sort(order.begin(), order.end());
  EXPECT_EQ(order, (std::vector<std::string>{"alice", "bob", "carol"}));
  EXPECT_EQ(cache.Get("bob"), 5);
  EXPECT_EQ(counter.calls("bob"), 1) << "served from the warm-up's count";
  EXPECT_EQ(background.size(), 0u);
}

TEST_F(UsageCacheStateTest, WarmupEndsSilentlyWhenTheQueryFails) {
  ASSERT_TRUE(appDatabase().exec("DROP TABLE users").ok());
  FakeCounter counter;
  // Has no spawner, as nothing here asks for a figure and so no recount can be due. A failed user
  // query must leave the counter untouched.
  UsageCache cache(300s, counter.function(), nullptr);
  cache.Warmup();
  EXPECT_TRUE(counter.order().empty());
}

}  // namespace
}  // namespace zandel
