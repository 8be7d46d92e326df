// The relay against real peers from npm: a relay written with the ws library, and relayed requests that reach
// a real server-everything through the socket loop and the bridge, answered as a direct call answers.
#include <gtest/gtest.h>

#include "bridge/fixture.hpp"
#include "relay_client/harness.hpp"
#include "mcp/session.hpp"
#include "mcp/sse_transport.hpp"
#include "mcp/streamable_http.hpp"
#include "support/peer_process.hpp"

namespace corvanelle::relay_client {
namespace {

using namespace testing;
using test::PeerProcess;

// This is the server-everything entry script from the npm peers directory, run by PeerProcess.
constexpr const char* everything = "node_modules/@modelcontextprotocol/server-everything/dist/index.js";

class Peers : public ::testing::Test {
 protected:
  void SetUp() override {
    // The peers come from npm, so each test stops at once with a hint when they are not installed.
    ASSERT_TRUE(test::peers_installed()) << "the npm peers are missing: run `npm ci` in " << test::peer_dir();
  }
};

TEST_F(Peers, AWebSocketRelayOfTheWsLibrary) {
  LogCapture log;
  RelayWorld world;
  world.store({make_record("lm_a", ServerStatus::offline, "conn-1", "org-1")});
  // The ticket holds characters that must be percent-encoded. The ws peer compares the query it
  // receives with RELAY_EXPECTED_QUERY.
  const std::string ticket = "t+1/=&";
  const std::string query = "org=org-1&device=dev-1&ticket=t%2B1%2F%3D%26";
  PeerProcess peer("ws_relay.cjs", {}, test::PeerOptions{.env = {{"RELAY_EXPECTED_QUERY", query}}});
  auto port = peer.wait_listening();
  ASSERT_TRUE(port) << peer.log();
  const test::Headers json_type = {{"content-type", "application/json"}};
  // The path and query in the relay URL are dropped by socket_url. The peer is still reached on
  // /relay/connect.
  world.service.route("POST", std::string(ticket_path),
                      test::reply(200, nlohmann::json{{"data", {{"ticket", ticket}, {"relayUrl", peer.url("/ignored?x=1")}}}}.dump(),
                                  json_type));
  start_relay(world.app, "org-1");
  // The peer logs "closed 1000" when its script has finished and closed the socket. The client
  // must then log the same close as an ended socket.
  ASSERT_TRUE(eventually([&] { return peer.log().find("closed 1000") != std::string::npos; }, 10s)) << peer.log();
  ASSERT_TRUE(eventually([&] { return log.has("info relay socket ended: close 1000: done"); })) << log.text();
  // The peer logs one line per event. It logs that no user-agent was sent and the hello frame with
  // the device and org-1's connection. It logs the client's pong to its ping frame and the
  // websocket-level pong. It logs the frame types of the stub's answer to a relayed request, and
  // the close.
  const std::string expected =
      "user-agent none\n"
      R"(hello {"type":"hello","v":1,"deviceId":"dev-1","connections":[{"connectionId":"conn-1","token":"dr1.org.dev.relay-secret-lm_a"}],"app":{"version":"0.1.1"}})"
      "\n"
      R"(pong {"type":"pong","v":1})"
      "\n"
      "ws-pong smoke\n"
      "answer http_response http_body http_end\n"
      "closed 1000\n";
  EXPECT_EQ(peer.log(), expected);
}

// One relayed MCP message: the request frame, then the answer's frames put together.
bridge::testing::Answer relayed(test::RelayConnection& relay, const std::string& id, const nlohmann::json& message,
                                const std::optional<std::string>& session) {
  // Headers travel as an array of name and value pairs. Once a session exists, its id and the
  // latest protocol version are added, as a direct client would send them.
  nlohmann::json headers = nlohmann::json::array(
      {{"content-type", "application/json"}, {"accept", "application/json, text/event-stream"}});
  if (session) {
    headers.push_back({"mcp-session-id", *session});
    headers.push_back({"mcp-protocol-version", mcp::latest_protocol_version});
  }
  relay.send_text(nlohmann::json{{"type", "http_request"},
                                 {"requestId", id},
                                 {"connectionId", "conn-1"},
                                 {"method", "POST"},
                                 {"path", "/mcp"},
                                 {"headers", headers},
                                 {"body", runtime::base64_encode(message.dump())}}
                      .dump());
  std::vector<nlohmann::json> frames;
  // Frames of other requests are skipped. Collecting stops at http_end or http_error, or when no
  // text comes for 30 s.
  while (auto text = relay.next_text(30s)) {
    auto frame = nlohmann::json::parse(*text);
    if (frame.value("requestId", "") != id) continue;
    frames.push_back(frame);
    const std::string type = frame.value("type", "");
    if (type == "http_end" || type == "http_error") break;
  }
  return bridge::testing::reassemble(frames);
}

// The JSON-RPC answer with this id in a body of JSON or of Server-Sent Events.
nlohmann::json rpc_answer(const bridge::testing::Answer& answer, int id) {
  std::vector<std::string> messages;
  // For an event stream, data lines are joined with a newline, a blank line ends an event, and a
  // trailing event without a blank line is kept. Otherwise the whole body is one message.
  if (answer.header("content-type").value_or("").starts_with("text/event-stream")) {
    std::string data;
    std::istringstream lines(answer.body);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.starts_with("data:")) {
        // The prefix is "data: " or "data:" without the space; both are stripped, 6 or 5
        // characters.
        data += (data.empty() ? "" : "\n") + line.substr(line.starts_with("data: ") ? 6 : 5);
      } else if (line.empty() && !data.empty()) {
        messages.push_back(std::exchange(data, {}));
      }
    }
    if (!data.empty()) messages.push_back(data);
  } else {
    messages.push_back(answer.body);
  }
  for (const auto& m : messages) {
    // Parsing without exceptions turns a message that is not JSON into a non-object, which is
    // skipped. The first object with this id is returned.
    auto parsed = nlohmann::json::parse(m, nullptr, false);
    if (parsed.is_object() && parsed.value("id", -1) == id) return parsed;
  }
  ADD_FAILURE() << "no answer " << id << " in: " << answer.body;
  return {};
}

