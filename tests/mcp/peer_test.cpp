// The client against real MCP servers from npm: server-everything in both of its HTTP modes, and the example
// servers of the MCP TypeScript SDK. Each runs on 127.0.0.1 only and stops with its test.
#include <gtest/gtest.h>

#include <algorithm>

#include "mcp/probe.hpp"
#include "mcp/session.hpp"
#include "mcp/streamable_http.hpp"
#include "runtime/runtime.hpp"
#include "support/peer_process.hpp"

namespace corvanelle::mcp {
namespace {

using test::PeerProcess;

// Both paths are relative to the peer directory into which the npm packages were installed.
constexpr const char* everything = "node_modules/@modelcontextprotocol/server-everything/dist/index.js";
constexpr const char* examples = "node_modules/@modelcontextprotocol/sdk/dist/esm/examples/server/";

// Redirects are off, and the 30 s read timeout leaves room for the Node servers to answer.
net::Client client() {
  net::ClientConfig config;
  config.redirect = net::NoRedirects{};
  config.read_timeout = std::chrono::seconds(30);
  return *net::build_client(std::move(config));
}

class Peers : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without the npm peers every test here would fail at start-up, so SetUp stops early with a
    // message naming where to install them.
    ASSERT_TRUE(test::peers_installed()) << "the npm peers are missing: run `npm ci` in " << test::peer_dir();
  }
  std::unique_ptr<PeerProcess> start(std::string script, std::vector<std::string> args = {}) {
    auto peer = std::make_unique<PeerProcess>(std::move(script), std::move(args));
    auto port = peer->wait_listening();
    EXPECT_TRUE(port.has_value()) << peer->log();
    // EXPECT rather than ASSERT, because gtest's ASSERT macros cannot be used in a function that
    // returns a value. A null result with the server log attached makes the caller's
    // ASSERT_TRUE(peer) stop the case.
    return port ? std::move(peer) : nullptr;
  }
  std::expected<ProbeReport, ProbeFailure> probe(const std::string& url, TransportChoice choice) {
    // block_on runs the probe coroutine to completion. It passes std::nullopt and an empty header
    // list.
    return runtime::block_on(probe_server(client(), url, std::nullopt, http_syntax::HeaderPairs{}, choice));
  }
};

bool has_tool(const ProbeReport& report, std::string_view name) {
  return std::any_of(report.tools.begin(), report.tools.end(), [&](const ToolSummary& t) { return t.name == name; });
}

TEST_F(Peers, ServerEverythingInBothModes) {
  struct Case {
    const char* mode;
    const char* path;
    TransportChoice choice;
    ServerTransport expected;
  };
  const Case cases[] = {
      {"streamableHttp", "/mcp", TransportChoice::streamable_http, ServerTransport::streamable_http},
      {"streamableHttp", "/mcp", TransportChoice::automatic, ServerTransport::streamable_http},
      {"sse", "/sse", TransportChoice::sse, ServerTransport::sse},
      {"sse", "/sse", TransportChoice::automatic, ServerTransport::sse},
  };
  // Every case starts its own server, so the explicit and automatic choices each meet a fresh
  // process and must land on the same transport.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + std::string(choice_name(c.choice)));
    auto peer = start(everything, {c.mode});
    ASSERT_TRUE(peer);
    auto report = probe(peer->url(c.path), c.choice);
    ASSERT_TRUE(report.has_value()) << display(report.error().error) << "\n" << peer->log();
    EXPECT_EQ(report->transport, c.expected);
    EXPECT_FALSE(report->server_name.empty());
    EXPECT_FALSE(report->server_version.empty());
    ASSERT_TRUE(has_tool(*report, "echo"));
    // Besides the echo tool being present, every listed tool must carry a non-empty name and an
    // object input schema.
    for (const auto& tool : report->tools) {
      EXPECT_FALSE(tool.name.empty());
      ASSERT_TRUE(tool.input_schema.has_value()) << tool.name;
      EXPECT_TRUE(tool.input_schema->is_object());
    }
  }
}

