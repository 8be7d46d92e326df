// The local-MCP commands as the front end reaches them: through the dispatcher, with a recording host whose
// data folder is a temporary one. Servers are the in-process fake (for what real servers will not do: a 401
// with or without a token, a redirect) or a port that refuses connections.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/call.hpp"
#include "local_mcp/store.hpp"
#include "mcp/fake_mcp.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_service.hpp"
#include "support/recording_host.hpp"

namespace corvanelle::app {
namespace {

using nlohmann::json;
using ojson = nlohmann::ordered_json;
using test::FakeService;
using test::RefusedPort;

struct Answer {
  bool ok = false;
  json value;        // the result, or the error
  std::string text;  // the result as the page receives it
};

class LocalMcpCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/corvanelle-app-local-mcp-XXXXXX";
    dir_ = mkdtemp(tmpl);
    recorder_.data_dir = dir_ / "data";
    state_ = testing::make_state(recorder_.host());
    ASSERT_NE(state_, nullptr);
  }
  void TearDown() override {
    state_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  Answer call(const std::string& command, json args) {
    auto c = testing::invoke(*state_, command, std::move(args));
    EXPECT_TRUE(c.handled);
    auto answer = c.resolver->wait(std::chrono::seconds(30));
    if (!answer) {
      ADD_FAILURE() << command << ": no answer";
      return {};
    }
    if (!*answer) return {false, answer->error(), ""};
    std::string text = testing::answer_text(c);
    return {true, json::parse(text), text};
  }
  Answer add(json args) { return call("local_mcp_add", std::move(args)); }

  // The stored record of a server, as the store holds it.
  local_mcp::ServerRecord record(const std::string& id) {
    auto found = runtime::block_on(local_mcp::find_server(state_->local_mcp, id));
    EXPECT_TRUE(found.has_value()) << id;
    return found.value_or(local_mcp::ServerRecord{});
  }
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const auto& line : recorder_.calls())
      if (line.starts_with("emit ")) out.push_back(line.substr(5));
    return out;
  }

  std::filesystem::path dir_;
  test::RecordingHost recorder_;
  std::unique_ptr<AppState> state_;
};

