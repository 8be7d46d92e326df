// The relay of one organisation: a background task that fetches a one-time ticket from the service, opens
// the WebSocket the ticket names, runs the socket loop on it, and after every failure or lost socket waits a
// jittered, growing pause and tries again, until it is told to stop. `start_relay` runs it in the slot.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "relay_client/context.hpp"
#include "relay_protocol/handle.hpp"
#include "runtime/cancel.hpp"
#include "runtime/watch.hpp"

namespace corvanelle::relay_client {

inline constexpr std::string_view ticket_path = "/v2/members/me/device-relay/ticket";

// The reply of the ticket request.
struct TicketReply {
  std::string ticket;
  std::string relay_url;
};

// Starts the relay of `org` in the context's slot (RelayContext::relay): a relay of the same organisation only
// gets a nudge; one of another organisation is stopped first.
void start_relay(const RelayContext& app, std::string org);

// The relay task; it ends only through its stop signal (raised or closed).
asio::awaitable<void> run_relay(RelayContext app, std::string org, runtime::CancelReceiver stop,
                                runtime::CounterReceiver nudge, std::shared_ptr<relay_protocol::RelayStatusCell> status,
                                std::uint64_t generation);

// The pause after `failures` failures in a row: 1 s × 2^min(n, 6) capped at 30 s (scaled by the timings'
// base and cap), times the factor `jitter` clamped to [0.5, 1.0], the fraction of a millisecond dropped.
std::chrono::milliseconds backoff_delay(std::uint32_t failures, double jitter, const RelayTimings& timings = {});

// The socket URL of a ticket's relay URL: http/https become ws/wss (ws and wss stay; a plain-text socket
// only to this machine), the path "/relay/connect", the query exactly org, device and ticket, form-encoded.
// The error is the text the status shows.
[[nodiscard]] std::expected<std::string, std::string> socket_url(std::string_view relay_url, std::string_view org,
                                                                 std::string_view device_id, std::string_view ticket);

}  // namespace corvanelle::relay_client
