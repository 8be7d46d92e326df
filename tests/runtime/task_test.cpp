#include "runtime/task.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "runtime/watch.hpp"
#include "support/eventually.hpp"

namespace corvanelle::runtime {
namespace {

using namespace std::chrono_literals;

// Long enough never to end on its own in a test.
constexpr auto forever = std::chrono::milliseconds(std::chrono::hours(1));

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// What a task did: reached its end, or was unwound.
struct Trace {
  std::atomic<bool> started{false};
  std::atomic<bool> reached_end{false};
  std::atomic<bool> unwound{false};
};

asio::awaitable<void> traced(std::shared_ptr<Trace> trace, std::chrono::milliseconds d) {
  struct Unwind {
    Trace& t;
    ~Unwind() { t.unwound = true; }
  } unwind{*trace};
  trace->started = true;
  co_await pause(d);
  trace->reached_end = true;
}

TEST(JoinHandle, EndsOfATask) {
  struct Case {
    const char* name;
    std::chrono::milliseconds length;
    bool abort;
    bool reaches_end;
  };
  const Case cases[] = {
      {"returns on its own", 1ms, false, true},
      {"aborted in a long wait", forever, true, false},
      {"aborted after it ended", 0ms, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto trace = std::make_shared<Trace>();
    JoinHandle task = spawn_joinable(traced(trace, c.length));
    if (c.abort) {
      // The abort may come before the task has started: it then stops at its first wait.
      if (c.reaches_end) block_on(task.wait());
      task.abort();
    }
    block_on(task.wait());
    EXPECT_TRUE(task.is_finished());
    EXPECT_TRUE(trace->unwound);
    EXPECT_EQ(trace->reached_end.load(), c.reaches_end);
    // Waiting again, and aborting again, are harmless.
    block_on(task.wait());
    task.abort();
  }
  // A handle without a task is finished.
  EXPECT_TRUE(JoinHandle{}.is_finished());
  EXPECT_TRUE(block_on(JoinHandle{}.wait_for(0ms)));
}

TEST(JoinHandle, WaitForLimitThenAbort) {
  auto trace = std::make_shared<Trace>();
  JoinHandle task = spawn_joinable(traced(trace, forever));
  // The limit passes first: the task is still running.
  EXPECT_FALSE(block_on(task.wait_for(1ms)));
  EXPECT_FALSE(task.is_finished());
  // Aborted from a thread outside the pool, it ends; a later wait with any limit sees it.
  std::jthread([task] { task.abort(); }).join();
  EXPECT_TRUE(block_on(task.wait_for(forever)));
  EXPECT_FALSE(trace->reached_end);

  // A task that ends within the limit.
  JoinHandle quick = spawn_joinable(pause(1ms));
  EXPECT_TRUE(block_on(quick.wait_for(forever)));
}

TEST(JoinHandle, DroppingTheHandleLeavesTheTaskRunning) {
  auto [tx, rx] = counter_pair();
  auto sender = std::make_shared<CounterSender>(std::move(tx));
  auto trace = std::make_shared<Trace>();
  {
    JoinHandle dropped = spawn_joinable([](std::shared_ptr<Trace> t, CounterReceiver wake) -> asio::awaitable<void> {
      t->started = true;
      co_await wake.changed();
      t->reached_end = true;
    }(trace, rx));
  }
  sender->increment();
  // The task still runs to its end without any handle.
  EXPECT_TRUE(test::eventually([&] { return trace->reached_end.load(); }));
}

TEST(JoinHandle, EscapingExceptionEndsTheTask) {
  JoinHandle task = spawn_joinable([]() -> asio::awaitable<void> {
    throw std::runtime_error("task failed");
    co_return;
  }());
  block_on(task.wait());
  EXPECT_TRUE(task.is_finished());
}

}  // namespace
}  // namespace corvanelle::runtime
