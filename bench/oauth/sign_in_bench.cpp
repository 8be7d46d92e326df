// The wall time of a whole sign-in against the MCP SDK's example server and its demo authorization server
// (127.0.0.1; discovery, registration, the browser step played by a client that follows the redirect, the
// code exchange), in the same run, interleaved:
//   - through the command `local_mcp_authorize` as the front end calls it (the sign-in, then the probe of the
//     server with the new token and the sealed store written), on a demo of its own;
//   - the sign-in alone (`oauth_sign_in`);
//   - the reference: one plain GET of the authorization server's metadata to the same server, the floor of
//     each of the sign-in's exchanges.
// The demo registers at most 20 clients an hour, so each side has its own demo and 15 counted runs.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include <spdlog/sinks/stdout_sinks.h>

#include "app/call.hpp"
#include "app/dispatcher.hpp"
#include "app/startup.hpp"
#include "oauth/sign_in.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "support/mcp_sdk_demo.hpp"

using namespace corvanelle;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

namespace {

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// One command through the dispatcher; its JSON answer, or nothing when it failed.
std::optional<Json> command(app::AppState& state, std::string name, Json args) {
  auto call = app::testing::invoke(state, std::move(name), std::move(args));
  auto answer = call.resolver->wait(60s);
  if (!answer || !*answer) {
    if (answer) std::fprintf(stderr, "%s\n", answer->error().dump().c_str());
    return std::nullopt;
  }
  return Json::parse(app::testing::answer_text(call));
}

}  // namespace

int main() {
  constexpr int kRuns = 15;
  // The figures only on standard output: warnings and errors go to standard error.
  runtime::configure_logging({std::make_shared<spdlog::sinks::stderr_sink_mt>()}, spdlog::level::warn);
  test::DemoServers demo, demo_for_command;
  if (!demo.ready(60s) || !demo_for_command.ready(60s)) {
    std::fprintf(stderr, "the demo servers did not start\n");
    return 1;
  }
  auto client = net::build_client(net::ClientConfig{});
  if (!client) return 1;
  const std::string metadata_url = "http://localhost:" + std::to_string(demo.auth_port) + "/.well-known/oauth-authorization-server";

  char folder[] = "/tmp/corvanelle-sign-in-bench-XXXXXX";
  if (::mkdtemp(folder) == nullptr) return 1;
  fw::Host host;
  host.data_dir = [dir = std::filesystem::path(folder)]() -> std::expected<std::filesystem::path, std::string> { return dir; };
  host.open_uri = test::test_browser_launcher();
  auto state = app::create_app_state(std::move(host));
  if (!state) return 1;

  std::vector<double> through_command, sign_in, plain;
  for (int i = 0; i < kRuns + 1; ++i) {  // the first round warms everything up and is not counted
    net::Request get;
    get.url = metadata_url;
    auto start = Clock::now();
    auto r = runtime::block_on(net::send(*client, std::move(get)));
    const double plain_ms = ms_since(start);
    if (!r || r->status != 200) return 1;

    oauth::SignInRequest request;
    request.client = *client;
    request.server_url = demo.mcp_url();
    request.open_browser = test::test_browser();
    request.timings.browser_wait = 30s;
    request.timings.overall = 60s;
    start = Clock::now();
    auto result = runtime::block_on(oauth::oauth_sign_in(std::move(request)));
    const double sign_in_ms = ms_since(start);
    if (!result) {
      std::fprintf(stderr, "sign-in failed: %s\n", result.error().c_str());
      return 1;
    }

    // The server is added (not timed: its probe finds that it asks for a sign-in), then signed in to.
    auto added = command(**state, "local_mcp_add", {{"name", "demo " + std::to_string(i)}, {"url", demo_for_command.mcp_url()}});
    if (!added || (*added)["status"] != "needs_auth") return 1;
    start = Clock::now();
    auto signed_in = command(**state, "local_mcp_authorize", {{"id", (*added)["id"]}});
    const double command_ms = ms_since(start);
    if (!signed_in || (*signed_in)["status"] != "ready") return 1;
    if (!command(**state, "local_mcp_remove", {{"id", (*added)["id"]}})) return 1;

    if (i == 0) continue;
    plain.push_back(plain_ms);
    sign_in.push_back(sign_in_ms);
    through_command.push_back(command_ms);
  }
  std::printf("local_mcp_authorize against the SDK demo server, %d runs: median %.1f ms, p90 %.1f ms\n", kRuns,
              percentile(through_command, 0.5), percentile(through_command, 0.9));
  std::printf("the sign-in alone (oauth_sign_in), same run: median %.1f ms, p90 %.1f ms\n", percentile(sign_in, 0.5),
              percentile(sign_in, 0.9));
  std::printf("reference, one metadata GET to the same server: median %.2f ms (command = %.0fx, sign-in = %.0fx)\n",
              percentile(plain, 0.5), percentile(through_command, 0.5) / percentile(plain, 0.5),
              percentile(sign_in, 0.5) / percentile(plain, 0.5));
  state->reset();
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return 0;
}
