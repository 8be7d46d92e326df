// Relayed requests to a legacy HTTP+SSE server (a scripted one on the fake service, 127.0.0.1), answered by
// the bridge's own session: its session ids, the forwarded methods, and the ends of a session (DELETE, a new
// initialize, a lost connection, a time-out), each leaving no event stream open.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <regex>

#include "bridge/fixture.hpp"
#include "bridge/sessions.hpp"
#include "mcp/fake_mcp.hpp"

namespace corvanelle::bridge {
namespace {

using namespace testing;
using nlohmann::json;
using test::Exchange;

// A legacy server: each GET /sse is a session with its own endpoint (/messages?sessionId=N), on which the
// answers to the messages POSTed there come back. The event streams open right now are counted; `drop`
// breaks them off.
struct Sessions {
  // Guards both fields below; the stream coroutine, the POST handler and the answer call all run
  // while holding it.
  std::mutex mutex;
  // Raised before use, so the first stream opened gets the id "1", the next "2", and so on.
  int next = 0;
  std::map<std::string, std::vector<std::string>> queued;  // session → events to send
  // Maps a request to its result. A null result queues no reply, and an object with a "__raw"
  // member is sent as that whole message instead of being wrapped.
  mcp::testing::Answer answer = mcp::testing::default_answer;
};

struct LegacyServer {
  test::FakeService service;
  // The state is behind shared pointers so each route handler captures its own owning copy rather
  // than a pointer into this object.
  std::shared_ptr<Sessions> sessions = std::make_shared<Sessions>();
  // Raised when a GET /sse handler starts and lowered by its Count guard on every way out, so it
  // counts handlers still running.
  std::shared_ptr<std::atomic<int>> open_streams = std::make_shared<std::atomic<int>>(0);
  // Once set, every running stream breaks off at its next turn of the loop. Nothing clears it
  // again.
  std::shared_ptr<std::atomic<bool>> drop = std::make_shared<std::atomic<bool>>(false);

  LegacyServer() {
    service.route("GET", "/sse", [sessions = sessions, open = open_streams, drop = drop](Exchange& ex) -> asio::awaitable<void> {
      // Incremented before any co_await, so a stream that fails at once still shows up until its
      // guard runs.
      ++*open;
      struct Count {
        std::atomic<int>& open;
        // The destructor runs on each co_return below, including failed writes and the reset, so
        // the count cannot be left raised.
        ~Count() { --open; }
      } count{*open};
      std::string id;
      {
        std::lock_guard lock(sessions->mutex);
        // The id is taken under the lock, so streams opened at the same time never share one.
        id = std::to_string(++sessions->next);
        // Creates the empty queue for this session before its endpoint is announced, so answers
        // POSTed right after find it.
        sessions->queued[id];
      }
      test::Headers headers{{"content-type", "text/event-stream"}};
      // A failed head ends the handler with no endpoint sent.
      if (!co_await ex.head(200, std::move(headers))) co_return;
      // The endpoint event tells the client where to POST; its data is the relative path carrying
      // this stream's id.
      std::string endpoint = "event: endpoint\ndata: /messages?sessionId=" + id + "\n\n";
      if (!co_await ex.chunk(std::move(endpoint))) co_return;
      for (;;) {
        // Checked once per turn, so a drop takes effect within about one 2 ms sleep.
        if (drop->load()) {
          // Resets the connection instead of ending the stream in order, which the bridge sees as
          // a lost connection.
          ex.reset();
          co_return;
        }
        std::vector<std::string> out;
        {
          std::lock_guard lock(sessions->mutex);
          // Swapping takes every queued event in one step under the lock and leaves the queue
          // empty for the POST handler.
          out.swap(sessions->queued[id]);
        }
        // The line is an event-stream comment with no event in it.
        if (out.empty()) out.push_back(":\n");  // notices a client that went away
        for (auto& e : out) {
          const bool written = co_await ex.chunk(std::move(e));
          // A failed write ends the handler, which lowers the open-stream count.
          if (!written) co_return;
        }
        // The polling period bounds how late a queued answer or a drop is noticed.
        co_await ex.sleep(2ms);
      }
    });
    service.route("POST", "/messages", [sessions = sessions](Exchange& ex) -> asio::awaitable<void> {
      // The id is everything after the first '=': "/messages?sessionId=3" gives "3". With no '='
      // at all, npos + 1 wraps to 0 and the whole target is used.
      const std::string id = ex.request.target.substr(ex.request.target.find('=') + 1);
      // Parsing does not throw. A malformed body gives a discarded value, which is not an object,
      // so nothing is queued but 202 is still sent.
      auto message = json::parse(ex.request.body, nullptr, false);
      {
        std::lock_guard lock(sessions->mutex);
        // Only messages with both a method and an id are answered; notifications are accepted with
        // nothing queued.
        if (message.is_object() && message.contains("method") && message.contains("id")) {
          auto result = sessions->answer(message);
          if (!result.is_null()) {
            // "__raw" lets a scripted answer send an error reply verbatim. Otherwise the result is
            // wrapped with the request's own id.
            json reply = result.contains("__raw") ? result["__raw"] : json{{"jsonrpc", "2.0"}, {"id", message["id"]}, {"result", result}};
            sessions->queued[id].push_back("event: message\ndata: " + reply.dump() + "\n\n");
          }
        }
      }
      std::string accepted = "Accepted";
      // The POST is always answered 202. The real answer travels on the session's event stream.
      co_await ex.respond(202, std::move(accepted));
    });
  }

