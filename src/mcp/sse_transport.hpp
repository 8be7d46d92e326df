// The legacy HTTP+SSE transport. A GET opens an event stream; its first "endpoint" event names the URL (on
// the server's origin) to which every client message is POSTed; the server's messages come back as
// "message" events on the stream. `open_sse_transport` opens the stream and waits for the endpoint, then
// leaves two tasks running: one POSTs the outgoing messages in order, one turns incoming events into messages.
// The caller gets the sending half (`SseSink`) and the receiving half (`SseStream`); `join_sse_transport`
// makes them one session transport.
//
// Lifetimes: dropping the sink ends the POST task after the queued messages; dropping the stream ends the
// reading task and closes the GET at once, even while the server sends nothing. A failed POST ends the POST
// task and the stream (after what it holds): messages can no longer reach the server. The incoming queue is
// bounded: while it is full the reading task stops reading the stream.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "http_syntax/http_syntax.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/session.hpp"
#include "mcp/streamable_http.hpp"
#include "mcp/types.hpp"
#include "net/http.hpp"

namespace corvanelle::mcp {

struct SseOptions {
  Millis endpoint_timeout{15'000};        // wait for the endpoint event after the stream's answer
  Millis post_timeout{30'000};            // each POST, whole
  std::size_t incoming_capacity = 256;    // messages read but not yet taken
  ReadLimits limits;
};

// The sink's failure once its POST task has ended.
struct SseSinkClosed {};
std::string display(const SseSinkClosed&);  // "sse transport closed"

namespace detail {
struct SseSinkState;
struct SseStreamState;
}  // namespace detail

// Client → server. Move-only; dropping it closes the outgoing queue.
class SseSink {
 public:
  explicit SseSink(std::shared_ptr<detail::SseSinkState> state) : state_(std::move(state)) {}
  SseSink(SseSink&&) noexcept = default;
  SseSink& operator=(SseSink&& other) noexcept;
  SseSink(const SseSink&) = delete;
  SseSink& operator=(const SseSink&) = delete;
  ~SseSink();

  // Queues one message (its JSON text); never waits.
  [[nodiscard]] std::expected<void, SseSinkClosed> send(std::string text);

 private:
  std::shared_ptr<detail::SseSinkState> state_;
};

// Server → client. Move-only; dropping it ends the reading task and closes the GET.
class SseStream {
 public:
  explicit SseStream(std::shared_ptr<detail::SseStreamState> state) : state_(std::move(state)) {}
  SseStream(SseStream&&) noexcept = default;
  SseStream& operator=(SseStream&& other) noexcept;
  SseStream(const SseStream&) = delete;
  SseStream& operator=(const SseStream&) = delete;
  ~SseStream();

  // The next message in arrival order; nullopt after the reading task ended and the queue is empty.
  asio::awaitable<std::optional<Incoming>> next();
  // Why the stream ended ("connection closed by the server", "sse transport closed: POST answered http 404 Not Found").
  std::string end_reason() const;

 private:
  std::shared_ptr<detail::SseStreamState> state_;
};

// Appends each custom header in list order (a name given twice is sent twice), then the bearer token, all
// marked sensitive. An invalid name or value makes the request fail when it is sent.
void apply_custom_headers(net::Request& request, const std::optional<std::string>& token, const http_syntax::HeaderPairs& headers);

// Opens the event stream and waits for the endpoint. Fails with SignInRequired (401), Unreachable (connect
// failure or time-out of the GET) or Failed, with the texts the probe shows.
[[nodiscard]] asio::awaitable<std::expected<std::pair<SseSink, SseStream>, ProbeError>> open_sse_transport(
    const net::Client& client, std::string_view url, const std::optional<std::string>& token, const http_syntax::HeaderPairs& headers,
    const SseOptions& options);
[[nodiscard]] asio::awaitable<std::expected<std::pair<SseSink, SseStream>, ProbeError>> open_sse_transport(
    const net::Client& client, std::string_view url, const std::optional<std::string>& token, const http_syntax::HeaderPairs& headers);

// One session transport from the two halves. Closing it drops both.
Transport join_sse_transport(SseSink sink, SseStream stream);

// "null" for an origin without scheme-host-port, "scheme://host" with the scheme's default port,
// "scheme://host:port" otherwise.
std::string origin_text(std::string_view url);

// The endpoint named by an event's data: an absolute URL, or one relative to the server URL. The error is the
// parser's message for the relative form.
[[nodiscard]] std::expected<std::string, std::string> resolve_endpoint(std::string_view data, std::string_view server_url);

}  // namespace corvanelle::mcp
