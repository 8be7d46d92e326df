// Registered servers follow the relay of their organisation: "online" while it is connected, "offline"
// while it is not. Also what the relay announces of the stored servers, and what a revocation by the relay
// does to a record. The relay client calls these; the records they change are the store's (LocalMcpState),
// the relay slot and status they read are the relay client's (relay_client::RelayState).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "local_mcp/records.hpp"
#include "local_mcp/store.hpp"
#include "relay_protocol/frames.hpp"
#include "relay_protocol/handle.hpp"

namespace corvanelle::local_mcp {

// Every record with a connection id of exactly this organisation whose status is "ready", "online" or
// "offline" becomes "online" (or "offline"); "needs_auth" and "error" stay. Saves (and so announces) only
// when a status changed.
asio::awaitable<void> set_relay_presence(LocalMcpState& state, std::string org_id, bool online);

// set_relay_presence for the organisation by the relay of `generation`. Once a newer relay was started (or
// this one stopped) it only takes servers offline, and only when no relay of the same organisation runs
// now (in `slot`). The status's read lock is held meanwhile, so the writes of a relay started later come
// after it.
asio::awaitable<void> set_presence_if_current(LocalMcpState& state, relay_protocol::RelaySlot& slot,
                                              std::shared_ptr<relay_protocol::RelayStatusCell> status,
                                              std::uint64_t generation, std::string org, bool online);

// The record's connection id and relay token; none when either is missing.
std::optional<relay_protocol::HostedConnection> hosted_connection_from_record(const ServerRecord& record);

// The hosted connections of the organisation's registered servers, in stored order (a record without a
// connection id or a relay token is left out).
asio::awaitable<std::vector<relay_protocol::HostedConnection>> hosted_connections(LocalMcpState& state, std::string org);

// The relay revoked a connection: the record of this organisation that holds it loses its connection id,
// relay token and organisation, goes back to "ready" (unless it needs a sign-in or is in error) and gets
// the last error "Disconnected from Corvanelle on another device"; the list is saved. Returns the record's
// id, or none when no record of the organisation holds the connection.
asio::awaitable<std::optional<std::string>> on_connection_revoked(LocalMcpState& state, std::string org,
                                                                 std::string connection_id);

}  // namespace corvanelle::local_mcp
