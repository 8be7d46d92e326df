// Signing in to a server as the front end does it: through the dispatcher, with a host whose opener plays
// the browser (or a page the user never answers), against the fake authorization server that also plays the
// MCP server (401 without one of its tokens). The relay of a registered server is the fake relay.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "app/call.hpp"
#include "app/service.hpp"
#include "relay_client/harness.hpp"
#include "local_mcp/fixture.hpp"
#include "local_mcp/store.hpp"
#include "mcp/fake_mcp.hpp"
#include "oauth/pkce.hpp"
#include "oauth/text.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_oauth.hpp"
#include "support/fake_relay.hpp"
#include "support/log_capture.hpp"
#include "support/test_browser.hpp"

namespace corvanelle::app {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using namespace std::chrono_literals;
using local_mcp::ServerStatus;

constexpr std::string_view timed_out = "sign-in timed out \xE2\x80\x94 no response from the browser within 5 minutes";

struct Answer {
  bool ok = false;
  json value;  // the result, or the error
};

// What the user does with the authorization page.
enum class Page { approve, ignore };

class Authorize : public ::testing::Test {
 public:  // the cases' arrangements reach the fixture
  void SetUp() override { start(); }
  void TearDown() override { state_.reset(); }

  // (Re)creates the application state on the same data folder, as a new launch does.
  void start() {
    state_.reset();
    fw::Host host = recorder_.host();
    host.open_uri = [this](std::string_view uri) -> std::expected<void, std::string> {
      {
        std::lock_guard lock(mutex_);
        links_.emplace_back(uri);
      }
      if (launch_error_) return std::unexpected(*launch_error_);
      if (page_ == Page::approve) test::open_in_test_browser(std::string(uri));
      return {};
    };
    recorder_.data_dir = dir_.data;
    StateOptions options;
    options.sign_in.browser_wait = 30s;
    options.sign_in.overall = 60s;
    options.sign_in.request_timeout = 30s;
    options.relay = relay_client::testing::quick_timings();
    auto created = create_app_state(std::move(host), std::move(options));
    ASSERT_TRUE(created) << created.error();
    state_ = std::move(*created);
  }

  // The fake's MCP endpoint: one of its access tokens gets MCP answers, anything else the 401 challenge.
  void serve_mcp(mcp::testing::Answer answer = mcp::testing::default_answer) {
    const std::string challenge =
        "Bearer resource_metadata=\"" + fake_.url("/.well-known/oauth-protected-resource/mcp") + "\", scope=\"read\"";
    auto inner = mcp::testing::streamable(std::move(answer));
    fake_.route("*", "/mcp", [inner, challenge](test::Exchange& ex) -> asio::awaitable<void> {
      const auto auth = ex.request.header("authorization");
      if (!auth || !auth->starts_with("Bearer access-")) {
        test::Headers headers{{"www-authenticate", challenge}};
        co_await ex.respond(401, std::string(), std::move(headers));
        co_return;
      }
      co_await inner(ex);
    });
  }

  Answer call(const std::string& command, json args, std::chrono::seconds limit = 30s) {
    auto c = testing::invoke(*state_, command, std::move(args));
    auto answer = c.resolver->wait(limit);
    if (!answer) {
      ADD_FAILURE() << command << ": no answer";
      return {};
    }
    if (!*answer) return {false, answer->error()};
    return {true, json::parse(testing::answer_text(c))};
  }
  // A server added by the user that asks for a sign-in; its id.
  std::string add_locked(std::string name = "Files") {
    auto added = call("local_mcp_add", {{"name", std::move(name)}, {"url", as_.resource_url()}});
    EXPECT_TRUE(added.ok) << added.value;
    EXPECT_EQ(added.value["status"], "needs_auth");
    return added.value.value("id", "");
  }
  local_mcp::ServerRecord record(const std::string& id) {
    auto found = runtime::block_on(local_mcp::find_server(state_->local_mcp, id));
    EXPECT_TRUE(found) << id;
    return found.value_or(local_mcp::ServerRecord{});
  }
  std::size_t links() {
    std::lock_guard lock(mutex_);
    return links_.size();
  }
  std::string last_link() {
    std::lock_guard lock(mutex_);
    return links_.empty() ? std::string() : links_.back();
  }
  // Starts the command on its task; the answer comes later.
  testing::Call start_authorize(const std::string& id) {
    const std::size_t before = links();
    auto c = testing::invoke(*state_, "local_mcp_authorize", json{{"id", id}});
    EXPECT_TRUE(relay_client::testing::eventually([&] { return links() > before; }, 10s)) << "the page was never opened";
    return c;
  }

