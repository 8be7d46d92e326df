// The gateway's commands against the fake service, which answers for the built-in hosts through the
// HTTP client's test seams (a throw-away CA and a resolve map to 127.0.0.1).
#include <gtest/gtest.h>

#include "corvanelle/build_settings.hpp"
#include "gateway/client.hpp"
#include "gateway/commands.hpp"
#include "gateway/image.hpp"
#include "gateway/state.hpp"
#include "json/write.hpp"
#include "net/http.hpp"
#include "runtime/base64.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_service.hpp"

namespace corvanelle::gateway {
namespace {

namespace asio = boost::asio;
using test::Exchange;
using test::FakeService;

// Drives a coroutine to completion on the runtime and returns its value, so test bodies stay
// synchronous.
template <class T>
T run(asio::awaitable<T> task) {
  return runtime::block_on(std::move(task));
}

// Host names come from the build settings rather than literals. The fixture maps each of them to
// the fake service.
const std::string auth_host(build::auth_host);
const std::string api_host(build::api_host);
const std::string storage_a(build::storage_hosts[0]);
const std::string storage_b(build::storage_hosts[1]);
const std::string auth_origin = "https://" + auth_host;
const std::string api_origin = "https://" + api_host;

// Pulls the bare message out of the alternatives that carry one, so assertions can compare it
// without the display prefix. Other alternatives fall back to display().
std::string message_of(const GatewayError& e) {
  if (auto* n = std::get_if<Network>(&e)) return n->message;
  if (auto* s = std::get_if<Serialization>(&e)) return s->message;
  if (auto* i = std::get_if<InvalidArgument>(&e)) return i->message;
  return display(e);
}

TEST(ValidateUpstreamUrl, Table) {
  struct Case {
    std::string text;
    std::string error;  // "" = accepted
  };
  // Accepted cases show that scheme and host match without regard to case, and that a port, path,
  // query, fragment or user info do not matter. Rejected cases show that a foreign host is
  // reported even when the scheme is also wrong, so the host is judged before the scheme. A
  // trailing dot, an allowed name used as a prefix, and IP literals are all refused.
  const Case cases[] = {
      {api_origin, ""},
      {api_origin + "/", ""},
      {"https://" + std::string(build::dev_auth_host) + ":8443/base/?q#f", ""},
      {"HTTPS://API.CORVANELLE.EXAMPLE", ""},
      {"https://user:pw@" + auth_host + "/x", ""},
      {"http://" + api_host, "upstream url must use https: http://" + api_host},
      {"wss://" + api_host, "upstream url must use https: wss://" + api_host},
      {"https://evil.example", "upstream host not allowed: evil.example"},
      {"http://evil.example", "upstream host not allowed: evil.example"},
      {"https://" + api_host + ".", "upstream host not allowed: " + api_host + "."},
      {"https://" + api_host + ".evil.example", "upstream host not allowed: " + api_host + ".evil.example"},
      {"https://127.0.0.1", "upstream host not allowed: 127.0.0.1"},
      {"https://[::1]", "upstream host not allowed: [::1]"},
      {"mailto:a@" + api_host, "upstream url has no host: mailto:a@" + api_host},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = validate_upstream_url(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << message_of(r.error());
    } else {
      ASSERT_FALSE(r);
      ASSERT_TRUE(std::holds_alternative<InvalidArgument>(r.error()));
      EXPECT_EQ(message_of(r.error()), c.error);
    }
  }
  // Text that does not parse as a URL gets a message starting with the quoted input. The parser's
  // reason that follows is left unchecked.
  for (std::string bad : {"", "not a url", "/relative/path", "https://"}) {
    SCOPED_TRACE(bad);
    auto r = validate_upstream_url(bad);
    ASSERT_FALSE(r);
    const std::string prefix = "invalid upstream url '" + bad + "': ";
    EXPECT_EQ(message_of(r.error()).substr(0, prefix.size()), prefix) << message_of(r.error());
  }
}

TEST(BlobRedirectPolicy, HopsAndHosts) {
  const std::string a = "https://" + storage_a + "/x";
  const std::string b = "https://" + storage_b + "/y";
  struct Case {
    std::string name, next;
    std::size_t previous;  // URLs already requested
    int action;            // 0 follow, 1 stop, 2 fail
  };
  // previous counts URLs already requested. At 1 or 3 the next hop is followed, and at 4 the chain
  // fails. A host outside storage, or plain http to a storage host, stops the chain instead of
  // failing it. An explicit port on a storage host is still followed.
  const Case cases[] = {
      {"first hop", b, 1, 0},      {"third hop", a, 3, 0},
      {"fourth hop", b, 4, 2},     {"other host", "https://evil.example/x", 1, 1},
      {"http storage", "http://" + storage_a + "/x", 1, 1},
      {"port kept", "https://" + storage_a + ":444/x", 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::RedirectAttempt attempt{c.next, 302, std::vector<std::string>(c.previous, a)};
    // The decision is a variant whose alternative index encodes the action, in the order follow,
    // stop, fail.
    EXPECT_EQ(static_cast<int>(blob_redirect_policy(attempt).index()), c.action);
  }
}

// Every built-in host reaches the one fake service.
class GatewayService : public ::testing::Test {
 protected:
  // Every built-in host on port 443 resolves to the fake's loopback port, and the fake's CA is
  // trusted. The image client and the gateway state both get the same seams, so every request path
  // reaches the fake.
  void SetUp() override {
    const std::string to = "127.0.0.1:" + std::to_string(fake.port());
    net::TestSeams seams{fake.ca_file(), {}};
    for (const auto& h : {auth_host, api_host, storage_a, storage_b}) seams.resolve[h + ":443"] = to;
    auto image = build_image_client(seams);
    ASSERT_TRUE(image);
    state = std::make_unique<GatewayState>(*image, seams);
  }

  std::expected<nlohmann::json, GatewayError> init(std::string auth, std::string api,
                                                   std::optional<std::string> device = std::nullopt) {
    return run(gateway_init(*state, std::move(auth), std::move(api), std::move(device)));
  }
  std::expected<nlohmann::json, GatewayError> request(std::string method, std::string path,
                                                      std::optional<nlohmann::json> body = std::nullopt,
                                                      UpstreamHost host = UpstreamHost::api) {
    return run(gateway_request(*state, host, std::move(method), std::move(path), std::move(body)));
  }
  void set_token(std::optional<std::string> token) { ASSERT_TRUE(run(gateway_set_auth(*state, std::move(token)))); }

  // One TLS fake presents certificates for all four hosts, so a request to any of them lands in
  // the same route table and request log.
  FakeService fake{{.tls = true, .hosts = {auth_host, api_host, storage_a, storage_b}}};
  std::unique_ptr<GatewayState> state;
};

TEST_F(GatewayService, InitOnceSameOriginsAndRepointing) {
  // Before configuration: requests are refused, base URLs are null, a token may be set already.
  auto early = request("GET", "/x");
  ASSERT_FALSE(early);
  EXPECT_EQ(to_json(early.error()).dump(), R"({"kind":"not_initialized"})");
  // Before init the base URLs are an error rather than an empty value.
  EXPECT_FALSE(run(gateway_get_base_urls(*state)));
  set_token("early-token");

  // An invalid api origin stores nothing.
  auto bad = init(auth_origin, "http://" + api_host);
  ASSERT_FALSE(bad);
  EXPECT_FALSE(run(gateway_get_base_urls(*state)));

  // Trailing slashes are stripped from both origins. "auth//" becomes the bare origin and "/v1/"
  // becomes "/v1", while the api path prefix itself is kept.
  ASSERT_TRUE(init(auth_origin + "//", api_origin + "/v1/"));
  auto urls = run(gateway_get_base_urls(*state));
  ASSERT_TRUE(urls);
  EXPECT_EQ(corvanelle::json::write(*urls), R"({"auth":")" + auth_origin + R"(","api":")" + api_origin + R"(/v1"})")
      << "auth first, then api";
  // A second init with equal origins succeeds, but the device id it passes is not stored, as the
  // request log below shows.
  EXPECT_TRUE(init(auth_origin, api_origin + "/v1", "device-later"));
  // A different api origin after configuration is refused instead of repointing the gateway.
  auto other = init(auth_origin, api_origin);
  ASSERT_FALSE(other);
  EXPECT_EQ(message_of(other.error()), "gateway origin already configured; refusing to repoint");

  fake.route("GET", "/v1/x", test::reply(200, "ok"));
  // The relative path "x" is joined under the "/v1" prefix. The token set before init is still
  // attached.
  ASSERT_TRUE(request("GET", "x"));
  auto log = fake.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].target, "/v1/x");
  EXPECT_EQ(log[0].header("authorization"), "Bearer early-token");
  EXPECT_FALSE(log[0].header("x-corvanelle-device")) << "the second call's device id is ignored";
}

TEST_F(GatewayService, HeadersAsSent) {
  // An upper-case auth origin with a trailing slash is accepted. The device id is non-ASCII UTF-8
  // and is sent unchanged.
  ASSERT_TRUE(init("https://AUTH.CORVANELLE.EXAMPLE/", api_origin, "dev-\xC3\xA9"));
  fake.route("*", "/p", test::reply(200, "ok"));
  ASSERT_TRUE(request("GET", "/p", std::nullopt, UpstreamHost::auth));
  // An empty token still produces an authorization header, while an absent token produces none.
  set_token("");
  // The lower-case method is sent exactly as given. An empty JSON object body goes out as "{}"
  // with a JSON content type.
  ASSERT_TRUE(request("get", "p", nlohmann::json::object()));
  set_token(std::nullopt);
  ASSERT_TRUE(request("POST", "/p"));  // a null "body" reaches here as no body
  // An empty path maps to the api origin's root "/", and a text answer comes back as a JSON
  // string.
  fake.route("GET", "/", test::reply(200, "root"));
  EXPECT_EQ(request("GET", "")->dump(), R"("root")");

  auto log = fake.requests();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].header("x-corvanelle-device"), "dev-\xC3\xA9");
  EXPECT_EQ(log[0].header("user-agent"), gateway_user_agent());
  EXPECT_EQ(log[0].header("accept"), "*/*");
  EXPECT_FALSE(log[0].header("authorization"));
  EXPECT_EQ(log[1].method, "get");
  EXPECT_EQ(log[1].header("authorization"), "Bearer");  // "Bearer " with the trailing space trimmed by the parser
  EXPECT_EQ(log[1].body, "{}");
  EXPECT_EQ(log[1].header("content-type"), "application/json");
  EXPECT_EQ(log[2].body, "");
  EXPECT_FALSE(log[2].header("content-type"));
  EXPECT_FALSE(log[2].header("authorization"));
}

