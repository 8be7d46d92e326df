/*
 * Loads the store, then writes the stored servers' summaries, taken under the records' read lock,
 * or a snapshot of the relay's status, as JSON text; only the list can fail, and only when the
 * store does not load.
 */
#include "local_mcp_commands/list.hpp"

#include "local_mcp/summary.hpp"

namespace corvanelle::local_mcp_commands {

asio::awaitable<std::expected<json::Text, std::string>> local_mcp_list(local_mcp::LocalMcpState& state) {
  auto loaded = co_await local_mcp::ensure_store_loaded(state);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  std::vector<local_mcp::ServerSummary> summaries;
  {
    // The summaries are built while the read guard is held, and written after it is released.
    auto guard = co_await state.records_lock.read();
    summaries = local_mcp::summarize_servers(state.servers.records);
  }
  co_return json::Text{local_mcp::write_server_summaries(summaries)};
}

asio::awaitable<std::string> local_mcp_relay_status(std::shared_ptr<relay_protocol::RelayStatusCell> status) {
  co_return relay_protocol::write_relay_status(co_await relay_protocol::relay_status_snapshot(std::move(status)));
}

}  // namespace corvanelle::local_mcp_commands
