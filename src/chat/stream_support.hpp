// What every event stream of the service shares: the injectable pauses and budget, the opening of one
// connection, and reading the next body piece with cancellation checked first.
#pragma once

#include <chrono>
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

namespace corvanelle::chat {

namespace asio = boost::asio;

// Pauses and budgets of the reconnecting streams. The defaults are the product's; tests pass small ones.
// (The 120 s wait for body data is the api client's read time-out.)
struct StreamTimings {
  std::function<std::chrono::milliseconds()> pause;        // between connections; default reconnect_delay()
  std::chrono::milliseconds time_budget{900'000};           // the thread timeline's whole life
  std::function<std::chrono::steady_clock::time_point()> now;  // default steady_clock::now

  std::chrono::milliseconds next_pause() const;
  std::chrono::steady_clock::time_point current() const;
};

struct Cancelled {};

// GET {base}{path} with the bearer token, "accept: text/event-stream" and, when given, "last-event-id".
// nullopt: the flag won.
asio::awaitable<std::optional<std::expected<net::StreamingResponse, net::HttpError>>> open_event_stream(
    const gateway::ServiceTarget& target, const std::string& path, const std::optional<std::string>& last_event_id,
    const runtime::CancelReceiver& cancel);

// The next piece of a body: a chunk, the end (nullopt), an error, or Cancelled when the flag won.
using ChunkOutcome = std::variant<std::optional<std::string>, net::HttpError, Cancelled>;
asio::awaitable<ChunkOutcome> next_body_piece(net::StreamingResponse& body, const runtime::CancelReceiver& cancel);

// How reading one body's events ended.
struct BodyEvents {
  enum Outcome { ended, cancelled, overflow, stopped } outcome = ended;
  std::size_t overflow_bytes = 0;  // with `overflow`: what was buffered without an event end
};

// Reads one reconnecting stream's body: each complete event goes to `on_event` in order (false stops
// reading), and `between_pieces`, when given, is asked whenever no complete event remains (false stops
// reading). The end of the body and a broken body are both `ended`; the flag is polled before each wait.
asio::awaitable<BodyEvents> read_body_events(net::StreamingResponse& body, runtime::CancelReceiver cancel,
                                             std::function<bool(const sse::SseEvent&)> on_event,
                                             std::function<bool()> between_pieces = {});

// An event id usable as a "last-event-id" value: without CR, LF or NUL.
bool usable_event_id(std::string_view id);

// The text without leading and trailing Unicode White_Space (the text is valid UTF-8).
std::string_view trim_white_space(std::string_view text);

// "None" or "Some(\"id\")".
std::string debug_optional(const std::optional<std::string>& value);

}  // namespace corvanelle::chat
