// Registering and removing a server through the dispatcher, with the relay that the application state holds,
// and the relay resumed on the next launch by the setup step's task: the fake service registers, revokes and
// hands out relay tickets, the fake relay takes the WebSocket.
#include <gtest/gtest.h>

#include "app/call.hpp"
#include "app/service.hpp"
#include "relay_client/harness.hpp"
#include "local_mcp/fixture.hpp"
#include "local_mcp_commands/commands.hpp"
#include "mcp/fake_mcp.hpp"
#include "support/fake_relay.hpp"
#include "support/fake_service.hpp"

namespace corvanelle::app {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using local_mcp::ServerStatus;
using local_mcp_commands::device_connections_path;

constexpr const char* bearer = "session-token-1";

class RelayWiring : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.route("*", "/mcp", mcp::testing::streamable(mcp::testing::default_answer));
    fake_.route("POST", std::string(device_connections_path),
                test::reply(201, R"({"data":{"connectionId":"dc_1"}})", {{"content-type", "application/json"}}));
    fake_.route("DELETE", std::string(device_connections_path) + "/dc_1", test::reply(204, ""));
    test::serve_tickets(fake_, relay_, bearer);
    launch();
  }
  void TearDown() override { state_.reset(); }

  // A launch on the same data folder: new state objects, the service signed in, the device id elected.
  void launch() {
    state_.reset();
    recorder_.data_dir = dir_.data;
    StateOptions options;
    options.relay = relay_client::testing::quick_timings();
    auto created = create_app_state(recorder_.host(), std::move(options));
    ASSERT_TRUE(created) << created.error();
    state_ = std::move(*created);
    testing::sign_in_to_fake_service(*state_, fake_.base_url(), bearer);
  }

  std::expected<json, json> call(const std::string& command, json args) {
    return testing::call_json(*state_, command, std::move(args), std::chrono::seconds(30));
  }
  ServerStatus status(const std::string& id) { return testing::stored_status(*state_, id); }
  // Revocations the service received (the MCP session's own DELETE is not one).
  std::vector<std::string> revocations() {
    std::vector<std::string> out;
    for (const auto& r : fake_.requests())
      if (r.method == "DELETE" && r.target.starts_with(device_connections_path)) out.push_back(r.target);
    return out;
  }

  local_mcp::testing::StoreDir dir_;
  test::RecordingHost recorder_;
  test::FakeService fake_;
  test::FakeRelay relay_;
  std::unique_ptr<AppState> state_;
};

// Connect starts the organisation's relay, which hosts the server; the next launch resumes that relay by
// itself; remove revokes the connection and stops the relay with the organisation's last server.
TEST_F(RelayWiring, ConnectResumeAtTheNextLaunchAndRemove) {
  auto added = call("local_mcp_add", {{"name", "Files"}, {"url", fake_.url("/mcp")}});
  ASSERT_TRUE(added) << added.error();
  ASSERT_EQ((*added)["status"], "ready");
  const std::string id = (*added)["id"];

  auto connected = call("local_mcp_connect", {{"id", id}, {"orgId", "org-1"}});
  ASSERT_TRUE(connected) << connected.error();
  EXPECT_EQ((*connected)["connectionId"], "dc_1");
  EXPECT_EQ((*connected)["orgId"], "org-1");
  auto first = relay_.next_connection();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->org(), "org-1");
  EXPECT_TRUE(relay_client::testing::eventually([&] { return status(id) == ServerStatus::online; }));

  // The next launch: the server is stored offline until the resumed relay is connected again.
  launch();
  EXPECT_TRUE(first->wait_closed()) << "the ended launch stopped its relay";
  EXPECT_EQ(status(id), ServerStatus::offline);
  start_relay_resume(*state_);
  auto resumed = relay_.next_connection();
  ASSERT_TRUE(resumed) << "the relay was not resumed";
  EXPECT_EQ(resumed->org(), "org-1");
  EXPECT_NE(resumed->hello().value_or("").find(R"("connectionId":"dc_1")"), std::string::npos);
  EXPECT_TRUE(relay_client::testing::eventually([&] { return status(id) == ServerStatus::online; }));

  auto removed = call("local_mcp_remove", {{"id", id}});
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(*removed, json(nullptr));
  EXPECT_TRUE(resumed->wait_closed()) << "the organisation's last server took its relay with it";
  EXPECT_EQ(revocations(), std::vector<std::string>{std::string(device_connections_path) + "/dc_1"});
  EXPECT_EQ(call("local_mcp_list", json::object()).value_or(json()), json::array());
  EXPECT_EQ(call("local_mcp_remove", {{"id", id}}), std::unexpected(json("server not found")));
}

// The rows read their arguments before any work.
TEST_F(RelayWiring, ArgumentErrors) {
  struct Case {
    const char* command;
    json args;
    std::string message;
  };
  const Case cases[] = {
      {"local_mcp_connect", {{"id", "lm_x"}},
       "invalid args `orgId` for command `local_mcp_connect`: command local_mcp_connect missing required key orgId"},
      {"local_mcp_remove", {{"id", 7}},
       "invalid args `id` for command `local_mcp_remove`: invalid type: integer `7`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(call(c.command, c.args), std::unexpected(json(c.message)));
  }
  EXPECT_TRUE(fake_.requests().empty()) << "nothing reached the service";
}

}  // namespace
}  // namespace corvanelle::app
