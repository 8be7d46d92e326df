/*
 * Turns a relayed HTTP request frame into a request to a local MCP server and sends the answer
 * back as frames: an HttpResponse head, base64 HttpBody pieces and HttpEnd, or a single HttpError.
 * relayed_request_task takes a permit and runs handle_relayed_request. That finds the server by
 * connection, checks and rebuilds the request in prepare_forward, and resolves a credential. It
 * then hands off to the legacy SSE bridge or to forward_streamable. A missing credential, or a 401
 * that one refresh cannot cure, marks the server as needing sign-in and answers auth_expired.
 */
#include "bridge/request.hpp"

#include <algorithm>
#include <array>

#include <fmt/core.h>

#include "bridge/credentials.hpp"
#include "bridge/sessions.hpp"
#include "http_syntax/http_syntax.hpp"
#include "local_mcp/rules.hpp"
#include "runtime/base64.hpp"
#include "url/url.hpp"

namespace corvanelle::bridge {

namespace {

using local_mcp::LocalMcpState;
using local_mcp::ServerRecord;

using http_syntax::equals_ignoring_ascii_case;

// Converts ASCII letters only; every other byte stays as it is, so "post" becomes "POST".
std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// A byte a query may hold as it is: unreserved, sub-delimiters, ":", "@", "/", "?".
bool is_query_byte(char c) {
  return http_syntax::is_unreserved(static_cast<unsigned char>(c)) ||
         std::string_view("!$&'()*+,;=:@/?").find(c) != std::string_view::npos;
}

// Reserved names are dropped without error; they are not validated either.
bool is_forwardable(std::string_view name) { return !local_mcp::is_reserved_header(name); }

// Sends the body in pieces of at most `body_piece_bytes`; false when the queue no longer takes frames.
asio::awaitable<bool> send_body(const relay_protocol::FrameSender& out, const std::string& request_id, std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size(); at += body_piece_bytes) {
    const auto piece = bytes.substr(at, body_piece_bytes);
    relay_protocol::C2S frame = relay_protocol::c2s::HttpBody{relay_protocol::protocol_version, request_id, runtime::base64_encode(piece)};
    const bool queued = co_await out.send(frame);
    if (!queued) co_return false;
  }
  co_return true;
}

// The request to the local server; the relayed header values and the credential are marked sensitive.
net::Request forward_request(const PreparedForward& forward, const BridgeCredential& credential) {
  net::Request request;
  request.method = forward.method;
  request.url = forward.target_url;
  for (const auto& [name, value] : forward.headers) request.headers.push_back({name, value, true});
  if (auto token = bearer_of(credential)) request.headers.push_back({"authorization", "Bearer " + *token, true});
  if (forward.body) request.body = net::BytesBody{*forward.body, ""};
  return request;
}

// Streams an answer of a streamable HTTP server back to the relay.
asio::awaitable<void> stream_answer(const relay_protocol::FrameSender& out, const std::string& request_id, net::StreamingResponse& response) {
  relay_protocol::C2S head = relay_protocol::c2s::HttpResponse{relay_protocol::protocol_version, request_id, response.status,
                                             forwardable_response_headers(response.headers)};
  const bool queued = co_await out.send(head);
  if (!queued) co_return;
  for (;;) {
    auto chunk = co_await response.next_chunk();
    if (!chunk) {
      std::string message = "body read failed: " + net::innermost_error_text(chunk.error());
      co_await send_error(out, request_id, relay_protocol::HttpErrorCode::upstream_error, std::move(message));
      co_return;
    }
    if (!*chunk) break;
    // Nothing can reach the relay any more: stop reading rather than read the rest into the void.
    const std::string_view bytes = **chunk;
    const bool sent = co_await send_body(out, request_id, bytes);
    if (!sent) co_return;
  }
  relay_protocol::C2S end = relay_protocol::c2s::HttpEnd{relay_protocol::protocol_version, request_id};
  // The result of the final send is not checked.
  co_await out.send(end);
}

// Forwards to a streamable HTTP server: at most one resend, after a 401 cured by a token refresh.
asio::awaitable<void> forward_streamable(BridgeEnv env, const relay_protocol::FrameSender& out, const std::string& request_id,
                                         const ServerRecord& server, const PreparedForward& forward, BridgeCredential credential) {
  LocalMcpState& state = *env.store;
  bool resent = false;
  for (;;) {
    net::Request request = forward_request(forward, credential);
    auto opened = co_await net::open_stream(state.client, std::move(request));
    if (!opened) {
      std::string message = net::innermost_error_text(opened.error());
      // Connect and timeout failures are reported as server_unreachable, and all others as
      // upstream_error.
      co_await send_error(out, request_id, classify_forward_error(opened.error()), std::move(message));
      co_return;
    }
    if (opened->status != 401) {
      co_await stream_answer(out, request_id, *opened);
      co_return;
    }
    // The body of a 401 is never forwarded.
    { auto dropped = std::move(*opened); }
    auto refreshed = co_await refresh_after_rejection(state, *env.bridge, server.id, server.url, credential, resent);
    if (!refreshed) {
      co_await set_server_needs_auth(state, *env.relay, server.id, refreshed.error());
      co_await send_error(out, request_id, relay_protocol::HttpErrorCode::auth_expired, refreshed.error());
      co_return;
    }
    credential = std::move(*refreshed);
    resent = true;
  }
}

}  // namespace

