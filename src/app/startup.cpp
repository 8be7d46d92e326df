#include "app/startup.hpp"

#include <fmt/format.h>

#include "gateway/client.hpp"
#include "pdf/worker.hpp"

namespace corvanelle::app {

namespace {

std::expected<net::Client, std::string> build_local_mcp_client(const net::TestSeams& seams) {
  net::ClientConfig config;
  config.connect_timeout = std::chrono::seconds(10);
  config.read_timeout = std::chrono::seconds(120);
  config.pool_idle_timeout = std::chrono::seconds(90);
  config.user_agent = gateway::gateway_user_agent() + " local-mcp";
  config.redirect = net::StandardRedirects{};
  config.ca_file = seams.ca_file;
  config.resolve = seams.resolve;
  auto client = net::build_client(std::move(config));
  if (!client) return std::unexpected(net::display(client.error()));
  return std::move(*client);
}

}  // namespace

int run_worker() { return pdf::run_extract_worker(); }

std::expected<std::unique_ptr<AppState>, std::string> create_app_state(fw::Host host, StateOptions options) {
  auto image = gateway::build_image_client(options.http);
  if (!image) return std::unexpected(fmt::format("build pooled image http client: {}", net::display(image.error())));
  auto local = build_local_mcp_client(options.http);
  if (!local) return std::unexpected(fmt::format("build local-mcp http client: {}", local.error()));
  return std::make_unique<AppState>(std::move(host), std::move(*image), std::move(*local), std::move(options.http));
}

}  // namespace corvanelle::app
