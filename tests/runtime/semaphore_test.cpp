/*
 * Tests AsyncSemaphore: permits go to waiters in arrival order, an abandoned wait leaves the
 * queue, closing refuses waiters and newcomers, and a permit is counted back only once. Most tests
 * use Scenario, which drives a private single-threaded loop by hand: start spawns a holder and
 * polls, and release or give_up raises that holder's flag and polls again, so each log check sees
 * every step that could run by then. The last test instead runs 32 tasks on the pool and records
 * the peak number holding a permit at once.
 */
#include "runtime/semaphore.hpp"

#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "runtime/cancel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "support/eventually.hpp"

#include <atomic>
#include <thread>

namespace corvanelle::runtime {
namespace {

// Tasks on a private single-threaded loop, step by step: each takes a permit (or is refused), notes it,
// and holds the permit until its own release flag is raised; a task can also give up while waiting.
struct Scenario {
  asio::io_context context;
  AsyncSemaphore semaphore{2};
  std::vector<std::string> log;
  std::vector<CancelSender> releases;
  std::vector<CancelSender> give_ups;

  void poll() {
    context.restart();  // the loop stops whenever it runs out of work
    context.poll();
  }
  void start(std::string name) {
    auto [release_tx, release_rx] = cancel_pair();
    auto [give_up_tx, give_up_rx] = cancel_pair();
    releases.push_back(std::move(release_tx));
    give_ups.push_back(std::move(give_up_tx));
    asio::co_spawn(context, hold(name, release_rx, give_up_rx), asio::detached);
    poll();
  }
  asio::awaitable<void> hold(std::string name, CancelReceiver release, CancelReceiver give_up) {
    // A nullopt from race means the give-up flag won. Otherwise the acquire result is present, and
    // a falsy result means the semaphore refused the permit.
    auto permit = co_await race(semaphore.acquire(), give_up);
    if (!permit) {
      log.push_back(name + ":gave-up");
      co_return;
    }
    if (!*permit) {
      log.push_back(name + ":refused");
      co_return;
    }
    log.push_back(name);
    // The permit stays alive in this frame until the release flag is raised, so it is given back
    // only when the coroutine returns.
    co_await release.wait();
  }
  void release(std::size_t i) {
    releases.at(i).cancel();
    poll();
  }
  void give_up(std::size_t i) {
    give_ups.at(i).cancel();
    poll();
  }
  std::string got() const {
    std::string s;
    for (auto& n : log) s += n + " ";
    return s;
  }
};

// Trace: a and b take both permits while c, d and e queue. After d gives up, releasing a hands its
// permit to c, and releasing b skips the departed d and goes to e. Releasing c and e then returns
// both permits.
TEST(AsyncSemaphore, PermitsInArrivalOrderAbandonedWaitsLeaveTheQueue) {
  Scenario s;
  s.start("a");  // 0
  s.start("b");  // 1
  s.start("c");  // 2: waits
  s.start("d");  // 3: waits
  s.start("e");  // 4: waits
  EXPECT_EQ(s.got(), "a b ");
  EXPECT_EQ(s.semaphore.available(), 0u);
  EXPECT_EQ(s.semaphore.waiting(), 3u);
  EXPECT_FALSE(s.semaphore.try_acquire()) << "no newcomer jumps the queue";
  s.give_up(3);  // d leaves the queue
  EXPECT_EQ(s.got(), "a b d:gave-up ");
  s.release(0);
  EXPECT_EQ(s.got(), "a b d:gave-up c ");
  s.release(1);
  EXPECT_EQ(s.got(), "a b d:gave-up c e ");
  s.release(2);
  s.release(4);
  EXPECT_EQ(s.semaphore.available(), 2u);
  EXPECT_EQ(s.semaphore.waiting(), 0u);
}

TEST(AsyncSemaphore, ClosingRefusesWaitersAndNewcomersButKeepsHeldPermits) {
  Scenario s;
  s.start("a");
  s.start("b");
  s.start("c");
  s.semaphore.close();
  // The poll lets the refused waiter c resume and log before the check.
  s.poll();
  EXPECT_EQ(s.got(), "a b c:refused ");
  s.start("d");
  EXPECT_EQ(s.got(), "a b c:refused d:refused ");
  EXPECT_FALSE(s.semaphore.try_acquire());
  s.release(0);
  s.release(1);
  EXPECT_EQ(s.semaphore.available(), 2u) << "permits held at the close are given back as usual";
}

TEST(AsyncSemaphore, APermitGivenBackTwiceCountsOnce) {
  AsyncSemaphore semaphore(1);
  auto permit = semaphore.try_acquire();
  ASSERT_TRUE(permit);
  AsyncSemaphore::Permit moved = std::move(permit);
  // Releasing a moved-from permit changes no count, and the second release of moved adds nothing:
  // 0 becomes 1, not 2.
  permit.release();  // the moved-from permit holds nothing
  EXPECT_EQ(semaphore.available(), 0u);
  moved.release();
  moved.release();
  EXPECT_EQ(semaphore.available(), 1u);
}

}  // namespace
}  // namespace corvanelle::runtime

namespace corvanelle::runtime {
namespace {

TEST(AsyncSemaphore, ManyTasksOnThePoolNeverHoldMoreThanThePermits) {
  auto semaphore = std::make_shared<AsyncSemaphore>(4);
  std::atomic<int> holding{0}, most{0}, done{0};
  auto [release_tx, release_rx] = cancel_pair();
  std::vector<JoinHandle> tasks;
  for (int i = 0; i < 32; ++i) {
    tasks.push_back(spawn_joinable([](std::shared_ptr<AsyncSemaphore> s, std::atomic<int>& holding, std::atomic<int>& most,
                                      std::atomic<int>& done, CancelReceiver release) -> asio::awaitable<void> {
      auto permit = co_await s->acquire();
      if (!permit) co_return;
      const int now = ++holding;
      int seen = most.load();
      // This raises most to now only if now is larger. On failure compare_exchange_weak reloads
      // seen, and the loop retries until most is at least now.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      co_await release.wait();
      --holding;
      ++done;
    }(semaphore, holding, most, done, release_rx)));
  }
  // Every task either holds a permit or waits in the queue before the counts are compared.
  EXPECT_TRUE(test::eventually([&] { return static_cast<std::size_t>(holding.load()) + semaphore->waiting() == 32u; }));
  EXPECT_EQ(holding.load(), 4);
  EXPECT_EQ(semaphore->waiting(), 28u);
  // Every holder ends, and each freed permit lets a waiter in, whose wait on the already cancelled
  // flag ends at once.
  release_tx.cancel();
  for (auto& t : tasks) block_on(t.wait());
  EXPECT_EQ(most.load(), 4);
  EXPECT_EQ(done.load(), 32);
  EXPECT_EQ(semaphore->available(), 4u);
}

}  // namespace
}  // namespace corvanelle::runtime
