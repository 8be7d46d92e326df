// The socket loop against the in-process fake relay: hello, keepalive, the relay's frames, relayed
// requests, revocations, nudges and every way a socket ends.
#include "relay_client/socket_loop.hpp"

#include <gtest/gtest.h>

#include "relay_client/harness.hpp"
#include "local_mcp/summary.hpp"

namespace corvanelle::relay_client {
namespace {

using namespace testing;
using Kind = RelayOutcome::Kind;

std::vector<local_mcp::ServerRecord> org_servers() {
  auto no_token = make_record("lm_no_token", ServerStatus::offline, "c2", "org-1");
  no_token.relay_token.reset();
  return {
      make_record("lm_a", ServerStatus::offline, "c1", "org-1"),
      no_token,
      make_record("lm_other_org", ServerStatus::offline, "c3", "org-2"),
      make_record("lm_unregistered", ServerStatus::ready),
      make_record("lm_needs_auth", ServerStatus::needs_auth, "c5", "org-1"),
  };
}

TEST(SocketLoop, HelloThenAcknowledgementMarksTheOrganisationOnline) {
  RelayWorld world;
  world.store(org_servers());
  test::FakeRelay relay;
  OpenSocket socket(world, relay);
  ASSERT_TRUE(socket.connection);
  EXPECT_EQ(socket.connection->hello(),
            R"({"type":"hello","v":1,"deviceId":"dev-1","connections":[{"connectionId":"c1","token":"dr1.org.dev.relay-secret-lm_a"},)"
            R"({"connectionId":"c5","token":"dr1.org.dev.relay-secret-lm_needs_auth"}],"app":{"version":"0.1.1"}})");
  ASSERT_TRUE(eventually([&] { return world.status().connected; }));
  EXPECT_TRUE(world.status().since);
  ASSERT_TRUE(eventually([&] { return world.statuses()[0] == ServerStatus::online; }));
  EXPECT_EQ(world.statuses(), (std::vector<ServerStatus>{ServerStatus::online, ServerStatus::online, ServerStatus::offline,
                                                         ServerStatus::ready, ServerStatus::needs_auth}));
  socket.stop.cancel();
  EXPECT_EQ(socket.ended(), (RelayOutcome{Kind::stop, {}}));
  ASSERT_TRUE(socket.connection->wait_closed());
  auto close = socket.connection->close_received();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->close_code, 1000) << "a stopped socket is closed with a close frame";
}

TEST(SocketLoop, AStopIsNotHeldUpByARelayThatNeverAnswersTheClose) {
  RelayWorld world;
  world.app.timings.close_grace = 100ms;
  test::FakeRelay relay;
  OpenSocket socket(world, relay);
  ASSERT_TRUE(socket.connection);
  ASSERT_TRUE(socket.connection->hello());
  socket.connection->go_deaf();
  std::this_thread::sleep_for(20ms);
  socket.stop.cancel();
  EXPECT_EQ(socket.ended(), (RelayOutcome{Kind::stop, {}}));
}

TEST(SocketLoop, KeepaliveOutcomes) {
  struct Case {
    const char* name;
    test::PingAnswers answers;
    std::optional<std::string> reconnect_reason;  // none: still open after several pings
  };
  const Case cases[] = {
      {"every ping answered", test::PingAnswers::all, std::nullopt},
      {"a pong between two missed pings resets the count", test::PingAnswers::every_second, std::nullopt},
      {"two pings in a row unanswered", test::PingAnswers::none, "no pong to 2 consecutive pings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayWorld world;
    // The keepalive's clock moves only when the test moves it: a pong is late only when the test says so,
    // never because a loaded machine answered late.
    auto held = std::make_shared<std::atomic<std::int64_t>>(0);
    world.app.clock = [held] { return std::chrono::nanoseconds(held->load()); };
    world.app.timings.keepalive_tick = 20ms;
    world.app.timings.ping_interval = 260ms;
    world.app.timings.pong_window = 200ms;
    test::FakeRelay relay({.tls_from = nullptr, .ack_hello = true, .ping_answers = c.answers});
    OpenSocket socket(world, relay);
    ASSERT_TRUE(socket.connection);
    // Each ping once the relay had it: a ping of the relay, answered after whatever the relay sent before it,
    // shows the loop has read the relay's pong (if any); then the clock moves past the window to the next ping.
    const std::size_t rounds = c.reconnect_reason ? 2 : 5;
    for (std::size_t k = 1; k <= rounds; ++k) {
      ASSERT_TRUE(eventually([&] { return socket.connection->keepalive_pings() == k || !socket.running(); }));
      ASSERT_EQ(socket.connection->keepalive_pings(), k) << "the socket ended: " << socket.ended().reason;
      socket.connection->send_text(R"({"type":"ping"})");
      ASSERT_EQ(socket.connection->next_text(30s), R"({"type":"pong","v":1})") << k;
      *held += std::chrono::nanoseconds(world.app.timings.ping_interval).count();
    }
    if (c.reconnect_reason) {
      EXPECT_EQ(socket.ended(), (RelayOutcome{Kind::reconnect, *c.reconnect_reason}));
      EXPECT_EQ(socket.connection->keepalive_pings(), 2u) << "the second miss ends the socket before a third ping";
    } else {
      ASSERT_TRUE(eventually([&] { return socket.connection->keepalive_pings() > rounds; }));
      EXPECT_TRUE(socket.running());
    }
    std::size_t pongs = 0;
    const auto texts = socket.connection->texts();
    for (std::size_t i = 1; i < texts.size(); ++i) {
      if (texts[i] == R"({"type":"pong","v":1})") {
        ++pongs;
      } else {
        EXPECT_EQ(texts[i], R"({"type":"ping","v":1})") << "after the hello";
      }
    }
    EXPECT_EQ(pongs, rounds) << "only the answers to the relay's pings";
  }
}

TEST(SocketLoop, AClockJumpReconnects) {
  RelayWorld world;
  test::FakeRelay relay;
  OpenSocket socket(world, relay);
  ASSERT_TRUE(socket.connection);
  ASSERT_TRUE(socket.connection->hello());
  world.jumping.jump(std::chrono::hours(1));  // the machine slept: the boot clock ran on
  EXPECT_EQ(socket.ended(), (RelayOutcome{Kind::reconnect, "clock jumped (wake from sleep)"}));
}

TEST(SocketLoop, PingsOfTheRelay) {
  RelayWorld world;
  test::FakeRelay relay;
  OpenSocket socket(world, relay);
  ASSERT_TRUE(socket.connection);
  // A WebSocket ping gets a WebSocket pong with the same payload.
  socket.connection->send_ping("payload \x01\x02");
  EXPECT_EQ(socket.connection->next_pong(), "payload \x01\x02");
  // A ping frame gets a pong frame; a binary message is ignored.
  socket.connection->send_binary("\x00\x01");
  socket.connection->send_text(R"({"type":"ping"})");
  EXPECT_EQ(socket.connection->next_text(), R"({"type":"pong","v":1})");
  EXPECT_TRUE(socket.running());
}

TEST(SocketLoop, WaysTheSocketEnds) {
  struct Case {
    const char* name;
    std::function<void(test::RelayConnection&)> script;
    Kind kind;
    std::vector<std::string> reasons;  // one of them
  };
  const Case cases[] = {
      {"close 4002", [](auto& c) { c.close(4002, "please reconnect"); }, Kind::reconnect, {"close 4002: please reconnect"}},
      {"close 1000", [](auto& c) { c.close(1000, "bye"); }, Kind::ended, {"close 1000: bye"}},
      {"close without a code", [](auto& c) { c.close_without_code(); }, Kind::ended, {"close"}},
      // The relay's close, though the relay then never ends the connection: the answer to the close stops
      // waiting for that end.
      {"close 4002, then the connection held open", [](auto& c) { c.close_and_hold(4002, "please reconnect"); },
       Kind::reconnect, {"close 4002: please reconnect"}},
      // A keepalive ping may meet the dropped connection before the read does.
      {"TCP connection dropped", [](auto& c) { c.drop(); }, Kind::ended,
       {"relay closed the socket", "socket error: Connection reset by peer", "ping send failed: Connection reset by peer",
        "ping send failed: Broken pipe"}},
      {"a message of 1 MiB + 1", [](auto& c) { c.send_text(std::string(1024 * 1024 + 1, ' ')); }, Kind::ended,
       {"socket error: The WebSocket message exceeded the locally configured limit"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayWorld world;
    world.app.ws.close_wait = 100ms;
    test::FakeRelay relay;
    OpenSocket socket(world, relay);
    ASSERT_TRUE(socket.connection);
    socket.connection->send_text(request_frame("r-hang", "/hang"));
    ASSERT_TRUE(eventually([&] { return world.stub.started == 1; }));
    c.script(*socket.connection);
    auto outcome = socket.ended();
    EXPECT_EQ(outcome.kind, c.kind);
    EXPECT_NE(std::find(c.reasons.begin(), c.reasons.end(), outcome.reason), c.reasons.end()) << outcome.reason;
    // However the socket ended, the request it was serving is not left calling a local server.
    EXPECT_TRUE(eventually([&] { return world.stub.unwound == 1; }));
  }
}

// Over TLS the answer to the relay's close waits for the relay's own end of TLS, which a relay holding the
// connection open never sends.
TEST(SocketLoop, ARelayHoldingTheConnectionAfterItsCloseIsLeftOverTls) {
  test::FakeService service({.tls = true, .hosts = {}});  // the TLS relay's certificate
  RelayWorld world;
  world.app.ws.ca_file = service.ca_file();
  world.app.ws.close_wait = 100ms;
  test::FakeRelay relay({.tls_from = &service, .ack_hello = true});
  world.app.ws.resolve["localhost:" + std::to_string(relay.port())] = "127.0.0.1";
  OpenSocket socket(world, relay);
  ASSERT_TRUE(socket.connection);
  ASSERT_TRUE(eventually([&] { return world.status().connected; }, 30s)) << "the relay's frames were read";
  socket.connection->close_and_hold(4002, "please reconnect");
  EXPECT_EQ(socket.ended(), (RelayOutcome{Kind::reconnect, "close 4002: please reconnect"}));
}

// The relay's side of the TCP connection ends in order (no close frame, no reset) after some bytes: between
// two messages that is the relay going; inside a frame or a fragmented message the connection was lost.
TEST(SocketLoop, AConnectionEndedInsideAFrameIsLost) {
  const std::string ended = "relay closed the socket";
  const std::string lost_in_frame = "relay connection lost: the connection ended inside a frame (";
  const std::string lost_in_message = "relay connection lost: the connection ended inside a fragmented message (";
  struct Case {
    const char* name;
    std::string bytes;
    std::string reason;  // its start
    bool over_tls_too = false;  // TLS ends the connection in its own words
  };
  const Case cases[] = {
      {"nothing more", "", ended, true},
      {"a whole binary frame", std::string("\x82\x01x", 3), ended},
      {"a whole frame with a 16-bit length", std::string("\x82\x7e\x00\x7e", 4) + std::string(126, 'x'), ended},
      {"a frame header cut short", std::string("\x81\x7e\x01", 3), lost_in_frame, true},
      {"a payload cut short", std::string("\x81\x0a{\"typ", 6), lost_in_frame, true},
      {"a 16-bit length's payload cut short", std::string("\x82\x7e\x01\x00", 4) + std::string(200, 'x'), lost_in_frame},
      {"the first fragment of a message", std::string("\x01\x03" "abc", 5), lost_in_message},
      {"a ping between two fragments", std::string("\x01\x03" "abc" "\x89\x00", 7), lost_in_message},
      // A close frame the WebSocket layer refuses (1005 never goes on the wire) is not the relay's close.
      {"a close frame with a code never sent", std::string("\x88\x02\x03\xed", 4), "socket error: "},
  };
  test::FakeService service({.tls = true, .hosts = {}});  // the TLS relay's certificate
  for (const bool tls : {false, true}) {
    for (const auto& c : cases) {
      if (tls && !c.over_tls_too) continue;
      SCOPED_TRACE(std::string(tls ? "tls: " : "plain: ") + c.name);
      RelayWorld world;
      if (tls) world.app.ws.ca_file = service.ca_file();
      test::FakeRelay relay({.tls_from = tls ? &service : nullptr, .ack_hello = true});
      if (tls) world.app.ws.resolve["localhost:" + std::to_string(relay.port())] = "127.0.0.1";
      OpenSocket socket(world, relay);
      ASSERT_TRUE(socket.connection);
      ASSERT_TRUE(eventually([&] { return world.status().connected; }, 30s)) << "the relay's frames were read";
      socket.connection->cut(c.bytes);
      const auto outcome = socket.ended();
      EXPECT_EQ(outcome.kind, Kind::ended);
      EXPECT_TRUE(outcome.reason.starts_with(c.reason)) << outcome.reason;
    }
  }
}

TEST(SocketLoop, AMessageOfExactly1MiBIsRead) {
  RelayWorld world;
  test::FakeRelay relay;
  OpenSocket socket(world, relay);
  ASSERT_TRUE(socket.connection);
  socket.connection->send_text(std::string(1024 * 1024, ' '));  // unreadable as a frame, but not too large
  socket.connection->send_text(R"({"type":"ping"})");
  EXPECT_EQ(socket.connection->next_text(), R"({"type":"pong","v":1})");
  EXPECT_TRUE(socket.running());
}

TEST(SocketLoop, UnreadableFramesAreSkippedAndLoggedWithoutTheirText) {
  LogCapture log;
  RelayWorld world;
  test::FakeRelay relay;
  OpenSocket socket(world, relay);
  ASSERT_TRUE(socket.connection);
  struct Case {
    const char* frame;
    const char* logged;
  };
  const Case cases[] = {
      {"garbage SECRET-1", "app_lib::local_mcp::relay warning relay: unreadable frame (expected value at line 1 column 1)"},
      {R"({"type":"cancel","requestId":"r1","requestId":"SECRET-2"})",
       "app_lib::local_mcp::relay warning relay: unreadable frame (duplicate field at line 1"},
      {R"({"type":"hello_ack","hosted":"SECRET-3"})", "app_lib::local_mcp::relay warning relay: unreadable frame (invalid type at line 1"},
      {R"({"type":"SECRET-4"})", "app_lib::local_mcp::relay warning relay: unreadable frame (unknown variant at line 1"},
      {R"({"type":"ping"} SECRET-5)", "app_lib::local_mcp::relay warning relay: unreadable frame (trailing characters at line 1"},
  };
  for (const auto& c : cases) socket.connection->send_text(c.frame);
  socket.connection->send_text(R"({"type":"ping"})");
  EXPECT_EQ(socket.connection->next_text(), R"({"type":"pong","v":1})") << "the socket goes on";
  for (const auto& c : cases) EXPECT_TRUE(log.has(c.logged)) << c.logged << "\n" << log.text();
  EXPECT_FALSE(log.has("SECRET")) << log.text();
}

TEST(SocketLoop, RelayedRequestsRunCancelAndTheirAnswersGoOut) {
  RelayWorld world;
  test::FakeRelay relay;
  OpenSocket socket(world, relay);
  ASSERT_TRUE(socket.connection);
  auto& c = *socket.connection;

  // A request is served by its task, with the relay's organisation.
  c.send_text(request_frame("r1"));
  EXPECT_EQ(c.next_text(), R"({"type":"http_response","v":1,"requestId":"r1","status":200,"headers":[["content-type","text/plain"]]})");
  EXPECT_EQ(c.next_text(), R"({"type":"http_body","v":1,"requestId":"r1","data":"YW5zd2VyIHIx"})");
  EXPECT_EQ(c.next_text(), R"({"type":"http_end","v":1,"requestId":"r1"})");
  {
    std::lock_guard lock(world.stub.mutex);
    EXPECT_EQ(world.stub.orgs, std::vector<std::string>{"org-1"});
  }

  // A running request is cancelled: aborted, and answered "cancelled".
  c.send_text(request_frame("r2", "/hang"));
  ASSERT_TRUE(eventually([&] { return world.stub.started == 2; }));
  c.send_text(R"({"type":"cancel","requestId":"r2"})");
  EXPECT_EQ(c.next_text(), R"({"type":"http_error","v":1,"requestId":"r2","code":"cancelled","message":"cancelled by relay"})");
  EXPECT_TRUE(eventually([&] { return world.stub.unwound == 2; }));

  // Cancel of an unknown or finished request sends nothing: the next frame out is the pong.
  c.send_text(R"({"type":"cancel","requestId":"nobody"})");
  c.send_text(R"({"type":"cancel","requestId":"r1"})");
  c.send_text(R"({"type":"ping"})");
  EXPECT_EQ(c.next_text(), R"({"type":"pong","v":1})");

  // The same id again while the first runs: the first is aborted, not orphaned; the second runs.
  c.send_text(request_frame("r3", "/hang"));
  ASSERT_TRUE(eventually([&] { return world.stub.started == 3; }));
  c.send_text(request_frame("r3"));
  EXPECT_EQ(c.next_of_type("http_end"), R"({"type":"http_end","v":1,"requestId":"r3"})");
  EXPECT_TRUE(eventually([&] { return world.stub.unwound == 4; }));
  EXPECT_TRUE(socket.running());
}

TEST(SocketLoop, RequestsBeyondTheCapAreRefusedAndWaitingOnesEndWithTheSocket) {
  RelayWorld world;
  test::FakeRelay relay;
  OpenSocket socket(world, relay);
  ASSERT_TRUE(socket.connection);
  auto& c = *socket.connection;
  // Two servers, so that the socket's bound holds them back rather than one server's share.
  for (std::size_t i = 0; i < max_requests_in_flight; ++i) {
    c.send_text(request_frame("h" + std::to_string(i), "/hang", i % 2 == 0 ? "c1" : "c2"));
  }
  ASSERT_TRUE(eventually([&] { return world.stub.started == static_cast<int>(relay_protocol::request_permits); }));
  c.send_text(request_frame("one-too-many"));
  EXPECT_EQ(c.next_text(), R"({"type":"http_error","v":1,"requestId":"one-too-many","code":"upstream_error","message":"too many relayed requests in progress"})");
  EXPECT_EQ(world.stub.started, static_cast<int>(relay_protocol::request_permits)) << "16 work, the others wait for a permit";
  socket.stop.cancel();
  EXPECT_EQ(socket.ended().kind, Kind::stop);
  EXPECT_TRUE(eventually([&] { return world.stub.unwound == static_cast<int>(max_requests_in_flight); }));
  EXPECT_EQ(world.stub.started, static_cast<int>(relay_protocol::request_permits)) << "no waiting request started after the end";
}

TEST(SocketLoop, AServerThatNeverAnswersLeavesPermitsForTheOthers) {
  RelayWorld world;
  test::FakeRelay relay;
  OpenSocket socket(world, relay);
  ASSERT_TRUE(socket.connection);
  auto& c = *socket.connection;
  for (std::size_t i = 0; i < relay_protocol::request_permits; ++i) c.send_text(request_frame("h" + std::to_string(i), "/hang", "c1"));
  ASSERT_TRUE(eventually([&] { return world.stub.started >= static_cast<int>(relay_protocol::server_request_permits); }));
  // Answered at once; a server's share taking every permit would leave it waiting for a hung request.
  c.send_text(request_frame("healthy", "/mcp", "c2"));
  EXPECT_EQ(c.next_text(30s), R"({"type":"http_response","v":1,"requestId":"healthy","status":200,"headers":[["content-type","text/plain"]]})");
  EXPECT_EQ(c.next_of_type("http_end"), R"({"type":"http_end","v":1,"requestId":"healthy"})");
  EXPECT_EQ(world.stub.started, static_cast<int>(relay_protocol::server_request_permits) + 1)
      << "the hung server holds its share of the permits and no more";
  EXPECT_TRUE(socket.running());
}

TEST(SocketLoop, ANudgeSendsOneUpdateWithTheListOfThatMoment) {
  RelayWorld world;
  world.store(org_servers());
  test::FakeRelay relay;
  OpenSocket socket(world, relay);
  ASSERT_TRUE(socket.connection);
  ASSERT_TRUE(socket.connection->hello());
  run(change(world.state, [](auto& records) {
    records.push_back(make_record("lm_new", ServerStatus::offline, "c9", "org-1"));
    records.erase(records.begin());  // c1 goes
  }));
  socket.nudge.increment();
  EXPECT_EQ(socket.connection->next_text(),
            R"({"type":"connections_update","v":1,"connections":[{"connectionId":"c5","token":"dr1.org.dev.relay-secret-lm_needs_auth"},)"
            R"({"connectionId":"c9","token":"dr1.org.dev.relay-secret-lm_new"}]})");
  socket.connection->send_text(R"({"type":"ping"})");
  EXPECT_EQ(socket.connection->next_text(), R"({"type":"pong","v":1})") << "exactly one update";
}

TEST(SocketLoop, RevokedConnections) {
  LogCapture log;
  struct Case {
    const char* name;
    std::string connection_id;
    std::optional<std::size_t> released;  // index of the record that goes back to ready
  };
  const Case cases[] = {
      {"a connection of this organisation", "c1", 0},
      {"a record in needs_auth keeps its status", "c5", 4},
      {"a connection of another organisation is unknown here", "c3", std::nullopt},
      {"an unknown connection", "c-none", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayWorld world;
    world.store(org_servers());
    world.events.taken();
    test::FakeRelay relay;
    OpenSocket socket(world, relay);
    ASSERT_TRUE(socket.connection);
    ASSERT_TRUE(eventually([&] { return !world.events.taken().empty(); })) << "the presence change was announced";
    const auto before = records_of(world.state);
    socket.connection->send_text(nlohmann::json{{"type", "connection_revoked"}, {"connectionId", c.connection_id}}.dump());
    socket.connection->send_text(R"({"type":"ping"})");
    ASSERT_EQ(socket.connection->next_text(), R"({"type":"pong","v":1})");
    auto after = records_of(world.state);
    if (!c.released) {
      EXPECT_EQ(after, before);
      EXPECT_TRUE(log.has("app_lib::local_mcp::relay info relay: connection_revoked for unknown connection " + c.connection_id +
                          "; ignored"))
          << log.text();
      continue;
    }
    auto expected = before;
    auto& r = expected[*c.released];
    r.connection_id.reset();
    r.relay_token.reset();
    r.org_id.reset();
    if (r.status != ServerStatus::needs_auth) r.status = ServerStatus::ready;
    r.last_error = "Disconnected from Corvanelle on another device";
    EXPECT_EQ(after, expected);
    EXPECT_EQ(world.events.taken().size(), 1u) << "saved and announced";
    // Told under the servers' own target.
    EXPECT_TRUE(log.has("app_lib::local_mcp info local-mcp: connection " + c.connection_id + " revoked by the cloud; " + r.id +
                        " back to ready"))
        << log.text();
  }
}

TEST(SocketLoop, UnreadableDescriptions) {
  struct Case {
    json::ReadError error;
    const char* text;
  };
  const Case cases[] = {
      {{"invalid type: string \"tok\", expected a sequence", 1, 30}, "invalid type at line 1 column 30"},
      {{"duplicate field `requestId`", 2, 5}, "duplicate field at line 2 column 5"},
      {{"unknown variant `x`, expected one of ...", 1, 12}, "unknown variant at line 1 column 12"},
      {{"missing field `requestId`", 0, 0}, "missing field"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_unreadable(c.error), c.text);
}

}  // namespace
}  // namespace corvanelle::relay_client
