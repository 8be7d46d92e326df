// Registering, removing and resuming against the fake service and the fake relay.
#include "local_mcp_commands/commands.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "relay_client/harness.hpp"
#include "runtime/base64.hpp"

namespace corvanelle::local_mcp_commands {
namespace {

using namespace relay_client::testing;
using local_mcp::ServerRecord;

// Content type attached to the fake service's JSON replies.
const test::Headers json_type = {{"content-type", "application/json"}};

// Only the middle part is read for the subject, so the outer parts here are single letters.
std::string jwt_with(std::string_view claims) {
  return "h." + runtime::base64_encode(claims, runtime::Base64Alphabet::url_safe, false) + ".s";
}

ServerRecord ready_server(std::string id, std::size_t tools = 2) {
  auto r = make_record(std::move(id), ServerStatus::ready);
  r.auth = local_mcp::StaticToken{jwt_with(R"({"sub":"u-42"})")};
  r.server_name = "files";
  for (std::size_t i = 0; i < tools; ++i) r.tools.push_back({"tool" + std::to_string(i), std::nullopt, std::nullopt, std::nullopt});
  return r;
}

// The service's device-connection endpoint: every body it read, and the connection ids it handed out.
struct Registrations {
  // Guards bodies and next, which the handler writes on the service's side while the test reads
  // them through taken.
  std::mutex mutex;
  std::vector<nlohmann::json> bodies;
  // Starts at 1, so the first registration is answered with "dc_1".
  int next = 1;

  // Records the parsed body and answers 201 with the next "dc_N" id.
  test::Handler handler() {
    return [this](test::Exchange& ex) -> asio::awaitable<void> {
      std::string answer;
      {
        std::lock_guard lock(mutex);
        bodies.push_back(nlohmann::json::parse(ex.request.body));
        answer = nlohmann::json{{"data", {{"connectionId", "dc_" + std::to_string(next++)}}}}.dump();
      }
      co_await ex.respond(201, std::move(answer), json_type);
    };
  }
  // Returns a copy taken under the lock, so the caller can inspect it while the handler keeps
  // running.
  std::vector<nlohmann::json> taken() {
    std::lock_guard lock(mutex);
    return bodies;
  }
};

// block_on runs the command to completion, so tests read its result synchronously.
std::expected<json::Text, std::string> connect(RelayWorld& world, std::string id, std::string org) {
  return runtime::block_on(local_mcp_connect(world.app, std::move(id), std::move(org)));
}
std::expected<json::Text, std::string> remove(RelayWorld& world, std::string id, SignIns* sign_ins = nullptr) {
  // With no SignIns given, an empty local one is used, so there is no sign-in to cancel.
  SignIns none;
  return runtime::block_on(local_mcp_remove(world.app, sign_ins ? *sign_ins : none, std::move(id)));
}

// No relay handle in the slot means no relay is running; otherwise the handle's organisation is
// returned.
std::optional<std::string> running_org(RelayWorld& world) {
  std::lock_guard lock(world.relay.slot.mutex);
  if (!world.relay.slot.handle) return std::nullopt;
  return world.relay.slot.handle->org;
}

TEST(Connect, RegistersTheServerAndHostsItOverTheRelay) {
  RelayWorld world;
  world.store({ready_server("lm_a", 3)});
  Registrations registrations;
  world.service.route("POST", std::string(device_connections_path), registrations.handler());
  test::FakeRelay relay;
  test::serve_tickets(world.service, relay, bearer);

  // The organisation is passed with surrounding blanks; the shown and stored orgId is the trimmed
  // "org-1".
  auto summary = connect(world, "lm_a", "  org-1 \t");
  ASSERT_TRUE(summary) << summary.error();
  auto shown = nlohmann::json::parse(summary->text);
  EXPECT_EQ(shown["connectionId"], "dc_1");
  EXPECT_EQ(shown["orgId"], "org-1");
  EXPECT_EQ(shown["accountLabel"], "server lm_a");
  EXPECT_FALSE(shown.contains("lastError"));

  auto bodies = registrations.taken();
  ASSERT_EQ(bodies.size(), 1u);
  auto& body = bodies[0];
  const std::string token = body["relayToken"];
  // Tokens have the form dr1.<org>.<device>.<43 URL-safe characters>, the organisation and device
  // taken from the trimmed org and the app's device id.
  EXPECT_TRUE(std::regex_match(token, std::regex("dr1\\.org-1\\.dev-1\\.[A-Za-z0-9_-]{43}"))) << token;
  // The token is random, so it is removed before comparing the rest of the body exactly.
  body.erase("relayToken");
  // Tools are sent by name only, and both labels equal the shown accountLabel.
  EXPECT_EQ(body, nlohmann::json::parse(R"({"slug":"custom-mcp","deviceId":"dev-1","externalAccountId":"u-42@127.0.0.1:3000",
      "externalAccountLabel":"server lm_a","displayLabel":"server lm_a",
      "discoveredTools":[{"name":"tool0"},{"name":"tool1"},{"name":"tool2"}]})"));

  // The stored record must hold the same token the service received; the relay announces it from
  // there.
  auto stored = records_of(world.state)[0];
  EXPECT_EQ(stored.relay_token, token);
  EXPECT_EQ(stored.connection_id, "dc_1");
  EXPECT_EQ(stored.org_id, "org-1");
  EXPECT_EQ(stored.external_account_id, "u-42@127.0.0.1:3000");

  // The organisation's relay runs and announces the new connection with its token.
  auto connection = relay.next_connection();
  ASSERT_TRUE(connection);
  // The relay's hello carries the new connection together with the exact token registered at the
  // service.
  EXPECT_EQ(connection->hello(), R"({"type":"hello","v":1,"deviceId":"dev-1","connections":[{"connectionId":"dc_1","token":")" +
                                     token + R"("}],"app":{"version":"0.1.1"}})");
  // The relay connects asynchronously, so the status is polled until the record turns online.
  EXPECT_TRUE(eventually([&] { return world.statuses()[0] == ServerStatus::online; }));

  // A second server of the organisation, registered while the relay is connected: online at once, and the
  // running relay only announces it.
  run(change(world.state, [](auto& records) { records.push_back(ready_server("lm_b")); }));
  auto second = connect(world, "lm_b", "org-1");
  ASSERT_TRUE(second);
  EXPECT_EQ(nlohmann::json::parse(second->text)["status"], "online");
  EXPECT_TRUE(connection->next_of_type("connections_update"));
  // One accepted socket proves that the second registration reused the running relay instead of
  // opening another connection.
  EXPECT_EQ(relay.accepted(), 1u);
}

