// A pool of threads for blocking work (request handlers, audit inserts).
//
// Threads are started on demand up to a bound, run with small stacks, and retire after a while
// without work, so an idle server holds few threads. A thread that runs out of work first
// watches the queue for a few microseconds before it sleeps: under steady load the next task
// then starts without the cost of waking a sleeping thread, which on virtual machines is
// often larger than the task itself. Tasks queue when every thread is busy and
// the bound is reached. Thread-safe; submit() never blocks on a task.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

namespace zandel {

// A move-only nullary task.
class Task {
 public:
  Task() = default;
  template <typename F>
  Task(F f) : impl_(std::make_unique<Model<F>>(std::move(f))) {}  // NOLINT: implicit
  void operator()() { impl_->run(); }
  explicit operator bool() const { return impl_ != nullptr; }

 private:
  struct Concept {
    virtual ~Concept() = default;
    virtual void run() = 0;
  };
  template <typename F>
  struct Model final : Concept {
    explicit Model(F f) : fn(std::move(f)) {}
    void run() override { fn(); }
    F fn;
  };
  std::unique_ptr<Concept> impl_;
};

// The stack size of pool threads unless a pool names its own: 512 KiB, more under
// AddressSanitizer, whose instrumented frames are several times larger.
size_t defaultWorkerStackBytes();

class WorkerPool {
 public:
  struct Options {
    size_t max_threads = 512;
    size_t stack_bytes = defaultWorkerStackBytes();
    int idle_seconds = 30;
    // Scheduling niceness of the pool's threads (0: as the process); a positive value keeps
    // CPU-bound work from delaying the I/O threads.
    int nice = 0;
  };
  WorkerPool();
  explicit WorkerPool(Options options);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Lets running tasks finish; queued tasks are dropped. Threads are joined.
  ~WorkerPool();

  void submit(Task task);

  [[nodiscard]] size_t threadCount() const;

 private:
  static void* threadMain(void* self);
  void work();
  // Watches the queue without the lock for a short while; true when work appeared.
  bool spinForWork();
  bool startThread();

  Options options_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable exited_;
  std::deque<Task> queue_;
  // Mirrors queue_.size() for the lock-free look of spinning threads.
  std::atomic<size_t> queued_{0};
  size_t threads_ = 0;
  size_t idle_ = 0;
  size_t spinning_ = 0;
  bool stopping_ = false;
};

// The process-wide pool for handlers and background tasks.
WorkerPool& backgroundPool();

// The number of CPUs this process may run on (its affinity mask), at least 1.
unsigned usableCpuCount();

// Hands the memory the allocator keeps in its free lists back to the system (malloc_trim).
// Does nothing in sanitizer builds: their allocator is not the C library's, whose own state is
// then set up lazily by the first trim, and two first trims at once race inside it.
void trimAllocator();

}  // namespace zandel