TEST_F(GatewayService, DeviceIdWithLineFeedIsDropped) {
  // The device id contains a line feed, so it is dropped whole rather than sent. Neither the
  // device header nor the smuggled header reaches the service, on either host.
  ASSERT_TRUE(init(auth_origin, api_origin, "dev\nx-evil: 1"));
  fake.route("GET", "/p", test::reply(200, "ok"));
  ASSERT_TRUE(request("GET", "/p"));
  ASSERT_TRUE(request("GET", "/p", std::nullopt, UpstreamHost::auth));
  for (const auto& r : fake.requests()) {
    EXPECT_FALSE(r.header("x-corvanelle-device"));
    EXPECT_FALSE(r.header("x-evil"));
  }
}

TEST_F(GatewayService, HeaderInjectionIsRefusedBeforeAnyByte) {
  ASSERT_TRUE(init(auth_origin, api_origin));
  fake.route("*", "/p", test::reply(200, "ok"));
  // A token with CR LF, a bare LF, or an embedded NUL (the length 10 keeps the NUL) each fails as
  // Network. The error text must never echo the token.
  for (const std::string& token : std::vector<std::string>{"secret-tok\r\nx-evil: 1", "secret-tok\n", std::string("secret\0tok", 10)}) {
    set_token(token);
    auto r = request("GET", "/p");
    ASSERT_FALSE(r);
    ASSERT_TRUE(std::holds_alternative<Network>(r.error())) << display(r.error());
    EXPECT_EQ(display(r.error()).find("secret"), std::string::npos) << display(r.error());
  }
  set_token("t");
  // A method containing a space is rejected as InvalidArgument. After all of these failures, the
  // fake must have seen no request at all.
  auto bad_method = request("GE T", "/p");
  ASSERT_FALSE(bad_method);
  EXPECT_TRUE(std::holds_alternative<InvalidArgument>(bad_method.error()));
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(GatewayService, RequestReplies) {
  ASSERT_TRUE(init(auth_origin, api_origin));
  struct Case {
    std::string name;
    int status;
    std::string body;
    test::Headers headers;
    std::string result;  // JSON text of the value, or of the error
    bool ok;
  };
  const test::Headers json_type{{"content-type", "application/json"}};
  // Only a JSON content type written in lower case, with or without parameters, is parsed as JSON.
  // Any other type, or none, yields the body as a JSON string, with invalid UTF-8 replaced by
  // U+FFFD. A 204 gives null even with a JSON type, an empty 200 JSON body is a Network error, and
  // a 404 becomes Http carrying the body text.
  const Case cases[] = {
      {"204 with json type", 204, "", json_type, "null", true},
      {"json", 200, R"({"b":1,"a":[true]})", json_type, R"({"a":[true],"b":1})", true},
      {"json charset", 200, "[1]", {{"content-type", "application/json; charset=utf-8"}}, "[1]", true},
      {"upper-case type", 200, "[1]", {{"content-type", "APPLICATION/JSON"}}, R"("[1]")", true},
      {"no type", 200, "plain", {}, R"("plain")", true},
      {"bad utf-8 text", 200, "a\xFF", {{"content-type", "text/plain"}}, "\"a\xEF\xBF\xBD\"", true},
      {"empty json", 200, "", json_type, "network", false},
      {"404", 404, "gone", {}, R"({"body":"gone","kind":"http","status":404})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.route("GET", "/r", test::reply(c.status, c.body, c.headers));
    auto r = request("GET", "/r");
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r->dump(), c.result);
    } else if (c.result == "network") {
      EXPECT_TRUE(std::holds_alternative<Network>(r.error()));
    } else {
      EXPECT_EQ(to_json(r.error()).dump(), c.result);
    }
  }
}

