/*
 * Text answers of two commands: the server list, loaded first and summarised under the records'
 * read lock, which is let go before the text is written, and a snapshot of the relay's status.
 */
#include "local_mcp/commands.hpp"

#include "local_mcp/summary.hpp"

namespace corvanelle::local_mcp {

asio::awaitable<std::string> local_mcp_list(LocalMcpState& state) {
  co_await ensure_store_loaded(state);
  std::vector<ServerSummary> summaries;
  {
    auto guard = co_await state.records_lock.read();
    summaries = summarize_servers(state.servers.records);
  }
  co_return write_server_summaries(summaries);
}

asio::awaitable<std::string> local_mcp_relay_status(LocalMcpState& state) {
  co_return relay::write_relay_status(co_await relay::relay_status_snapshot(state.relay_status));
}

}  // namespace corvanelle::local_mcp
