// The relayed-request bridge, measured against its reference in the same run:
//
// 1. Added latency: a tools/call of server-everything's echo tool (streamable HTTP on 127.0.0.1, from
//    tests/peer), 16 requests at a time, sent directly with the HTTP client and relayed through
//    relayed_request_task (from the task's start to its http_end frame), round after round interleaved. The
//    stub server is also relayed to as one signed in with OAuth, its stored token far from expiring.
// 2. Memory: a 100 MiB answer of a local server (the fake service), read directly and streamed through the bridge
//    to a relay side that drops each frame as it comes; the growth of the process's peak resident size over
//    each (the peak is reset before each with /proc/self/clear_refs).
//
//   build/bench/bridge/bridge_bench [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/request.hpp"
#include "local_mcp/store.hpp"
#include "oauth/token.hpp"
#include "relay_protocol/outgoing.hpp"
#include "runtime/base64.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/task.hpp"
#include "support/fake_service.hpp"
#include "support/peer_process.hpp"

using namespace corvanelle;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

namespace {

// Number of calls launched together on each side in every round; the spawn loops and the printed
// "%d at a time" both use it.
constexpr int kConcurrent = 16;
// 100 << 20 = 104,857,600 bytes, the length the memory server announces in its head and then
// sends.
constexpr std::size_t kBigAnswer = 100u << 20;
// 64 << 10 = 65,536 bytes per chunk, so one big answer is 104,857,600 / 65,536 = 1,600 chunks.
constexpr std::size_t kPiece = 64u << 10;

// Converts a steady_clock duration to fractional milliseconds, e.g. 1,500 µs gives 1.5.
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// Returns the number after the first line that starts with key, e.g. "VmRSS:" gives the value in
// kB. std::stol skips the leading spaces and stops at " kB". Returns -1 when no line has that
// prefix.
long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // rfind with position 0 can only match at the start, so this is a prefix test.
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  }
  return -1;
}
// Resets the VmHWM peak, so a VmHWM read taken afterwards covers only what happened since this
// call.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// One client serves every direct call and the relayed side's state. Redirects are refused and
// reads give up after 30 s.
net::Client make_client() {
  net::ClientConfig config;
  config.redirect = net::NoRedirects{};
  config.read_timeout = 30s;
  return *net::build_client(std::move(config));
}

// The relay socket's side: takes every frame off the queue as it comes and notes when each request ended.
struct RelaySide {
  // Guards ended. drain holds it while popping, and compare and memory take it before reading
  // ended.
  std::mutex mutex;
  // Maps a request id to the time its http_end or http_error frame was drained; a second end frame
  // for the same id overwrites the first.
  std::map<std::string, Clock::time_point> ended;
  // drain is handed to the queue as its callback, and each run of drain empties the queue
  // completely.
  relay_protocol::OutgoingQueue queue{[this] { drain(); }};
  // One semaphore pair per RelaySide, sized by the relay_protocol constants, so all relayed tasks
  // of one compare or memory run draw on the same permits.
  std::shared_ptr<runtime::AsyncSemaphore> permits = std::make_shared<runtime::AsyncSemaphore>(relay_protocol::request_permits);
  std::shared_ptr<runtime::AsyncSemaphore> streams = std::make_shared<runtime::AsyncSemaphore>(relay_protocol::push_stream_permits);

  // Only frames whose text begins with exactly these type prefixes are parsed; all other frames
  // are popped and dropped unparsed. This depends on "type" being the first key in the serialised
  // frame.
  void drain() {
    std::lock_guard lock(mutex);
    while (auto text = queue.try_pop()) {
      const bool end = text->starts_with(R"({"type":"http_end")") || text->starts_with(R"({"type":"http_error")");
      // A frame with no requestId is recorded under the empty key.
      if (end) ended[Json::parse(*text).value("requestId", "")] = Clock::now();
    }
  }
  // Each call builds a new context sharing the same sender and semaphores. Its org id "org-1"
  // matches the org_id of the record that Relayed registers.
  relay_protocol::RelayedRequestContext context() { return {queue.sender(), permits, streams, "org-1"}; }
};

// Without a session only accept and content-type are sent, as in the stub runs. With a session,
// the session id and protocol version are added.
http_syntax::HeaderPairs mcp_headers(const std::optional<std::string>& session) {
  http_syntax::HeaderPairs h{{"accept", "application/json, text/event-stream"}, {"content-type", "application/json"}};
  if (session) {
    h.emplace_back("mcp-session-id", *session);
    h.emplace_back("mcp-protocol-version", "2025-06-18");
  }
  return h;
}