// Splits at the first "?", so later ones stay in the query. "/mcp?a=1" gives ("/mcp", "a=1"),
// while "/mcp?" and "/mcp" both give ("/mcp", no query).
std::pair<std::string_view, std::optional<std::string_view>> split_relayed_path(std::string_view path) {
  const auto mark = path.find('?');
  if (mark == std::string_view::npos) return {path, std::nullopt};
  const auto query = path.substr(mark + 1);
  if (query.empty()) return {path.substr(0, mark), std::nullopt};
  return {path.substr(0, mark), query};
}

bool is_valid_query(std::string_view query) {
  // Every "%" starts a well-formed escape (whose two digits are query bytes themselves).
  if (!http_syntax::percent_decode_strict(query)) return false;
  // For example "a%2Fb" passes, "a%zz" fails the strict decode, and "a b" fails because a space is
  // not a query byte.
  return std::all_of(query.begin(), query.end(), [](char c) { return c == '%' || is_query_byte(c); });
}

// Relayed headers keep their order and duplicates. Each custom header other than authorization
// removes every entry of the same name, in any case, then is appended. So relayed "Accept: a" with
// custom "accept: b" leaves only "accept: b", and of two custom headers with one name the later
// wins.
http_syntax::HeaderPairs build_forward_headers(const http_syntax::HeaderPairs& relayed, const http_syntax::HeaderPairs& custom) {
  http_syntax::HeaderPairs out;
  for (const auto& h : relayed)
    if (is_forwardable(h.first)) out.push_back(h);
  for (const auto& h : custom) {
    if (equals_ignoring_ascii_case(h.first, "authorization")) continue;
    std::erase_if(out, [&](const auto& pair) { return equals_ignoring_ascii_case(pair.first, h.first); });
    out.push_back(h);
  }
  return out;
}

bool is_hop_by_hop(std::string_view name) {
  // content-length is dropped along with the hop-by-hop names.
  static constexpr std::array<std::string_view, 6> names{"connection",     "keep-alive",        "upgrade",
                                                         "trailer",        "content-length",    "transfer-encoding"};
  return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return equals_ignoring_ascii_case(n, name); });
}

std::optional<std::pair<std::string, std::string>> response_header_pair(std::string_view name, std::string_view value) {
  if (is_hop_by_hop(name)) return std::nullopt;
  // A header whose value is not visible ASCII is dropped silently; the answer still goes out.
  if (!http_syntax::is_visible_ascii(value)) return std::nullopt;
  return std::pair{std::string(name), std::string(value)};
}

