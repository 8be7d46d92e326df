// Frames per second through the relay's frame codec on one core: writing the answer frames of a relayed
// request (a 1 KiB body piece) and reading request frames (with a 1 KiB body), and the small keepalive frames.
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "relay_protocol/frames.hpp"
#include "runtime/base64.hpp"

namespace {

using namespace corvanelle;

// Serialises one body frame per iteration. The frame is built once outside the loop, so only the
// writing is timed, and DoNotOptimize keeps each result from being discarded.
void write_body_frame(benchmark::State& state) {
  // The body is the base64 of 1,024 bytes: 342 groups of four characters, 1,368 characters in all.
  const relay_protocol::C2S frame = relay_protocol::c2s::HttpBody{1, "req-0123456789", runtime::base64_encode(std::string(1024, 'b'))};
  for (auto _ : state) benchmark::DoNotOptimize(relay_protocol::write_c2s_frame(frame));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(write_body_frame);

void write_response_frame(benchmark::State& state) {
  // A response head with two headers and no body.
  const relay_protocol::C2S frame = relay_protocol::c2s::HttpResponse{
      1, "req-0123456789", 200, {{"content-type", "text/event-stream"}, {"mcp-session-id", "3f0c2b9e-8d4a-4b1f"}}};
  for (auto _ : state) benchmark::DoNotOptimize(relay_protocol::write_c2s_frame(frame));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(write_response_frame);

void read_request_frame(benchmark::State& state) {
  // The request frame's JSON text is built once with nlohmann::json and then read on each
  // iteration.
  const std::string text =
      nlohmann::json{{"type", "http_request"},
                     {"requestId", "req-0123456789"},
                     {"connectionId", "conn-1"},
                     {"method", "POST"},
                     {"path", "/mcp"},
                     {"headers", {{"content-type", "application/json"}, {"mcp-session-id", "3f0c2b9e-8d4a-4b1f"}}},
                     {"body", runtime::base64_encode(std::string(1024, 'q'))}}
          .dump();
  for (auto _ : state) benchmark::DoNotOptimize(relay_protocol::read_s2c_frame(text));
  state.SetItemsProcessed(state.iterations());
  // The bytes counted are the whole frame text, so the byte rate reflects the size of the JSON and
  // base64 together, not only the 1 KiB body.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(read_request_frame);

void read_ping_frame(benchmark::State& state) {
  // The smallest frame, so this times the fixed per-frame cost of read_s2c_frame.
  const std::string text = R"({"type":"ping"})";
  for (auto _ : state) benchmark::DoNotOptimize(relay_protocol::read_s2c_frame(text));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(read_ping_frame);

}  // namespace
