// The reconnecting event stream: one loop for every stream that stays open on the service with reconnects
// (the thread timeline, the thread and space streams, the inbox). A stream supplies its policy (how it counts
// connections, which statuses it retries, when it pauses and gives up) and its handler (what its events become
// and the frames that end it); the loop owns the connections, the last event id, the counters and the pauses.
//
// Each connection: read the gateway state (missing configuration or token ends the call with NotInitialized),
// GET the path with the last event id, then read events until the body ends, breaks, overflows, the handler
// ends the stream or the time budget is spent. Every wait and pause is raced against the cancellation flag,
// polled first, and the flag is also read before every connection; a cancelled stream sends no frame.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "gateway/error.hpp"
#include "gateway/state.hpp"
#include "runtime/cancel.hpp"
#include "sse/reader.hpp"

namespace corvanelle::streams {

namespace asio = boost::asio;

// Pauses and clock of the reconnecting streams. The defaults are the product's; tests pass their own.
struct StreamTimings {
  std::function<std::chrono::milliseconds()> pause;            // between connections; default reconnect_delay()
  std::function<std::chrono::steady_clock::time_point()> now;  // default steady_clock::now

  std::chrono::milliseconds next_pause() const;
  std::chrono::steady_clock::time_point current() const;
};

// What counts as progress on a connection.
enum class Progress {
  any_event,  // any event taken from the body, a comment-only keep-alive included
  forwarded,  // an event the handler forwarded
};

// Whether a connection that ended without failing or overflowing is followed by a pause.
enum class PauseAfterEnd { never, unless_progress, always };

struct ReconnectPolicy {
  std::string_view command;                         // starts every log text
  std::string_view log_target;                      // the module target of its log records
  std::uint32_t attempt_limit = 12;                 // the stream gives up when attempts reach it
  // A connection with progress sets the attempts back to 0; otherwise every connection counts.
  bool reset_on_progress = true;
  Progress progress = Progress::any_event;
  bool (*retryable)(std::uint16_t status) = nullptr;  // refused statuses that cost an attempt and a pause
  // Connections in a row that may end on an oversized event before the stream stops; without a limit an
  // oversized event ends its connection like the end of the body.
  std::optional<std::uint32_t> oversize_streak;
  std::string_view streak_warning;                  // what the streak's warning says the stream does
  bool streak_before_attempts = false;              // which of the two limits is tested first
  std::optional<std::chrono::milliseconds> time_budget;  // from the start, tested before each connection and
                                                         // after each chunk
  PauseAfterEnd pause_after_end = PauseAfterEnd::always;
};

// 429 and every status from 500 up.
bool retry_429_and_5xx(std::uint16_t status);

// What one event did.
enum class EventStep {
  next,       // nothing forwarded (or the stream does not count forwarding); go on
  forwarded,  // a frame was delivered; go on
  end,        // the stream ends (its frames sent, or its channel gone)
};

// Why the stream gives up, for its closing frames.
struct Refused { std::uint16_t status; };  // a status that is not retried
struct OutOfAttempts {};                   // the attempt limit or the time budget
struct OversizeStreak {};                  // the oversize streak (after its warning)
using StreamEnd = std::variant<Refused, OutOfAttempts, OversizeStreak>;

struct StreamHandler {
  std::function<EventStep(const sse::SseEventView&)> on_event;  // after the loop took the event's id
  std::function<void(const StreamEnd&)> on_end;            // sends the closing frames, if any
  // One connection ended on an oversized event (streams with a streak only); false ends the stream.
  std::function<bool()> on_oversized;
};

// Runs the stream until it ends: null, or NotInitialized when a connection finds no configuration or token.
asio::awaitable<std::expected<nlohmann::json, gateway::GatewayError>> run_reconnecting_stream(
    gateway::GatewayState& state, const ReconnectPolicy& policy, std::string path,
    const runtime::CancelReceiver& cancel, const StreamHandler& handler, const StreamTimings& timings);

}  // namespace corvanelle::streams
