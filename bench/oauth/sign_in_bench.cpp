// The wall time of a whole sign-in against the MCP SDK's example server and its demo authorization server
// (127.0.0.1; discovery, registration, the browser step played by a client that follows the redirect, the
// code exchange), beside its reference: one plain GET of the authorization server's metadata to the same
// server in the same run, the floor of each of the sign-in's exchanges.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "oauth/sign_in.hpp"
#include "runtime/runtime.hpp"
#include "support/mcp_sdk_demo.hpp"

using namespace corvanelle;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main() {
  constexpr int kRuns = 15;  // the demo server registers at most 20 clients an hour
  test::DemoServers demo;
  if (!demo.ready(60s)) {
    std::fprintf(stderr, "the demo servers did not start\n");
    return 1;
  }
  auto client = net::build_client(net::ClientConfig{});
  if (!client) return 1;
  const std::string metadata_url = "http://localhost:" + std::to_string(demo.auth_port) + "/.well-known/oauth-authorization-server";

  std::vector<double> sign_in, plain;
  for (int i = 0; i < kRuns + 1; ++i) {  // the first round warms both up and is not counted
    // Interleaved: one plain GET, then one sign-in.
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
    if (i == 0) continue;
    plain.push_back(plain_ms);
    sign_in.push_back(sign_in_ms);
  }
  std::printf("sign-in against the SDK demo server, %d runs: median %.1f ms, p90 %.1f ms\n", kRuns,
              percentile(sign_in, 0.5), percentile(sign_in, 0.9));
  std::printf("reference, one metadata GET to the same server: median %.2f ms (sign-in = %.0fx)\n",
              percentile(plain, 0.5), percentile(sign_in, 0.5) / percentile(plain, 0.5));
  return 0;
}
