// The control surface of the device relay: the slot that holds the running relay of one organisation, the
// operations that nudge and stop it, and the status the relay task keeps up to date.
//
// Starting a relay (`start_relay`) belongs to the relay connection task, which sits above the server store:
// it creates the stop flag and the nudge counter, and under the slot's mutex takes the next status
// generation, spawns the task with runtime::spawn_joinable, and stores {org, stop, nudge, task} in the slot,
// replacing (and so closing) whatever handle it finds there.
//
// Status generations: every start and every stop takes a new generation of the status, under the slot's
// mutex, so generations follow the order of the slot. A relay task writes the status only while its own
// generation is the current one, and the reset of a stop only while no start has come after it: an old
// relay, or a late reset, never writes over the state of a newer relay.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "json/decode.hpp"
#include "runtime/async_lock.hpp"
#include "runtime/cancel.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"
#include "runtime/watch.hpp"

namespace corvanelle::relay_protocol {

namespace asio = boost::asio;

// What the front end is shown of the relay.
struct RelayStatus {
  bool connected = false;                 // a socket is open and the relay acknowledged the hello
  std::optional<std::string> relay_url;   // as the last ticket reply gave it; never cleared
  std::optional<std::string> since;       // when the current socket was acknowledged (utc_now_iso8601)
  std::optional<std::string> last_error;  // the last failure; cleared when a socket is acknowledged
  bool operator==(const RelayStatus&) const = default;
};

// The shared status: the relay task, the reset tasks and the readers each hold a reference.
struct RelayStatusCell {
  runtime::AsyncRwLock lock;
  RelayStatus value;
  std::atomic<std::uint64_t> generation{0};  // raised under the slot's mutex by every start and stop
  std::uint64_t connected_by = 0;  // the generation of the relay that set `connected` (under the lock)
};

// Takes the next generation of the status; call it with the slot's mutex held.
std::uint64_t next_status_generation(RelayStatusCell& status);

// The running relay of one organisation. Dropping it closes both signals, which the relay task takes as
// a stop; dropping the task handle does not end the task.
struct RelayHandle {
  std::string org;
  runtime::CancelSender stop;    // raised to end the relay
  runtime::CounterSender nudge;  // counts changes of the organisation's hosted connections
  runtime::JoinHandle task;
  std::uint64_t generation = 0;  // its status generation
};

// Empty, or the handle of one relay that has not been told to stop. The mutex is held only for the short
// steps below, never across a wait.
struct RelaySlot {
  std::mutex mutex;
  std::optional<RelayHandle> handle;
};

// How long a stopped relay task may take to end before it is aborted.
inline constexpr std::chrono::milliseconds relay_stop_grace{2000};

// Wakes the running relay (whatever its organisation) so that it announces its hosted connections again.
// Nothing happens when the slot is empty.
void nudge_relay(RelaySlot& slot);

// The two tasks stop_relay starts, for callers that want to see them end.
struct StopTasks {
  runtime::JoinHandle stopper;  // finished at once when the slot was empty
  runtime::JoinHandle reset;
};

// Empties the slot and takes a new status generation; a relay found there is told to stop and handed to
// relay_stopper. In every case the status is reset (reset_relay_status, unless a start comes first) by a
// task of its own. Waits for neither task.
StopTasks stop_relay(RelaySlot& slot, const std::shared_ptr<RelayStatusCell>& status,
                     std::chrono::milliseconds grace = relay_stop_grace);

// stop_relay, when the relay in the slot serves `org` (checked and taken under one lock); nothing otherwise.
std::optional<StopTasks> stop_relay_of(RelaySlot& slot, const std::shared_ptr<RelayStatusCell>& status,
                                       std::string_view org, std::chrono::milliseconds grace = relay_stop_grace);

// Waits for a stopped relay task to end, at most `grace`, then aborts it.
asio::awaitable<void> relay_stopper(runtime::JoinHandle task, std::chrono::milliseconds grace = relay_stop_grace);

// Runs `change` on the status under its write lock when `generation` is absent or still the current one;
// true when it ran.
asio::awaitable<bool> update_relay_status(std::shared_ptr<RelayStatusCell> status,
                                          std::optional<std::uint64_t> generation,
                                          std::function<void(RelayStatus&)> change);

// connected = false, since = absent; the URL and the last error stay. With a generation: only while it is
// the current one.
asio::awaitable<void> reset_relay_status(std::shared_ptr<RelayStatusCell> status,
                                         std::optional<std::uint64_t> generation = std::nullopt);
// connected = true, since = now, last error = absent; the URL stays. With a generation: only while it is
// the current one.
asio::awaitable<void> mark_relay_connected(std::shared_ptr<RelayStatusCell> status,
                                           std::optional<std::uint64_t> generation = std::nullopt);
// A copy of all four fields.
asio::awaitable<RelayStatus> relay_status_snapshot(std::shared_ptr<RelayStatusCell> status);

// True when the relay in the slot serves `org` and it is that relay (not an earlier one) whose socket is
// acknowledged now.
asio::awaitable<bool> relay_connected_for(RelaySlot& slot, std::shared_ptr<RelayStatusCell> status, std::string org);

// {"connected":…,"relayUrl":…,"since":…,"lastError":…}, compact, in this order; absent fields are left out.
std::string write_relay_status(const RelayStatus& status);

// The current UTC time to the second, "YYYY-MM-DDTHH:MM:SSZ"; a clock before 1970 gives the epoch.
using runtime::utc_now_iso8601;

}  // namespace corvanelle::relay_protocol

template <>
struct corvanelle::json::Record<corvanelle::relay_protocol::RelayStatus> {
  using T = corvanelle::relay_protocol::RelayStatus;
  static constexpr std::string_view name = "RelayStatus";
  static constexpr auto fields =
      std::make_tuple(field("connected", &T::connected), field("relayUrl", &T::relay_url).omit_absent(),
                      field("since", &T::since).omit_absent(), field("lastError", &T::last_error).omit_absent());
};
