// Throughput of the Turkish detector pipeline: the Turkish recognisers alone, and the whole pipeline
// with the country registry when the country recognisers are part of the build.
#include <benchmark/benchmark.h>

#include <string>

#include "masking/detect.hpp"
#include "turkish_corpus.hpp"

namespace {

using corvanelle::masking::detect_turkish;

// Every benchmark that goes through run uses the same fixed second and third arguments. found
// keeps the count from the last iteration only.
void run(benchmark::State& state, const std::string& text) {
  std::size_t found = 0;
  for (auto _ : state) {
    auto out = detect_turkish(text, {}, 20000);
    found = out.size();
    benchmark::DoNotOptimize(out);
  }
  // Casting both factors to int64_t before multiplying keeps the product in 64 bits.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.counters["detections"] = static_cast<double>(found);
}

void BM_DetectTurkish_Corpus(benchmark::State& state) {
  // range(0) is the target size in bytes: 64 KiB, 512 KiB or 2 MiB.
  const auto c = corvanelle::masking::bench::generate_turkish_corpus(state.range(0));
  // Share of the text's bytes that the generator reports as personal data.
  state.counters["personal_share"] = static_cast<double>(c.personal_bytes) / c.text.size();
  run(state, c.text);
}
BENCHMARK(BM_DetectTurkish_Corpus)->Arg(64 << 10)->Arg(512 << 10)->Arg(2 << 20)->Unit(benchmark::kMillisecond);

#ifdef MASKING_BENCH_WITH_REGISTRY
// The whole pipeline as the mask pipeline runs it: the country registry included.
void BM_DetectTurkish_CorpusWithCountries(benchmark::State& state) {
  const auto c = corvanelle::masking::bench::generate_turkish_corpus(state.range(0));
  std::size_t found = 0;
  for (auto _ : state) {
    // Called with the text alone, so the default arguments apply, not run's fixed ones.
    auto out = detect_turkish(c.text);
    found = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(c.text.size()));
  state.counters["detections"] = static_cast<double>(found);
}
BENCHMARK(BM_DetectTurkish_CorpusWithCountries)->Arg(64 << 10)->Arg(512 << 10)->Arg(2 << 20)->Unit(benchmark::kMillisecond);
#endif

void BM_DetectTurkish_Dense(benchmark::State& state) {
  // Generated with the extra arguments 7 and 0.6, at 512 KiB only.
  const auto c = corvanelle::masking::bench::generate_turkish_corpus(state.range(0), 7, 0.6);
  state.counters["personal_share"] = static_cast<double>(c.personal_bytes) / c.text.size();
  run(state, c.text);
}
BENCHMARK(BM_DetectTurkish_Dense)->Arg(512 << 10)->Unit(benchmark::kMillisecond);

void BM_DetectTurkish_SpacesAfterDateCue(benchmark::State& state) {
  // A date cue followed by 2 MiB of spaces and one final letter, so any scan forward from the cue
  // crosses the whole run of spaces.
  const std::string text = "doğum tarihi" + std::string(2 << 20, ' ') + "x";
  run(state, text);
}
BENCHMARK(BM_DetectTurkish_SpacesAfterDateCue)->Unit(benchmark::kMillisecond);

void BM_DetectTurkish_CapitalisedWords(benchmark::State& state) {
  std::string text;
  const char* words[] = {"Ali ", "Veli ", "Şükrü ", "Çelik ", "Kaya\n", "Ltd ", "Mahkeme "};
  // Cycles the seven words until the text reaches at least 2 MiB; the last word may run past that.
  for (std::size_t i = 0; text.size() < (2u << 20); ++i) text += words[i % 7];
  run(state, text);
}
BENCHMARK(BM_DetectTurkish_CapitalisedWords)->Unit(benchmark::kMillisecond);

void BM_DetectTurkish_Digits(benchmark::State& state) {
  std::string text;
  // Repeats "1111 " until the text reaches at least 2 MiB, so digit runs are always four long.
  for (std::size_t i = 0; text.size() < (2u << 20); ++i) text += (i % 5 == 4) ? " " : "1";
  run(state, text);
}
BENCHMARK(BM_DetectTurkish_Digits)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
