#include "relay_protocol/handle.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include <boost/asio/steady_timer.hpp>

#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"

namespace corvanelle::relay_protocol {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using runtime::block_on;

constexpr auto forever = milliseconds(hours(1));

// A stand-in relay task: ends when its stop flag changes, or ignores it (and must be aborted).
struct FakeRelay {
  std::atomic<bool> stopped_by_flag{false};
  std::atomic<bool> unwound{false};
  std::atomic<int> nudges{0};
  runtime::CounterReceiver nudge_rx;
  runtime::JoinHandle task;
};

asio::awaitable<void> obeying_relay(std::shared_ptr<FakeRelay> relay, runtime::CancelReceiver stop) {
  struct Unwind {
    FakeRelay& r;
    ~Unwind() { r.unwound = true; }
  } unwind{*relay};
  co_await stop.wait();
  relay->stopped_by_flag = true;
}

asio::awaitable<void> deaf_relay(std::shared_ptr<FakeRelay> relay, runtime::CancelReceiver) {
  struct Unwind {
    FakeRelay& r;
    ~Unwind() { r.unwound = true; }
  } unwind{*relay};
  asio::steady_timer timer(co_await asio::this_coro::executor, forever);
  co_await timer.async_wait(asio::use_awaitable);
}

// Puts a running relay for `org` in the slot, as the relay start does.
std::shared_ptr<FakeRelay> install(RelaySlot& slot, std::string org, bool obeys) {
  auto relay = std::make_shared<FakeRelay>();
  auto [stop_tx, stop_rx] = runtime::cancel_pair();
  auto [nudge_tx, nudge_rx] = runtime::counter_pair();
  relay->nudge_rx = nudge_rx;
  relay->task = runtime::spawn_joinable(obeys ? obeying_relay(relay, stop_rx) : deaf_relay(relay, stop_rx));
  std::lock_guard lock(slot.mutex);
  slot.handle = RelayHandle{std::move(org), std::move(stop_tx), std::move(nudge_tx), relay->task};
  return relay;
}

std::shared_ptr<RelayStatusCell> status_with(RelayStatus value) {
  auto cell = std::make_shared<RelayStatusCell>();
  cell->value = std::move(value);
  return cell;
}

TEST(RelayHandle, NudgeReachesTheRunningRelayOnly) {
  RelaySlot slot;
  nudge_relay(slot);  // empty slot: nothing happens
  EXPECT_FALSE(slot.handle);

  auto relay = install(slot, "org-1", true);
  nudge_relay(slot);
  nudge_relay(slot);
  EXPECT_EQ(relay->nudge_rx.value(), 2u);
  EXPECT_TRUE(relay->nudge_rx.has_changed());
  EXPECT_TRUE(block_on(relay->nudge_rx.changed()));

  auto stopped = stop_relay(slot, std::make_shared<RelayStatusCell>());
  block_on(stopped.stopper.wait());
  EXPECT_FALSE(block_on(relay->nudge_rx.changed()));  // the handle is gone: its counter is closed
}

TEST(RelayHandle, StopRelay) {
  struct Case {
    const char* name;
    bool running;
    bool obeys;
    bool stopped_by_flag;
  };
  const Case cases[] = {
      {"nothing running", false, false, false},
      {"relay that ends on its stop flag", true, true, true},
      {"relay that ignores the flag is aborted after the grace", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelaySlot slot;
    std::shared_ptr<FakeRelay> relay;
    if (c.running) relay = install(slot, "org-1", c.obeys);
    auto status = status_with({true, "https://relay.example/connect", "2026-01-02T03:04:05Z", "old failure"});

    auto tasks = stop_relay(slot, status, c.obeys ? forever : 1ms);
    EXPECT_FALSE(slot.handle);
    block_on(tasks.stopper.wait());
    block_on(tasks.reset.wait());

    if (relay) {
      block_on(relay->task.wait());  // ended by its flag, or by the stopper's abort
      EXPECT_TRUE(relay->unwound);
      EXPECT_EQ(relay->stopped_by_flag.load(), c.stopped_by_flag);
    }
    // Reset in every case: not connected, no time; the URL and the last error stay.
    EXPECT_EQ(block_on(relay_status_snapshot(status)),
              (RelayStatus{false, "https://relay.example/connect", std::nullopt, "old failure"}));
  }
}

TEST(RelayHandle, StatusLifecycleAndText) {
  runtime::ScopedFakeClock clock(sys_days{2026y / March / 14} + 9h + 26min + 53s + 500ms);
  auto status = std::make_shared<RelayStatusCell>();
  EXPECT_EQ(write_relay_status(block_on(relay_status_snapshot(status))), R"({"connected":false})");

  status->value.relay_url = "wss://relay.example/r";
  status->value.last_error = "relay connect timed out";
  EXPECT_EQ(write_relay_status(block_on(relay_status_snapshot(status))),
            R"({"connected":false,"relayUrl":"wss://relay.example/r","lastError":"relay connect timed out"})");

  // Acknowledged: connected since now, the error cleared, the URL kept.
  block_on(mark_relay_connected(status));
  EXPECT_EQ(write_relay_status(block_on(relay_status_snapshot(status))),
            R"({"connected":true,"relayUrl":"wss://relay.example/r","since":"2026-03-14T09:26:53Z"})");

  // Lost afterwards: not connected, no time, the URL kept.
  block_on(reset_relay_status(status));
  EXPECT_EQ(block_on(relay_status_snapshot(status)), (RelayStatus{false, "wss://relay.example/r", {}, {}}));
}

TEST(RelayHandle, OnlyTheCurrentGenerationWritesTheStatus) {
  RelaySlot slot;
  auto status = std::make_shared<RelayStatusCell>();
  // A relay of generation 1 is running and acknowledged.
  std::uint64_t first = 0;
  {
    std::lock_guard lock(slot.mutex);
    first = next_status_generation(*status);
  }
  block_on(mark_relay_connected(status, first));
  EXPECT_TRUE(block_on(relay_status_snapshot(status)).connected);

  // Stopped: the stop's reset runs late, after a new relay (generation 3) was started and acknowledged.
  auto relay = install(slot, "org-1", true);
  std::uint64_t third = 0;
  StopTasks stopped;
  {
    // The reset waits behind a reader until the next generation was taken.
    auto reader = block_on(status->lock.read());
    stopped = stop_relay(slot, status);
    std::lock_guard lock(slot.mutex);
    third = next_status_generation(*status);
  }
  EXPECT_EQ(third, first + 2);
  block_on(mark_relay_connected(status, third));
  block_on(stopped.reset.wait());
  block_on(stopped.stopper.wait());
  EXPECT_TRUE(block_on(relay_status_snapshot(status)).connected) << "a late reset does not hide the new relay";

  // The old relay's writes are refused; the current one's go through.
  std::function<void(RelayStatus&)> fail = [](RelayStatus& s) { s.last_error = "old relay failure"; };
  EXPECT_FALSE(block_on(update_relay_status(status, first, fail)));
  EXPECT_FALSE(block_on(relay_status_snapshot(status)).last_error);
  EXPECT_TRUE(block_on(update_relay_status(status, third, fail)));
  EXPECT_EQ(block_on(relay_status_snapshot(status)).last_error, "old relay failure");

  // A stop with nothing started after it resets.
  auto last = stop_relay(slot, status);
  block_on(last.reset.wait());
  EXPECT_FALSE(block_on(relay_status_snapshot(status)).connected);
}

TEST(RelayHandle, StoppingTheRelayOfOneOrganisation) {
  RelaySlot slot;
  auto status = std::make_shared<RelayStatusCell>();
  EXPECT_FALSE(stop_relay_of(slot, status, "org-1")) << "nothing runs";
  auto relay = install(slot, "org-2", true);
  EXPECT_FALSE(stop_relay_of(slot, status, "org-1")) << "another organisation's relay keeps running";
  EXPECT_TRUE(slot.handle);
  auto stopped = stop_relay_of(slot, status, "org-2");
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(slot.handle);
  block_on(stopped->stopper.wait());
  EXPECT_TRUE(relay->stopped_by_flag);
}

TEST(RelayHandle, ConnectedForTheRelayInTheSlotOnly) {
  RelaySlot slot;
  auto status = std::make_shared<RelayStatusCell>();
  EXPECT_FALSE(block_on(relay_connected_for(slot, status, "org-1")));
  // The relay of org-1 (generation 1) is acknowledged.
  auto relay = install(slot, "org-1", true);
  {
    std::lock_guard lock(slot.mutex);
    slot.handle->generation = next_status_generation(*status);
  }
  block_on(mark_relay_connected(status, slot.handle->generation));
  EXPECT_TRUE(block_on(relay_connected_for(slot, status, "org-1")));
  EXPECT_FALSE(block_on(relay_connected_for(slot, status, "org-2")));
  // Replaced by a relay of org-2 that has not been acknowledged yet, while the status still says connected.
  auto tasks = stop_relay(slot, status);
  block_on(tasks.stopper.wait());
  auto next = install(slot, "org-2", true);
  {
    std::lock_guard lock(slot.mutex);
    slot.handle->generation = next_status_generation(*status);
  }
  status->value.connected = true;
  EXPECT_FALSE(block_on(relay_connected_for(slot, status, "org-2"))) << "the acknowledgement was the old relay's";
  stop_relay(slot, status);
}

TEST(RelayHandle, UtcNowAtTheEdges) {
  struct Case {
    const char* name;
    system_clock::time_point now;
    const char* text;
  };
  const Case cases[] = {
      {"epoch", system_clock::time_point{}, "1970-01-01T00:00:00Z"},
      {"leap day", sys_days{2000y / February / 29}, "2000-02-29T00:00:00Z"},
      {"before the epoch", system_clock::time_point{} - 90s, "1970-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::ScopedFakeClock clock(c.now);
    EXPECT_EQ(utc_now_iso8601(), c.text);
  }
}

}  // namespace
}  // namespace corvanelle::relay_protocol