http_syntax::HeaderPairs forwardable_response_headers(const net::ResponseHeaders& headers) {
  http_syntax::HeaderPairs out;
  for (const auto& [name, value] : headers)
    if (auto pair = response_header_pair(name, value)) out.push_back(std::move(*pair));
  return out;
}

relay_protocol::HttpErrorCode classify_forward_error(const net::HttpError& error) {
  if (std::holds_alternative<net::Connect>(error) || std::holds_alternative<net::Timeout>(error)) {
    return relay_protocol::HttpErrorCode::server_unreachable;
  }
  return relay_protocol::HttpErrorCode::upstream_error;
}

// Checks in a fixed order: server URL, path, query, method, body, then headers. The first failure
// gives the error text.
std::expected<PreparedForward, std::string> prepare_forward(const relay_protocol::s2c::HttpRequest& request, const ServerRecord& server) {
  auto target = url::parse(server.url);
  if (!target) return std::unexpected("bad server url: " + target.error());
  if (!target->host || (target->scheme != "http" && target->scheme != "https")) {
    return std::unexpected(std::string("server url has no http(s) origin"));
  }

  const auto [path, query] = split_relayed_path(request.path);
  const std::string relayed_path = local_mcp::normalize_url_path(path);
  const std::string server_path = local_mcp::normalize_url_path(target->path);
  // The relayed path must be "/mcp" or the server's own path after normalization. Either way the
  // request goes to the server's path, so a relayed "/mcp" reaches a server at ".../api/mcp".
  if (relayed_path != "/mcp" && relayed_path != server_path) {
    return std::unexpected(fmt::format("path `{}` is not the MCP endpoint (expected {})", path, server_path));
  }
  // The query goes to the server only as valid query text; the value itself is never repeated.
  if (query && !is_valid_query(*query)) return std::unexpected(std::string("the relayed query is not valid query text"));

  PreparedForward forward;
  // The relayed query replaces any query in the server URL, and no relayed query removes it; a
  // fragment never goes out.
  target->query = query ? std::optional<std::string>(*query) : std::nullopt;
  target->fragment.reset();
  forward.target_url = target->href();

  forward.method = upper_ascii(request.method);
  if (forward.method != "GET" && forward.method != "POST" && forward.method != "DELETE") {
    // The error shows the method as relayed, not uppercased.
    return std::unexpected(fmt::format("method {} is not allowed on a local MCP server (GET, POST, DELETE only)", request.method));
  }

  if (request.body) {
    // The decoded bytes, not the base64 text, become the body.
    auto decoded = runtime::base64_decode_checked(*request.body);
    if (!decoded) return std::unexpected("bad request body encoding: " + decoded.error());
    forward.body = std::move(*decoded);
  }

  // Headers reach the server only when they are valid HTTP: a token as name, no control byte in the value.
  for (const auto& [name, value] : request.headers) {
    // Only headers that will be forwarded are checked.
    if (!is_forwardable(name)) continue;
    if (!net::is_valid_token(name)) return std::unexpected(std::string("a relayed header name is not a valid HTTP token"));
    if (!net::is_valid_header_value(value)) {
      return std::unexpected(fmt::format("the relayed header `{}` has a value that is not valid in HTTP", name));
    }
  }
  for (const auto& [name, value] : server.headers) {
    // Skipped here as in build_forward_headers, which never forwards a custom authorization
    // header.
    if (equals_ignoring_ascii_case(name, "authorization")) continue;
    if (!net::is_valid_token(name) || !net::is_valid_header_value(value)) {
      return std::unexpected(std::string("a custom header of the server is not valid in HTTP"));
    }
  }
  forward.headers = build_forward_headers(request.headers, server.headers);
  return forward;
}

