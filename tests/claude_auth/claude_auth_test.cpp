/*
 * Tests the sign-in flow, which builds an authorize URL with PKCE values, keeps one pending
 * sign-in and trades a pasted code for tokens at a token endpoint played by a TLS FakeService. The
 * fixture wires ClaudeAuthSeams so that HTTPS to the platform host reaches the fake, launcher
 * calls are recorded, the clock is fixed and the exchange has a time-out. Tests call begin before
 * complete, because complete checks the pasted state against the pending sign-in. Once an exchange
 * is attempted, complete clears the pending sign-in whether or not it succeeds. Error texts are
 * checked never to contain the pasted code or the verifier.
 */
#include "claude_auth/claude_auth.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "corvanelle/build_settings.hpp"
#include "net/http.hpp"
#include "oauth/pkce.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_service.hpp"

namespace corvanelle::claude_auth {
namespace {

using namespace std::chrono_literals;
using test::Exchange;
using test::FakeService;
namespace asio = boost::asio;

// Exact user-facing texts that complete returns for an empty code, for no sign-in in progress and
// for a mismatched state; they are compared whole.
const std::string dash = "\xE2\x80\x94";
const std::string msg_empty = "that code looks empty " + dash + " copy it again from the browser";
const std::string msg_none = "no sign-in in progress " + dash + " start again";
const std::string msg_other = "that code is from a different sign-in " + dash + " start again";

// Drives an awaitable to completion on the runtime so the tests stay synchronous.
template <class T>
T run(asio::awaitable<T> task) {
  return runtime::block_on(std::move(task));
}

// Returns the still-encoded value of key from the URL's query, or <absent> when no pair starts
// with key=. It steps from the '?' through each '&' and compares the start of each pair, so
// xclient_id=1 doesn't match client_id. For "u?a=1&b=2" and key b, the second pair matches with no
// '&' after it, giving 2.
std::string query_value(std::string_view url, std::string_view key) {
  const std::string needle = std::string(key) + "=";
  auto q = url.find('?');
  while (q != std::string_view::npos) {
    auto start = q + 1;
    if (url.substr(start, needle.size()) == needle) {
      auto end = url.find('&', start);
      // The length is end minus start minus the key= prefix; npos means the value runs to the end
      // of the URL.
      return std::string(url.substr(start + needle.size(), end == std::string_view::npos ? url.npos : end - start - needle.size()));
    }
    q = url.find('&', start);
  }
  return "<absent>";
}

// The pasted text is trimmed and split at the first '#', and each side is trimmed again. With no
// '#' the state is absent, and with nothing after it the state is an empty string, so "#st" gives
// an empty code and state st.
TEST(ClaudeAuthText, PastedCodeAndScopes) {
  struct Case {
    std::string pasted, code;
    std::optional<std::string> state;
  };
  const Case cases[] = {
      {"abc", "abc", std::nullopt},
      {"  abc#st  ", "abc", "st"},
      {"abc # st ", "abc", "st"},
      {" abc #  ", "abc", ""},
      {"abc#s1#s2", "abc", "s1#s2"},
      {"\xE3\x80\x80" "abc\xC2\xA0#\tst\n", "abc", "st"},   // ideographic and no-break spaces trimmed
      {" \t\n", "", std::nullopt},
      {"#st", "", "st"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pasted);
    auto p = split_pasted_code(c.pasted);
    EXPECT_EQ(p.code, c.code);
    EXPECT_EQ(p.state, c.state);
  }
}

// The platform's token endpoint played by the fake service, reached through the client's test seams.
class ClaudeAuth : public ::testing::Test {
 protected:
  // Clears the client id variable so each test starts from the built-in id, and sends the platform
  // host's port 443 to the fake's local port, trusting its CA file. The launcher records each URI
  // and fails with launch_error when one is set. The fixed now of 1700000000 is what expires_in is
  // added to.
  void SetUp() override {
    unsetenv(std::string(client_id_variable).c_str());
    seams.http = {fake.ca_file(), {{"platform.claude.com:443", "127.0.0.1:" + std::to_string(fake.port())}}};
    seams.launcher = [this](std::string_view uri) -> std::expected<void, std::string> {
      opened.emplace_back(uri);
      if (launch_error) return std::unexpected(*launch_error);
      return {};
    };
    seams.unix_now = [] { return std::int64_t{1'700'000'000}; };
    seams.exchange_timeout = 10s;
  }
  // Clears the variable again so a value set by a test doesn't carry into later tests in the same
  // process.
  void TearDown() override { unsetenv(std::string(client_id_variable).c_str()); }

  // Copies the pending sign-in while holding the registry's mutex.
  std::optional<PendingClaudeSignIn> pending_sign_in() {
    std::lock_guard lock(sign_ins.mutex);
    return sign_ins.pending;
  }

  // Replaces the token route with a fixed reply, with a JSON content type unless headers are
  // given.
  void answer(int status, std::string body, test::Headers headers = {{"content-type", "application/json"}}) {
    fake.route("POST", "/v1/oauth/token", test::reply(status, std::move(body), std::move(headers)));
  }
  // Fails the test if begin errs, and returns an empty string then so callers can go on.
  std::string begin() {
    auto url = run(claude_auth_begin(sign_ins, seams));
    EXPECT_TRUE(url) << url.error();
    return url ? *url : std::string();
  }
  std::expected<ClaudeTokens, std::string> complete(std::string pasted) {
    return run(claude_auth_complete(sign_ins, std::move(pasted), seams));
  }

  // TLS with the platform host name, so the client's HTTPS to that host is served by the fake.
  FakeService fake{{.tls = true, .hosts = {"platform.claude.com"}}};
  ClaudeSignIns sign_ins;
  ClaudeAuthSeams seams;
  // Every URI passed to the launcher, in call order.
  std::vector<std::string> opened;
  std::optional<std::string> launch_error;
};

// Verifier and state are 43 characters each. The query's order and encoding are checked exactly,
// with the challenge computed from the stored verifier. The URL returned is also the one handed to
// the launcher.
TEST_F(ClaudeAuth, BeginBuildsTheAuthorizeUrlAndOpensIt) {
  const std::string url = begin();
  auto pending = pending_sign_in();
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->verifier.size(), 43u);
  EXPECT_EQ(pending->state.size(), 43u);
  const std::string expected =
      std::string(authorize_url) + "?code=true&client_id=" + std::string(build::claude_client_id) + "&response_type=code" +
      "&redirect_uri=https%3A%2F%2Fplatform.claude.com%2Foauth%2Fcode%2Fcallback&scope=user%3Ainference" +
      "&code_challenge=" + oauth::code_challenge(pending->verifier) + "&code_challenge_method=S256&state=" + pending->state;
  EXPECT_EQ(url, expected);
  EXPECT_EQ(opened, std::vector<std::string>{url});

  // A second begin replaces the first with fresh values.
  begin();
  auto second = pending_sign_in();
  ASSERT_TRUE(second);
  EXPECT_NE(second->state, pending->state);
  EXPECT_NE(second->verifier, pending->verifier);
}

// The environment value is percent-encoded in the URL, so a space becomes %20, but goes into the
// JSON body as-is. An empty value gives an empty client_id.
TEST_F(ClaudeAuth, ClientIdFromTheEnvironment) {
  setenv(std::string(client_id_variable).c_str(), "my client", 1);
  const std::string url = begin();
  EXPECT_EQ(query_value(url, "client_id"), "my%20client");
  answer(200, R"({"access_token":"at"})");
  ASSERT_TRUE(complete("the-code"));
  auto log = fake.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].body.find(R"("client_id":"my client")"), std::string::npos) << log[0].body;

