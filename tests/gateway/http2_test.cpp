// gateway_request over HTTP/2: a real TLS front (nghttpx) on 127.0.0.1 answers for the api host and hands
// the requests to the fake service behind it.
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "corvanelle/build_settings.hpp"
#include "gateway/client.hpp"
#include "gateway/commands.hpp"
#include "gateway/state.hpp"
#include "net/http.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_service.hpp"
#include "support/h2_front.hpp"

extern char** environ;

namespace corvanelle::gateway {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;


TEST(GatewayHttp2, ConcurrentRequestsOverOneNegotiatedConnection) {
  const std::string binary = test::find_nghttpx();
  // The HTTP/2 front is an external program, so a machine without it skips the test instead of
  // failing it.
  if (binary.empty()) GTEST_SKIP() << "nghttpx not installed (Debian package nghttp2-proxy)";

  const std::string api_host(build::api_host);
  test::FakeService backend;
  backend.route("POST", "/v2/echo", [](test::Exchange& ex) -> asio::awaitable<void> {
    co_await ex.sleep(100ms);
    test::Headers h{{"content-type", "application/json"}};  // named: g++ 12 and braced lists in co_await
    co_await ex.respond(200, ex.request.body, std::move(h));
  });
  // This second fake service is used only for its TLS material. Its key and a certificate for the
  // api host go to the front, and its CA becomes the client's trust root, so the client's
  // handshake with the front succeeds.
  test::FakeService material({.tls = true, .hosts = {api_host}});  // its CA and certificate for the front
  test::H2Front front(binary, backend.port(), material.key_file(), material.cert_file());
  ASSERT_TRUE(front.ready()) << "nghttpx did not start";
  // Routes the api host's port 443 to the front on loopback. The seams stay in force until every
  // call has returned and are then reset to empty.
  net::set_test_seams({material.ca_file(), {{api_host + ":443", "127.0.0.1:" + std::to_string(front.port)}}});

  auto image = build_image_client();
  ASSERT_TRUE(image);
  GatewayState state(*image);
  const std::string origin = "https://" + api_host;
  ASSERT_TRUE(runtime::block_on(gateway_init(state, origin, origin, std::string("dev-h2"))));
  ASSERT_TRUE(runtime::block_on(gateway_set_auth(state, std::string("tok-h2"))));

  // Eight calls run on separate threads. The backend holds each reply for 100 ms so the calls
  // overlap. Each body carries its index, so a reply delivered to the wrong caller shows up as a
  // wrong value.
  constexpr int kCalls = 8;
  std::vector<std::future<std::expected<nlohmann::json, GatewayError>>> results;
  for (int i = 0; i < kCalls; ++i) {
    results.push_back(std::async(std::launch::async, [&state, i] {
      return runtime::block_on(gateway_request(state, UpstreamHost::api, "POST", "/v2/echo", nlohmann::json{{"n", i}}));
    }));
  }
  for (int i = 0; i < kCalls; ++i) {
    SCOPED_TRACE(i);
    auto r = results[static_cast<std::size_t>(i)].get();
    ASSERT_TRUE(r) << display(r.error());
    EXPECT_EQ(*r, (nlohmann::json{{"n", i}}));
  }
  net::set_test_seams({});

  auto log = backend.requests();
  ASSERT_EQ(log.size(), static_cast<std::size_t>(kCalls));
  for (const auto& req : log) {
    // The front adds a Via header whose protocol version starts with "2 " when the client side
    // spoke HTTP/2. This shows the client negotiated HTTP/2 rather than falling back.
    EXPECT_EQ(req.header("via").value_or("").substr(0, 2), "2 ") << "the front did not speak HTTP/2 with the client";
    EXPECT_EQ(req.header("authorization"), "Bearer tok-h2");
    EXPECT_EQ(req.header("x-corvanelle-device"), "dev-h2");
    EXPECT_EQ(req.header("user-agent"), gateway_user_agent());
  }
}

}  // namespace
}  // namespace corvanelle::gateway
