// Throughput of mask_core (both detector runs, overlap resolution, aliases, placeholders) on the generated
// Turkish corpus, against a floor: one RE2 pass of the country patterns combined into one alternation (and the
// 36 distinct country patterns run one after another, as the detector's first step does). Also the overlap
// resolution on many overlapping spans, which must stay near n log n.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include <re2/re2.h>

#include "masking/detect.hpp"
#include "masking/pipeline.hpp"
#include "runtime/utf8.hpp"
#include "turkish_corpus.hpp"

namespace {

using namespace corvanelle::masking;

// Text longer than kMaxMaskTextBytes is cut back to a UTF-8 character boundary, so multi-byte
// letters such as ı or ş are never split.
std::string corpus(std::size_t bytes) {
  std::string text = bench::generate_turkish_corpus(bytes).text;
  if (text.size() > kMaxMaskTextBytes) {
    std::size_t cut = kMaxMaskTextBytes;
    while (cut > 0 && !corvanelle::runtime::is_char_boundary(text, cut)) --cut;
    text.resize(cut);
  }
  return text;
}

void BM_MaskText_Corpus(benchmark::State& state) {
  const std::string text = corpus(state.range(0));
  VaultStore store;
  std::size_t masked = 0, refused = 0;
  for (auto _ : state) {
    // The store is shared across iterations. Each successful result's vault is closed, so vaults
    // do not pile up; a failed result only increments refused.
    auto out = mask_core(store, std::nullopt, text, {}, 0, {});
    if (out) {
      masked = out->masked.size();
      close_vault(store, out->vault_id);
    } else {
      ++refused;
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.counters["masked"] = static_cast<double>(masked);
  state.counters["refused"] = static_cast<double>(refused);
}
BENCHMARK(BM_MaskText_Corpus)->Arg(64 << 10)->Arg(512 << 10)->Arg(2 << 20)->Unit(benchmark::kMillisecond);

// Built on the first call and reused by every later benchmark.
const std::vector<CountryRecognizer>& registry() {
  static const std::vector<CountryRecognizer> r = build_country_recognisers();
  return r;
}

// Counts non-overlapping matches left to right. A match ending at 15 resumes the search at 15; an
// empty match at 7 resumes at 8, so the loop always advances.
std::size_t count_matches(const re2::RE2& re, std::string_view text) {
  re2::StringPiece input(text.data(), text.size()), m;
  std::size_t pos = 0, n = 0;
  while (pos < text.size() && re.Match(input, pos, text.size(), re2::RE2::UNANCHORED, &m, 1)) {
    ++n;
    const auto end = static_cast<std::size_t>(m.data() - text.data()) + m.size();
    pos = end > pos ? end : pos + 1;
  }
  return n;
}

void BM_CountryPatterns_OneCombinedPass(benchmark::State& state) {
  const std::string text = corpus(state.range(0));
  std::string combined;
  const re2::RE2* last = nullptr;
  for (const auto& r : registry()) {
    // Skips an entry whose compiled pattern is the same object as the previous entry's; only
    // adjacent repeats are skipped.
    if (r.pattern.get() == last) continue;
    last = r.pattern.get();
    if (!combined.empty()) combined += "|";
    // Each pattern is wrapped in a non-capturing group, so the | joins whole patterns.
    combined += "(?:" + last->pattern() + ")";
  }
  re2::RE2::Options options;
  // Gives RE2 a 256 MiB memory budget for the combined pattern, and never_capture drops submatch
  // tracking.
  options.set_max_mem(256 << 20);
  options.set_never_capture(true);
  const re2::RE2 re(combined, options);
  if (!re.ok()) {
    state.SkipWithError("combined pattern did not compile");
    return;
  }
  std::size_t n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(n = count_matches(re, text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.counters["matches"] = static_cast<double>(n);
}
BENCHMARK(BM_CountryPatterns_OneCombinedPass)->Arg(64 << 10)->Arg(512 << 10)->Arg(2 << 20)->Unit(benchmark::kMillisecond);

void BM_CountryPatterns_EachPattern(benchmark::State& state) {
  const std::string text = corpus(state.range(0));
  std::size_t n = 0;
  for (auto _ : state) {
    n = 0;
    const re2::RE2* last = nullptr;
    for (const auto& r : registry()) {
      if (r.pattern.get() == last) continue;
      last = r.pattern.get();
      // Each pattern scans the whole text, so text matched by two patterns counts twice, whereas
      // in the combined pass one match consumes it.
      n += count_matches(*last, text);
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.counters["matches"] = static_cast<double>(n);
}
BENCHMARK(BM_CountryPatterns_EachPattern)->Arg(64 << 10)->Arg(512 << 10)->Arg(2 << 20)->Unit(benchmark::kMillisecond);

void BM_ResolveOverlaps(benchmark::State& state) {
  std::mt19937 rng(1);
  // Seeded with 1, so spans repeat between runs: starts fall in [0, 4n), lengths are 1 to 40, and
  // certainty takes one of four values.
  std::vector<Detection> ds(state.range(0));
  for (auto& d : ds) {
    d.start = rng() % (ds.size() * 4);
    d.end = d.start + 1 + rng() % 40;
    d.certainty = static_cast<Certainty>(rng() % 4);
  }
  for (auto _ : state) {
    // Only the resolution is timed: not the copy of its input, nor freeing its result.
    state.PauseTiming();
    std::vector<Detection> input = ds;
    state.ResumeTiming();
    std::vector<Detection> kept = resolve_overlaps(std::move(input));
    state.PauseTiming();
    benchmark::DoNotOptimize(kept);
    kept = {};
    state.ResumeTiming();
  }
  // The range value is the n for the complexity fit.
  state.SetComplexityN(state.range(0));
}
// Sizes grow ×8 from 1,024 to 524,288 spans.
BENCHMARK(BM_ResolveOverlaps)->RangeMultiplier(8)->Range(1 << 10, 1 << 19)->Complexity()->Unit(benchmark::kMillisecond);

// One long run of aliases of one person: the merged span's text is built once, not at every merge.
void BM_MergeAliasRun(benchmark::State& state) {
  std::string text;
  std::vector<Detection> ds;
  // Each step appends "Yılmaz " (8 bytes, ı being two) and one Person detection with the same
  // canonical name, leaving 16 bytes under the limit.
  while (text.size() < kMaxMaskTextBytes - 16) {
    Detection d;
    d.start = text.size();
    text += "Yılmaz";
    d.end = text.size();
    text += ' ';
    d.text = "Yılmaz";
    d.canonical = "Ayşe Yılmaz";
    d.kind = PiiKind::Person;
    ds.push_back(std::move(d));
  }
  for (auto _ : state) benchmark::DoNotOptimize(merge_adjacent_detections(text, ds));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_MergeAliasRun)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
