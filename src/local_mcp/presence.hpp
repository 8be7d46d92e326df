// Registered servers follow the relay of their organisation: "online" while it is connected, "offline"
// while it is not. Also what the relay announces of a stored server.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "local_mcp/records.hpp"
#include "local_mcp/store.hpp"
#include "relay/frames.hpp"

namespace corvanelle::local_mcp {

// Every record with a connection id of exactly this organisation whose status is "ready", "online" or
// "offline" becomes "online" (or "offline"); "needs_auth" and "error" stay. Saves (and so announces) only
// when a status changed.
asio::awaitable<void> set_relay_presence(LocalMcpState& state, std::string org_id, bool online);

// The record's connection id and relay token; none when either is missing.
std::optional<relay::HostedConnection> hosted_connection_from_record(const ServerRecord& record);

}  // namespace corvanelle::local_mcp
