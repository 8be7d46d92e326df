// Helpers of the relay tests: a server store, a gateway aimed at the fake service, the fake relay, short
// timings, a stand-in for the relayed-request task, and a clock that can be made to jump.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "relay_client/context.hpp"
#include "relay_client/connection.hpp"
#include "relay_client/socket_loop.hpp"
#include "local_mcp/fixture.hpp"
#include "runtime/base64.hpp"
#include "runtime/task.hpp"
#include "support/fake_relay.hpp"
#include "support/eventually.hpp"
#include "support/fake_service.hpp"

namespace corvanelle::relay_client::testing {

using namespace local_mcp::testing;
using namespace std::chrono_literals;
using local_mcp::ServerStatus;

inline constexpr const char* device = "dev-1";
inline constexpr const char* bearer = "session-token-1";

using test::eventually;

// Short timings: ticks come often and pauses are short, but whatever would end a socket that works (a pong
// counted as missed, a clock jump, a slow connect) takes far longer than a loaded machine ever answers late,
// and no socket gets old enough to count as stable.
inline RelayTimings quick_timings() {
  RelayTimings t;
  t.keepalive_tick = 10ms;
  t.ping_interval = 200ms;
  t.pong_window = 30s;
  t.clock_jump = 10min;
  t.stable_socket = 10min;
  t.backoff_base = 8ms;
  t.backoff_cap = 240ms;
  t.not_ready_pause = 5ms;
  t.connect_deadline = 30s;
  t.close_grace = 500ms;
  return t;
}

// The boot clock with an offset a test can push forward (a machine that slept).
struct JumpingClock {
  std::shared_ptr<std::atomic<std::int64_t>> offset = std::make_shared<std::atomic<std::int64_t>>(0);
  BootClock clock() const {
    return [offset = offset] { return boot_clock_now() + std::chrono::nanoseconds(offset->load()); };
  }
  void jump(std::chrono::nanoseconds by) { *offset += by.count(); }
};

// Stands in for the relayed-request task: takes a permit as the bridge does (its server's, then the socket's),
// then answers "/hang" never (until aborted) and anything else with 200, one body piece ("answer <requestId>")
// and the end.
struct StubRequests {
  std::atomic<int> started{0};   // got a permit
  std::atomic<int> unwound{0};   // ended, however
  std::atomic<int> refused{0};   // the permits were closed
  std::mutex mutex;
  std::vector<relay_protocol::s2c::HttpRequest> requests;
  std::vector<std::string> orgs;

  RequestTask task() {
    return [this](relay_protocol::s2c::HttpRequest request, relay_protocol::RelayedRequestContext context, bridge::BridgeEnv) {
      return serve(this, std::move(request), std::move(context));
    };
  }

  static asio::awaitable<void> serve(StubRequests* self, relay_protocol::s2c::HttpRequest request,
                                     relay_protocol::RelayedRequestContext context) {
    struct Unwind {
      StubRequests* s;
      ~Unwind() { ++s->unwound; }
    } unwind{self};
    auto permit = co_await relay_protocol::acquire_request_permit(context, false);
    if (!permit) {
      ++self->refused;
      co_return;
    }
    {
      std::lock_guard lock(self->mutex);
      self->requests.push_back(request);
      self->orgs.push_back(context.org);
    }
    ++self->started;
    if (request.path == "/hang") {
      asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await forever.async_wait(asio::use_awaitable);
    }
    const relay_protocol::C2S head = relay_protocol::c2s::HttpResponse{1, request.request_id, 200, {{"content-type", "text/plain"}}};
    co_await context.out.send(head);
    const relay_protocol::C2S body = relay_protocol::c2s::HttpBody{1, request.request_id, runtime::base64_encode("answer " + request.request_id)};
    co_await context.out.send(body);
    const relay_protocol::C2S end = relay_protocol::c2s::HttpEnd{1, request.request_id};
    co_await context.out.send(end);
  }
};

inline std::string request_frame(std::string id, std::string path = "/mcp", std::string connection = "c1") {
  return nlohmann::json{{"type", "http_request"}, {"requestId", id},   {"connectionId", connection},
                        {"method", "POST"},       {"path", path},      {"headers", nlohmann::json::array()}}
      .dump();
}

// A store, a gateway and a relay app with short timings; the relay is up to each test.
struct RelayWorld {
  StoreDir dir;
  Events events;
  local_mcp::LocalMcpState state{test_client(), dir.data, events.emitter()};
  bridge::BridgeState bridge;
  RelayState relay;
  test::FakeService service;
  gateway::GatewayState gateway{test_client()};
  StubRequests stub;
  JumpingClock jumping;
  std::mutex pauses_mutex;
  std::vector<std::pair<PauseKind, Millis>> pauses;
  RelayContext app;

