// Local MCP servers through the headless host, against real servers from npm (127.0.0.1 only, stopped with
// the test): adding them (server-everything over streamable HTTP, the SDK's legacy SSE example, the SDK's
// OAuth demo that answers 401, a port where nothing listens), every window told, and the list across two
// launches of the host on the same data folder (the sealed "local-mcp.bin"). A server that refuses a pasted
// token is the in-process fake.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "blackbox/host_process.hpp"
#include "support/fake_service.hpp"
#include "support/mcp_sdk_demo.hpp"
#include "support/peer_process.hpp"

namespace corvanelle::blackbox {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* everything = "node_modules/@modelcontextprotocol/server-everything/dist/index.js";
constexpr const char* legacy_sse = "node_modules/@modelcontextprotocol/sdk/dist/esm/examples/server/simpleSseServer.js";

// The JSON text after `"<key>":` up to the line's closing brace: a value exactly as the host wrote it.
std::string text_after(const std::string& line, std::string_view key) {
  const std::string marker = "\"" + std::string(key) + "\":";
  const auto at = line.find(marker);
  if (at == std::string::npos || line.back() != '}') return "<no " + std::string(key) + ">";
  const auto start = at + marker.size();
  return line.substr(start, line.size() - 1 - start);
}

class LocalMcpServers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::peers_installed()) << "the npm peers are missing: run `npm ci` in " << test::peer_dir();
    data_dir_ = std::filesystem::path(::testing::TempDir()) / ("blackbox-local-mcp-" + std::to_string(::getpid()));
    std::filesystem::create_directories(data_dir_);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(data_dir_, ec);
  }

  std::unique_ptr<HostProcess> launch(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--data-dir", data_dir_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    auto host = std::make_unique<HostProcess>(std::move(args));
    EXPECT_TRUE(host->started());
    return host;
  }
  Answer call(HostProcess& host, const std::string& command, json args) {
    auto a = host.call({{"id", ++next_id_}, {"command", command}, {"args", std::move(args)}}, 90s);
    if (!a) {
      ADD_FAILURE() << command << ": no answer";
      return {};
    }
    return std::move(*a);
  }
  static std::unique_ptr<test::PeerProcess> start(std::string script, std::vector<std::string> args = {}) {
    auto peer = std::make_unique<test::PeerProcess>(std::move(script), std::move(args));
    auto port = peer->wait_listening();
    EXPECT_TRUE(port.has_value()) << peer->log();
    return port ? std::move(peer) : nullptr;
  }

  std::filesystem::path data_dir_;
  int next_id_ = 0;
};

