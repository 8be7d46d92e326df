// The MCP TypeScript SDK's streamable HTTP example server with its demo authorization server (--oauth), run
// from the npm peers (tests/peer) on 127.0.0.1: the real peer of the sign-in's tests and benchmark (the
// browser's part is support/test_browser.hpp).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include <unistd.h>

#include "support/h2_front.hpp"
#include "support/peer_process.hpp"
#include "support/test_browser.hpp"

namespace corvanelle::test {

// A port below the range the system hands out on its own (for outgoing connections too), free when chosen: a
// port the demo is told to take is then rarely taken by someone else before it listens.
inline std::uint16_t unassigned_port() {
  static std::atomic<unsigned> seed{static_cast<unsigned>(::getpid()) * 7919u};
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto port = static_cast<std::uint16_t>(20000 + (seed.fetch_add(7919) % 12000));
    if (try_bind_port(port) != 0) return port;
  }
  return free_port();
}

// The demo servers as a peer process, ended with the object. Their OAuth metadata names their ports, so they
// keep the two ports chosen here; a start that finds a port taken meanwhile starts again on two others.
class DemoServers {
 public:
  DemoServers() { start(); }

  // Waits until both servers listen; false when they could not start.
  bool ready(std::chrono::seconds limit) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (process_->wait_ports(2, limit).has_value()) return true;
      if (process_->log().find("EADDRINUSE") == std::string::npos) return false;
      start();
    }
    return false;
  }
  std::string mcp_url() const { return "http://localhost:" + std::to_string(mcp_port) + "/mcp"; }
  std::string log() const { return process_->log(); }

  std::uint16_t mcp_port = 0, auth_port = 0;

 private:
  void start() {
    process_.reset();
    mcp_port = unassigned_port();
    do auth_port = unassigned_port(); while (auth_port == mcp_port);
    process_ = std::make_unique<PeerProcess>(
        "node_modules/@modelcontextprotocol/sdk/dist/esm/examples/server/simpleStreamableHttp.js",
        std::vector<std::string>{"--oauth"},
        PeerOptions{{{"MCP_PORT", std::to_string(mcp_port)}, {"MCP_AUTH_PORT", std::to_string(auth_port)}}, true});
  }

  std::unique_ptr<PeerProcess> process_;
};

}  // namespace corvanelle::test
