// The legacy HTTP+SSE transport against the fake service: opening, the endpoint rules, carrying a session,
// the POST task's end, and the reader's end when the transport is dropped.
#include "mcp/sse_transport.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "mcp/fake_mcp.hpp"
#include "runtime/runtime.hpp"
#include "support/log_capture.hpp"

namespace corvanelle::mcp {
namespace {

using namespace testing;
using namespace std::chrono_literals;

using test::LogCapture;

using Opened = std::expected<std::pair<SseSink, SseStream>, ProbeError>;

// Runs open_sse_transport to completion and returns either the sink and stream halves or the
// ProbeError.
Opened open(const std::string& url, SseOptions options = {}, std::optional<std::string> token = std::nullopt, http_syntax::HeaderPairs headers = {}) {
  return runtime::block_on(open_sse_transport(no_redirect_client(), url, token, headers, options));
}

// Mapping success to "opened" makes an unexpected success show up as a text mismatch rather than a
// bad access.
std::string error_text(const Opened& opened) { return opened ? std::string("opened") : display(opened.error()); }

// Each case must end with the same request target and a working session. The endpoint may be
// relative, absolute on the server's origin, or padded with spaces. The content type is matched
// without regard to case or parameters.
TEST(LegacySse, CarriesASessionWhateverComesBeforeAndBetween) {
  struct Case {
    const char* name;
    std::string endpoint;  // "{base}" stands for the server's origin
    std::string content_type;
  };
  const Case cases[] = {
      {"relative endpoint", "/messages?sessionId=abc", "text/event-stream"},
      {"absolute endpoint, parameters in the content type", "{base}/messages?sessionId=abc", "Text/Event-Stream; charset=utf-8"},
      {"endpoint with white space", "  /messages?sessionId=abc  ", "text/event-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService fake;
    auto legacy = std::make_shared<Legacy>();
    std::string endpoint = c.endpoint;
    // Six is the length of "{base}".
    if (auto at = endpoint.find("{base}"); at != std::string::npos) endpoint.replace(at, 6, fake.base_url());
    // A message before the endpoint is dropped (it would answer initialize with a version we refuse), and so are
    // events of other names and unreadable ones once the session runs.
    std::vector<std::string> before{
        "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":0,\"result\":{\"protocolVersion\":\"1999-01-01\"}}\n\n"};
    legacy->queued = {"event: ping\ndata: {}\n\n", "event: message\ndata: {not json\n\n"};
    fake.route("GET", "/sse", legacy_get(legacy, endpoint, before, c.content_type));
    fake.route("POST", "/messages", legacy_post(legacy));
    // Two header pairs whose names differ only in case; the legacy transport must send both.
    auto opened = open(fake.url("/sse"), {}, "tok-9", {{"X-Key", "k1"}, {"x-key", "k2"}});
    ASSERT_TRUE(opened.has_value()) << error_text(opened);
    // The two halves are joined back into one transport so start_list_close can run initialize,
    // listing and close over it.
    auto run = runtime::block_on(start_list_close(join_sse_transport(std::move(opened->first), std::move(opened->second))));
    EXPECT_EQ(run.start_error, "");
    EXPECT_EQ(run.list_error, "");
    EXPECT_EQ(run.tools, std::vector<std::string>{"echo"});
    std::size_t posts = 0;
    for (const auto& req : fake.requests()) {
      // Every request, the GET stream and each POST, carries the bearer token.
      EXPECT_EQ(req.header("authorization"), "Bearer tok-9");
      if (req.method == "GET") EXPECT_EQ(req.header("accept"), "text/event-stream");
      if (req.method != "POST") continue;
      ++posts;
      // The trimmed, resolved endpoint is posted to as-is, session query included.
      EXPECT_EQ(req.target, "/messages?sessionId=abc");
      EXPECT_EQ(req.header("content-type"), "application/json");
      // Both pairs of one name are sent, in list order.
      std::vector<std::string> keys;
      // Matching "x-key" catches both pairs, so header names reach the request log lowercased.
      for (const auto& [n, v] : req.headers)
        if (n == "x-key") keys.push_back(v);
      EXPECT_EQ(keys, (std::vector<std::string>{"k1", "k2"}));
    }
    // Exactly three POSTs show that neither the dropped events nor the premature message triggered
    // extra traffic.
    EXPECT_EQ(posts, 3u);  // initialize, initialized, tools/list
  }
}

TEST(LegacySse, OpeningFailures) {
  struct Case {
    const char* name;
    std::function<void(FakeService&)> setup;
    std::string error;  // "{base}" stands for the server's origin
    SseOptions options{};
  };
  auto legacy = std::make_shared<Legacy>();
  // Only the "no endpoint in time" case uses this shorter wait; every other case keeps the default
  // options.
  SseOptions short_wait;
  short_wait.endpoint_timeout = 200ms;
  // Redirects are reported, not followed. The content type appears lowercased in the message. An
  // endpoint whose port or scheme differs from the server's is refused. A whitespace-only endpoint
  // counts as empty.
  const Case cases[] = {
      {"401 with a challenge",
       [](FakeService& f) { f.route("GET", "/sse", test::reply(401, "no", Headers{{"www-authenticate", "Bearer realm=\"x\""}})); },
       "sign-in required"},
      {"404", [](FakeService& f) { f.route("GET", "/sse", test::reply(404, "<html>gone</html>")); }, "GET answered http 404 Not Found"},
      {"redirect", [](FakeService& f) { f.route("GET", "/sse", test::redirect_to(307, "http://127.0.0.1:1/sse")); },
       "GET answered http 307 Temporary Redirect"},
      {"json instead of events",
       [](FakeService& f) { f.route("GET", "/sse", test::reply(200, "{}", Headers{{"content-type", "Application/JSON"}})); },
       "GET answered content-type `application/json`, not text/event-stream"},
      {"endpoint on another port", [&](FakeService& f) { f.route("GET", "/sse", legacy_get(legacy, "http://127.0.0.1:1/messages")); },
       "endpoint `http://127.0.0.1:1/messages` is not on the server origin {base}"},
      {"endpoint on another scheme", [&](FakeService& f) { f.route("GET", "/sse", legacy_get(legacy, "https://127.0.0.1/x")); },
       "endpoint `https://127.0.0.1/x` is not on the server origin {base}"},
      {"empty endpoint", [&](FakeService& f) { f.route("GET", "/sse", legacy_get(legacy, "   ")); }, "empty endpoint event"},
      {"unparsable endpoint", [&](FakeService& f) { f.route("GET", "/sse", legacy_get(legacy, "//[bad")); },
       "bad endpoint `//[bad`: invalid IPv6 address"},
      {"no endpoint in time",
       [](FakeService& f) {
         // Sends a valid stream head and one message event but never an endpoint, then stalls, so
         // only the endpoint timeout can end the opening.
         f.route("GET", "/sse", [](Exchange& ex) -> asio::awaitable<void> {
           Headers headers{{"content-type", "text/event-stream"}};
           if (!co_await ex.head(200, std::move(headers))) co_return;
           std::string hello = "event: message\ndata: {}\n\n";
           co_await ex.chunk(std::move(hello));
           co_await ex.stall();
         });
       },
       "no endpoint event within 200ms", short_wait},
      {"stream ends first",
       [](FakeService& f) { f.route("GET", "/sse", test::reply(200, "event: hello\ndata: x\n\n", Headers{{"content-type", "text/event-stream"}})); },
       "stream ended before the endpoint event"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService fake;
    c.setup(fake);
    auto opened = open(fake.url("/sse"), c.options);
    std::string expected = c.error;
    // The expected text is built per case because the fake's port differs each time.
    if (auto at = expected.find("{base}"); at != std::string::npos) expected.replace(at, 6, fake.base_url());
    EXPECT_EQ(error_text(opened), expected);
  }
  {
    SCOPED_TRACE("401 without a challenge");
    FakeService fake;
    fake.route("GET", "/sse", test::reply(401, "no"));
    auto opened = open(fake.url("/sse"));
    ASSERT_FALSE(opened.has_value());
    // Checks the variant rather than the text; std::get would throw if the error were some other
    // kind.
    EXPECT_EQ(std::get<SignInRequired>(opened.error()).www_authenticate, std::nullopt);
  }
  {
    SCOPED_TRACE("refused");
    test::RefusedPort refused;
    auto opened = open("http://127.0.0.1:" + std::to_string(refused.port) + "/sse");
    ASSERT_FALSE(opened.has_value());
    ASSERT_TRUE(std::holds_alternative<Unreachable>(opened.error())) << error_text(opened);
    // Unlike the probe's message, which begins "server unreachable: error sending request for
    // url", the legacy opening keeps only the innermost cause.
    EXPECT_EQ(error_text(opened).find("error sending request"), std::string::npos);  // the innermost text only
  }
  // An unparsable URL fails before any connection is attempted.
  EXPECT_EQ(error_text(open("not a url")), "bad url: relative URL without a base");
}

TEST(LegacySse, AFailedPostEndsTheSinkAndLogsNoSecret) {
  LogCapture logs;
  FakeService fake;
  auto legacy = std::make_shared<Legacy>();
  // Makes every legacy message POST answer 500.
  legacy->post_status = 500;
  fake.route("GET", "/sse", legacy_get(legacy, "/messages"));
  fake.route("POST", "/messages", legacy_post(legacy));
  auto opened = open(fake.url("/sse"), {}, "tok-secret-1", {{"X-Key", "value-secret-2"}});
  ASSERT_TRUE(opened.has_value());
  auto& sink = opened->first;
  // The first send succeeds despite the 500, which shows that send only hands the message to the
  // POST task rather than waiting for the answer.
  ASSERT_TRUE(sink.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})").has_value());
  // The POST task ends at the 500; from then on every send fails.
  bool closed = false;
  // Polls for up to 6000 × 5 ms, about 30 seconds, until a send reports the sink closed.
  for (int i = 0; i < 6000 && !closed; ++i) {
    auto sent = sink.send(R"({"jsonrpc":"2.0","method":"x"})");
    closed = !sent.has_value();
    if (closed) {
      EXPECT_EQ(display(sent.error()), "sse transport closed");
    }
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(closed);
  const auto text = logs.text();
  EXPECT_NE(text.find("app_lib::local_mcp::sse_transport warning local-mcp sse: POST answered http 500 Internal Server Error"),
            std::string::npos)
      << text;
  // Both the token "tok-secret-1" and the header value "value-secret-2" contain "secret", so one
  // search covers both.
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
}

TEST(LegacySse, DroppingTheTransportClosesTheGet) {
  FakeService fake;
  auto legacy = std::make_shared<Legacy>();
  fake.route("GET", "/sse", legacy_get(legacy, "/messages"));
  fake.route("POST", "/messages", legacy_post(legacy));
  {
    // Both halves are destroyed at the end of this block, while the server is still holding the
    // GET open.
    auto opened = open(fake.url("/sse"));
    ASSERT_TRUE(opened.has_value());
    // The server sends nothing but keep-alives; dropping both halves must still end the reader and the GET.
  }
  // wait_until polls the predicate, so this passes once the fake has seen at least one connection
  // close.
  EXPECT_TRUE(fake.wait_until([](const FakeService& f) { return f.closed_connections() >= 1; }));
}

TEST(LegacySse, EndpointResolutionAndOrigins) {
  struct Case {
    const char* data;
    const char* resolved;
  };
  const Case cases[] = {
      {"/messages?sessionId=abc", "http://h:8/messages?sessionId=abc"},
      {"messages", "http://h:8/a/messages"},
      {"?s=1", "http://h:8/a/sse?s=1"},
      {"//h:8/x", "http://h:8/x"},
      {"../up", "http://h:8/up"},
      {"http://other/x", "http://other/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    auto r = resolve_endpoint(c.data, "http://h:8/a/sse");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, c.resolved);
  }
  // The default port 80 is dropped from the origin text, while 8443 is kept.
  EXPECT_EQ(origin_text("http://h:80/x"), "http://h");
  EXPECT_EQ(origin_text("https://h:8443/x"), "https://h:8443");
  // Both mailto and blob URLs give the origin text "null".
  EXPECT_EQ(origin_text("mailto:a@b"), "null");
  EXPECT_EQ(origin_text("blob:http://h:8/x"), "null");
  EXPECT_EQ(resolve_endpoint("/x", "not a url").error(), "relative URL without a base");
}

}  // namespace
}  // namespace corvanelle::mcp
