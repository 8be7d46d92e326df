// The probe against the fake service: the order of transports, every outcome and its text, and which transport a
// failure belongs to.
#include "mcp/probe.hpp"

#include <gtest/gtest.h>

#include "mcp/fake_mcp.hpp"
#include "runtime/runtime.hpp"

namespace corvanelle::mcp {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// The cases pin down the ordering: under automatic choice a URL whose last path segment is
// lowercase "sse" (trailing slashes ignored) tries sse first. "SSE", "notsse", any other path, or
// an unparsable URL try streamable_http first. An explicit choice yields that one transport only.
TEST(Probe, TransportOrder) {
  using T = ServerTransport;
  struct Case {
    const char* url;
    TransportChoice choice;
    std::vector<T> order;
  };
  const Case cases[] = {
      {"http://h/sse/", TransportChoice::automatic, {T::sse, T::streamable_http}},
      {"http://h/a/sse//", TransportChoice::automatic, {T::sse, T::streamable_http}},
      {"http://h/SSE", TransportChoice::automatic, {T::streamable_http, T::sse}},
      {"http://h/mcp", TransportChoice::automatic, {T::streamable_http, T::sse}},
      {"http://h/notsse", TransportChoice::automatic, {T::streamable_http, T::sse}},
      {"not a url/sse", TransportChoice::automatic, {T::streamable_http, T::sse}},
      {"http://h/sse", TransportChoice::streamable_http, {T::streamable_http}},
      {"http://h/mcp", TransportChoice::sse, {T::sse}},
  };
  for (const auto& c : cases) {
    // Labels any failing expectation with the case's URL, so a mismatch names its row.
    SCOPED_TRACE(c.url);
    EXPECT_EQ(probe_order(c.url, c.choice), c.order);
  }
}

// Flattens a success and a failure into one shape, so every case in a table can be compared with
// plain equality.
struct Outcome {
  std::string text;  // the report's transport and server, or the error's display text
  std::optional<ServerTransport> failed_on;
  std::optional<std::string> www_authenticate;
};

// Runs probe_server to completion on the calling thread with no token, no extra headers and the
// given per-attempt deadline. On success, failed_on and www_authenticate stay empty.
Outcome probe(const std::string& url, TransportChoice choice, Millis deadline = 30s) {
  ProbeOptions options;
  options.attempt_deadline = deadline;
  auto r = runtime::block_on(probe_server(no_redirect_client(), url, std::nullopt, http_syntax::HeaderPairs{}, choice, options));
  // Joins transport name, server name and version with single spaces, e.g. "streamable_http fake
  // 1.0". Empty name and version leave "streamable_http  " with two trailing spaces.
  if (r) return {std::string(transport_name(r->transport)) + " " + r->server_name + " " + r->server_version, std::nullopt, std::nullopt};
  Outcome out{display(r.error().error), r.error().transport, std::nullopt};
  // get_if yields null for every other error kind, so the challenge is filled only for
  // SignInRequired.
  if (auto* s = std::get_if<SignInRequired>(&r.error().error)) out.www_authenticate = s->www_authenticate;
  return out;
}

// Counts matching requests on every path the fake saw, not only the probed one.
std::size_t count(const FakeService& fake, std::string_view method) {
  std::size_t n = 0;
  for (const auto& r : fake.requests()) n += r.method == method;
  return n;
}

// A path that answers POST (streamable HTTP) with `post` and GET (legacy SSE) with `get`.
Handler split(Handler post, Handler get) {
  // Both handlers are captured by value, so the returned handler outlives the arguments. Every
  // method other than GET, DELETE included, goes to the post handler.
  return [post, get](Exchange& ex) -> asio::awaitable<void> {
    Handler h = ex.request.method == "GET" ? get : post;
    co_await h(ex);
  };
}

TEST(Probe, OutcomesAndTheTransportTheyBelongTo) {
  using T = ServerTransport;
  // Shared between the GET handler and the POST /messages route so both halves of a legacy session
  // see the same state.
  auto legacy = std::make_shared<Legacy>();
  // The challenge text is checked verbatim in the "401 ends it" case.
  auto unauthorized = test::reply(401, "", Headers{{"www-authenticate", "Bearer resource_metadata=\"x\""}});
  auto not_found = test::reply(404, "<html>nothing</html>");
  auto stall = [](Exchange& ex) -> asio::awaitable<void> { co_await ex.stall(); };
  struct Case {
    const char* name;
    const char* path;
    TransportChoice choice;
    Handler handler;
    std::string text;
    std::optional<T> failed_on;
    std::size_t posts, gets;
    // Short only where running out of it is the outcome, and even there long enough for the request to arrive.
    Millis deadline = 30s;
  };
  // posts and gets are the expected request counts. A 404 on the first transport moves on to the
  // other, while a 401 or a missed deadline stops the probe at once. "both fail" reports the
  // second failure, and a path ending in /sse makes the legacy GET come first, hence zero POSTs.
  const Case cases[] = {
      {"streamable answers", "/mcp", TransportChoice::automatic, split(streamable(), not_found), "streamable_http fake 1.0",
       std::nullopt, 3, 0},
      {"404, then legacy answers", "/mcp", TransportChoice::automatic, split(not_found, legacy_get(legacy, "/messages")),
       "sse fake 1.0", std::nullopt, 1, 1},
      {"401 ends it", "/mcp", TransportChoice::automatic, split(unauthorized, legacy_get(legacy, "/messages")), "sign-in required",
       T::streamable_http, 1, 0},
      {"401 on the legacy stream tried first", "/sse", TransportChoice::automatic, split(streamable(), unauthorized),
       "sign-in required", T::sse, 0, 1},
      {"both fail: the last failure", "/mcp", TransportChoice::automatic, split(not_found, not_found),
       "GET answered http 404 Not Found", T::sse, 1, 1},
      {"explicit legacy choice fails", "/mcp", TransportChoice::sse, split(streamable(), not_found),
       "GET answered http 404 Not Found", T::sse, 0, 1},
      {"no answer within the deadline ends it", "/mcp", TransportChoice::automatic, split(stall, legacy_get(legacy, "/messages")),
       "server unreachable: no MCP response within 2500ms", T::streamable_http, 1, 0, 2500ms},
      {"legacy initialize refused", "/sse", TransportChoice::sse, split(not_found, legacy_get(legacy, "/bad-messages")),
       "SSE initialize failed: sse transport closed: POST answered http 404 Not Found", T::sse, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService fake;
    // "*" sends every method on the case path to the case handler. The POST /messages route serves
    // the legacy endpoint, while "/bad-messages" is never routed, which gives the 404 in "legacy
    // initialize refused".
    fake.route("*", c.path, c.handler);
    fake.route("POST", "/messages", legacy_post(legacy));
    auto out = probe(fake.url(c.path), c.choice, c.deadline);
    EXPECT_EQ(out.text, c.text);
    EXPECT_EQ(out.failed_on, c.failed_on);
    std::size_t posts = 0;
    // Only POSTs to the case path count, so legacy message POSTs to /messages are left out.
    for (const auto& r : fake.requests()) posts += r.method == "POST" && r.path == c.path;
    EXPECT_EQ(posts, c.posts);
    EXPECT_EQ(count(fake, "GET"), c.gets);
    // Only this case pairs a 401 with a challenge header, so only here is its pass-through
    // checked.
    if (std::string(c.name) == "401 ends it") {
      EXPECT_EQ(out.www_authenticate, "Bearer resource_metadata=\"x\"");
    }
  }
}

// A 401 with no www-authenticate header is still a sign-in failure, with no challenge recorded.
TEST(Probe, UnauthorizedWithoutAChallenge) {
  FakeService fake;
  fake.route("*", "/mcp", test::reply(401, "no"));
  auto out = probe(fake.url("/mcp"), TransportChoice::streamable_http);
  EXPECT_EQ(out.text, "sign-in required");
  EXPECT_EQ(out.www_authenticate, std::nullopt);
  EXPECT_EQ(out.failed_on, ServerTransport::streamable_http);
}

// A refused connection is blamed on streamable_http, the first transport for /mcp, showing the
// probe does not fall back to sse.
TEST(Probe, RefusedConnectionEndsTheProbe) {
  test::RefusedPort refused;
  auto out = probe("http://127.0.0.1:" + std::to_string(refused.port) + "/mcp", TransportChoice::automatic);
  // Only the prefix is fixed; the rest of the message carries the URL and the connect error.
  EXPECT_TRUE(out.text.starts_with("server unreachable: error sending request for url")) << out.text;
  EXPECT_EQ(out.failed_on, ServerTransport::streamable_http);
}

// An initialize result with no serverInfo still succeeds, leaving name and version empty.
TEST(Probe, InitializeWithoutServerInfo) {
  FakeService fake;
  fake.route("*", "/mcp", streamable([](const nlohmann::json& request) -> nlohmann::json {
               if (request["method"] == "initialize") return {{"protocolVersion", "2025-06-18"}, {"capabilities", nlohmann::json::object()}};
               return default_answer(request);
             }));
  EXPECT_EQ(probe(fake.url("/mcp"), TransportChoice::streamable_http).text, "streamable_http  ");
}

// An integer tool name makes the listing unreadable, and that fails the whole probe with the
// nested message.
TEST(Probe, FailedToolListing) {
  FakeService fake;
  fake.route("*", "/mcp", streamable([](const nlohmann::json& request) -> nlohmann::json {
               if (request["method"] == "tools/list") return {{"tools", {{{"name", 7}}}}};
               return default_answer(request);
             }));
  EXPECT_EQ(probe(fake.url("/mcp"), TransportChoice::streamable_http).text,
            "tools/list failed: invalid tools/list result: invalid type: integer `7`, expected a string as tool name");
}

// What a server names and describes is stored and shown, but for its control characters: C0 other than tab and
// line feed, DEL and the C1 range become U+FFFD.
TEST(Probe, ControlCharactersOfNamesAndDescriptions) {
  // The three UTF-8 bytes of U+FFFD, the expected replacement for each control character.
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string sent;
    std::string kept;
  };
  // C1 characters appear as two-byte UTF-8 sequences C2 80 to C2 9F. C2 A0 and C3 80 lie just past
  // that range and must survive unchanged.
  const Case cases[] = {
      {"plain text, tab and line feed", "Files\tv2\nok \xC3\xA9", "Files\tv2\nok \xC3\xA9"},
      {"NUL", std::string("a\0b", 3), "a" + fffd + "b"},
      {"carriage return and escape", "\r\x1b[2J", fffd + fffd + "[2J"},
      {"DEL and the C1 range", "\x7f\xC2\x80\xC2\x85\xC2\x9F", fffd + fffd + fffd + fffd},
      {"past the C1 range", "\xC2\xA0\xC3\x80", "\xC2\xA0\xC3\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService fake;
    // c is captured by reference, which is sound because this iteration's fake, and the handler
    // with it, is gone before the next case.
    fake.route("*", "/mcp", streamable([&c](const nlohmann::json& request) -> nlohmann::json {
                 // The same text goes out as both server name and version, so both fields are
                 // checked against one expectation.
                 if (request["method"] == "initialize") return initialize_result(c.sent, c.sent);
                 if (request["method"] == "tools/list") {
                   auto t = tool(c.sent);
                   t["description"] = c.sent;
                   // The annotation title is sanitized too; the whole annotations object is
                   // compared as JSON.
                   t["annotations"] = {{"title", c.sent}};
                   return {{"tools", {t}}};
                 }
                 return default_answer(request);
               }));
    ProbeOptions options;
    options.attempt_deadline = 30s;
    // probe_server is called directly rather than through the probe helper, because the tool list
    // of the full report is needed.
    auto r = runtime::block_on(probe_server(no_redirect_client(), fake.url("/mcp"), std::nullopt, http_syntax::HeaderPairs{},
                                            TransportChoice::streamable_http, options));
    ASSERT_TRUE(r) << display(r.error().error);
    EXPECT_EQ(r->server_name, c.kept);
    EXPECT_EQ(r->server_version, c.kept);
    ASSERT_EQ(r->tools.size(), 1u);
    EXPECT_EQ(r->tools[0].name, c.kept);
    EXPECT_EQ(r->tools[0].description, c.kept);
    EXPECT_EQ(r->tools[0].annotations, (nlohmann::json{{"title", c.kept}}));
  }
}

}  // namespace
}  // namespace corvanelle::mcp
