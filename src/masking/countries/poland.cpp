// Poland: PESEL.
#include "masking/checks.hpp"
#include "masking/countries/countries.hpp"

namespace corvanelle::masking {

// The first ten digits are weighted 1, 3, 7, 9 repeating, and the eleventh must bring the sum to a
// multiple of ten. No separators are passed, so only bare digits are read.
bool pesel_valid(std::string_view text) {
  auto d = strip_to_digits(text, "", 11);
  if (!d) return false;
  static constexpr int kWeights[] = {1, 3, 7, 9, 1, 3, 7, 9, 1, 3};
  int s = 0;
  for (int i = 0; i < 10; ++i) s += ((*d)[i] - '0') * kWeights[i];
  return (*d)[10] - '0' == (10 - s % 10) % 10;
}

namespace countries {
namespace {
constexpr std::string_view kPeselCues[] = {"pesel"};
}  // namespace

std::vector<CountryRecognizer> poland() {
  // The month pair allows an even digit followed by 1–9, or an odd digit followed by 0–2.
  static const std::shared_ptr<const re2::RE2> pesel = compile_pattern(
      R"(\b[0-9]{2}(?:[02468][1-9]|[13579][012])(?:0[1-9]|1[0-9]|2[0-9]|3[01])[0-9]{5}\b)");
  return {{pesel, cue_list(kPeselCues), "pl-pesel", ignore_date<pesel_valid>, nullptr, PiiKind::NationalId}};
}
}  // namespace countries

}  // namespace corvanelle::masking
