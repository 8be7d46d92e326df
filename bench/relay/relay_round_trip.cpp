// The relay's round trip for a 1 KiB relayed request, measured from the relay's side of the socket: the
// request frame goes out, the answer's frames (response, body, end) come back. Beside it, in the same run and
// interleaved batch by batch, the reference: a 1 KiB message over a plain WebSocket, echoed by the same client
// library. The relayed request is answered either by a stub task in the process (the relay's own path: socket
// loop, frame codec, task, outgoing queue) or through the bridge by a stub local HTTP server; the same call to
// that server through the HTTP client alone is measured too, to tell the bridge's share from the server's.
//   relay_round_trip [batches] [round trips per batch] [echo|ping|stub|bridge|client: that kind alone]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "relay_client/connection.hpp"
#include "relay_client/socket_loop.hpp"
#include "runtime/base64.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

using namespace corvanelle;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

const std::string payload(1024, 'p');

// A blocking WebSocket server of one connection: the relay's side.
struct RelaySide {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::optional<websocket::stream<tcp::socket>> ws;
  beast::flat_buffer buffer;

  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
  void accept() {
    ws.emplace(acceptor.accept());
    ws->set_option(websocket::stream_base::decorator([](websocket::response_type&) {}));
    ws->accept();
    ws->text(true);
  }
  std::string read() {
    buffer.consume(buffer.size());
    ws->read(buffer);
    return beast::buffers_to_string(buffer.data());
  }
  void write(const std::string& text) { ws->write(asio::buffer(text)); }
};

// A stub local MCP server: answers every POST with 1 KiB of JSON text, keeping the connection.
struct LocalServer {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::thread thread;

