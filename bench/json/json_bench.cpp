// Reading speed of the strict reader against nlohmann's own parser (the reference), on a document of
// chat-frame-like objects, and straight decoding of records from text.
#include <string>

#include <benchmark/benchmark.h>

#include "json/decode.hpp"
#include "json/reader.hpp"
#include "json/write.hpp"

namespace {

// Decode target whose JSON mapping is the Record<Step> specialisation below.
struct Step {
  std::string tool_name;
  nlohmann::json args;
  std::string call_id;
  std::optional<std::string> server_id;
  std::vector<std::string> integrations;
};

std::string document() {
  std::string s = "[";
  for (int k = 0; k < 2000; ++k) {
    if (k) s += ",";
    s += R"({"toolName":"search_web","args":{"query":"caf\u00e9 \"near\" me","limit":10,"ratio":0.25},)"
         R"("callId":"call_)" + std::to_string(k) + R"(","serverId":null,"integrations":["a","b","c"]})";
  }
  return s + "]";
}

void parse_strict(benchmark::State& state) {
  const std::string doc = document();
  for (auto _ : state) benchmark::DoNotOptimize(corvanelle::json::parse(doc));
  // Bytes processed are iterations × document size, so every benchmark here reports rates on the
  // same input.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(parse_strict);

void parse_reference(benchmark::State& state) {
  const std::string doc = document();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(doc));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(parse_reference);

}  // namespace

namespace corvanelle::json {
// Must be declared before decode_records uses decode_text<std::vector<Step>>, since a
// specialisation declared after the template's first instantiation is ill-formed.
template <>
struct Record<Step> {
  static constexpr std::string_view name = "StepStart";
  static constexpr auto fields = std::make_tuple(
      field("toolName", &Step::tool_name), field("args", &Step::args).defaulted(), field("callId", &Step::call_id),
      field("serverId", &Step::server_id).omit_absent(), field("integrations", &Step::integrations).defaulted());
};
}  // namespace corvanelle::json

namespace {

void decode_records(benchmark::State& state) {
  const std::string doc = document();
  for (auto _ : state) benchmark::DoNotOptimize(corvanelle::json::decode_text<std::vector<Step>>(doc));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(decode_records);

void write_records(benchmark::State& state) {
  // Decodes once, outside the loop, so only write is timed.
  const auto steps = *corvanelle::json::decode_text<std::vector<Step>>(document());
  for (auto _ : state) benchmark::DoNotOptimize(corvanelle::json::write(steps));
}
BENCHMARK(write_records);

}  // namespace