// Builds a JSON-RPC tools/call of the echo tool with message "hi" and the given id. The caller
// supplies a distinct id for each request.
std::string echo_body(int id) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", "echo"}, {"arguments", {{"message", "hi"}}}}}}.dump();
}

// Runs the handshake: initialize, take mcp-session-id from the reply, then post
// notifications/initialized with that session. Returns nullopt if the first send fails or the
// header is absent. The status of the first reply and the whole second reply are not inspected.
std::optional<std::string> initialize_direct(const net::Client& client, const std::string& url) {
  net::Request r;
  r.method = "POST";
  r.url = url;
  for (auto& [n, v] : mcp_headers(std::nullopt)) r.headers.push_back({n, v});
  r.body = net::BytesBody{Json{{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"},
                               {"params", {{"protocolVersion", "2025-06-18"}, {"capabilities", Json::object()},
                                           {"clientInfo", {{"name", "bench"}, {"version", "1"}}}}}}.dump(), ""};
  auto response = runtime::block_on(net::send(client, std::move(r)));
  if (!response) return std::nullopt;
  auto session = net::find_header(response->headers, "mcp-session-id");
  if (!session) return std::nullopt;
  net::Request note;
  note.method = "POST";
  note.url = url;
  for (auto& [n, v] : mcp_headers(std::string(*session))) note.headers.push_back({n, v});
  note.body = net::BytesBody{R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""};
  runtime::block_on(net::send(client, std::move(note)));
  return std::string(*session);
}

// Parameters are taken by value because the coroutine runs after the spawning loop moves on. The
// clock starts after the request is built, so only the send is timed. out gets the milliseconds on
// a 200 reply and -1 otherwise.
asio::awaitable<void> direct_call(net::Client client, std::string url, std::optional<std::string> session, int id,
                                  std::shared_ptr<double> out) {
  net::Request r;
  r.method = "POST";
  r.url = std::move(url);
  for (auto& [n, v] : mcp_headers(session)) r.headers.push_back({n, v});
  r.body = net::BytesBody{echo_body(id), ""};
  const auto start = Clock::now();
  auto response = co_await net::send(client, std::move(r));
  *out = response && response->status == 200 ? ms(Clock::now() - start) : -1;
}

// The server of the relayed side: one registered record in a state of its own.
struct Relayed {
  // Declared before state so it is initialised first. The constructor passes the temp dir to
  // state, and members are initialised in declaration order.
  std::string dir;
  local_mcp::LocalMcpState state;
  bridge::BridgeState bridge;
  relay_protocol::RelaySlot relay_slot;
  RelaySide relay;

  // Registers one online record, lm_bench, whose connection_id "conn-1" is the connection every
  // relayed HttpRequest in this file names. The record is pushed straight into state.servers, and
  // loaded is set to true by hand.
  Relayed(const net::Client& client, const std::string& url, local_mcp::AuthState auth = local_mcp::NoAuth{})
      : dir(make_dir()), state(client, std::filesystem::path(dir), {}) {
    local_mcp::ServerRecord r;
    r.auth = std::move(auth);
    r.id = "lm_bench";
    r.name = "bench";
    r.url = url;
    r.connection_id = "conn-1";
    r.org_id = "org-1";
    r.status = local_mcp::ServerStatus::online;
    state.servers.records.push_back(r);
    state.loaded = true;
  }
  // Deletes the temp directory and everything written into it.
  ~Relayed() { std::filesystem::remove_all(dir); }
  // Hands out raw pointers into this object, so the Relayed must outlive every task given this
  // env. compare and memory both block on all such tasks before side goes out of scope.
  bridge::BridgeEnv env() { return bridge::BridgeEnv{&state, &bridge, &relay_slot}; }
  static std::string make_dir() {
    // mkdtemp rewrites the X's in place in this local buffer; the result is copied into a
    // std::string before the buffer goes away.
    char dir_template[] = "/tmp/corvanelle-bridge-bench-XXXXXX";
    return mkdtemp(dir_template);
  }
};

// A sign-in whose access token was received just now and lasts an hour (no refresh is due).
local_mcp::AuthState signed_in() {
  // Both endpoints point at port 9 on the loopback address.
  local_mcp::OAuthState o;
  o.metadata = oauth::AuthorizationServerMetadata{"http://127.0.0.1:9/authorize", "http://127.0.0.1:9/token"};
  oauth::OAuthCredentials c;
  c.client_id = "client-1";
  c.token_response = oauth::TokenResponse{"access-bench", "Bearer", 3600, "refresh-bench", std::nullopt, Json::object()};
  // The token is stamped with the current wall-clock time in Unix seconds, so its 3600 s lifetime
  // covers the bench run.
  c.token_received_at = oauth::unix_seconds(runtime::system_now());
  o.credentials = std::move(c);
  return o;
}

// Round after round: 16 direct calls at a time, then 16 relayed ones; the first round is not counted.
void compare(const char* label, const net::Client& client, const std::string& url, const std::optional<std::string>& direct_session,
             const std::optional<std::string>& relayed_session, int rounds, local_mcp::AuthState auth = local_mcp::NoAuth{}) {
  // Each compare builds a fresh Relayed: its own temp dir, bridge state, relay queue and ended
  // map.
  Relayed side(client, url, std::move(auth));
  std::vector<double> direct, relayed;
  int next_id = 1;
  // Runs rounds + 1 rounds; round 0 is a warm-up and is dropped below. With the default 40 rounds
  // this gives 40 × 16 = 640 samples per side.
  for (int round = 0; round <= rounds; ++round) {
    std::vector<std::shared_ptr<double>> outs;
    std::vector<runtime::JoinHandle> tasks;
    for (int i = 0; i < kConcurrent; ++i) {
      outs.push_back(std::make_shared<double>(0));
      // next_id grows across both sides and all rounds, so no two requests of one compare share an
      // id.
      tasks.push_back(runtime::spawn_joinable(direct_call(client, url, direct_session, next_id++, outs.back())));
    }
    // Every direct call finishes before any relayed one starts, so the two sides never run at the
    // same time.
    for (auto& t : tasks) runtime::block_on(t.wait());
    std::map<std::string, Clock::time_point> started;
    std::vector<runtime::JoinHandle> relayed_tasks;
    for (int i = 0; i < kConcurrent; ++i) {
      // Request id "q<n>", e.g. "q17"; the body is the echo body base64-encoded.
      relay_protocol::s2c::HttpRequest request{"q" + std::to_string(next_id), "conn-1", "POST", "/mcp", mcp_headers(relayed_session),
                                      runtime::base64_encode(echo_body(next_id))};
      ++next_id;
      // Start time is taken before the spawn; the end time is when drain records the request's end
      // frame.
      started[request.request_id] = Clock::now();
      relayed_tasks.push_back(runtime::spawn_joinable(bridge::relayed_request_task(std::move(request), side.relay.context(), side.env())));
    }
    for (auto& t : relayed_tasks) runtime::block_on(t.wait());
    // Warm-up results are skipped. Their ended entries stay in the map but are never read, because
    // started is rebuilt each round.
    if (round == 0) continue;
    for (auto& o : outs) direct.push_back(*o);
    std::lock_guard lock(side.relay.mutex);
    // ended.at throws if a request finished without an http_end or http_error frame having been
    // drained.
    for (auto& [id, start] : started) relayed.push_back(ms(side.relay.ended.at(id) - start));
  }
  // Failed calls stay in the samples as -1; the only sign of them is this message.
  if (std::any_of(direct.begin(), direct.end(), [](double v) { return v < 0; })) std::fprintf(stderr, "a direct call failed\n");
  const double dm = percentile(direct, 0.5), rm = percentile(relayed, 0.5);
  const double d99 = percentile(direct, 0.99), r99 = percentile(relayed, 0.99);
  std::printf("%s, %d at a time, %zu requests each (interleaved rounds):\n", label, kConcurrent, direct.size());
  std::printf("  direct   median %.3f ms, p99 %.3f ms\n", dm, d99);
  std::printf("  relayed  median %.3f ms, p99 %.3f ms\n", rm, r99);
  // Added cost is relayed minus direct at each percentile. For example, medians of 0.80 ms and
  // 1.30 ms give 0.50 ms added and a ratio of 1.62x.
  std::printf("  added by the bridge: median %.3f ms (goal < 1 ms), p99 %.3f ms (goal < 2 ms); ratio of medians %.2fx\n", rm - dm,
              r99 - d99, rm / dm);
}

// Runs the two stub comparisons first, so they print even when the peer cannot run. Returns 1 if
// the peer is not installed, does not start, or a handshake fails.
int latency(int rounds) {
  auto client = make_client();
  {
    // A server that answers at once: the bridge's own cost, without the server's.
    test::FakeService stub;
    // The reply is fixed, always with id 1, whatever id the request carries, and no session header
    // is sent.
    stub.route("POST", "/mcp", test::reply(200, R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"Echo: hi"}]}})",
                                           {{"content-type", "application/json"}}));
    compare("stub server answering at once", client, stub.url("/mcp"), std::nullopt, std::nullopt, rounds);
    // Same stub, but the relayed record carries the OAuth sign-in; the direct side is unchanged.
    compare("stub server, signed in with OAuth", client, stub.url("/mcp"), std::nullopt, std::nullopt, rounds, signed_in());
  }
  if (!test::peers_installed()) {
    std::fprintf(stderr, "run `npm ci` in %s first\n", test::peer_dir().c_str());
    return 1;
  }
  test::PeerProcess peer("node_modules/@modelcontextprotocol/server-everything/dist/index.js", {"streamableHttp"});
  if (!peer.wait_listening()) {
    std::fprintf(stderr, "server-everything did not start:\n%s\n", peer.log().c_str());
    return 1;
  }
  const std::string url = peer.url("/mcp");
  const auto direct_session = initialize_direct(client, url);
  // Gets a second, independent session so relayed calls do not share the direct side's session.
  const auto relayed_session = initialize_direct(client, url);  // a session of its own for the relayed side
  if (!direct_session || !relayed_session) return 1;
  compare("server-everything tools/call echo", client, url, direct_session, relayed_session, rounds);
  return 0;
}

