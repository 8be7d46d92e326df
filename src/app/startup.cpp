/*
 * Creates the application state and what it needs at start-up. create_app_state builds the image
 * client, then the local-MCP client, and stops at the first failure. It then moves both into a new
 * AppState and copies the relay and sign-in timings from the options. The destructor stops the
 * relay and blocks on both of its stop tasks.
 */
#include "app/startup.hpp"

#include <fmt/format.h>

#include "gateway/client.hpp"
#include "local_mcp_commands/commands.hpp"
#include "relay_protocol/handle.hpp"
#include "runtime/runtime.hpp"

namespace corvanelle::app {

net::ClientConfig local_mcp_client_config(const net::TestSeams& seams) {
  net::ClientConfig config;
  config.connect_timeout = std::chrono::seconds(10);
  config.read_timeout = std::chrono::seconds(120);
  config.pool_idle_timeout = std::chrono::seconds(90);
  config.user_agent = gateway::gateway_user_agent() + " local-mcp";
  config.redirect = net::NoRedirects{};
  config.ca_file = seams.ca_file;
  config.resolve = seams.resolve;
  return config;
}

local_mcp::EventEmitter local_mcp_emitter(const fw::Host& host) {
  // Captures a copy of the host's emit function, so the emitter does not refer back to the host;
  // every emit reports success.
  return [emit = host.emit](std::string_view event, std::string payload) -> std::expected<void, std::string> {
    emit(event, std::move(payload));
    return {};
  };
}

AppState::~AppState() {
  relay_protocol::StopTasks tasks = relay_protocol::stop_relay(relay.slot, relay.status);
  // Waiting on both tasks before the members are destroyed keeps the relay, which works on this
  // state, from outliving it.
  runtime::block_on(tasks.stopper.wait());
  runtime::block_on(tasks.reset.wait());
}

void start_relay_resume(AppState& state) {
  runtime::spawn(local_mcp_commands::resume_relay_at_start(state.relay_context));
}

std::expected<std::unique_ptr<AppState>, std::string> create_app_state(fw::Host host, StateOptions options) {
  auto image = gateway::build_image_client(options.http);
  if (!image) return std::unexpected(fmt::format("build pooled image http client: {}", net::display(image.error())));
  auto local = net::build_client(local_mcp_client_config(options.http));
  if (!local) return std::unexpected(fmt::format("build local-mcp http client: {}", net::display(local.error())));
  auto state = std::make_unique<AppState>(std::move(host), std::move(*image), std::move(*local), std::move(options.http));
  state->relay_context.timings = options.relay;
  state->sign_in_timings = options.sign_in;
  return state;
}

}  // namespace corvanelle::app