// These hold the direct call's results, each left null when its call failed.
struct Results {
  nlohmann::json initialize, tools, echo;
};

nlohmann::json echo_params() { return {{"name", "echo"}, {"arguments", {{"message", "through the relay"}}}}; }

// Runs the same three steps as the relayed side over a direct transport: initialize, tools/list
// and the echo call. It then closes the session.
asio::awaitable<Results> direct_calls(mcp::Transport transport) {
  Results out;
  auto session = co_await mcp::start_session(std::move(transport));
  if (!session) co_return out;
  out.initialize = mcp::initialize_result(*session);
  const nlohmann::json none;
  auto tools = co_await mcp::call(*session, "tools/list", none);
  if (tools) out.tools = *tools;
  const nlohmann::json params = echo_params();
  auto echo = co_await mcp::call(*session, "tools/call", params);
  if (echo) out.echo = *echo;
  co_await mcp::close_session(*session);
  co_return out;
}

// A streamable-HTTP transport is built from its configuration. A legacy server first needs its SSE
// stream opened, and the stream is then joined into a transport.
asio::awaitable<std::expected<mcp::Transport, std::string>> direct_transport(std::string url, bool legacy) {
  if (!legacy) {
    mcp::StreamableHttpConfig config;
    config.client = test_client();
    config.url = std::move(url);
    co_return mcp::streamable_http_transport(std::move(config));
  }
  const std::optional<std::string> no_token;
  const http_syntax::HeaderPairs no_headers;
  auto opened = co_await mcp::open_sse_transport(test_client(), url, no_token, no_headers);
  if (!opened) co_return std::unexpected("legacy transport did not open");
  co_return mcp::join_sse_transport(std::move(opened->first), std::move(opened->second));
}

