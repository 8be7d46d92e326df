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

#include "relay_client/context.hpp"
#include "relay_client/websocket.hpp"
#include "json/reader.hpp"
#include "relay_protocol/handle.hpp"
#include "runtime/cancel.hpp"
#include "runtime/watch.hpp"

namespace corvanelle::relay_client {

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
  std::shared_ptr<relay_protocol::RelayStatusCell> status;
  std::uint64_t generation = 0;  // the relay task's status generation
};

// Runs the socket until it ends; every relayed request still running is then aborted, waiting ones are
// dropped, and the queue is closed.
asio::awaitable<RelayOutcome> run_socket_loop(WsSocket socket, const RelayContext& app, SocketLoopInputs inputs);

// A reader's error as it may be logged: its kind and position, never an excerpt of the text.
std::string describe_unreadable(const json::ReadError& error);

}  // namespace corvanelle::relay_client