  RelayWorld() {
    gateway.upstreams->value = gateway::GatewayUpstreams{
        {gateway::GatewayUpstream{service.base_url(), test_client()}, gateway::GatewayUpstream{service.base_url(), test_client()}}};
    gateway.bearer->value = std::string(bearer);
    app.state = &state;
    app.bridge = &bridge;
    app.relay = &relay;
    app.gateway = &gateway;
    app.device_id = [] { return std::optional<std::string>(device); };
    app.request_task = stub.task();
    app.timings = quick_timings();
    app.clock = jumping.clock();
    app.on_pause = [this](PauseKind kind, Millis d) {
      std::lock_guard lock(pauses_mutex);
      pauses.emplace_back(kind, d);
    };
  }
  ~RelayWorld() {
    // No relay task may outlive the state it works on: the one in the slot is stopped here, and one that a
    // command stopped earlier (a stop waits for neither task) may still be closing its socket. Every relay
    // task holds the status until it ends.
    relay_protocol::StopTasks tasks = relay_protocol::stop_relay(relay.slot, relay.status, 30s);
    runtime::block_on(tasks.stopper.wait());
    runtime::block_on(tasks.reset.wait());
    if (!eventually([&] { return relay.status.use_count() == 1; }, 60s)) {
      ADD_FAILURE() << "a relay task outlived the test";
      std::abort();  // it would go on with the state destroyed
    }
  }

  void store(std::vector<local_mcp::ServerRecord> records) {
    run(change(state, [&](auto& list) { list = std::move(records); }));
  }
  std::vector<std::pair<PauseKind, Millis>> taken_pauses() {
    std::lock_guard lock(pauses_mutex);
    return pauses;
  }
  relay_protocol::RelayStatus status() { return run(relay_protocol::relay_status_snapshot(relay.status)); }
  std::vector<ServerStatus> statuses() {
    std::vector<ServerStatus> out;
    for (const auto& r : records_of(state)) out.push_back(r.status);
    return out;
  }
};

// One socket opened to the fake relay with a ticket, run by run_socket_loop on a task of its own.
struct OpenSocket {
  RelayWorld& world;
  runtime::CancelSender stop;
  runtime::CounterSender nudge;
  std::shared_ptr<std::promise<RelayOutcome>> promise = std::make_shared<std::promise<RelayOutcome>>();
  std::future<RelayOutcome> outcome = promise->get_future();
  runtime::JoinHandle task;
  std::shared_ptr<test::RelayConnection> connection;

  OpenSocket(RelayWorld& w, test::FakeRelay& relay, std::string org = "org-1") : world(w) {
    auto url = socket_url(relay.relay_url(), org, device, relay.issue_ticket(device));
    EXPECT_TRUE(url);
    auto [stop_tx, stop_rx] = runtime::cancel_pair();
    auto [nudge_tx, nudge_rx] = runtime::counter_pair();
    stop = std::move(stop_tx);
    nudge = std::move(nudge_tx);
    std::uint64_t generation = 0;
    {
      std::lock_guard lock(w.relay.slot.mutex);
      generation = relay_protocol::next_status_generation(*w.relay.status);
    }
    SocketLoopInputs inputs{org, device, stop_rx, nudge_rx, w.relay.status, generation};
    task = runtime::spawn_joinable(drive(&w.app, *url, std::move(inputs), promise));
    connection = relay.next_connection(30s);  // a TLS handshake on a loaded machine may take long
    EXPECT_TRUE(connection) << "the relay saw no connection";
  }
  ~OpenSocket() {
    stop.cancel();
    if (!runtime::block_on(task.wait_for(5s))) task.abort();
    runtime::block_on(task.wait());
  }

  static asio::awaitable<void> drive(const RelayContext* app, std::string url, SocketLoopInputs inputs,
                                     std::shared_ptr<std::promise<RelayOutcome>> promise) {
    auto socket = co_await ws_connect(std::move(url), app->ws);
    if (!socket) {
      promise->set_value(RelayOutcome{RelayOutcome::Kind::ended, "connect failed: " + socket.error()});
      co_return;
    }
    auto outcome = co_await run_socket_loop(std::move(*socket), *app, std::move(inputs));
    promise->set_value(std::move(outcome));
  }

  // The loop's outcome; fails the test when it does not come in time.
  RelayOutcome ended(Millis limit = 30s) {
    if (outcome.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "the socket loop did not end";
      return RelayOutcome{RelayOutcome::Kind::ended, "(still running)"};
    }
    return outcome.get();
  }
  bool running() { return outcome.wait_for(0ms) != std::future_status::ready; }
};

}  // namespace corvanelle::relay_client::testing
