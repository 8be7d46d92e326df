// The loop that owns one open relay socket: it says hello, keeps the socket alive, writes the frames that
// relayed-request tasks queue, reads the relay's frames, starts and cancels relayed requests, answers
// revocations, and tells the relay when the organisation's hosted connections change. It returns how the
// socket ended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "device_relay/app.hpp"
#include "device_relay/websocket.hpp"
#include "json/reader.hpp"
#include "relay/handle.hpp"
#include "runtime/cancel.hpp"
#include "runtime/watch.hpp"

namespace corvanelle::device_relay {

// Relayed requests that may be in progress (running or waiting for a permit) on one socket; a request
// beyond them is refused at once.
inline constexpr std::size_t max_requests_in_flight = 64;

struct RelayOutcome {
  enum class Kind { stop, ended, reconnect };
  Kind kind = Kind::stop;
  std::string reason;  // for ended and reconnect
  bool operator==(const RelayOutcome&) const = default;
};

// What one socket loop is handed by the relay task.
struct SocketLoopInputs {
  std::string org;
  std::string device_id;
  runtime::CancelReceiver stop;
  runtime::CounterReceiver nudge;
  std::shared_ptr<relay::RelayStatusCell> status;
  std::uint64_t generation = 0;  // the relay task's status generation
};

// Runs the socket until it ends; every relayed request still running is then aborted, waiting ones are
// dropped, and the queue is closed.
asio::awaitable<RelayOutcome> run_socket_loop(WsSocket socket, const RelayApp& app, SocketLoopInputs inputs);

// The hosted connections of the organisation's registered servers, in stored order (a record without a
// connection id or a relay token is left out).
asio::awaitable<std::vector<relay::HostedConnection>> hosted_connections(local_mcp::LocalMcpState& state,
                                                                        std::string org);

// The relay revoked a connection: the record of this organisation that holds it loses its connection id,
// relay token and organisation, goes back to "ready" (unless it needs a sign-in or is in error) and gets
// the last error "Disconnected from Corvanelle on another device"; the list is saved. Returns the record's
// id, or none when no record of the organisation holds the connection.
asio::awaitable<std::optional<std::string>> on_connection_revoked(local_mcp::LocalMcpState& state, std::string org,
                                                                 std::string connection_id);

// set_relay_presence for the organisation by the relay of `generation`. Once a newer relay was started (or
// this one stopped) it only takes servers offline, and only when no relay of the same organisation runs
// now. The status's read lock is held meanwhile, so the writes of a relay started later come after it.
asio::awaitable<void> set_presence_if_current(local_mcp::LocalMcpState& state,
                                              std::shared_ptr<relay::RelayStatusCell> status,
                                              std::uint64_t generation, std::string org, bool online);

// A reader's error as it may be logged: its kind and position, never an excerpt of the text.
std::string describe_unreadable(const json::ReadError& error);

}  // namespace corvanelle::device_relay
