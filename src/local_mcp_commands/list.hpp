// The bodies of the local-MCP commands that read state. Each answers JSON text, written in its fixed member
// order, which the dispatcher passes to the page as it is.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "json/write.hpp"
#include "local_mcp/store.hpp"
#include "relay_protocol/handle.hpp"

namespace corvanelle::local_mcp_commands {

namespace asio = boost::asio;

// The summaries of every stored server, in stored order, as a JSON array ("[]" without servers); or why the
// store could not be loaded.
asio::awaitable<std::expected<json::Text, std::string>> local_mcp_list(local_mcp::LocalMcpState& state);

// {"connected":…,"relayUrl":…,"since":…,"lastError":…} of the relay's status (relay_client::RelayState keeps
// it), absent fields left out.
asio::awaitable<std::string> local_mcp_relay_status(std::shared_ptr<relay_protocol::RelayStatusCell> status);

}  // namespace corvanelle::local_mcp_commands
