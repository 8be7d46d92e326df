#include "runtime/watch.hpp"

#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "runtime/cancel.hpp"
#include "runtime/runtime.hpp"

namespace corvanelle::runtime {
namespace {

using namespace std::chrono_literals;

TEST(CounterWatch, ChangesCollapseAndClose) {
  auto [tx, rx] = counter_pair();
  EXPECT_EQ(rx.value(), 0u);
  EXPECT_FALSE(rx.has_changed());

  // Three changes while nobody waits are one change for the receiver.
  tx.increment();
  tx.increment();
  tx.increment();
  EXPECT_EQ(rx.value(), 3u);
  EXPECT_TRUE(rx.has_changed());
  CounterReceiver copy = rx;  // starts with what rx had seen (0)
  EXPECT_TRUE(block_on(rx.changed()));
  EXPECT_FALSE(rx.has_changed());
  EXPECT_TRUE(copy.has_changed());

  // mark_seen covers changes made before it.
  tx.increment();
  copy.mark_seen();
  EXPECT_FALSE(copy.has_changed());

  // A waiter is woken by a change from another thread.
  std::jthread trigger([&tx] {
    std::this_thread::sleep_for(5ms);
    tx.increment();
  });
  EXPECT_TRUE(block_on(copy.changed()));
  trigger.join();

  // Closing ends every wait, now and later; increments after it are ignored.
  CounterSender moved = std::move(tx);
  std::jthread closer([&moved] {
    std::this_thread::sleep_for(5ms);
    moved.close();
  });
  EXPECT_FALSE(block_on(copy.changed()));
  closer.join();
  EXPECT_TRUE(rx.is_closed());
  EXPECT_FALSE(block_on(rx.changed()));
  moved.increment();
  EXPECT_EQ(rx.value(), 5u);

  // Dropping the sender closes as well.
  auto [tx2, rx2] = counter_pair();
  { CounterSender gone = std::move(tx2); }
  EXPECT_FALSE(block_on(rx2.changed()));
  EXPECT_FALSE(CounterReceiver{}.is_closed());
}

// An abandoned wait leaves nothing registered: a private loop finishes once the race is over.
TEST(CounterWatch, AbandonedWaitReleasesEverything) {
  auto [tx, rx] = counter_pair();
  auto [stop_tx, stop_rx] = cancel_pair();
  asio::io_context context;
  bool changed = true;
  asio::co_spawn(context, race(rx.changed(), stop_rx), [&](std::exception_ptr e, std::optional<bool> v) {
    EXPECT_FALSE(e);
    changed = v.has_value();
  });
  std::jthread trigger([&stop_tx] {
    std::this_thread::sleep_for(5ms);
    stop_tx.cancel();
  });
  context.run();
  EXPECT_FALSE(changed);
  tx.increment();  // no stale waiter to wake
  EXPECT_TRUE(rx.has_changed());
}

}  // namespace
}  // namespace corvanelle::runtime
