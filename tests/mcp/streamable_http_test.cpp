// The session over streamable HTTP against the fake service: what goes on the wire, event-stream answers, and
// every way a server can answer wrongly.
#include "mcp/streamable_http.hpp"

#include <gtest/gtest.h>

#include "mcp/fake_mcp.hpp"
#include "mcp/session.hpp"
#include "runtime/runtime.hpp"

namespace corvanelle::mcp {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Builds a transport for the fake's /mcp path with a client that does not follow redirects. An
// invalid config only records a test failure here.
Transport transport_for(const FakeService& fake, std::optional<std::string> token = std::nullopt, http_syntax::HeaderPairs headers = {}) {
  StreamableHttpConfig config;
  config.client = no_redirect_client();
  config.url = fake.url("/mcp");
  config.token = std::move(token);
  config.headers = std::move(headers);
  auto t = streamable_http_transport(std::move(config));
  EXPECT_TRUE(t.has_value());
  return std::move(*t);
}

TEST(StreamableHttp, SendsTheProtocolHeadersAndClosesTheSession) {
  FakeService fake;
  fake.route("*", "/mcp", streamable());
  // Two pairs share one name, and an Accept header is supplied that the transport's own Accept
  // must override on POSTs.
  http_syntax::HeaderPairs headers{{"X-Team", "a"}, {"x-team", "b"}, {"Accept", "text/plain"}, {"X-Other", "o"}};
  auto r = runtime::block_on(start_list_close(transport_for(fake, "tok-1", headers)));
  ASSERT_EQ(r.start_error, "");
  EXPECT_EQ(r.tools, std::vector<std::string>{"echo"});

  auto log = fake.requests();
  // The order is initialize, initialized, tools/list, then the DELETE that ends the session.
  ASSERT_EQ(log.size(), 4u);  // initialize, initialized, tools/list, DELETE
  for (std::size_t i = 0; i < log.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& req = log[i];
    EXPECT_EQ(req.header("authorization"), "Bearer tok-1");
    // Unlike the legacy transport, which sends both pairs, streamable HTTP keeps only the later of
    // two same-named pairs.
    EXPECT_EQ(req.header("x-team"), "b");  // the later of two pairs of one name
    EXPECT_EQ(req.header("x-other"), "o");
    if (req.method == "POST") {
      // The caller's "text/plain" Accept is replaced on every POST.
      EXPECT_EQ(req.header("accept"), "application/json, text/event-stream");
      EXPECT_EQ(req.header("content-type"), "application/json");
    }
    // The session id and the agreed version follow the initialize answer.
    EXPECT_EQ(req.header("mcp-session-id").has_value(), i > 0);
    EXPECT_EQ(req.header("mcp-protocol-version").has_value(), i > 0);
    if (i > 0) EXPECT_EQ(req.header("mcp-protocol-version"), "2025-11-25");
  }
  auto init = nlohmann::json::parse(log[0].body);
  EXPECT_EQ(init["method"], "initialize");
  // The client offers 2025-11-25, and later requests show the fake agreed to it.
  EXPECT_EQ(init["params"]["protocolVersion"], "2025-11-25");
  EXPECT_EQ(init["params"]["capabilities"], nlohmann::json::object());
  EXPECT_EQ(init["params"]["clientInfo"]["name"], "corvanelle-desktop");
  EXPECT_EQ(nlohmann::json::parse(log[1].body)["method"], "notifications/initialized");
  EXPECT_EQ(log[3].method, "DELETE");
}

// An event-stream answer that opens with an id-only event and carries a notification, a server request and a
// ping before the response: the requests are answered, the notification dropped, the response taken.
TEST(StreamableHttp, EventStreamAnswerWithServerMessagesFirst) {
  FakeService fake;
  Events events{{"id: prime-1\ndata:\n\n",
                 ": comment\n\n",
                 "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\",\"params\":{\"level\":\"info\"}}\n\n",
                 "data: {\"jsonrpc\":\"2.0\",\"id\":\"s1\",\"method\":\"sampling/createMessage\",\"params\":{}}\n\n",
                 "data: {\"jsonrpc\":\"2.0\",\"id\":\"s2\",\"method\":\"ping\"}\n\n"}};
  // Every answered POST gets these events first, ahead of the response itself.
  fake.route("*", "/mcp", streamable(default_answer, true, events));
  auto r = runtime::block_on(start_list_close(transport_for(fake)));
  ASSERT_EQ(r.start_error, "");
  EXPECT_EQ(r.tools, std::vector<std::string>{"echo"});
  std::vector<nlohmann::json> answers;
  for (const auto& req : fake.requests()) {
    // With exceptions off, an unparsable body such as the DELETE's gives a value that is not an
    // object, so it is skipped.
    auto m = nlohmann::json::parse(req.body, nullptr, false);
    // A message with an id and no method is a response, here the client's answers to the server's
    // requests.
    if (m.is_object() && m.contains("id") && !m.contains("method")) answers.push_back(m);
  }
  // Each of the three answered POSTs carried the two server requests before its response.
  ASSERT_EQ(answers.size(), 4u);
  // The unknown sampling/createMessage request is refused with -32601, while the ping gets an
  // empty result.
  EXPECT_EQ(answers[0], nlohmann::json::parse(R"({"jsonrpc":"2.0","id":"s1","error":{"code":-32601,"message":"Method not found"}})"));
  EXPECT_EQ(answers[1], nlohmann::json::parse(R"({"jsonrpc":"2.0","id":"s2","result":{}})"));
}

TEST(StreamableHttp, WrongAnswersFailWithAClearMessage) {
  struct Case {
    const char* name;
    Handler handler;
    const char* error;  // the start failure's text, or a part of it
  };
  auto html = [](int status) {
    return test::reply(status, "<html><body><h1>oops</h1></body></html>", Headers{{"content-type", "text/html"}});
  };
  auto json_reply = [](std::string body) { return test::reply(200, std::move(body), Headers{{"content-type", "application/json"}}); };
  // A single event of just over 16 MiB of data, which the reader must refuse.
  const std::string big_event = "data: " + std::string(16 * 1024 * 1024 + 10, 'x');
  // Each error is matched as a substring. Notable cases: the 400's JSON-RPC message is appended to
  // the status, a repeated JSON member is rejected, and an array result fails initialize.
  Case cases[] = {
      {"html error page", html(500), "server answered http 500 Internal Server Error"},
      {"html with 200", html(200), "unexpected content type `text/html` (expected application/json or text/event-stream)"},
      {"redirect", test::redirect_to(302, "http://127.0.0.1:1/elsewhere"),
       "server answered http 302 Found (redirects are not followed)"},
      {"json-rpc error with 400",
       test::reply(400, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"Bad Request: no session"}})",
                   Headers{{"content-type", "application/json"}}),
       "server answered http 400 Bad Request: Bad Request: no session"},
      {"not json", json_reply("{not json"), "unreadable JSON-RPC answer: key must be a string at line 1 column 2"},
      {"duplicate member", json_reply(R"({"jsonrpc":"2.0","id":0,"id":0,"result":{}})"), "duplicate field `id`"},
      {"error answer", json_reply(R"({"jsonrpc":"2.0","id":0,"error":{"code":-32602,"message":"bad version"}})"),
       "server error -32602: bad version"},
      {"unsupported version", json_reply(R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":"1999-01-01","capabilities":{}}})"),
       "the server speaks an unsupported protocol version `1999-01-01`"},
      {"result not an object", json_reply(R"({"jsonrpc":"2.0","id":0,"result":[]})"), "invalid initialize result"},
      {"event stream ends first",
       test::reply(200, "id: 1\ndata:\n\n", Headers{{"content-type", "text/event-stream"}}),
       "the event stream ended before the answer"},
      {"unreadable event",
       test::reply(200, "data: {\"jsonrpc\":\n\n", Headers{{"content-type", "text/event-stream"}}),
       "unreadable JSON-RPC message in the event stream"},
      {"oversized event", test::reply(200, big_event, Headers{{"content-type", "text/event-stream"}}),
       "sse buffer overflow: "},
      {"dropped mid-answer",
       [](Exchange& ex) -> asio::awaitable<void> {
         Headers headers{{"content-type", "application/json"}};
         // Sends a success head, then only the start of a JSON body before resetting the
         // connection.
         if (!co_await ex.head(200, std::move(headers), 500)) co_return;
         std::string part = R"({"jsonrpc":"2.0",)";
         co_await ex.write_raw(std::move(part));
         ex.reset();
       },
       "error reading response body from url"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService fake;
    fake.route("*", "/mcp", c.handler);
    auto r = runtime::block_on(start_list_close(transport_for(fake)));
    // Only the start failure is checked; listing and close never run once start fails.
    EXPECT_NE(r.start_error.find(c.error), std::string::npos) << r.start_error;
  }
}

