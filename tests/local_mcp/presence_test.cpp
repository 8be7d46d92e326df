/*
 * Checks set_relay_presence against a store of seven records. When one organisation's relay goes
 * up or down, that organisation's registered records move between online and offline. Each step
 * that changes the list is announced once, with the same summaries the saved file yields. A second
 * test checks that a record has a hosted connection only when it has both a connection id and a
 * relay token.
 */
#include "local_mcp/presence.hpp"

#include <gtest/gtest.h>

#include "local_mcp/fixture.hpp"
#include "local_mcp/summary.hpp"
#include "runtime/clock.hpp"

namespace corvanelle::local_mcp {
namespace {

using namespace testing;

std::vector<ServerStatus> statuses(LocalMcpState& state) {
  std::vector<ServerStatus> out;
  for (const auto& r : records_of(state)) out.push_back(r.status);
  return out;
}

TEST(RelayPresence, FollowsTheRelayOfTheOrganisation) {
  StoreDir dir;
  Events events;
  LocalMcpState state(test_client(), dir.data, events.emitter());
  run(change(state, [](auto& records) {
    records = {
        make_record("lm_ready", ServerStatus::ready, "c1", "org-1"),
        make_record("lm_offline", ServerStatus::offline, "c2", "org-1"),
        make_record("lm_unregistered", ServerStatus::ready, std::nullopt, "org-1"),
        make_record("lm_other_org", ServerStatus::offline, "c4", "org-2"),
        make_record("lm_needs_auth", ServerStatus::needs_auth, "c5", "org-1"),
        make_record("lm_error", ServerStatus::error, "c6", "org-1"),
        make_record("lm_org_prefix", ServerStatus::offline, "c7", "org-10"),
    };
  }));
  // Drops the event from the setup's save, so each step sees only its own.
  events.taken();
  using S = ServerStatus;
  struct Step {
    const char* name;
    std::string org;
    bool online;
    std::vector<ServerStatus> after;
    bool announced;
  };
  // Only org-1's records with a connection id and status ready or offline follow org-1's relay.
  // lm_unregistered has no connection id and stays ready, needs_auth and error are left alone, and
  // lm_org_prefix of org-10 is not matched by org-1. When the relay ends, lm_ready goes to
  // offline, not back to ready.
  const Step steps[] = {
      {"connected", "org-1", true, {S::online, S::online, S::ready, S::offline, S::needs_auth, S::error, S::offline}, true},
      {"connected again: nothing to save", "org-1", true,
       {S::online, S::online, S::ready, S::offline, S::needs_auth, S::error, S::offline}, false},
      {"another organisation's relay", "org-3", true,
       {S::online, S::online, S::ready, S::offline, S::needs_auth, S::error, S::offline}, false},
      {"ended", "org-1", false, {S::offline, S::offline, S::ready, S::offline, S::needs_auth, S::error, S::offline}, true},
      {"org-2 connected", "org-2", true,
       {S::offline, S::offline, S::ready, S::online, S::needs_auth, S::error, S::offline}, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    run(set_relay_presence(state, step.org, step.online));
    EXPECT_EQ(statuses(state), step.after);
    auto told = events.taken();
    // A step that leaves every status as it was announces nothing.
    EXPECT_EQ(told.size(), step.announced ? 1u : 0u);
    // What the windows were told is what the file now holds.
    if (step.announced) {
      ASSERT_TRUE(dir.plaintext());
      // A fresh state on the same directory reads the saved file, so the event is compared with
      // what a later start would load.
      LocalMcpState reader(test_client(), dir.data, events.emitter());
      auto stored = load_store(reader);
      ASSERT_TRUE(stored);
      EXPECT_EQ(told[0].second, write_server_summaries(summarize_servers(*stored)));
    }
  }
}

TEST(RelayPresence, HostedConnectionOfARecord) {
  struct Case {
    const char* name;
    std::optional<std::string> connection_id, relay_token;
    std::optional<relay_protocol::HostedConnection> hosted;
  };
  const Case cases[] = {
      {"registered", "c1", "dr1.o.d.t", relay_protocol::HostedConnection{"c1", "dr1.o.d.t"}},
      {"no relay token", "c1", std::nullopt, std::nullopt},
      {"no connection id", std::nullopt, "dr1.o.d.t", std::nullopt},
      {"neither", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerRecord r = make_record("lm_a", ServerStatus::offline);
    r.connection_id = c.connection_id;
    r.relay_token = c.relay_token;
    EXPECT_EQ(hosted_connection_from_record(r), c.hosted);
  }
}

}  // namespace
}  // namespace corvanelle::local_mcp
