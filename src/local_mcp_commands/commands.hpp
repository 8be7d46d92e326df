// The commands that tie a stored server to the service and the relay: registering a server as a device
// connection (`local_mcp_connect`), removing a server with its device connection (`local_mcp_remove`),
// resuming the relay after a launch (`resume_relay_at_start`), and signing in to a server
// (`local_mcp_authorize`, which brings a registered server back on the relay). Each answers what the front
// end receives: JSON text, or the plain message of its failure.
//
// The sign-ins in progress (SignIns) are this module's; the commands reach the records, the bridge's state
// and the relay through the relay's context (relay_client::RelayContext).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "relay_client/context.hpp"
#include "json/write.hpp"
#include "gateway/local_mcp_api.hpp"
#include "local_mcp/records.hpp"
#include "mcp/probe.hpp"
#include "oauth/sign_in.hpp"
#include "runtime/cancel.hpp"

namespace corvanelle::local_mcp_commands {

namespace asio = boost::asio;

inline constexpr std::string_view device_connections_path = "/v2/members/me/integrations/device-connections";
// At most this many of a server's tools are registered with it.
inline constexpr std::size_t registered_tools = 500;

// Registers the server `id` for the organisation `org_id` (trimmed) and starts (or nudges) that
// organisation's relay. The server's summary as JSON text, or the message.
asio::awaitable<std::expected<json::Text, std::string>> local_mcp_connect(const relay_client::RelayContext& app,
                                                                           std::string id, std::string org_id);

// The sign-ins in progress: server id → the cancel flag of its sign-in. One per process, owned by the
// application's state (tests own theirs): `local_mcp_authorize` registers and ends its entry,
// `local_mcp_remove` cancels it.
struct SignIns {
  SignIns() = default;
  SignIns(const SignIns&) = delete;
  SignIns& operator=(const SignIns&) = delete;

  std::mutex authorizing_lock;
  std::map<std::string, runtime::CancelSender> authorizing;
};

// Revokes the server's device connection at the service (a connection the service no longer knows is fine),
// forgets the server, ends its sign-in and bridged session, and nudges or stops the relay. "null", or the
// message.
asio::awaitable<std::expected<json::Text, std::string>> local_mcp_remove(const relay_client::RelayContext& app,
                                                                          SignIns& sign_ins, std::string id);

// Starts the relay of the first stored server that has a connection id, when it also has an organisation.
asio::awaitable<void> resume_relay_at_start(const relay_client::RelayContext& app);

// What each sign-in of `local_mcp_authorize` is given: how the authorization page is opened (the system
// browser through the host's opener; tests play the browser), its timings and clock, and the probe's limits.
struct SignInSettings {
  oauth::OpenBrowser open_browser;
  oauth::SignInTimings timings;
  std::function<std::chrono::system_clock::time_point()> now;  // empty: the runtime's clock
  mcp::ProbeOptions probe;
};

// Signs in to the OAuth server `id` in the browser, stores the credentials and the authorization server's
// metadata in its record, probes the server with the new token and, for a registered server, starts (or
// nudges) its organisation's relay. At most one sign-in per server runs at a time: another call for the
// same server fails at once while one runs. A failed sign-in leaves the record "needs_auth" with its
// message. The server's summary as JSON text (also when the probe after a good sign-in failed: status
// "error"), or the message.
asio::awaitable<std::expected<json::Text, std::string>> local_mcp_authorize(const relay_client::RelayContext& app,
                                                                             SignIns& sign_ins, std::string id,
                                                                             SignInSettings settings);

// Registers a sign-in for `id` in `sign_ins`: the receiving side of its new cancel signal, or none when a
// sign-in for that id is already registered. `local_mcp_remove` cancels it.
std::optional<runtime::CancelReceiver> begin_authorizing(SignIns& sign_ins, const std::string& id);

// ---- pieces --------------------------------------------------------------------------------------------------

// "dr1.{org}.{device}." and 32 random bytes in unpadded URL-safe Base64; both ids must be [A-Za-z0-9_-]+.
[[nodiscard]] std::expected<std::string, std::string> mint_relay_token(std::string_view org_id,
                                                                       std::string_view device_id);

// The registration request of a server.
nlohmann::json device_connection_body(const local_mcp::ServerRecord& record, std::string_view device_id,
                                      std::string_view relay_token, std::string_view external_account_id,
                                      std::string_view label);

// The connection id of a registration's answer, or the reader's message.
[[nodiscard]] std::expected<std::string, std::string> read_import_reply(const nlohmann::json& reply);

// The message of a failed registration.
std::string describe_register_error(const gateway::ApiCallError& error);

}  // namespace corvanelle::local_mcp_commands
