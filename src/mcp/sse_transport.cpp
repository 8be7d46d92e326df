/*
 * Opens a legacy HTTP+SSE connection and runs it as two background coroutines joined by shared
 * state. open_task sends the GET, checks its status and content type, waits for the endpoint event
 * and requires the endpoint to share the server's origin. It then spawns a reader that parses
 * events into a bounded incoming queue, and a poster that drains the outgoing queue one POST at a
 * time. SseSink and SseStream each hold one side's state and close it when dropped; the poster
 * holds the stream state only weakly, so it can end the stream without keeping it alive.
 */
#include "mcp/sse_transport.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>

#include <fmt/core.h>

#include "mcp/detail/text.hpp"
#include "net/status.hpp"
#include "runtime/cancel.hpp"
#include "runtime/log.hpp"
#include "runtime/queue.hpp"
#include "runtime/runtime.hpp"
#include "sse/reader.hpp"
#include "url/url.hpp"

namespace corvanelle::mcp {

namespace detail {

// Shared by SseSink and the POST task: the sink pushes without waiting, and the task pops and
// sends one POST per message.
struct SseSinkState {
  runtime::MessageQueue<std::string> outgoing;
};

// Held strongly by SseStream and the reading task, and weakly by the POST task; any of them may
// call end, so end_reason is guarded by mutex.
struct SseStreamState {
  explicit SseStreamState(std::size_t capacity) : incoming(capacity) {}
  runtime::MessageQueue<Incoming> incoming;
  runtime::CancelSender reader_stop;  // raised when the stream half is dropped: the GET closes

  std::mutex mutex;
  std::string end_reason;  // why the stream ended, for the session's failures

  // Ends the stream after what is queued, with the first reason given.
  void end(std::string reason) {
    {
      std::lock_guard lock(mutex);
      // Later calls, such as the reader's final end on exit, keep the earlier reason, so a POST
      // failure stays the reported cause.
      if (end_reason.empty()) end_reason = std::move(reason);
    }
    // Only the sending side is closed, so next still drains the messages already queued before pop
    // reports the end.
    incoming.close_sender();
  }
  std::string reason() {
    std::lock_guard lock(mutex);
    // With no end yet, or an end with an empty reason, the text is "connection closed".
    return end_reason.empty() ? std::string("connection closed") : end_reason;
  }
};

}  // namespace detail

namespace {

// The log target of this file's records.
const runtime::Logger logger = runtime::module_logger("app_lib::local_mcp::sse_transport");

// Example: "  /messages?id=7\r\n" gives "/messages?id=7"; an empty or all-whitespace input gives
// an empty view, which open_task rejects as an empty endpoint event.
std::string_view trim_space(std::string_view s) {
  const auto ws = std::string_view(" \t\r\n\f\v");
  const auto first = s.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(ws) - first + 1);
}

// These two GET errors mean nothing answered, so open_task reports them as Unreachable rather than
// Failed.
bool is_connect_or_timeout(const net::HttpError& e) {
  return std::holds_alternative<net::Connect>(e) || std::holds_alternative<net::Timeout>(e);
}

// Ends with the first failed POST; the event stream then ends too, so that the session over this transport sees
// it closed instead of waiting for answers to messages that never reached the server.
asio::awaitable<void> sse_post_task(net::Client client, std::string endpoint, std::optional<std::string> token, http_syntax::HeaderPairs headers,
                                    std::shared_ptr<detail::SseSinkState> sink, std::weak_ptr<detail::SseStreamState> stream,
                                    Millis post_timeout) {
  // Stays empty when the loop ends because the sink was dropped and the queue drained; only a
  // non-empty failure ends the stream.
  std::string failure;
  for (;;) {
    // Messages go out strictly in queue order: the next POST starts only after the previous one
    // has been answered.
    auto text = co_await sink->outgoing.pop();
    if (!text) break;
    net::Request request;
    request.method = "POST";
    request.url = endpoint;
    request.headers.push_back({"content-type", "application/json", false});
    request.body = net::JsonBody{std::move(*text)};
    request.timeout = post_timeout;
    apply_custom_headers(request, token, headers);
    auto answered = co_await net::send(client, std::move(request));
    if (!answered) {
      failure = "POST failed: " + net::innermost_error_text(answered.error());
      logger->warn("local-mcp sse: {}", failure);
      break;
    }
    // Any status outside 200–299 stops the task just as a transport error does.
    if (answered->status < 200 || answered->status > 299) {
      failure = "POST answered http " + net::status_text(answered->status);
      logger->warn("local-mcp sse: {}", failure);
      break;
    }
  }
  // Closing the receiving side means later pushes from SseSink::send are refused instead of
  // queuing messages that nobody will POST.
  sink->outgoing.close_receiver();
  // lock fails once both the SseStream and the reader have released the state, and then nobody is
  // left to tell.
  if (auto s = stream.lock(); s && !failure.empty()) s->end("sse transport closed: " + failure);
}

asio::awaitable<void> sse_reader_task(net::StreamingResponse response, sse::SseBuffer buffer,
                                      std::shared_ptr<detail::SseStreamState> stream, ReadLimits limits) {
  for (;;) {
    // Buffered events are drained before any new chunk is read, so a chunk that holds several
    // events delivers all of them.
    auto next = sse::next_sse_event(buffer);
    if (auto* overflow = std::get_if<sse::SseOverflow>(&next)) {
      logger->warn("local-mcp sse: {}", sse::sse_overflow_display(*overflow));
      stream->end(sse::sse_overflow_display(*overflow));
      break;
    }
    if (std::holds_alternative<sse::NoEventYet>(next)) {
      // Raced against the flag given to open_stream: dropping the stream half ends this wait.
      auto chunk = co_await response.next_chunk();
      // Cancelled means the stream half was dropped; that end is not logged, and the final end
      // after the loop supplies the reason.
      if (!chunk) {
        if (!std::holds_alternative<net::Cancelled>(chunk.error())) {
          const auto text = net::innermost_error_text(chunk.error());
          logger->info("local-mcp sse: stream ended: {}", text);
          stream->end("connection lost: " + text);
        }
        break;
      }
      // A present but empty result means the server finished the response body.
      if (!*chunk) {
        stream->end("connection closed by the server");
        break;
      }
      sse::sse_buffer_push(buffer, **chunk);
      continue;
    }
    auto& event = std::get<sse::SseEvent>(next);
    // Events without data, and events named anything other than "message" (an unnamed event counts
    // as a message), carry nothing for the session.
    if (!event.data) continue;
    if (event.event && *event.event != "message") continue;
    auto message = read_message(*event.data, limits);
    // An unreadable message is logged and skipped, and the stream stays open for the next one.
    if (!message) {
      logger->warn("local-mcp sse: unreadable message ({})", message.error().to_string());
      continue;
    }
    // push waits while the queue is full, which is what pauses reading the GET; it returns false
    // once the stream half has closed the receiving side.
    if (!co_await stream->incoming.push(std::move(*message))) break;
  }
  // Reached on every exit; if an earlier end already gave a reason, this one is ignored.
  stream->end("connection closed");
}

}  // namespace