// Each mode runs a server-everything peer behind the real relayed-request task of the bridge. The
// relayed answers must carry the same results as a direct call to that peer.
TEST_F(Peers, RelayedRequestsAnswerAsADirectCallToServerEverything) {
  struct Case {
    const char* mode;
    const char* path;
    local_mcp::ServerTransport transport;
  };
  const Case cases[] = {
      {"streamableHttp", "/mcp", local_mcp::ServerTransport::streamable_http},
      {"sse", "/sse", local_mcp::ServerTransport::sse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    PeerProcess peer(everything, {c.mode});
    ASSERT_TRUE(peer.wait_listening()) << peer.log();
    RelayWorld world;
    world.app.request_task = bridge::relayed_request_task;
    auto server = make_record("lm_everything", ServerStatus::offline, "conn-1", "org-1");
    server.url = peer.url(c.path);
    server.transport = c.transport;
    world.store({server});
    test::FakeRelay relay;
    // OpenSocket opens the socket with a ticket straight from the fake relay. No ticket service is
    // involved.
    OpenSocket socket(world, relay);
    ASSERT_TRUE(socket.connection);
    auto& r = *socket.connection;

    const auto info = mcp::default_client_info();
    const nlohmann::json initialize{{"jsonrpc", "2.0"},
                                    {"id", 1},
                                    {"method", "initialize"},
                                    {"params",
                                     {{"protocolVersion", mcp::latest_protocol_version},
                                      {"capabilities", nlohmann::json::object()},
                                      {"clientInfo", {{"name", info.name}, {"version", info.version}}}}}};
    auto started = relayed(r, "init", initialize, std::nullopt);
    ASSERT_EQ(started.status, 200) << started.order << " " << started.error_message;
    const auto session = started.header("mcp-session-id");
    ASSERT_TRUE(session) << "a session of the server, or of the bridge for a legacy server";
    // A notification has no JSON-RPC answer, so 202 is expected.
    auto initialized = relayed(r, "initialized", {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}, session);
    EXPECT_EQ(initialized.status, 202) << initialized.order;
    auto tools = relayed(r, "list", {{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}}, session);
    auto echo = relayed(r, "echo", {{"jsonrpc", "2.0"}, {"id", 3}, {"method", "tools/call"}, {"params", echo_params()}}, session);
    // The first frame of the echo answer is the response head.
    EXPECT_EQ(echo.order.substr(0, 8), "response");

    // The direct client talks to the same server with the transport that matches the mode.
    auto direct_transport_made = runtime::block_on(direct_transport(server.url, c.transport == local_mcp::ServerTransport::sse));
    ASSERT_TRUE(direct_transport_made) << direct_transport_made.error();
    const auto direct = runtime::block_on(direct_calls(std::move(*direct_transport_made)));
    ASSERT_FALSE(direct.initialize.is_null()) << peer.log();
    auto expected_initialize = direct.initialize;
    // The bridge answers a legacy server's initialize itself, from the server's result, at the protocol
    // version of the streamable-HTTP shape it gives the service.
    if (c.transport == local_mcp::ServerTransport::sse) expected_initialize["protocolVersion"] = "2025-06-18";
    EXPECT_EQ(rpc_answer(started, 1)["result"], expected_initialize);
    EXPECT_EQ(rpc_answer(tools, 2)["result"], direct.tools);
    EXPECT_EQ(rpc_answer(echo, 3)["result"], direct.echo);
    // The echo tool prefixes the message with "Echo: ", which shows the call really reached the
    // server.
    EXPECT_EQ(direct.echo["content"][0]["text"], "Echo: through the relay");
  }
}

}  // namespace
}  // namespace corvanelle::relay_client