// Header names and values are checked when the transport is built, before any connection. The
// error names the header but never echoes its value.
TEST(StreamableHttp, HeadersAreCheckedAndTheirValuesNeverShown) {
  StreamableHttpConfig config;
  config.client = no_redirect_client();
  config.url = "http://127.0.0.1:1/mcp";
  config.headers = {{"Bad Name", "v"}};
  auto bad_name = streamable_http_transport(config);
  ASSERT_FALSE(bad_name.has_value());
  EXPECT_EQ(bad_name.error(), "bad header name `Bad Name`: invalid HTTP header name");
  config.headers = {{"X-Key", "secret\r\nInjected: 1"}};
  auto bad_value = streamable_http_transport(config);
  ASSERT_FALSE(bad_value.has_value());
  EXPECT_EQ(bad_value.error(), "bad header value for `X-Key`: failed to parse header value");
}

struct Timed {
  std::string first;
  std::string second;
  bool session_open = false;
};

// A request that gets no answer ends at its own time limit or its cancellation flag; the session stays usable.
asio::awaitable<Timed> unanswered(Transport transport) {
  Timed out;
  auto session = co_await start_session(std::move(transport));
  if (!session) {
    out.first = display(session.error());
    co_return out;
  }
  const nlohmann::json none;
  CallOptions short_limit;
  short_limit.timeout = 150ms;
  auto first = co_await call(*session, "slow/thing", none, short_limit);
  out.first = first ? "answered" : display(first.error());
  auto [cancel, cancelled] = runtime::cancel_pair();
  // Cancelling before the call makes the flag already set when the call begins.
  cancel.cancel();
  CallOptions with_flag;
  with_flag.cancel = cancelled;
  auto second = co_await call(*session, "slow/thing", none, with_flag);
  out.second = second ? "answered" : display(second.error());
  out.session_open = is_open(*session);
  co_await close_session(*session);
  co_return out;
}

