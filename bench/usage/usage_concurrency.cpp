// usage_concurrency ROOT USERS FILES_PER_USER BIG_FILES ADJUST_EVERY
//
// Builds USERS user folders of FILES_PER_USER files and one folder "big" of BIG_FILES files
// under ROOT (once; later runs on the same ROOT reuse them), then runs a warm-up as the server
// does (Get for each user in turn, "big" in the middle) while one caller thread per user calls
// Get for its own user every 200 µs. With ADJUST_EVERY above 0 each caller also adjusts its
// figure every ADJUST_EVERY-th call, as a write would, which sends a background recount of that
// user to the pool. The
// cache is the server's UsageCache with the real walker and a WorkerPool; only the user list
// comes from here rather than from the database.
//
// Reported: the latency of every caller's Get except its first (the first may count its own
// user synchronously, which is allowed), split out for the calls made while the walk of "big"
// was in progress, and the duration of that walk. Two floors measured with the same callers
// put the figures in proportion: one bare mutex around a map lookup, and the cache once every
// figure is fresh and no walk runs.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/worker_pool.h"
#include "platform/tree_size.h"
#include "storage/usage_cache.h"
#include "tree_common.h"

namespace {

using Clock = std::chrono::steady_clock;

double microseconds(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) {
    return 0;
  }
  std::sort(values.begin(), values.end());
  size_t index = static_cast<size_t>(p * static_cast<double>(values.size() - 1));
  return values[index];
}

struct Call {
  Clock::time_point start;
  Clock::duration took;
};

// One thread per user calling `work(user index, call number)` every 200 µs while `running`.
template <typename Work>
class Callers {
 public:
  Callers(int users, std::atomic<bool>& running, Work work) : calls_(static_cast<size_t>(users)) {
    for (int i = 0; i < users; ++i) {
      threads_.emplace_back([this, &running, work, i] {
        std::vector<Call>& mine = calls_[static_cast<size_t>(i)];
        for (int n = 0; running.load(); ++n) {
          Clock::time_point start = Clock::now();
          sink_ += work(i, n);
          mine.push_back({start, Clock::now() - start});
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      });
    }
  }
  std::vector<std::vector<Call>> join() {
    for (std::thread& thread : threads_) {
      thread.join();
    }
    return std::move(calls_);
  }

 private:
  std::vector<std::vector<Call>> calls_;
  std::vector<std::thread> threads_;
  std::atomic<int64_t> sink_{0};
};

template <typename Work>
std::unique_ptr<Callers<Work>> startCallers(int users, std::atomic<bool>& running, Work work) {
  return std::make_unique<Callers<Work>>(users, running, std::move(work));
}

// Latencies in µs of every caller's calls from the `skip`-th on; with a window, only the calls
// that lay wholly inside it.
std::vector<double> latencies(const std::vector<std::vector<Call>>& calls, size_t skip,
                              Clock::time_point from, Clock::time_point to) {
  std::vector<double> out;
  for (const std::vector<Call>& mine : calls) {
    for (size_t n = skip; n < mine.size(); ++n) {
      if (from != Clock::time_point{} &&
          (mine[n].start < from || mine[n].start + mine[n].took > to)) {
        continue;
      }
      out.push_back(microseconds(mine[n].took));
    }
  }
  return out;
}

void report(const char* what, const std::vector<double>& us) {
  std::printf("%s: n=%zu p50=%.1f us p99=%.1f us p99.9=%.1f us max=%.1f us\n", what, us.size(),
              percentile(us, 0.5), percentile(us, 0.99), percentile(us, 0.999),
              percentile(us, 1.0));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s ROOT USERS FILES_PER_USER BIG_FILES ADJUST_EVERY\n", argv[0]);
    return 2;
  }
  const std::string root = argv[1];
  const int users = std::atoi(argv[2]);
  const int files_per_user = std::atoi(argv[3]);
  const int big_files = std::atoi(argv[4]);
  const int adjust_every = std::atoi(argv[5]);

