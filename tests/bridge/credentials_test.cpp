// Relayed requests to a server signed in with OAuth, against the fake authorization server's token endpoint
// (127.0.0.1): refreshes before use and after a 401, refreshes shared by concurrent requests, and servers
// marked as needing a sign-in when no usable credential is left.
#include <gtest/gtest.h>

#include <atomic>

#include "bridge/credentials.hpp"
#include "bridge/fixture.hpp"
#include "oauth/token.hpp"
#include "runtime/clock.hpp"
#include "runtime/watch.hpp"
#include "support/fake_oauth.hpp"

namespace corvanelle::bridge {
namespace {

using namespace testing;
using test::Exchange;

// Client secret of "client-1" unless the client is public; it goes to the token endpoint only as
// HTTP Basic authentication, and no test may find it in the log.
constexpr const char* secret = "s3cret-of-the-client";

// Unix seconds of the current time; each stored token's received_at is this value minus an age, so
// the time left is 3600 minus that age.
std::uint64_t now_seconds() { return oauth::unix_seconds(runtime::system_now()); }

// The token endpoint and a protected MCP endpoint at /mcp, which takes the access tokens the endpoint issued
// ("access-…") and "good-static", and answers every other bearer 401. The client "client-1" is registered
// (with `secret` unless public) and holds the refresh token "refresh-0".
struct Protected {
  test::FakeService service;
  test::FakeAuthorizationServer auth;
  std::mutex mutex;
  std::vector<std::string> bearers;  // the Authorization value of each request to /mcp
  // Counts the 401 answers and is raised before the hold below, so with hold_rejections_until = 5
  // every rejected request waits until all five have arrived; atomic because several handlers run
  // at once.
  std::atomic<int> rejected{0};
  int hold_rejections_until = 0;     // 401s wait until this many requests were rejected
  // Refuses even the tokens the endpoint issued, so a freshly refreshed token is answered 401 too.
  bool reject_all = false;

  // The client and its refresh token are written under the authorization server's own mutex,
  // because its token endpoint reads that same state while requests run.
  explicit Protected(bool public_client = false, test::FakeOAuthOptions options = {}) : auth(service, options) {
    {
      std::lock_guard lock(auth.state->mutex);
      std::optional<std::string> client_secret;
      // A public client is registered with no secret, so a refresh has to name the client in the
      // form instead.
      if (!public_client) client_secret = secret;
      auth.state->clients.push_back({"client-1", client_secret, {"http://127.0.0.1/callback"}, nlohmann::json::object()});
      // The endpoint accepts "refresh-0" only while this entry exists; clearing the map makes
      // every refresh fail with invalid_grant.
      auth.state->refresh_tokens["refresh-0"] = "client-1";
    }
    // "*" takes every method; each request's bearer is recorded before it is judged, so seen()
    // also shows the rejected tries.
    service.route("*", "/mcp", [this](Exchange& ex) -> asio::awaitable<void> {
      // A request without Authorization counts as the empty bearer, which is never accepted.
      const std::string bearer = ex.request.header("authorization").value_or("");
      {
        std::lock_guard lock(mutex);
        bearers.push_back(bearer);
      }
      const bool accepted = !reject_all && (bearer.starts_with("Bearer access-") || bearer == "Bearer good-static");
      if (!accepted) {
        ++rejected;
        while (rejected.load() < hold_rejections_until) co_await ex.sleep(2ms);
        // The 401 carries a Bearer challenge and an empty body.
        test::Headers challenge{{"www-authenticate", "Bearer"}};
        std::string empty;
        co_await ex.respond(401, std::move(empty), std::move(challenge));
        co_return;
      }
      test::Headers headers{{"content-type", "application/json"}};
      std::string body = R"({"ok":true})";
      co_await ex.respond(200, std::move(body), std::move(headers));
    });
  }

  // Returns a copy under the mutex, because handlers may still be appending.
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return bearers;
  }
  // One body per request the token endpoint received, so this counts refresh attempts, both
  // successful and refused.
  std::size_t token_requests() {
    std::lock_guard lock(auth.state->mutex);
    return auth.state->token_bodies.size();
  }

