// The MCP TypeScript SDK's streamable HTTP example server with its demo authorization server (--oauth), run
// from the npm peers (tests/peer) on 127.0.0.1: the real peer of the sign-in's tests and benchmark (the
// browser's part is support/test_browser.hpp).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "support/h2_front.hpp"
#include "support/peer_process.hpp"
#include "support/test_browser.hpp"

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

}  // namespace corvanelle::test
