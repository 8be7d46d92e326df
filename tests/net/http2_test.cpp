// HTTP/2 through a real TLS front (nghttpx) on 127.0.0.1 in front of the fake service.
#include "net/http.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "support/fake_service.hpp"
#include "support/h2_front.hpp"

extern char** environ;

namespace corvanelle::net {
namespace {

using namespace std::chrono_literals;


// Six requests leave at once from separate threads through one client. Each goes to a handler that
// sleeps 200 ms, so they overlap in time. HTTP/2 must carry them as streams of a single
// connection, which shows as one local port across all six responses.
TEST(Http2, ConcurrentStreamsShareOneConnection) {
  const auto binary = test::find_nghttpx();
  // Without the nghttpx binary the test is skipped rather than failed.
  if (binary.empty()) GTEST_SKIP() << "nghttpx not installed (Debian package nghttp2-proxy): HTTP/2 test skipped";

  test::FakeService backend;
  backend.route("GET", "/slow", [](test::Exchange& ex) -> asio::awaitable<void> {
    co_await ex.sleep(200ms);
    co_await ex.respond(200, "h2 body " + ex.request.target);
  });
  // This TLS service is sent no request: its key and certificate go to the front, and its CA file
  // goes to the client so that the front's certificate verifies.
  test::FakeService material({.tls = true, .hosts = {}});  // only for its throw-away CA and server certificate
  test::H2Front front(binary, backend.port(), material.key_file(), material.cert_file());
  ASSERT_TRUE(front.ready()) << "nghttpx did not start";

  ClientConfig config;
  config.user_agent = "corvanelle-test/1";
  config.ca_file = material.ca_file();
  auto client = build_client(config);
  ASSERT_TRUE(client);

  constexpr int kStreams = 6;
  std::vector<std::future<std::expected<Response, HttpError>>> results;
  for (int i = 0; i < kStreams; ++i) {
    Request r;
    r.url = "https://localhost:" + std::to_string(front.port) + "/slow?n=" + std::to_string(i);
    r.headers.push_back({"authorization", "Bearer s3cret", true});
    // Each thread captures its own copy of the Request, while the client is shared by reference;
    // it outlives the futures, since each one is collected with get below.
    results.push_back(std::async(std::launch::async, [&client, r] { return runtime::block_on(send(*client, r)); }));
  }
  std::set<long> ports;
  for (int i = 0; i < kStreams; ++i) {
    SCOPED_TRACE(i);
    auto res = results[static_cast<std::size_t>(i)].get();
    ASSERT_TRUE(res) << display(res.error());
    EXPECT_EQ(res->status, 200);
    // A version of 20 shows that the client spoke HTTP/2 to the front.
    EXPECT_EQ(res->http_version, 20);
    EXPECT_EQ(res->body, "h2 body /slow?n=" + std::to_string(i));
    ports.insert(res->local_port);
  }
  EXPECT_EQ(ports.size(), 1u) << "the streams did not share one connection";
  auto log = backend.requests();
  ASSERT_EQ(log.size(), static_cast<std::size_t>(kStreams));
  // The backend still receives the authorization header that the client marked sensitive,
  // forwarded by the front.
  EXPECT_EQ(log[0].header("authorization"), "Bearer s3cret");
}

}  // namespace
}  // namespace corvanelle::net