  setenv(std::string(client_id_variable).c_str(), "", 1);
  EXPECT_EQ(query_value(begin(), "client_id"), "");
  setenv(std::string(client_id_variable).c_str(), "bad\xFF", 1);  // not UTF-8: the built-in id
  EXPECT_EQ(claude_client_id(), build::claude_client_id);
}

// A launcher error comes back word for word and the pending sign-in is kept; a null launcher has
// its own fixed error.
TEST_F(ClaudeAuth, OpenerFailureIsPassedOnAndTheSignInStays) {
  launch_error = "Launcher open failed with 1";
  auto url = run(claude_auth_begin(sign_ins, seams));
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error(), "Launcher open failed with 1");
  EXPECT_TRUE(pending_sign_in());

  // The blocking task itself failing is the opener task's failure, not the end of the process.
  seams.launcher = [](std::string_view) -> std::expected<void, std::string> { throw std::runtime_error("no threads"); };
  auto thrown = run(claude_auth_begin(sign_ins, seams));
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error(), "opener task failed: no threads");
  seams.launcher = nullptr;
  EXPECT_EQ(run(claude_auth_begin(sign_ins, seams)).error(), "no system opener in this build");
}

// The pasted text is trimmed and its state matches. expires_at is the fixed now plus expires_in,
// 1700000000 + 3600 = 1700003600. The scope splits on runs of spaces, and unknown members such as
// extra are ignored. The body has sorted keys, the state and a fixed expires_in. No device header
// is sent, the user agent doesn't mention corvanelle, and success clears the sign-in.
TEST_F(ClaudeAuth, ExchangeSendsTheBodyAndReadsTheTokens) {
  begin();
  const auto pending = *pending_sign_in();
  answer(200, R"({"access_token":"at-1","refresh_token":"rt-1","expires_in":3600,"scope":"user:inference  user:profile","extra":1})");
  auto tokens = complete("  the-code#" + pending.state + " \n");
  ASSERT_TRUE(tokens) << tokens.error();
  EXPECT_EQ(to_json(*tokens).dump(),
            R"({"access_token":"at-1","refresh_token":"rt-1","expires_at":1700003600,"scopes":["user:inference","user:profile"]})");

  auto log = fake.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].target, "/v1/oauth/token");
  EXPECT_EQ(log[0].body, R"({"client_id":")" + std::string(build::claude_client_id) + R"(","code":"the-code","code_verifier":")" +
                             pending.verifier + R"(","expires_in":31536000,"grant_type":"authorization_code",)" +
                             R"("redirect_uri":"https://platform.claude.com/oauth/code/callback","state":")" +
                             pending.state + R"("})");
  EXPECT_EQ(log[0].header("content-type"), "application/json");
  EXPECT_FALSE(log[0].header("x-corvanelle-device"));
  EXPECT_EQ(log[0].header("user-agent").value_or("").find("corvanelle"), std::string::npos);
  EXPECT_FALSE(pending_sign_in());
}

