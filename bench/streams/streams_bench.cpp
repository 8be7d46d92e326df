// SSE parsing throughput over a 64 MiB recorded stream at several chunk sizes, through next_sse_event (events
// owning their text) and through sse_feed (events handed over as views, as the streams read their bodies), and
// chat-turn frames per second end to end from the local fake service. The comparison with eventsource-parser
// is sse_compare.sh.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "chat/stream.hpp"
#include "recorded_stream.hpp"
#include "runtime/runtime.hpp"
#include "sse/reader.hpp"
#include "support/stream_harness.hpp"

namespace {

using namespace corvanelle;

const std::string& stream64() {
  static const std::string s = bench::recorded_stream(64u << 20);
  return s;
}

// Reads the recorded stream in chunks of state.range(0) bytes; `read_chunk(buffer, chunk)` returns the number
// of events it took.
template <class ReadChunk>
void parse_stream(benchmark::State& state, ReadChunk read_chunk) {
  const std::string& input = stream64();
  const auto chunk = static_cast<std::size_t>(state.range(0));
  std::size_t events = 0;
  for (auto _ : state) {
    auto buffer = sse::sse_buffer_new(sse::stream_buffer_capacity);
    for (std::size_t at = 0; at < input.size(); at += chunk)
      events += read_chunk(buffer, std::string_view(input).substr(at, chunk));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
  state.counters["events"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
}

// Events that own their text.
void BM_SseParse(benchmark::State& state) {
  parse_stream(state, [](sse::SseBuffer& buffer, std::string_view chunk) {
    std::size_t events = 0;
    sse::sse_buffer_push(buffer, chunk);
    for (auto next = sse::next_sse_event(buffer); std::holds_alternative<sse::SseEvent>(next);
         next = sse::next_sse_event(buffer)) {
      benchmark::DoNotOptimize(std::get<sse::SseEvent>(next).data);
      ++events;
    }
    return events;
  });
}
BENCHMARK(BM_SseParse)->Arg(64)->Arg(16 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// The path the streams read their bodies with: events handed over as views.
void BM_SseFeed(benchmark::State& state) {
  parse_stream(state, [](sse::SseBuffer& buffer, std::string_view chunk) {
    std::size_t events = 0;
    (void)sse::sse_feed(buffer, chunk, [&](const sse::SseEventView& ev) {
      benchmark::DoNotOptimize(ev.data);
      ++events;
      return true;
    });
    return events;
  });
}
BENCHMARK(BM_SseFeed)->Arg(64)->Arg(16 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

void BM_ChatTurnFrames(benchmark::State& state) {
  constexpr int kEvents = 20'000;
  std::string body;
  for (int i = 0; i < kEvents; ++i)
    body += "data: {\"kind\":\"token\",\"data\":{\"payload\":{\"text\":\"piece " + std::to_string(i) + "\"}}}\n\n";
  test::FakeService fake;
  fake.route("POST", "/v2/assistant/turns", test::sse_reply(test::split_every(body, 16 << 10)));
  auto gw = test::stream_test_state(fake.base_url());
  streams::ChatStreamRegistry registry;
  std::size_t frames = 0;
  for (auto _ : state) {
    std::atomic<std::size_t> count{0};
    fw::Channel channel([&count](const nlohmann::json&) { ++count; });
    chat::ChatTurnBody turn;
    turn.text = "hi";
    turn.conversation_id = "c";
    auto result = runtime::block_on(chat::chat_stream(*gw, registry, turn, "bench", channel));
    benchmark::DoNotOptimize(result);
    frames += count.load();
  }
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ChatTurnFrames)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
