// The client that the MCP conformance suite drives (client mode): given a server's URL as its last argument,
// it adds the server, signs in when the server asks for it (the browser's part played by the test browser:
// the authorization link is fetched without following redirects, then its Location is requested) and lists
// the server's tools, all through the application's own commands on a state of its own, in a temporary data
// folder. It prints the server's summary and exits 0 when the server ended up ready.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>
#include <spdlog/sinks/stdout_sinks.h>

#include "app/call.hpp"
#include "app/dispatcher.hpp"
#include "app/entry.hpp"
#include "app/startup.hpp"
#include "runtime/log.hpp"
#include "support/test_browser.hpp"

namespace {

using nlohmann::json;
namespace app = corvanelle::app;
namespace fw = corvanelle::fw;

// One command through the dispatcher: its JSON answer, or its error as text.
std::expected<json, std::string> command(app::AppState& state, std::string name, json args) {
  auto call = app::testing::invoke(state, std::move(name), std::move(args));
  auto answer = call.resolver->wait(std::chrono::seconds(60));
  if (!answer) return std::unexpected(std::string("no answer"));
  if (!*answer) return std::unexpected(answer->error().is_string() ? answer->error().get<std::string>() : answer->error().dump());
  return json::parse(app::testing::answer_text(call));
}

int run(const std::string& url, const std::filesystem::path& data_dir) {
  fw::Host host;
  host.data_dir = [data_dir]() -> std::expected<std::filesystem::path, std::string> { return data_dir; };
  host.open_uri = corvanelle::test::test_browser_launcher();
  auto created = app::create_app_state(std::move(host));
  if (!created) {
    std::fprintf(stderr, "%s\n", created.error().c_str());
    return 1;
  }
  app::AppState& state = **created;
  auto added = command(state, "local_mcp_add", {{"name", "conformance"}, {"url", url}});
  if (!added) {
    std::fprintf(stderr, "add: %s\n", added.error().c_str());
    return 1;
  }
  json summary = *added;
  if (summary.value("status", "") == "needs_auth") {
    auto signed_in = command(state, "local_mcp_authorize", {{"id", summary["id"]}});
    if (!signed_in) {
      std::fprintf(stderr, "sign-in: %s\n", signed_in.error().c_str());
      return 1;
    }
    summary = *signed_in;
  }
  std::printf("%s\n", summary.dump().c_str());
  return summary.value("status", "") == "ready" ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  app::prepare_process();
  if (argc < 2) {
    std::fprintf(stderr, "usage: conformance-client <server-url>\n");
    return 2;
  }
  corvanelle::runtime::configure_logging({std::make_shared<spdlog::sinks::stderr_sink_mt>()}, spdlog::level::warn);
  char folder[] = "/tmp/corvanelle-conformance-XXXXXX";
  if (::mkdtemp(folder) == nullptr) return 1;
  const int code = run(argv[argc - 1], folder);
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  std::fflush(stdout);
  std::_Exit(code);
}
