/*
 * Opens an event-stream GET, waits for body pieces with the cancellation flag checked before and
 * after each wait, reads a bounded error body, and drives an SSE buffer over a body's chunks.
 * next_body_piece is the one wait the readers build on: it folds a raised flag and a net-level
 * Cancelled error into a single Cancelled case. read_body_events keeps one SseBuffer for the whole
 * body and hands each chunk to sse_feed, turning a stop, an overflow, a body error or the end into
 * its BodyEvents outcome.
 */
#include "streams/body.hpp"

#include "gateway/client.hpp"
#include "runtime/utf8.hpp"

namespace corvanelle::streams {

asio::awaitable<std::optional<std::expected<net::StreamingResponse, net::HttpError>>> open_event_stream(
    const gateway::ServiceTarget& target, const std::string& path, const std::optional<std::string>& last_event_id,
    const runtime::CancelReceiver& cancel) {
  // Checked before the request is built, so a flag raised earlier opens no connection.
  if (cancel.is_cancelled()) co_return std::nullopt;
  net::Request request;
  request.method = "GET";
  request.url = gateway::join_url(target.base, path);
  request.headers.push_back(gateway::bearer_header(target.token.value_or("")));
  request.headers.push_back({"accept", "text/event-stream"});
  // An id holding CR, LF or NUL is never sent; the request then goes out as though no id had been
  // seen.
  if (last_event_id && usable_event_id(*last_event_id)) request.headers.push_back({"last-event-id", *last_event_id});
  auto response = co_await net::open_stream(target.client, std::move(request), &cancel);
  // Checked again after the wait: if the flag was raised while connecting, even an opened response
  // is discarded and nullopt returned.
  if (cancel.is_cancelled()) co_return std::nullopt;
  // A connect error caused by cancellation is reported like the flag, not as an HTTP error.
  if (!response && std::holds_alternative<net::Cancelled>(response.error())) co_return std::nullopt;
  co_return std::optional(std::move(response));
}

asio::awaitable<ChunkOutcome> next_body_piece(net::StreamingResponse& body, const runtime::CancelReceiver& cancel) {
  if (cancel.is_cancelled()) co_return Cancelled{};
  auto piece = co_await body.next_chunk();
  // A chunk that arrives after the flag was raised is discarded in favour of Cancelled.
  if (cancel.is_cancelled()) co_return Cancelled{};
  if (!piece) {
    if (std::holds_alternative<net::Cancelled>(piece.error())) co_return Cancelled{};
    co_return std::move(piece.error());
  }
  co_return std::move(*piece);
}

asio::awaitable<std::optional<std::string>> read_error_body(net::StreamingResponse& body,
                                                            const runtime::CancelReceiver& cancel,
                                                            std::size_t limit) {
  std::string text;
  for (;;) {
    auto piece = co_await next_body_piece(body, cancel);
    if (std::holds_alternative<Cancelled>(piece)) co_return std::nullopt;
    auto* chunk = std::get_if<std::optional<std::string>>(&piece);
    // A body error gives an empty text, not the bytes read before it.
    if (chunk == nullptr) co_return std::string();
    // The body ended while the text was still within the limit, so the text is returned whole.
    if (!*chunk) co_return text;
    text += **chunk;
    // Reading stops at the first piece that takes the text past the limit: with limit 10 and
    // pieces of 8 and 8 bytes, the text reaches 16 and is cut back to at most 10.
    if (text.size() > limit) {
      // The byte after the limit tells whether the cut falls inside a character.
      text.resize(runtime::floor_char_boundary(text, limit));
      co_return text;
    }
  }
}

namespace {

// Builds an outcome without an error; only the overflow case passes a byte count.
BodyEvents body_events(BodyEvents::Outcome outcome, std::size_t overflow_bytes = 0) {
  BodyEvents out;
  out.outcome = outcome;
  out.overflow_bytes = overflow_bytes;
  return out;
}

}  // namespace

asio::awaitable<BodyEvents> read_body_events(net::StreamingResponse& body, runtime::CancelReceiver cancel,
                                             std::function<bool(const sse::SseEventView&)> on_event,
                                             std::function<bool()> between_pieces) {
  // One buffer for the whole body, so an event split across chunks is completed by the chunks
  // after it.
  auto buffer = sse::sse_buffer_new(sse::stream_buffer_capacity);
  for (;;) {
    auto piece = co_await next_body_piece(body, cancel);
    if (std::holds_alternative<Cancelled>(piece)) co_return body_events(BodyEvents::cancelled);
    if (auto* error = std::get_if<net::HttpError>(&piece)) {
      BodyEvents broken = body_events(BodyEvents::broken);
      broken.error = std::move(*error);
      co_return broken;
    }
    auto& chunk = std::get<std::optional<std::string>>(piece);
    if (!chunk) co_return body_events(BodyEvents::ended);
    // A false answer from on_event comes back as SseStopped; events before it have already been
    // handed over.
    const auto fed = sse::sse_feed(buffer, *chunk, on_event);
    if (std::holds_alternative<sse::SseStopped>(fed)) co_return body_events(BodyEvents::stopped);
    if (auto* overflow = std::get_if<sse::SseOverflow>(&fed)) co_return body_events(BodyEvents::overflow, overflow->buffered);
    // Asked once per chunk that was fed without a stop or an overflow.
    if (between_pieces && !between_pieces()) co_return body_events(BodyEvents::stopped);
  }
}

bool usable_event_id(std::string_view id) {
  // The explicit length 3 puts the NUL in the set; built from the literal alone, the view would
  // end at the NUL.
  return id.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string debug_optional(const std::optional<std::string>& value) {
  if (!value) return "None";
  // Only quotes and backslashes are escaped; for example, a"b gives Some("a\"b"). Other bytes,
  // control characters included, are copied as they are.
  std::string out = "Some(\"";
  for (char c : *value) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out += "\")";
  return out;
}

}  // namespace corvanelle::streams
