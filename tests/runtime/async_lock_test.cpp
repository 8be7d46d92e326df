#include "runtime/async_lock.hpp"

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "runtime/cancel.hpp"
#include "runtime/runtime.hpp"

namespace corvanelle::runtime {
namespace {

// Drives tasks on a private single-threaded loop, step by step: each task takes the lock, notes it,
// and holds it until its own release flag is raised.
struct Scenario {
  asio::io_context context;
  AsyncRwLock lock;
  std::vector<std::string> log;
  std::vector<CancelSender> releases;

  void start(std::string name, bool writer) {
    auto [tx, rx] = cancel_pair();
    releases.push_back(std::move(tx));
    asio::co_spawn(context, hold(name, writer, rx), asio::detached);
    context.poll();
  }
  asio::awaitable<void> hold(std::string name, bool writer, CancelReceiver release) {
    if (writer) {
      auto guard = co_await lock.write();
      log.push_back(name);
      co_await release.wait();
    } else {
      auto guard = co_await lock.read();
      log.push_back(name);
      co_await release.wait();
    }
  }
  void release(std::size_t index) {
    releases.at(index).cancel();
    context.poll();
  }
  std::string got() const {
    std::string s;
    for (auto& n : log) s += n + " ";
    return s;
  }
};

TEST(AsyncLock, ReadersShareWritersExcludeInArrivalOrder) {
  Scenario s;
  s.start("r1", false);  // 0
  s.start("r2", false);  // 1: readers together
  EXPECT_EQ(s.got(), "r1 r2 ");
  EXPECT_FALSE(s.lock.try_write());
  s.start("w1", true);  // 2: waits for both readers
  s.start("r3", false);  // 3: queued behind the waiting writer, not let in beside r1 and r2
  s.start("w2", true);   // 4
  s.start("r4", false);  // 5
  s.start("r5", false);  // 6
  EXPECT_EQ(s.got(), "r1 r2 ");
  EXPECT_FALSE(s.lock.try_read()) << "a queued writer holds back new readers";
  s.release(0);
  EXPECT_EQ(s.got(), "r1 r2 ");
  s.release(1);
  EXPECT_EQ(s.got(), "r1 r2 w1 ");
  s.release(2);
  EXPECT_EQ(s.got(), "r1 r2 w1 r3 ");
  s.release(3);
  EXPECT_EQ(s.got(), "r1 r2 w1 r3 w2 ");
  s.release(4);
  EXPECT_EQ(s.got(), "r1 r2 w1 r3 w2 r4 r5 ");
  s.release(5);
  s.release(6);
  EXPECT_TRUE(s.lock.try_write());
}

TEST(AsyncLock, MutexIsExclusive) {
  asio::io_context context;
  AsyncMutex mutex;
  std::vector<int> order;
  auto [tx, rx] = cancel_pair();
  auto task = [&](int id, CancelReceiver hold) -> asio::awaitable<void> {
    auto guard = co_await mutex.lock();
    order.push_back(id);
    co_await hold.wait();
  };
  auto [done_tx, done_rx] = cancel_pair();
  done_tx.close();
  asio::co_spawn(context, task(1, rx), asio::detached);
  asio::co_spawn(context, task(2, done_rx), asio::detached);
  asio::co_spawn(context, task(3, done_rx), asio::detached);
  context.poll();
  EXPECT_EQ(order, std::vector<int>{1});
  EXPECT_FALSE(mutex.try_lock());
  tx.cancel();
  context.run();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(mutex.try_lock());
}

// A waiter that gives up must not leave the lock blocked for anyone else.
TEST(AsyncLock, AbandonedWaitersDoNotBlockOthers) {
  struct Case {
    const char* name;
    bool writer_waits;
    bool grant_before_abandon;  // the lock is handed over just before the waiter is given up
  };
  const Case cases[] = {
      {"reader gives up while queued", false, false},
      {"writer gives up while queued", true, false},
      {"reader given up after the grant", false, true},
      {"writer given up after the grant", true, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    AsyncRwLock lock;
    {
      asio::io_context context;
      auto holder = lock.try_write();
      ASSERT_TRUE(holder);
      auto [tx, rx] = cancel_pair();
      bool got = true;
      auto waiter = [&]() -> asio::awaitable<void> {
        if (c.writer_waits) {
          got = (co_await race(lock.write(), rx)).has_value();
        } else {
          got = (co_await race(lock.read(), rx)).has_value();
        }
      };
      asio::co_spawn(context, waiter(), asio::detached);
      context.poll();
      if (c.grant_before_abandon) {
        holder.unlock();  // grants the waiter; its wake-up is queued but not run yet
        tx.cancel();
        // The loop is dropped with the waiter still suspended: its frame is destroyed here.
      } else {
        tx.cancel();
        context.poll();
        EXPECT_FALSE(got);
        holder.unlock();
      }
    }
    auto again = lock.try_write();
    EXPECT_TRUE(again) << "the lock is free again";
  }
}

asio::awaitable<void> cancel_soon(CancelSender tx) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  tx.cancel();
}

// Many tasks on the shared pool: readers never overlap a writer, writers never overlap each other, and
// every task, including those that give up on a wait, finishes.
TEST(AsyncLock, ContentionOnThePool) {
  AsyncRwLock lock;
  std::atomic<int> readers = 0, writers = 0, violations = 0, finished = 0;
  constexpr int tasks = 16, rounds = 200;
  std::promise<void> all_done;
  for (int t = 0; t < tasks; ++t) {
    spawn([](int t, AsyncRwLock& lock, std::atomic<int>& readers, std::atomic<int>& writers,
             std::atomic<int>& violations, std::atomic<int>& finished, std::promise<void>& all_done)
              -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      for (int i = 0; i < rounds; ++i) {
        if ((i + t) % 7 == 0) {
          auto guard = co_await lock.write();
          if (writers.fetch_add(1) != 0 || readers.load() != 0) ++violations;
          co_await asio::post(ex, asio::use_awaitable);
          writers.fetch_sub(1);
        } else if ((i + t) % 11 == 0) {
          // Gives up on a wait that may or may not have been granted yet.
          auto [tx, rx] = cancel_pair();
          asio::co_spawn(ex, cancel_soon(std::move(tx)), asio::detached);
          auto got = co_await race(lock.write(), rx);
          if (got) {
            if (writers.fetch_add(1) != 0 || readers.load() != 0) ++violations;
            writers.fetch_sub(1);
          }
        } else {
          auto guard = co_await lock.read();
          readers.fetch_add(1);
          if (writers.load() != 0) ++violations;
          co_await asio::post(ex, asio::use_awaitable);
          readers.fetch_sub(1);
        }
      }
      if (finished.fetch_add(1) + 1 == tasks) all_done.set_value();
    }(t, lock, readers, writers, violations, finished, all_done));
  }
  all_done.get_future().get();
  EXPECT_EQ(violations.load(), 0);
  EXPECT_TRUE(lock.try_write());
}

}  // namespace
}  // namespace corvanelle::runtime