std::string display(const SseSinkClosed&) { return "sse transport closed"; }

// Closes this sink's queue before taking the other's state, so the POST task of the replaced state
// sends what it holds and then ends.
SseSink& SseSink::operator=(SseSink&& other) noexcept {
  if (this != &other) {
    if (state_) state_->outgoing.close_sender();
    state_ = std::move(other.state_);
  }
  return *this;
}

SseSink::~SseSink() {
  if (state_) state_->outgoing.close_sender();
}

// A moved-from sink has no state, and a refused push means the POST task has stopped; both give
// SseSinkClosed.
std::expected<void, SseSinkClosed> SseSink::send(std::string text) {
  if (!state_ || !state_->outgoing.try_push(std::move(text))) return std::unexpected(SseSinkClosed{});
  return {};
}

SseStream& SseStream::operator=(SseStream&& other) noexcept {
  if (this != &other) {
    if (state_) {
      state_->incoming.close_receiver();
      state_->reader_stop.close();
    }
    state_ = std::move(other.state_);
  }
  return *this;
}

// Both steps are needed: closing the receiver makes the reader's next push fail, and closing
// reader_stop cancels a reader waiting on a silent server for its next chunk.
SseStream::~SseStream() {
  if (state_) {
    state_->incoming.close_receiver();
    state_->reader_stop.close();
  }
}

std::string SseStream::end_reason() const { return state_ ? state_->reason() : std::string("connection closed"); }

asio::awaitable<std::optional<Incoming>> SseStream::next() {
  if (!state_) co_return std::nullopt;
  // The local copy keeps the state alive across the suspension even if this SseStream is moved
  // from while the pop is pending.
  auto state = state_;
  co_return co_await state->incoming.pop();
}

void apply_custom_headers(net::Request& request, const std::optional<std::string>& token, const http_syntax::HeaderPairs& headers) {
  // Custom headers are not checked against the token, so a custom Authorization pair is sent
  // alongside the bearer one.
  for (const auto& [name, value] : headers) request.headers.push_back({name, value, true});
  if (token) request.headers.push_back({"Authorization", "Bearer " + *token, true});
}