  // POSTs of JSON-RPC requests (not notifications) that reached the server.
  std::vector<std::string> forwarded() {
    std::vector<std::string> methods;
    for (const auto& r : service.requests()) {
      // GETs of /sse are skipped; only POSTed messages count.
      if (r.method != "POST") continue;
      auto m = json::parse(r.body, nullptr, false);
      // A body with an id member counts even when that id is null. A missing method is recorded as
      // "".
      if (m.is_object() && m.contains("id")) methods.push_back(m.value("method", ""));
    }
    return methods;
  }
  bool streams_become(int n) {
    // Polls every 5 ms for at most 6000 rounds, about 30 s, and then reports whether the count
    // reached n.
    for (int i = 0; i < 6000 && open_streams->load() != n; ++i) std::this_thread::sleep_for(5ms);
    return open_streams->load() == n;
  }
};

// One relayed request after the other, as the service sends them.
struct Client {
  // Holds only a reference, so the Bench must outlive the client.
  explicit Client(Bench& b) : bench(b) {}
  Bench& bench;
  RelaySide relay;
  // Gives each relayed request a distinct id: "q0", "q1", and so on.
  int next = 0;

  Answer request(std::string method, std::optional<std::string> body, std::optional<std::string> session = std::nullopt) {
    http_syntax::HeaderPairs headers{{"Accept", "application/json, text/event-stream"}};
    if (session) headers.emplace_back("Mcp-Session-Id", *session);
    // Every request goes to /mcp through the relay and waits for its whole answer.
    return relay_one(relay, bench.env(), http_request("q" + std::to_string(next++), std::move(method), "/mcp", std::move(body), headers));
  }
  Answer post(const json& body, std::optional<std::string> session = std::nullopt) { return request("POST", body.dump(), session); }
};

json call(json id, std::string method, json params = nullptr) {
  json m = {{"jsonrpc", "2.0"}, {"id", std::move(id)}, {"method", std::move(method)}};
  // Params are left out when null, so call(5, "tools/call") below has no params at all.
  if (!params.is_null()) m["params"] = std::move(params);
  return m;
}
json initialize_call() {
  return call(0, "initialize", {{"protocolVersion", "2025-06-18"}, {"capabilities", json::object()},
                                {"clientInfo", {{"name", "service"}, {"version", "1"}}}});
}
// Compared as parsed JSON, so the member order written here does not matter.
const json not_found = json::parse(R"({"error":{"code":-32001,"message":"Session not found; re-initialize"},"id":null,"jsonrpc":"2.0"})");

ServerRecord legacy_record(const LegacyServer& server) {
  ServerRecord r = registered("lm_l", server.service.url("/sse"));
  // The record is registered under "lm_l" and switched to the legacy transport, so the bridge
  // opens GET /sse itself.
  r.transport = local_mcp::ServerTransport::sse;
  return r;
}

TEST(LegacyBridge, AnswersAsAStreamableEndpointWithSessionsOfItsOwn) {
  LegacyServer server;
  // Scripts the server: a tools/call named "fail" gets a raw JSON-RPC error, other tools/calls get
  // one text item, ping gets an empty object, and the rest get the default answers.
  server.sessions->answer = [](const json& request) -> json {
    const auto method = request.value("method", "");
    if (method == "tools/call" && request["params"].value("name", "") == "fail") {
      json error = {{"code", -32000}, {"message", "it failed"}, {"data", {{"why", 1}}}};
      json raw = {{"jsonrpc", "2.0"}, {"id", request["id"]}, {"error", error}};
      return json{{"__raw", raw}};
    }
    if (method == "tools/call") return {{"content", {{{"type", "text"}, {"text", "called"}}}}};
    if (method == "ping") return json::object();
    return mcp::testing::default_answer(request);
  };
  Bench bench;
  bench.put({legacy_record(server)});
  Client client{bench};

  // Before any initialize there is no session.
  auto early = client.post(call(1, "tools/list"));
  // Refused by the bridge itself, without contacting the server: no stream is opened.
  EXPECT_EQ(early.status, 404);
  EXPECT_EQ(early.json(), not_found);
  EXPECT_EQ(server.open_streams->load(), 0);

  auto init = client.post(initialize_call());
  // The relay frames came as head, body and end with no error frame; otherwise the error message
  // is printed.
  ASSERT_EQ(init.order, "response body end") << init.error_message;
  EXPECT_EQ(init.status, 200);
  const auto session = init.header("mcp-session-id");
  ASSERT_TRUE(session);
  // The bridge's session id is 32 lowercase hexadecimal digits, not the server's numeric session
  // id.
  EXPECT_TRUE(std::regex_match(*session, std::regex("[0-9a-f]{32}"))) << *session;
  EXPECT_EQ(init.header("content-type"), "application/json");
  auto expected_init = mcp::testing::initialize_result();
  // The expected result is the default one, carrying the protocol version the client asked for.
  expected_init["protocolVersion"] = "2025-06-18";
  EXPECT_EQ(init.json(), (json{{"id", 0}, {"jsonrpc", "2.0"}, {"result", expected_init}}));
  // Checks the text, not only the JSON: with members in name order, "id" comes before "jsonrpc",
  // which comes before "result".
  EXPECT_TRUE(init.body.starts_with(R"({"id":0,"jsonrpc":"2.0","result":{"capabilities":)")) << "members sorted by name";
  // Initialize opened exactly one event stream on the server.
  EXPECT_EQ(server.open_streams->load(), 1);

  struct Step {
    const char* name;
    json body;
    int status;
    // Also expects an empty body and an order of "response end", with no body frame.
    json answer;  // null: no body
    std::vector<std::string> forwarded;  // what reached the server
  };
  // The steps run in order on the same session, each one relying on the session still being open.
  const std::vector<Step> steps = {
      {"a notification is not sent on", json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}, 202, nullptr, {}},
      {"a forwarded request", call(1, "tools/list"), 200,
       {{"id", 1}, {"jsonrpc", "2.0"}, {"result", {{"tools", {mcp::testing::tool("echo")}}}}}, {"tools/list"}},
      {"a string id", call("s-1", "tools/call", {{"name", "echo"}}), 200,
       {{"id", "s-1"}, {"jsonrpc", "2.0"}, {"result", {{"content", {{{"type", "text"}, {"text", "called"}}}}}}}, {"tools/call"}},
      {"a batch: answers in order, none for notifications and null ids",
       json::array({call("a", "ping"), json{{"jsonrpc", "2.0"}, {"method", "notifications/x"}}, call(nullptr, "ping"), call(7, "ping")}),
       200, json::array({{{"id", "a"}, {"jsonrpc", "2.0"}, {"result", json::object()}}, {{"id", 7}, {"jsonrpc", "2.0"}, {"result", json::object()}}}),
       {"ping", "ping"}},
      {"a batch of one", json::array({call(2, "ping")}), 200, json::array({{{"id", 2}, {"jsonrpc", "2.0"}, {"result", json::object()}}}),
       {"ping"}},
      {"an empty batch", json::array(), 202, nullptr, {}},
      {"the server's error", call(3, "tools/call", {{"name", "fail"}}), 200,
       {{"error", {{"code", -32000}, {"data", {{"why", 1}}}, {"message", "it failed"}}}, {"id", 3}, {"jsonrpc", "2.0"}}, {"tools/call"}},
      {"a method not forwarded", call(4, "resources/subscribe", {{"uri", "x"}}), 200,
       {{"error", {{"code", -32601}, {"message", "method not supported by the local bridge: resources/subscribe"}}}, {"id", 4}, {"jsonrpc", "2.0"}},
       {}},
      {"params that do not fit", call(5, "tools/call"), 200,
       {{"error", {{"code", -32602}, {"message", "invalid params for tools/call: missing field `name`"}}}, {"id", 5}, {"jsonrpc", "2.0"}}, {}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // Taken before each step so that only what this step forwarded is compared.
    const auto before = server.forwarded().size();
    auto answer = client.post(step.body, session);
    EXPECT_EQ(answer.status, step.status);
    // Every answer, including 202s, repeats the session id.
    EXPECT_EQ(answer.header("mcp-session-id"), session);
    if (step.answer.is_null()) {
      EXPECT_EQ(answer.body, "");
      EXPECT_EQ(answer.order, "response end");
    } else {
      EXPECT_EQ(answer.json(), step.answer);
    }
    const auto forwarded = server.forwarded();
    // The forwarded list only grows, so slicing from the earlier size isolates this step's
    // methods.
    EXPECT_EQ(std::vector<std::string>(forwarded.begin() + static_cast<long>(before), forwarded.end()), step.forwarded);
  }

  // Wrong or missing session ids, GET, bad bodies.
  EXPECT_EQ(client.post(call(8, "ping"), std::string(32, '0')).json(), not_found);
  // With no session header at all, the answer is also 404.
  EXPECT_EQ(client.post(call(8, "ping")).status, 404);
  auto get = client.request("GET", std::nullopt, session);
  // GET is refused with 405 because the bridge offers no server-push stream.
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.json()["error"], (json{{"code", -32601}, {"message", "the local bridge has no server-push stream"}}));
  // An empty body is an invalid request (-32600), while unparsable JSON is a parse error (-32700).
  EXPECT_EQ(client.request("POST", "", session).json()["error"]["code"], -32600);
  EXPECT_EQ(client.request("POST", "{oops", session).json()["error"]["code"], -32700);

