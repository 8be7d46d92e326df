/*
 * Drives oauth_sign_in end to end against an in-process fake authorization server and a test
 * browser. It also checks the pieces the sign-in relies on: scope choice, the authorization link,
 * token refresh, the timeout texts and the guarded client that refuses addresses at connect time.
 * Each test builds its own FakeService and FakeAuthorizationServer, runs the coroutine to
 * completion with runtime::block_on, and then reads the requests the fake recorded under its state
 * mutex. Browser hands the link to the test browser and gets the callback's HTTP status back
 * through a shared atomic, so a test can read it after the sign-in returns.
 */
#include "oauth/sign_in.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "oauth/discovery.hpp"
#include "oauth/fetch.hpp"
#include "oauth/pkce.hpp"
#include "oauth/token.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_oauth.hpp"
#include "support/mcp_sdk_demo.hpp"

namespace corvanelle::oauth {
namespace {

using namespace std::chrono_literals;
using test::FakeAuthorizationServer;
using test::FakeOAuthOptions;
using test::FakeService;

// The browser, on its own as a real one would be.
struct Browser {
  // Counts calls to the opener. It is shared, so the copy captured by the callback and the test
  // read the same counter.
  std::shared_ptr<std::atomic<int>> opened = std::make_shared<std::atomic<int>>(0);
  // Stays 0 until the test browser records the callback's HTTP status.
  std::shared_ptr<std::atomic<int>> callback_status = std::make_shared<std::atomic<int>>(0);
  bool follow = true;  // false: the page stays open (the user never answers)

  // The callback captures the shared counters, and follow by value, so it stays usable after this
  // Browser is copied or gone. Each call counts the link, passes it to the test browser only when
  // follow is set, and returns an awaitable that succeeds at once, so the sign-in never waits on
  // the browser.
  OpenBrowser opener() const {
    return [opened = opened, status = callback_status, follow = follow](std::string link) {
      ++*opened;
      if (follow) test::open_in_test_browser(std::move(link), status);
      return []() -> asio::awaitable<std::expected<void, std::string>> { co_return std::expected<void, std::string>{}; }();
    };
  }
  // The browser reads the callback's answer on its own task, possibly after the sign-in has ended.
  int wait_callback_status() const {
    // Polls every 10 ms for at most 20 s; a return of 0 means no status arrived in time.
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (*callback_status == 0 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(10ms);
    return *callback_status;
  }
};

net::Request get(std::string url) {
  net::Request r;
  r.url = std::move(url);
  return r;
}

net::Client local_client() {
  net::ClientConfig config;
  config.user_agent = "corvanelle-test local-mcp";
  return *net::build_client(config);
}

// The clock is pinned at 1'800'000'000 seconds after the epoch, which is why token_received_at is
// compared with that number. The timings are long enough that only a failure ends a case, unless a
// test shortens them.
SignInRequest request_for(const std::string& url, const Browser& browser, std::optional<std::string> challenge = std::nullopt) {
  SignInRequest r;
  r.client = local_client();
  r.server_url = url;
  r.www_authenticate = std::move(challenge);
  r.open_browser = browser.opener();
  r.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)); };
  r.timings.browser_wait = 30s;
  r.timings.overall = 60s;
  r.timings.request_timeout = 30s;
  return r;
}

std::expected<SignInResult, std::string> sign_in(SignInRequest r) {
  return runtime::block_on(oauth_sign_in(std::move(r)));
}

