#include "app/startup.hpp"

#include <fmt/format.h>

#include "gateway/client.hpp"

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
  return [emit = host.emit](std::string_view event, std::string payload) -> std::expected<void, std::string> {
    emit(event, std::move(payload));
    return {};
  };
}

std::expected<std::unique_ptr<AppState>, std::string> create_app_state(fw::Host host, StateOptions options) {
  auto image = gateway::build_image_client(options.http);
  if (!image) return std::unexpected(fmt::format("build pooled image http client: {}", net::display(image.error())));
  auto local = net::build_client(local_mcp_client_config(options.http));
  if (!local) return std::unexpected(fmt::format("build local-mcp http client: {}", net::display(local.error())));
  return std::make_unique<AppState>(std::move(host), std::move(*image), std::move(*local), std::move(options.http));
}

}  // namespace corvanelle::app