TEST_F(LocalMcpServers, AddedServersAreProbedAnnouncedAndKeptAcrossLaunches) {
  auto streamable = start(everything, {"streamableHttp"});
  auto legacy = start(legacy_sse);
  test::DemoServers locked;
  ASSERT_TRUE(streamable && legacy);
  ASSERT_TRUE(locked.ready(60s)) << locked.process.log();
  test::RefusedPort nothing;
  // The demo checks a pasted token it does not know with its authorization server and answers 500, so a
  // server that refuses a token with 401, as MCP servers do, is the in-process fake.
  test::FakeService refuses;
  refuses.route("*", "/mcp", test::reply(401, R"({"error":"invalid_token"})",
                                          {{"www-authenticate", R"(Bearer error="invalid_token")"},
                                           {"content-type", "application/json"}}));

  struct Case {
    const char* name;
    json args;
    std::string status, transport, auth_kind;
    std::string last_error;  // its start; empty: no last error
    const char* tool;        // a tool the server lists, when it answered
  };
  const Case cases[] = {
      {"server-everything", {{"url", streamable->url("/mcp")}}, "ready", "streamable_http", "none", "", "echo"},
      // Under "auto" at /mcp streamable HTTP is tried first and refused; the legacy transport answers.
      {"legacy SSE", {{"url", legacy->url("/mcp")}, {"transport", "auto"}}, "ready", "sse", "none", "",
       "start-notification-stream"},
      {"needs a sign-in", {{"url", locked.mcp_url()}}, "needs_auth", "streamable_http", "oauth", "", nullptr},
      {"token rejected", {{"url", refuses.url("/mcp")}, {"staticToken", "not-a-token-it-knows"}}, "error",
       "streamable_http", "static", "the server rejected the access token (401)", nullptr},
      {"nothing listens", {{"url", "http://127.0.0.1:" + std::to_string(nothing.port) + "/mcp"}}, "error",
       "streamable_http", "none", "server unreachable: ", nullptr},
  };

  std::vector<std::string> summaries;
  std::string list_text;
  {
    auto host = launch();
    EXPECT_EQ(call(*host, "local_mcp_list", json::object()).line, R"({"id":1,"ok":true,"result":[]})");
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      json args = c.args;
      args["name"] = c.name;
      auto added = call(*host, "local_mcp_add", args);
      ASSERT_EQ(added.message["ok"], true) << added.line;
      const json& s = added.message["result"];
      EXPECT_EQ(s["status"], c.status);
      EXPECT_EQ(s["transport"], c.transport);
      EXPECT_EQ(s["authKind"], c.auth_kind);
      if (c.last_error.empty()) {
        EXPECT_FALSE(s.contains("lastError")) << added.line;
      } else {
        EXPECT_EQ(s.value("lastError", "").rfind(c.last_error, 0), 0u) << added.line;
      }
      if (c.tool) {
        EXPECT_FALSE(s.value("serverName", "").empty());
        bool listed = false;
        for (const auto& t : s["tools"]) listed = listed || t["name"] == c.tool;
        EXPECT_TRUE(listed) << added.line;
      }
      EXPECT_EQ(added.line.find("not-a-token-it-knows"), std::string::npos);
      summaries.push_back(text_after(added.line, "result"));
      // Every window is told, with the whole list in stored order.
      std::string expected = "[";
      for (std::size_t i = 0; i < summaries.size(); ++i) expected += (i ? "," : "") + summaries[i];
      expected += "]";
      auto told = host->take_events("local-mcp:changed");
      ASSERT_EQ(told.size(), 1u);
      EXPECT_EQ(text_after(told[0].line, "payload"), expected);
      list_text = expected;
    }
    auto again = call(*host, "local_mcp_add", {{"name", "SERVER-EVERYTHING"}, {"url", streamable->url("/mcp")}});
    EXPECT_EQ(again.message["error"], "a server named \"SERVER-EVERYTHING\" already exists — pick another name");
    EXPECT_TRUE(host->take_events("local-mcp:changed").empty());

    auto listed = call(*host, "local_mcp_list", json::object());
    EXPECT_EQ(text_after(listed.line, "result"), list_text);
    auto relay = call(*host, "local_mcp_relay_status", json::object());
    EXPECT_EQ(text_after(relay.line, "result"), R"({"connected":false})");
  }

  // The store is sealed and private to the user; the pasted token is not in it in the clear.
  const auto store = data_dir_ / "local-mcp.bin";
  struct stat st {};
  ASSERT_EQ(::stat(store.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(store, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(bytes.find("not-a-token-it-knows"), std::string::npos);
  EXPECT_EQ(bytes.find("server-everything"), std::string::npos);

  // The next launch lists the same servers, in the same order, with the same summaries.
  auto next = launch();
  auto listed = call(*next, "local_mcp_list", json::object());
  EXPECT_EQ(text_after(listed.line, "result"), list_text);
}

// Signing in to the SDK's OAuth demo: added, it asks for a sign-in; the sign-in (the page followed by the
// host's test browser) leaves it ready with its tools; the next launch finds it signed in.
TEST_F(LocalMcpServers, SignInToTheSdkDemoAndKeepItAcrossLaunches) {
  test::DemoServers demo;
  ASSERT_TRUE(demo.ready(60s)) << demo.process.log();
  std::string summary;
  {
    auto host = launch({"--play-browser"});
    auto added = call(*host, "local_mcp_add", {{"name", "demo"}, {"url", demo.mcp_url()}});
    ASSERT_EQ(added.message["ok"], true) << added.line;
    EXPECT_EQ(added.message["result"]["status"], "needs_auth");
    const std::string id = added.message["result"]["id"];
    host->take_events("local-mcp:changed");

    auto signed_in = call(*host, "local_mcp_authorize", {{"id", id}});
    ASSERT_EQ(signed_in.message["ok"], true) << signed_in.line;
    const json& s = signed_in.message["result"];
    EXPECT_EQ(s["status"], "ready");
    EXPECT_EQ(s["authKind"], "oauth");
    EXPECT_FALSE(s.value("serverName", "").empty());
    bool greets = false;
    for (const auto& t : s["tools"]) greets = greets || t["name"] == "greet";
    EXPECT_TRUE(greets) << signed_in.line;
    summary = text_after(signed_in.line, "result");
    auto told = host->take_events("local-mcp:changed");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(text_after(told[0].line, "payload"), "[" + summary + "]");
  }
  auto next = launch();
  auto listed = call(*next, "local_mcp_list", json::object());
  EXPECT_EQ(text_after(listed.line, "result"), "[" + summary + "]");
}

}  // namespace
}  // namespace corvanelle::blackbox
