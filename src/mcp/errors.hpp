// How a request of the MCP client fails, and the texts of those failures.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "mcp/jsonrpc.hpp"
#include "net/http.hpp"

namespace corvanelle::mcp {

// The HTTP client got no answer (or a broken one): connect failure, time-out, broken body, invalid request.
struct HttpFailed {
  net::HttpError error;
};
// The server answered 401; the WWW-Authenticate value it sent, when that value is printable.
struct AuthRequired {
  std::optional<std::string> www_authenticate;
};
// The server answered a status that is not a success (a redirect included: redirects are not followed).
struct HttpStatus {
  std::uint16_t status = 0;
  std::string detail;  // what the server said about it, when it said it in JSON-RPC; may be empty
};
// The answer is not what the protocol allows: wrong content type, unreadable JSON-RPC, a broken event stream.
struct BadAnswer {
  std::string message;
};
// The server answered the request with a JSON-RPC error.
struct ServerError {
  ErrorObject error;
};
// No answer within the request's time limit.
struct TimedOut {
  std::string method;
  std::chrono::milliseconds after{0};
};
// The caller's cancellation flag went up.
struct RequestCancelled {};
// The session or its transport is closed.
struct Closed {
  std::string message;
};

using SessionError = std::variant<HttpFailed, AuthRequired, HttpStatus, BadAnswer, ServerError, TimedOut, RequestCancelled, Closed>;

// One line that says what failed ("server answered http 404 Not Found", "no answer to tools/list within 60s").
// It never carries a header value or a token.
std::string display(const SessionError& error);

// True when nothing answered: the HTTP client reports a connect failure or a time-out.
bool is_unreachable(const SessionError& error);

// "20s" for whole seconds, "250ms" otherwise.
std::string duration_text(std::chrono::milliseconds duration);

}  // namespace corvanelle::mcp