std::string origin_text(std::string_view text) {
  auto u = url::parse(text);
  // A blob: URL has its inner URL's origin, but is no address to send messages to.
  if (!u || u->scheme == "blob") return "null";
  return u->origin();
}

std::expected<std::string, std::string> resolve_endpoint(std::string_view data, std::string_view server_url) {
  auto base = url::parse(server_url);
  // When the server URL does not parse, data is parsed with no base, so only an absolute endpoint
  // resolves; if both fail, the server URL's error is returned.
  auto resolved = url::parse(data, base ? &*base : nullptr);
  if (!resolved) return std::unexpected(base ? resolved.error() : base.error());
  return resolved->href();
}

namespace {

asio::awaitable<std::expected<std::pair<SseSink, SseStream>, ProbeError>> open_task(
    net::Client client, std::string url, std::optional<std::string> token, http_syntax::HeaderPairs headers, SseOptions options) {
  auto server = url::parse(url);
  if (!server) co_return std::unexpected(Failed{"bad url: " + server.error()});

  // reader_stopped goes to open_stream so that closing reader_stop later, from SseStream, cancels
  // the GET's pending reads.
  auto [reader_stop, reader_stopped] = runtime::cancel_pair();
  net::Request request;
  request.url = url;
  request.headers.push_back({"Accept", "text/event-stream", false});
  apply_custom_headers(request, token, headers);
  auto opened = co_await net::open_stream(client, std::move(request), &reader_stopped);
  if (!opened) {
    const auto text = net::innermost_error_text(opened.error());
    if (is_connect_or_timeout(opened.error())) co_return std::unexpected(Unreachable{text});
    co_return std::unexpected(Failed{text});
  }
  auto& response = *opened;
  // The 401 check comes before the 2xx test so that its challenge reaches the caller as
  // SignInRequired.
  if (response.status == 401) {
    auto challenge = detail::challenge_of(response.headers);
    co_return std::unexpected(SignInRequired{std::move(challenge)});
  }
  if (response.status < 200 || response.status > 299) {
    co_return std::unexpected(Failed{fmt::format("GET answered http {}", net::status_text(response.status))});
  }
  const std::string type = detail::content_type_of(response.headers);
  // A prefix match also accepts parameters, as in "text/event-stream; charset=utf-8".
  if (!type.starts_with("text/event-stream")) {
    co_return std::unexpected(Failed{fmt::format("GET answered content-type `{}`, not text/event-stream", type)});
  }

  // The endpoint event, within the time limit.
  auto buffer = sse::sse_buffer_new(sse::legacy_buffer_capacity);
  const auto deadline = std::chrono::steady_clock::now() + options.endpoint_timeout;
  std::optional<std::string> data;
  for (;;) {
    auto next = sse::next_sse_event(buffer);
    if (auto* overflow = std::get_if<sse::SseOverflow>(&next)) co_return std::unexpected(Failed{sse::sse_overflow_display(*overflow)});
    // Events before the endpoint are dropped whatever their name; an endpoint event without data
    // becomes an empty string and fails below.
    if (auto* event = std::get_if<sse::SseEvent>(&next)) {
      if (event->event && *event->event == "endpoint") {
        data = event->data.value_or(std::string());
        break;
      }
      continue;
    }
    // The time left is recomputed before each read against one deadline, so all reads share a
    // single endpoint_timeout; it is clamped at zero once that deadline has passed.
    const auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
    auto chunk = co_await runtime::race_within(response.next_chunk(), std::max(left, Millis{0}));
    if (std::holds_alternative<runtime::Ended>(chunk)) {
      co_return std::unexpected(Failed{fmt::format("no endpoint event within {}", duration_text(options.endpoint_timeout))});
    }
    auto& got = std::get<0>(chunk);
    if (!got) co_return std::unexpected(Failed{"stream error before endpoint: " + net::innermost_error_text(got.error())});
    if (!*got) co_return std::unexpected(Failed{"stream ended before the endpoint event"});
    sse::sse_buffer_push(buffer, **got);
  }

  const std::string trimmed(trim_space(*data));
  if (trimmed.empty()) co_return std::unexpected(Failed{"empty endpoint event"});
  auto endpoint = resolve_endpoint(trimmed, url);
  if (!endpoint) {
    co_return std::unexpected(Failed{fmt::format("bad endpoint `{}`: {}", net::redact_url(trimmed), endpoint.error())});
  }
  const auto endpoint_url = url::parse(*endpoint);
  // Rejects an endpoint that does not parse, has an opaque ("null") origin, or differs from the
  // server in scheme, host or port. For example, "/messages" relative to the server passes, while
  // the same host on another port fails.
  if (!endpoint_url || origin_text(*endpoint) == "null" || origin_text(*endpoint) != origin_text(url)) {
    co_return std::unexpected(Failed{
        fmt::format("endpoint `{}` is not on the server origin {}", net::redact_url(trimmed), origin_text(url))});
  }

  auto sink_state = std::make_shared<detail::SseSinkState>();
  auto stream_state = std::make_shared<detail::SseStreamState>(options.incoming_capacity);
  stream_state->reader_stop = std::move(reader_stop);
  // The buffer moves to the reader together with any bytes read past the endpoint event, so
  // messages that arrived in the same chunk are not lost.
  runtime::spawn(sse_reader_task(std::move(response), std::move(buffer), stream_state, options.limits));
  // The POST task's weak reference is taken from stream_state here, before the returned SseStream
  // takes ownership of it by move.
  runtime::spawn(sse_post_task(std::move(client), *endpoint, std::move(token), std::move(headers), sink_state, stream_state,
                               options.post_timeout));
  co_return std::pair<SseSink, SseStream>{SseSink(std::move(sink_state)), SseStream(std::move(stream_state))};
}

}  // namespace

