#include "runtime/cancel.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "runtime/runtime.hpp"

namespace corvanelle::runtime {
namespace {

using namespace std::chrono_literals;

// Long enough never to end on its own in a test; a test only ends because of the flag.
constexpr auto forever = std::chrono::milliseconds(std::chrono::hours(1));

asio::awaitable<int> value_after(std::chrono::milliseconds d, int v) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
  co_return v;
}

TEST(Cancel, FlagStates) {
  struct Case {
    const char* name;
    void (*act)(CancelSender&);
    bool cancelled;
  };
  const Case cases[] = {
      {"fresh", [](CancelSender&) {}, false},
      {"sent", [](CancelSender& s) { s.cancel(); }, true},
      {"closed", [](CancelSender& s) { s.close(); }, true},
      {"dropped", [](CancelSender& s) { CancelSender gone = std::move(s); }, true},
      {"replaced", [](CancelSender& s) { s = cancel_pair().first; }, true},
      {"sent twice", [](CancelSender& s) { s.cancel(); s.cancel(); }, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = cancel_pair();
    CancelReceiver copy = rx;
    c.act(tx);
    EXPECT_EQ(rx.is_cancelled(), c.cancelled);
    EXPECT_EQ(copy.is_cancelled(), c.cancelled);
    if (c.cancelled) {
      // Every wait on a changed flag ends at once, repeatedly.
      block_on(rx.wait());
      block_on(copy.wait());
      EXPECT_TRUE(block_on(sleep_or_cancel(rx, forever)));
      EXPECT_FALSE(block_on(race(value_after(forever, 1), rx)).has_value());
    }
  }
  EXPECT_FALSE(CancelReceiver{}.is_cancelled());
}

// A sender tells its own receivers (copies included) from those of another flag, as the owner of a map of
// senders needs when it takes out only the entry it put in.
TEST(Cancel, SenderKnowsItsReceivers) {
  auto [tx, rx] = cancel_pair();
  auto [other_tx, other_rx] = cancel_pair();
  const CancelReceiver copy = rx;
  const CancelReceiver none;
  struct Case {
    const char* name;
    const CancelReceiver& receiver;
    bool fed;
  };
  const Case cases[] = {
      {"its receiver", rx, true},
      {"a copy of it", copy, true},
      {"another flag's receiver", other_rx, false},
      {"a receiver of no flag", none, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tx.feeds(c.receiver), c.fed);
  }
  tx.cancel();
  EXPECT_TRUE(tx.feeds(rx)) << "a sent flag is still its own";
  CancelSender moved = std::move(tx);
  EXPECT_TRUE(moved.feeds(rx));
  moved.close();
  EXPECT_FALSE(moved.feeds(rx)) << "a closed sender feeds nothing";
  EXPECT_FALSE(CancelSender{}.feeds(CancelReceiver{}));
}

TEST(Cancel, SleepOrCancel) {
  struct Case {
    const char* name;
    std::chrono::milliseconds duration;
    int act;  // 0 nothing, 1 cancel during the wait, 2 drop the sender during the wait
    bool expected;
  };
  const Case cases[] = {
      {"zero duration, open flag", 0ms, 0, false},
      {"short duration runs out", 5ms, 0, false},
      {"cancel during a long sleep", forever, 1, true},
      {"sender dropped during a long sleep", forever, 2, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = cancel_pair();
    auto sender = std::make_shared<CancelSender>(std::move(tx));
    std::jthread trigger;
    if (c.act != 0) {
      trigger = std::jthread([sender, act = c.act] {
        std::this_thread::sleep_for(10ms);
        if (act == 1) sender->cancel(); else sender->close();
      });
    }
    EXPECT_EQ(block_on(sleep_or_cancel(rx, c.duration)), c.expected);
  }
}

TEST(Cancel, RaceReturnsOpResultOrNullopt) {
  auto [tx, rx] = cancel_pair();
  EXPECT_EQ(block_on(race(value_after(1ms, 7), rx)), std::optional<int>(7));
  EXPECT_TRUE(block_on(race([]() -> asio::awaitable<void> { co_return; }(), rx)));
  // Results without a default constructor, move-only results.
  struct NoDefault {
    explicit NoDefault(int v) : value(v) {}
    int value;
  };
  auto nd = block_on(race([]() -> asio::awaitable<NoDefault> { co_return NoDefault(4); }(), rx));
  ASSERT_TRUE(nd);
  EXPECT_EQ(nd->value, 4);
  auto make_owned = []() -> asio::awaitable<std::unique_ptr<int>> { co_return std::make_unique<int>(2); };
  auto owned = block_on(race(make_owned(), rx));
  ASSERT_TRUE(owned && *owned);
  EXPECT_EQ(**owned, 2);
  // A default receiver never wins; an exception of the op comes through.
  EXPECT_EQ(block_on(race(value_after(1ms, 8), CancelReceiver{})), std::optional<int>(8));
  EXPECT_THROW(block_on(race([]() -> asio::awaitable<int> {
                                throw std::runtime_error("op failed");
                                co_return 0;
                              }(),
                              rx)),
               std::runtime_error);

  std::jthread trigger([&tx] {
    std::this_thread::sleep_for(10ms);
    tx.cancel();
  });
  EXPECT_EQ(block_on(race(value_after(forever, 7), rx)), std::nullopt);
  EXPECT_FALSE(block_on(race([]() -> asio::awaitable<void> { co_await value_after(forever, 0); }(), rx)));
}

}  // namespace
}  // namespace corvanelle::runtime

namespace corvanelle::runtime {
namespace {

// On a private event loop, run() only returns once nothing is pending: a race whose loser still held its
// timer or its wait on the flag would keep it running for an hour.
TEST(Cancel, AbandonedLoserReleasesEverything) {
  struct Case {
    const char* name;
    asio::awaitable<bool> (*task)(CancelReceiver);
  };
  const Case cases[] = {
      {"sleep_or_cancel", [](CancelReceiver rx) { return sleep_or_cancel(rx, forever); }},
      {"race of a timer",
       [](CancelReceiver rx) -> asio::awaitable<bool> {
         co_return !(co_await race(value_after(forever, 1), rx)).has_value();
       }},
      {"race of a flag wait",
       [](CancelReceiver rx) -> asio::awaitable<bool> {
         auto [other_tx, other_rx] = cancel_pair();
         co_return !co_await race(other_rx.wait(), rx);
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = cancel_pair();
    asio::io_context context;
    bool flag_won = false;
    asio::co_spawn(context, c.task(rx), [&](std::exception_ptr e, bool won) {
      EXPECT_FALSE(e);
      flag_won = won;
    });
    std::jthread trigger([&tx] {
      std::this_thread::sleep_for(10ms);
      tx.cancel();
    });
    context.run();
    EXPECT_TRUE(flag_won);
  }
}

// The op finishing first also releases the wait on the flag; the flag can be cancelled afterwards.
TEST(Cancel, WinningOpReleasesFlagWait) {
  auto [tx, rx] = cancel_pair();
  asio::io_context context;
  std::optional<int> got;
  asio::co_spawn(context, race(value_after(1ms, 3), rx),
                 [&](std::exception_ptr, std::optional<int> v) { got = v; });
  context.run();
  EXPECT_EQ(got, 3);
  tx.cancel();
  EXPECT_TRUE(rx.is_cancelled());
}

}  // namespace
}  // namespace corvanelle::runtime