TEST(Connect, RefusalsBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    std::string id = "lm_a";
    std::string org = "org-1";
    ServerStatus status = ServerStatus::ready;
    std::optional<std::string> device = "dev-1";
    std::string message;
  };
  // Each case changes one default through designated initializers, so only that field explains the
  // refusal. A blank organisation counts as none, and organisation or device ids outside
  // [A-Za-z0-9_-] fail at token minting.
  const Case cases[] = {
      {.name = "organisation of spaces", .org = "  ", .message = "no active organization"},
      {.name = "unknown server", .id = "lm_nobody", .message = "server not found"},
      {.name = "needs a sign-in", .status = ServerStatus::needs_auth, .message = "sign in to this server first"},
      {.name = "in error", .status = ServerStatus::error, .message = "fix the server's error first (or remove and re-add it)"},
      {.name = "no device id", .device = std::nullopt, .message = "device id not ready yet — try again in a moment"},
      {.name = "organisation with a dot", .org = "org.1", .message = "cannot mint a relay token: org id `org.1` is not [A-Za-z0-9_-]+"},
      {.name = "organisation with a slash", .org = "org/1", .message = "cannot mint a relay token: org id `org/1` is not [A-Za-z0-9_-]+"},
      {.name = "device id with a slash", .device = "dev/1", .message = "cannot mint a relay token: device id `dev/1` is not [A-Za-z0-9_-]+"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayWorld world;
    auto server = ready_server("lm_a");
    server.status = c.status;
    world.store({server});
    // The app's device id source is replaced so a case can report it as not yet known or
    // malformed.
    world.app.device_id = [device = c.device] { return device; };
    EXPECT_EQ(connect(world, c.id, c.org), std::unexpected(c.message));
    // No request at all reaches the service, the stored record is unchanged and no relay starts.
    EXPECT_TRUE(world.service.requests().empty());
    EXPECT_EQ(records_of(world.state)[0], server) << "nothing stored";
    EXPECT_FALSE(running_org(world));
  }
}