TEST(StreamableHttp, DeadlineAndCancellationOfOneRequest) {
  FakeService fake;
  fake.route("*", "/mcp", streamable([](const nlohmann::json& request) -> nlohmann::json {
               // Returning nullptr for slow/thing leaves that request without an answer, which the
               // expected timeout confirms.
               if (request["method"] == "slow/thing") return nullptr;
               return default_answer(request);
             }));
  auto r = runtime::block_on(unanswered(transport_for(fake)));
  EXPECT_EQ(r.first, "no answer to slow/thing within 150ms");
  EXPECT_EQ(r.second, "request cancelled");
  EXPECT_TRUE(r.session_open);
}

// Pages are requested until no nextCursor comes back or a limit is hit. A cursor equal to the
// previous one stops paging without a cut message, giving 2 tools. With 3000 tools a page, the
// default limit trims the fourth page to reach 10000.
TEST(StreamableHttp, ToolPagingIsBounded) {
  struct Case {
    const char* name;
    std::function<nlohmann::json(int page)> page;  // the result of tools/list for the page-th request
    ListLimits limits;
    std::size_t expected_tools;
    std::optional<std::string> cut;
  };
  // Bounded by the tools and the bytes the list holds, never by a number of pages.
  const Case cases[] = {
      {"2000 tools over 20 pages",
       [](int page) {
         nlohmann::json tools = nlohmann::json::array();
         for (int i = 0; i < 100; ++i) tools.push_back(tool("t" + std::to_string(page * 100 + i)));
         nlohmann::json r = {{"tools", tools}};
         // Pages 0 to 18 carry a cursor and page 19 does not, so exactly 20 requests are made.
         if (page < 19) r["nextCursor"] = "c" + std::to_string(page + 1);
         return r;
       },
       {}, 2000, std::nullopt},
      {"endless pages",
       [](int page) { return nlohmann::json{{"tools", {tool("t" + std::to_string(page))}}, {"nextCursor", "c" + std::to_string(page + 1)}}; },
       {.max_tools = 150}, 150, "the tool list was cut at 150 tools"},
      {"repeated cursor",
       [](int page) { return nlohmann::json{{"tools", {tool("t" + std::to_string(page))}}, {"nextCursor", "same"}}; }, {}, 2,
       std::nullopt},
      {"too many tools",
       [](int page) {
         nlohmann::json tools = nlohmann::json::array();
         for (int i = 0; i < 3000; ++i) tools.push_back(tool("t" + std::to_string(page) + "-" + std::to_string(i)));
         return nlohmann::json{{"tools", tools}, {"nextCursor", "c" + std::to_string(page + 1)}};
       },
       {}, 10'000, "the tool list was cut at 10000 tools"},
      {"one name on endless pages",
       [](int page) {
         nlohmann::json tools = nlohmann::json::array();
         // 3000 copies of one name each page; the expected count of 1 shows duplicates collapse,
         // so only the byte limit ends paging.
         for (int i = 0; i < 3000; ++i) tools.push_back(tool("t"));
         return nlohmann::json{{"tools", tools}, {"nextCursor", "c" + std::to_string(page + 1)}};
       },
       {.max_bytes = 1024 * 1024}, 1, "the tool list was cut at 1 MiB of answers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService fake;
    // The counter is shared, so every copy of the handler sees the same page index.
    auto pages = std::make_shared<std::atomic<int>>(0);
    auto page_of = c.page;
    fake.route("*", "/mcp", streamable([pages, page_of](const nlohmann::json& request) -> nlohmann::json {
                 if (request["method"] == "tools/list") return page_of((*pages)++);
                 return default_answer(request);
               }));
    auto r = runtime::block_on(start_list_close(transport_for(fake), c.limits));
    ASSERT_EQ(r.list_error, "");
    EXPECT_EQ(r.tools.size(), c.expected_tools);
    EXPECT_EQ(r.cut, c.cut);
    if (std::string(c.name) == "2000 tools over 20 pages") {
      EXPECT_EQ(r.tools.front(), "t0");
      EXPECT_EQ(r.tools.back(), "t1999");
      EXPECT_EQ(pages->load(), 20);
    }
  }
}

// A summary keeps name, inputSchema and any description. Annotation members are kept only when
// their type fits, so "destructiveHint":"no" and "extra" drop out. Non-object annotations are
// omitted altogether, and a missing name or inputSchema is an error.
TEST(StreamableHttp, ToolSummaries) {
  struct Case {
    const char* name;
    nlohmann::json tool;
    const char* summary;  // written form, or the error
  };
  const Case cases[] = {
      {"no description", {{"name", "a"}, {"inputSchema", {{"type", "object"}}}}, R"({"name":"a","inputSchema":{"type":"object"}})"},
      {"other members dropped, annotations typed",
       {{"name", "a"},
        {"title", "T"},
        {"outputSchema", {{"type", "object"}}},
        {"inputSchema", {{"type", "object"}}},
        {"annotations", {{"readOnlyHint", true}, {"destructiveHint", "no"}, {"extra", 1}, {"title", "x"}}}},
       R"({"name":"a","inputSchema":{"type":"object"},"annotations":{"readOnlyHint":true,"title":"x"}})"},
      {"annotations not an object", {{"name", "a"}, {"inputSchema", nlohmann::json::object()}, {"annotations", 5}},
       R"({"name":"a","inputSchema":{}})"},
      {"no input schema", {{"name", "a"}}, "missing field `inputSchema`"},
      {"no name", {{"inputSchema", nlohmann::json::object()}}, "missing field `name`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = tool_summary_of(c.tool);
    EXPECT_EQ(s ? tool_summary_to_json_text(*s) : s.error(), c.summary);
  }
}

}  // namespace
}  // namespace corvanelle::mcp
