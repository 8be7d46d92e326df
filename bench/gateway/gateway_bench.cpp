// 1,000 gateway_request calls (GET, JSON reply, bearer token, over TLS on one keep-alive connection) to the
// local fake service, against the curl command line fetching the same 1,000 URLs with the same headers in
// one invocation; same run, same server.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "corvanelle/build_settings.hpp"
#include "gateway/client.hpp"
#include "gateway/commands.hpp"
#include "gateway/state.hpp"
#include "net/http.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_service.hpp"

using namespace corvanelle;
using Clock = std::chrono::steady_clock;

int main() {
  constexpr int kRequests = 1000;
  const std::string host(build::api_host);
  // TLS fake service answering for build::api_host, so gateway traffic for that host reaches it.
  test::FakeService fake({.tls = true, .hosts = {host}});
  fake.route("GET", "/v2/ping", test::reply(200, R"({"ok":true,"items":[1,2,3]})", {{"content-type", "application/json"}}));
  const std::string port = std::to_string(fake.port());
  // The seams give the client the fake's CA file and map host:443 to the fake's local port.
  const net::TestSeams seams{fake.ca_file(), {{host + ":443", "127.0.0.1:" + port}}};

  auto image = gateway::build_image_client(seams);
  if (!image) return 1;
  gateway::GatewayState state(*image, seams);
  const std::string origin = "https://" + host;
  // The same origin is passed for both origin arguments; if init fails, the bench exits with 1.
  if (!runtime::block_on(gateway::gateway_init(state, origin, origin, std::string("bench-device")))) return 1;
  runtime::block_on(gateway::gateway_set_auth(state, std::string("bench-token")));
  // The untimed warm-up opens the connection that the timed loop reuses.
  runtime::block_on(gateway::gateway_request(state, gateway::UpstreamHost::api, "GET", "/v2/ping?n=warm", std::nullopt));

  const auto ours_start = Clock::now();
  // Requests are awaited one after another, never overlapping, which matches curl fetching its
  // URLs in sequence.
  const int ok = runtime::block_on([&]() -> boost::asio::awaitable<int> {
    int good = 0;
    for (int i = 0; i < kRequests; ++i) {
      auto r = co_await gateway::gateway_request(state, gateway::UpstreamHost::api, "GET",
                                                 "/v2/ping?n=" + std::to_string(i), std::nullopt);
      // A call counts as good only when it yields a JSON object.
      if (r && r->is_object()) ++good;
    }
    co_return good;
  }());
  const double ours_ms = std::chrono::duration<double, std::milli>(Clock::now() - ours_start).count();

  // The file name includes the pid, so two bench processes do not share a config file.
  const auto list = std::filesystem::temp_directory_path() / ("gateway-bench-" + std::to_string(::getpid()) + ".txt");
  {
    std::ofstream out(list);
    // Gives curl the same CA, host mapping, bearer token and device header as the gateway client;
    // each URL writes its body to /dev/null.
    out << "cacert = \"" << fake.ca_file() << "\"\nresolve = \"" << host << ":" << port << ":127.0.0.1\"\n";
    out << "header = \"authorization: Bearer bench-token\"\nheader = \"x-corvanelle-device: bench-device\"\n";
    for (int i = 0; i < kRequests; ++i) {
      out << "url = \"https://" << host << ":" << port << "/v2/ping?n=" << i << "\"\noutput = \"/dev/null\"\n";
    }
  }
  const auto curl_start = Clock::now();
  // A single curl process fetches all 1,000 URLs; its start-up time is inside curl_ms.
  const int curl_status = std::system(("curl -s -K " + list.string() + " >/dev/null").c_str());
  const double curl_ms = std::chrono::duration<double, std::milli>(Clock::now() - curl_start).count();
  std::filesystem::remove(list);

  std::printf("1000 gateway_request calls (TLS, keep-alive): corvanelle %.1f ms (%d ok) | curl CLI %.1f ms (exit %d)\n",
              ours_ms, ok, curl_ms, curl_status);
  // Returns 0 whatever the ok count or curl status; both only appear in the printed line.
  return 0;
}
