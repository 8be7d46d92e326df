// Relayed requests to a streamable HTTP server (the fake service on 127.0.0.1), end to end through
// relayed_request_task: what the server receives, what the relay gets back, the failures, the permits and
// cancellation.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "bridge/fixture.hpp"
#include "support/fake_service.hpp"

namespace corvanelle::bridge {
namespace {

using namespace testing;
using test::Exchange;
using test::FakeService;

// Answers every request after `released` is set (or at once when it is).
test::Handler held(std::shared_ptr<std::atomic<bool>> released, int status = 200, std::string body = "{}") {
  // Polls the flag every 5 ms and answers only once it is set, so tests can keep requests in
  // flight and count them.
  return [released, status, body](Exchange& ex) -> asio::awaitable<void> {
    while (!released->load()) co_await ex.sleep(5ms);
    test::Headers headers{{"content-type", "application/json"}};
    std::string text = body;
    co_await ex.respond(status, std::move(text), std::move(headers));
  };
}

TEST(Forward, TheServerGetsTheCheckedRequestAndTheRelayItsAnswer) {
  FakeService server;
  // The value of x-binary has bytes outside printable ASCII, so it must not reach the relay; both
  // set-cookie headers must, in order.
  server.route("POST", "/api/mcp", test::reply(200, R"({"jsonrpc":"2.0","id":1,"result":{}})",
                                               {{"content-type", "application/json"},
                                                {"mcp-session-id", "s-1"},
                                                {"set-cookie", "a=1"},
                                                {"set-cookie", "b=2"},
                                                {"x-binary", "caf\xc3\xa9"}}));
  Bench bench;
  // The request goes to the server's own path /api/mcp; the fragment is never sent.
  ServerRecord record = registered("lm_a", server.url("/api/mcp#fragment"));
  record.auth = local_mcp::StaticToken{"pasted-token"};
  // The record's headers win over the relayed ones: x-api-key becomes custom-key, while
  // Authorization is replaced in turn by the static token.
  record.headers = {{"x-api-key", "custom-key"}, {"Authorization", "Bearer custom-auth"}};
  bench.put({record});
  RelaySide relay;

  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  // The lowercase method, a relayed Content-Length of 999 and X-Forwarded-For test normalisation,
  // recomputing and dropping.
  auto answer = relay_one(relay, bench.env(),
                          http_request("r1", "post", "/mcp?x=1", body,
                                       {{"Accept", "application/json, text/event-stream"},
                                        {"X-Api-Key", "relayed-key"},
                                        {"Authorization", "Bearer relayed"},
                                        {"X-Forwarded-For", "10.0.0.1"},
                                        {"Content-Length", "999"},
                                        {"mcp-session-id", "s-1"}}));

  EXPECT_EQ(answer.order, "response body end");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"jsonrpc":"2.0","id":1,"result":{}})");
  const decltype(answer.headers) expected_headers = {
      {"content-type", "application/json"}, {"mcp-session-id", "s-1"}, {"set-cookie", "a=1"}, {"set-cookie", "b=2"}};
  // Content-Length and the header whose value is not printable are left out of the relayed answer.
  EXPECT_EQ(answer.headers, expected_headers) << "no content-length, no unprintable value";

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& seen = requests[0];
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/api/mcp?x=1") << "the server's own path, the relayed query, no fragment";
  EXPECT_EQ(seen.body, body);
  EXPECT_EQ(seen.header("x-api-key"), "custom-key");
  EXPECT_EQ(seen.header("authorization"), "Bearer pasted-token");
  EXPECT_EQ(seen.header("mcp-session-id"), "s-1");
  EXPECT_EQ(seen.header("accept"), "application/json, text/event-stream");
  EXPECT_EQ(seen.header("x-forwarded-for"), std::nullopt);
  EXPECT_EQ(seen.header("content-length"), std::to_string(body.size()));
  // Exactly one Authorization header goes out, although three sources supplied one.
  int authorizations = 0;
  for (const auto& [name, value] : seen.headers) authorizations += name == "authorization";
  EXPECT_EQ(authorizations, 1);
}

