// The application state: the platform's host and every shared state object, created once at start-up in
// this order and living until the process ends. Whatever the run shares (the elected device id, the Claude
// sign-in in progress, the menu-bar window's record) lives here, not in process-wide variables.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "app/device_id.hpp"
#include "artifact/artifact.hpp"
#include "bridge/state.hpp"
#include "claude_auth/claude_auth.hpp"
#include "relay_client/context.hpp"
#include "fw/host.hpp"
#include "gateway/state.hpp"
#include "local_mcp/store.hpp"
#include "local_mcp_commands/commands.hpp"
#include "masking/vault.hpp"
#include "menubar_window/menubar_window.hpp"
#include "net/http.hpp"
#include "oauth/sign_in.hpp"
#include "streams/registry.hpp"
#include "window_present/window_present.hpp"

namespace corvanelle::app {

// What the host that creates the state may set besides itself.
struct StateOptions {
  // Test seams of every HTTP client the state builds (an extra CA, host:port -> loopback), also of the
  // relay's WebSocket; empty in the shipped application.
  net::TestSeams http;
  // Timings of the relay and of a server sign-in (tests shorten them); the defaults in the shipped application.
  relay_client::RelayTimings relay;
  oauth::SignInTimings sign_in;
};

// How the local-MCP state tells every window: through the host's event emit.
local_mcp::EventEmitter local_mcp_emitter(const fw::Host& host);

struct AppState {
  AppState(fw::Host host, net::Client image_client, net::Client local_mcp_client, net::TestSeams http)
      : host(std::move(host)),
        http_seams(http),
        gateway(std::move(image_client), std::move(http)),
        local_mcp(std::move(local_mcp_client), this->host.data_dir, local_mcp_emitter(this->host)) {
    relay_context.state = &local_mcp;
    relay_context.bridge = &bridge;
    relay_context.relay = &relay;
    relay_context.gateway = &gateway;
    relay_context.device_id = [this] { return device_id.elected(); };
    relay_context.ws.ca_file = http_seams.ca_file;
    relay_context.ws.resolve = http_seams.resolve;
  }
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;
  // Stops the relay, which works on this state, and waits for its task to end.
  ~AppState();

  fw::Host host;
  net::TestSeams http_seams;

  gateway::GatewayState gateway;
  artifact::McpAppRegistry mcp_apps;
  streams::ChatStreamRegistry chat_streams;
  streams::InboxStreamRegistry inbox_streams;
  streams::SpaceStreamRegistry space_streams;
  streams::ThreadStreamRegistry thread_streams;
  // The local MCP servers, each piece of their state with its owner's type: the records (the store), the
  // bridge's legacy sessions and refresh locks, the running relay and its status, the sign-ins in progress.
  local_mcp::LocalMcpState local_mcp;
  bridge::BridgeState bridge;
  relay_client::RelayState relay;
  local_mcp_commands::SignIns sign_ins;
  masking::VaultStore vaults{std::chrono::seconds(3600), std::chrono::seconds(7200)};

  DeviceIdCell device_id;
  // What the relay works with (its context): the records, the bridge's state, the relay's own state, the
  // gateway, the elected device id, the relayed-request bridge and its timings. `local_mcp_connect`,
  // `local_mcp_authorize` and the resume at start start it.
  relay_client::RelayContext relay_context;
  oauth::SignInTimings sign_in_timings;
  claude_auth::ClaudeSignIns claude_sign_ins;
  menubar_window::MenubarState menubar;
  window_present::MouseNavigationState mouse_navigation;
};

// The settings of the local-MCP client: connect 10 s, idle connections kept 90 s, read 120 s, the user agent
// with " local-mcp", and no redirect followed (a request carrying the user's token or custom headers never
// reaches another host; a 3xx is a failed attempt with its status).
net::ClientConfig local_mcp_client_config(const net::TestSeams& seams);

// Starts the relay of the first registered server's organisation (`resume_relay_at_start`) as a task of its
// own, not waited for: the setup step's work after the device key, in the desktop and the headless host alike.
void start_relay_resume(AppState& state);

// Builds the two clients of start-up (the image client, the local-MCP client) and creates the state objects
// in their order. An error names the client that could not be built ("build pooled image http client: ...",
// "build local-mcp http client: ..."); start-up treats it as fatal.
[[nodiscard]] std::expected<std::unique_ptr<AppState>, std::string> create_app_state(fw::Host host,
                                                                                   StateOptions options = {});

}  // namespace corvanelle::app
