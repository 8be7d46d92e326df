// What every event stream of the service shares: opening one connection, reading the next body piece with
// the cancellation flag polled first, and reading a body's events.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "gateway/state.hpp"
#include "net/http.hpp"
#include "runtime/cancel.hpp"
#include "sse/reader.hpp"

namespace corvanelle::streams {

namespace asio = boost::asio;

struct Cancelled {};

// GET {base}{path} with the bearer token, "accept: text/event-stream" and, when given, "last-event-id".
// nullopt: the flag won.
asio::awaitable<std::optional<std::expected<net::StreamingResponse, net::HttpError>>> open_event_stream(
    const gateway::ServiceTarget& target, const std::string& path, const std::optional<std::string>& last_event_id,
    const runtime::CancelReceiver& cancel);

// The next piece of a body: a chunk, the end (nullopt), an error, or Cancelled when the flag won.
using ChunkOutcome = std::variant<std::optional<std::string>, net::HttpError, Cancelled>;
asio::awaitable<ChunkOutcome> next_body_piece(net::StreamingResponse& body, const runtime::CancelReceiver& cancel);

// The start of an error body, at most `limit` bytes (cut at a character boundary), read with the flag polled
// before each piece; the rest is never read. Empty when the body fails; nullopt when the flag won.
asio::awaitable<std::optional<std::string>> read_error_body(net::StreamingResponse& body,
                                                            const runtime::CancelReceiver& cancel,
                                                            std::size_t limit);
// How much of an error body a stream reads.
inline constexpr std::size_t error_body_limit = 1'048'576;

// How reading one body's events ended.
struct BodyEvents {
  enum Outcome { ended, broken, cancelled, overflow, stopped } outcome = ended;
  std::size_t overflow_bytes = 0;   // with `overflow`: what was buffered without an event end
  std::optional<net::HttpError> error;  // with `broken`
};

// Reads a body's events: each complete event goes to `on_event` in order, as views valid during the call
// (false stops reading), and `between_pieces`, when given, is asked whenever no complete event remains
// (false stops reading). The flag is polled before each wait.
asio::awaitable<BodyEvents> read_body_events(net::StreamingResponse& body, runtime::CancelReceiver cancel,
                                             std::function<bool(const sse::SseEventView&)> on_event,
                                             std::function<bool()> between_pieces = {});

// An event id usable as a "last-event-id" value: without CR, LF or NUL.
bool usable_event_id(std::string_view id);

// "None" or "Some(\"id\")".
std::string debug_optional(const std::optional<std::string>& value);

}  // namespace corvanelle::streams
