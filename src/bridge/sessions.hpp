// Legacy SSE bridging: the service talks to every local server as a streamable HTTP MCP endpoint, but a
// server stored with the transport "sse" speaks only the older HTTP+SSE transport. For such a server the
// bridge keeps one MCP client session of its own (in a slot per server, in BridgeState::sessions)
// and answers each relayed request itself: initialize from the server's real initialize result, a fixed set
// of methods forwarded through its session, with session ids of its own ("mcp-session-id").
//
// A session ends when it is replaced by a new initialize, closed by DELETE, found dead, or after a request
// lost its connection or ran out of time; ending it closes its event stream and leaves no task behind.
// JSON values built here have their members sorted by name.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "bridge/credentials.hpp"
#include "bridge/state.hpp"
#include "http_syntax/http_syntax.hpp"
#include "local_mcp/records.hpp"
#include "local_mcp/store.hpp"
#include "mcp/session.hpp"
#include "relay_protocol/frames.hpp"
#include "runtime/async_lock.hpp"

namespace corvanelle::bridge {

namespace asio = boost::asio;

inline constexpr std::chrono::milliseconds default_bridge_request_timeout{120'000};
// The protocol version the bridge announces to the service, whatever the server speaks.
inline constexpr std::string_view bridged_protocol_version = "2025-06-18";

// The methods forwarded to the server; "initialize" is answered by the bridge, every other method refused.
inline constexpr std::string_view forwarded_methods[] = {"tools/list",     "tools/call",  "resources/list",
                                                         "resources/read", "resources/templates/list",
                                                         "prompts/list",   "prompts/get", "ping"};

// One running session with a legacy server.
struct BridgedSession {
  mcp::Session client;
  std::string session_id;       // 32 lower-case hexadecimal digits
  nlohmann::json init_result;   // the server's initialize result, as it sent it
};

// The slot of one server: its session, if any, and the time limit of each forwarded request.
struct BridgeSlot {
  runtime::AsyncMutex mutex;  // guards `session`; never held while the server answers a request
  std::optional<BridgedSession> session;
  std::chrono::milliseconds request_timeout = default_bridge_request_timeout;
};

std::shared_ptr<BridgeSlot> new_bridge_slot(std::chrono::milliseconds request_timeout = default_bridge_request_timeout);

// What the bridge answers for the server: sent by the relayed-request task as response, body and end frames.
struct BridgeReply {
  std::uint16_t status = 200;
  http_syntax::HeaderPairs headers;
  std::string body;
  bool operator==(const BridgeReply&) const = default;
};

// A failure sent as `http_error`; `needs_sign_in` makes the caller mark the server first ("auth_expired").
struct BridgeFailure {
  relay_protocol::HttpErrorCode code = relay_protocol::HttpErrorCode::upstream_error;
  std::string message;
  bool needs_sign_in = false;
  bool operator==(const BridgeFailure&) const = default;
};

// Answers one relayed request to the legacy server `server` (method upper-cased, body decoded).
asio::awaitable<std::expected<BridgeReply, BridgeFailure>> bridge_legacy_request(local_mcp::LocalMcpState& state,
                                                                                BridgeState& bridge,
                                                                                local_mcp::ServerRecord server,
                                                                                std::string method,
                                                                                std::optional<std::string> body,
                                                                                http_syntax::HeaderPairs headers,
                                                                                BridgeCredential credential);

// Ends the slot's session (taken out under the slot's lock), and waits until it has ended.
asio::awaitable<void> close_bridged_session(std::shared_ptr<BridgeSlot> slot);

// Removes the server's slot and ends its session; nothing when there is none. For removing a server and for
// signing in to it again.
asio::awaitable<void> stop_bridged_session(BridgeState& bridge, std::string server_id);

// ---- the pieces -------------------------------------------------------------------------------------------------

// {"id":…,"jsonrpc":"2.0","result":…} and {"error":{"code":…,"message":…},"id":…,"jsonrpc":"2.0"}.
nlohmann::json jsonrpc_result(const nlohmann::json& id, nlohmann::json result);
nlohmann::json jsonrpc_error(const nlohmann::json& id, std::int64_t code, std::string message);
nlohmann::json session_not_found();

// "content-type: application/json" (then the session id) and the value's JSON text.
BridgeReply bridge_http_reply(std::uint16_t status, const std::optional<std::string>& session_id, const nlohmann::json& value);
BridgeReply empty_session_reply(std::uint16_t status, const std::optional<std::string>& session_id);

// The value of the first "mcp-session-id" header (name compared without regard to ASCII case).
std::optional<std::string> session_id_header(const http_syntax::HeaderPairs& headers);

// The method and id of a request: an object with a string "method" and an "id" that is present and not null.
std::optional<std::pair<std::string, nlohmann::json>> read_method_and_id(const nlohmann::json& message);
bool batch_has_initialize(const std::vector<nlohmann::json>& messages);

// The body of a POST read as one message or a batch; a reply (400) when it is empty or not JSON.
struct BridgePost {
  bool batch = false;
  std::vector<nlohmann::json> messages;
};
[[nodiscard]] std::expected<BridgePost, BridgeReply> read_bridge_post(const std::optional<std::string>& body);

// The params of a forwarded request checked against the method's request shape (an empty object when absent);
// the error says what does not fit, without quoting any value.
[[nodiscard]] std::expected<nlohmann::json, std::string> check_params(std::string_view method, const nlohmann::json& message);

// The answer to one forwarded request, and whether the session must be closed (its connection was lost or
// it ran out of time). Unknown methods and unfitting params are answered without reaching the server.
struct Dispatched {
  nlohmann::json answer;
  bool close_session = false;
};
asio::awaitable<Dispatched> bridge_dispatch(mcp::Session session, std::string method, nlohmann::json id,
                                            nlohmann::json message, std::chrono::milliseconds timeout);

// The initialize answer the bridge gives from the server's result: "protocolVersion" set to the bridged
// version, "capabilities" {} and "serverInfo" {"name":"","version":""} when the server gave none.
nlohmann::json bridged_initialize_result(const nlohmann::json& server_result);

}  // namespace corvanelle::bridge