  auto user = [](int i) { return "user" + std::to_string(i); };
  if (::mkdir(root.c_str(), 0755) == 0) {
    for (int i = 0; i < users; ++i) {
      if (zandel::bench::makeTree(root + "/" + user(i), files_per_user, 100, i) < 0) {
        std::perror("make");
        return 1;
      }
    }
    if (zandel::bench::makeTree(root + "/big", big_files, 100, 4242) < 0) {
      std::perror("make");
      return 1;
    }
  }

  zandel::WorkerPool pool;
  std::atomic<int64_t> walks{0};
  zandel::UsageCache cache(
      std::chrono::seconds(300),
      [&](const std::string& name) {
        ++walks;
        std::string folder = root + "/" + name;
        return zandel::treeFileBytes(folder, folder + "/ZD Agent");
      },
      [&pool](std::function<void()> task) { pool.submit(zandel::Task(std::move(task))); });

  // Warm the page cache for every folder once, so the runs below compare walks, not disk reads.
  for (int i = 0; i < users; ++i) {
    zandel::treeFileBytes(root + "/" + user(i), "");
  }
  zandel::treeFileBytes(root + "/big", "");

  // The floor: the same callers taking one bare mutex around a map lookup, no walk anywhere.
  std::mutex bare_mutex;
  std::unordered_map<std::string, int64_t> bare_map;
  for (int i = 0; i < users; ++i) {
    bare_map[user(i)] = i;
  }
  std::atomic<bool> running{true};
  auto bare = startCallers(users, running, [&](int i, int) {
    std::lock_guard lock(bare_mutex);
    return bare_map.find(user(i))->second;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  running = false;
  std::vector<double> bare_us = latencies(bare->join(), 0, {}, {});

  // The warm-up, with the callers reading (and possibly adjusting) their own figures.
  running = true;
  auto during = startCallers(users, running, [&](int i, int n) {
    int64_t figure = cache.Get(user(i));
    if (adjust_every > 0 && n % adjust_every == adjust_every - 1) {
      cache.Adjust(user(i), 1);
    }
    return figure;
  });
  Clock::time_point big_start;
  Clock::time_point big_end;
  Clock::time_point warm_start = Clock::now();
  for (int i = 0; i < users; ++i) {
    if (i == users / 2) {
      big_start = Clock::now();
      cache.Get("big");
      big_end = Clock::now();
    }
    cache.Get(user(i));
  }
  Clock::time_point warm_end = Clock::now();
  // Let the callers go on a little past the warm-up, as requests would.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  running = false;
  std::vector<std::vector<Call>> calls = during->join();
  std::vector<double> later = latencies(calls, 1, {}, {});
  std::vector<double> during_big = latencies(calls, 1, big_start, big_end);
  double first_max = 0;
  for (const std::vector<Call>& mine : calls) {
    if (!mine.empty()) {
      first_max = std::max(first_max, microseconds(mine.front().took));
    }
  }

  // Everything counted and fresh, no walk running: the cache alone under the same callers.
  running = true;
  auto settled = startCallers(users, running, [&](int i, int) { return cache.Get(user(i)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  running = false;
  std::vector<double> settled_us = latencies(settled->join(), 0, {}, {});

  std::printf("warm-up of %d users + big: %.1f ms; walk of big (%d files): %.1f ms\n", users,
              microseconds(warm_end - warm_start) / 1000, big_files,
              microseconds(big_end - big_start) / 1000);
  std::printf("walks taken: %lld (warm-up and background recounts)\n",
              static_cast<long long>(walks.load()));
  report("bare mutex + map lookup, no walk", bare_us);
  report("Get, all fresh, no walk", settled_us);
  report("Get after the first, whole warm-up", later);
  report("Get after the first, during the walk of big", during_big);
  std::printf("first Get of a caller (may count its own user): max=%.1f us\n", first_max);
  return 0;
}