  // A new initialize opens a new event stream and replaces the session; the old id is gone.
  auto again = client.post(json::array({initialize_call(), call(9, "ping")}));
  // A batch that holds an initialize needs no session header and still gets both of its answers.
  EXPECT_EQ(again.status, 200);
  const auto second = again.header("mcp-session-id");
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *session);
  EXPECT_EQ(again.json().size(), 2u);
  // Once replaced, the first session's id is unknown.
  EXPECT_EQ(client.post(call(10, "ping"), session).status, 404);
  // Waits up to about 30 s for the first session's stream to close.
  EXPECT_TRUE(server.streams_become(1)) << "the first session's event stream is closed";

  // DELETE ends the session whatever id it names.
  auto deleted = client.request("DELETE", std::nullopt, std::string("any"));
  // DELETE ends the current session even though it names "any", and echoes the real id back.
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.header("mcp-session-id"), second);
  EXPECT_EQ(deleted.order, "response end");
  // Deleting closes the last event stream on the server.
  EXPECT_TRUE(server.streams_become(0));
  EXPECT_EQ(client.post(call(11, "ping"), second).status, 404);
  auto nothing = client.request("DELETE", std::nullopt);
  // With no session open, DELETE still answers 200, with no session header.
  EXPECT_EQ(nothing.status, 200);
  EXPECT_EQ(nothing.header("mcp-session-id"), std::nullopt);
}

