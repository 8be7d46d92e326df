#include "app/startup.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "fw/platform.hpp"
#include "gateway/client.hpp"
#include "pdf/worker.hpp"

namespace corvanelle::app {

std::expected<net::Client, std::string> build_image_client() {
  auto client = gateway::build_image_client();
  if (!client) return std::unexpected(net::display(client.error()));
  return std::move(*client);
}

std::expected<net::Client, std::string> build_local_mcp_client() {
  net::ClientConfig config;
  config.connect_timeout = std::chrono::seconds(10);
  config.read_timeout = std::chrono::seconds(120);
  config.pool_idle_timeout = std::chrono::seconds(90);
  config.user_agent = gateway::gateway_user_agent() + " local-mcp";
  config.redirect = net::StandardRedirects{};
  auto client = net::build_client(std::move(config));
  if (!client) return std::unexpected(net::display(client.error()));
  return std::move(*client);
}

int run_worker() { return pdf::run_extract_worker(); }

namespace {
[[noreturn]] void fatal(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::abort();
}
}  // namespace

AppState& start_headless(const TestSeams& seams) {
  if (!seams.data_dir.empty()) fw::set_data_dir(seams.data_dir);
  net::TestSeams net_seams;
  if (!seams.ca_file.empty()) net_seams.ca_file = seams.ca_file;
  for (const auto& r : seams.resolve) {
    // HOST:PORT:ADDR
    const auto last = r.rfind(':');
    if (last == std::string::npos) continue;
    net_seams.resolve[r.substr(0, last)] = r.substr(last + 1);
  }
  net::set_test_seams(std::move(net_seams));
  return create_app_state();
}

AppState& create_app_state() {
  static AppState& state = []() -> AppState& {
    auto image = build_image_client();
    if (!image) fatal(fmt::format("build pooled image http client: {}", image.error()));
    auto local = build_local_mcp_client();
    if (!local) fatal(fmt::format("build local-mcp http client: {}", local.error()));
    static AppState created(std::move(*image), std::move(*local));
    return created;
  }();
  return state;
}

}  // namespace corvanelle::app