  // A registered server signed in at this authorization server.
  ServerRecord record(std::string access_token, std::uint64_t received_at, std::optional<std::uint64_t> expires_in = 3600,
                      bool with_secret = true) {
    // Built fresh on each call; the test compares a stored record against a second call with the
    // same arguments.
    ServerRecord r = registered("lm_a", service.url("/mcp"));
    local_mcp::OAuthState o;
    // The metadata is parsed from the fake server's own document, so the token endpoint the relay
    // refreshes at is this fake's.
    o.metadata = *oauth::read_metadata(auth.metadata.dump());
    oauth::OAuthCredentials c;
    c.client_id = "client-1";
    // Holds the access token to test, its lifetime (3600 s by default) and "refresh-0", the one
    // refresh token the endpoint knows.
    c.token_response = oauth::TokenResponse{std::move(access_token), "Bearer", expires_in, "refresh-0", std::nullopt,
                                            nlohmann::json::object()};
    // The age of the token is measured from here: received 3571 s ago with 3600 s of lifetime
    // leaves 29 s.
    c.token_received_at = received_at;
    // Left out for a public client, whose stored credentials must stay without a secret after a
    // refresh too.
    if (with_secret) c.client_secret = secret;
    o.credentials = std::move(c);
    r.auth = std::move(o);
    return r;
  }
};

// Expects an OAuthState holding credentials; std::get throws if the record holds another kind of
// auth.
const oauth::OAuthCredentials& credentials_of(const ServerRecord& r) {
  return *std::get<local_mcp::OAuthState>(r.auth).credentials;
}

TEST(BridgeCredentials, RefreshedBeforeUseOrOnceAfterA401) {
  struct Case {
    const char* name;
    std::string stored_token;
    std::uint64_t age;                  // seconds since the stored token was received (lifetime 3600 s)
    bool public_client = false;
    bool answer_keeps_refresh = false;  // the token endpoint leaves "refresh_token" out of its answer
    // 0 means the stored token was sent without any request to the token endpoint.
    std::size_t token_requests;
    std::size_t mcp_requests;           // the last one with the token now stored
  };
  const Case cases[] = {
      {"a token with time left is used as it is", "access-stored", 100, false, false, 0, 1},
      {"30 s left: still used as it is", "access-stored", 3570, false, false, 0, 1},
      {"29 s left: refreshed before use", "access-stored", 3571, false, false, 1, 1},
      {"rejected with 401: one refresh, one resend", "stale-token", 100, false, false, 1, 2},
      {"a public client refreshes without a secret", "access-stored", 3590, true, false, 1, 1},
      {"an answer without refresh_token keeps the previous one", "stale-token", 100, false, true, 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The ages sit a second either side of the refresh margin: the wall clock must not move meanwhile.
    runtime::ScopedFakeClock clock;
    test::FakeOAuthOptions options;
    // When this is false, the refresh answer omits refresh_token, and the stored "refresh-0" must
    // survive the refresh.
    options.refresh_answer_has_refresh_token = !c.answer_keeps_refresh;
    Protected server(c.public_client, options);
    Bench bench;
    const auto start = now_seconds();
    bench.put({server.record(c.stored_token, start - c.age, 3600, !c.public_client)});
    RelaySide relay;
    local_mcp::testing::LogCapture log;
    // The counter is global, so only its growth during this request is compared.
    const auto clients_before = oauth_clients_built();

    auto answer = relay_one(relay, bench.env(), http_request("r1", "POST", "/mcp", R"({"jsonrpc":"2.0","id":1,"method":"ping"})"));
    EXPECT_EQ(answer.order, "response body end") << answer.error_code << " " << answer.error_message;
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(server.token_requests(), c.token_requests);
    // A refresh client is built only when a token request is actually made, so none is built when
    // the stored token has time left.
    EXPECT_EQ(oauth_clients_built() - clients_before, c.token_requests) << "a refresh client only for a token request";
    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), c.mcp_requests);

    const auto stored = bench.record("lm_a");
    const auto& now = credentials_of(stored);
    // The bearer of the last request is the one now stored, so the token that was sent and the
    // token that was saved agree.
    EXPECT_EQ(seen.back(), "Bearer " + now.token_response->access_token);
    EXPECT_EQ(stored.status, ServerStatus::online) << "not marked";
    EXPECT_EQ(now.client_secret, c.public_client ? std::nullopt : std::optional<std::string>(secret));
    if (c.token_requests == 0) {
      // Without a refresh, the stored credentials equal a newly built record with the same inputs,
      // field for field.
      EXPECT_EQ(now, credentials_of(server.record(c.stored_token, start - c.age, 3600, !c.public_client)));
      continue;
    }
    EXPECT_NE(now.token_response->access_token, c.stored_token);
    EXPECT_GE(now.token_received_at.value_or(0), start);
    EXPECT_EQ(now.client_id, "client-1");
    // True only in the case whose answer omitted refresh_token; otherwise the new refresh token
    // replaces "refresh-0".
    EXPECT_EQ(now.token_response->refresh_token == "refresh-0", c.answer_keeps_refresh);
    {
      std::lock_guard lock(server.auth.state->mutex);
      const auto& body = server.auth.state->token_bodies.back();
      EXPECT_NE(body.find("grant_type=refresh_token"), std::string::npos);
      EXPECT_NE(body.find("refresh_token=refresh-0"), std::string::npos);
      // The registration's secret goes as HTTP Basic authentication; a public client names itself in the form.
      EXPECT_EQ(server.auth.state->token_auth_headers.back().starts_with("Basic "), !c.public_client);
      EXPECT_EQ(body.find("client_id=client-1") != std::string::npos, c.public_client);
    }
    // The new credentials reached the windows and the store file.
    bool told = false;
    // A refresh that gives new credentials must emit "local-mcp:changed" at least once.
    for (const auto& [name, payload] : bench.events.taken()) told = told || name == "local-mcp:changed";
    EXPECT_TRUE(told);
    // No token, refresh token or secret may reach the log, whether in full or by prefix.
    for (const char* s : {"access-", "refresh-", "stale-token", secret}) EXPECT_FALSE(log.has(s)) << s;
  }
}

