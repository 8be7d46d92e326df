// The shared state objects, created once at start-up in this order and living until the process ends.
#pragma once

#include "artifact/artifact.hpp"
#include "gateway/state.hpp"
#include "masking/vault.hpp"
#include "net/http.hpp"
#include "sse/registry.hpp"

namespace corvanelle::app {

struct AppState {
  AppState(net::Client image_client, net::Client local_mcp_client)
      : gateway(std::move(image_client)), local_mcp_client(std::move(local_mcp_client)) {}
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  gateway::GatewayState gateway;
  artifact::McpAppRegistry mcp_apps;
  sse::ChatStreamRegistry chat_streams;
  sse::InboxStreamRegistry inbox_streams;
  sse::SpaceStreamRegistry space_streams;
  sse::ThreadStreamRegistry thread_streams;
  net::Client local_mcp_client;
  masking::VaultStore vaults{std::chrono::seconds(3600), std::chrono::seconds(7200)};
};

// The two clients that start-up builds before the state objects.
std::expected<net::Client, std::string> build_image_client();
std::expected<net::Client, std::string> build_local_mcp_client();

// Builds the clients and creates the state objects in their order, once per process (a client that cannot
// be built is fatal). Both the application and the headless host start from here.
AppState& create_app_state();

}  // namespace corvanelle::app
