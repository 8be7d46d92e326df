/*
 * Starts, stops and reports on one relay from outside it. A RelaySlot holds an optional handle
 * under a mutex. A nudge raises the handle's nudge signal, and a stop takes the handle out,
 * cancels it and spawns a task that waits a grace period before aborting. The shared status cell
 * sits behind an asynchronous read/write lock, and coroutines set it connected, reset it or copy
 * it out.
 */
#include "relay/handle.hpp"

#include "json/write.hpp"
#include "runtime/runtime.hpp"

namespace corvanelle::relay {

void nudge_relay(RelaySlot& slot) {
  std::lock_guard lock(slot.mutex);
  // With no relay in the slot, a nudge does nothing.
  if (slot.handle) slot.handle->nudge.increment();
}

StopTasks stop_relay(RelaySlot& slot, const std::shared_ptr<RelayStatusCell>& status,
                     std::chrono::milliseconds grace) {
  std::optional<RelayHandle> taken;
  {
    std::lock_guard lock(slot.mutex);
    // The handle leaves the slot under the lock, so a second stop_relay finds nothing and only
    // resets the status.
    taken.swap(slot.handle);
  }
  StopTasks tasks;
  if (taken) {
    taken->stop.cancel();
    tasks.stopper = runtime::spawn_joinable(relay_stopper(taken->task, grace));
    // Dropping the handle closes both signals.
    taken.reset();
  }
  // The status is reset even when no relay was running.
  tasks.reset = runtime::spawn_joinable(reset_relay_status(status));
  return tasks;
}

asio::awaitable<void> relay_stopper(runtime::JoinHandle task, std::chrono::milliseconds grace) {
  // g++ 12 miscompiles a co_await under "!" in a condition: the result is kept in a variable.
  const bool ended = co_await task.wait_for(grace);
  // The task gets up to `grace` to finish after its cancellation and is aborted if it has not.
  if (!ended) task.abort();
}

asio::awaitable<void> reset_relay_status(std::shared_ptr<RelayStatusCell> status) {
  auto guard = co_await status->lock.write();
  status->value.connected = false;
  status->value.since.reset();
}

asio::awaitable<void> mark_relay_connected(std::shared_ptr<RelayStatusCell> status) {
  auto guard = co_await status->lock.write();
  status->value.connected = true;
  // A successful connection stamps `since` and clears the previous error.
  status->value.since = utc_now_iso8601();
  status->value.last_error.reset();
}

asio::awaitable<RelayStatus> relay_status_snapshot(std::shared_ptr<RelayStatusCell> status) {
  auto guard = co_await status->lock.read();
  // The value is returned by copy while the read lock is held, so the caller never sees a
  // half-written status.
  co_return status->value;
}

std::string write_relay_status(const RelayStatus& status) { return json::write(status); }

}  // namespace corvanelle::relay