TEST_F(Peers, SdkExampleServers) {
  struct Case {
    const char* script;
    const char* path;
    TransportChoice choice;
    ServerTransport expected;
    const char* tool;
  };
  const Case cases[] = {
      {"simpleStreamableHttp.js", "/mcp", TransportChoice::streamable_http, ServerTransport::streamable_http, "greet"},
      {"jsonResponseStreamableHttp.js", "/mcp", TransportChoice::streamable_http, ServerTransport::streamable_http, "greet"},
      {"simpleStatelessStreamableHttp.js", "/mcp", TransportChoice::streamable_http, ServerTransport::streamable_http,
       "start-notification-stream"},
      {"simpleSseServer.js", "/mcp", TransportChoice::sse, ServerTransport::sse, "start-notification-stream"},
      // "auto" at /mcp: streamable HTTP is refused with 404, then legacy SSE answers.
      {"simpleSseServer.js", "/mcp", TransportChoice::automatic, ServerTransport::sse, "start-notification-stream"},
      // The server of both transports, under "auto": the path decides which is tried first.
      {"sseAndStreamableHttpCompatibleServer.js", "/mcp", TransportChoice::automatic, ServerTransport::streamable_http,
       "start-notification-stream"},
      {"sseAndStreamableHttpCompatibleServer.js", "/sse", TransportChoice::automatic, ServerTransport::sse,
       "start-notification-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.script) + " " + c.path + " " + std::string(choice_name(c.choice)));
    auto peer = start(std::string(examples) + c.script);
    ASSERT_TRUE(peer);
    auto report = probe(peer->url(c.path), c.choice);
    ASSERT_TRUE(report.has_value()) << display(report.error().error) << "\n" << peer->log();
    EXPECT_EQ(report->transport, c.expected);
    EXPECT_TRUE(has_tool(*report, c.tool));
  }
}

// A session used as the bridge uses it: raw requests answered as the server wrote them.
struct RawCalls {
  // Each field records one step's outcome inside the coroutine, so the test can assert on all of
  // them after block_on returns.
  std::string start_error;
  std::string version;
  std::optional<Incoming> echo;
  std::optional<SessionError> unknown;
  bool ping = false;
  bool after_close_failed = false;
};

nlohmann::json echo_params() { return {{"name", "echo"}, {"arguments", {{"message", "hi"}}}}; }

// The steps run in order on one session: start, read the negotiated version, a raw tools/call to
// echo, an unknown method that should fail, a ping, close, then a ping that must fail because the
// session is closed.
asio::awaitable<RawCalls> raw_calls(Transport transport) {
  RawCalls out;
  auto session = co_await start_session(std::move(transport));
  if (!session) {
    out.start_error = display(session.error());
    co_return out;
  }
  out.version = std::string(protocol_version(*session));
  nlohmann::json params = echo_params();
  auto echo = co_await call_raw(*session, "tools/call", std::move(params));
  if (echo) out.echo = std::move(*echo);
  // A null JSON value serves as the params for the calls that need none.
  const nlohmann::json none;
  auto unknown = co_await call(*session, "no/such/method", none);
  if (!unknown) out.unknown = unknown.error();
  out.ping = (co_await call(*session, "ping", none)).has_value();
  co_await close_session(*session);
  out.after_close_failed = !(co_await call(*session, "ping", none)).has_value();
  co_return out;
}

TEST_F(Peers, RawCallsOnOneSession) {
  auto peer = start(everything, {"streamableHttp"});
  ASSERT_TRUE(peer);
  StreamableHttpConfig config;
  config.client = client();
  config.url = peer->url("/mcp");
  auto transport = streamable_http_transport(std::move(config));
  ASSERT_TRUE(transport.has_value());
  auto r = runtime::block_on(raw_calls(std::move(*transport)));
  ASSERT_EQ(r.start_error, "");
  // The session negotiated the newest protocol version this client knows.
  EXPECT_EQ(r.version, latest_protocol_version);
  ASSERT_TRUE(r.echo.has_value());
  EXPECT_TRUE(std::holds_alternative<Response>(r.echo->message));
  // The raw text kept from the server's answer is searched, not a parsed result, so the reply is
  // seen as the server wrote it.
  EXPECT_NE(r.echo->text.find("Echo: hi"), std::string::npos) << r.echo->text;
  ASSERT_TRUE(r.unknown.has_value());
  // The unknown method must surface as the ServerError alternative of SessionError, not as a
  // transport or local failure.
  EXPECT_TRUE(std::holds_alternative<ServerError>(*r.unknown)) << display(*r.unknown);
  EXPECT_TRUE(r.ping);
  EXPECT_TRUE(r.after_close_failed);
}

}  // namespace
}  // namespace corvanelle::mcp
