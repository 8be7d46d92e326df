// What the device relay is given to work with (its context): the shared states it reaches, the elected
// device id, the task that serves each relayed request, the WebSocket settings and its timings. Built once
// by the application (tests build their own, with short timings) and copied into every relay task.
//
// Who owns what it reaches: the server records are the store's (local_mcp::LocalMcpState), the legacy
// sessions and refresh locks the bridge's (bridge::BridgeState), the running relay and its status the relay
// client's (RelayState, below). The application's state holds one of each for the whole process; the
// context only points at them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "bridge/request.hpp"
#include "relay_client/websocket.hpp"
#include "gateway/state.hpp"
#include "local_mcp/store.hpp"
#include "relay_protocol/frames.hpp"
#include "relay_protocol/handle.hpp"
#include "relay_protocol/outgoing.hpp"

namespace corvanelle::relay_client {

namespace asio = boost::asio;
using Millis = std::chrono::milliseconds;

struct RelayTimings {
  Millis keepalive_tick{5000};   // period of the keepalive tick of an open socket
  Millis ping_interval{20000};   // a keepalive ping at most this often
  Millis pong_window{15000};     // a ping unanswered this long counts as missed
  std::uint32_t missed_pong_limit = 2;
  Millis clock_jump{60000};      // a gap this long between two ticks means the machine slept
  Millis stable_socket{60000};   // a socket open this long starts the back-off again from the first step
  Millis backoff_base{1000};     // the first back-off step (before its random factor)
  Millis backoff_cap{30000};
  Millis not_ready_pause{1500};  // no device id yet, or signed out
  Millis connect_deadline{15000};
  Millis close_grace{1000};      // how long a closing socket waits for the relay's close frame
};

// A clock that runs on while the machine sleeps (CLOCK_BOOTTIME): the keepalive's gaps and the age of a
// socket are measured on it. The steady clock stops during a suspend, so it would never see the jump.
using BootClock = std::function<std::chrono::nanoseconds()>;
std::chrono::nanoseconds boot_clock_now();

// The relay's back-off factor, uniform in [0.5, 1.0).
double backoff_jitter();

// The elected device id, read without waiting; none while the front end has not elected one.
using DeviceIdFn = std::function<std::optional<std::string>()>;

// Serves one relayed request: takes a permit first, answers through the context's sender.
using RequestTask = std::function<asio::awaitable<void>(relay_protocol::s2c::HttpRequest, relay_protocol::RelayedRequestContext,
                                                        bridge::BridgeEnv)>;

// Which pause the relay task is about to take (for tests that check the back-off).
enum class PauseKind { not_ready, backoff };
using PauseObserver = std::function<void(PauseKind, Millis)>;

// The relay client's state: the slot of the running relay (start_relay, stop_relay) and the status the
// front end is shown. One per process; reached through RelayContext::relay.
struct RelayState {
  RelayState() = default;
  RelayState(const RelayState&) = delete;
  RelayState& operator=(const RelayState&) = delete;

  relay_protocol::RelaySlot slot;
  std::shared_ptr<relay_protocol::RelayStatusCell> status = std::make_shared<relay_protocol::RelayStatusCell>();
};

struct RelayContext {
  // Each lives as long as the process.
  local_mcp::LocalMcpState* state = nullptr;       // the server records
  bridge::BridgeState* bridge = nullptr;           // the legacy sessions and the refresh locks
  RelayState* relay = nullptr;                     // the running relay and its status
  const gateway::GatewayState* gateway = nullptr;  // the service's upstreams and the session
  DeviceIdFn device_id;
  RequestTask request_task = bridge::relayed_request_task;
  WsSettings ws;
  RelayTimings timings;
  BootClock clock = boot_clock_now;
  std::function<double()> jitter = backoff_jitter;
  PauseObserver on_pause;

  // What a relayed request of this relay works with.
  bridge::BridgeEnv bridge_env() const { return bridge::BridgeEnv{state, bridge, &relay->slot}; }
};

}  // namespace corvanelle::relay_client