  local_mcp::testing::StoreDir dir_;
  test::RecordingHost recorder_;
  test::FakeService fake_;
  test::FakeAuthorizationServer as_{fake_, [] {
                                      test::FakeOAuthOptions o;
                                      o.client_secret = "s3cret-of-the-client";
                                      o.scopes_supported = {"read", "offline_access"};
                                      return o;
                                    }()};
  std::unique_ptr<AppState> state_;
  std::mutex mutex_;
  std::vector<std::string> links_;
  Page page_ = Page::approve;
  std::optional<std::string> launch_error_;
};

// The whole road: the page opened through the host's opener, the redirect, the code exchanged, the server
// probed with the new token and ready, every window told, the record sealed with credentials and metadata and
// found again by the next launch. No secret of the sign-in reaches a log line or an answer.
TEST_F(Authorize, SignsInProbesStoresAndKeepsTheSignIn) {
  serve_mcp();
  test::LogCapture logs;
  const std::string id = add_locked();
  const auto challenge = std::get<local_mcp::OAuthState>(record(id).auth).www_authenticate;
  ASSERT_TRUE(challenge);
  recorder_.clear();

  auto signed_in = call("local_mcp_authorize", {{"id", id}});
  ASSERT_TRUE(signed_in.ok) << signed_in.value;
  EXPECT_EQ(signed_in.value["status"], "ready");
  EXPECT_EQ(signed_in.value["authKind"], "oauth");
  EXPECT_EQ(signed_in.value["serverName"], "fake");
  EXPECT_EQ(signed_in.value["tools"], json::parse(R"([{"name":"echo","description":"the echo tool","inputSchema":{"type":"object"}}])"));
  EXPECT_FALSE(signed_in.value.contains("lastError"));
  EXPECT_EQ(links(), 1u);
  EXPECT_TRUE(last_link().starts_with(fake_.url("/authorize?response_type=code&client_id=client-1&state=")));
  EXPECT_NE(last_link().find("&scope=read+offline_access&"), std::string::npos) << last_link();

  auto stored = record(id);
  const auto& auth = std::get<local_mcp::OAuthState>(stored.auth);
  EXPECT_EQ(auth.www_authenticate, challenge) << "the challenge is kept";
  ASSERT_TRUE(auth.metadata && auth.credentials && auth.credentials->token_response);
  EXPECT_EQ(auth.metadata->token_endpoint, fake_.url("/token"));
  EXPECT_EQ(auth.credentials->client_secret, "s3cret-of-the-client");
  EXPECT_EQ(stored.external_account_id, "fake@127.0.0.1:" + std::to_string(fake_.port()));
  EXPECT_EQ(stored.account_label, "Files");

  // Every window was told once, with the new summary.
  std::vector<std::string> told;
  for (const auto& line : recorder_.calls())
    if (line.starts_with("emit local-mcp:changed ")) told.push_back(line);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(json::parse(told[0].substr(told[0].find('['))), json::array({signed_in.value}));

  // The sealed file holds the credentials, and only sealed.
  const auto plaintext = dir_.plaintext();
  ASSERT_TRUE(plaintext);
  EXPECT_NE(plaintext->find(auth.credentials->token_response->access_token), std::string::npos);
  EXPECT_EQ(local_mcp::testing::read_file(dir_.file).find(auth.credentials->token_response->access_token), std::string::npos);

  // Nothing secret in a log line or an answer: code, verifier, state, tokens, client secret, callback query.
  std::vector<std::string> secrets = {"code-", "access-", "refresh-", "s3cret", "/callback?", "code_verifier"};
  {
    std::lock_guard lock(as_.state->mutex);
    for (const auto& q : as_.state->authorize_queries) secrets.push_back(*oauth::find_query_value(oauth::parse_query(q), "state"));
  }
  const std::string seen = logs.text() + signed_in.value.dump();
  for (const auto& s : secrets) EXPECT_EQ(seen.find(s), std::string::npos) << s;

  // The next launch finds the server signed in.
  start();
  auto listed = call("local_mcp_list", json::object());
  ASSERT_EQ(listed.value.size(), 1u);
  EXPECT_EQ(listed.value[0], signed_in.value);
  EXPECT_EQ(std::get<local_mcp::OAuthState>(record(id).auth), auth);
}

TEST_F(Authorize, RefusedBeforeAnySignIn) {
  serve_mcp();
  test::RefusedPort closed;
  const std::string url = "http://127.0.0.1:" + std::to_string(closed.port) + "/mcp";
  const auto plain = call("local_mcp_add", {{"name", "plain"}, {"url", url}}).value["id"].get<std::string>();
  const auto pasted = call("local_mcp_add", {{"name", "pasted"}, {"url", url}, {"staticToken", "tok"}}).value["id"].get<std::string>();
  struct Case {
    const char* name;
    json args;
    std::string message;
  };
  const Case cases[] = {
      {"no id", json::object(),
       "invalid args `id` for command `local_mcp_authorize`: command local_mcp_authorize missing required key id"},
      {"unknown server", {{"id", "lm_nobody"}}, "server not found"},
      {"no sign-in needed", {{"id", plain}}, "this server does not require sign-in"},
      {"pasted token", {{"id", pasted}}, "this server uses a pasted access token; remove and re-add it to change that"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = call("local_mcp_authorize", c.args);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, c.message);
  }
  EXPECT_EQ(links(), 0u);
}

// A sign-in that fails leaves the record asking for a sign-in, with the message as its last error, logged
// under the commands' target; the command fails with the same message.
TEST_F(Authorize, FailedSignInsMarkTheServerNeedsAuth) {
  struct Case {
    const char* name;
    std::function<void(Authorize&)> arrange;
    std::string message;
  };
  const Case cases[] = {
      {"the user denies", [](Authorize& t) { t.as_.state->options.redirect_error = "access_denied"; },
       "authorization server returned access_denied: Denied by test"},
      {"no browser", [](Authorize& t) { t.launch_error_ = "no browser here"; }, "no browser here"},
      {"the page is never answered",
       [](Authorize& t) {
         t.page_ = Page::ignore;
         t.state_->sign_in_timings.browser_wait = 1500ms;
       },
       std::string(timed_out)},
      // A redirect of another attempt is refused and the real one never comes.
      {"another attempt's state",
       [](Authorize& t) {
         t.as_.state->options.redirect_wrong_state = true;
         t.state_->sign_in_timings.browser_wait = 1500ms;
       },
       std::string(timed_out)},
      // The overall deadline ends a sign-in whose server stops answering.
      {"the server stalls",
       [](Authorize& t) {
         t.state_->sign_in_timings.overall = 1500ms;
         t.fake_.route("GET", "/.well-known/oauth-protected-resource/mcp",
                       [](test::Exchange& ex) -> asio::awaitable<void> { co_await ex.stall(); });
       },
       std::string(oauth::sign_in_server_timed_out)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve_mcp();
    as_.set_resource_document(as_.resource_document);
    as_.state->options = test::FakeOAuthOptions{};
    page_ = Page::approve;
    launch_error_.reset();
    start();
    test::LogCapture logs;
    const std::string id = add_locked("server " + std::string(c.name));
    c.arrange(*this);
    auto a = call("local_mcp_authorize", {{"id", id}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, c.message);
    auto stored = record(id);
    EXPECT_EQ(stored.status, ServerStatus::needs_auth);
    EXPECT_EQ(stored.last_error, c.message);
    EXPECT_FALSE(std::get<local_mcp::OAuthState>(stored.auth).credentials);
    EXPECT_TRUE(logs.has("app_lib::local_mcp::commands warning local-mcp: sign-in failed for " + id + ": " + c.message))
        << logs.text();
    EXPECT_EQ(logs.text().find("/callback?"), std::string::npos);
    // The map is empty again: a new sign-in is accepted.
    std::lock_guard lock(state_->sign_ins.authorizing_lock);
    EXPECT_TRUE(state_->sign_ins.authorizing.empty());
  }
}

// One sign-in per server: a second call fails at once while the first waits for its page; once the first
// ended, a new call is accepted and can succeed.
TEST_F(Authorize, OneSignInPerServerAtATime) {
  serve_mcp();
  const std::string id = add_locked();
  page_ = Page::ignore;
  auto first = start_authorize(id);
  auto second = call("local_mcp_authorize", {{"id", id}});
  EXPECT_FALSE(second.ok);
  EXPECT_EQ(second.value, "a sign-in for this server is already in progress");
  EXPECT_EQ(links(), 1u) << "the second call opened no page";

  // The user answers the first page at last, with a refusal.
  {
    std::lock_guard lock(as_.state->mutex);
    as_.state->options.redirect_error = "access_denied";
  }
  test::open_in_test_browser(last_link());
  auto ended = first.resolver->wait(30s);
  ASSERT_TRUE(ended && !*ended);
  EXPECT_EQ(ended->error(), "authorization server returned access_denied: Denied by test");

  {
    std::lock_guard lock(as_.state->mutex);
    as_.state->options.redirect_error.reset();
  }
  page_ = Page::approve;
  auto third = call("local_mcp_authorize", {{"id", id}});
  ASSERT_TRUE(third.ok) << third.value;
  EXPECT_EQ(third.value["status"], "ready");
}

// Removing the server while its page is open ends the sign-in and closes the redirect port. When the removal
// goes through, nothing is written back; when it stops (its revocation failed), the record shows the
// cancelled sign-in.
TEST_F(Authorize, RemovingTheServerCancelsItsSignIn) {
  struct Case {
    const char* name;
    bool registered;  // with a device connection, while signed out of the service: the revocation fails
    std::string remove_answer, authorize_answer;
  };
  const Case cases[] = {
      {"removed", false, "null", "server was removed during sign-in"},
      {"removal refused", true, "not signed in to Corvanelle \xE2\x80\x94 sign in, then remove this server so its connection is revoked",
       "sign-in cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve_mcp();
    const std::string id = add_locked(c.name);
    if (c.registered) {
      runtime::block_on(local_mcp::testing::change(state_->local_mcp, [&](auto& records) {
        records.back().connection_id = "dc_1";
        records.back().org_id = "org-1";
      }));
    }
    page_ = Page::ignore;
    auto pending = start_authorize(id);
    const auto redirect = oauth::find_query_value(oauth::parse_query(last_link().substr(last_link().find('?') + 1)), "redirect_uri");
    ASSERT_TRUE(redirect);

    auto removed = call("local_mcp_remove", {{"id", id}});
    EXPECT_EQ(removed.ok ? removed.value.dump() : removed.value.get<std::string>(), c.remove_answer);
    auto ended = pending.resolver->wait(10s);
    ASSERT_TRUE(ended && !*ended);
    if (c.registered) {
      EXPECT_EQ(ended->error(), c.authorize_answer);
    } else {
      // The cancelled sign-in and the removal race for the record: whichever writes first, the sign-in ends
      // and the record stays removed.
      EXPECT_TRUE(ended->error() == c.authorize_answer || ended->error() == "sign-in cancelled") << ended->error();
    }

    // The redirect port is closed.
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    const auto port = static_cast<std::uint16_t>(std::stoi(redirect->substr(redirect->rfind(':') + 1)));
    socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    EXPECT_TRUE(ec) << "the redirect listener still accepts";

    auto listed = call("local_mcp_list", json::object()).value;
    if (c.registered) {
      auto stored = record(id);
      EXPECT_EQ(stored.status, ServerStatus::needs_auth);
      EXPECT_EQ(stored.last_error, "sign-in cancelled");
    } else {
      for (const auto& s : listed) EXPECT_NE(s["id"], id);
    }
  }
}

// A good sign-in whose probe fails still succeeds: the record keeps the credentials and shows the error.
TEST_F(Authorize, ProbeFailureAfterTheSignIn) {
  serve_mcp([](const json& request) -> json {
    if (request["method"] == "initialize") return {{"__raw", {{"jsonrpc", "2.0"}, {"id", request["id"]}, {"error", {{"code", -32603}, {"message", "boom"}}}}}};
    return json::object();
  });
  const std::string id = add_locked();
  auto a = call("local_mcp_authorize", {{"id", id}});
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(a.value["status"], "error");
  EXPECT_TRUE(a.value.value("lastError", "").starts_with("signed in, but the server did not answer: ")) << a.value;
  EXPECT_TRUE(std::get<local_mcp::OAuthState>(record(id).auth).credentials);
}

// A registered server comes back "offline" and its organisation's relay is started: the relay hosts it and
// it turns "online".
TEST_F(Authorize, RegisteredServerGoesBackOnTheRelay) {
  serve_mcp();
  test::FakeRelay relay;
  constexpr const char* bearer = "session-token-1";
  test::serve_tickets(fake_, relay, bearer);
  testing::sign_in_to_fake_service(*state_, fake_.base_url(), bearer);

  const std::string id = add_locked();
  runtime::block_on(local_mcp::testing::change(state_->local_mcp, [](auto& records) {
    records[0].connection_id = "dc_1";
    records[0].org_id = "org-1";
    records[0].relay_token = "dr1.org-1.dev-1.token";
  }));
  auto a = call("local_mcp_authorize", {{"id", id}});
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(a.value["status"], "offline");
  EXPECT_EQ(a.value["connectionId"], "dc_1");

  auto connection = relay.next_connection();
  ASSERT_TRUE(connection);
  EXPECT_EQ(connection->org(), "org-1");
  EXPECT_NE(connection->hello().value_or("").find(R"("connectionId":"dc_1")"), std::string::npos);
  EXPECT_TRUE(relay_client::testing::eventually([&] { return record(id).status == ServerStatus::online; }));
}

}  // namespace
}  // namespace corvanelle::app
