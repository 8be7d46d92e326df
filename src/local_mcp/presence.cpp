#include "local_mcp/presence.hpp"

namespace corvanelle::local_mcp {

asio::awaitable<void> set_relay_presence(LocalMcpState& state, std::string org_id, bool online) {
  const ServerStatus wanted = online ? ServerStatus::online : ServerStatus::offline;
  auto guard = co_await state.records_lock.write();
  bool changed = false;
  for (auto& r : state.servers.records) {
    if (!r.connection_id || r.org_id != org_id) continue;
    if (r.status != ServerStatus::ready && r.status != ServerStatus::online && r.status != ServerStatus::offline) continue;
    if (r.status != wanted) {
      r.status = wanted;
      changed = true;
    }
  }
  if (!changed) co_return;
  StoreSnapshot snapshot = clone_records(state.servers);
  guard.unlock();
  co_await save_store(state, std::move(snapshot));
}

std::optional<relay::HostedConnection> hosted_connection_from_record(const ServerRecord& record) {
  if (!record.connection_id || !record.relay_token) return std::nullopt;
  return relay::HostedConnection{*record.connection_id, *record.relay_token};
}

}  // namespace corvanelle::local_mcp