// A reply whose head announces `length` bytes and whose body then breaks off.
test::Handler broken_body(int status, test::Headers headers = {}) {
  // Announces 100 bytes but writes only 7 and then closes the connection, so the client sees the
  // body end early.
  return [status, headers](Exchange& ex) -> asio::awaitable<void> {
    co_await ex.head(status, headers, 100);
    co_await ex.write_raw("partial");
    ex.close_after = true;
  };
}

// A chunked reply of `size` bytes of `fill` after `prefix`.
test::Handler big_body(int status, std::string prefix, std::size_t size, std::string fill, test::Headers headers = {}) {
  // Builds a piece of at least 1 MiB from fill, then sends prefix and whole pieces until size is
  // reached. The total can therefore overshoot size by less than one piece. A failed chunk write
  // means the client stopped reading, and the handler ends early.
  return [=](Exchange& ex) -> asio::awaitable<void> {
    if (!co_await ex.head(status, headers)) co_return;
    std::string piece;
    while (piece.size() < (1 << 20)) piece += fill;
    if (!co_await ex.chunk(prefix)) co_return;
    for (std::size_t sent = prefix.size(); sent < size; sent += piece.size()) {
      if (!co_await ex.chunk(piece)) co_return;  // the client stopped reading
    }
    co_await ex.end();
  };
}

