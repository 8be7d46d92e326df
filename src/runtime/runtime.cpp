/*
 * Implements the two pools: an Asio io_context run by a fixed number of detached threads for
 * tasks, and a growable blocking pool fed through a mutex-guarded job queue. Both are created on
 * first use and deliberately never destroyed. Each spawned task gets a fresh strand of the
 * io_context. run_here gives block_on a one-thread io_context on the caller's own thread.
 * Exceptions that escape pool handlers, tasks and blocking jobs all end in report_escaped, which
 * writes them to standard error and swallows them.
 */
#include "runtime/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <stdexcept>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

namespace corvanelle::runtime {

namespace {

// Set on each task-pool thread before it runs anything. block_on reads it through on_pool_thread,
// so it never waits on a future from inside the pool.
thread_local bool t_pool_thread = false;

struct Pool {
  asio::io_context context;
  // Without this guard, run() would return as soon as no work was queued, and the pool threads
  // would end.
  asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};

  explicit Pool(unsigned threads) : context(static_cast<int>(threads)) {
    for (unsigned i = 0; i < threads; ++i) {
      std::thread([this] {
        t_pool_thread = true;
        pthread_setname_np(pthread_self(), "corvanelle-rt");
        // A handler that throws must not take a pool thread down with it.
        for (;;) {
          try {
            // After an exception, the loop calls run() again on the same context, so the thread
            // keeps serving.
            context.run();
            return;
          } catch (...) {
            detail::report_escaped("runtime handler", std::current_exception());
          }
        }
      }).detach();
    }
  }
};

Pool& pool() {
  // Never destroyed: tasks may run until the process ends.
  static Pool* instance = new Pool(std::max(2u, std::thread::hardware_concurrency()));
  return *instance;
}

// The blocking pool: threads start when a job finds no idle thread, up to a fixed cap; a thread that
// stays idle for a while leaves.
struct BlockingPool {
  static constexpr std::size_t max_threads = 64;
  static constexpr auto idle_keep = std::chrono::seconds(10);

  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::move_only_function<void()>> jobs;
  std::size_t threads = 0;
  std::size_t idle = 0;

  void submit(std::move_only_function<void()> job) {
    bool start = false;
    {
      std::lock_guard lock(mutex);
      jobs.push_back(std::move(job));
      // A thread starts only when queued jobs outnumber idle threads. With 2 idle threads and 3
      // queued jobs, one more starts; with 3 idle threads, none does.
      if (idle < jobs.size() && threads < max_threads) {
        ++threads;
        start = true;
      }
    }
    if (start) {
      try {
        std::thread([this] { work(); }).detach();
      } catch (...) {
        std::lock_guard lock(mutex);
        --threads;
        if (threads == 0) {
          // Nobody would ever run the queued jobs: report it loudly instead of hanging silently.
          detail::report_escaped("blocking pool: cannot start a thread", std::current_exception());
        }
      }
    }
    ready.notify_one();
  }

  void work() {
    pthread_setname_np(pthread_self(), "corvanelle-blk");
    std::unique_lock lock(mutex);
    for (;;) {
      ++idle;
      // The predicate absorbs spurious wake-ups. A false result means 10 seconds passed with no
      // job, and the thread leaves.
      bool got = ready.wait_for(lock, idle_keep, [this] { return !jobs.empty(); });
      --idle;
      if (!got) {
        --threads;
        return;
      }
      auto job = std::move(jobs.front());
      jobs.pop_front();
      lock.unlock();
      try {
        job();
      } catch (...) {
        detail::report_escaped("blocking job", std::current_exception());
      }
      // Destroys the job's captures before the lock is retaken, so their destructors never run
      // under the mutex.
      job = nullptr;
      lock.lock();
    }
  }
};

BlockingPool& blocking_pool() {
  static BlockingPool* instance = new BlockingPool();
  return *instance;
}

}  // namespace

asio::any_io_executor executor() { return pool().context.get_executor(); }

asio::any_io_executor task_executor() { return asio::make_strand(pool().context.get_executor()); }

bool on_pool_thread() { return t_pool_thread; }

void spawn(asio::awaitable<void> task) {
  asio::co_spawn(task_executor(), std::move(task), [](std::exception_ptr error) {
    if (error) detail::report_escaped("task", error);
  });
}

namespace detail {

void submit_blocking(std::move_only_function<void()> job) { blocking_pool().submit(std::move(job)); }

void report_escaped(const char* where, std::exception_ptr error) noexcept {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::fputs(fmt::format("corvanelle: {} ended with an exception: {}\n", where, e.what()).c_str(), stderr);
  } catch (...) {
    std::fputs(fmt::format("corvanelle: {} ended with an unknown exception\n", where).c_str(), stderr);
  }
}

void run_here(asio::awaitable<void> task) {
  asio::io_context context(1);
  asio::co_spawn(context, std::move(task), asio::detached);
  context.run();
}

}  // namespace detail

}  // namespace corvanelle::runtime
