#include "bridge/request.hpp"

namespace corvanelle::bridge {

asio::awaitable<void> relayed_request_task(relay::s2c::HttpRequest request, relay::RelayedRequestContext context,
                                           local_mcp::LocalMcpState& state) {
  auto permits = context.permits;
  if (context.stream_permits && request.method == "GET") permits = context.stream_permits;
  if (!permits) co_return;
  auto permit = co_await permits->acquire();
  if (!permit) co_return;
  co_await handle_relayed_request(std::move(request), std::move(context), state);
}

asio::awaitable<void> handle_relayed_request(relay::s2c::HttpRequest request, relay::RelayedRequestContext context,
                                             local_mcp::LocalMcpState&) {
  relay::C2S frame = relay::c2s::HttpError{relay::protocol_version, request.request_id, relay::HttpErrorCode::upstream_error,
                                          "no local server for this connection"};
  co_await context.out.send(frame);
}

}  // namespace corvanelle::bridge
