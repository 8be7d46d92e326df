// Test helper: the application signed in to the fake service, as the front end leaves it after a sign-in.
#pragma once

#include <string>

#include "app/state.hpp"
#include "local_mcp/fixture.hpp"
#include "local_mcp/store.hpp"
#include "runtime/runtime.hpp"

namespace corvanelle::app::testing {

// Both upstreams at `base_url` (the fake service), the session's bearer token set and the device id elected.
inline void sign_in_to_fake_service(AppState& state, const std::string& base_url, const std::string& bearer) {
  const auto upstream = gateway::GatewayUpstream{base_url, local_mcp::testing::test_client()};
  state.gateway.upstreams->value = gateway::GatewayUpstreams{{upstream, upstream}};
  state.gateway.bearer->value = bearer;
  state.device_id.elect("dev-1");
}

// The stored status of the server `id` (the store loaded first); `error` when there is no such server.
inline local_mcp::ServerStatus stored_status(AppState& state, const std::string& id) {
  runtime::block_on(local_mcp::ensure_store_loaded(state.local_mcp));
  auto found = runtime::block_on(local_mcp::find_server(state.local_mcp, id));
  return found ? found->status : local_mcp::ServerStatus::error;
}

}  // namespace corvanelle::app::testing
