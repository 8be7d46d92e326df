// A server registered with the service goes back on the relay when the user signs in to it again: the MCP SDK's
// streamable HTTP example server with its demo authorization server (--oauth) as the server, the browser's
// part played by the test browser through the host's opener, the fake service and fake relay as the service.
#include <gtest/gtest.h>

#include "app/call.hpp"
#include "app/service.hpp"
#include "relay_client/harness.hpp"
#include "local_mcp/fixture.hpp"
#include "local_mcp_commands/commands.hpp"
#include "support/fake_relay.hpp"
#include "support/fake_service.hpp"
#include "support/mcp_sdk_demo.hpp"
#include "support/test_browser.hpp"

namespace corvanelle::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using local_mcp::ServerStatus;

constexpr const char* bearer = "session-token-1";

struct World {
  local_mcp::testing::StoreDir dir;
  test::RecordingHost recorder;
  test::FakeService service;
  test::FakeRelay relay;
  std::unique_ptr<AppState> state;

  World() {
    service.route("POST", std::string(local_mcp_commands::device_connections_path),
                  test::reply(201, R"({"data":{"connectionId":"dc_1"}})", {{"content-type", "application/json"}}));
    test::serve_tickets(service, relay, bearer);
  }
  // A launch on the same data folder, signed in to the service; no relay is resumed.
  void launch() {
    state.reset();
    recorder.data_dir = dir.data;
    fw::Host host = recorder.host();
    host.open_uri = test::test_browser_launcher();
    StateOptions options;
    options.relay = relay_client::testing::quick_timings();
    // Quick steps, but a slow machine must not make the relay give up a socket that works.
    options.relay.pong_window = test::kPatience;
    options.relay.connect_deadline = test::kPatience;
    auto created = create_app_state(std::move(host), std::move(options));
    ASSERT_TRUE(created) << created.error();
    state = std::move(*created);
    testing::sign_in_to_fake_service(*state, service.base_url(), bearer);
  }
  std::expected<json, json> call(const std::string& command, json args) {
    return testing::call_json(*state, command, std::move(args), 60s);
  }
  ServerStatus status(const std::string& id) { return testing::stored_status(*state, id); }
};

TEST(SdkDemoRelay, SigningInAgainPutsARegisteredServerBackOnTheRelay) {
  ASSERT_TRUE(test::peers_installed()) << "the npm peers are missing: run `npm ci` in " << test::peer_dir();
  test::DemoServers demo;
  ASSERT_TRUE(demo.ready(60s)) << "the demo servers did not start\n" << demo.log();
  World w;
  w.launch();

  auto added = w.call("local_mcp_add", {{"name", "demo"}, {"url", demo.mcp_url()}});
  ASSERT_TRUE(added) << added.error();
  ASSERT_EQ((*added)["status"], "needs_auth");
  const std::string id = (*added)["id"];
  auto signed_in = w.call("local_mcp_authorize", {{"id", id}});
  ASSERT_TRUE(signed_in) << signed_in.error();
  ASSERT_EQ((*signed_in)["status"], "ready");
  auto connected = w.call("local_mcp_connect", {{"id", id}, {"orgId", "org-1"}});
  ASSERT_TRUE(connected) << connected.error();
  auto first = w.relay.next_connection();
  ASSERT_TRUE(first);

  // A launch whose relay is not running (nothing resumed it): signing in again starts it.
  w.launch();
  ASSERT_TRUE(first->wait_closed());
  auto again = w.call("local_mcp_authorize", {{"id", id}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["status"], "offline");
  EXPECT_EQ((*again)["connectionId"], "dc_1");
  bool greets = false;
  for (const auto& t : (*again)["tools"]) greets = greets || t["name"] == "greet";
  EXPECT_TRUE(greets) << *again;
  auto back = w.relay.next_connection();
  ASSERT_TRUE(back) << "the sign-in did not start the relay";
  EXPECT_EQ(back->org(), "org-1");
  EXPECT_NE(back->hello().value_or("").find(R"("connectionId":"dc_1")"), std::string::npos);
  EXPECT_TRUE(relay_client::testing::eventually([&] { return w.status(id) == ServerStatus::online; }));
}

}  // namespace
}  // namespace corvanelle::app