// The method is left at the Request default. Only sizes are summed; each chunk is dropped after
// counting. The outer test stops on an error and the inner one on end of stream.
asio::awaitable<void> read_direct(net::Client client, std::string url, std::shared_ptr<std::uint64_t> bytes) {
  net::Request r;
  r.url = std::move(url);
  auto stream = co_await net::open_stream(client, std::move(r));
  while (stream) {
    auto chunk = co_await stream->next_chunk();
    if (!chunk || !*chunk) break;
    *bytes += (*chunk)->size();
  }
}

// Compares peak resident growth when the same 100 MiB answer is read directly and when it is
// relayed through the bridge.
int memory() {
  test::FakeService server;
  // Announces kBigAnswer bytes, then sends 1,600 pieces of 64 KiB. It stops early if the head or
  // any chunk cannot be written.
  server.route("GET", "/mcp", [](test::Exchange& ex) -> asio::awaitable<void> {
    test::Headers headers{{"content-type", "application/octet-stream"}};
    const bool started = co_await ex.head(200, std::move(headers), kBigAnswer);
    if (!started) co_return;
    const std::string block(kPiece, 'm');
    for (std::size_t sent = 0; sent < kBigAnswer; sent += kPiece) {
      // chunk takes its string by move, so each piece is a fresh copy of block.
      std::string copy = block;
      const bool written = co_await ex.chunk(std::move(copy));
      if (!written) co_return;
    }
  });
  auto client = make_client();
  // One Relayed, one temp dir and one relay queue serve both rounds.
  Relayed side(client, server.url("/mcp"));
  std::printf("a 100 MiB answer (peak resident growth over the run):\n");
  for (int round = 0; round < 2; ++round) {
    reset_peak();
    // Baseline is the resident size just after the reset, so VmHWM minus it is the peak growth.
    // For example, 20,000 KiB before and a VmHWM of 28,192 KiB gives 8,192 KiB, printed as 8.0
    // MiB.
    long before = status_kib("VmRSS:");
    auto bytes = std::make_shared<std::uint64_t>(0);
    auto direct = runtime::spawn_joinable(read_direct(client, server.url("/mcp"), bytes));
    runtime::block_on(direct.wait());
    const long direct_growth = status_kib("VmHWM:") - before;

    reset_peak();
    before = status_kib("VmRSS:");
    // Ids "big0" and "big1" differ, so the ended check cannot see the previous round's end frame.
    const std::string id = "big" + std::to_string(round);
    // A GET with no headers and no body.
    relay_protocol::s2c::HttpRequest request{id, "conn-1", "GET", "/mcp", {}, std::nullopt};
    auto task = runtime::spawn_joinable(bridge::relayed_request_task(std::move(request), side.relay.context(), side.env()));
    runtime::block_on(task.wait());
    const long relayed_growth = status_kib("VmHWM:") - before;
    bool ended = false;
    {
      std::lock_guard lock(side.relay.mutex);
      // True only if drain recorded an http_end or http_error frame for this id.
      ended = side.relay.ended.count(id) > 0;
    }
    std::printf("  round %d: direct read %.1f MiB (%llu bytes), relayed %.1f MiB (%s); goal: relayed < 16 MiB\n", round + 1,
                static_cast<double>(direct_growth) / 1024, static_cast<unsigned long long>(*bytes),
                static_cast<double>(relayed_growth) / 1024, ended ? "ended" : "NOT ended");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Defaults to 40 rounds when no argument is given.
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 40;
  // memory runs only after latency returns 0.
  if (int rc = latency(rounds); rc != 0) return rc;
  return memory();
}