asio::awaitable<std::expected<std::pair<SseSink, SseStream>, ProbeError>> open_sse_transport(
    const net::Client& client, std::string_view url, const std::optional<std::string>& token, const http_syntax::HeaderPairs& headers,
    const SseOptions& options) {
  // Owned copies are made because the coroutine keeps its parameters for its whole run, and the
  // caller's string_view and references need not live that long.
  std::string u(url);
  auto t = token;
  auto h = headers;
  return open_task(client, std::move(u), std::move(t), std::move(h), options);
}

asio::awaitable<std::expected<std::pair<SseSink, SseStream>, ProbeError>> open_sse_transport(
    const net::Client& client, std::string_view url, const std::optional<std::string>& token, const http_syntax::HeaderPairs& headers) {
  SseOptions options;
  // Uses the SseOptions defaults: 15 s for the endpoint event, 30 s per POST, and 256 queued
  // messages.
  return open_sse_transport(client, url, token, headers, options);
}

Transport join_sse_transport(SseSink sink, SseStream stream) {
  struct Halves {
    std::mutex mutex;
    std::optional<SseSink> sink;
    // Held by shared_ptr so that next can keep the SseStream alive while it awaits outside the
    // lock.
    std::shared_ptr<SseStream> stream;
  };
  auto halves = std::make_shared<Halves>();
  halves->sink.emplace(std::move(sink));
  halves->stream = std::make_shared<SseStream>(std::move(stream));
  Transport t;
  t.send = [halves](const Message&, std::string text, Deliver) -> asio::awaitable<std::expected<void, SessionError>> {
    // No co_await happens while the lock is held, because the sink queues without waiting.
    std::lock_guard lock(halves->mutex);
    if (!halves->sink) co_return std::unexpected(Closed{"sse transport closed"});
    auto sent = halves->sink->send(std::move(text));
    if (!sent) co_return std::unexpected(Closed{display(sent.error())});
    co_return std::expected<void, SessionError>{};
  };
  t.next = [halves]() -> asio::awaitable<std::optional<Incoming>> {
    // The lock covers only the copy, so send, ended and close are not blocked while next waits for
    // a message.
    std::shared_ptr<SseStream> stream;
    {
      std::lock_guard lock(halves->mutex);
      stream = halves->stream;
    }
    if (!stream) co_return std::nullopt;
    co_return co_await stream->next();
  };
  t.ended = [halves]() -> std::string {
    std::lock_guard lock(halves->mutex);
    // After close the stream half is gone, so the reason becomes "sse transport closed".
    return halves->stream ? halves->stream->end_reason() : std::string("sse transport closed");
  };
  t.close = [halves]() -> asio::awaitable<void> {
    std::optional<SseSink> sink;
    std::shared_ptr<SseStream> stream;
    {
      std::lock_guard lock(halves->mutex);
      // Moving the halves into locals drops them when the coroutine returns, outside the lock;
      // their destructors close the outgoing queue and stop the reader.
      sink = std::move(halves->sink);
      // A moved-from optional still holds a stateless SseSink, and reset empties it so that send
      // fails at its first check.
      halves->sink.reset();
      stream = std::move(halves->stream);
    }
    co_return;
  };
  return t;
}

}  // namespace corvanelle::mcp
