// Australia: business number (plain and grouped), company number, tax file number, Medicare card.
#include "masking/checks.hpp"
#include "masking/countries/countries.hpp"

namespace corvanelle::masking {

// For 51 824 753 556: the first digit becomes 4, the weighted sum is 534, and 534 = 6 × 89, so the
// number is valid.
bool abn_valid(std::string_view text) {
  auto d = digits_exact(text, 11);
  if (!d) return false;
  static constexpr int kWeights[] = {10, 1, 3, 5, 7, 9, 11, 13, 15, 17, 19};
  int sum = 0;
  for (int i = 0; i < 11; ++i) {
    int v = (*d)[i] - '0';
    // One is taken from the leading digit before weighting, and only from that digit.
    if (i == 0) v -= 1;
    sum += v * kWeights[i];
  }
  return sum % 89 == 0;
}

bool acn_valid(std::string_view text) {
  auto d = digits_exact(text, 9);
  if (!d) return false;
  int s = 0;
  for (int i = 0; i < 8; ++i) s += ((*d)[i] - '0') * (8 - i);
  // The outer % 10 maps a remainder of 0 to check digit 0. For 000 000 019, s = 1, so the check
  // digit must be 9.
  return (*d)[8] - '0' == (10 - s % 10) % 10;
}

// For 123 456 782, the weighted sum is 253 = 23 × 11, so the number is valid.
bool tfn_valid(std::string_view text) {
  auto d = digits_exact(text, 9);
  if (!d) return false;
  static constexpr int kWeights[] = {1, 4, 3, 7, 5, 8, 6, 9, 10};
  int s = 0;
  for (int i = 0; i < 9; ++i) s += ((*d)[i] - '0') * kWeights[i];
  return s % 11 == 0;
}

bool medicare_valid(std::string_view text) {
  // Only the first 8 digits are weighted, against the 9th; the 10th digit is counted but never
  // checked. For 2123 45670 1, the sum is 170, and 170 % 10 = 0 matches the 9th digit.
  auto d = digits_exact(text, 10);
  if (!d) return false;
  static constexpr int kWeights[] = {1, 3, 7, 9, 1, 3, 7, 9};
  int s = 0;
  for (int i = 0; i < 8; ++i) s += ((*d)[i] - '0') * kWeights[i];
  return s % 10 == (*d)[8] - '0';
}

namespace countries {
namespace {
constexpr std::string_view kAbnCues[] = {"australian business number", "abn"};
constexpr std::string_view kAcnCues[] = {"australian company number", "acn"};
constexpr std::string_view kTfnCues[] = {"tax file number", "tfn"};
constexpr std::string_view kMedicareCues[] = {"medicare"};
}  // namespace

std::vector<CountryRecognizer> australia() {
  // Compiled once, on the first call. The plain ABN is 11 bare digits with a leading 1-9.
  static const std::shared_ptr<const re2::RE2> abn = compile_pattern(R"(\b[1-9][0-9]{10}\b)");
  static const std::shared_ptr<const re2::RE2> abn_grouped = compile_pattern(R"(\b\d{2}\s\d{3}\s\d{3}\s\d{3}\b)");
  static const std::shared_ptr<const re2::RE2> nine_grouped = compile_pattern(R"(\b\d{3}\s\d{3}\s\d{3}\b)");
  static const std::shared_ptr<const re2::RE2> medicare = compile_pattern(R"(\b[2-6]\d{3}\s\d{5}\s\d\b)");
  return {
      {abn, cue_list(kAbnCues), "au-abn", ignore_date<abn_valid>, nullptr, PiiKind::TaxNumber},
      {abn_grouped, cue_list(kAbnCues), "au-abn-grouped", ignore_date<abn_valid>, nullptr, PiiKind::TaxNumber},
      {nine_grouped, cue_list(kAcnCues), "au-acn", ignore_date<acn_valid>, nullptr, PiiKind::TaxNumber},
      {nine_grouped, cue_list(kTfnCues), "au-tfn", ignore_date<tfn_valid>, nullptr, PiiKind::TaxNumber},
      {medicare, cue_list(kMedicareCues), "au-medicare", ignore_date<medicare_valid>, nullptr, PiiKind::NationalId},
  };
}
}  // namespace countries

}  // namespace corvanelle::masking
