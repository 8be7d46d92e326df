#include "runtime/runtime.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "runtime/cancel.hpp"

namespace corvanelle::runtime {
namespace {

using namespace std::chrono_literals;

TEST(Runtime, BlockOnReturnsValuesAndRethrows) {
  EXPECT_EQ(block_on([]() -> asio::awaitable<int> { co_return 42; }()), 42);
  // Move-only results, void tasks.
  auto owned = block_on([]() -> asio::awaitable<std::unique_ptr<int>> { co_return std::make_unique<int>(5); }());
  ASSERT_TRUE(owned);
  EXPECT_EQ(*owned, 5);
  bool ran = false;
  block_on([](bool& r) -> asio::awaitable<void> {
    r = on_pool_thread();
    co_return;
  }(ran));
  EXPECT_TRUE(ran) << "the task runs on the pool";
  EXPECT_THROW(block_on([]() -> asio::awaitable<int> {
                 throw std::runtime_error("boom");
                 co_return 0;
               }()),
               std::runtime_error);
}

// A task on the pool that blocks on another task: the pool must not wait on itself.
TEST(Runtime, BlockOnFromPoolThreadDoesNotDeadlock) {
  auto outer = []() -> asio::awaitable<int> {
    int sum = 0;
    for (int i = 0; i < 8; ++i) {
      sum += block_on([](int v) -> asio::awaitable<int> {
        asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
        co_await t.async_wait(asio::use_awaitable);
        co_return v;
      }(i));
    }
    co_return sum;
  };
  // As many as the pool has threads, and some more.
  std::vector<std::future<int>> results;
  for (unsigned i = 0; i < std::thread::hardware_concurrency() + 2; ++i) {
    results.push_back(std::async(std::launch::async, [&] { return block_on(outer()); }));
  }
  for (auto& r : results) EXPECT_EQ(r.get(), 28);
}

TEST(Runtime, SpawnSwallowsEscapedExceptions) {
  std::promise<void> done;
  spawn([]() -> asio::awaitable<void> {
    throw std::runtime_error("escaped on purpose");
    co_return;
  }());
  spawn([](std::promise<void>& d) -> asio::awaitable<void> {
    d.set_value();
    co_return;
  }(done));
  done.get_future().get();
  // The process is still here and the pool still runs tasks.
  EXPECT_EQ(block_on([]() -> asio::awaitable<int> { co_return 1; }()), 1);
}

TEST(Runtime, RunBlockingRunsOffPoolAndResumesOnIt) {
  struct Seen {
    bool job_on_pool = true;
    bool resumed_on_pool = false;
    std::string value;
  };
  auto seen = block_on([]() -> asio::awaitable<Seen> {
    Seen s;
    s.value = co_await run_blocking([&s] {
      s.job_on_pool = on_pool_thread();
      return std::string("done");
    });
    s.resumed_on_pool = on_pool_thread();
    co_return s;
  }());
  EXPECT_FALSE(seen.job_on_pool);
  EXPECT_TRUE(seen.resumed_on_pool);
  EXPECT_EQ(seen.value, "done");

  int counter = 0;
  block_on([](int& c) -> asio::awaitable<void> { co_await run_blocking([&c] { ++c; }); }(counter));
  EXPECT_EQ(counter, 1);

  EXPECT_THROW(block_on(run_blocking([]() -> int { throw std::logic_error("bad"); })), std::logic_error);
}

// A blocking job that outlives a lost race: the flag is raised once the job runs, the race ends with the
// flag while the job is still blocked, and the job's result, coming later, is dropped. (The flag waits for
// the job to start: a wait abandoned before its job was queued never runs the job at all.)
TEST(Runtime, RunBlockingCanBeAbandoned) {
  std::promise<void> started;
  auto job_started = started.get_future();
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> job_finished = false;
  auto [tx, rx] = cancel_pair();
  std::jthread trigger([&job_started, &tx] {
    job_started.wait();
    tx.cancel();
  });
  auto got = block_on(race(run_blocking([&started, released, &job_finished] {
                             started.set_value();
                             released.wait();
                             job_finished = true;
                             return 1;
                           }),
                           rx));
  EXPECT_FALSE(got.has_value());
  EXPECT_FALSE(job_finished);
  release.set_value();
  while (!job_finished) std::this_thread::sleep_for(1ms);
}

}  // namespace
}  // namespace corvanelle::runtime
