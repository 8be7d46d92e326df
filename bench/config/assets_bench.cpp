// Lookup and decompression of the embedded front end (run with the front end of interest embedded, see
// assets.sh). Prints the time per request, averaged over every file of the table in turn.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "config/assets.hpp"

namespace {

using namespace corvanelle::config;

std::vector<std::string> all_paths() {
  std::vector<std::string> paths;
  for (const auto& e : embedded_assets().entries) paths.emplace_back(e.path);
  return paths;
}

// Exact-key lookup only.
void BM_AssetFind(benchmark::State& state) {
  auto paths = all_paths();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(asset_find(embedded_assets(), paths[i]));
    if (++i == paths.size()) i = 0;
  }
}
BENCHMARK(BM_AssetFind);

// Lookup plus Brotli decompression of every file in turn.
void BM_AssetGet(benchmark::State& state) {
  auto paths = all_paths();
  std::size_t i = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto body = asset_get(paths[i]);
    bytes += body ? body->size() : 0;
    benchmark::DoNotOptimize(body);
    if (++i == paths.size()) i = 0;
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_AssetGet);

// The page with its policy (every script hash added), as the app origin serves it.
void BM_ServeIndex(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(serve_app_path("/"));
}
BENCHMARK(BM_ServeIndex);

// The largest file of the table.
void BM_AssetGetLargest(benchmark::State& state) {
  std::string largest;
  std::uint64_t size = 0;
  for (const auto& e : embedded_assets().entries) {
    if (e.raw_length >= size) {
      size = e.raw_length;
      largest = std::string(e.path);
    }
  }
  for (auto _ : state) benchmark::DoNotOptimize(asset_get(largest));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.SetLabel(largest);
}
BENCHMARK(BM_AssetGetLargest);

}  // namespace

BENCHMARK_MAIN();