TEST(Forward, AnswersOfEveryShape) {
  // 600'000 bytes take three pieces of at most body_piece_bytes.
  const std::string big(600'000, 'b');
  struct Case {
    const char* name;
    test::Handler handler;
    std::string order;  // of the frames; "body+" for one or more pieces
    int status;
    std::string body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"empty answer", test::reply(200, ""), "response end", 200, "", ""},
      {"404 with a body is an answer like any other", test::reply(404, "no such"), "response body end", 404, "no such", ""},
      {"500", test::reply(500, "oops"), "response body end", 500, "oops", ""},
      {"a big answer in pieces", test::reply(200, big), "response body+ end", 200, big, ""},
      {"a chunked answer",
       test::drip(200, {{0ms, "first "}, {5ms, "second "}, {5ms, "third"}}), "response body+ end", 200, "first second third", ""},
      {"the body breaks off",
       [](Exchange& ex) -> asio::awaitable<void> {
         test::Headers none;
         // Sends a head that promises 1000 bytes, then 9 bytes, then resets the connection, so the
         // read fails after the answer has started.
         const bool started = co_await ex.head(200, std::move(none), 1000);
         if (!started) co_return;
         std::string part = "only this";
         co_await ex.chunk(std::move(part));
         co_await ex.sleep(20ms);
         ex.reset();
       },
       "response body+ error", 200, "only this", "upstream_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService server;
    server.route("*", "/mcp", c.handler);
    Bench bench;
    bench.put({registered("lm_a", server.url("/mcp"))});
    RelaySide relay;
    auto answer = relay_one(relay, bench.env(), http_request("r1", "GET", "/mcp"));
    std::string order = answer.order;
    // Runs of body frames collapse into one, so "body+" can match however many pieces arrived.
    for (std::string::size_type at; (at = order.find("body body")) != std::string::npos;) order.replace(at, 9, "body");
    if (c.order.find("body+") != std::string::npos) {
      EXPECT_EQ(order, std::string(c.order).replace(c.order.find("body+"), 5, "body"));
    } else {
      EXPECT_EQ(order, c.order);
    }
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
    EXPECT_EQ(answer.error_code, c.error);
    if (!c.error.empty()) {
      // A break after the head still ends with http_error rather than http_end, with the cause as
      // the prefix of the message.
      EXPECT_TRUE(answer.error_message.starts_with("body read failed: ")) << answer.error_message;
    }
    for (auto piece : answer.pieces) {
      EXPECT_GT(piece, 0u);
      // No piece is empty or larger than body_piece_bytes.
      EXPECT_LE(piece, body_piece_bytes);
    }
  }
}

// send_reply alone: how a body is cut into http_body frames of at most 262'144 raw bytes each.
TEST(Forward, RepliesAreCutIntoPieces) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> pieces;
  };
  // 300'000 = 262'144 + 37'856; 600'000 = 2 × 262'144 + 75'712; an empty body gives no body frame,
  // only response and end.
  const Case cases[] = {{0, {}}, {1, {1}}, {262'144, {262'144}}, {300'000, {262'144, 37'856}}, {600'000, {262'144, 262'144, 75'712}}};
  RelaySide relay;
  auto context = relay.context();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string id = "r" + std::to_string(c.size);
    std::string body(c.size, 'x');
    // Writes straight into the relay's queue with no server involved; frames are read back by
    // request id.
    runtime::block_on(send_reply(context.out, id, 200, {{"content-type", "text/plain"}}, body));
    auto answer = reassemble(relay.frames(id));
    EXPECT_EQ(answer.pieces, c.pieces);
    EXPECT_EQ(answer.body, body);
    EXPECT_EQ(answer.order.substr(0, 8), "response");
    EXPECT_TRUE(answer.ended);
  }
}