// Every refusal of the input, in the order the steps check it; nothing is stored and no window is told.
TEST_F(LocalMcpCommands, AddRefusesInvalidInput) {
  RefusedPort closed;
  const std::string url = "http://127.0.0.1:" + std::to_string(closed.port) + "/mcp";
  ASSERT_TRUE(add({{"name", "  Files  "}, {"url", url}}).ok);
  ASSERT_TRUE(add({{"name", "İstanbul"}, {"url", url}}).ok);
  recorder_.clear();

  json many = json::object();
  for (int i = 0; i < 33; ++i) many["X-H" + std::to_string(100 + i)] = "v";
  struct Case {
    const char* name;
    json args;
    std::string error;
  };
  const Case cases[] = {
      {"missing name", {{"url", url}},
       "invalid args `name` for command `local_mcp_add`: command local_mcp_add missing required key name"},
      {"headers not strings", {{"name", "a"}, {"url", url}, {"headers", {{"X-A", 1}}}},
       "invalid args `headers` for command `local_mcp_add`: invalid type: integer `1`, expected a string"},
      {"blank name", {{"name", " \t\u3000"}, {"url", url}}, "give the server a name"},
      {"name checked before the url", {{"name", ""}, {"url", "nope"}}, "give the server a name"},
      {"81 characters", {{"name", std::string(81, 'n')}, {"url", url}}, "keep the name under 80 characters"},
      {"relative url", {{"name", "a"}, {"url", "localhost/mcp"}}, "that is not a valid URL: relative URL without a base"},
      {"bad port", {{"name", "a"}, {"url", "http://127.0.0.1:99999/"}}, "that is not a valid URL: invalid port number"},
      {"empty host", {{"name", "a"}, {"url", "http://"}}, "that is not a valid URL: empty host"},
      {"other scheme", {{"name", "a"}, {"url", "ftp://127.0.0.1/"}}, "the server URL must start with http:// or https://"},
      {"user and password in the url", {{"name", "a"}, {"url", "http://alice:s3cret@127.0.0.1/mcp"}},
       "the server URL must not contain a user name or password — paste an access token or add a header instead"},
      {"user only", {{"name", "a"}, {"url", "https://alice@example.test/"}},
       "the server URL must not contain a user name or password — paste an access token or add a header instead"},
      {"name taken, other case", {{"name", "FILES"}, {"url", url}},
       "a server named \"FILES\" already exists — pick another name"},
      // Full lower-casing: "İ" is "i̇" (i and a combining dot), so this is the same name...
      {"name taken, full case mapping", {{"name", "i\u0307stanbul"}, {"url", url}},
       "a server named \"i\u0307stanbul\" already exists — pick another name"},
      {"token with a line break", {{"name", "a"}, {"url", url}, {"staticToken", "abc\r\nX-Injected: 1"}},
       "the access token cannot be sent in a request header — it holds a line break or another control character"},
      {"token with NUL", {{"name", "a"}, {"url", url}, {"staticToken", std::string("ab\0cd", 5)}},
       "the access token cannot be sent in a request header — it holds a line break or another control character"},
      {"unknown transport", {{"name", "a"}, {"url", url}, {"transport", " WebSocket "}},
       "unknown transport `websocket` (use auto, streamable_http or sse)"},
      {"reserved header", {{"name", "a"}, {"url", url}, {"headers", {{"Authorization", "Bearer x"}}}},
       "header `Authorization` cannot be customised"},
      {"reserved prefix", {{"name", "a"}, {"url", url}, {"headers", {{" X-Forwarded-For ", "1.2.3.4"}}}},
       "header `X-Forwarded-For` cannot be customised"},
      {"value with a line break", {{"name", "a"}, {"url", url}, {"headers", {{"X-Key", "a\nb"}}}},
       "the value for header `X-Key` is not valid"},
      {"value with DEL", {{"name", "a"}, {"url", url}, {"headers", {{"X-Key", "a\x7f"}}}},
       "the value for header `X-Key` is not valid"},
      {"name not a token", {{"name", "a"}, {"url", url}, {"headers", {{"X Key", "v"}}}},
       "`X Key` is not a valid header name"},
      // Sorted by name: the first bad pair in that order is the one named.
      {"first bad pair by name", {{"name", "a"}, {"url", url}, {"headers", {{"B(", "v"}, {"A)", "v"}}}},
       "`A)` is not a valid header name"},
      {"33 headers", {{"name", "a"}, {"url", url}, {"headers", many}}, "keep custom headers under 32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = add(c.args);
    ASSERT_FALSE(a.ok) << a.text;
    EXPECT_EQ(a.value, c.error);
    EXPECT_EQ(a.value.dump().find("s3cret"), std::string::npos);
    EXPECT_EQ(a.value.dump().find("abc"), std::string::npos);
  }
  EXPECT_EQ(call("local_mcp_list", json::object()).value.size(), 2u);
  EXPECT_TRUE(events().empty());
}

// What passes the checks is stored as the checks left it, also when the server cannot be reached.
TEST_F(LocalMcpCommands, AddAcceptsAndNormalisesInput) {
  RefusedPort closed;
  const std::string port = std::to_string(closed.port);
  std::string two_byte_80;
  for (int i = 0; i < 80; ++i) two_byte_80 += "é";
  json headers32 = {{"   ", "dropped"}};
  for (int i = 0; i < 32; ++i) headers32["X-H" + std::to_string(100 + i)] = "v";
  struct Case {
    const char* name;
    json args;
    std::string stored_name, url, transport, auth_kind;
    std::size_t headers = 0;
  };
  const Case cases[] = {
      {"trimmed name, url serialised", {{"name", "  Files  "}, {"url", " HTTP://LocalHost:" + port + " "}}, "Files",
       "http://localhost:" + port + "/", "streamable_http", "none"},
      {"80 two-byte characters", {{"name", two_byte_80}, {"url", "http://127.0.0.1:" + port + "/a/../mcp"}},
       two_byte_80, "http://127.0.0.1:" + port + "/mcp", "streamable_http", "none"},
      {"default port dropped, sse chosen", {{"name", "b"}, {"url", "http://127.0.0.1:80/x"}, {"transport", " SSE "}},
       "b", "http://127.0.0.1/x", "sse", "none"},
      {"http means streamable", {{"name", "c"}, {"url", "http://127.0.0.1:" + port}, {"transport", "HTTP"}}, "c",
       "http://127.0.0.1:" + port + "/", "streamable_http", "none"},
      {"blank token is no token", {{"name", "d"}, {"url", "http://127.0.0.1:" + port}, {"staticToken", "  \t "}}, "d",
       "http://127.0.0.1:" + port + "/", "streamable_http", "none"},
      {"pasted token", {{"name", "e"}, {"url", "http://127.0.0.1:" + port}, {"staticToken", " tok "}}, "e",
       "http://127.0.0.1:" + port + "/", "streamable_http", "static"},
      {"32 headers and a blank name", {{"name", "f"}, {"url", "http://127.0.0.1:" + port}, {"headers", headers32}},
       "f", "http://127.0.0.1:" + port + "/", "streamable_http", "none", 32},
      {"same name as the full mapping would not fold", {{"name", "istanbul"}, {"url", "http://127.0.0.1:" + port}},
       "istanbul", "http://127.0.0.1:" + port + "/", "streamable_http", "none"},
      {"İ after istanbul", {{"name", "İstanbul"}, {"url", "http://127.0.0.1:" + port}}, "İstanbul",
       "http://127.0.0.1:" + port + "/", "streamable_http", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = add(c.args);
    ASSERT_TRUE(a.ok) << a.value.dump();
    const json& s = a.value;
    EXPECT_EQ(s["name"], c.stored_name);
    EXPECT_EQ(s["url"], c.url);
    EXPECT_EQ(s["transport"], c.transport);
    EXPECT_EQ(s["authKind"], c.auth_kind);
    EXPECT_EQ(s["headersCount"], c.headers);
    EXPECT_EQ(s["status"], "error");
    EXPECT_EQ(s["lastError"].get<std::string>().rfind("server unreachable: ", 0), 0u) << s["lastError"];
    EXPECT_EQ(s["id"].get<std::string>().size(), 35u);
    EXPECT_EQ(s["id"].get<std::string>().find_first_not_of("0123456789abcdef", 3), std::string::npos);
  }
  auto stored = record(add({{"name", "g"}, {"url", "http://127.0.0.1:" + port},
                            {"staticToken", " tok "}, {"headers", {{" X-Key ", " v é "}, {"A-Key", "1"}}}})
                           .value["id"]);
  EXPECT_EQ(std::get<local_mcp::StaticToken>(stored.auth).token, "tok");
  // Sorted by the names as typed (" X-Key " before "A-Key"), then trimmed; values kept as they are.
  EXPECT_EQ(stored.headers, (http_syntax::HeaderPairs{{"X-Key", " v é "}, {"A-Key", "1"}}));
}

// A real answer fills the record; a 401 asks for a sign-in or names the rejected token; a redirect is a
// failed attempt that never reaches the other host; a failed probe keeps the transport it belongs to.
TEST_F(LocalMcpCommands, AddProbesTheServer) {
  FakeService server;
  FakeService elsewhere;
  elsewhere.route("*", "/mcp", mcp::testing::streamable());
  server.route("*", "/mcp", mcp::testing::streamable([](const json& request) -> json {
    if (request["method"] == "initialize") return mcp::testing::initialize_result("fake-files", "2.1");
    if (request["method"] == "tools/list") {
      return {{"tools", {mcp::testing::tool("read"), {{"name", "bare"}, {"inputSchema", {{"type", "object"}}}}}}};
    }
    return json::object();
  }));
  server.route("*", "/locked", test::reply(401, "", {{"www-authenticate", R"(Bearer resource_metadata="http://x/m")"}}));
  server.route("*", "/locked/sse", test::reply(401, "", {{"www-authenticate", "Bearer realm=\"sse\""}}));
  server.route("*", "/moved", test::redirect_to(307, elsewhere.url("/mcp")));

  auto ready = add({{"name", "Files"}, {"url", server.url("/mcp")}, {"staticToken", "tok-1"},
                    {"headers", {{"X-Key", "secret-value"}}}});
  ASSERT_TRUE(ready.ok) << ready.value.dump();
  // The summary in its member order, with nothing secret in it.
  std::vector<std::string> keys;
  const ojson ordered = ojson::parse(ready.text);
  for (const auto& [k, v] : ordered.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "slug", "url", "authKind", "transport", "headersCount",
                                            "status", "accountLabel", "serverName", "serverVersion", "tools",
                                            "addedAt"}));
  EXPECT_EQ(ready.value["status"], "ready");
  EXPECT_EQ(ready.value["serverName"], "fake-files");
  EXPECT_EQ(ready.value["serverVersion"], "2.1");
  EXPECT_EQ(ready.value["accountLabel"], "Files");
  EXPECT_EQ(ready.value["tools"], json::parse(R"([{"name":"read","description":"the read tool","inputSchema":)"
                                              R"({"type":"object"}},{"name":"bare","inputSchema":{"type":"object"}}])"));
  EXPECT_EQ(ready.text.find("tok-1"), std::string::npos);
  EXPECT_EQ(ready.text.find("secret-value"), std::string::npos);
  const auto files = record(ready.value["id"]);
  EXPECT_EQ(files.external_account_id, "fake-files@127.0.0.1:" + std::to_string(server.port()));
  // The token and the custom header reached the server on every request.
  for (const auto& r : server.requests()) {
    if (r.path != "/mcp") continue;
    EXPECT_EQ(r.header("authorization"), "Bearer tok-1");
    EXPECT_EQ(r.header("x-key"), "secret-value");
  }
  // Every window was told, with the summaries of the whole list.
  auto told = events();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], "local-mcp:changed [" + ready.text + "]");

  struct Case {
    const char* name;
    json args;
    std::string status, transport, auth_kind;
    std::optional<std::string> last_error;
  };
  const Case cases[] = {
      {"401 without a token", {{"url", server.url("/locked")}}, "needs_auth", "streamable_http", "oauth", std::nullopt},
      {"401 to a pasted token", {{"url", server.url("/locked")}, {"staticToken", "tok-2"}}, "error", "streamable_http",
       "static", "the server rejected the access token (401)"},
      // "auto" tries legacy SSE first at a path ending in /sse: its 401 decides the stored transport.
      {"401 of the legacy attempt", {{"url", server.url("/locked/sse")}}, "needs_auth", "sse", "oauth", std::nullopt},
      {"redirect not followed", {{"url", server.url("/moved")}, {"transport", "streamable_http"}}, "error",
       "streamable_http", "none", "server answered http 307 Temporary Redirect (redirects are not followed)"},
      {"legacy chosen, nothing there", {{"url", server.url("/nothing")}, {"transport", "sse"}}, "error", "sse", "none",
       std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json args = c.args;
    args["name"] = "server " + std::to_string(++n);
    auto a = add(args);
    ASSERT_TRUE(a.ok) << a.value.dump();
    EXPECT_EQ(a.value["status"], c.status);
    EXPECT_EQ(a.value["transport"], c.transport);
    EXPECT_EQ(a.value["authKind"], c.auth_kind);
    if (c.last_error) {
      EXPECT_EQ(a.value.value("lastError", ""), *c.last_error);
    }
    EXPECT_FALSE(a.value.contains("serverName"));
    EXPECT_EQ(a.text.find("tok-2"), std::string::npos);
  }
  EXPECT_TRUE(elsewhere.requests().empty()) << "a redirect carried the request to another server";
  // The sign-in that follows needs the challenge the server sent.
  auto listed = call("local_mcp_list", json::object());
  ASSERT_EQ(listed.value.size(), 6u);
  const auto locked = record(listed.value[1]["id"]);
  EXPECT_EQ(std::get<local_mcp::OAuthState>(locked.auth).www_authenticate, R"(Bearer resource_metadata="http://x/m")");
  const auto locked_sse = record(listed.value[3]["id"]);
  EXPECT_EQ(std::get<local_mcp::OAuthState>(locked_sse.auth).www_authenticate, "Bearer realm=\"sse\"");
  EXPECT_EQ(events().size(), 6u);
}

TEST_F(LocalMcpCommands, ListAndRelayStatusBeforeAnything) {
  auto list = call("local_mcp_list", json::object());
  ASSERT_TRUE(list.ok);
  EXPECT_EQ(list.text, "[]");
  auto status = call("local_mcp_relay_status", json::object());
  ASSERT_TRUE(status.ok);
  EXPECT_EQ(status.text, R"({"connected":false})");
  EXPECT_TRUE(events().empty());
}

}  // namespace
}  // namespace corvanelle::app