TEST(SignIn, RegistersAuthorizesAndExchangesWithTheIssuedSecret) {
  FakeService fake;
  FakeOAuthOptions options;
  options.client_secret = "s3cret";
  options.scopes_supported = {"read", "offline_access"};
  FakeAuthorizationServer as(fake, options);
  Browser browser;
  // The challenge names the resource metadata and the scopes "read write". Because offline_access
  // is in scopes_supported, the chosen scope becomes "read write offline_access", as both the
  // registration and the link below show.
  const std::string challenge = "Bearer resource_metadata=\"" + fake.url("/.well-known/oauth-protected-resource/mcp") +
                                "\", scope=\"read write\"";
  auto result = sign_in(request_for(as.resource_url(), browser, challenge));
  ASSERT_TRUE(result) << result.error();
  // 200 shows the callback listener accepted the redirect; the status is read from the browser's
  // own task after sign_in has returned.
  EXPECT_EQ(browser.wait_callback_status(), 200);

  const OAuthCredentials& c = result->credentials;
  EXPECT_EQ(c.client_id, "client-1");
  EXPECT_EQ(c.client_secret, "s3cret");
  ASSERT_TRUE(c.token_response);
  EXPECT_TRUE(c.token_response->access_token.starts_with("access-"));
  EXPECT_EQ(c.token_response->expires_in, 3600u);
  EXPECT_EQ(c.granted_scopes, (std::vector<std::string>{"read", "write", "offline_access"}));
  EXPECT_EQ(c.token_received_at, 1'800'000'000u);
  EXPECT_EQ(c.issuer, as.issuer());
  EXPECT_EQ(result->metadata.issuer, as.issuer());
  EXPECT_EQ(result->metadata.extra.at("grant_types_supported").size(), 2u);  // further members kept

  // The lock is held to the end of the test, while every recorded request is inspected.
  std::lock_guard lock(as.state->mutex);
  // The registration request, members in their order.
  ASSERT_EQ(as.state->clients.size(), 1u);
  // The redirect URI's port is picked at run time, so the expected registration JSON is built
  // around the recorded URI.
  const std::string redirect_uri = as.state->clients[0].redirect_uris.at(0);
  EXPECT_TRUE(redirect_uri.starts_with("http://127.0.0.1:") && redirect_uri.ends_with("/callback")) << redirect_uri;
  // The registration asks for token_endpoint_auth_method "none", yet the secret the fake issues in
  // its reply is what the exchange uses, as the Basic header below shows.
  EXPECT_EQ(as.state->clients[0].request.dump(),
            nlohmann::json::parse(R"({"client_name":"Corvanelle","redirect_uris":[")" + redirect_uri +
                                  R"("],"grant_types":["authorization_code","refresh_token"],"token_endpoint_auth_method":"none",)"
                                  R"("response_types":["code"],"scope":"read write offline_access","application_type":"native"})")
                .dump());
  // The link's parameters in their order.
  ASSERT_EQ(as.state->authorize_queries.size(), 1u);
  const auto pairs = parse_query(as.state->authorize_queries[0]);
  std::vector<std::string> keys;
  for (const auto& [k, v] : pairs) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"response_type", "client_id", "state", "code_challenge",
                                            "code_challenge_method", "redirect_uri", "scope", "resource"}));
  // The state has 22 characters, the length of a 16-byte URL-safe token. The challenge has 43, the
  // length of a base64url SHA-256 digest.
  EXPECT_EQ(find_query_value(pairs, "state")->size(), 22u);
  EXPECT_EQ(find_query_value(pairs, "code_challenge")->size(), 43u);
  EXPECT_EQ(find_query_value(pairs, "scope"), "read write offline_access");
  EXPECT_EQ(find_query_value(pairs, "resource"), as.resource_url());
  // The secret went as HTTP Basic, not in the body; the verifier went in the body.
  ASSERT_EQ(as.state->token_bodies.size(), 1u);
  EXPECT_TRUE(as.state->token_auth_headers[0].starts_with("Basic "));
  EXPECT_EQ(as.state->token_bodies[0].find("s3cret"), std::string::npos);
  EXPECT_NE(as.state->token_bodies[0].find("code_verifier="), std::string::npos);
}