// Each case must end in a lone http_error, and the fake server must see no request at all.
TEST(Forward, FailuresBeforeAnythingIsSent) {
  // A port that refuses connections, so the failure comes at connect time as server_unreachable.
  test::RefusedPort refused;
  FakeService server;
  server.route("*", "/mcp", test::reply(200, "{}"));
  const std::string refused_url = "http://127.0.0.1:" + std::to_string(refused.port) + "/mcp";
  struct Case {
    const char* name;
    ServerRecord record;
    relay_protocol::s2c::HttpRequest request;
    std::string org;
    std::string code;
    std::string message;  // prefix
  };
  ServerRecord other_org = registered("lm_b", server.url("/mcp"));
  // The same connection id under org-2 does not count for a request of org-1.
  other_org.org_id = "org-2";
  const Case cases[] = {
      {"no server holds the connection", registered("lm_a", server.url("/mcp"), "conn-x"), http_request("r", "POST", "/mcp", "{}"),
       "org-1", "upstream_error", "no local server for this connection"},
      {"the server belongs to another organisation", other_org, http_request("r", "POST", "/mcp", "{}"), "org-1", "upstream_error",
       "no local server for this connection"},
      {"not the MCP path", registered("lm_a", server.url("/mcp")), http_request("r", "POST", "/admin", "{}"), "org-1",
       "upstream_error", "path `/admin` is not the MCP endpoint (expected /mcp)"},
      {"PUT", registered("lm_a", server.url("/mcp")), http_request("r", "PUT", "/mcp", "{}"), "org-1", "upstream_error",
       "method PUT is not allowed"},
      {"a header value with CR LF", registered("lm_a", server.url("/mcp")),
       http_request("r", "POST", "/mcp", "{}", {{"X-Trace", "1\r\nX-Injected: yes"}}), "org-1", "upstream_error",
       "the relayed header `X-Trace` has a value that is not valid in HTTP"},
      {"a query that is no query text", registered("lm_a", server.url("/mcp")), http_request("r", "POST", "/mcp?a=1 HTTP/1.1", "{}"),
       "org-1", "upstream_error", "the relayed query is not valid query text"},
      {"the connection is refused", registered("lm_a", refused_url), http_request("r", "POST", "/mcp", "{}"), "org-1",
       "server_unreachable", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bench bench;
    bench.put({c.record});
    RelaySide relay;
    auto answer = relay_one(relay, bench.env(), c.request, c.org);
    EXPECT_EQ(answer.order, "error");
    EXPECT_EQ(answer.error_code, c.code);
    EXPECT_TRUE(answer.error_message.starts_with(c.message)) << answer.error_message;
    EXPECT_FALSE(answer.error_message.empty());
    // The message names the bad header, but never repeats its injected value.
    EXPECT_EQ(answer.error_message.find("Injected"), std::string::npos);
  }
  // Checked after all cases: no failing request reached the server.
  EXPECT_TRUE(server.requests().empty());
}

// 16 request permits are shared by the socket; a server share, when given, is acquired first, so a
// request waiting on it holds no socket permit.
TEST(Forward, PermitsBoundTheRequestsAtWorkAndNoneIsLost) {
  struct Case {
    const char* name;
    std::size_t server_share;  // permits of the server's own share; 0: none given
    int requests;
    std::size_t working;      // while the server holds its answers; the last request waits
    std::size_t socket_free;  // socket permits free meanwhile
  };
  const Case cases[] = {
      {"at most sixteen at a time", 0, 17, 16, 0},
      {"over its server's share, a request waits without holding a socket permit", 1, 2, 1, 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService server;
    auto released = std::make_shared<std::atomic<bool>>(false);
    server.route("POST", "/mcp", held(released));
    Bench bench;
    bench.put({registered("lm_a", server.url("/mcp"))});
    RelaySide relay;
    if (c.server_share > 0) relay.server_permits = std::make_shared<runtime::AsyncSemaphore>(c.server_share);
    // Where the last request is expected to wait: the server's share when there is one, else the
    // socket permits.
    const auto& waited_on = c.server_share > 0 ? *relay.server_permits : *relay.permits;
    std::vector<runtime::JoinHandle> tasks;
    for (int i = 0; i < c.requests; ++i) tasks.push_back(relay.start(bench.env(), http_request("r" + std::to_string(i), "POST", "/mcp", "{}")));
    ASSERT_TRUE(server.wait_until([&](const FakeService& s) { return s.requests().size() == c.working; }));
    // Polls for up to 30 s (6000 × 5 ms) until one task waits on the permit.
    for (int i = 0; i < 6000 && waited_on.waiting() != 1; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(waited_on.waiting(), 1u);
    // 17 requests leave 0 socket permits free; with a share of 1, the one working request holds 1
    // of the 16 and 15 are free.
    EXPECT_EQ(relay.permits->available(), c.socket_free);
    EXPECT_EQ(server.requests().size(), c.working) << "the last waits for a permit";
    released->store(true);
    for (auto& t : tasks) runtime::block_on(t.wait());
    EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(c.requests));
    for (int i = 0; i < c.requests; ++i) EXPECT_EQ(reassemble(relay.frames("r" + std::to_string(i))).order, "response body end") << i;
    // Every socket permit is returned once all requests have ended.
    EXPECT_EQ(relay.permits->available(), 16u);
    if (relay.server_permits) EXPECT_EQ(relay.server_permits->available(), c.server_share);
  }
}

TEST(Forward, ServerPushStreamsDoNotHoldRequestPermits) {
  FakeService server;
  // GET: the server-push stream, open until the client goes; POST: answered at once.
  server.route("GET", "/mcp", [](Exchange& ex) -> asio::awaitable<void> {
    test::Headers headers{{"content-type", "text/event-stream"}};
    const bool started = co_await ex.head(200, std::move(headers));
    if (!started) co_return;
    std::string comment = ": open\n\n";
    co_await ex.chunk(std::move(comment));
    co_await ex.stall();
  });
  server.route("POST", "/mcp", test::reply(200, "{}"));
  Bench bench;
  bench.put({registered("lm_a", server.url("/mcp"))});
  RelaySide relay;
  std::vector<runtime::JoinHandle> streams;
  // 17 GET streams against 16 stream permits: 16 reach the server, and the 17th waits.
  for (int i = 0; i < 17; ++i) streams.push_back(relay.start(bench.env(), http_request("g" + std::to_string(i), "get", "/mcp")));
  ASSERT_TRUE(server.wait_until([](const FakeService& s) { return s.requests().size() == 16; }));
  auto post = relay_one(relay, bench.env(), http_request("p", "POST", "/mcp", "{}"));
  // The POST takes a request permit, not a stream permit, so it is answered while all stream
  // permits are held.
  EXPECT_EQ(post.order, "response body end") << "16 open streams leave the request permits free";
  EXPECT_EQ(relay.stream_permits->available(), 0u);
  EXPECT_EQ(relay.stream_permits->waiting(), 1u) << "the 17th stream waits";
  EXPECT_EQ(relay.permits->available(), 16u);
  // All streams are aborted before any is joined, so the waiting 17th is aborted as well.
  for (auto& s : streams) s.abort();
  for (auto& s : streams) runtime::block_on(s.wait());
  // The 17th may still have got a permit of an aborted stream before its own abort; the closes reach the
  // server after the tasks ended, that one's last.
  EXPECT_TRUE(server.wait_until(
      [](const FakeService& s) { return s.closed_connections() >= 16 && s.closed_connections() == s.requests().size() - 1; }, 30s))
      << server.closed_connections();
  EXPECT_EQ(server.closed_connections(), server.requests().size() - 1) << "every stream opened is closed";
  // Aborted streams give back every stream permit.
  EXPECT_EQ(relay.stream_permits->available(), 16u);
}

TEST(Forward, AbortEndsTheForwardedRequestAndSendsNothingMore) {
  struct Case {
    const char* name;
    bool answer_started;  // aborted while the body streams, else while waiting for the answer
  };
  // Each case is copied, so the handler lambda captures its own copy of the flag.
  for (const auto c : {Case{"waiting for the answer", false}, Case{"while the body streams", true}}) {
    SCOPED_TRACE(c.name);
    FakeService server;
    server.route("POST", "/mcp", [c](Exchange& ex) -> asio::awaitable<void> {
      if (c.answer_started) {
        test::Headers headers{{"content-type", "text/event-stream"}};
        const bool started = co_await ex.head(200, std::move(headers));
        if (!started) co_return;
        std::string event = "data: 1\n\n";
        co_await ex.chunk(std::move(event));
      }
      // Holds the exchange open without answering further until the client closes the connection.
      co_await ex.stall();
    });
    Bench bench;
    bench.put({registered("lm_a", server.url("/mcp"))});
    RelaySide relay;
    auto task = relay.start(bench.env(), http_request("r1", "POST", "/mcp", "{}"));
    ASSERT_TRUE(server.wait_until([](const FakeService& s) { return s.requests().size() == 1; }));
    if (c.answer_started) {
      // Waits until the first piece has been relayed, so the abort falls while the body is
      // streaming.
      for (int i = 0; i < 6000 && reassemble(relay.frames("r1")).pieces.empty(); ++i) std::this_thread::sleep_for(5ms);
      ASSERT_EQ(reassemble(relay.frames("r1")).order, "response body");
    }
    // The frame count before the abort; it must not grow afterwards.
    const auto before = relay.frames("r1").size();
    task.abort();
    runtime::block_on(task.wait());
    EXPECT_TRUE(server.wait_until([](const FakeService& s) { return s.closed_connections() == 1; }))
        << "the connection to the server is closed";
    EXPECT_EQ(relay.frames("r1").size(), before) << "nothing is sent after the abort";
    // The aborted task gives back its request permit.
    EXPECT_EQ(relay.permits->available(), 16u) << "the permit is given back";
  }
}

TEST(Forward, ClosedPermitsDropTheRequestWithoutAFrame) {
  FakeService server;
  server.route("*", "/mcp", test::reply(200, "{}"));
  Bench bench;
  bench.put({registered("lm_a", server.url("/mcp"))});
  RelaySide relay;
  // Closed permits stand for a socket that is gone: the request is dropped without even an
  // http_error, and the server is never contacted.
  relay.permits->close();
  auto answer = relay_one(relay, bench.env(), http_request("r1", "POST", "/mcp", "{}"));
  EXPECT_EQ(answer.order, "");
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace corvanelle::bridge
