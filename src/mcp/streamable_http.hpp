// The streamable HTTP client transport: every message is POSTed to the server's endpoint with Accept
// "application/json, text/event-stream"; the answer is one JSON body (a message or a batch) or an event
// stream that may carry notifications and server requests before the response. The session id the server
// gives ("mcp-session-id") is sent back on every later request, with the agreed protocol version
// ("mcp-protocol-version") once initialize is done; closing deletes a session that has an id.
// Redirects are never followed by the transport itself: a 3xx answer is a failure with its status (give it a
// client built without redirects, so that the token and custom headers never reach another host).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http_syntax/http_syntax.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/session.hpp"
#include "net/http.hpp"

namespace corvanelle::mcp {

struct StreamableHttpConfig {
  net::Client client;
  std::string url;
  std::optional<std::string> token;  // sent as "Authorization: Bearer <token>"
  http_syntax::HeaderPairs headers;  // extra headers of every request; a later pair replaces an earlier one of the same name
  ReadLimits limits;                 // of every message the server sends
  Millis close_timeout{5'000};       // for the DELETE that ends a session
};

// Builds the transport. A header name that is not an HTTP token fails with "bad header name `{}`: {}", a value
// with a control byte with "bad header value for `{}`: {}" (the value itself is never shown).
[[nodiscard]] std::expected<Transport, std::string> streamable_http_transport(StreamableHttpConfig config);

}  // namespace corvanelle::mcp
