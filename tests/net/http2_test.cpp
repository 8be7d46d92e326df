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

extern char** environ;

namespace corvanelle::net {
namespace {

using namespace std::chrono_literals;

std::string find_nghttpx() {
  for (const char* p : {"/usr/sbin/nghttpx", "/usr/bin/nghttpx", "/usr/local/bin/nghttpx"}) {
    if (std::filesystem::exists(p)) return p;
  }
  return {};
}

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

// nghttpx as a child process; stopped and reaped when the object goes.
struct Front {
  pid_t pid = -1;
  std::uint16_t port = 0;
  Front(const std::string& binary, std::uint16_t backend, const std::string& key, const std::string& cert) {
    port = free_port();
    std::vector<std::string> args = {binary,
                                     "--frontend=127.0.0.1," + std::to_string(port),
                                     "--backend=127.0.0.1," + std::to_string(backend),
                                     "--workers=1",
                                     "--no-ocsp",
                                     "--log-level=ERROR",
                                     "--conf=/dev/null",
                                     key,
                                     cert};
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

TEST(Http2, ConcurrentStreamsShareOneConnection) {
  const auto binary = find_nghttpx();
  if (binary.empty()) GTEST_SKIP() << "nghttpx not installed (Debian package nghttp2-proxy): HTTP/2 test skipped";

  test::FakeService backend;
  backend.route("GET", "/slow", [](test::Exchange& ex) -> asio::awaitable<void> {
    co_await ex.sleep(200ms);
    co_await ex.respond(200, "h2 body " + ex.request.target);
  });
  test::FakeService material({.tls = true, .hosts = {}});  // only for its throw-away CA and server certificate
  Front front(binary, backend.port(), material.key_file(), material.cert_file());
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
    results.push_back(std::async(std::launch::async, [&client, r] { return runtime::block_on(send(*client, r)); }));
  }
  std::set<long> ports;
  for (int i = 0; i < kStreams; ++i) {
    SCOPED_TRACE(i);
    auto res = results[static_cast<std::size_t>(i)].get();
    ASSERT_TRUE(res) << display(res.error());
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->http_version, 20);
    EXPECT_EQ(res->body, "h2 body /slow?n=" + std::to_string(i));
    ports.insert(res->local_port);
  }
  EXPECT_EQ(ports.size(), 1u) << "the streams did not share one connection";
  auto log = backend.requests();
  ASSERT_EQ(log.size(), static_cast<std::size_t>(kStreams));
  EXPECT_EQ(log[0].header("authorization"), "Bearer s3cret");
}

}  // namespace
}  // namespace corvanelle::net