asio::awaitable<void> send_error(const relay_protocol::FrameSender& out, std::string request_id, relay_protocol::HttpErrorCode code,
                                 std::string message) {
  relay_protocol::C2S frame = relay_protocol::c2s::HttpError{relay_protocol::protocol_version, std::move(request_id), code, std::move(message)};
  // The send result is ignored; there is nothing left to report to.
  co_await out.send(frame);
}

// Stops at the first refused frame. An empty body sends the head and then HttpEnd.
asio::awaitable<void> send_reply(const relay_protocol::FrameSender& out, std::string request_id, std::uint16_t status,
                                 http_syntax::HeaderPairs headers, std::string body) {
  relay_protocol::C2S head = relay_protocol::c2s::HttpResponse{relay_protocol::protocol_version, request_id, status, std::move(headers)};
  const bool queued = co_await out.send(head);
  if (!queued) co_return;
  const std::string_view bytes = body;
  const bool sent = co_await send_body(out, request_id, bytes);
  if (!sent) co_return;
  relay_protocol::C2S end = relay_protocol::c2s::HttpEnd{relay_protocol::protocol_version, std::move(request_id)};
  co_await out.send(end);
}

asio::awaitable<void> relayed_request_task(relay_protocol::s2c::HttpRequest request, relay_protocol::RelayedRequestContext context,
                                           BridgeEnv env) {
  // A GET opens the server's push stream, which may last as long as the socket: it counts apart.
  auto permit = co_await relay_protocol::acquire_request_permit(context, upper_ascii(request.method) == "GET");
  // Without a permit the request is dropped and no error frame is sent.
  if (!permit) co_return;
  co_await handle_relayed_request(std::move(request), std::move(context), env);
}

asio::awaitable<void> handle_relayed_request(relay_protocol::s2c::HttpRequest request, relay_protocol::RelayedRequestContext context,
                                             BridgeEnv env) {
  LocalMcpState& state = *env.store;
  const relay_protocol::FrameSender& out = context.out;
  const std::string& id = request.request_id;
  // The lookup uses the connection and the organization of the relayed request.
  auto server = co_await local_mcp::find_server_by_connection(state, request.connection_id, context.org);
  if (!server) {
    std::string message = "no local server for this connection";
    co_await send_error(out, id, relay_protocol::HttpErrorCode::upstream_error, std::move(message));
    co_return;
  }
  auto forward = prepare_forward(request, *server);
  if (!forward) {
    co_await send_error(out, id, relay_protocol::HttpErrorCode::upstream_error, std::move(forward.error()));
    co_return;
  }
  auto credential = co_await resolve_bridge_credential(state, *env.bridge, server->id, server->url);
  if (!credential) {
    // Failure texts from resolve_bridge_credential become the server's last error and the answer's
    // message.
    co_await set_server_needs_auth(state, *env.relay, server->id, credential.error());
    co_await send_error(out, id, relay_protocol::HttpErrorCode::auth_expired, std::move(credential.error()));
    co_return;
  }
  if (server->transport == local_mcp::ServerTransport::sse) {
    // The SSE bridge receives the relayed headers as they came, not the prepared ones, together
    // with the decoded body.
    auto reply = co_await bridge_legacy_request(state, *env.bridge, *server, forward->method, std::move(forward->body),
                                                std::move(request.headers), std::move(*credential));
    if (!reply) {
      // Only errors flagged needs_sign_in mark the server; every error is still answered.
      if (reply.error().needs_sign_in) co_await set_server_needs_auth(state, *env.relay, server->id, reply.error().message);
      co_await send_error(out, id, reply.error().code, std::move(reply.error().message));
      co_return;
    }
    co_await send_reply(out, id, reply->status, std::move(reply->headers), std::move(reply->body));
    co_return;
  }
  co_await forward_streamable(env, out, id, *server, *forward, std::move(*credential));
}

}  // namespace corvanelle::bridge
