/*
 * Copies what a service call needs out of the shared state under its read locks, so no lock is
 * held while a request is in flight.
 */
#include "gateway/state.hpp"

namespace corvanelle::gateway {

boost::asio::awaitable<std::expected<ServiceTarget, GatewayError>> service_target(const GatewayState& state,
                                                                                   UpstreamHost host,
                                                                                   bool require_token) {
  auto config_guard = co_await state.upstreams->lock.read();
  if (!state.upstreams->value) co_return std::unexpected(NotInitialized{});
  const GatewayUpstream& upstream = (*state.upstreams->value)[host];
  ServiceTarget target{upstream.base, upstream.client, std::nullopt};
  {
    // The token lock is taken while the configuration lock is held; its scope ends before the
    // token check below.
    auto token_guard = co_await state.bearer->lock.read();
    target.token = state.bearer->value;
  }
  if (require_token && !target.token) co_return std::unexpected(NotInitialized{});
  co_return target;
}

}  // namespace corvanelle::gateway