TEST(LegacyBridge, ALostConnectionOrATimeOutClosesTheSession) {
  struct Case {
    const char* name;
    bool drop_stream;  // else the server never answers
    std::string message;
  };
  // The first case's message is the lost-connection one; the second names the method and the 1 s
  // limit.
  const Case cases[] = {
      {"the event stream breaks off", true, "connection to the local server was lost; re-initialize"},
      {"no answer within the time limit", false, "the local server did not answer tools/call within 1s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh server and Bench, so the first case's drop flag and session do not
    // leak into the second.
    LegacyServer server;
    server.sessions->answer = [](const json& request) -> json {
      // Returning null queues no reply, so this request waits until the stream is lost or the time
      // runs out.
      if (request.value("method", "") == "tools/call") return nullptr;  // never answered
      return mcp::testing::default_answer(request);
    };
    Bench bench;
    bench.put({legacy_record(server)});
    {
      // The slot's time limit, 120 s by default, is 1 s where running out of it is the case.
      auto guard = runtime::block_on(bench.bridge.sessions_lock.write());
      // The slot is replaced under the write lock. The drop case keeps the default limit, so only
      // the drop can end its request.
      bench.bridge.sessions["lm_l"] = new_bridge_slot(c.drop_stream ? default_bridge_request_timeout : 1000ms);
    }
    Client client{bench};
    const auto session = client.post(initialize_call()).header("mcp-session-id");
    ASSERT_TRUE(session);

    // Started without waiting, so the stream can be dropped while the request is pending.
    auto pending = client.relay.start(bench.env(), http_request("slow", "POST", "/mcp", call(1, "tools/call", {{"name", "echo"}}).dump(),
                                                                {{"mcp-session-id", *session}}));
    if (c.drop_stream) {
      // Waits until two requests, initialize and this tools/call, reached the server, polling
      // every 2 ms for at most 30 s, so the drop comes after the call was sent.
      for (int i = 0; i < 15000 && server.forwarded().size() < 2; ++i) std::this_thread::sleep_for(2ms);
      server.drop->store(true);
    }
    runtime::block_on(pending.wait());
    auto answer = reassemble(client.relay.frames("slow"));
    // Either failure still reaches the client as HTTP 200 carrying a JSON-RPC error -32603 for id
    // 1.
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.json(), (json{{"error", {{"code", -32603}, {"message", c.message}}}, {"id", 1}, {"jsonrpc", "2.0"}}));
    EXPECT_TRUE(server.streams_become(0)) << "no event stream left open";
    // After either failure the session is gone, and its id gets the not-found answer.
    EXPECT_EQ(client.post(call(2, "ping"), session).json(), not_found);
  }
}

