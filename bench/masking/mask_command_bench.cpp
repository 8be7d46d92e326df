// The masking commands end to end, as the dispatcher runs them: mask_text through its command function
// (pipeline and the answer's JSON text) on the generated Turkish corpus at three sizes, on a dense corpus
// and on adversarial inputs; mask_document on a generated 400-page PDF through the real worker (this
// executable started again with the worker switch).
// Targets: mask_text >= 4 MB/s on one core and linear in size; the dense 2 MiB corpus within 2x of the mixed
// one (DenseVsMixed: both in one run, interleaved, with their ratio); every adversarial input under half a second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>
#include <string>

#include "masking/commands.hpp"
#include "masking/document.hpp"
#include "runtime/utf8.hpp"
#include "pdf/fixtures.hpp"
#include "pdf/worker.hpp"
#include "turkish_corpus.hpp"

namespace {

using namespace corvanelle::masking;

std::string fit(std::string text) {
  if (text.size() > kMaxMaskTextBytes) {
    std::size_t cut = kMaxMaskTextBytes;
    while (cut > 0 && !corvanelle::runtime::is_char_boundary(text, cut)) --cut;
    text.resize(cut);
  }
  return text;
}

// The vault id of an answer's JSON text: its member follows "text", and a string's own quotes are escaped, so
// the first `","vaultId":"` is the member's.
std::string vault_of(const std::string& answer) {
  constexpr std::string_view key = R"(","vaultId":")";
  const std::size_t at = answer.find(key) + key.size();
  return answer.substr(at, answer.find('"', at) - at);
}

void run_mask_text(benchmark::State& state, const std::string& text) {
  VaultStore store;
  std::size_t answer_bytes = 0, failures = 0;
  std::string refusal;
  for (auto _ : state) {
    auto out = mask_text(store, text, std::nullopt, {}, 0, {});
    if (out) {
      answer_bytes = out->text.size();
      close_vault(store, vault_of(out->text));
    } else {
      ++failures;  // a refusal (the residual check) still ran the whole pipeline
      refusal = out.error().substr(0, 80);
    }
  }
  if (!refusal.empty()) state.SetLabel(refusal);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.counters["answer_bytes"] = static_cast<double>(answer_bytes);
  state.counters["failures"] = static_cast<double>(failures);
}

void BM_MaskTextCommand_Mixed(benchmark::State& state) {
  run_mask_text(state, fit(bench::generate_turkish_corpus(state.range(0)).text));
}
BENCHMARK(BM_MaskTextCommand_Mixed)->Arg(64 << 10)->Arg(512 << 10)->Arg(2 << 20)->Unit(benchmark::kMillisecond);

// Half of the bytes are personal data.
void BM_MaskTextCommand_Dense(benchmark::State& state) {
  run_mask_text(state, fit(bench::generate_turkish_corpus(state.range(0), 7, 0.5).text));
}
BENCHMARK(BM_MaskTextCommand_Dense)->Arg(2 << 20)->Unit(benchmark::kMillisecond);

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The dense 2 MiB corpus against the mixed one, in the same run: each iteration masks one and then the other
// through the command (answer included), timing each; the counters are the medians and their ratio.
void BM_MaskTextCommand_DenseVsMixed(benchmark::State& state) {
  const std::string mixed = fit(bench::generate_turkish_corpus(2 << 20).text);
  const std::string dense = fit(bench::generate_turkish_corpus(2 << 20, 7, 0.5).text);
  VaultStore store;
  std::vector<double> mixed_ms, dense_ms;
  auto time_one = [&](const std::string& text) {
    const auto start = std::chrono::steady_clock::now();
    auto out = mask_text(store, text, std::nullopt, {}, 0, {});
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!out) state.SkipWithError(out.error().c_str());
    if (out) close_vault(store, vault_of(out->text));
    return ms;
  };
  for (auto _ : state) {
    mixed_ms.push_back(time_one(mixed));
    dense_ms.push_back(time_one(dense));
  }
  state.counters["mixed_ms"] = median(mixed_ms);
  state.counters["dense_ms"] = median(dense_ms);
  state.counters["dense_per_mixed"] = median(dense_ms) / median(mixed_ms);
}
BENCHMARK(BM_MaskTextCommand_DenseVsMixed)->Iterations(9)->Unit(benchmark::kMillisecond);

std::string repeat(std::string_view unit, std::size_t bytes) {
  std::string out;
  while (out.size() + unit.size() <= bytes) out += unit;
  return out;
}

// Inputs that hurt backtracking engines or quadratic scans, each 2 MiB (or just under).
void BM_MaskTextCommand_Adversarial(benchmark::State& state) {
  constexpr std::size_t n = 2'000'000;
  static const std::string inputs[] = {
      repeat("1", n),                               // one endless number
      repeat("1 ", n),                              // digit groups everywhere
      repeat("Ahmet ", n),                          // one endless name
      repeat("Ahmet Yılmaz ", n),                   // the same person again and again
      repeat("a@", n),                              // e-mail-like run
      repeat("TR", n),                              // IBAN prefix run
      repeat("[KISI_1] ", n),                       // placeholders
      repeat("Ş", n),                               // one letter, two bytes
      repeat(" ", n),                               // white space only
      repeat("Mahkemesi ", n),                      // court cue run
      repeat("Cad. No: ", n),                       // address cue run
      repeat("2024/", n),                           // case-number-like run
  };
  const std::string& text = inputs[state.range(0)];
  run_mask_text(state, text);
}
BENCHMARK(BM_MaskTextCommand_Adversarial)->DenseRange(0, 11)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_MaskDocument_Pdf400Pages(benchmark::State& state) {
  std::vector<std::string> pages;
  for (int p = 0; p < 400; ++p) {
    std::string page;
    for (int line = 0; line < 45; ++line) {
      if (line > 0) page += '\n';
      page += "Sayfa " + std::to_string(p + 1) + " satır " + std::to_string(line + 1) +
              ": Ayşe Yılmaz İğdır'da Şahin Çelik ile görüştü, Özgür Ünal 10000000146.";
    }
    pages.push_back(std::move(page));
  }
  const std::string pdf = corvanelle::pdf::fixtures::make_pdf(pages);
  VaultStore store;
  std::size_t failures = 0, answer_bytes = 0;
  for (auto _ : state) {
    auto out = mask_document(store, pdf, "%7B%7D");
    if (out) {
      answer_bytes = out->text.size();
      close_vault(store, vault_of(out->text));
    } else {
      ++failures;
      state.SkipWithError(out.error().c_str());
      break;
    }
  }
  state.counters["pdf_bytes"] = static_cast<double>(pdf.size());
  state.counters["answer_bytes"] = static_cast<double>(answer_bytes);
}
BENCHMARK(BM_MaskDocument_Pdf400Pages)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  // mask_document starts this executable again as its document-text worker.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--corvanelle-extract-pdf") == 0) return corvanelle::pdf::run_extract_worker();
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
