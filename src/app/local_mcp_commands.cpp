// Command wrappers of the local MCP servers and the relay status. Each answers JSON text written in its
// member order.
#include "app/args.hpp"
#include "app/handlers.hpp"
#include "local_mcp/add.hpp"
#include "local_mcp/commands.hpp"

namespace corvanelle::app::handlers {

Task local_mcp_list(AppState& st, fw::Invocation&) {
  std::string list = co_await local_mcp::local_mcp_list(st.local_mcp);
  co_return fw::CommandResult(fw::Reply(json::Text{std::move(list)}));
}

Task local_mcp_add(AppState& st, fw::Invocation& inv) {
  auto args = read_args<std::string, std::string, std::optional<std::string>, std::optional<std::string>,
                        std::optional<std::map<std::string, std::string>>>(inv, "name", "url", "staticToken",
                                                                            "transport", "headers");
  if (!args) co_return fw::fail(args.error());
  auto& [name, url, token, transport, headers] = *args;
  local_mcp::AddServerInput input{std::move(name), std::move(url), std::move(token), std::move(transport), {}};
  if (headers) input.headers.assign(headers->begin(), headers->end());
  auto added = co_await local_mcp::local_mcp_add(st.local_mcp, std::move(input));
  co_return to_result(std::move(added));
}

Task local_mcp_relay_status(AppState& st, fw::Invocation&) {
  std::string status = co_await local_mcp::local_mcp_relay_status(st.local_mcp);
  co_return fw::CommandResult(fw::Reply(json::Text{std::move(status)}));
}

}  // namespace corvanelle::app::handlers
