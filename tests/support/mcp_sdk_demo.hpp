// The MCP TypeScript SDK's streamable HTTP example server with its demo authorization server (--oauth), run
// from the npm peers (tests/peer) on 127.0.0.1, and a browser that follows the authorization redirect: the
// real peer of the sign-in's test and benchmark.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "net/http.hpp"
#include "oauth/sign_in.hpp"
#include "runtime/runtime.hpp"
#include "support/h2_front.hpp"
#include "support/peer_process.hpp"

namespace corvanelle::test {

// The demo servers as a peer process, ended with the object. Their OAuth metadata names their ports, so they
// keep the two ports chosen here.
struct DemoServers {
  std::uint16_t mcp_port = free_port(), auth_port = free_port();
  PeerProcess process{"node_modules/@modelcontextprotocol/sdk/dist/esm/examples/server/simpleStreamableHttp.js",
                      {"--oauth"},
                      PeerOptions{{{"MCP_PORT", std::to_string(mcp_port)}, {"MCP_AUTH_PORT", std::to_string(auth_port)}},
                                  true}};

  // Waits until both servers listen; false when the process ended first.
  bool ready(std::chrono::seconds limit) { return process.wait_ports(2, limit).has_value(); }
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