  LocalServer() {
    thread = std::thread([this] {
      for (;;) {
        boost::system::error_code ec;
        tcp::socket socket = acceptor.accept(ec);
        if (ec) return;
        std::thread([s = std::move(socket)]() mutable {
          beast::flat_buffer buffer;
          for (;;) {
            http::request<http::string_body> request;
            boost::system::error_code rec;
            http::read(s, buffer, request, rec);
            if (rec) return;
            http::response<http::string_body> response(http::status::ok, request.version());
            response.set(http::field::content_type, "application/json");
            response.body() = "\"" + payload.substr(2) + "\"";
            response.prepare_payload();
            response.keep_alive(true);
            http::write(s, response, rec);
            if (rec) return;
          }
        }).detach();
      }
    });
  }
  ~LocalServer() {
    ::shutdown(acceptor.native_handle(), SHUT_RDWR);  // wakes the blocked accept
    thread.join();
  }
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

asio::awaitable<void> stub_answer(relay_protocol::s2c::HttpRequest request, relay_protocol::RelayedRequestContext context,
                                  bridge::BridgeEnv) {
  auto permit = co_await context.permits->acquire();
  if (!permit) co_return;
  const relay_protocol::C2S head = relay_protocol::c2s::HttpResponse{1, request.request_id, 200, {{"content-type", "application/json"}}};
  co_await context.out.send(head);
  const relay_protocol::C2S body = relay_protocol::c2s::HttpBody{1, request.request_id, runtime::base64_encode(payload)};
  co_await context.out.send(body);
  const relay_protocol::C2S end = relay_protocol::c2s::HttpEnd{1, request.request_id};
  co_await context.out.send(end);
}

// The device's side of the echo: every text read is written back.
asio::awaitable<void> echo_client(std::string url) {
  auto socket = co_await relay_client::ws_connect(std::move(url), relay_client::WsSettings{});
  if (!socket) co_return;
  for (;;) {
    auto event = co_await socket->read();
    auto* text = std::get_if<relay_client::WsText>(&event);
    if (text == nullptr) co_return;
    auto written = co_await socket->write_text(std::move(text->text));
    if (!written) co_return;
  }
}

asio::awaitable<void> relay_client(const relay_client::RelayContext* app, std::string url, runtime::CancelReceiver stop) {
  auto socket = co_await relay_client::ws_connect(std::move(url), app->ws);
  if (!socket) co_return;
  auto [nudge_tx, nudge_rx] = runtime::counter_pair();
  relay_client::SocketLoopInputs inputs{"org-1", "dev-1", stop, nudge_rx, app->relay->status, 0};
  co_await relay_client::run_socket_loop(std::move(*socket), *app, std::move(inputs));
}

std::string request_frame(int n) {
  return nlohmann::json{{"type", "http_request"},
                        {"requestId", "r" + std::to_string(n)},
                        {"connectionId", "conn-1"},
                        {"method", "POST"},
                        {"path", "/mcp"},
                        {"headers", nlohmann::json::array({nlohmann::json::array({"content-type", "application/json"})})},
                        {"body", runtime::base64_encode(payload)}}
      .dump();
}

// The bridge's own share, for reference: the same 1 KiB POST to the stub local server through the local-MCP
// HTTP client alone (the bridge's streamed read of the answer), started from the bench's thread as the
// relay's requests are.
asio::awaitable<bool> direct_call(const net::Client* client, std::string url) {
  net::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.body = net::BytesBody{payload, "application/json"};
  auto opened = co_await net::open_stream(*client, std::move(request));
  if (!opened || opened->status != 200) co_return false;
  for (;;) {
    auto chunk = co_await opened->next_chunk();
    if (!chunk) co_return false;
    if (!*chunk) co_return true;
  }
}

// One relayed round trip: the request (its text made beforehand), then frames until its end.
bool relay_round(RelaySide& side, const std::string& request) {
  side.write(request);
  for (;;) {
    const std::string text = side.read();
    if (text.find("\"http_end\"") != std::string::npos) return true;
    if (text.find("\"http_error\"") != std::string::npos) {
      std::fprintf(stderr, "relayed request failed: %s\n", text.c_str());
      return false;
    }
  }
}

void echo_round(RelaySide& side) {
  side.write(payload);
  side.read();
}

// A ping frame of the relay answered by the socket loop with a pong frame: the loop alone, one message each way.
void ping_round(RelaySide& side) {
  side.write(R"({"type":"ping"})");
  side.read();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// A relay socket served by `task`, its relay side accepted and past the hello.
struct RelaySetup {
  RelaySide side;
  runtime::CancelSender stop;
  runtime::JoinHandle client;
  RelaySetup(const relay_client::RelayContext& app) {
    auto [tx, rx] = runtime::cancel_pair();
    stop = std::move(tx);
    const std::string url = "ws://127.0.0.1:" + std::to_string(side.port()) + "/relay/connect?org=org-1&device=dev-1&ticket=t";
    client = runtime::spawn_joinable(relay_client(&app, url, rx));
    side.accept();
    side.read();  // the hello
  }
  ~RelaySetup() {
    stop.cancel();
    runtime::block_on(client.wait());
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int batches = argc > 1 ? std::atoi(argv[1]) : 10;
  const int per_batch = argc > 2 ? std::atoi(argv[2]) : 500;
  // A third argument runs one kind alone (for a profiler): echo, ping, stub, bridge or client.
  const std::string only = argc > 3 ? argv[3] : "";
  auto runs = [&](const char* kind) { return only.empty() || only == kind; };

  const auto dir = std::filesystem::temp_directory_path() / ("corvanelle-relay-bench-" + std::to_string(::getpid()));
  LocalServer local;
  net::ClientConfig config;
  config.redirect = net::NoRedirects{};
  auto client = net::build_client(config);
  if (!client) return 1;
  local_mcp::LocalMcpState state(*client, dir, {});
  state.loaded = true;  // the server below, without a file
  local_mcp::ServerRecord server;
  server.id = "lm_bench";
  server.name = "bench";
  server.url = "http://127.0.0.1:" + std::to_string(local.port()) + "/mcp";
  server.connection_id = "conn-1";
  server.org_id = "org-1";
  server.relay_token = "dr1.org-1.dev-1.x";
  server.status = local_mcp::ServerStatus::online;
  state.servers.records.push_back(server);
  gateway::GatewayState gateway(*client);

  bridge::BridgeState bridge;
  relay_client::RelayState relay;
  relay_client::RelayContext app;
  app.state = &state;
  app.bridge = &bridge;
  app.relay = &relay;
  app.gateway = &gateway;
  app.timings.keepalive_tick = std::chrono::hours(1);  // no keepalive traffic during the measure
  relay_client::RelayContext stub_app = app;
  stub_app.request_task = stub_answer;

  RelaySetup stub(stub_app);
  RelaySetup bridged(app);
  RelaySide echo;
  auto echo_task = runtime::spawn_joinable(echo_client("ws://127.0.0.1:" + std::to_string(echo.port()) + "/echo"));
  echo.accept();

  // Warm-up, then batches in turn.
  int n = 0;
  for (int i = 0; i < 200; ++i) {
    if (runs("echo")) echo_round(echo);
    if (runs("ping")) ping_round(stub.side);
    if (runs("stub") && !relay_round(stub.side, request_frame(n++))) return 1;
    if (runs("bridge") && !relay_round(bridged.side, request_frame(n++))) return 1;
    if (runs("client") && !runtime::block_on(direct_call(&state.client, server.url))) return 1;
  }
  std::vector<double> echo_us, ping_us, stub_us, bridge_us, client_us;
  auto timed = [](std::vector<double>& into, auto&& round) {
    auto t0 = Clock::now();
    round();
    into.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  };
  for (int b = 0; b < batches; ++b) {
    std::vector<std::string> requests;
    for (int i = 0; i < 2 * per_batch; ++i) requests.push_back(request_frame(n++));
    if (runs("echo")) for (int i = 0; i < per_batch; ++i) timed(echo_us, [&] { echo_round(echo); });
    if (runs("ping")) for (int i = 0; i < per_batch; ++i) timed(ping_us, [&] { ping_round(stub.side); });
    if (runs("stub")) for (int i = 0; i < per_batch; ++i) timed(stub_us, [&] { relay_round(stub.side, requests[i]); });
    if (runs("bridge")) {
      for (int i = 0; i < per_batch; ++i) timed(bridge_us, [&] { relay_round(bridged.side, requests[per_batch + i]); });
    }
    if (runs("client")) {
      for (int i = 0; i < per_batch; ++i) timed(client_us, [&] { runtime::block_on(direct_call(&state.client, server.url)); });
    }
  }
  echo.ws->close(websocket::close_code::normal);
  runtime::block_on(echo_task.wait());

  std::printf("round trips of 1 KiB, %d batches of %d, interleaved\n", batches, per_batch);
  std::printf("websocket echo (reference):       median %8.1f us, p99 %8.1f us\n", median(echo_us), percentile(echo_us, 0.99));
  std::printf("relay ping frame answered by pong:  median %8.1f us, p99 %8.1f us, ratio %.2fx\n", median(ping_us),
              percentile(ping_us, 0.99), median(ping_us) / median(echo_us));
  std::printf("relay, stub task:                 median %8.1f us, p99 %8.1f us, ratio %.2fx\n", median(stub_us),
              percentile(stub_us, 0.99), median(stub_us) / median(echo_us));
  std::printf("relay, bridge to a local server:  median %8.1f us, p99 %8.1f us, ratio %.2fx\n", median(bridge_us),
              percentile(bridge_us, 0.99), median(bridge_us) / median(echo_us));
  std::printf("  of which the local server alone, through the HTTP client: median %8.1f us, p99 %8.1f us\n",
              median(client_us), percentile(client_us, 0.99));
  std::printf("  relay with the bridge, less the local server alone:      median %8.1f us, ratio %.2fx\n",
              median(bridge_us) - median(client_us), (median(bridge_us) - median(client_us)) / median(echo_us));
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
