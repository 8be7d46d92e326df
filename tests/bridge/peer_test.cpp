// Relayed requests to a real server from npm, @modelcontextprotocol/server-everything, in both of its HTTP modes
// (127.0.0.1 only, stopped with the test): the answer put together from the relay's frames equals what a
// direct call to the same server returns, for initialize, tools/list, a call of its echo tool and an echo of
// about 1 MiB, whose answer spans several body frames.
#include <gtest/gtest.h>

#include "bridge/fixture.hpp"
#include "bridge/sessions.hpp"
#include "mcp/session.hpp"
#include "mcp/sse_transport.hpp"
#include "sse/reader.hpp"
#include "support/peer_process.hpp"

namespace corvanelle::bridge {
namespace {

using namespace testing;
using nlohmann::json;
using test::PeerProcess;

// The server script the peer process runs, relative to the peers' directory.
constexpr const char* everything = "node_modules/@modelcontextprotocol/server-everything/dist/index.js";
// The echoed text: with its Base64 and the frame around it, the relayed request still fits a 1 MiB frame.
const std::string big_message(780'000, 'e');

net::Client peer_client() {
  net::ClientConfig config;
  // Redirects are off, and the 30 s read timeout leaves room for the roughly 1 MiB echo.
  config.redirect = net::NoRedirects{};
  config.read_timeout = std::chrono::seconds(30);
  // Dereferenced directly: building the client is taken to succeed.
  return *net::build_client(std::move(config));
}

json request(int id, std::string method, json params) {
  // Params are always present, even when empty.
  return {{"jsonrpc", "2.0"}, {"id", id}, {"method", std::move(method)}, {"params", std::move(params)}};
}
json initialize_request() {
  return request(0, "initialize", {{"protocolVersion", "2025-06-18"}, {"capabilities", json::object()},
                                   {"clientInfo", {{"name", "service"}, {"version", "1"}}}});
}
json echo_request(int id, const std::string& message) {
  return request(id, "tools/call", {{"name", "echo"}, {"arguments", {{"message", message}}}});
}

// The JSON-RPC messages of an answer body: one JSON text, or the data of the events of an event stream.
std::vector<json> messages_of(const std::string& content_type, const std::string& body) {
  std::vector<json> out;
  // A body that is not an event stream is one JSON text, or no message when it is empty, as in a
  // 202.
  if (!content_type.starts_with("text/event-stream")) {
    if (!body.empty()) out.push_back(json::parse(body));
    return out;
  }
  auto buffer = sse::sse_buffer_new(4096);
  sse::sse_buffer_push(buffer, body);
  for (;;) {
    auto next = sse::next_sse_event(buffer);
    auto* event = std::get_if<sse::SseEvent>(&next);
    // Reading stops at the first result that is not a whole event, such as the end of the buffered
    // body.
    if (!event) break;
    // Events without data, such as comments, add no message.
    if (event->data) out.push_back(json::parse(*event->data));
  }
  return out;
}

struct Exchange {
  int status = 0;
  std::string content_type;
  std::optional<std::string> session;
  std::vector<json> messages;
  // Sizes of the relayed body frames; left empty by the direct call.
  std::vector<std::size_t> pieces;
};

class EverythingPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fails every test of the fixture, with a hint, when the peers are not installed.
    ASSERT_TRUE(test::peers_installed()) << "the npm peers are missing: run `npm ci` in " << test::peer_dir();
  }
  std::unique_ptr<PeerProcess> start(std::string mode) {
    auto peer = std::make_unique<PeerProcess>(everything, std::vector<std::string>{std::move(mode)});
    auto port = peer->wait_listening();
    // When no port is reported, the peer's log is shown and null is returned, which the tests
    // assert against.
    EXPECT_TRUE(port.has_value()) << peer->log();
    return port ? std::move(peer) : nullptr;
  }
};

http_syntax::HeaderPairs request_headers(const std::optional<std::string>& session) {
  http_syntax::HeaderPairs h{{"accept", "application/json, text/event-stream"}, {"content-type", "application/json"}};
  // The session and protocol-version headers are sent only once a session exists; the first
  // request has neither.
  if (session) {
    h.emplace_back("mcp-session-id", *session);
    h.emplace_back("mcp-protocol-version", "2025-06-18");
  }
  return h;
}

Exchange direct(const net::Client& client, const std::string& url, const json& body, const std::optional<std::string>& session) {
  net::Request r;
  r.method = "POST";
  r.url = url;
  for (auto& [name, value] : request_headers(session)) r.headers.push_back({name, value});
  r.body = net::BytesBody{body.dump(), ""};
  auto response = runtime::block_on(net::send(client, std::move(r)));
  EXPECT_TRUE(response.has_value()) << net::display(response.error());
  // A failed send gives an Exchange with status 0, which then fails the comparisons.
  if (!response) return {};
  Exchange e;
  e.status = response->status;
  e.content_type = std::string(net::find_header(response->headers, "content-type").value_or(""));
  if (auto s = net::find_header(response->headers, "mcp-session-id")) e.session = std::string(*s);
  e.messages = messages_of(e.content_type, response->body);
  return e;
}

Exchange relayed(RelaySide& relay, BridgeEnv env, const std::string& id, const json& body,
                 const std::optional<std::string>& session) {
  auto answer = relay_one(relay, env, http_request(id, "POST", "/mcp", body.dump(), request_headers(session)));
  // The relay must have reached its end; otherwise the order and the error are printed.
  EXPECT_TRUE(answer.ended) << answer.order << " " << answer.error_code << " " << answer.error_message;
  Exchange e;
  e.status = answer.status;
  e.content_type = answer.header("content-type").value_or("");
  e.session = answer.header("mcp-session-id");
  e.messages = messages_of(e.content_type, answer.body);
  e.pieces = answer.pieces;
  return e;
}

// Both sides run the same steps in order, each keeping the session id from the first answer that
// carries one.
TEST_F(EverythingPeer, StreamableHttpAnswersEqualADirectCall) {
  auto peer = start("streamableHttp");
  ASSERT_TRUE(peer);
  const std::string url = peer->url("/mcp");
  auto client = peer_client();
  Bench bench(client);
  bench.put({registered("lm_everything", url)});
  RelaySide relay;

  const json steps[] = {initialize_request(), json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}},
                        request(1, "tools/list", json::object()), echo_request(2, "hi"), echo_request(3, big_message)};
  std::optional<std::string> direct_session, relayed_session;
  int n = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.value("method", ""));
    auto d = direct(client, url, step, direct_session);
    auto r = relayed(relay, bench.env(), "r" + std::to_string(n++), step, relayed_session);
    // The session is taken once, from initialize, and reused for every later step.
    if (!direct_session) direct_session = d.session;
    if (!relayed_session) relayed_session = r.session;
    ASSERT_TRUE(relayed_session.has_value());
    EXPECT_EQ(r.status, d.status);
    EXPECT_EQ(r.content_type, d.content_type);
    // Only the presence of a session id is compared, since the two sides hold different sessions.
    EXPECT_EQ(r.session.has_value(), d.session.has_value());
    // Compared as parsed messages, so a JSON answer or an event stream on either side yields the
    // same list.
    EXPECT_EQ(r.messages, d.messages);
    // No body frame exceeds the bridge's piece size.
    for (auto piece : r.pieces) EXPECT_LE(piece, body_piece_bytes);
    // The notification has no id and reads as 0, so only the big echo takes this branch.
    if (step.value("id", 0) == 3) {
      ASSERT_EQ(r.messages.size(), 1u);
      // The full 780,000-character text survived the trip through the relay.
      EXPECT_NE(r.messages[0].dump().find(big_message), std::string::npos);
      EXPECT_GT(r.pieces.size(), 1u) << "the answer spans several body frames";
    }
  }
  // Ending the session through the relay.
  auto ended = relay_one(relay, bench.env(), http_request("end", "DELETE", "/mcp", std::nullopt, request_headers(relayed_session)));
  // Ending the session through the relay is answered 200.
  EXPECT_EQ(ended.status, 200);
}

