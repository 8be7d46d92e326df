// The relay task and its start: tickets, socket URLs, back-off, status and presence, against the fake
// service and the fake relay.
#include "relay_client/connection.hpp"

#include <gtest/gtest.h>

#include "relay_client/harness.hpp"

namespace corvanelle::relay_client {
namespace {

using namespace testing;

TEST(SocketUrl, Rules) {
  struct Case {
    const char* name;
    const char* relay_url;
    std::expected<std::string, std::string> socket;
  };
  // The device "dev 1" becomes dev+1. In the ticket, a space becomes '+', while '+', '/', '=' and
  // '&' become %2B, %2F, %3D and %26. The two-byte UTF-8 character is encoded byte by byte.
  const char* q = "?org=org-1&device=dev+1&ticket=a+b%2Bc%2F%3D%26%C3%A9";
  const Case cases[] = {
      {"https with its own path, query and fragment", "https://Relay.Example:8443/some/path?x=1#frag",
       std::string("wss://relay.example:8443/relay/connect") + q},
      {"the default port is not written", "wss://relay.example:443/", std::string("wss://relay.example/relay/connect") + q},
      {"plain text to 127.0.0.2", "http://127.0.0.2:9000/x", std::string("ws://127.0.0.2:9000/relay/connect") + q},
      {"plain text to [::1]", "http://[::1]:9000", std::string("ws://[::1]:9000/relay/connect") + q},
      {"plain text to LocalHost", "ws://LocalHost/r", std::string("ws://localhost/relay/connect") + q},
      {"plain text elsewhere", "http://10.0.0.5/r", std::unexpected("relayUrl must be https/wss (got a plaintext relay at 10.0.0.5)")},
      {"plain text to a name", "ws://relay.example", std::unexpected("relayUrl must be https/wss (got a plaintext relay at relay.example)")},
      {"plain text to 128.0.0.1", "http://128.0.0.1", std::unexpected("relayUrl must be https/wss (got a plaintext relay at 128.0.0.1)")},
      {"another scheme", "ftp://relay.example/r", std::unexpected("bad relayUrl scheme ftp")},
      {"no URL", "relay.example/r", std::unexpected("bad relayUrl: relative URL without a base")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SCOPED_TRACE puts the case name on any failure, so one loop can report every case apart.
    EXPECT_EQ(socket_url(c.relay_url, "org-1", "dev 1", "a b+c/=&\xC3\xA9"), c.socket);
  }
}

// The delay is the base times two to the number of failures, capped, then scaled by the factor.
// These cases fit a base of 1000 ms, a cap of 30000 ms and a factor clamped to [0.5, 1.0].
TEST(Backoff, DelaysGrowToTheCapWithTheirFactor) {
  struct Case {
    std::uint32_t failures;
    double jitter;
    long long ms;
  };
  // For example, 4 failures give 1000·2^4 = 16000 ms, times 0.75 = 12000. Five failures give 32000
  // ms, capped to 30000, times 0.5 = 15000. The count 0xFFFFFFFF still lands on the cap instead of
  // overflowing.
  const Case cases[] = {
      {0, 0.5, 500},     {0, 0.99, 990},     {1, 0.5, 1000},   {4, 0.75, 12000}, {5, 0.5, 15000},
      {5, 1.0, 30000},   {6, 0.5, 15000},    {40, 0.5, 15000}, {0xFFFFFFFF, 1.0, 30000},
      {0, 0.1, 500},     {0, 7.0, 1000},  // the factor is clamped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.failures << " failures, factor " << c.jitter);
    EXPECT_EQ(backoff_delay(c.failures, c.jitter).count(), c.ms);
  }
  // A thousand draws check that backoff_jitter stays in the half-open range [0.5, 1.0) that
  // backoff_delay expects.
  for (int i = 0; i < 1000; ++i) {
    const double j = backoff_jitter();
    ASSERT_GE(j, 0.5);
    ASSERT_LT(j, 1.0);
  }
}

// The relay of a world, started and stopped through the application's slot.
struct Started {
  RelayWorld& world;
  // Starting goes through start_relay on the world's app, as a command would, so the task lands in
  // the app's relay slot.
  explicit Started(RelayWorld& w, std::string org = "org-1") : world(w) { start_relay(w.app, std::move(org)); }
  // The stop asks the slot's task to end, giving it 30 s before an abort. It then waits for both
  // the stopper and the reset of the status, so a test sees the final status only after both are
  // done.
  void stop() {
    auto tasks = relay_protocol::stop_relay(world.relay.slot, world.relay.status, 30s);
    runtime::block_on(tasks.stopper.wait());
    runtime::block_on(tasks.reset.wait());
  }
};

// Only pauses of kind backoff are kept, in the order the task took them; the not-ready pauses are
// dropped.
std::vector<Millis> backoffs(RelayWorld& world) {
  std::vector<Millis> out;
  for (const auto& [kind, d] : world.taken_pauses())
    if (kind == PauseKind::backoff) out.push_back(d);
  return out;
}

// There are two servers in two organisations, and only org-1 is started. This lets the test check
// that presence and the hello cover just that organisation's connection.
TEST(RelayTask, ConnectsReportsAndHostsTheOrganisation) {
  RelayWorld world;
  world.store({make_record("lm_a", ServerStatus::offline, "c1", "org-1"),
               make_record("lm_b", ServerStatus::offline, "c2", "org-2")});
  test::FakeRelay relay;
  relay.expect_org("org-1");
  test::serve_tickets(world.service, relay, bearer);
  Started started(world);
  // next_connection waits for the fake relay to accept a socket and returns nothing if none comes.
  auto connection = relay.next_connection();
  ASSERT_TRUE(connection);
  const auto handshakes = relay.handshakes();
  ASSERT_EQ(handshakes.size(), 1u);
  // The ticket the fake relay issues is percent-encoded into the query. The organisation and
  // device come from the start call and from app.device_id.
  EXPECT_EQ(handshakes[0].target, "/relay/connect?org=org-1&device=dev-1&ticket=t%2B1%2F%3D%26");
  EXPECT_FALSE(handshakes[0].user_agent) << "the handshake carries only what the URL gives";
  const auto tickets = world.service.requests();
  ASSERT_EQ(tickets.size(), 1u);
  // The ticket request body carries only the device id, not the organisation.
  EXPECT_EQ(tickets[0].body, R"({"deviceId":"dev-1"})");

  ASSERT_TRUE(eventually([&] { return world.status().connected; }));
  // The status keeps the relay URL exactly as the ticket reply gave it, not the derived socket
  // URL.
  EXPECT_EQ(world.status().relay_url, relay.relay_url()) << "the URL as the ticket reply gave it";
  // Only lm_a, whose organisation is the one relayed, goes online; lm_b in org-2 stays offline.
  ASSERT_TRUE(eventually([&] { return world.statuses() == std::vector{ServerStatus::online, ServerStatus::offline}; }));

  // Started again for the same organisation: no second relay, only an update.
  start_relay(world.app, "org-1");
  // A second start for the same organisation keeps the socket. It only sends a connections_update
  // listing org-1's connection c1 and its token, and it takes no new ticket.
  EXPECT_EQ(connection->next_of_type("connections_update"),
            R"({"type":"connections_update","v":1,"connections":[{"connectionId":"c1","token":"dr1.org.dev.relay-secret-lm_a"}]})");
  EXPECT_EQ(relay.tickets_issued(), 1u);

  // After the stop, the socket closes and connected and since are cleared. The last relay URL
  // stays, and every server is back offline.
  started.stop();
  EXPECT_TRUE(connection->wait_closed());
  EXPECT_FALSE(world.status().connected);
  EXPECT_FALSE(world.status().since);
  EXPECT_EQ(world.status().relay_url, relay.relay_url());
  EXPECT_TRUE(eventually([&] { return world.statuses() == std::vector{ServerStatus::offline, ServerStatus::offline}; }));
  EXPECT_EQ(world.service.requests().size(), 1u) << "no request after the stop";
}

// Starting a different organisation closes the first socket before a new one opens for org-2. The
// online flags then swap between the two servers.
TEST(RelayTask, AnotherOrganisationReplacesTheRelay) {
  RelayWorld world;
  world.store({make_record("lm_a", ServerStatus::offline, "c1", "org-1"),
               make_record("lm_b", ServerStatus::offline, "c2", "org-2")});
  test::FakeRelay relay;
  test::serve_tickets(world.service, relay, bearer);
  Started first(world, "org-1");
  auto one = relay.next_connection();
  ASSERT_TRUE(one);
  ASSERT_TRUE(eventually([&] { return world.statuses() == std::vector{ServerStatus::online, ServerStatus::offline}; }));
  start_relay(world.app, "org-2");
  EXPECT_TRUE(one->wait_closed());
  auto two = relay.next_connection();
  ASSERT_TRUE(two);
  EXPECT_EQ(two->org(), "org-2");
  EXPECT_TRUE(eventually([&] { return world.statuses() == std::vector{ServerStatus::offline, ServerStatus::online}; }));
  // The closing org-1 task may still write to the shared status after org-2 has connected. The 50
  // ms sleep gives those late writes time to land, and connected must still be true afterwards.
  EXPECT_TRUE(eventually([&] { return world.status().connected; })) << "the old relay's last writes do not hide the new one";
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(world.status().connected);
  // The slot is read under its own mutex, the same one that guards handle.
  std::lock_guard lock(world.relay.slot.mutex);
  ASSERT_TRUE(world.relay.slot.handle);
  EXPECT_EQ(world.relay.slot.handle->org, "org-2");
}

// A missing device id or a missing bearer token makes the task wait with the fixed not-ready
// pause. Such waits are not failures, so the pause never grows and no error is reported.
TEST(RelayTask, WaitsForADeviceIdAndASessionWithoutGrowingItsPause) {
  struct Case {
    const char* name;
    bool device_id;
    bool signed_in;
  };
  const Case cases[] = {{"no device id yet", false, true}, {"signed out", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayWorld world;
    test::FakeRelay relay;
    test::serve_tickets(world.service, relay, bearer);
    std::atomic<bool> ready{false};
    world.app.device_id = [&] {
      // The lambda reads the case by reference, so each iteration's world sees its own case.
      return c.device_id || ready ? std::optional<std::string>(device) : std::nullopt;
    };
    // Clearing the gateway's bearer value stands for a signed-out session.
    if (!c.signed_in) world.gateway.bearer->value.reset();
    Started started(world);
    // At least five pauses are awaited, so a pause that grew after a few rounds would show up in
    // the loop below.
    ASSERT_TRUE(eventually([&] { return world.taken_pauses().size() >= 5; }));
    for (const auto& [kind, d] : world.taken_pauses()) {
      EXPECT_EQ(kind, PauseKind::not_ready);
      EXPECT_EQ(d, world.app.timings.not_ready_pause);
    }
    EXPECT_TRUE(world.service.requests().empty()) << "nothing leaves the device";
    EXPECT_FALSE(world.status().last_error);
    started.stop();
  }
}

// Every way a connection attempt can fail counts as a failure. Each one sets last_error, grows the
// back-off, and may or may not log a warning, as the case's warned flag says.
TEST(RelayTask, FailedAttemptsBackOffAndReport) {
  const test::Headers json_type = {{"content-type", "application/json"}};
  struct Case {
    const char* name;
    // Each case builds its ticket handler from a second fake service (the front) and a port that
    // refuses connections. This lets a case aim the relay URL at a stalled or refusing endpoint.
    std::function<test::Handler(test::FakeService& relay_front, std::uint16_t refused_port)> ticket;
    std::string last_error;
    bool warned;
    Millis connect_deadline = 30s;  // short only where running out of it is the failure
  };
  auto reply_with_url = [json_type](std::string url) {
    return test::reply(200, nlohmann::json{{"data", {{"ticket", "t1"}, {"relayUrl", url}}}}.dump(), json_type);
  };
  const Case cases[] = {
      {"service error",
       [&](auto&, auto) { return test::reply(503, R"({"error":{"code":"BUSY","message":"try later"}})", json_type); },
       "try later (BUSY, http 503)", true},
      {"a long service message is cut short",
       [&](auto&, auto) {
         // The stored error is cut to 300 characters, 297 of the message and "...", so a long
         // service message never fills the status.
         return test::reply(503, nlohmann::json{{"error", {{"message", std::string(2000, 'x')}}}}.dump(), json_type);
       },
       std::string(297, 'x') + "...", false},
      {"reply without a ticket",
       [&](auto&, auto) { return test::reply(200, R"({"data":{"relayUrl":"wss://relay.example"}})", json_type); },
       "ticket reply unreadable: missing field `ticket`", false},
      {"relay URL of another scheme", [&](auto&, auto) { return reply_with_url("ftp://relay.example"); },
       "bad relayUrl scheme ftp", false},
      {"plain-text relay elsewhere", [&](auto&, auto) { return reply_with_url("http://10.0.0.5/r"); },
       "relayUrl must be https/wss (got a plaintext relay at 10.0.0.5)", false},
      {"connection refused",
       [&](auto&, std::uint16_t port) { return reply_with_url("http://127.0.0.1:" + std::to_string(port)); },
       "relay connect failed: connect: Connection refused", true},
      {"handshake never answered",
       [&](test::FakeService& front, auto) {
         // The front accepts the upgrade request and never answers it, so only the 100 ms connect
         // deadline of this case ends the attempt.
         front.route("GET", "/relay/connect", [](test::Exchange& ex) -> asio::awaitable<void> { co_await ex.stall(); });
         return reply_with_url(front.url("/"));
       },
       "relay connect timed out", false, 100ms},
      {"upgrade refused",
       [&](test::FakeService& front, auto) {
         // The front answers the upgrade with 403, so the websocket handshake is refused at the
         // HTTP level.
         front.route("GET", "/relay/connect", test::reply(403, "no"));
         return reply_with_url(front.url("/"));
       },
       "relay connect failed: websocket upgrade refused with http 403", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    RelayWorld world;
    world.app.timings.connect_deadline = c.connect_deadline;
    // A fixed factor of 0.5 makes each back-off exact, for comparison below.
    world.app.jitter = [] { return 0.5; };
    test::FakeService front;
    test::RefusedPort refused;
    std::vector<std::chrono::steady_clock::time_point> stamps;
    std::mutex stamps_mutex;
    auto handler = c.ticket(front, refused.port);
    // The wrapper stamps each ticket request under a mutex before running the case's handler,
    // since the fake service runs on another thread. The stamps let the test measure how far apart
    // the attempts were.
    world.service.route("POST", std::string(ticket_path), [&, handler](test::Exchange& ex) -> asio::awaitable<void> {
      {
        std::lock_guard lock(stamps_mutex);
        stamps.push_back(std::chrono::steady_clock::now());
      }
      co_await handler(ex);
    });
    Started started(world);
    ASSERT_TRUE(eventually([&] { return backoffs(world).size() >= 4; }));
    started.stop();
    EXPECT_EQ(world.status().last_error, c.last_error);
    EXPECT_FALSE(world.status().connected);
    // Five failures in a row wait 0.5, 1, 2, 4 … steps (here of 8 ms, at the factor 0.5).
    const auto pauses = backoffs(world);
    // With the 8 ms base of quick_timings and the factor 0.5, pause i is 8·2^i·0.5 ms. That gives
    // 4, 8, 16 and 32 ms.
    for (std::size_t i = 0; i < pauses.size(); ++i) EXPECT_EQ(pauses[i], Millis(4 << i)) << i;
    // The attempts are at least those pauses apart.
    std::lock_guard lock(stamps_mutex);
    for (std::size_t i = 1; i < stamps.size() && i < pauses.size(); ++i) {
      // stamps[i] is the attempt after pause i-1, so the gap between two ticket requests must
      // cover that pause.
      EXPECT_GE(stamps[i] - stamps[i - 1], pauses[i - 1]) << i;
    }
    // A warning may be logged either bare or after the "device-relay ticket failed: " prefix, so
    // either form counts. The log text is printed when the result differs from warned.
    EXPECT_EQ(log.has("app_lib::local_mcp::relay warning " + c.last_error) ||
                  log.has("app_lib::local_mcp::relay warning device-relay ticket failed: " + c.last_error),
              c.warned)
        << log.text();
  }
}

// How a socket ended sets the next pause and the error. A socket that lived past stable_socket
// resets the failure count, so its pause is 8·2^0·0.5 = 4 ms. A short-lived one counts as one
// failure, giving 8·2^1·0.5 = 8 ms. Close code 4002 reconnects without recording an error.
TEST(RelayTask, SocketOutcomesSetTheNextPause) {
  struct Case {
    const char* name;
    std::function<void(test::RelayConnection&)> end;
    bool stable;  // the socket lived past the stable age
    std::optional<std::string> last_error;
    std::string logged;
    Millis pause;
  };
  const Case cases[] = {
      {"ended after a short life", [](auto& c) { c.close(1000, "bye"); }, false, "close 1000: bye",
       "app_lib::local_mcp::relay info relay socket ended: close 1000: bye", 8ms},
      {"ended after a long life", [](auto& c) { c.close(1000, "bye"); }, true, "close 1000: bye",
       "app_lib::local_mcp::relay info relay socket ended: close 1000: bye", 4ms},
      {"asked to reconnect", [](auto& c) { c.close(4002, "rebalancing"); }, false, std::nullopt,
       "app_lib::local_mcp::relay info relay socket reconnecting: close 4002: rebalancing", 8ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    RelayWorld world;
    world.app.jitter = [] { return 0.5; };
    if (c.stable) world.app.timings.stable_socket = 0ms;
    // The relay does not acknowledge hellos, so the test acknowledges only the first socket by
    // hand. The second socket's hello then stays unanswered.
    test::FakeRelay relay({.tls_from = nullptr, .ack_hello = false});  // only the first socket is acknowledged
    test::serve_tickets(world.service, relay, bearer);
    Started started(world);
    auto first = relay.next_connection();
    ASSERT_TRUE(first);
    first->send_text(R"({"type":"hello_ack"})");
    ASSERT_TRUE(eventually([&] { return world.status().connected; }));
    c.end(*first);
    auto second = relay.next_connection();
    ASSERT_TRUE(second) << "the relay comes back";
    auto pauses = backoffs(world);
    // Exactly one back-off lies between the first socket's end and the second socket.
    ASSERT_EQ(pauses.size(), 1u);
    EXPECT_EQ(pauses[0], c.pause);
    EXPECT_TRUE(log.has(c.logged)) << log.text();
    ASSERT_TRUE(second->hello());
    const auto status = world.status();
    EXPECT_FALSE(status.connected);
    // The second socket is not acknowledged, so the status stays disconnected and keeps the first
    // socket's close as its last error.
    EXPECT_EQ(status.last_error, c.last_error) << "until a socket is acknowledged";
    started.stop();
  }
}

// Every timing is ten minutes long. So the task can end in time only because the stop wakes it out
// of a back-off pause or a pending connect.
TEST(RelayTask, AStopEndsAPauseOrAConnectAtOnce) {
  struct Case {
    const char* name;
    bool stall_connect;
  };
  const Case cases[] = {{"during a back-off", false}, {"during the connect", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayWorld world;
    world.app.timings.backoff_base = 10min;
    world.app.timings.backoff_cap = 10min;
    world.app.timings.connect_deadline = 10min;
    test::FakeService front;
    // The front never answers the upgrade, which holds the connect open for the stall case.
    front.route("GET", "/relay/connect", [](test::Exchange& ex) -> asio::awaitable<void> { co_await ex.stall(); });
    const test::Headers json_type = {{"content-type", "application/json"}};
    // A 500 reply sends the task into a back-off. The other branch gives it a relay URL on the
    // stalling front.
    world.service.route("POST", std::string(ticket_path),
                        c.stall_connect ? test::reply(200, nlohmann::json{{"data", {{"ticket", "t"}, {"relayUrl", front.url("/")}}}}.dump(), json_type)
                                        : test::reply(500, "down"));
    start_relay(world.app, "org-1");
    if (c.stall_connect) {
      // The test waits until the front has seen the upgrade request, so the stop comes while the
      // connect is under way.
      ASSERT_TRUE(front.wait_until([](const auto& f) { return !f.requests().empty(); }));
    } else {
      ASSERT_TRUE(eventually([&] { return !backoffs(world).empty(); }));
    }
    relay_protocol::StopTasks tasks = relay_protocol::stop_relay(world.relay.slot, world.relay.status, 10min);
    // The grace before an abort is ten minutes. A stopper that finishes within 30 s therefore
    // ended on the stop signal itself.
    EXPECT_TRUE(runtime::block_on(tasks.stopper.wait_for(30s))) << "ended on its stop signal, not by an abort";
    // One ticket request only: the stop came before any second attempt.
    EXPECT_EQ(world.service.requests().size(), 1u) << "no other request to the service";
  }
}

// The relay serves TLS with the certificate of tls_service. Only when that service's CA file is
// given to the app, and the certificate names the URL's host, does the handshake succeed.
TEST(RelayTask, TlsRelayVerifiedAgainstTheTrustedCertificates) {
  struct Case {
    const char* name;
    bool trust_test_ca;
    const char* host;  // the relay URL's host (resolved to 127.0.0.1 by the seam)
    std::optional<std::string> failure;  // the start of the last error
  };
  const Case cases[] = {
      {"trusted certificate naming the host", true, "localhost", std::nullopt},
      {"certificate of an unknown authority", false, "localhost", "relay connect failed: tls handshake: certificate verify failed"},
      {"certificate for another host", true, "relay.test", "relay connect failed: tls handshake: certificate verify failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayWorld world;
    test::FakeService tls_service({.tls = true, .hosts = {}});
    test::FakeRelay relay({.tls_from = &tls_service, .ack_hello = true, .ping_answers = test::PingAnswers::all});
    if (c.trust_test_ca) world.app.ws.ca_file = tls_service.ca_file();
    world.app.ws.resolve[std::string(c.host) + ":" + std::to_string(relay.port())] = "127.0.0.1";
    const test::Headers json_type = {{"content-type", "application/json"}};
    // Each ticket request gets a real ticket from the fake relay and an https URL on the case's
    // host and the relay's port.
    world.service.route("POST", std::string(ticket_path), [&](test::Exchange& ex) -> asio::awaitable<void> {
      std::string body = nlohmann::json{{"data",
                                         {{"ticket", relay.issue_ticket(device)},
                                          {"relayUrl", "https://" + std::string(c.host) + ":" + std::to_string(relay.port())}}}}
                             .dump();
      co_await ex.respond(200, std::move(body), json_type);
    });
    Started started(world);
    if (!c.failure) {
      auto connection = relay.next_connection();
      ASSERT_TRUE(connection);
      EXPECT_TRUE(eventually([&] { return world.status().connected; }));
    } else {
      ASSERT_TRUE(eventually([&] { return world.status().last_error.has_value(); }));
      EXPECT_TRUE(world.status().last_error->starts_with(*c.failure)) << *world.status().last_error;
      // A failed verification must leave the relay with no accepted socket.
      EXPECT_EQ(relay.accepted(), 0u);
    }
    started.stop();
  }
}

}  // namespace
}  // namespace corvanelle::relay_client
