/*
 * Implements the streamable HTTP transport as closures over one shared HttpState. Each send builds
 * a POST from the custom headers, the session id and the protocol version, then handles the answer
 * by type. A 202 ends at once, an event stream is read until the awaited response, and a JSON body
 * is read whole. Every message found goes to Deliver in order. Any answer may set the session id
 * that later requests carry, initialized stores the version, and close sends a DELETE when an id
 * is known.
 */
#include "mcp/streamable_http.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>

#include <fmt/core.h>

#include "mcp/detail/text.hpp"
#include "net/status.hpp"
#include "runtime/log.hpp"
#include "sse/reader.hpp"

namespace corvanelle::mcp {
namespace {

// The log target of this file's records.
const runtime::Logger logger = runtime::module_logger("app_lib::mcp");

// Shared by every in-flight POST and by close; mutex guards session_id and version, which answers
// and initialized may change while other requests are being built.
struct HttpState {
  StreamableHttpConfig config;
  std::vector<net::Header> headers;  // the custom ones, deduplicated, marked sensitive
  std::mutex mutex;
  std::optional<std::string> session_id;
  std::optional<std::string> version;
};

// The request with every header this transport sends: the custom ones, then its own (which win over a custom
// header of the same name), then the bearer token.
net::Request build(HttpState& s, std::string method) {
  net::Request request;
  request.method = std::move(method);
  request.url = s.config.url;
  std::optional<std::string> session_id, version;
  {
    std::lock_guard lock(s.mutex);
    session_id = s.session_id;
    version = s.version;
  }
  // Names are compared ignoring ASCII case. A custom "Authorization" is always dropped, even
  // without a token, while a custom "Mcp-Session-Id" is sent only until the server gives an id.
  std::vector<std::string_view> own{"accept", "content-type", "authorization"};
  if (session_id) own.push_back("mcp-session-id");
  if (version) own.push_back("mcp-protocol-version");
  for (const auto& h : s.headers) {
    if (std::none_of(own.begin(), own.end(), [&](std::string_view n) { return http_syntax::equals_ignoring_ascii_case(n, h.name); })) request.headers.push_back(h);
  }
  if (session_id) request.headers.push_back({"mcp-session-id", *session_id, false});
  if (version) request.headers.push_back({"mcp-protocol-version", *version, false});
  if (s.config.token) request.headers.push_back({"authorization", "Bearer " + *s.config.token, true});
  return request;
}

// What the server said about a failed status, when it said it in a JSON-RPC error of a small JSON body.
asio::awaitable<std::string> failure_detail(net::StreamingResponse& response, const ReadLimits& limits) {
  // Only a JSON body can hold the detail; any other type gives an empty one.
  if (!detail::content_type_of(response.headers).starts_with("application/json")) co_return std::string();
  std::string body;
  // Reads until the body passes 64 KiB or ends, so at most one chunk beyond that limit is held; a
  // read error just ends the body.
  while (body.size() <= 65'536) {
    auto chunk = co_await response.next_chunk();
    if (!chunk || !*chunk) break;
    body += **chunk;
  }
  auto message = read_message(body, limits);
  if (!message) co_return std::string();
  auto* error = std::get_if<ErrorResponse>(&message->message);
  if (!error) co_return std::string();
  // At most 200 bytes, and kept only when every byte is visible ASCII, so control characters
  // cannot enter the error text.
  std::string text = error->error.message.substr(0, 200);
  if (!http_syntax::is_visible_ascii(text)) co_return std::string();
  co_return text;
}

asio::awaitable<std::expected<void, SessionError>> read_json(net::StreamingResponse& response, const ReadLimits& limits,
                                                             const Deliver& deliver) {
  std::string body;
  for (;;) {
    auto chunk = co_await response.next_chunk();
    if (!chunk) co_return std::unexpected(HttpFailed{std::move(chunk.error())});
    if (!*chunk) break;
    body += **chunk;
    // Checked after each chunk, so an oversized answer is refused without buffering the rest of
    // it.
    if (body.size() > limits.max_bytes)
      co_return std::unexpected(BadAnswer{fmt::format("answer too large: more than {} bytes", limits.max_bytes)});
  }
  // An empty or whitespace-only body delivers nothing and succeeds.
  if (body.find_first_not_of(" \t\r\n") == std::string::npos) co_return std::expected<void, SessionError>{};
  // read_messages accepts a single message or a batch, and the messages are delivered in array
  // order.
  auto messages = read_messages(body, limits);
  if (!messages) co_return std::unexpected(BadAnswer{"unreadable JSON-RPC answer: " + messages.error().to_string()});
  for (auto& m : *messages) co_await deliver(std::move(m));
  co_return std::expected<void, SessionError>{};
}

// Reads the event stream until it ends, or until the answer to `awaited` went by.
asio::awaitable<std::expected<void, SessionError>> read_events(net::StreamingResponse& response, const ReadLimits& limits,
                                                               const RequestId* awaited, const Deliver& deliver) {
  auto buffer = sse::sse_buffer_new(sse::stream_buffer_capacity);
  for (;;) {
    auto next = sse::next_sse_event(buffer);
    if (auto* overflow = std::get_if<sse::SseOverflow>(&next))
      co_return std::unexpected(BadAnswer{sse::sse_overflow_display(*overflow)});
    if (std::holds_alternative<sse::NoEventYet>(next)) {
      auto chunk = co_await response.next_chunk();
      if (!chunk) co_return std::unexpected(HttpFailed{std::move(chunk.error())});
      if (!*chunk) {
        // With no awaited id (a notification or a response), the stream may simply end.
        if (awaited) co_return std::unexpected(BadAnswer{"the event stream ended before the answer"});
        co_return std::expected<void, SessionError>{};
      }
      sse::sse_buffer_push(buffer, **chunk);
      continue;
    }
    auto& event = std::get<sse::SseEvent>(next);
    // An event without data (such as the one that only gives an id to resume from) carries no message.
    if (!event.data || event.data->empty()) continue;
    if (event.event && *event.event != "message") continue;
    auto message = read_message(*event.data, limits);
    // An unreadable message fails the whole send, unlike the legacy SSE reader, which skips it.
    if (!message) co_return std::unexpected(BadAnswer{"unreadable JSON-RPC message in the event stream: " + message.error().to_string()});
    const RequestId* id = answered_id(message->message);
    // Computed before the message is moved into deliver; the answer itself is still delivered
    // before returning.
    const bool done = awaited && id && *id == *awaited;
    co_await deliver(std::move(*message));
    if (done) co_return std::expected<void, SessionError>{};
  }
}

asio::awaitable<std::expected<void, SessionError>> post(std::shared_ptr<HttpState> s, const Message& message, std::string text,
                                                        Deliver deliver) {
  net::Request request = build(*s, "POST");
  request.headers.push_back({"accept", "application/json, text/event-stream", false});
  request.body = net::JsonBody{std::move(text)};
  auto opened = co_await net::open_stream(s->config.client, std::move(request));
  if (!opened) co_return std::unexpected(HttpFailed{std::move(opened.error())});
  auto& response = *opened;

  // Read from every answer, even a 401 or an error status, and stored only when non-empty visible
  // ASCII; an invalid id leaves the previous one in place.
  if (auto id = net::find_header(response.headers, "mcp-session-id"); id && !id->empty() && http_syntax::is_visible_ascii(*id)) {
    std::lock_guard lock(s->mutex);
    s->session_id = std::string(*id);
  }
  if (response.status == 401) {
    auto challenge = detail::challenge_of(response.headers);
    co_return std::unexpected(AuthRequired{std::move(challenge)});
  }
  if (response.status < 200 || response.status > 299) {
    std::string detail = co_await failure_detail(response, s->config.limits);
    co_return std::unexpected(HttpStatus{response.status, std::move(detail)});
  }
  // A 202 Accepted answer carries no body to read.
  if (response.status == 202) co_return std::expected<void, SessionError>{};

  const std::string type = detail::content_type_of(response.headers);
  const RequestId* awaited = nullptr;
  // Only a request awaits an answer; notifications and responses never wait on the stream.
  if (auto* r = std::get_if<Request>(&message)) awaited = &r->id;
  if (type.starts_with("text/event-stream")) co_return co_await read_events(response, s->config.limits, awaited, deliver);
  if (type.starts_with("application/json")) co_return co_await read_json(response, s->config.limits, deliver);
  // A 2xx answer with no content type is accepted only when no answer is awaited.
  if (type.empty() && !awaited) co_return std::expected<void, SessionError>{};
  co_return std::unexpected(BadAnswer{fmt::format("unexpected content type `{}` (expected application/json or text/event-stream)",
                                                  type.empty() ? std::string("none") : type.substr(0, 100))});
}

asio::awaitable<void> delete_session(std::shared_ptr<HttpState> s) {
  {
    std::lock_guard lock(s->mutex);
    // Without a session id there is nothing to delete; the lock is released before any co_await.
    if (!s->session_id) co_return;
  }
  net::Request request = build(*s, "DELETE");
  request.timeout = s->config.close_timeout;
  auto answered = co_await net::send(s->config.client, std::move(request));
  if (!answered) {
    logger->debug("mcp: closing the session failed: {}", net::display(answered.error()));
  } else if (answered->status != 405 && (answered->status < 200 || answered->status > 299)) {
    logger->debug("mcp: closing the session answered http {}", net::status_text(answered->status));
  }
  // The id is forgotten whatever the server answered, so later requests carry no session id.
  std::lock_guard lock(s->mutex);
  s->session_id.reset();
}

}  // namespace

std::expected<Transport, std::string> streamable_http_transport(StreamableHttpConfig config) {
  auto s = std::make_shared<HttpState>();
  for (const auto& [name, value] : config.headers) {
    if (!net::is_valid_token(name)) return std::unexpected(fmt::format("bad header name `{}`: invalid HTTP header name", name));
    if (!net::is_valid_header_value(value))
      return std::unexpected(fmt::format("bad header value for `{}`: failed to parse header value", name));
    // A repeated name, compared ignoring ASCII case, replaces the earlier value but keeps the
    // first spelling and position.
    auto same = std::find_if(s->headers.begin(), s->headers.end(), [&](const net::Header& h) { return http_syntax::equals_ignoring_ascii_case(h.name, name); });
    if (same != s->headers.end()) {
      same->value = value;
    } else {
      s->headers.push_back({name, value, true});
    }
  }
  // Moved only after the loop, because the loop iterates config.headers.
  s->config = std::move(config);
  Transport t;
  t.send = [s](const Message& message, std::string text, Deliver deliver) { return post(s, message, std::move(text), std::move(deliver)); };
  t.initialized = [s](std::string_view version) {
    std::lock_guard lock(s->mutex);
    s->version = std::string(version);
  };
  t.close = [s] { return delete_session(s); };
  return t;
}

}  // namespace corvanelle::mcp