// The legacy server, called directly through a session of this client's own.
struct DirectLegacy {
  // Empty until the session is opened in the test; call must not be used before that.
  std::optional<mcp::Session> session;
  json call(const std::string& method, const json& params) {
    auto answer = runtime::block_on(mcp::call_raw(*session, method, params));
    EXPECT_TRUE(answer.has_value()) << mcp::display(answer.error());
    // A failed call returns null, which the caller's is_object assertion then rejects.
    if (!answer) return nullptr;
    return json::parse(answer->text);
  }
};

TEST_F(EverythingPeer, LegacySseAnswersEqualADirectCall) {
  auto peer = start("sse");
  ASSERT_TRUE(peer);
  const std::string url = peer->url("/sse");
  auto client = peer_client();

  DirectLegacy direct_side;
  {
    // The direct side opens its own event stream and session, separate from the one the bridge
    // will open.
    auto opened = runtime::block_on(mcp::open_sse_transport(client, url, std::nullopt, http_syntax::HeaderPairs{}));
    ASSERT_TRUE(opened.has_value()) << mcp::display(opened.error());
    auto started = runtime::block_on(mcp::start_session(mcp::join_sse_transport(std::move(opened->first), std::move(opened->second))));
    ASSERT_TRUE(started.has_value()) << mcp::display(started.error());
    direct_side.session = std::move(*started);
  }

  Bench bench(client);
  ServerRecord record = registered("lm_everything", url);
  record.transport = local_mcp::ServerTransport::sse;
  bench.put({record});
  RelaySide relay;

  auto init = relayed(relay, bench.env(), "i", initialize_request(), std::nullopt);
  ASSERT_EQ(init.messages.size(), 1u);
  ASSERT_TRUE(init.session.has_value());
  // The bridge's initialize result should match the handshake result of the direct session, with
  // the version the client asked for.
  json expected_init = mcp::initialize_result(*direct_side.session);
  expected_init["protocolVersion"] = "2025-06-18";
  EXPECT_EQ(init.messages[0], (json{{"id", 0}, {"jsonrpc", "2.0"}, {"result", expected_init}}));

  auto note = relayed(relay, bench.env(), "n", json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}, init.session);
  // The notification is accepted with 202 and no answer.
  EXPECT_EQ(note.status, 202);

  struct Step {
    json request;
    std::string method;
    // The method and params repeat the request's own for the direct call, which builds its own
    // message.
    json params;
  };
  const Step steps[] = {
      {request(1, "tools/list", json::object()), "tools/list", json::object()},
      {echo_request(2, "hi"), "tools/call", {{"name", "echo"}, {"arguments", {{"message", "hi"}}}}},
      {echo_request(3, big_message), "tools/call", {{"name", "echo"}, {"arguments", {{"message", big_message}}}}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.method);
    auto r = relayed(relay, bench.env(), "s" + std::to_string(step.request["id"].get<int>()), step.request, init.session);
    EXPECT_EQ(r.status, 200);
    // Over the legacy transport the bridge answers with plain JSON, not an event stream.
    EXPECT_EQ(r.content_type, "application/json");
    ASSERT_EQ(r.messages.size(), 1u);
    auto d = direct_side.call(step.method, step.params);
    ASSERT_TRUE(d.is_object());
    // Only results are compared between the sides; the id is checked against the relayed request,
    // since the direct session numbers its own calls.
    EXPECT_EQ(r.messages[0]["result"], d["result"]);
    EXPECT_EQ(r.messages[0]["id"], step.request["id"]);
    for (auto piece : r.pieces) EXPECT_LE(piece, body_piece_bytes);
    if (step.request["id"] == 3) {
      EXPECT_GT(r.pieces.size(), 1u);
    }
  }
  // Both sessions are closed, so neither leaves an event stream open on the peer when it stops.
  runtime::block_on(mcp::close_session(*direct_side.session));
  runtime::block_on(stop_bridged_session(bench.bridge, "lm_everything"));
}

}  // namespace
}  // namespace corvanelle::bridge