TEST(LegacyBridge, ConcurrentRequestsShareTheSession) {
  LegacyServer server;
  Bench bench;
  bench.put({legacy_record(server)});
  Client client{bench};
  const auto session = client.post(initialize_call()).header("mcp-session-id");
  ASSERT_TRUE(session);
  std::vector<runtime::JoinHandle> tasks;
  // Eight requests in flight at once on one session, with ids 0 to 7.
  for (int i = 0; i < 8; ++i) {
    tasks.push_back(client.relay.start(bench.env(), http_request("c" + std::to_string(i), "POST", "/mcp",
                                                                 call(i, "tools/list").dump(), {{"mcp-session-id", *session}})));
  }
  for (auto& t : tasks) runtime::block_on(t.wait());
  // Each relayed answer carries its own request's id, so answers were not swapped between waiters.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(reassemble(client.relay.frames("c" + std::to_string(i))).json()["id"], i);
  // All eight requests shared the one event stream opened by initialize.
  EXPECT_EQ(server.open_streams->load(), 1);

  // Removing the server (or signing in again) ends its session.
  runtime::block_on(stop_bridged_session(bench.bridge, "lm_l"));
  EXPECT_TRUE(server.streams_become(0));
  // Stopping also removes the server's slot from the bridge's sessions.
  EXPECT_TRUE(bench.bridge.sessions.empty());
}

TEST(LegacyBridge, OpeningFailures) {
  test::RefusedPort refused;
  struct Case {
    const char* name;
    // Also, when set, the port used is the fake service's own.
    test::Handler get;  // of GET /sse; none: the port refuses
    std::string code;
    std::string message;
    // Whether the record's status should become needs_auth.
    bool marked;
  };
  const std::vector<Case> cases = {
      {"the event stream asks for a sign-in", test::reply(401, "", {{"www-authenticate", "Bearer"}}), "auth_expired",
       "the server rejected its credential (401)", true},
      {"not an event stream", test::reply(404, "no"), "upstream_error", "GET answered http 404 Not Found", false},
      {"nothing listens", nullptr, "server_unreachable", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeService service;
    // Without a handler, the URL points at the refused port, so the connect itself fails.
    ServerRecord record = registered("lm_l", c.get ? service.url("/sse") : "http://127.0.0.1:" + std::to_string(refused.port) + "/sse");
    record.transport = local_mcp::ServerTransport::sse;
    if (c.get) service.route("GET", "/sse", c.get);
    Bench bench;
    bench.put({record});
    Client client{bench};
    auto answer = client.post(initialize_call());
    // Opening failures end the relayed request with an error frame instead of an HTTP answer.
    EXPECT_EQ(answer.order, "error");
    EXPECT_EQ(answer.error_code, c.code);
    // An empty expected message only requires that some message is given, as checked next.
    if (!c.message.empty()) {
      EXPECT_EQ(answer.error_message, c.message);
    }
    EXPECT_FALSE(answer.error_message.empty());
    // Only the 401 marks the record as needing a sign-in; the other failures leave it online.
    EXPECT_EQ(bench.record("lm_l").status, c.marked ? ServerStatus::needs_auth : ServerStatus::online);
  }
}

}  // namespace
}  // namespace corvanelle::bridge