// Each case begins again because the previous success cleared the sign-in. A missing or null scope
// defaults to user:inference, while an empty or blank one gives no scopes. expires_in 0 gives
// exactly the fixed now, and the largest unsigned 64-bit lifetime comes back as that same value.
TEST_F(ClaudeAuth, TokenAnswers) {
  struct Case {
    std::string name, body, result;
  };
  const Case cases[] = {
      {"minimal", R"({"access_token":"a"})",
       R"({"access_token":"a","refresh_token":null,"expires_at":null,"scopes":["user:inference"]})"},
      {"nulls", R"({"access_token":"a","refresh_token":null,"expires_in":null,"scope":null})",
       R"({"access_token":"a","refresh_token":null,"expires_at":null,"scopes":["user:inference"]})"},
      {"empty scope", R"( {"access_token":"a","scope":"","expires_in":0} )",
       R"({"access_token":"a","refresh_token":null,"expires_at":1700000000,"scopes":[]})"},
      {"huge lifetime", R"({"access_token":"a","expires_in":18446744073709551615})",
       R"({"access_token":"a","refresh_token":null,"expires_at":18446744073709551615,"scopes":["user:inference"]})"},
      {"blank scope", R"({"access_token":"a","scope":"  \t "})",
       R"({"access_token":"a","refresh_token":null,"expires_at":null,"scopes":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    begin();
    answer(200, c.body);
    auto tokens = complete("code");
    ASSERT_TRUE(tokens) << tokens.error();
    EXPECT_EQ(to_json(*tokens).dump(), c.result);
  }
}

// Status failures carry the code and its reason phrase. Duplicate members, a negative expires_in,
// non-JSON, an array, trailing text and a body that stalls after its head are all reported as
// unreadable. Silence before any head is a failed exchange. Every failure clears the pending
// sign-in, so the last complete finds none.
TEST_F(ClaudeAuth, ExchangeFailures) {
  struct Case {
    std::string name;
    test::Handler handler;
    std::string prefix;
    // Short only where the peer goes silent. Where the head must come first, a few seconds: one time-out covers
    // the whole exchange, so it also bounds the head's way on a loaded machine.
    std::chrono::milliseconds timeout = 10s;
  };
  const std::string unreadable = "token response was not readable: ";
  const test::Handler silence = [](Exchange& ex) -> asio::awaitable<void> { co_await ex.stall(); };
  // Sends a head and only the start of a JSON object, then stalls, so the body read can end only
  // through the time-out.
  const test::Handler stalls_in_body = [](Exchange& ex) -> asio::awaitable<void> {
    test::Headers h{{"content-type", "application/json"}};
    co_await ex.head(200, std::move(h), std::size_t{100});
    co_await ex.chunk(R"({"access_token")");
    co_await ex.stall();
  };
  const Case cases[] = {
      {"401", test::reply(401, R"({"error":"invalid_grant"})"), "token exchange rejected (401 Unauthorized)"},
      {"unknown status", test::reply(599, ""), "token exchange rejected (599 <unknown status code>)"},
      {"no access token", test::reply(200, R"({"refresh_token":"r"})"), unreadable + "missing field `access_token`"},
      {"duplicate member", test::reply(200, R"({"access_token":"a","access_token":"b"})"), unreadable},
      {"wrong type", test::reply(200, R"({"access_token":"a","expires_in":-1})"), unreadable},
      {"not json", test::reply(200, "<html>"), unreadable},
      {"array", test::reply(200, R"(["a"])"), unreadable},
      {"trailing text", test::reply(200, R"({"access_token":"a"} x)"), unreadable},
      {"silence", silence, "token exchange failed: ", 300ms},
      {"body stalls", stalls_in_body, unreadable, 5s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seams.exchange_timeout = c.timeout;
    begin();
    const auto pending = *pending_sign_in();
    fake.route("POST", "/v1/oauth/token", c.handler);
    auto tokens = complete("secret-code");
    ASSERT_FALSE(tokens);
    EXPECT_EQ(tokens.error().substr(0, c.prefix.size()), c.prefix) << tokens.error();
    // Neither the pasted code nor the verifier may appear in any error text.
    EXPECT_EQ(tokens.error().find("secret-code"), std::string::npos);
    EXPECT_EQ(tokens.error().find(pending.verifier), std::string::npos);
    EXPECT_FALSE(pending_sign_in());
  }
  fake.route("POST", "/v1/oauth/token", test::reply(200, R"({"access_token":"a"})"));
  EXPECT_EQ(complete("code").error(), msg_none);
}

// With no sign-in in progress, complete fails before anything else. A differing pasted state fails
// and also ends the sign-in, while an empty code fails and keeps it. None of these reach the token
// endpoint.
TEST_F(ClaudeAuth, PastedStateAgainstTheSignInInProgress) {
  answer(200, R"({"access_token":"a"})");
  // No begin in this process.
  EXPECT_EQ(complete("code#state").error(), msg_none);

  // Two begins; the first page's code carries the first state.
  begin();
  const auto first = *pending_sign_in();
  begin();
  EXPECT_EQ(complete("code#" + first.state).error(), msg_other);
  // The mismatch ended the sign-in, so even a code without state now finds none.
  EXPECT_EQ(complete("code").error(), msg_none);

  // White space only keeps the sign-in; the right code then completes it.
  begin();
  const auto third = *pending_sign_in();
  EXPECT_EQ(complete(" \t\n ").error(), msg_empty);
  EXPECT_EQ(complete(" #" + third.state).error(), msg_empty);
  EXPECT_TRUE(complete("code#" + third.state));

  // "#" with nothing after it sends the stored state without comparing.
  begin();
  const auto fourth = *pending_sign_in();
  ASSERT_TRUE(complete(" code # \n"));
  auto log = fake.requests();
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log.back().body.find(R"("code":"code")"), std::string::npos);
  EXPECT_NE(log.back().body.find("\"state\":\"" + fourth.state + "\""), std::string::npos);

  // Everything after the first "#" is the pasted state.
  begin();
  const auto fifth = *pending_sign_in();
  EXPECT_EQ(complete("code#" + fifth.state + "#x").error(), msg_other);
  // Only the two completes that passed every check reached the token endpoint.
  EXPECT_EQ(fake.requests().size(), 2u);
}

}  // namespace
}  // namespace corvanelle::claude_auth
