// Deterministic Turkish text with a share of personal data, for benchmarks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace corvanelle::masking::bench {

struct Corpus {
  std::string text;
  std::size_t personal_bytes = 0;  // bytes that belong to inserted personal data
};

// About `bytes` bytes of Turkish prose; roughly `personal_share` of its bytes are personal data
// (T.C. numbers, tax numbers, IBANs, cards, phones, e-mails, names, companies, courts, addresses,
// dates of birth, case numbers, plates). The same seed gives the same text.
Corpus generate_turkish_corpus(std::size_t bytes, std::uint64_t seed = 20240611, double personal_share = 0.06);

}  // namespace corvanelle::masking::bench
