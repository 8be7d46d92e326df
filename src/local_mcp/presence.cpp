/*
 * Moves server records between ready, online and offline as relays of their organisation come and
 * go, and answers a revocation. Every change goes through update_servers or update_server, so it
 * is made under the records' write lock and saved, with a changed event, only when a callback
 * reports a change; lookups take the read lock. set_presence_if_current adds a generation check
 * against the relay status before handing on to set_relay_presence.
 */
#include "local_mcp/presence.hpp"

#include <mutex>
#include <string_view>

#include "runtime/log.hpp"

namespace corvanelle::local_mcp {

namespace {

const runtime::Logger logger = runtime::module_logger("app_lib::local_mcp");

constexpr std::string_view revoked_text = "Disconnected from Corvanelle on another device";

}  // namespace

asio::awaitable<void> set_relay_presence(LocalMcpState& state, std::string org_id, bool online) {
  const ServerStatus wanted = online ? ServerStatus::online : ServerStatus::offline;
  co_await update_servers(state, [&](std::vector<ServerRecord>& records) {
    bool changed = false;
    for (auto& r : records) {
      // A record without an organisation compares unequal here and is skipped.
      if (!r.connection_id || r.org_id != org_id) continue;
      if (r.status != ServerStatus::ready && r.status != ServerStatus::online && r.status != ServerStatus::offline) continue;
      if (r.status != wanted) {
        r.status = wanted;
        changed = true;
      }
    }
    // Returning false makes update_servers skip the save and its event.
    return changed;
  });
}

asio::awaitable<void> set_presence_if_current(LocalMcpState& state, relay_protocol::RelaySlot& slot,
                                              std::shared_ptr<relay_protocol::RelayStatusCell> status,
                                              std::uint64_t generation, std::string org, bool online) {
  auto guard = co_await status->lock.read();
  if (status->generation.load() != generation) {
    // A relay that is no longer the current one never brings servers online, and leaves the presence of
    // its organisation to a newer relay of that organisation.
    if (online) co_return;
    // The slot's mutex is held only for this check; a running handle of the same organisation owns
    // that presence.
    std::lock_guard running(slot.mutex);
    if (slot.handle && slot.handle->org == org) co_return;
  }
  co_await set_relay_presence(state, std::move(org), online);
}

std::optional<relay_protocol::HostedConnection> hosted_connection_from_record(const ServerRecord& record) {
  if (!record.connection_id || !record.relay_token) return std::nullopt;
  return relay_protocol::HostedConnection{*record.connection_id, *record.relay_token};
}

asio::awaitable<std::vector<relay_protocol::HostedConnection>> hosted_connections(LocalMcpState& state, std::string org) {
  co_await ensure_store_loaded(state);
  std::vector<relay_protocol::HostedConnection> out;
  auto guard = co_await state.records_lock.read();
  for (const auto& r : state.servers.records) {
    if (r.org_id != org) continue;
    if (auto hosted = hosted_connection_from_record(r)) out.push_back(std::move(*hosted));
  }
  co_return out;
}

asio::awaitable<std::optional<std::string>> on_connection_revoked(LocalMcpState& state, std::string org,
                                                                 std::string connection_id) {
  // The relay reaches only the servers of its own organisation.
  auto found = co_await find_server_by_connection(state, connection_id, org);
  if (!found) co_return std::nullopt;
  // The lookup above and this update take the records' lock separately, so the record may change
  // or vanish in between.
  auto released = co_await update_server(state, found->id, [&](ServerRecord& r) {
    // The same record, still holding that connection (not registered anew meanwhile).
    if (r.connection_id != connection_id) return false;
    r.connection_id.reset();
    r.relay_token.reset();
    r.org_id.reset();
    // needs_auth and error keep their status; only the three relay-related states return to ready.
    if (r.status == ServerStatus::ready || r.status == ServerStatus::online || r.status == ServerStatus::offline) {
      r.status = ServerStatus::ready;
    }
    r.last_error = std::string(revoked_text);
    return true;
  });
  // Not found when the record is gone or its connection changed since the lookup; nothing was
  // saved then.
  if (!released.found) co_return std::nullopt;
  logger->info("local-mcp: connection {} revoked by the cloud; {} back to ready", connection_id, found->id);
  co_return found->id;
}

}  // namespace corvanelle::local_mcp
