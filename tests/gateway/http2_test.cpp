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

extern char** environ;

namespace corvanelle::gateway {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// nghttpx as a child process, stopped and reaped when the object goes.
struct Front {
  pid_t pid = -1;
  std::uint16_t port = 0;
  Front(const std::string& binary, std::uint16_t backend, const std::string& key, const std::string& cert) {
    port = free_port();
    std::vector<std::string> args = {binary, "--frontend=127.0.0.1," + std::to_string(port),
                                     "--backend=127.0.0.1," + std::to_string(backend), "--workers=1", "--no-ocsp",
                                     "--log-level=ERROR", "--conf=/dev/null", key, cert};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid, binary.c_str(), nullptr, nullptr, argv.data(), environ) != 0) pid = -1;
  }
  ~Front() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  }
  bool ready() const {
    for (int i = 0; i < 500 && pid > 0; ++i) {
      if (accepts(port)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

TEST(GatewayHttp2, ConcurrentRequestsOverOneNegotiatedConnection) {
  std::string binary;
  for (const char* p : {"/usr/sbin/nghttpx", "/usr/bin/nghttpx"}) {
    if (std::filesystem::exists(p)) binary = p;
  }
  if (binary.empty()) GTEST_SKIP() << "nghttpx not installed (Debian package nghttp2-proxy)";

  const std::string api_host(build::api_host);
  test::FakeService backend;
  backend.route("POST", "/v2/echo", [](test::Exchange& ex) -> asio::awaitable<void> {
    co_await ex.sleep(100ms);
    test::Headers h{{"content-type", "application/json"}};  // named: g++ 12 and braced lists in co_await
    co_await ex.respond(200, ex.request.body, std::move(h));
  });
  test::FakeService material({.tls = true, .hosts = {api_host}});  // its CA and certificate for the front
  Front front(binary, backend.port(), material.key_file(), material.cert_file());
  ASSERT_TRUE(front.ready()) << "nghttpx did not start";
  net::set_test_seams({material.ca_file(), {{api_host + ":443", "127.0.0.1:" + std::to_string(front.port)}}});

  auto image = build_image_client();
  ASSERT_TRUE(image);
  GatewayState state(*image);
  const std::string origin = "https://" + api_host;
  ASSERT_TRUE(runtime::block_on(gateway_init(state, origin, origin, std::string("dev-h2"))));
  ASSERT_TRUE(runtime::block_on(gateway_set_auth(state, std::string("tok-h2"))));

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
    ASSERT_TRUE(r) << format_gateway_error(r.error());
    EXPECT_EQ(*r, (nlohmann::json{{"n", i}}));
  }
  net::set_test_seams({});

  auto log = backend.requests();
  ASSERT_EQ(log.size(), static_cast<std::size_t>(kCalls));
  for (const auto& req : log) {
    EXPECT_EQ(req.header("via").value_or("").substr(0, 2), "2 ") << "the front did not speak HTTP/2 with the client";
    EXPECT_EQ(req.header("authorization"), "Bearer tok-h2");
    EXPECT_EQ(req.header("x-corvanelle-device"), "dev-h2");
    EXPECT_EQ(req.header("user-agent"), gateway_user_agent());
  }
}

}  // namespace
}  // namespace corvanelle::gateway
