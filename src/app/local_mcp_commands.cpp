// Command wrappers of the local MCP servers and the relay status. Each answers JSON text written in its
// member order.
#include "app/args.hpp"
#include "app/handlers.hpp"
#include "external/external.hpp"
#include "local_mcp_commands/add.hpp"
#include "local_mcp_commands/list.hpp"
#include "local_mcp_commands/commands.hpp"

namespace corvanelle::app::handlers {

Task local_mcp_list(AppState& st, fw::Invocation&) {
  // Listing reads only st.local_mcp, not the relay context that connect, remove and authorize use.
  auto list = co_await local_mcp_commands::local_mcp_list(st.local_mcp);
  co_return to_result(std::move(list));
}

Task local_mcp_add(AppState& st, fw::Invocation& inv) {
  // name and url are required; token, transport and headers may be absent, and headers is read as
  // a string-to-string map.
  auto args = read_args<std::string, std::string, std::optional<std::string>, std::optional<std::string>,
                        std::optional<std::map<std::string, std::string>>>(inv, "name", "url", "staticToken",
                                                                            "transport", "headers");
  if (!args) co_return fw::fail(args.error());
  auto& [name, url, token, transport, headers] = *args;
  // headers start empty and are filled only when supplied, taken from the map in its key order
  // into AddServerInput's own container.
  local_mcp_commands::AddServerInput input{std::move(name), std::move(url), std::move(token), std::move(transport), {}};
  if (headers) input.headers.assign(headers->begin(), headers->end());
  auto added = co_await local_mcp_commands::local_mcp_add(st.local_mcp, std::move(input));
  co_return to_result(std::move(added));
}

Task local_mcp_relay_status(AppState& st, fw::Invocation&) {
  // The relay status already comes as text, so it is wrapped as JSON text directly instead of
  // going through to_result, and has no failure branch.
  std::string status = co_await local_mcp_commands::local_mcp_relay_status(st.relay.status);
  co_return fw::CommandResult(fw::Reply(json::Text{std::move(status)}));
}

Task local_mcp_connect(AppState& st, fw::Invocation& inv) {
  auto args = read_args<std::string, std::string>(inv, "id", "orgId");
  if (!args) co_return fw::fail(args.error());
  auto& [id, org] = *args;
  auto connected = co_await local_mcp_commands::local_mcp_connect(st.relay_context, std::move(id), std::move(org));
  co_return to_result(std::move(connected));
}

Task local_mcp_remove(AppState& st, fw::Invocation& inv) {
  auto args = read_args<std::string>(inv, "id");
  if (!args) co_return fw::fail(args.error());
  // Removal also takes the sign-in state, alongside the relay context.
  auto removed = co_await local_mcp_commands::local_mcp_remove(st.relay_context, st.sign_ins, std::move(std::get<0>(*args)));
  co_return to_result(std::move(removed));
}

Task local_mcp_authorize(AppState& st, fw::Invocation& inv) {
  auto args = read_args<std::string>(inv, "id");
  if (!args) co_return fw::fail(args.error());
  // The opener lambda captures st by reference and the timings come from the state, so the
  // settings rely on st outliving the sign-in.
  local_mcp_commands::SignInSettings settings;
  // The authorization page opens in the system browser through the host's opener, on the blocking pool.
  settings.open_browser = [&st](std::string url) { return external::open_external_url(std::move(url), st.host.open_uri); };
  settings.timings = st.sign_in_timings;
  // The id and settings move into the command, and the answer is its outcome through to_result.
  auto signed_in = co_await local_mcp_commands::local_mcp_authorize(st.relay_context, st.sign_ins, std::move(std::get<0>(*args)),
                                                                    std::move(settings));
  co_return to_result(std::move(signed_in));
}

}  // namespace corvanelle::app::handlers
