/*
 * Stops and nudges the relay held in a RelaySlot and keeps its shared status under generation
 * guards. A stop swaps the handle out and takes a new generation under the slot's mutex, then
 * outside it cancels the relay, spawns relay_stopper to wait up to `grace` before aborting, and
 * spawns a reset tied to that generation. Status writes go through update_relay_status, which
 * applies a change only while its generation is current; relay_connected_for compares the
 * generation that marked the status connected with the generation of the handle in the slot.
 */
#include "relay_protocol/handle.hpp"

#include "json/write.hpp"
#include "runtime/runtime.hpp"

namespace corvanelle::relay_protocol {

void nudge_relay(RelaySlot& slot) {
  std::lock_guard lock(slot.mutex);
  // The counter is raised under the mutex, so a stop emptying the slot at the same time either
  // comes first, and nothing is nudged, or after.
  if (slot.handle) slot.handle->nudge.increment();
}

namespace {

// Tells a relay taken out of the slot to stop, and resets the status unless a start comes first.
StopTasks finish_stop(std::optional<RelayHandle> taken, const std::shared_ptr<RelayStatusCell>& status,
                      std::uint64_t generation, std::chrono::milliseconds grace) {
  StopTasks tasks;
  if (taken) {
    taken->stop.cancel();
    tasks.stopper = runtime::spawn_joinable(relay_stopper(taken->task, grace));
    // Dropping the handle closes both signals.
    taken.reset();
  }
  tasks.reset = runtime::spawn_joinable(reset_relay_status(status, generation));
  return tasks;
}

}  // namespace

StopTasks stop_relay(RelaySlot& slot, const std::shared_ptr<RelayStatusCell>& status,
                     std::chrono::milliseconds grace) {
  std::optional<RelayHandle> taken;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(slot.mutex);
    taken.swap(slot.handle);
    // Example: a start took 5; this stop takes 6, so a late mark_relay_connected(5) from the old
    // task no longer applies, and the reset with 6 runs unless a start takes 7 first.
    generation = next_status_generation(*status);
  }
  return finish_stop(std::move(taken), status, generation, grace);
}

std::optional<StopTasks> stop_relay_of(RelaySlot& slot, const std::shared_ptr<RelayStatusCell>& status,
                                       std::string_view org, std::chrono::milliseconds grace) {
  std::optional<RelayHandle> taken;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(slot.mutex);
    // For another organisation nothing changes: the slot keeps its relay and no generation is
    // taken.
    if (!slot.handle || slot.handle->org != org) return std::nullopt;
    taken.swap(slot.handle);
    generation = next_status_generation(*status);
  }
  return finish_stop(std::move(taken), status, generation, grace);
}

asio::awaitable<void> relay_stopper(runtime::JoinHandle task, std::chrono::milliseconds grace) {
  // g++ 12 miscompiles a co_await under "!" in a condition: the result is kept in a variable.
  const bool ended = co_await task.wait_for(grace);
  // Abort only on timeout; a task that ended in time is left alone.
  if (!ended) task.abort();
}

// Pre-increment from 0 gives 1 on the first call, so a taken generation is never 0, the value
// connected_by holds before any mark.
std::uint64_t next_status_generation(RelayStatusCell& status) { return ++status.generation; }

asio::awaitable<bool> update_relay_status(std::shared_ptr<RelayStatusCell> status,
                                          std::optional<std::uint64_t> generation,
                                          std::function<void(RelayStatus&)> change) {
  auto guard = co_await status->lock.write();
  // Without a generation the change always runs.
  if (generation && *generation != status->generation.load()) co_return false;
  change(status->value);
  co_return true;
}

asio::awaitable<void> reset_relay_status(std::shared_ptr<RelayStatusCell> status,
                                         std::optional<std::uint64_t> generation) {
  std::function<void(RelayStatus&)> reset = [](RelayStatus& s) {
    s.connected = false;
    s.since.reset();
  };
  co_await update_relay_status(std::move(status), generation, std::move(reset));
}

asio::awaitable<void> mark_relay_connected(std::shared_ptr<RelayStatusCell> status,
                                           std::optional<std::uint64_t> generation) {
  // A copy kept for the lambda, because `status` itself is moved into update_relay_status.
  auto cell = status;
  std::function<void(RelayStatus&)> mark = [cell, generation](RelayStatus& s) {
    s.connected = true;
    s.since = utc_now_iso8601();
    s.last_error.reset();
    // Set inside the change, so under the write lock together with connected.
    cell->connected_by = generation.value_or(0);
  };
  co_await update_relay_status(std::move(status), generation, std::move(mark));
}

asio::awaitable<RelayStatus> relay_status_snapshot(std::shared_ptr<RelayStatusCell> status) {
  auto guard = co_await status->lock.read();
  co_return status->value;
}

asio::awaitable<bool> relay_connected_for(RelaySlot& slot, std::shared_ptr<RelayStatusCell> status, std::string org) {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(slot.mutex);
    if (!slot.handle || slot.handle->org != org) co_return false;
    // Read under the slot's mutex, which is released before the status lock is awaited.
    generation = slot.handle->generation;
  }
  auto guard = co_await status->lock.read();
  // Example: the handle has 7 but connected_by is still 5 from the old relay, so this is false
  // until the new relay marks the status.
  co_return status->value.connected && status->connected_by == generation;
}

std::string write_relay_status(const RelayStatus& status) { return json::write(status); }

}  // namespace corvanelle::relay_protocol