TEST_F(GatewayService, ReplyBodiesAreCappedAndUnreadableErrorBodiesAreEmpty) {
  // Held: tens of MiB through TLS may take longer than a request's deadline on a loaded machine, and what is
  // tested here is the size limit, not the deadline.
  runtime::ScopedFakeClock held;
  ASSERT_TRUE(init(auth_origin, api_origin));
  const test::Headers json_type{{"content-type", "application/json"}};
  // Expected capped error body: "a" followed by two-byte é characters, matching the big_body reply
  // below. The leading "a" shifts each é so that cutting at error_text_limit would split one. That
  // is why the kept body is error_text_limit − 1 bytes.
  std::string e_acute_text = "a";
  while (e_acute_text.size() < error_text_limit) e_acute_text += "\xC3\xA9";
  struct Case {
    std::string name;
    test::Handler handler;
    std::function<void(const std::expected<nlohmann::json, GatewayError>&)> check;
  };
  // Shared check for answers over answer_size_limit: a Network error whose text mentions "too
  // large".
  const auto network_too_large = [](const std::expected<nlohmann::json, GatewayError>& r) {
    ASSERT_FALSE(r);
    ASSERT_TRUE(std::holds_alternative<Network>(r.error())) << display(r.error());
    EXPECT_NE(display(r.error()).find("too large"), std::string::npos) << display(r.error());
  };
  // A body that breaks off behaves differently by kind. An error reply keeps an empty body, a text
  // answer succeeds as an empty string, and a JSON answer fails as Network.
  const Case cases[] = {
      {"error body that breaks off", broken_body(503),
       [](const auto& r) {
         ASSERT_FALSE(r);
         EXPECT_EQ(to_json(r.error()).dump(), R"({"body":"","kind":"http","status":503})");
       }},
      {"text answer that breaks off", broken_body(200, {{"content-type", "text/plain"}}),
       [](const auto& r) {
         ASSERT_TRUE(r) << display(r.error());
         EXPECT_EQ(r->dump(), R"("")");
       }},
      {"json answer that breaks off", broken_body(200, json_type),
       [](const auto& r) {
         ASSERT_FALSE(r);
         EXPECT_TRUE(std::holds_alternative<Network>(r.error()));
       }},
      {"long error body keeps its first MiB, whole characters only", big_body(503, "a", 3 << 20, "\xC3\xA9"),
       [&](const auto& r) {
         ASSERT_FALSE(r);
         const auto& http = std::get<Http>(r.error());
         EXPECT_EQ(http.status, 503);
         EXPECT_EQ(http.body.size(), error_text_limit - 1);
         EXPECT_TRUE(http.body == e_acute_text.substr(0, error_text_limit - 1));
       }},
      {"json answer announced over the limit", [&](Exchange& ex) -> asio::awaitable<void> {
         // The head announces one byte over the answer limit and then stalls. The rejection must
         // come from the announced length alone, without waiting for body bytes.
         co_await ex.head(200, json_type, answer_size_limit + 1);
         co_await ex.stall();
       }, network_too_large},
      {"json answer growing past the limit", big_body(200, "[", answer_size_limit + (2 << 20), " ", json_type),
       network_too_large},
      {"text answer growing past the limit", big_body(200, "", answer_size_limit + (2 << 20), "x"), network_too_large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.route("GET", "/r", c.handler);
    c.check(request("GET", "/r"));
  }
}

std::string image_url(std::string_view path) { return "https://" + storage_a + std::string(path); }

TEST_F(GatewayService, ImageFetch) {
  // Bodies exactly at and one byte over image_size_limit. The oversized one is served both with a
  // length and chunked, so both ways of detecting the cap are exercised.
  const std::string exact(image_size_limit, 'x');
  const std::string over(image_size_limit + 1, 'x');
  const test::Headers png{{"content-type", "image/png"}};
  fake.route("GET", "/exact", test::reply(200, exact, png));
  fake.route("GET", "/over", test::reply(200, over, png));
  fake.route("GET", "/over-chunked", [&](Exchange& ex) -> asio::awaitable<void> {
    co_await ex.head(200, png);
    for (std::size_t sent = 0; sent < over.size(); sent += 1 << 20) {
      if (!co_await ex.chunk(over.substr(sent, 1 << 20))) co_return;
    }
    co_await ex.end();
  });
  fake.route("GET", "/empty", test::reply(200, "", png));
  fake.route("GET", "/html", test::reply(200, "<p>", {{"content-type", "text/html"}}));
  fake.route("GET", "/untyped", test::reply(200, "x"));

  auto ok = run(fetch_image(*state, image_url("/exact")));
  ASSERT_TRUE(ok) << display(ok.error());
  // Success yields a data URL of the reply's content type plus base64 of the bytes. An empty body
  // gives an empty payload.
  EXPECT_EQ(*ok, "data:image/png;base64," + runtime::base64_encode(exact));
  EXPECT_EQ(*run(fetch_image(*state, image_url("/empty"))), "data:image/png;base64,");

  struct Case {
    std::string path, message;
  };
  // With a known length, the message states the actual size; when chunked, it states the limit
  // instead. The type check uses the reply's content type, and an absent type shows as empty
  // quotes.
  const Case cases[] = {
      {"/over", "image too large: 8388609 bytes"},
      {"/over-chunked", "image too large: exceeds 8388608 bytes"},
      {"/html", "proxied response is not an image (content-type: 'text/html')"},
      {"/untyped", "proxied response is not an image (content-type: '')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = run(fetch_image(*state, image_url(c.path)));
    ASSERT_FALSE(r);
    EXPECT_EQ(to_json(r.error()).dump(),
              nlohmann::json({{"kind", "invalid_argument"}, {"message", c.message}}).dump());
  }
  // A plain-http storage URL is refused, and the message names the full URL.
  auto plain = run(fetch_image(*state, "http://" + storage_a + "/exact"));
  ASSERT_FALSE(plain);
  EXPECT_EQ(message_of(plain.error()), "image host not allowed: http://" + storage_a + "/exact");
}

TEST_F(GatewayService, ImageRedirects) {
  const int port = fake.port();
  (void)port;
  const test::Headers png{{"content-type", "image/png"}};
  // A chain of storage redirects alternating hosts: /hopN → /hop(N-1) → ... → /img.
  fake.route("GET", "/img", test::reply(200, "PNG", png));
  fake.route("GET", "/hop1", test::redirect_to(302, "https://" + storage_b + "/img"));
  fake.route("GET", "/hop2", test::redirect_to(301, "https://" + storage_a + "/hop1"));
  fake.route("GET", "/hop3", test::redirect_to(307, "https://" + storage_b + "/hop2"));
  fake.route("GET", "/hop4", test::redirect_to(308, "https://" + storage_a + "/hop3"));
  fake.route("GET", "/away", test::redirect_to(302, "https://elsewhere.example/img"));

  // /hop3 needs three redirects (hop3, hop2, hop1, then img), which the policy allows. The body
  // "PNG" comes back base64-encoded.
  auto three = run(fetch_image(*state, image_url("/hop3")));
  ASSERT_TRUE(three) << display(three.error());
  EXPECT_EQ(*three, "data:image/png;base64,UE5H");

  // /hop4 needs a fourth redirect, which the policy fails, so the result is a Network error.
  auto four = run(fetch_image(*state, image_url("/hop4")));
  ASSERT_FALSE(four);
  EXPECT_TRUE(std::holds_alternative<Network>(four.error())) << display(four.error());

  // A redirect off the storage hosts is not followed. The 302 itself comes back as an Http error.
  auto away = run(fetch_image(*state, image_url("/away")));
  ASSERT_FALSE(away);
  ASSERT_TRUE(std::holds_alternative<Http>(away.error())) << display(away.error());
  EXPECT_EQ(std::get<Http>(away.error()).status, 302);
  // No fetch, first request or redirect hop, carries an authorization header.
  for (const auto& r : fake.requests()) EXPECT_FALSE(r.header("authorization"));
}

// Percent-encodes every byte, even bytes that need no escape, so decoding is exercised on every
// character and on lower-case hex digits.
std::string encode_all(std::string_view text) {
  std::string out;
  static constexpr char hex[] = "0123456789abcdef";  // lower case on purpose
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

TEST_F(GatewayService, Uploads) {
  ASSERT_TRUE(init(auth_origin, api_origin));
  // The agent id "a/b" from the metadata must appear in the path as the single encoded segment
  // "a%2Fb".
  fake.route("POST", "/v2/agents/a%2Fb/avatar", test::reply(201, R"({"url":"u"})", {{"content-type", "application/json"}}));
  fake.route("POST", "/v2/members/me/avatar", test::reply(413, "too big"));

  // Signed out: refused before anything is sent.
  const std::string meta = encode_all(R"({"agentId":"a/b","filename":"a.png","contentType":"image/png","extra":1})");
  // A missing token is reported with the not_initialized kind, even though init has run.
  auto signed_out = run(upload_image(*state, UploadKind::agent_avatar, std::string("PNG"), meta));
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(to_json(signed_out.error()).dump(), R"({"kind":"not_initialized"})");
  EXPECT_TRUE(fake.requests().empty());

  set_token("tok");
  // The body holds a NUL, and the explicit length 9 keeps every byte. The file part must carry
  // those bytes unchanged, with the filename and content type from the metadata. The extra
  // metadata member does not stop the upload.
  auto ok = run(upload_image(*state, UploadKind::agent_avatar, std::string("PNG\0bytes", 9), meta));
  ASSERT_TRUE(ok) << display(ok.error());
  EXPECT_EQ(ok->dump(), R"({"url":"u"})");
  auto log = fake.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].header("authorization"), "Bearer tok");
  EXPECT_EQ(log[0].header("content-type").value_or("").rfind("multipart/form-data; boundary=", 0), 0u);
  EXPECT_NE(log[0].body.find(R"(Content-Disposition: form-data; name="file"; filename="a.png")"), std::string::npos);
  EXPECT_NE(log[0].body.find("Content-Type: image/png"), std::string::npos);
  EXPECT_NE(log[0].body.find(std::string("PNG\0bytes", 9)), std::string::npos);

  // The member avatar route answers 413 with text, which comes back as an Http error carrying that
  // body.
  auto too_big = run(upload_image(*state, UploadKind::member_avatar, std::string("x"),
                                  "%7B%22filename%22%3A%22a.png%22%2C%22contentType%22%3A%22image%2Fpng%22%7D"));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(to_json(too_big.error()).dump(), R"({"body":"too big","kind":"http","status":413})");

  struct Case {
    std::string name;
    std::optional<std::string> body;
    std::optional<std::string> header;
    std::string kind, message_prefix;
  };
  // Every case fails. A header holding a raw non-ASCII byte is treated as missing rather than
  // decoded. A content type without a type/subtype form is rejected after the JSON has been read.
  // The "bad json" prefix is empty, so only its kind is checked here.
  const Case cases[] = {
      {"json call", std::nullopt, meta, "invalid_argument", "expected a raw ArrayBuffer body"},
      {"missing header", "x", std::nullopt, "invalid_argument", "missing x-corvanelle-upload header"},
      {"raw non-ascii byte", "x", "%7B\xC3\xA9", "invalid_argument", "missing x-corvanelle-upload header"},
      {"bad utf-8", "x", "%7B%FF%7D", "invalid_argument", "upload metadata not valid UTF-8: "},
      {"no content type", "x", encode_all(R"({"filename":"a.png"})"), "serialization",
       "missing field `contentType` at line 1 column 20"},
      {"bad json", "x", encode_all(R"({"filename":)"), "serialization", ""},
      {"bare subtype", "x", encode_all(R"({"filename":"a","contentType":"png"})"), "invalid_argument",
       "invalid content type 'png': "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(upload_image(*state, UploadKind::member_avatar, c.body, c.header));
    ASSERT_FALSE(r);
    auto j = to_json(r.error());
    EXPECT_EQ(j["kind"], c.kind);
    EXPECT_EQ(j["message"].get<std::string>().substr(0, c.message_prefix.size()), c.message_prefix) << j.dump();
  }
  // Repeats the bad-JSON case to check that its message, unchecked in the table, includes a line
  // and column position.
  auto bad_json = run(upload_image(*state, UploadKind::member_avatar, std::string("x"), encode_all(R"({"filename":)")));
  ASSERT_FALSE(bad_json);
  EXPECT_NE(message_of(bad_json.error()).find(" at line 1 column "), std::string::npos) << message_of(bad_json.error());
  // Only the successful agent upload and the 413 upload reached the service; every table case
  // failed before sending.
  EXPECT_EQ(fake.requests().size(), 2u);

  // A reply without JSON (an empty 204 included) is a Network failure.
  fake.route("POST", "/v2/orgs/o1/logo", test::reply(204, ""));
  // The org logo route answers an empty 204, which has no JSON to return.
  auto no_json = run(upload_image(*state, UploadKind::org_logo, std::string("x"),
                                  encode_all(R"({"orgId":"o1","filename":"l.png","contentType":"image/png"})")));
  ASSERT_FALSE(no_json);
  EXPECT_TRUE(std::holds_alternative<Network>(no_json.error())) << display(no_json.error());
}

TEST(UploadMetaHeader, Decoding) {
  struct Case {
    std::string in, out;
  };
  // Mixed-case hex decodes, while a lone "%", a non-hex pair and a truncated escape are kept
  // literally. value_or turns any error into "<error>", which no case expects, so an unexpected
  // failure shows as a mismatch.
  const Case cases[] = {
      {"%7b%22a%22%7D", R"({"a"})"},
      {"100%", "100%"},
      {"%zz%4", "%zz%4"},
      {"a%2", "a%2"},
      {"%C3%A9", "\xC3\xA9"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(decode_upload_meta_header(c.in).value_or("<error>"), c.out);
  }
}

}  // namespace
}  // namespace corvanelle::gateway
