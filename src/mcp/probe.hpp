// The server probe: which transport answers at a URL, the server's name and version, and its tools. Each
// transport is tried under its own deadline (opening it, the handshake, every tools/list page and closing the
// session); the session never outlives the probe.
//
// Order: "streamable_http" and "sse" try only that transport; "auto" tries legacy SSE first when the URL's
// path (trailing slashes removed) ends in "/sse", else streamable HTTP first, then the other one. A
// SignInRequired or Unreachable outcome ends the probe at once; a Failed one lets the next transport try,
// and the last Failed is the outcome when none answers.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http_syntax/http_syntax.hpp"
#include "mcp/session.hpp"
#include "mcp/sse_transport.hpp"
#include "mcp/streamable_http.hpp"
#include "mcp/types.hpp"
#include "net/http.hpp"

namespace corvanelle::mcp {

struct ProbeOptions {
  Millis attempt_deadline{20'000};  // per transport, from the start of its attempt
  SessionOptions session;           // this client's info and protocol version
  ListLimits list_limits;
  SseOptions sse;
};

// The transports to try, in order.
std::vector<ServerTransport> probe_order(std::string_view url, TransportChoice choice);

// Probes the server. `client` carries every request (build it without redirects); `token` is sent as a bearer
// token; `headers` on every request. The failure names the transport it belongs to: the explicit choice, or
// under "auto" the transport whose attempt produced it.
[[nodiscard]] asio::awaitable<std::expected<ProbeReport, ProbeFailure>> probe_server(
    const net::Client& client, std::string_view url, const std::optional<std::string>& token, const http_syntax::HeaderPairs& headers,
    TransportChoice choice, const ProbeOptions& options);
[[nodiscard]] asio::awaitable<std::expected<ProbeReport, ProbeFailure>> probe_server(
    const net::Client& client, std::string_view url, const std::optional<std::string>& token, const http_syntax::HeaderPairs& headers,
    TransportChoice choice);

// The second half of an attempt, over a started session: server info, every tool (within `limits`: a cut
// list is no failure, the report says why it is short), then the session closed.
[[nodiscard]] asio::awaitable<std::expected<ProbeReport, ProbeError>> probe_tools(const Session& session, ServerTransport transport,
                                                                                const ListLimits& limits);

}  // namespace corvanelle::mcp
