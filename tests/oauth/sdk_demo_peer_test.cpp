// The sign-in against a real peer: the MCP TypeScript SDK's streamable HTTP example server started with
// --oauth (its demo authorization server registers clients dynamically and answers the authorization
// request at once with a redirect, so the test plays the browser). Both listen on 127.0.0.1 only.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "oauth/pkce.hpp"
#include "oauth/sign_in.hpp"
#include "runtime/runtime.hpp"
#include "support/h2_front.hpp"

extern char** environ;

namespace corvanelle::oauth {
namespace {

using namespace std::chrono_literals;

// The demo servers as a child process, ended and reaped with the object.
struct DemoServers {
  pid_t pid = -1;
  std::uint16_t mcp_port = test::free_port(), auth_port = test::free_port();
  DemoServers() {
    std::string script = std::string(CORVANELLE_OAUTH_PEER_DIR) + "/start-demo.sh";
    std::vector<std::string> env_text = {"MCP_PORT=" + std::to_string(mcp_port), "MCP_AUTH_PORT=" + std::to_string(auth_port)};
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    std::string bash = "/bin/bash";
    std::vector<char*> argv = {bash.data(), script.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid, bash.c_str(), &actions, nullptr, argv.data(), env.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~DemoServers() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  }
  bool ready(std::chrono::seconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (test::accepts(mcp_port) && test::accepts(auth_port)) return true;
      int status = 0;
      if (pid <= 0 || ::waitpid(pid, &status, WNOHANG) == pid) return false;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
};

asio::awaitable<void> browse(std::string link) {
  net::ClientConfig config;
  config.redirect = net::NoRedirects{};
  auto client = net::build_client(config);
  if (!client) co_return;
  net::Request page;
  page.url = std::move(link);
  auto answer = co_await net::send(*client, std::move(page));
  if (!answer) co_return;
  auto location = net::find_header(answer->headers, "location");
  if (!location) co_return;
  net::Request callback;
  callback.url = std::string(*location);
  (void)co_await net::send(*client, std::move(callback));
}

net::Request mcp_initialize(const std::string& url, std::optional<std::string> token) {
  net::Request r;
  r.method = "POST";
  r.url = url;
  r.headers = {{"Accept", "application/json, text/event-stream"}};
  if (token) r.headers.push_back({"Authorization", "Bearer " + *token, true});
  r.body = net::JsonBody{R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                         R"("capabilities":{},"clientInfo":{"name":"corvanelle-test","version":"1"}}})"};
  r.timeout = 10s;
  return r;
}

TEST(SdkDemoServer, SignInThenInitialize) {
  DemoServers demo;
  ASSERT_GT(demo.pid, 0);
  ASSERT_TRUE(demo.ready(120s)) << "the demo servers did not start";
  const std::string server_url = "http://localhost:" + std::to_string(demo.mcp_port) + "/mcp";
  auto client = *net::build_client(net::ClientConfig{});

  auto challenge = runtime::block_on(net::send(client, mcp_initialize(server_url, std::nullopt)));
  ASSERT_TRUE(challenge) << net::display(challenge.error());
  ASSERT_EQ(challenge->status, 401);
  auto www = net::find_header(challenge->headers, "www-authenticate");
  ASSERT_TRUE(www);

  SignInRequest request;
  request.client = client;
  request.server_url = server_url;
  request.www_authenticate = std::string(*www);
  request.open_browser = [](std::string link) {
    asio::co_spawn(runtime::task_executor(), browse(std::move(link)), asio::detached);
    return []() -> asio::awaitable<std::expected<void, std::string>> { co_return std::expected<void, std::string>{}; }();
  };
  request.timings.browser_wait = 30s;
  request.timings.overall = 60s;
  const auto started = std::chrono::steady_clock::now();
  auto result = runtime::block_on(oauth_sign_in(std::move(request)));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(result) << result.error();
  std::printf("sign-in against the SDK demo server (browser step included): %.1f ms\n",
              std::chrono::duration<double, std::milli>(took).count());

  const auto& c = result->credentials;
  ASSERT_TRUE(c.token_response);
  EXPECT_FALSE(c.client_id.empty());
  EXPECT_EQ(c.granted_scopes, std::vector<std::string>{"mcp:tools"});
  EXPECT_EQ(c.issuer, "http://localhost:" + std::to_string(demo.auth_port) + "/");
  EXPECT_EQ(result->metadata.token_endpoint, "http://localhost:" + std::to_string(demo.auth_port) + "/token");

  auto init = runtime::block_on(net::send(client, mcp_initialize(server_url, c.token_response->access_token)));
  ASSERT_TRUE(init) << net::display(init.error());
  EXPECT_EQ(init->status, 200) << init->body;
  EXPECT_NE(init->body.find("serverInfo"), std::string::npos) << init->body;
}

}  // namespace
}  // namespace corvanelle::oauth