TEST(Connect, FailedRegistrationsAreStoredAsTheLastError) {
  struct Case {
    const char* name;
    test::Handler reply;
    std::string message;
    bool stored;
  };
  // Errors described from the service's reply are stored as lastError. A 201 without connectionId
  // is returned to the caller but not stored.
  const Case cases[] = {
      {"not a member", test::reply(403, R"({"error":{"code":"ORG_MEMBERSHIP_REQUIRED","message":"not a member"}})", json_type),
       "you are not a member of this organization: not a member", true},
      {"other code", test::reply(409, R"({"error":{"code":"FOO","message":"clash"}})", json_type), "clash (FOO, http 409)", true},
      {"reply without a connection id", test::reply(201, R"({"data":{"id":"x"}})", json_type),
       "unexpected reply from the api: missing field `connectionId`", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayWorld world;
    world.store({ready_server("lm_a")});
    world.service.route("POST", std::string(device_connections_path), c.reply);
    EXPECT_EQ(connect(world, "lm_a", "org-1"), std::unexpected(c.message));
    const auto stored = records_of(world.state)[0];
    EXPECT_EQ(stored.last_error, c.stored ? std::optional(c.message) : std::nullopt);
    // A failed registration leaves the status ready and sets no connection id.
    EXPECT_EQ(stored.status, ServerStatus::ready);
    EXPECT_FALSE(stored.connection_id);
    EXPECT_FALSE(running_org(world)) << "a failed registration does not touch the relay";
  }
  RelayWorld signed_out;
  signed_out.store({ready_server("lm_a")});
  // Clearing the bearer makes the gateway report not signed in; that text is also stored as
  // lastError.
  signed_out.gateway.bearer->value.reset();
  EXPECT_EQ(connect(signed_out, "lm_a", "org-1"), std::unexpected("not signed in to Corvanelle yet"));
  EXPECT_EQ(records_of(signed_out.state)[0].last_error, "not signed in to Corvanelle yet");
}

TEST(Connect, ToolsAndAccountSent) {
  struct Case {
    const char* name;
    std::size_t tools;
    std::optional<std::string> external_account_id;
    std::size_t sent_tools;
    std::string sent_account;
  };
  // Only the first 500 of 750 tools are sent, in stored order, so the last one sent is tool499. An
  // external account id already on the record is sent again rather than computed from the token.
  const Case cases[] = {
      {"750 tools: the first 500", 750, std::nullopt, 500, "u-42@127.0.0.1:3000"},
      {"no tools", 0, std::nullopt, 0, "u-42@127.0.0.1:3000"},
      {"an account id already stored is sent again", 1, "old-subject@host", 1, "old-subject@host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayWorld world;
    auto server = ready_server("lm_a", c.tools);
    server.external_account_id = c.external_account_id;
    world.store({server});
    Registrations registrations;
    world.service.route("POST", std::string(device_connections_path), registrations.handler());
    ASSERT_TRUE(connect(world, "lm_a", "org-1"));
    const auto body = registrations.taken().at(0);
    ASSERT_EQ(body["discoveredTools"].size(), c.sent_tools);
    if (c.sent_tools > 0) {
      EXPECT_EQ(body["discoveredTools"].back()["name"], "tool" + std::to_string(c.sent_tools - 1));
    }
    EXPECT_EQ(body["externalAccountId"], c.sent_account);
  }
}

TEST(Connect, AServerRemovedDuringItsRegistrationLeavesNoConnectionAtTheService) {
  RelayWorld world;
  world.store({ready_server("lm_a")});
  // The handler clears the stored records while the registration is in flight, so connect finds
  // its server gone when the reply arrives.
  world.service.route("POST", std::string(device_connections_path), [&](test::Exchange& ex) -> asio::awaitable<void> {
    // The user removes the server while the service registers it.
    runtime::block_on(change(world.state, [](auto& records) { records.clear(); }));
    // The connection id contains a space and a slash so the test can check how it is encoded in
    // the DELETE path.
    co_await ex.respond(201, R"({"data":{"connectionId":"dc 7/x"}})", json_type);
  });
  // In the revocation path the space becomes %20 and the slash %2F.
  world.service.route("DELETE", std::string(device_connections_path) + "/dc%207%2Fx", test::reply(204, ""));
  EXPECT_EQ(connect(world, "lm_a", "org-1"), std::unexpected("server was removed"));
  const auto requests = world.service.requests();
  // Exactly one POST and one DELETE: the connection just created is revoked, and no relay is
  // started.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].method, "DELETE");
  EXPECT_EQ(requests[1].target, std::string(device_connections_path) + "/dc%207%2Fx");
  EXPECT_TRUE(records_of(world.state).empty());
  EXPECT_FALSE(running_org(world));
}

TEST(Connect, RegisterErrorTexts) {
  using gateway::ApiError;
  struct Case {
    gateway::ApiCallError error;
    const char* text;
  };
  // Known codes get their own text. The DEVICE_RELAY_TOKEN_ prefix matches case-sensitively, even
  // with nothing after it. The two size codes give the service's message alone. Other codes give
  // "message (CODE, http N)", and no code gives "could not register the connection: message (http
  // N)".
  const Case cases[] = {
      {gateway::NotSignedIn{}, "not signed in to Corvanelle yet"},
      {gateway::CallFailed{"network error: refused"}, "could not register the connection: network error: refused"},
      {ApiError{"gone", std::nullopt, 500}, "could not register the connection: gone (http 500)"},
      {ApiError{"m", "INTEGRATION_NOT_FOUND", 404}, "the `custom-mcp` catalog row is missing on this environment (m)"},
      {ApiError{"m", "ORG_MEMBERSHIP_REQUIRED", 403}, "you are not a member of this organization: m"},
      {ApiError{"m", "DEVICE_RELAY_TOKEN_EXPIRED", 400}, "the relay token was rejected (DEVICE_RELAY_TOKEN_EXPIRED): m"},
      {ApiError{"m", "DEVICE_RELAY_TOKEN_", 400}, "the relay token was rejected (DEVICE_RELAY_TOKEN_): m"},
      {ApiError{"m", "device_relay_token_expired", 400}, "m (device_relay_token_expired, http 400)"},
      {ApiError{"m", "INTEGRATION_NOT_CONFIGURED", 503}, "device relay is not configured on this environment: m"},
      {ApiError{"m", "INTEGRATION_CONNECTION_NOT_OWNED", 403}, "this connection belongs to someone else: m"},
      {ApiError{"too big", "DEVICE_TOOL_SCHEMA_TOO_LARGE", 413}, "too big"},
      {ApiError{"too many", "DEVICE_CATALOG_TOO_LARGE", 413}, "too many"},
      {ApiError{"clash", "FOO", 409}, "clash (FOO, http 409)"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_register_error(c.error), c.text);
}

TEST(Connect, RelayTokensAreFreshEachTime) {
  auto a = mint_relay_token("org_1", "dev-1");
  auto b = mint_relay_token("org_1", "dev-1");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  // Two mints with the same inputs differ, while the length stays the fixed prefix plus 43
  // characters.
  EXPECT_EQ(a->size(), std::string("dr1.org_1.dev-1.").size() + 43);
  // The empty org id shows up as two adjacent backticks in the message.
  EXPECT_EQ(mint_relay_token("", "dev-1"), std::unexpected("cannot mint a relay token: org id `` is not [A-Za-z0-9_-]+"));
}

// Two registered servers of org-1, one of org-2, one never registered; the relay of `org` running.
struct Registered {
  // Three records carry a connection id and an org, and lm_plain has neither. A DELETE route
  // answering 204 is set up for each connection id.
  RelayWorld world;
  test::FakeRelay relay;
  std::shared_ptr<test::RelayConnection> connection;

  explicit Registered(std::string org = "org-1") {
    world.store({make_record("lm_a", ServerStatus::offline, "dc_a", "org-1"),
                 make_record("lm_b", ServerStatus::offline, "dc_b", "org-1"),
                 make_record("lm_c", ServerStatus::offline, "dc_c", "org-2"),
                 make_record("lm_plain", ServerStatus::ready)});
    test::serve_tickets(world.service, relay, bearer);
    for (const char* id : {"dc_a", "dc_b", "dc_c"}) {
      world.service.route("DELETE", std::string(device_connections_path) + "/" + id, test::reply(204, ""));
    }
    // The relay is started directly rather than through connect, and the constructor waits for its
    // hello, so each test begins with a live socket.
    relay_client::start_relay(world.app, std::move(org));
    connection = relay.next_connection();
    EXPECT_TRUE(connection);
    EXPECT_TRUE(connection->hello());
  }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const auto& r : records_of(world.state)) out.push_back(r.id);
    return out;
  }
  // Collects DELETE targets in the order the service received them.
  std::vector<std::string> deletes() {
    std::vector<std::string> out;
    for (const auto& r : world.service.requests())
      if (r.method == "DELETE") out.push_back(r.target);
    return out;
  }
};

TEST(Remove, TheRelayFollowsTheRemainingServers) {
  Registered r;
  // One of two servers of the organisation: its relay announces the one left.
  EXPECT_EQ(remove(r.world, "lm_a"), std::string("null"));
  EXPECT_EQ(r.connection->next_of_type("connections_update"),
            R"({"type":"connections_update","v":1,"connections":[{"connectionId":"dc_b","token":"dr1.org.dev.relay-secret-lm_b"}]})");
  // The last server of another organisation: the relay of org-1 keeps running.
  EXPECT_EQ(remove(r.world, "lm_c"), std::string("null"));
  EXPECT_EQ(running_org(r.world), "org-1");
  // A server that was never registered: nothing sent, the relay left alone.
  EXPECT_EQ(remove(r.world, "lm_plain"), std::string("null"));
  EXPECT_EQ(running_org(r.world), "org-1");
  // The organisation's last server: its relay stops.
  EXPECT_EQ(remove(r.world, "lm_b"), std::string("null"));
  // Removing org-1's last registered server stops its relay and closes the socket.
  EXPECT_FALSE(running_org(r.world));
  EXPECT_TRUE(r.connection->wait_closed());
  EXPECT_TRUE(r.ids().empty());
  // Revocations follow removal order; lm_plain had no connection id, so no DELETE was sent for it.
  EXPECT_EQ(r.deletes(), (std::vector<std::string>{std::string(device_connections_path) + "/dc_a",
                                                    std::string(device_connections_path) + "/dc_c",
                                                    std::string(device_connections_path) + "/dc_b"}));
  EXPECT_EQ(remove(r.world, "lm_a"), std::unexpected("server not found"));
}

TEST(Remove, RevocationFailures) {
  struct Case {
    const char* name;
    bool signed_in;
    test::Handler reply;
    std::optional<std::string> message;  // none: removed
  };
  // A 404 from the service counts as already revoked, and the server is removed. Being signed out
  // or a 500 keeps all four records, so removal can be retried later.
  const Case cases[] = {
      {"connection unknown to the service", true, test::reply(404, R"({"error":{"code":"NOT_FOUND","message":"no such connection"}})", json_type),
       std::nullopt},
      {"signed out", false, test::reply(204, ""),
       "not signed in to Corvanelle — sign in, then remove this server so its connection is revoked"},
      {"service failure", true, test::reply(500, R"({"error":{"code":"BOOM","message":"broken"}})", json_type),
       "could not revoke the connection: broken (BOOM, http 500)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Registered r;
    // Overrides only lm_c's DELETE route; the other routes from Registered stay as they were.
    r.world.service.route("DELETE", std::string(device_connections_path) + "/dc_c", c.reply);
    if (!c.signed_in) r.world.gateway.bearer->value.reset();
    auto removed = remove(r.world, "lm_c");
    if (c.message) {
      EXPECT_EQ(removed, std::unexpected(*c.message));
      EXPECT_EQ(r.ids().size(), 4u) << "the server is kept";
    } else {
      EXPECT_EQ(removed, std::string("null"));
      EXPECT_EQ(r.ids(), (std::vector<std::string>{"lm_a", "lm_b", "lm_plain"}));
    }
  }
}

TEST(Remove, EndsASignInInProgress) {
  RelayWorld world;
  world.store({make_record("lm_a", ServerStatus::needs_auth)});
  SignIns sign_ins;
  auto [cancel_tx, cancel_rx] = runtime::cancel_pair();
  {
    std::lock_guard lock(sign_ins.authorizing_lock);
    // A pending sign-in is a cancel sender filed under the server id in authorizing.
    sign_ins.authorizing.emplace("lm_a", std::move(cancel_tx));
  }
  EXPECT_EQ(remove(world, "lm_a", &sign_ins), std::string("null"));
  // Removing the server fires the cancel and erases its entry from authorizing.
  EXPECT_TRUE(cancel_rx.is_cancelled());
  std::lock_guard lock(sign_ins.authorizing_lock);
  EXPECT_TRUE(sign_ins.authorizing.empty());
}

TEST(Resume, TheRelayOfTheFirstRegisteredServer) {
  struct Case {
    const char* name;
    std::vector<ServerRecord> records;
    std::optional<std::string> started;
  };
  // Has a connection id but no organisation.
  auto no_org = make_record("lm_b", ServerStatus::offline, "dc_b");
  // The first record with a connection id decides. If it has no organisation, no relay starts,
  // even though a later record has one.
  const Case cases[] = {
      {"first registered of org-1",
       {make_record("lm_a", ServerStatus::ready), make_record("lm_b", ServerStatus::offline, "dc_b", "org-1"),
        make_record("lm_c", ServerStatus::offline, "dc_c", "org-2")},
       "org-1"},
      {"first registered without an organisation stops the search",
       {make_record("lm_a", ServerStatus::ready), no_org, make_record("lm_c", ServerStatus::offline, "dc_c", "org-2")},
       std::nullopt},
      {"nothing registered", {make_record("lm_a", ServerStatus::ready)}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayWorld world;
    world.store(c.records);
    runtime::block_on(resume_relay_at_start(world.app));
    EXPECT_EQ(running_org(world), c.started);
  }
}

}  // namespace
}  // namespace corvanelle::local_mcp_commands
