/*
 * Tests the HTTP client against an in-process fake service. The areas covered are headers and
 * bodies, refusal of malformed requests before anything is sent, read and whole-request time-outs,
 * typed connection errors, address filtering, body caps, connection reuse, redirect policies,
 * streaming with back-pressure and cancellation, and TLS trust. Each test builds its client with
 * make_client and drives the coroutine API synchronously through run. Results are judged from the
 * fake's request log and its connection counters, and failures by error alternative through is<E>.
 * The time-out tests hold the runtime clock with ScopedFakeClock, so that clock moves only by
 * explicit advances.
 */
#include "net/http.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/cancel.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "support/fake_service.hpp"

namespace corvanelle::net {
namespace {

using test::Exchange;
using test::FakeService;
using namespace std::chrono_literals;

// Blocks the calling thread until the awaitable completes, so plain test bodies can use the
// asynchronous API.
template <class T>
T run(asio::awaitable<T> task) {
  return runtime::block_on(std::move(task));
}

Client make_client(ClientConfig config = {}) {
  // The user agent is filled only when the config leaves it empty, so a test that sets its own
  // keeps it.
  if (config.user_agent.empty()) config.user_agent = "corvanelle-test/1";
  auto client = build_client(std::move(config));
  EXPECT_TRUE(client.has_value());
  return *client;
}

// Only the URL is set; method, headers and body keep Request's defaults, which the first test
// shows arrive as a GET.
Request get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

// True only for a failed result whose error holds alternative E; a successful result always gives
// false.
template <class E>
bool is(const std::expected<Response, HttpError>& r) {
  return !r && std::holds_alternative<E>(r.error());
}

// Waits on asio's steady_timer, which follows the real steady clock.
asio::awaitable<void> sleep_for(Millis d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Streams the body of `request` to its end; after each piece, `after_piece` is told the body so far.
std::expected<std::string, HttpError> read_streamed(const Client& client, Request request,
                                                    std::function<asio::awaitable<void>(const std::string&)> after_piece) {
  // The lambda captures by reference; run blocks until the coroutine ends, so the request and the
  // callback outlive it.
  return run([&]() -> asio::awaitable<std::expected<std::string, HttpError>> {
    auto stream = co_await open_stream(client, std::move(request));
    if (!stream) co_return std::unexpected(stream.error());
    std::string out;
    for (;;) {
      // next_chunk yields an error, an empty optional at the end of the body, or the next piece;
      // the checks below take them in that order.
      auto chunk = co_await stream->next_chunk();
      if (!chunk) co_return std::unexpected(chunk.error());
      if (!*chunk) break;
      out += **chunk;
      // The callback runs before the next read, so a callback that awaits also holds back reading;
      // tests use this to pause the transfer.
      co_await after_piece(out);
    }
    co_return out;
  }());
}

TEST(Http, GetReadsStatusHeadersAndBodyAndSendsDefaults) {
  FakeService fake;
  fake.route("GET", "/hello", [](Exchange& ex) -> asio::awaitable<void> {
    test::Headers h;
    h.emplace_back("X-One", "1");
    h.emplace_back("set-cookie", "a=1");
    h.emplace_back("Set-Cookie", "b=2");
    co_await ex.respond(200, "hi there", std::move(h));
  });
  ClientConfig config;
  config.default_headers.push_back({"x-corvanelle-device", "dev-1"});
  auto client = make_client(config);

  Request plain = get(fake.url("/hello?q=1"));
  Request own_accept = get(fake.url("/hello"));
  own_accept.headers.push_back({"accept", "text/plain"});
  own_accept.headers.push_back({"x-empty", ""});
  own_accept.headers.push_back({"x-corvanelle-device", "override"});

  auto r1 = run(send(client, plain));
  auto r2 = run(send(client, own_accept));
  ASSERT_TRUE(r1) << display(r1.error());
  ASSERT_TRUE(r2) << display(r2.error());
  EXPECT_EQ(r1->status, 200);
  EXPECT_EQ(r1->body, "hi there");
  EXPECT_EQ(r1->final_url, fake.url("/hello?q=1"));
  ResponseHeaders cookies;
  // The handler sent set-cookie and Set-Cookie, and both come back under the lowercase name,
  // unmerged and in the order sent.
  for (const auto& h : r1->headers) {
    if (h.first == "set-cookie") cookies.push_back(h);
  }
  EXPECT_EQ(cookies, (ResponseHeaders{{"set-cookie", "a=1"}, {"set-cookie", "b=2"}}));
  // find_header matches names regardless of case.
  EXPECT_EQ(find_header(r1->headers, "X-ONE"), "1");

  auto log = fake.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].target, "/hello?q=1");
  EXPECT_EQ(log[0].header("accept"), "*/*");
  EXPECT_EQ(log[0].header("user-agent"), "corvanelle-test/1");
  EXPECT_EQ(log[0].header("x-corvanelle-device"), "dev-1");
  EXPECT_EQ(log[1].header("accept"), "text/plain");
  // A header with an empty value is still sent, not dropped.
  EXPECT_EQ(log[1].header("x-empty"), "");
  EXPECT_EQ(log[1].header("x-corvanelle-device"), "override");
}

TEST(Http, MethodsAndBodiesReachTheServerAsWritten) {
  FakeService fake;
  // The route takes any method, so each case checks the method and the body exactly as the server
  // logged them.
  fake.route("*", "/echo", test::reply(200, "ok"));
  auto client = make_client();

  struct Case {
    std::string name;
    std::string method;
    RequestBody body;
    std::string content_type;
    std::string received;
  };
  // The lower-case "get" must arrive unchanged, which shows methods are not case-folded. PURGE
  // shows that a method the client does not know may still carry a body.
  std::vector<Case> cases = {
      {"extension method in lower case", "get", NoBody{}, "", ""},
      {"json", "POST", JsonBody{R"({"a":1})"}, "application/json", R"({"a":1})"},
      {"bytes with type", "PUT", BytesBody{std::string("\x00\x01z", 3), "image/png"}, "image/png", std::string("\x00\x01z", 3)},
      {"custom method with body", "PURGE", JsonBody{"[]"}, "application/json", "[]"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r = get(fake.url("/echo"));
    r.method = c.method;
    r.body = c.body;
    auto res = run(send(client, r));
    ASSERT_TRUE(res) << display(res.error());
    auto log = fake.requests();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().method, c.method);
    EXPECT_EQ(log.back().body, c.received);
    // The case without a body has no content type to check.
    if (!c.content_type.empty()) {
      EXPECT_EQ(log.back().header("content-type"), c.content_type);
    }
  }
}

TEST(Http, MultipartFormArrivesAsParts) {
  FakeService fake;
  fake.route("POST", "/upload", test::reply(201, "{}"));
  auto client = make_client();
  Request r = get(fake.url("/upload"));
  r.method = "POST";
  // The file's content holds CR LF and a NUL byte (the length 10 keeps the NUL), and both must
  // pass through unchanged. The note part has neither filename nor type, so its part carries only
  // Content-Disposition.
  r.body = MultipartBody{{{"file", "a.png", "image/png", std::string("PNG\r\n\0data", 10)}, {"note", std::nullopt, std::nullopt, "hello"}}};
  auto res = run(send(client, r));
  ASSERT_TRUE(res) << display(res.error());
  EXPECT_EQ(res->status, 201);
  auto log = fake.requests();
  ASSERT_EQ(log.size(), 1u);
  const auto type = log[0].header("content-type").value_or("");
  ASSERT_TRUE(type.starts_with("multipart/form-data; boundary=")) << type;
  // Everything after the first '=' of the content type is the boundary the client chose.
  const auto boundary = type.substr(type.find('=') + 1);
  const auto& body = log[0].body;
  const std::string file_part = "--" + boundary +
                                "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.png\"\r\n"
                                "Content-Type: image/png\r\n\r\n" +
                                std::string("PNG\r\n\0data", 10) + "\r\n";
  const std::string note_part = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n";
  // The whole body is rebuilt by hand: parts in the order given, each closed by CR LF, then the
  // boundary with two trailing dashes. Any change in layout, header order or line endings fails
  // the comparison.
  EXPECT_EQ(body, file_part + note_part + "--" + boundary + "--\r\n");
}

// Every case must fail as InvalidRequest, and the fake must log no request at all, so the checks
// run before anything is sent.
TEST(Http, UnsafeHeadersMethodsAndUrlsAreRefusedBeforeSending) {
  FakeService fake;
  fake.route("*", "/x", test::reply(200, "ok"));
  auto client = make_client();
  struct Case {
    std::string name;
    std::string method;
    std::string url;
    Header header;
  };
  const std::string url = fake.url("/x");
  std::vector<Case> cases = {
      {"CR LF in value", "GET", url, {"x-a", "v\r\nx-injected: 1"}},
      {"LF in value", "GET", url, {"x-a", "v\nx-injected: 1"}},
      {"NUL in value", "GET", url, {"x-a", std::string("v\0w", 3)}},
      {"sensitive token with LF", "GET", url, {"authorization", "Bearer a\nb", true}},
      {"space in name", "GET", url, {"x a", "v"}},
      {"colon in name", "GET", url, {"x:a", "v"}},
      {"empty name", "GET", url, {"", "v"}},
      {"method with a space", "GE T", url, {"x-a", "v"}},
      {"empty method", "", url, {"x-a", "v"}},
      {"url with a line feed", "GET", url + "\n", {"x-a", "v"}},
      {"not a url", "GET", "no scheme here", {"x-a", "v"}},
      {"unsupported scheme", "GET", "ftp://127.0.0.1/x", {"x-a", "v"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r = get(c.url);
    r.method = c.method;
    r.headers.push_back(c.header);
    auto res = run(send(client, r));
    ASSERT_TRUE(is<InvalidRequest>(res));
    // The display text must not carry the token, even in the case where the token itself is the
    // bad value.
    EXPECT_EQ(display(res.error()).find("Bearer"), std::string::npos);
  }
  EXPECT_TRUE(fake.requests().empty());
}

// There are two halves. First, six pieces dripped slowly must pass under a 1.5 s read time-out.
// Then two silent endpoints, one before the head and one after a first piece, must each fail with
// a read time-out.
TEST(Http, SlowDripUnderTheReadTimeoutSurvivesWhileSilenceTimesOut) {
  ClientConfig config;
  config.read_timeout = 1500ms;
  auto client = make_client(config);
  {
    // The time-out bounds each wait for a piece, not the whole body. On a held clock, each piece comes a second
    // after the client took the one before: six seconds in all, never 1.5 s between two reads, however slow
    // the machine.
    auto clock = std::make_shared<runtime::ScopedFakeClock>();
    auto taken = std::make_shared<std::atomic<std::size_t>>(0);  // pieces the client has read
    FakeService dripping;
    dripping.route("GET", "/drip", [clock, taken](Exchange& ex) -> asio::awaitable<void> {
      // A false result from head or chunk ends the handler early.
      if (!co_await ex.head(200)) co_return;
      // The wait for the client is bounded by kPatience, so a client that stops reading cannot
      // hang the handler.
      const auto until = std::chrono::steady_clock::now() + test::kPatience;
      for (std::size_t i = 0; i < 6; ++i) {
        while (taken->load() < i && std::chrono::steady_clock::now() < until) co_await ex.sleep(1ms);
        // One second passes on the held clock before each piece: six seconds in all, yet only one
        // between two reads, under the 1.5 s bound.
        clock->advance(1s);
        if (!co_await ex.chunk("p" + std::to_string(i))) co_return;
      }
      co_await ex.end();
    });
    auto drip = read_streamed(client, get(dripping.url("/drip")), [taken](const std::string& body) -> asio::awaitable<void> {
      // Each piece is two characters, so half the body length counts the pieces read; for example
      // "p0p1p2" gives 3.
      taken->store(body.size() / 2);
      co_return;
    });
    ASSERT_TRUE(drip) << display(drip.error());
    EXPECT_EQ(*drip, "p0p1p2p3p4p5");
  }

  FakeService fake;
  fake.route("GET", "/silent-head", [](Exchange& ex) -> asio::awaitable<void> { co_await ex.stall(); });
  fake.route("GET", "/silent-body", [](Exchange& ex) -> asio::awaitable<void> {
    co_await ex.head(200);
    co_await ex.chunk("first");
    co_await ex.stall();
  });
  for (std::string path : {"/silent-head", "/silent-body"}) {
    SCOPED_TRACE(path);
    auto res = run(send(client, get(fake.url(path))));
    ASSERT_TRUE(is<Timeout>(res));
    // Both silences end as the read kind of time-out, not whole_request, since these requests set
    // no timeout of their own.
    EXPECT_EQ(std::get<Timeout>(res.error()).kind, TimeoutKind::read);
  }
}

// Forty one-byte pieces 50 ms apart take about 2 s, and each gap is far under the 5 s read
// time-out. Only the 300 ms whole-request bound can end the transfer, and it must do so while the
// body is still arriving.
TEST(Http, WholeRequestTimeoutCoversTheBody) {
  FakeService fake;
  std::vector<test::Drip> pieces;
  for (int i = 0; i < 40; ++i) pieces.push_back({50ms, "x"});
  fake.route("GET", "/long", test::drip(200, pieces));
  ClientConfig config;
  config.read_timeout = 5s;
  auto client = make_client(config);
  Request r = get(fake.url("/long"));
  r.timeout = 300ms;
  auto res = run(send(client, r));
  ASSERT_TRUE(is<Timeout>(res));
  EXPECT_EQ(std::get<Timeout>(res.error()).kind, TimeoutKind::whole_request);
}

// Each kind of broken connection maps to its own alternative. A refused connect is Connect, a
// reset before any head is Other, and a body cut short or reset mid-body is Body. Every error's
// display text must contain the URL.
TEST(Http, BrokenConnectionsAreTypedErrors) {
  FakeService fake;
  fake.route("GET", "/reset-before-head", [](Exchange& ex) -> asio::awaitable<void> {
    ex.reset();
    co_return;
  });
  fake.route("GET", "/truncated", [](Exchange& ex) -> asio::awaitable<void> {
    // The head announces a length of 100 through its third argument, but only the nine bytes of
    // "only part" follow before the connection ends.
    co_await ex.head(200, {}, 100);
    co_await ex.write_raw("only part");
    ex.close_after = true;
  });
  fake.route("GET", "/reset-mid-body", [](Exchange& ex) -> asio::awaitable<void> {
    co_await ex.head(200);
    co_await ex.chunk("some");
    ex.reset();
  });
  test::RefusedPort refused;
  auto client = make_client();

  struct Case {
    std::string name;
    std::string url;
    std::function<bool(const HttpError&)> expected;
  };
  std::vector<Case> cases = {
      {"refused", "http://127.0.0.1:" + std::to_string(refused.port) + "/", [](auto& e) { return std::holds_alternative<Connect>(e); }},
      {"reset before head", fake.url("/reset-before-head"), [](auto& e) { return std::holds_alternative<Other>(e); }},
      {"truncated", fake.url("/truncated"), [](auto& e) { return std::holds_alternative<Body>(e); }},
      {"reset mid-body", fake.url("/reset-mid-body"), [](auto& e) { return std::holds_alternative<Body>(e); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = run(send(client, get(c.url)));
    ASSERT_FALSE(res);
    EXPECT_TRUE(c.expected(res.error())) << display(res.error());
    EXPECT_NE(display(res.error()).find(c.url), std::string::npos) << display(res.error());
  }
}

TEST(Http, AddressFilterJudgesTheAddressesANameResolvesTo) {
  FakeService fake;
  fake.route("GET", "/x", test::reply(200, "ok"));
  const std::string port = std::to_string(fake.port());
  struct Case {
    std::string name;
    bool allow;
  };
  for (const Case& c : {Case{"allowed", true}, Case{"refused", false}}) {
    SCOPED_TRACE(c.name);
    // The filter holds shared pointers, so every copy of it inside the client records into the one
    // vector the test checks, under the shared mutex.
    auto seen = std::make_shared<std::vector<std::string>>();
    auto seen_mutex = std::make_shared<std::mutex>();
    ClientConfig config;
    // The name reaches 127.0.0.1 only through the resolve seam: the filter sees the resolved address.
    config.resolve = {{"service.test:" + port, "127.0.0.1"}};
    config.address_filter = [seen, seen_mutex, allow = c.allow](std::string_view host, std::string_view address) {
      std::lock_guard lock(*seen_mutex);
      seen->emplace_back(std::string(host) + " " + std::string(address));
      return allow;
    };
    auto client = make_client(std::move(config));
    // The config read back from the built client still holds the filter.
    EXPECT_TRUE(client_config(client).address_filter);
    const std::size_t before = fake.requests().size();
    auto res = run(send(client, get("http://service.test:" + port + "/x")));
    if (c.allow) {
      ASSERT_TRUE(res) << display(res.error());
      EXPECT_EQ(res->body, "ok");
    } else {
      EXPECT_TRUE(is<Connect>(res));
      // The log did not grow: the refusal happened before anything was sent.
      EXPECT_EQ(fake.requests().size(), before);
    }
    std::lock_guard lock(*seen_mutex);
    // The filter is called once for this send, with the host and its single resolved address.
    EXPECT_EQ(*seen, std::vector<std::string>{"service.test 127.0.0.1"});
  }
}

// With a cap of 100, an announced body of 101 bytes fails and one of exactly 100 passes. A chunked
// body of 60 plus 60 fails once its running total reaches 120. The cap therefore holds whether or
// not the length is known up front.
TEST(Http, BodySizeCap) {
  FakeService fake;
  fake.route("GET", "/announced", test::reply(200, std::string(101, 'a')));
  fake.route("GET", "/exact", test::reply(200, std::string(100, 'a')));
  fake.route("GET", "/chunked", test::drip(200, {{0ms, std::string(60, 'a')}, {0ms, std::string(60, 'b')}}));
  auto client = make_client();
  struct Case {
    std::string path;
    bool ok;
  };
  for (auto& c : std::vector<Case>{{"/announced", false}, {"/exact", true}, {"/chunked", false}}) {
    SCOPED_TRACE(c.path);
    Request r = get(fake.url(c.path));
    r.max_body_size = 100;
    auto res = run(send(client, r));
    if (c.ok) {
      ASSERT_TRUE(res) << display(res.error());
      EXPECT_EQ(res->body.size(), 100u);
    } else {
      ASSERT_TRUE(is<TooLarge>(res));
      // The TooLarge error carries the cap that was hit.
      EXPECT_EQ(std::get<TooLarge>(res.error()).limit, 100u);
    }
  }
}

// The three requests alternate between the client and its copy, yet all log the same connection
// id. The copies share one pool, and an idle connection is taken again.
TEST(Http, ConnectionsAreReused) {
  FakeService fake;
  fake.route("GET", "/a", test::reply(200, "a"));
  auto client = make_client();
  auto copy = client;  // copies share the pool
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(run(send(i % 2 ? copy : client, get(fake.url("/a")))));
  auto log = fake.requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].connection_id, log[1].connection_id);
  EXPECT_EQ(log[1].connection_id, log[2].connection_id);
}

// ---- redirects ----------------------------------------------------------------------------------

TEST(Http, RedirectPolicies) {
  FakeService a;
  FakeService b;  // another host: "localhost" instead of 127.0.0.1 in its URL
  const std::string other = "http://localhost:" + std::to_string(b.port());
  a.route("*", "/302", test::redirect_to(302, "/target"));
  a.route("*", "/307", test::redirect_to(307, "/target"));
  a.route("*", "/away", test::redirect_to(302, other + "/target"));
  a.route("*", "/target", test::reply(200, "here"));
  b.route("*", "/target", test::reply(200, "there"));

  // auth_kept covers both authorization and cookie. An empty final_method marks the case where the
  // redirect response itself is returned and the logs are not checked.
  struct Case {
    std::string name;
    RedirectPolicy policy;
    std::string method;
    std::string path;
    int status;
    std::string body;
    std::string final_method;
    bool final_has_body;
    bool auth_kept;
  };
  std::vector<Case> cases = {
      {"none returns the redirect", NoRedirects{}, "GET", "/302", 302, "", "", false, true},
      {"302 turns POST into GET", StandardRedirects{}, "POST", "/302", 200, "here", "GET", false, true},
      {"307 keeps POST and body", StandardRedirects{}, "POST", "/307", 200, "here", "POST", true, true},
      {"other host drops authorization", StandardRedirects{}, "GET", "/away", 200, "there", "GET", false, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientConfig config;
    config.redirect = c.policy;
    auto client = make_client(config);
    const auto before_a = a.requests().size();
    const auto before_b = b.requests().size();
    Request r = get(a.url(c.path));
    r.method = c.method;
    r.headers.push_back({"authorization", "Bearer secret", true});
    r.headers.push_back({"cookie", "k=v"});
    // Only POST cases carry a body, so final_has_body shows whether the body went along to the
    // target.
    if (c.method == "POST") r.body = JsonBody{"{}"};
    auto res = run(send(client, r));
    ASSERT_TRUE(res) << display(res.error());
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.body);
    if (c.final_method.empty()) continue;
    auto la = a.requests();
    auto lb = b.requests();
    // The final request is in b's log when b received something new, and in a's log otherwise.
    const auto& last = lb.size() > before_b ? lb.back() : la.back();
    // Each followed case adds exactly two requests across both services: the redirect and its
    // target.
    EXPECT_EQ(la.size() + lb.size(), before_a + before_b + 2);
    EXPECT_EQ(last.path, "/target");
    EXPECT_EQ(last.method, c.final_method);
    EXPECT_EQ(!last.body.empty(), c.final_has_body);
    EXPECT_EQ(last.header("authorization").has_value(), c.auth_kept);
    EXPECT_EQ(last.header("cookie").has_value(), c.auth_kept);
    // final_url is the URL after redirects, which is on b when the host changed.
    EXPECT_EQ(res->final_url, (c.auth_kept ? a.url("/target") : other + "/target"));
  }
}

// One server answering both http and https on one port, so that only the scheme (or only the host) changes.
TEST(Http, RedirectsNeverLeaveTlsAndDropSecretsOnAnyChangeOfOrigin) {
  FakeService fake({.tls = true, .hosts = {}, .plain_too = true});
  const std::string port = std::to_string(fake.port());
  const std::string https = "https://localhost:" + port;
  const std::string http = "http://localhost:" + port;
  fake.route("*", "/down", test::redirect_to(302, http + "/target"));
  fake.route("*", "/down-307", test::redirect_to(307, http + "/target"));
  fake.route("*", "/up", test::redirect_to(302, https + "/target"));
  fake.route("*", "/same", test::redirect_to(302, "/target"));
  fake.route("*", "/other-host", test::redirect_to(302, "https://127.0.0.1:" + port + "/target"));
  fake.route("*", "/target", test::reply(200, "landed"));

  // This policy follows every redirect. It shows that a move from https to http is refused by the
  // client itself, whatever the policy answers.
  const RedirectPolicy always_follow = RedirectPolicyFn([](const RedirectAttempt&) -> RedirectAction { return Follow{}; });
  struct Case {
    std::string name;
    RedirectPolicy policy;
    std::string url;
    bool followed;
    bool secrets_kept;
  };
  // Authorization, cookie and the header marked sensitive survive only a same-origin hop. A change
  // of scheme or host drops them, while x-plain always stays.
  const std::vector<Case> cases = {
      {"https to http, same host and port", StandardRedirects{}, https + "/down", false, false},
      {"https to http by 307", StandardRedirects{}, https + "/down-307", false, false},
      {"https to http under a policy that follows all", always_follow, https + "/down", false, false},
      {"http to https, same host and port", StandardRedirects{}, http + "/up", true, false},
      {"https to another host, same port", StandardRedirects{}, https + "/other-host", true, false},
      {"same origin", StandardRedirects{}, https + "/same", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientConfig config;
    config.ca_file = fake.ca_file();
    config.redirect = c.policy;
    auto client = make_client(config);
    const auto before = fake.requests().size();
    Request r = get(c.url);
    r.headers.push_back({"authorization", "Bearer secret-token", true});
    r.headers.push_back({"cookie", "k=v"});
    r.headers.push_back({"x-turn-text", "private words", true});
    r.headers.push_back({"x-plain", "kept"});
    auto res = run(send(client, r));
    const auto log = fake.requests();
    if (!c.followed) {
      ASSERT_TRUE(is<Redirect>(res));
      // The error names the downgrade and must not contain the token.
      EXPECT_NE(display(res.error()).find("https to http"), std::string::npos) << display(res.error());
      EXPECT_EQ(display(res.error()).find("secret-token"), std::string::npos);
      EXPECT_EQ(log.size(), before + 1);  // the redirect itself; nothing went out in clear
      continue;
    }
    ASSERT_TRUE(res) << display(res.error());
    EXPECT_EQ(res->body, "landed");
    ASSERT_EQ(log.size(), before + 2);
    const auto& last = log.back();
    EXPECT_EQ(last.path, "/target");
    EXPECT_EQ(last.header("authorization").has_value(), c.secrets_kept);
    EXPECT_EQ(last.header("cookie").has_value(), c.secrets_kept);
    EXPECT_EQ(last.header("x-turn-text").has_value(), c.secrets_kept);
    EXPECT_EQ(last.header("x-plain"), "kept");
  }
}

// Each /rN redirects to /r(N+1). While /r10 answers, ten redirects lead from /r0 to it and
// succeed. Once /r10 redirects too, an eleventh would be needed, and the send fails as too many
// redirects.
TEST(Http, StandardPolicyFollowsTenRedirects) {
  FakeService fake;
  for (int i = 0; i < 12; ++i) fake.route("GET", "/r" + std::to_string(i), test::redirect_to(302, "/r" + std::to_string(i + 1)));
  fake.route("GET", "/r10", test::reply(200, "ten"));
  auto client = make_client();
  auto ten = run(send(client, get(fake.url("/r0"))));
  ASSERT_TRUE(ten) << display(ten.error());
  EXPECT_EQ(ten->body, "ten");
  // Routing /r10 again replaces its earlier handler, as the second send shows.
  fake.route("GET", "/r10", test::redirect_to(302, "/r11"));
  auto eleven = run(send(client, get(fake.url("/r0"))));
  ASSERT_TRUE(is<Redirect>(eleven));
  EXPECT_NE(display(eleven.error()).find("too many redirects"), std::string::npos);
}

// The policy is called once per redirect with the URLs already visited, the next URL and the
// status. It fails when more than three previous URLs exist and follows redirects that stay within
// the fake's base URL. Otherwise it stops, which hands the redirect response back to the caller.
TEST(Http, CustomPolicySeesTheHistoryAndDecides) {
  FakeService fake;
  FakeService other;
  for (int i = 0; i < 5; ++i) fake.route("GET", "/h" + std::to_string(i), test::redirect_to(302, "/h" + std::to_string(i + 1)));
  fake.route("GET", "/off", test::redirect_to(301, other.url("/x")));
  const std::string allowed_prefix = fake.base_url();
  std::vector<RedirectAttempt> seen;
  // The policy captures seen by reference, so each call the client makes appends to the test's
  // vector.
  auto policy = [&](const RedirectAttempt& attempt) -> RedirectAction {
    seen.push_back(attempt);
    if (attempt.previous.size() > 3) return RedirectFailure{"too many redirects"};
    if (attempt.next_url.starts_with(allowed_prefix)) return Follow{};
    return Stop{};
  };
  ClientConfig config;
  config.redirect = RedirectPolicyFn(policy);
  auto client = make_client(config);

  fake.route("GET", "/h3", test::reply(200, "three hops"));
  auto three = run(send(client, get(fake.url("/h0"))));
  ASSERT_TRUE(three) << display(three.error());
  EXPECT_EQ(three->body, "three hops");
  // The hops h0 to h1, h1 to h2 and h2 to h3 make three calls, and the third lists h0, h1 and h2
  // as previous.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].previous, (std::vector<std::string>{fake.url("/h0"), fake.url("/h1"), fake.url("/h2")}));
  EXPECT_EQ(seen[2].next_url, fake.url("/h3"));
  EXPECT_EQ(seen[2].status, 302);

  fake.route("GET", "/h3", test::redirect_to(302, "/h4"));
  auto four = run(send(client, get(fake.url("/h0"))));
  // With /h3 redirecting as well, the fourth call sees four previous URLs, more than three, and
  // the RedirectFailure comes back as a Redirect error.
  ASSERT_TRUE(is<Redirect>(four));

  auto off = run(send(client, get(fake.url("/off"))));
  ASSERT_TRUE(off) << display(off.error());
  EXPECT_EQ(off->status, 301);
  // Stop returns the 301 to the caller, and the other service is never contacted.
  EXPECT_TRUE(other.requests().empty());
}

// ---- streams, back-pressure and cancellation ----------------------------------------------------

TEST(Http, SlowConsumerPausesTheTransferWithoutLosingBytes) {
  FakeService fake;
  std::string big;
  for (int i = 0; i < 200'000; ++i) big += std::to_string(i % 10);
  // About 200,000 digits followed by 4 MiB of z, so a lost or reordered piece shows in the
  // content, not only in the size.
  big += std::string(4 * 1024 * 1024, 'z');
  fake.route("GET", "/big", test::reply(200, big));
  ClientConfig config;
  // A paused transfer is not server silence. The clock is held, so only the pause below runs the read time-out
  // out: a slow machine cannot do it anywhere else.
  config.read_timeout = 2000ms;
  auto client = make_client(config);
  runtime::ScopedFakeClock clock;
  bool slept = false;
  auto body = read_streamed(client, get(fake.url("/big")), [&](const std::string&) -> asio::awaitable<void> {
    // Only the first piece pauses; later pieces are read at once.
    if (slept) co_return;
    slept = true;
    co_await sleep_for(3000ms);  // time for the transfer to fill what it may buffer and pause
    // The advance comes after the real pause, so 3 s pass on the held clock, beyond the 2 s read
    // time-out, yet the body must still complete.
    clock.advance(3s);
  });
  ASSERT_TRUE(body) << display(body.error());
  EXPECT_EQ(body->size(), big.size());
  // Comparing with == inside EXPECT_TRUE reports only false on a mismatch, rather than printing
  // two multi-megabyte strings.
  EXPECT_TRUE(*body == big);
}

// A cancel sent 100 ms in must end the wait either before the head, through open_stream, or
// mid-body, through next_chunk. Either way the result is Cancelled, and the fake must see the
// connection closed.
TEST(Http, CancellationEndsWaitsAndClosesTheConnection) {
  struct Case {
    std::string name;
    bool head_first;
  };
  for (auto& c : std::vector<Case>{{"before the head", false}, {"mid-body", true}}) {
    SCOPED_TRACE(c.name);
    FakeService fake;
    const bool head_first = c.head_first;
    fake.route("GET", "/hang", [head_first](Exchange& ex) -> asio::awaitable<void> {
      if (head_first) {
        co_await ex.head(200);
        co_await ex.chunk("first");
      }
      co_await ex.stall();
    });
    auto client = make_client();
    auto [sender, receiver] = runtime::cancel_pair();
    // The sender moves into a shared_ptr so that the spawned coroutine keeps it alive after the
    // spawning statement.
    auto shared_sender = std::make_shared<runtime::CancelSender>(std::move(sender));
    auto result = run([&]() -> asio::awaitable<std::optional<HttpError>> {
      runtime::spawn([](std::shared_ptr<runtime::CancelSender> s) -> asio::awaitable<void> {
        co_await sleep_for(100ms);
        s->cancel();
      }(shared_sender));
      Request request = get(fake.url("/hang"));
      // The receiver is passed by pointer and lives in the test body, which outlasts the stream.
      auto stream = co_await open_stream(client, std::move(request), &receiver);
      if (!stream) co_return stream.error();
      for (;;) {
        auto chunk = co_await stream->next_chunk();
        if (!chunk) co_return chunk.error();
        // A normal end of body yields nullopt, and the ASSERT below then fails.
        if (!*chunk) co_return std::nullopt;
      }
    }());
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(std::holds_alternative<Cancelled>(*result)) << display(*result);
    EXPECT_TRUE(fake.wait_until([](const FakeService& f) { return f.closed_connections() == 1; }));
  }
}

// A task aborted while it waits for the head or for a piece of the body (a relayed request the relay cancels):
// the transfer ends with it, its connection closed, instead of running on unobserved.
TEST(Http, AbortingTheWaitingTaskClosesTheConnection) {
  // No cancel token is involved here: the task is aborted from outside, and its connection must
  // still be closed.
  for (const bool head_first : {false, true}) {
    SCOPED_TRACE(head_first ? "mid-body" : "before the head");
    FakeService fake;
    fake.route("GET", "/hang", [head_first](Exchange& ex) -> asio::awaitable<void> {
      if (head_first) {
        co_await ex.head(200);
        std::string first = "first";
        co_await ex.chunk(std::move(first));
      }
      co_await ex.stall();
    });
    auto client = make_client();
    auto task = runtime::spawn_joinable([](Client c, std::string url) -> asio::awaitable<void> {
      Request request = get(std::move(url));
      auto stream = co_await open_stream(c, std::move(request));
      while (stream) {
        auto chunk = co_await stream->next_chunk();
        if (!chunk || !*chunk) break;
      }
    }(client, fake.url("/hang")));
    // Waiting until the fake logs the request puts the task inside its wait before the abort.
    ASSERT_TRUE(fake.wait_until([](const FakeService& f) { return f.requests().size() == 1; }));
    task.abort();
    // Waiting on the task lets the abort finish before the fake's connections are checked.
    run(task.wait());
    EXPECT_TRUE(fake.wait_until([](const FakeService& f) { return f.closed_connections() == 1; }));
  }
}

// Over plain HTTP nothing can be multiplexed: a request that is not answered yet holds back no other one to the
// same host.
TEST(Http, AnUnansweredRequestHoldsBackNoOtherToTheSameHost) {
  FakeService fake;
  fake.route("GET", "/hang", [](Exchange& ex) -> asio::awaitable<void> { co_await ex.stall(); });
  fake.route("GET", "/quick", test::reply(200, "quick"));
  auto client = make_client();
  // The hanging request stays unanswered. The three quick sends must each get a reply, so each
  // goes through a connection other than the hanging one instead of queueing behind it.
  auto hanging = runtime::spawn_joinable([](Client c, std::string url) -> asio::awaitable<void> {
    Request request = get(std::move(url));
    auto response = co_await send(c, std::move(request));
    (void)response;
  }(client, fake.url("/hang")));
  ASSERT_TRUE(fake.wait_until([](const FakeService& f) { return f.requests().size() == 1; }));
  for (int i = 0; i < 3; ++i) {
    Request request = get(fake.url("/quick"));
    auto response = run(send(client, std::move(request)));
    ASSERT_TRUE(response.has_value()) << display(response.error());
    EXPECT_EQ(response->body, "quick");
  }
  // The hanging task is aborted and joined before the fake is destroyed.
  hanging.abort();
  run(hanging.wait());
}

TEST(Http, DroppingAStreamClosesTheConnection) {
  FakeService fake;
  fake.route("GET", "/hang", [](Exchange& ex) -> asio::awaitable<void> {
    co_await ex.head(200);
    co_await ex.stall();
  });
  auto client = make_client();
  auto status = run([&]() -> asio::awaitable<int> {
    Request request = get(fake.url("/hang"));
    auto stream = co_await open_stream(client, std::move(request));
    // Only the status leaves the coroutine. The stream is destroyed there with its body unread,
    // and the fake must then see the connection closed.
    co_return stream ? stream->status : -1;
  }());
  EXPECT_EQ(status, 200);
  EXPECT_TRUE(fake.wait_until([](const FakeService& f) { return f.closed_connections() == 1; }));
}

// ---- TLS and the test seams ---------------------------------------------------------------------

TEST(Http, TlsVerifiesAgainstTrustAndSeams) {
  FakeService fake({.tls = true, .hosts = {"api.corvanelle.test"}});
  fake.route("GET", "/t", test::reply(200, "secure"));
  const std::string port = std::to_string(fake.port());
  const std::string named = "https://api.corvanelle.test:" + port + "/t";

  // A default client does not trust the fake's CA, so the handshake fails as Tls.
  auto untrusted = run(send(make_client(), get(fake.url("/t"))));
  ASSERT_TRUE(is<Tls>(untrusted));

  ClientConfig trusted;
  trusted.ca_file = fake.ca_file();
  // The resolve entry maps host and port to 127.0.0.1. The request to the named URL connects
  // there, and its final URL keeps the name.
  trusted.resolve["api.corvanelle.test:" + port] = "127.0.0.1";
  auto direct = run(send(make_client(trusted), get(fake.url("/t"))));
  ASSERT_TRUE(direct) << display(direct.error());
  EXPECT_EQ(direct->body, "secure");
  auto resolved = run(send(make_client(trusted), get(named)));
  ASSERT_TRUE(resolved) << display(resolved.error());
  EXPECT_EQ(resolved->final_url, named);

  ClientConfig elsewhere;
  elsewhere.resolve["api.corvanelle.test:443"] = "10.0.0.1";
  EXPECT_FALSE(build_client(elsewhere).has_value());
}

}  // namespace
}  // namespace corvanelle::net
