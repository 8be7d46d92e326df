#include "local_mcp_commands/list.hpp"

#include <gtest/gtest.h>

#include "local_mcp/fixture.hpp"
#include "relay_protocol/handle.hpp"
#include "runtime/clock.hpp"

namespace corvanelle::local_mcp_commands {
namespace {

using namespace local_mcp::testing;

TEST(LocalMcpCommands, ListAndRelayStatus) {
  StoreDir dir;
  Events events;
  local_mcp::LocalMcpState state(test_client(), dir.data, events.emitter());
  relay_protocol::RelaySlot slot;
  auto relay_status = std::make_shared<relay_protocol::RelayStatusCell>();
  // No servers: an empty array; nothing running: not connected.
  EXPECT_EQ(run(local_mcp_list(state)), "[]");
  EXPECT_EQ(run(local_mcp_relay_status(relay_status)), R"({"connected":false})");

  // The listing is the stored order, as summaries (the same text as the change event).
  run(change(state, [](auto& records) {
    records = {make_record("lm_b", local_mcp::ServerStatus::ready), make_record("lm_a", local_mcp::ServerStatus::offline, "c1", "org-1")};
  }));
  const std::string listed = run(local_mcp_list(state)).value().text;
  EXPECT_EQ(listed, events.taken().back().second);
  EXPECT_LT(listed.find("lm_b"), listed.find("lm_a"));

  // A relay that connected and then lost its socket keeps its URL.
  runtime::ScopedFakeClock clock(std::chrono::sys_days{std::chrono::year{2026} / 3 / 14});
  relay_status->value.relay_url = "https://relay.example/r";
  run(relay_protocol::mark_relay_connected(relay_status));
  EXPECT_EQ(run(local_mcp_relay_status(relay_status)),
            R"({"connected":true,"relayUrl":"https://relay.example/r","since":"2026-03-14T00:00:00Z"})");
  auto stopped = relay_protocol::stop_relay(slot, relay_status);
  run(stopped.reset.wait());
  EXPECT_EQ(run(local_mcp_relay_status(relay_status)), R"({"connected":false,"relayUrl":"https://relay.example/r"})");
}

}  // namespace
}  // namespace corvanelle::local_mcp_commands
