// The relayed-request bridge: one task per HTTP request that the service relays to a local MCP server. The
// task finds the server that holds the relayed connection id, checks the request, resolves the server's
// credential, forwards the request (a streamable HTTP server gets it at its own URL; a legacy SSE server is
// answered by the bridge's own session, bridge/sessions.hpp) and answers the relay with `http_response`,
// `http_body` pieces of at most 262,144 bytes and `http_end`, or with one `http_error`.
//
// Nothing of a relayed body, a header value, a token or a session id is logged or put in an error text.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "bridge/state.hpp"
#include "http_syntax/http_syntax.hpp"
#include "local_mcp/records.hpp"
#include "local_mcp/store.hpp"
#include "net/http.hpp"
#include "relay_protocol/frames.hpp"
#include "relay_protocol/handle.hpp"
#include "relay_protocol/outgoing.hpp"

namespace corvanelle::bridge {

namespace asio = boost::asio;

// Raw bytes of one `http_body` frame at most (its Base64 text is at most 349,528 characters).
inline constexpr std::size_t body_piece_bytes = 262'144;

// What a relayed request works with besides its frame and its socket's context, each owned elsewhere and
// living as long as the process: the server records (the store's), the bridge's own state, and the relay
// slot (the relay client's, nudged when a server comes to need a sign-in). The relay's context
// (relay_client::RelayContext) hands it to every relayed-request task.
struct BridgeEnv {
  local_mcp::LocalMcpState* store = nullptr;
  BridgeState* bridge = nullptr;
  relay_protocol::RelaySlot* relay = nullptr;
};

// The task the relay socket starts for each `http_request` frame: waits for a permit of the socket (a GET,
// which opens a server-push stream, for one of `context.stream_permits`; any other method for one of its
// server's `context.server_permits`, then one of `context.permits`), handles the request, and gives the
// permit back however the handling ends (also when the task is aborted). When the permits are closed (the socket is over) the request is dropped without a
// frame. Every frame goes through `context.out`; a frame that cannot be queued is dropped silently.
asio::awaitable<void> relayed_request_task(relay_protocol::s2c::HttpRequest request, relay_protocol::RelayedRequestContext context,
                                           BridgeEnv env);

// The handling itself, without the permit: every outcome is one or more frames.
asio::awaitable<void> handle_relayed_request(relay_protocol::s2c::HttpRequest request, relay_protocol::RelayedRequestContext context,
                                             BridgeEnv env);

// ---- the pieces of the handling -------------------------------------------------------------------------------

// What goes to the local server, built before any network traffic.
struct PreparedForward {
  std::string target_url;            // the server URL with the relayed query (or none) and no fragment
  std::string method;                // "GET", "POST" or "DELETE"
  std::optional<std::string> body;   // the decoded relayed body
  http_syntax::HeaderPairs headers;  // build_forward_headers
};

// The checks of a relayed request against its server, in order: server URL, path, query, method, body,
// headers. The error is the `upstream_error` message.
[[nodiscard]] std::expected<PreparedForward, std::string> prepare_forward(const relay_protocol::s2c::HttpRequest& request,
                                                                          const local_mcp::ServerRecord& server);

// The relayed path split at its first "?": the path, and the query (none for a bare "?" or no "?").
std::pair<std::string_view, std::optional<std::string_view>> split_relayed_path(std::string_view path);

// True when `query` is query text a URL may carry as it is: unreserved and sub-delimiter characters, ":", "@",
// "/", "?" and well-formed percent escapes.
bool is_valid_query(std::string_view query);

// The relayed headers that may be forwarded (not reserved, in order received), then each custom header of the
// server in stored order (an "authorization" one skipped) replacing every earlier pair of its name.
http_syntax::HeaderPairs build_forward_headers(const http_syntax::HeaderPairs& relayed, const http_syntax::HeaderPairs& custom);

// The answer's headers that go back to the relay: hop-by-hop ones and values with a byte other than tab or
// visible ASCII left out; a repeated name gives one pair per value.
http_syntax::HeaderPairs forwardable_response_headers(const net::ResponseHeaders& headers);
bool is_hop_by_hop(std::string_view name);
std::optional<std::pair<std::string, std::string>> response_header_pair(std::string_view name, std::string_view value);

// "server_unreachable" for a connect failure or a time-out, "upstream_error" for every other failure.
relay_protocol::HttpErrorCode classify_forward_error(const net::HttpError& error);

// Sends a reply as `http_response`, the body in pieces of at most `body_piece_bytes`, and `http_end`.
asio::awaitable<void> send_reply(const relay_protocol::FrameSender& out, std::string request_id, std::uint16_t status,
                                 http_syntax::HeaderPairs headers, std::string body);

// `http_error` with the code and message.
asio::awaitable<void> send_error(const relay_protocol::FrameSender& out, std::string request_id, relay_protocol::HttpErrorCode code,
                                 std::string message);

}  // namespace corvanelle::bridge
