/*
 * Supplies helpers shared by the service's reconnecting event streams. StreamTimings uses injected
 * functions or falls back to sse::reconnect_delay and the steady clock. open_event_stream issues
 * the GET. read_body_events pulls pieces through next_body_piece into an SSE buffer and hands out
 * complete events. Cancellation is checked before and after each wait and is reported as nullopt
 * or Cancelled rather than as an error.
 */
#include "chat/stream_support.hpp"

#include <fmt/format.h>

#include "gateway/client.hpp"
#include "runtime/utf8.hpp"
#include "sse/registry.hpp"
#include "unicode/unicode.hpp"

namespace corvanelle::chat {

std::chrono::milliseconds StreamTimings::next_pause() const { return pause ? pause() : sse::reconnect_delay(); }

std::chrono::steady_clock::time_point StreamTimings::current() const {
  return now ? now() : std::chrono::steady_clock::now();
}

asio::awaitable<std::optional<std::expected<net::StreamingResponse, net::HttpError>>> open_event_stream(
    const gateway::ServiceTarget& target, const std::string& path, const std::optional<std::string>& last_event_id,
    const runtime::CancelReceiver& cancel) {
  if (cancel.is_cancelled()) co_return std::nullopt;
  net::Request request;
  request.method = "GET";
  request.url = gateway::join_url(target.base, path);
  // A missing token still sends the bearer header, with an empty value.
  request.headers.push_back(gateway::bearer_header(target.token.value_or("")));
  request.headers.push_back({"accept", "text/event-stream"});
  // An id containing CR, LF or NUL is dropped, and the request goes without the header.
  if (last_event_id && usable_event_id(*last_event_id)) request.headers.push_back({"last-event-id", *last_event_id});
  auto response = co_await net::open_stream(target.client, std::move(request), &cancel);
  if (cancel.is_cancelled()) co_return std::nullopt;
  // Only the Cancelled error is folded into nullopt; every other open error is returned inside the
  // optional.
  if (!response && std::holds_alternative<net::Cancelled>(response.error())) co_return std::nullopt;
  co_return std::optional(std::move(response));
}

asio::awaitable<ChunkOutcome> next_body_piece(net::StreamingResponse& body, const runtime::CancelReceiver& cancel) {
  if (cancel.is_cancelled()) co_return Cancelled{};
  auto piece = co_await body.next_chunk();
  if (cancel.is_cancelled()) co_return Cancelled{};
  if (!piece) {
    if (std::holds_alternative<net::Cancelled>(piece.error())) co_return Cancelled{};
    co_return std::move(piece.error());
  }
  co_return std::move(*piece);
}

// The view has length 3, so NUL is part of the set: "42" is usable and "4\n2" is not.
bool usable_event_id(std::string_view id) { return id.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto d = runtime::decode_utf8_at(text, begin);
    // Leading code points are decoded one by one, and an invalid sequence stops the trim there.
    if (!d.valid || !unicode::is_white_space(d.code_point)) break;
    begin += d.length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Stepping back to the start of the last character lets multi-byte white space such as U+3000
    // be removed. The start may not pass begin, so text that is all white space comes out empty
    // from the first loop.
    std::size_t start = runtime::floor_char_boundary(text, end - 1);
    if (start < begin) break;
    auto d = runtime::decode_utf8_at(text, start);
    if (!d.valid || !unicode::is_white_space(d.code_point)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string debug_optional(const std::optional<std::string>& value) {
  if (!value) return "None";
  std::string out = "Some(\"";
  // Only quote and backslash are escaped, e.g. a"b gives Some("a\"b"); every other byte is copied
  // as it is.
  for (char c : *value) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out += "\")";
  return out;
}

asio::awaitable<BodyEvents> read_body_events(net::StreamingResponse& body, runtime::CancelReceiver cancel,
                                             std::function<bool(const sse::SseEvent&)> on_event,
                                             std::function<bool()> between_pieces) {
  auto buffer = sse::sse_buffer_new(sse::stream_buffer_capacity);
  for (;;) {
    auto piece = co_await next_body_piece(body, cancel);
    if (std::holds_alternative<Cancelled>(piece)) co_return BodyEvents{BodyEvents::cancelled};
    auto* chunk = std::get_if<std::optional<std::string>>(&piece);
    // chunk is null when the piece is an HttpError, so a broken body ends as ended, the same as a
    // body that finished normally.
    if (chunk == nullptr || !*chunk) co_return BodyEvents{BodyEvents::ended};
    sse::sse_buffer_push(buffer, **chunk);
    // All complete events in the buffer are handed out before the next piece is read, and
    // between_pieces is asked once no complete event remains.
    for (;;) {
      auto next = sse::next_sse_event(buffer);
      if (std::holds_alternative<sse::NoEventYet>(next)) {
        if (between_pieces && !between_pieces()) co_return BodyEvents{BodyEvents::stopped};
        break;
      }
      if (auto* overflow = std::get_if<sse::SseOverflow>(&next)) {
        // overflow_bytes takes what the buffer held without an event end, and reading stops.
        co_return BodyEvents{BodyEvents::overflow, overflow->buffered};
      }
      if (!on_event(std::get<sse::SseEvent>(next))) co_return BodyEvents{BodyEvents::stopped};
    }
  }
}

}  // namespace corvanelle::chat