TEST(SignIn, RefreshGrantKeepsWhatTheAnswerLeavesOut) {
  FakeService fake;
  FakeOAuthOptions options;
  options.client_secret = "s3cret";
  FakeAuthorizationServer as(fake, options);
  Browser browser;
  auto signed_in = sign_in(request_for(as.resource_url(), browser));
  ASSERT_TRUE(signed_in) << signed_in.error();
  const auto& md = signed_in->metadata;

  auto refreshes = std::make_shared<RefusedAddresses>();
  // The fetcher is set up as the sign-in's would be: the MCP server URL for the address policy,
  // and a guarded client that records refused addresses in fetcher.refused.
  Fetcher fetcher;
  fetcher.server_url = *url::parse(as.resource_url());
  fetcher.client = *guarded_client(net::ClientConfig{}, fetcher.server_url, fetcher.refused);
  // 500 s after the pinned sign-in time, so token_received_at must move from 1'800'000'000 to
  // 1'800'000'500.
  const auto later = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'500));

  struct Case {
    std::string name;
    bool rotate;
  };
  OAuthCredentials current = signed_in->credentials;
  // Both cases chain on the same credentials. First the fake rotates the refresh token; then it
  // omits refresh_token, and the previous one must be kept. client_secret and granted_scopes carry
  // over unchanged in both.
  for (const Case& c : {Case{"rotating refresh token", true}, Case{"answer without refresh token", false}}) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(as.state->mutex);
      // The option is changed under the same mutex that guards the rest of the fake's state.
      as.state->options.refresh_answer_has_refresh_token = c.rotate;
    }
    auto refreshed = runtime::block_on(refresh_access_token(fetcher, md, current, later));
    ASSERT_TRUE(refreshed) << display(refreshed.error());
    EXPECT_NE(refreshed->token_response->access_token, current.token_response->access_token);
    if (c.rotate) {
      EXPECT_NE(refreshed->token_response->refresh_token, current.token_response->refresh_token);
    } else {
      EXPECT_EQ(refreshed->token_response->refresh_token, current.token_response->refresh_token);
    }
    EXPECT_EQ(refreshed->token_received_at, 1'800'000'500u);
    EXPECT_EQ(refreshed->client_secret, "s3cret");
    EXPECT_EQ(refreshed->granted_scopes, current.granted_scopes);
    current = *refreshed;
  }

  struct Failure {
    std::string name;
    std::function<void(OAuthCredentials&)> spoil;
    AuthErrorKind kind;
  };
  // Each failure spoils a copy of the last good credentials: the refresh token removed, replaced
  // by one the fake does not know, or a stale client secret. All three must classify as
  // sign_in_required.
  const Failure failures[] = {
      {"no refresh token", [](OAuthCredentials& c) { c.token_response->refresh_token.reset(); }, AuthErrorKind::sign_in_required},
      {"refresh token revoked", [](OAuthCredentials& c) { c.token_response->refresh_token = "gone"; }, AuthErrorKind::sign_in_required},
      {"secret no longer valid", [](OAuthCredentials& c) { c.client_secret = "old"; }, AuthErrorKind::sign_in_required},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    OAuthCredentials spoiled = current;
    f.spoil(spoiled);
    auto r = runtime::block_on(refresh_access_token(fetcher, md, spoiled, later));
    ASSERT_FALSE(r);
    EXPECT_EQ(classify_auth_error(r.error()), f.kind) << display(r.error());
    EXPECT_EQ(display(r.error()).find("refresh-"), std::string::npos);  // no token in the text
  }
  // A token endpoint that cannot be reached is a hiccup, not a lost sign-in.
  AuthorizationServerMetadata unreachable = md;
  // Nothing accepts on this port, so the failure is a connection failure and must classify as
  // refresh_failed rather than sign_in_required.
  test::RefusedPort refused;
  unreachable.token_endpoint = "http://127.0.0.1:" + std::to_string(refused.port) + "/token";
  auto r = runtime::block_on(refresh_access_token(fetcher, unreachable, current, later));
  ASSERT_FALSE(r);
  EXPECT_EQ(classify_auth_error(r.error()), AuthErrorKind::refresh_failed);
}

