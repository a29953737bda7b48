#include "base/worker_pool.h"

#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "base/log.h"

namespace zandel {
namespace {

constexpr auto kSpin = std::chrono::microseconds(50);

}  // namespace

size_t defaultWorkerStackBytes() {
#if defined(__SANITIZE_ADDRESS__)
  return size_t{8} << 20;
#else
  return size_t{512} << 10;
#endif
}

WorkerPool::WorkerPool() : WorkerPool(Options{}) {}

WorkerPool::WorkerPool(Options options) : options_(options) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  queue_.clear();
  wake_.notify_all();
  exited_.wait(lock, [this] { return threads_ == 0; });
}

void WorkerPool::submit(Task task) {
  std::unique_lock lock(mutex_);
  queue_.push_back(std::move(task));
  queued_.store(queue_.size(), std::memory_order_release);
  // Threads that were woken, or are spinning, but have not taken their task yet still count,
  // so compare with the queue: each queued task needs a thread of its own.
  if (queue_.size() <= spinning_) {
    return;
  }
  if (queue_.size() <= idle_ + spinning_) {
    wake_.notify_one();
    return;
  }
  if (threads_ < options_.max_threads && !startThread()) {
    logLine("[ERROR] worker thread could not be started; %zu threads run", threads_);
  }
}

size_t WorkerPool::threadCount() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

bool WorkerPool::startThread() {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, options_.stack_bytes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int rc = pthread_create(&thread, &attributes, &WorkerPool::threadMain, this);
  pthread_attr_destroy(&attributes);
  if (rc != 0) {
    return false;
  }
  ++threads_;
  return true;
}

void* WorkerPool::threadMain(void* self) {
  auto* pool = static_cast<WorkerPool*>(self);
  if (pool->options_.nice != 0) {
    // Per-thread on Linux: the thread id names just this thread.
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), pool->options_.nice);
  }
  pool->work();
  return nullptr;
}

bool WorkerPool::spinForWork() {
  auto until = std::chrono::steady_clock::now() + kSpin;
  while (std::chrono::steady_clock::now() < until) {
    if (queued_.load(std::memory_order_acquire) > 0) {
      return true;
    }
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  return false;
}

void WorkerPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty() && !stopping_) {
      ++spinning_;
      lock.unlock();
      spinForWork();
      lock.lock();
      --spinning_;
    }
    while (queue_.empty() && !stopping_) {
      ++idle_;
      bool woken = wake_.wait_for(lock, std::chrono::seconds(options_.idle_seconds),
                                  [this] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woken) {
        // A thread retires after a busy spell (downloads, archives, uploads): hand the memory
        // the allocator kept from it back to the system, so the process shrinks to its resting
        // size instead of keeping its peak. The thread still counts meanwhile, so that the
        // pool's destructor (and an exit after it) waits for the trim to end.
        lock.unlock();
        trimAllocator();
        lock.lock();
        if (queue_.empty() && !stopping_) {
          --threads_;
          exited_.notify_all();
          return;
        }
      }
    }
    if (stopping_) {
      break;
    }
    Task task = std::move(queue_.front());
    queue_.pop_front();
    queued_.store(queue_.size(), std::memory_order_release);
    lock.unlock();
    task();
    task = Task();  // destroy captured state before taking the lock again
    lock.lock();
  }
  --threads_;
  exited_.notify_all();
}

unsigned usableCpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    return std::max(1, CPU_COUNT(&set));
  }
  return 1;
}

WorkerPool& backgroundPool() {
  // Never destroyed: detached tasks may still run while the process exits.
  static auto* pool = new WorkerPool();
  return *pool;
}

void trimAllocator() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return;
#else
  ::malloc_trim(0);
#endif
}

}  // namespace zandel
