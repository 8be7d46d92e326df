// Our side of the SSE comparison (sse_compare.sh): parses a recorded stream fed in chunks of a given size,
// the way the streams read their bodies (sse_feed, events handed over as views), and prints the median
// throughput of several passes in MiB/s (one warm-up pass first).
//   sse_parse --write FILE          writes the recorded stream (64 MiB)
//   sse_parse FILE CHUNK [PASSES]   prints "MiB/s events-with-data-per-pass"
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "recorded_stream.hpp"
#include "sse/reader.hpp"

namespace {

using namespace corvanelle;

volatile std::size_t sink = 0;

double pass(const std::vector<std::string_view>& chunks, std::size_t& events) {
  const auto start = std::chrono::steady_clock::now();
  auto buffer = sse::sse_buffer_new(sse::stream_buffer_capacity);
  std::size_t data_bytes = 0;
  for (auto c : chunks) {
    (void)sse::sse_feed(buffer, c, [&](const sse::SseEventView& ev) {
      if (ev.data) {
        ++events;  // counted like the reference, which hands out only events with data
        data_bytes += ev.data->size();
      }
      return true;
    });
  }
  sink = sink + data_bytes;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--write") {
    std::ofstream(argv[2], std::ios::binary) << bench::recorded_stream(64u << 20);
    return 0;
  }
  if (argc < 3) {
    std::fprintf(stderr, "usage: sse_parse --write FILE | sse_parse FILE CHUNK [PASSES]\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t chunk = std::stoul(argv[2]);
  const int passes = argc > 3 ? std::stoi(argv[3]) : 5;
  std::vector<std::string_view> chunks;
  for (std::size_t at = 0; at < text.size(); at += chunk) chunks.push_back(std::string_view(text).substr(at, chunk));

  std::size_t events = 0;
  pass(chunks, events);
  std::vector<double> times;
  for (int i = 0; i < passes; ++i) times.push_back(pass(chunks, events));
  std::sort(times.begin(), times.end());
  const double median = times[times.size() / 2];
  std::printf("%.1f %zu\n", static_cast<double>(text.size()) / median / (1 << 20), events / (passes + 1));
  return 0;
}
