// The program's HTTP client: libcurl's multi interface on one dedicated thread per client, with
// coroutines on the Asio runtime waiting for responses and body pieces.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace corvanelle::runtime {
class CancelReceiver;
}

namespace corvanelle::net {

namespace asio = boost::asio;

// ---- errors -------------------------------------------------------------------------------------

enum class TimeoutKind { connect, read, whole_request };

struct Connect { std::string message; };          // refused, unreachable, DNS failure
struct Timeout { TimeoutKind kind; std::string message; };
struct Tls { std::string message; };              // handshake or certificate verification
struct TooLarge { std::uint64_t limit; std::string message; };
struct Cancelled { std::string message; };
struct InvalidRequest { std::string message; };   // bad header, method or URL; nothing was sent
struct Redirect { std::string message; };         // refused by the redirect policy
struct Body { std::string message; };             // broken or truncated response body
struct Other { std::string message; };

using HttpError = std::variant<Connect, Timeout, Tls, TooLarge, Cancelled, InvalidRequest, Redirect, Body, Other>;

// The one-line description of a failure (for example "error sending request for url (...): ...").
std::string display(const HttpError& error);

// The text of the deepest cause of a failure: "Connection refused" rather than
// "error sending request for url (…): Connection refused".
std::string innermost_error_text(const HttpError& error);

// A URL as error texts and log lines write it: scheme, host, port and path. The user info, the query and the
// fragment are left out, since they may carry a key or a password ("http://u:p@host:8/mcp?api_key=K#x" gives
// "http://host:8/mcp"). Any text is accepted: one that is not a URL loses what follows a '?' or '#'.
std::string redact_url(std::string_view url);

struct ClientError { std::string message; };
std::string display(const ClientError& error);

// ---- redirect policies --------------------------------------------------------------------------

struct RedirectAttempt {
  std::string next_url;                 // the redirect's target, resolved against the current URL
  std::uint16_t status = 0;             // the redirect reply's status
  std::vector<std::string> previous;    // the first request URL, then every target already followed
};

struct Follow {};
struct Stop {};                         // the redirect reply becomes the final reply
struct RedirectFailure { std::string message; };
using RedirectAction = std::variant<Follow, Stop, RedirectFailure>;

using RedirectPolicyFn = std::function<RedirectAction(const RedirectAttempt&)>;

// Whatever the policy, a redirect from https to http fails (Redirect), and a hop to another scheme, host or
// port leaves the authorization, cookies and every header marked sensitive behind.
struct NoRedirects {};
struct StandardRedirects {};            // up to 10 followed
using RedirectPolicy = std::variant<NoRedirects, StandardRedirects, RedirectPolicyFn>;

// The policy behind StandardRedirects, usable as a building block.
RedirectAction standard_redirect_policy(const RedirectAttempt& attempt);

// ---- headers ------------------------------------------------------------------------------------

struct Header {
  std::string name;
  std::string value;
  bool sensitive = false;   // never written to a log, never sent on to another scheme, host or port
};

// Response headers: lower-case names in the order received, repeated names kept.
using ResponseHeaders = std::vector<std::pair<std::string, std::string>>;

// The first value of a header (name compared without regard to case).
std::optional<std::string_view> find_header(const ResponseHeaders& headers, std::string_view name);

// An HTTP token (method or header name) and a header value as they may be sent (http_syntax::is_token and
// http_syntax::is_header_value, under the names this client's callers know).
bool is_valid_token(std::string_view text);
bool is_valid_header_value(std::string_view value);

// ---- client -------------------------------------------------------------------------------------

using Millis = std::chrono::milliseconds;

struct ClientConfig {
  Millis connect_timeout{10'000};
  std::optional<Millis> read_timeout;            // longest wait for the head and for each further body piece
  Millis pool_idle_timeout{90'000};
  std::optional<std::size_t> max_idle_per_host;
  std::string user_agent;
  std::vector<Header> default_headers;           // sent unless a request sets the same name
  RedirectPolicy redirect = StandardRedirects{};
  bool http2 = true;                             // offer h2 through ALPN on TLS connections
  // Asked on the client's own thread, as each connection is opened, for every address a host name resolved
  // to: the request URL's host (as in the URL, an IPv6 literal in brackets) and the address (a dotted IPv4 or
  // bare IPv6 text). False refuses that address, and a request left without an allowed address fails with
  // Connect before anything is sent. Unset: every address is allowed.
  std::function<bool(std::string_view host, std::string_view address)> address_filter;
  // Test seams: an extra CA bundle trusted beside the system's, and "host:port" -> loopback address
  // ("127.0.0.1" keeps the port, "127.0.0.1:8443" also changes it).
  std::optional<std::string> ca_file;
  std::map<std::string, std::string> resolve;
};

// The test seams of the clients that a state object builds (copied into each client's ClientConfig).
struct TestSeams {
  std::optional<std::string> ca_file;
  std::map<std::string, std::string> resolve;
};

// Must run once before the process starts other threads (also done by build_client when needed).
void global_init();

namespace detail {
struct Engine;
}

// A cheap shared handle; copies share one connection pool.
struct Client {
  std::shared_ptr<detail::Engine> engine;
};

[[nodiscard]] std::expected<Client, ClientError> build_client(ClientConfig config);

// The settings a client was built with (test seams merged in), to build another one like it.
const ClientConfig& client_config(const Client& client);

// ---- requests and responses ---------------------------------------------------------------------

struct NoBody {};
struct BytesBody {
  std::string bytes;
  std::string content_type;
};
struct JsonBody {
  std::string text;
};
struct FormPart {
  std::string name;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
  std::string bytes;
};
struct MultipartBody {
  std::vector<FormPart> parts;
};
using RequestBody = std::variant<NoBody, BytesBody, JsonBody, MultipartBody>;

struct Request {
  std::string method = "GET";      // any token, sent as written
  std::string url;
  std::vector<Header> headers;
  RequestBody body = NoBody{};
  std::optional<Millis> timeout;   // whole exchange: connecting, redirects, reading the body to its end
  std::optional<std::uint64_t> max_body_size;
};

struct Response {
  std::uint16_t status = 0;
  ResponseHeaders headers;
  std::string final_url;
  std::string body;
  int http_version = 0;   // 10, 11, 20
  long local_port = 0;    // of the connection that carried the reply
};

namespace detail {
struct StreamState;
}

struct StreamingResponse {
  std::uint16_t status = 0;
  ResponseHeaders headers;
  std::string final_url;
  int http_version = 0;
  long local_port = 0;

  // The next piece of the body; nullopt at its end. Raced against the cancellation flag given to
  // open_stream. Dropping the response abandons the transfer.
  [[nodiscard]] asio::awaitable<std::expected<std::optional<std::string>, HttpError>> next_chunk();

  std::shared_ptr<detail::StreamState> state;
};

// Inside a coroutine, pass a named request (std::move(request)): g++ 12 mishandles a prvalue argument of a
// coroutine that is built inside a co_await expression.
// The cancellation flag, when given, must outlive the returned awaitable (and, for open_stream, the stream).
[[nodiscard]] asio::awaitable<std::expected<Response, HttpError>> send(
    const Client& client, Request request, const runtime::CancelReceiver* cancel = nullptr);

[[nodiscard]] asio::awaitable<std::expected<StreamingResponse, HttpError>> open_stream(
    const Client& client, Request request, const runtime::CancelReceiver* cancel = nullptr);

// ---- reading a body -----------------------------------------------------------------------------

// The rest of the body. With a limit, a body longer than `limit` bytes fails with TooLarge as soon as that is
// known (from its announced length, before any of it is read, or from the bytes received), and the rest of it
// is not read.
[[nodiscard]] asio::awaitable<std::expected<std::string, HttpError>> read_body(
    StreamingResponse& response, std::optional<std::uint64_t> limit = std::nullopt);

// At most the first `limit` bytes of the body; the rest is not read (the transfer is abandoned).
[[nodiscard]] asio::awaitable<std::expected<std::string, HttpError>> read_body_prefix(StreamingResponse& response,
                                                                                     std::size_t limit);

}  // namespace corvanelle::net
