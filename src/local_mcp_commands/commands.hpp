// The commands that tie a stored server to the service and the relay: registering a server as a device
// connection (`local_mcp_connect`), removing a server with its device connection (`local_mcp_remove`), and
// resuming the relay after a launch (`resume_relay_at_start`). Each answers what the front end receives:
// JSON text, or the plain message of its failure.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "device_relay/app.hpp"
#include "local_mcp/api.hpp"
#include "local_mcp/records.hpp"

namespace corvanelle::local_mcp_commands {

namespace asio = boost::asio;

inline constexpr std::string_view device_connections_path = "/v2/members/me/integrations/device-connections";
// At most this many of a server's tools are registered with it.
inline constexpr std::size_t registered_tools = 500;

// Registers the server `id` for the organisation `org_id` (trimmed) and starts (or nudges) that
// organisation's relay. The server's summary as JSON text, or the message.
asio::awaitable<std::expected<std::string, std::string>> local_mcp_connect(const device_relay::RelayApp& app,
                                                                           std::string id, std::string org_id);

// Revokes the server's device connection at the service (a connection the service no longer knows is fine),
// forgets the server, ends its sign-in and bridged session, and nudges or stops the relay. "null", or the
// message.
asio::awaitable<std::expected<std::string, std::string>> local_mcp_remove(const device_relay::RelayApp& app,
                                                                          std::string id);

// Starts the relay of the first stored server that has a connection id, when it also has an organisation.
asio::awaitable<void> resume_relay_at_start(const device_relay::RelayApp& app);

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
std::string describe_register_error(const local_mcp::ApiCallError& error);

}  // namespace corvanelle::local_mcp_commands
