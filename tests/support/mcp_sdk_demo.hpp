// The MCP TypeScript SDK's streamable HTTP example server with its demo authorization server (--oauth), run
// from the locked packages of tests/peer-oauth on 127.0.0.1, and a browser that follows the authorization
// redirect: the real peer of the sign-in's test and benchmark.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "net/http.hpp"
#include "oauth/sign_in.hpp"
#include "runtime/runtime.hpp"
#include "support/h2_front.hpp"

extern char** environ;

namespace corvanelle::test {

// The demo servers as a child process, ended and reaped with the object (and ending by themselves when this
// process is gone).
struct DemoServers {
  pid_t pid = -1;
  std::uint16_t mcp_port = free_port(), auth_port = free_port();
  explicit DemoServers(const std::string& peer_dir) {
    std::string script = peer_dir + "/start-demo.sh";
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
  DemoServers(const DemoServers&) = delete;
  DemoServers& operator=(const DemoServers&) = delete;

  // Waits until both ports accept (the first run installs the packages); false when the process ended.
  bool ready(std::chrono::seconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (accepts(mcp_port) && accepts(auth_port)) return true;
      int status = 0;
      if (pid <= 0 || ::waitpid(pid, &status, WNOHANG) == pid) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  std::string mcp_url() const { return "http://localhost:" + std::to_string(mcp_port) + "/mcp"; }
};

// The browser's part: fetches the authorization link without following redirects, then requests its Location.
// The status of the redirect's answer goes to `callback_status` when given.
inline boost::asio::awaitable<void> browse(std::string link, std::shared_ptr<std::atomic<int>> callback_status = nullptr) {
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
  auto done = co_await net::send(*client, std::move(callback));
  if (done && callback_status) *callback_status = done->status;
}

// Opens "the browser" on its own task, as a real one runs on its own.
inline oauth::OpenBrowser test_browser() {
  return [](std::string link) {
    boost::asio::co_spawn(runtime::task_executor(), browse(std::move(link)), boost::asio::detached);
    return []() -> boost::asio::awaitable<std::expected<void, std::string>> { co_return std::expected<void, std::string>{}; }();
  };
}

}  // namespace corvanelle::test