TEST(SignIn, FailuresEndTheAttemptWithTheirMessage) {
  struct Case {
    std::string name;
    std::function<void(FakeAuthorizationServer&, FakeService&)> arrange;
    std::string message;  // a prefix
    bool browser_opened;
    bool token_requested = false;
  };
  // Both helpers return arrange steps that edit a copy of the served metadata and publish it with
  // set_metadata.
  auto without = [](const char* member) {
    return [member](FakeAuthorizationServer& as, FakeService&) {
      auto md = as.metadata;
      md.erase(member);
      as.set_metadata(md);
    };
  };
  auto with_member = [](const char* member, nlohmann::json value) {
    return [member, value](FakeAuthorizationServer& as, FakeService&) {
      auto md = as.metadata;
      md[member] = value;
      as.set_metadata(md);
    };
  };
  // message is matched as a prefix. browser_opened tells failures before the link was opened from
  // those after it. No case sets token_requested, so every case, including the token-endpoint
  // refusals, expects the fake to record no token body: those refusals happen before anything is
  // sent.
  const Case cases[] = {
      {"no registration endpoint", without("registration_endpoint"),
       "this server does not support dynamic client registration", false},
      {"registration refused", [](FakeAuthorizationServer&, FakeService& f) {
         f.route("POST", "/register", test::reply(500, "{\"error\":\"server_error\"}"));
       }, "client registration failed: http 500: {\"error\":\"server_error\"}", false},
      {"the server's error", [](FakeAuthorizationServer& as, FakeService&) {
         std::lock_guard lock(as.state->mutex);
         as.state->options.redirect_error = "access_denied";
       }, "authorization server returned access_denied: Denied by test", true},
      {"another attempt's state keeps the listener waiting", [](FakeAuthorizationServer& as, FakeService&) {
         std::lock_guard lock(as.state->mutex);
         // A wrong state does not fail the callback; the listener keeps waiting, so only the
         // browser wait, shortened below, ends this attempt.
         as.state->options.redirect_wrong_state = true;
       }, std::string(sign_in_timed_out), true},
      {"issuer of another server", with_member("issuer", "http://127.0.0.1:1/"),
       "could not discover the server's sign-in settings: metadata at ", false},
      {"malformed metadata", [](FakeAuthorizationServer&, FakeService& f) {
         f.route("GET", "/.well-known/oauth-authorization-server", test::reply(200, "{\"issuer\":1,"));
       }, "could not discover the server's sign-in settings: unreadable metadata at ", false},
      {"oversized metadata", [](FakeAuthorizationServer&, FakeService& f) {
         // 300 KiB of spaces; only the common discovery prefix of the message is checked.
         f.route("GET", "/.well-known/oauth-authorization-server", test::reply(200, std::string(300 * 1024, ' ')));
       }, "could not discover the server's sign-in settings: ", false},
      {"registration endpoint on a refused address", with_member("registration_endpoint", "http://0.0.0.0:9/register"),
       "client registration failed: refusing the address 0.0.0.0", false},
      {"token endpoint on a refused address", with_member("token_endpoint", "http://169.254.169.254/token"),
       "token exchange failed: refusing the address 169.254.169.254", true},
      {"token endpoint over plain http elsewhere", with_member("token_endpoint", "http://login.example/token"),
       "token exchange failed: refusing plain http to login.example (https is required)", true},
      {"issuer promised on the redirect but missing", with_member("authorization_response_iss_parameter_supported", true),
       "token exchange failed: the redirect carries no issuer", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService fake;
    FakeAuthorizationServer as(fake);
    c.arrange(as, fake);
    Browser browser;
    auto request = request_for(as.resource_url(), browser);
    request.timings.browser_wait = c.message == sign_in_timed_out ? 500ms : 30s;  // short where it ends the attempt
    auto result = sign_in(std::move(request));
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with(c.message)) << result.error();
    EXPECT_EQ(*browser.opened > 0, c.browser_opened);
    std::lock_guard lock(as.state->mutex);
    EXPECT_EQ(as.state->token_bodies.empty(), !c.token_requested);
    for (const auto& q : as.state->authorize_queries) {
      // Nothing secret of the attempt reaches the message.
      EXPECT_EQ(result.error().find(*find_query_value(parse_query(q), "state")), std::string::npos);
    }
  }
}