// In the first case 10 s are left, so all five refresh before use; in the second all five are
// answered 401 before any of them refreshes.
TEST(BridgeCredentials, ConcurrentRequestsShareOneRefresh) {
  struct Case {
    const char* name;
    std::string stored_token;
    std::uint64_t age;
    bool rejected_together;  // the server answers the five requests 401 only once all five have arrived
  };
  const Case cases[] = {
      {"five requests find the token about to expire", "access-stored", 3590, false},
      {"five requests rejected with 401 at the same time", "stale-token", 100, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Protected server;
    // The 401s are held back until all five requests have been rejected, so every request meets
    // the stale token before any refresh finishes.
    if (c.rejected_together) server.hold_rejections_until = 5;
    Bench bench;
    bench.put({server.record(c.stored_token, now_seconds() - c.age)});
    RelaySide relay;
    const auto clients_before = oauth_clients_built();
    std::vector<runtime::JoinHandle> tasks;
    for (int i = 0; i < 5; ++i) {
      tasks.push_back(relay.start(bench.env(), http_request("r" + std::to_string(i), "POST", "/mcp", R"({"id":1})")));
    }
    // Every task is joined before the counts are read.
    for (auto& t : tasks) runtime::block_on(t.wait());
    // With rotating refresh tokens a second refresh would have been refused, and the server marked.
    EXPECT_EQ(server.token_requests(), 1u);
    EXPECT_EQ(oauth_clients_built() - clients_before, 1u) << "the requests that found the token refreshed built none";
    for (int i = 0; i < 5; ++i) EXPECT_EQ(reassemble(relay.frames("r" + std::to_string(i))).status, 200) << i;
    const auto stored = bench.record("lm_a");
    EXPECT_EQ(stored.status, ServerStatus::online);
    std::set<std::string> accepted;
    // The bearers accepted from the endpoint's tokens, apart from the stored one, must be just the
    // single refreshed token.
    for (const auto& b : server.seen())
      if (b.starts_with("Bearer access-") && b != "Bearer access-stored") accepted.insert(b);
    EXPECT_EQ(accepted, std::set<std::string>{"Bearer " + credentials_of(stored).token_response->access_token});
  }
}

// Every case ends in auth_expired with the record set to needs_auth; the counts show how far each
// case got before it gave up.
TEST(BridgeCredentials, AServerWithoutUsableCredentialIsMarked) {
  struct Case {
    const char* name;
    std::function<ServerRecord(Protected&)> record;
    bool reject_all = false;
    bool forget_refresh_token = false;  // the token endpoint no longer knows "refresh-0"
    std::string message;
    std::size_t token_requests;
    std::size_t mcp_requests;
  };
  const std::uint64_t now = now_seconds();
  const std::vector<Case> cases = {
      {"a pasted token rejected", [](Protected& p) {
         auto r = registered("lm_a", p.service.url("/mcp"));
         r.auth = local_mcp::StaticToken{"pasted-secret"};
         return r;
       }, false, false, "the server rejected its credential (401)", 0, 1},
      {"no credential rejected", [](Protected& p) { return registered("lm_a", p.service.url("/mcp")); }, false, false,
       "the server rejected its credential (401)", 0, 1},
      {"signed in, but no credentials kept", [](Protected& p) {
         // received_at 0 does not matter, because the credentials are dropped, and nothing at all
         // is forwarded.
         auto r = p.record("access-stored", 0);
         std::get<local_mcp::OAuthState>(r.auth).credentials.reset();
         return r;
       }, false, false, "not signed in", 0, 0},
      {"refresh before use refused", [now](Protected& p) { return p.record("access-stored", now - 3590); }, false, true,
       "OAuth authorization required", 1, 0},
      {"refresh after a 401 refused", [now](Protected& p) { return p.record("stale-token", now); }, false, true,
       "sign-in required: token endpoint answered http 400: invalid_grant", 1, 1},
      {"the new token rejected too", [now](Protected& p) { return p.record("access-stored", now); }, true, false,
       "the server rejected its credential (401)", 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Protected server;
    server.reject_all = c.reject_all;
    if (c.forget_refresh_token) {
      std::lock_guard lock(server.auth.state->mutex);
      server.auth.state->refresh_tokens.clear();
    }
    Bench bench;
    bench.put({c.record(server)});
    // Empties the events raised by put, so only those of this request are counted below.
    bench.events.taken();
    // nudge goes into the relay handle; nudged counts how many times the relay was asked to
    // announce its connections again.
    auto [nudge, nudged] = runtime::counter_pair();
    {
      std::lock_guard lock(bench.relay_slot.mutex);
      bench.relay_slot.handle = relay_protocol::RelayHandle{"org-1", {}, std::move(nudge), {}};
    }
    RelaySide relay;
    local_mcp::testing::LogCapture log;
    const auto clients_before = oauth_clients_built();

    auto answer = relay_one(relay, bench.env(), http_request("r1", "POST", "/mcp", "{}"));
    EXPECT_EQ(answer.order, "error");
    EXPECT_EQ(answer.error_code, "auth_expired");
    EXPECT_EQ(answer.error_message, c.message);
    EXPECT_EQ(server.token_requests(), c.token_requests);
    EXPECT_EQ(oauth_clients_built() - clients_before, c.token_requests);
    EXPECT_EQ(server.seen().size(), c.mcp_requests);
    const auto stored = bench.record("lm_a");
    EXPECT_EQ(stored.status, ServerStatus::needs_auth);
    EXPECT_EQ(stored.last_error, c.message);
    // Saved and announced when marked (and before, when a refresh gave new credentials).
    EXPECT_EQ(bench.events.taken().size(), c.reject_all ? 2u : 1u);
    EXPECT_EQ(nudged.value(), 1u) << "the relay announces its connections again";
    // The warning names the server id and the message, but never the credential itself.
    EXPECT_TRUE(log.has("app_lib::local_mcp warning local-mcp: lm_a needs sign-in: " + c.message)) << log.text();
    for (const char* s : {"access-", "refresh-", "stale-token", "pasted-secret", secret}) EXPECT_FALSE(log.has(s)) << s;
  }
}

// /token answers 503, so the refresh before use (10 s left) fails without a verdict; the stored
// token is forwarded, and the server stays online.
TEST(BridgeCredentials, ARefreshHiccupForwardsWithTheStoredToken) {
  Protected server;
  server.service.route("POST", "/token", test::reply(503, "busy"));
  Bench bench;
  bench.put({server.record("access-stored", now_seconds() - 3590)});
  RelaySide relay;
  local_mcp::testing::LogCapture log;
  auto answer = relay_one(relay, bench.env(), http_request("r1", "POST", "/mcp", "{}"));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(server.seen(), std::vector<std::string>{"Bearer access-stored"});
  EXPECT_EQ(bench.record("lm_a").status, ServerStatus::online);
  EXPECT_TRUE(log.has("app_lib::local_mcp::relay warning local-mcp: token refresh hiccup for lm_a: token endpoint answered http 503"))
      << log.text();
}

TEST(BridgeCredentials, MarkingAServerThatIsGoneStillNudgesTheRelay) {
  Bench bench;
  // The URL is never contacted here; the record only shows that another server stays untouched.
  bench.put({registered("lm_a", "http://127.0.0.1:9/mcp")});
  bench.events.taken();
  auto [nudge, nudged] = runtime::counter_pair();
  {
    std::lock_guard lock(bench.relay_slot.mutex);
    bench.relay_slot.handle = relay_protocol::RelayHandle{"org-1", {}, std::move(nudge), {}};
  }
  // The id is not in the store: nothing is saved or emitted, yet the relay is nudged once.
  runtime::block_on(set_server_needs_auth(bench.state, bench.relay_slot, "lm_gone", "server removed"));
  EXPECT_TRUE(bench.events.taken().empty());
  EXPECT_EQ(bench.record("lm_a").status, ServerStatus::online);
  EXPECT_EQ(nudged.value(), 1u);
}

}  // namespace
}  // namespace corvanelle::bridge