// The timeout text says the wait the browser had when the overall deadline cut it short of its own.
TEST(SignIn, TimedOutTextSaysTheWait) {
  struct Case {
    std::chrono::milliseconds waited;
    const char* within;
  };
  // Fractions become whole seconds (89.6 s reads as 90, 200 ms as 1), and 0 still reads as 1
  // second. Waits up to 90 s are given in seconds only. From 120 s they are split into minutes and
  // seconds, the seconds part is dropped when zero, and 1 takes the singular unit.
  const Case cases[] = {
      {300s, "5 minutes"},       {90s, "90 seconds"},  {150s, "2 minutes 30 seconds"}, {121s, "2 minutes 1 second"},
      {120s, "2 minutes"},       {60s, "60 seconds"},  {89'600ms, "90 seconds"},      {1s, "1 second"},
      {200ms, "1 second"},       {0ms, "1 second"},    {3'599'000ms, "59 minutes 59 seconds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.within);
    EXPECT_EQ(sign_in_timed_out_after(c.waited),
              std::string("sign-in timed out \xE2\x80\x94 no response from the browser within ") + c.within);
  }
  // The default 300 s wait gives exactly the sign_in_timed_out constant.
  EXPECT_EQ(sign_in_timed_out_after(300s), sign_in_timed_out);
}

TEST(SignIn, OverallDeadlineCutsTheBrowserWait) {
  FakeService fake;
  FakeAuthorizationServer as(fake);
  Browser browser;
  browser.follow = false;  // the user never answers
  auto request = request_for(as.resource_url(), browser);
  request.timings.browser_wait = 300s;
  request.timings.overall = 10s;  // the browser's page opens well before, and its wait ends with the attempt
  auto result = sign_in(std::move(request));
  ASSERT_FALSE(result);
  EXPECT_EQ(*browser.opened, 1);
  // The overall limit cut the 300 s browser wait short, so the text must not be the 5-minute one.
  // It must name some whole wait from 1 to 10 seconds, whatever time discovery and registration
  // took first.
  EXPECT_NE(result.error(), sign_in_timed_out);
  bool said = false;
  for (int s = 1; s <= 10; ++s) said = said || result.error() == sign_in_timed_out_after(std::chrono::seconds(s));
  EXPECT_TRUE(said) << result.error();
}

TEST(SignIn, IssuerOnTheRedirectIsChecked) {
  FakeService fake;
  FakeOAuthOptions options;
  // send_iss makes the fake put its issuer on the redirect, and the sign-in compares it as text
  // with the discovered issuer.
  options.send_iss = true;
  FakeAuthorizationServer as(fake, options);
  Browser browser;
  auto ok = sign_in(request_for(as.resource_url(), browser));
  ASSERT_TRUE(ok) << ok.error();
  // The same redirect against metadata that names another issuer at the same address.
  auto md = as.metadata;
  md["issuer"] = fake.base_url();  // the same URL once parsed: discovery accepts it, the redirect's text differs
  as.set_metadata(md);
  auto mismatch = sign_in(request_for(as.resource_url(), browser));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error(), "token exchange failed: the redirect names another issuer than the authorization server");
}

TEST(SignIn, CancelWhileThePageIsOpenClosesThePort) {
  FakeService fake;
  FakeAuthorizationServer as(fake);
  Browser browser;
  browser.follow = false;
  auto request = request_for(as.resource_url(), browser);
  request.timings.browser_wait = 60s;  // only the cancellation ends this attempt
  // The receiver goes into the request. A thread fires the sender once the browser counter shows
  // the link was opened, so the cancellation lands while the callback listener is waiting.
  auto [cancel_tx, cancel_rx] = runtime::cancel_pair();
  request.cancel = cancel_rx;
  auto opened = browser.opened;
  std::thread canceller([&, tx = std::move(cancel_tx)]() mutable {
    while (*opened == 0) std::this_thread::sleep_for(5ms);
    tx.cancel();
  });
  auto result = sign_in(std::move(request));
  canceller.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), sign_in_cancelled);
  std::lock_guard lock(as.state->mutex);
  ASSERT_EQ(as.state->clients.size(), 1u);
  // The redirect URI's port is closed once the attempt ended.
  const std::string redirect = as.state->clients[0].redirect_uris[0];
  // The send must fail because the listener on the redirect URI's port no longer accepts.
  auto probe = runtime::block_on(net::send(local_client(), get(redirect)));
  EXPECT_FALSE(probe);
}

TEST(SignIn, CancelledOrOutOfTimeBeforeTheBrowser) {
  FakeService fake;
  FakeAuthorizationServer as(fake);
  // The metadata request never gets an answer, so neither case gets as far as opening the browser.
  fake.route("GET", "/.well-known/oauth-authorization-server", [](test::Exchange& ex) -> asio::awaitable<void> {
    co_await ex.stall();
  });
  struct Case {
    std::string name;
    bool cancel_first;
    std::string message;
  };
  // A cancellation fired before the start gives sign_in_cancelled, despite the 60 s limit. The
  // stall under a 400 ms overall limit gives sign_in_server_timed_out, not the browser timeout
  // text.
  for (const Case& c : {Case{"cancelled before anything", true, std::string(sign_in_cancelled)},
                        Case{"a server that never answers", false, std::string(sign_in_server_timed_out)}}) {
    SCOPED_TRACE(c.name);
    Browser browser;
    auto request = request_for(as.resource_url(), browser);
    request.timings.overall = c.cancel_first ? 60s : 400ms;  // short where it ends the attempt
    auto [tx, rx] = runtime::cancel_pair();
    if (c.cancel_first) tx.cancel();
    request.cancel = rx;
    auto result = sign_in(std::move(request));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.message);
    EXPECT_EQ(*browser.opened, 0);
  }
}

TEST(SignIn, ScopeChoice) {
  struct Case {
    std::string name;
    std::vector<std::string> challenge, resource;
    std::optional<std::vector<std::string>> supported;
    std::vector<std::string> expected;
  };
  // Challenge scopes come first, then the resource's, each only once. offline_access is appended
  // only when scopes_supported lists it. With no scopes asked, the metadata's list is used as it
  // stands, and with no list either the result is empty.
  const Case cases[] = {
      {"challenge scopes, offline access added", {"read", "write"}, {}, std::vector<std::string>{"offline_access"},
       {"read", "write", "offline_access"}},
      {"none asked: the metadata's as listed", {}, {}, std::vector<std::string>{"a", "offline_access"}, {"a", "offline_access"}},
      {"no scopes anywhere", {}, {}, std::nullopt, {}},
      {"challenge then resource, no repeats", {"a", "b"}, {"b", "c"}, std::nullopt, {"a", "b", "c"}},
      {"offline access not supported", {"a"}, {}, std::vector<std::string>{"a"}, {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AuthorizationServerMetadata md;
    md.scopes_supported = c.supported;
    EXPECT_EQ(choose_scopes({}, c.challenge, c.resource, md), c.expected);
  }
  AuthorizationServerMetadata md;
  md.authorization_endpoint = "https://as/authorize?tenant=x";
  // The link keeps the endpoint's own query and appends to it with '&'. Each value is form-encoded
  // (the space in "c id" becomes '+'), S256 is fixed as the method, and scope is left out when the
  // list is empty.
  EXPECT_EQ(authorization_link(md, "c id", "S", "C", "http://127.0.0.1:5/callback", {}, "http://r/mcp"),
            "https://as/authorize?tenant=x&response_type=code&client_id=c+id&state=S&code_challenge=C&"
            "code_challenge_method=S256&redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2Fcallback&resource=http%3A%2F%2Fr%2Fmcp");
}

TEST(SignIn, GuardedClientRefusesSpecialAddressesAtConnect) {
  FakeService fake;
  fake.route("GET", "/x", test::reply(200, "reached"));
  // 0.0.0.0 reaches the local listener on Linux: only the connect-time filter stops it.
  const std::string url = "http://0.0.0.0:" + std::to_string(fake.port()) + "/x";
  auto plain = runtime::block_on(net::send(local_client(), get(url)));
  ASSERT_TRUE(plain) << net::display(plain.error());
  Fetcher fetcher;
  // The guarded client reuses the plain client's config. Its refusal surfaces as a net::Connect
  // error, and the refused address is kept in fetcher.refused->last, read under its mutex.
  fetcher.client = *guarded_client(net::client_config(local_client()), *url::parse(fake.url("/mcp")), fetcher.refused);
  auto guarded = runtime::block_on(net::send(fetcher.client, get(url)));
  ASSERT_FALSE(guarded);
  EXPECT_TRUE(std::holds_alternative<net::Connect>(guarded.error()));
  std::lock_guard lock(fetcher.refused->mutex);
  EXPECT_EQ(fetcher.refused->last, "0.0.0.0");
}

// A name that leads (here through the resolve seam) to the loopback address is reached only for a server on
// this machine or under the server's own name: for any other server the token request, with its code and
// verifier, is refused before anything is sent.
TEST(SignIn, GuardedClientJudgesWhereANameLeadsAgainstTheServer) {
  FakeService fake({.tls = true, .hosts = {"auth.test"}});
  fake.route("POST", "/token", test::reply(200, "{}"));
  const std::string port = std::to_string(fake.port());
  struct Case {
    std::string server;
    bool reached;
  };
  // Reached for loopback servers and for a server whose own host is auth.test. Refused for a
  // public server, and for one on a private address, whose /16 does not include loopback.
  const Case cases[] = {
      {"https://localhost:" + port + "/mcp", true},
      {"http://127.0.0.1:3000/mcp", true},
      {"http://[::1]:3000/mcp", true},
      {"https://auth.test/mcp", true},
      {"https://mcp.example/mcp", false},
      {"https://192.168.1.20/mcp", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    net::ClientConfig config;
    config.ca_file = fake.ca_file();
    config.resolve["auth.test:" + port] = "127.0.0.1";
    Fetcher fetcher;
    fetcher.server_url = *url::parse(c.server);
    fetcher.client = *guarded_client(std::move(config), fetcher.server_url, fetcher.refused);
    net::Request request;
    request.method = "POST";
    request.url = "https://auth.test:" + port + "/token";
    request.body = net::BytesBody{"code=c&code_verifier=v", "application/x-www-form-urlencoded"};
    // The fake's request count before and after is how the test shows that a refused request sent
    // nothing.
    const std::size_t before = fake.requests().size();
    auto answer = runtime::block_on(fetch(fetcher, std::move(request)));
    if (c.reached) {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(answer->status, 200);
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), "refusing the address 127.0.0.1");
      EXPECT_EQ(fake.requests().size(), before);
    }
  }
}

}  // namespace
}  // namespace corvanelle::oauth
