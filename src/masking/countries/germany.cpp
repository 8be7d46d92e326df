// Germany: tax identification number (Steuer-ID).
#include "masking/checks.hpp"
#include "masking/countries/countries.hpp"

namespace corvanelle::masking {

bool steuer_id_valid(std::string_view text) {
  // Every non-digit is ignored rather than rejected.
  std::string d = collect_ascii_digits(text);
  if (d.size() != 11 || d[0] == '0') return false;
  int seen[10] = {};
  // No digit may appear more than three times among the first ten.
  for (int i = 0; i < 10; ++i)
    if (++seen[d[i] - '0'] > 3) return false;
  // ISO 7064 MOD 11,10.
  int p = 10;
  for (int i = 0; i < 10; ++i) {
    // A running sum of 0 is counted as 10, so that p never becomes 0.
    int s = (p + (d[i] - '0')) % 10;
    if (s == 0) s = 10;
    p = (2 * s) % 11;
  }
  int check = 11 - p;
  // An 11 - p result of 10 is written as check digit 0.
  if (check == 10) check = 0;
  return d[10] - '0' == check;
}

namespace countries {
namespace {
constexpr std::string_view kSteuerCues[] = {
    "steueridentifikationsnummer", "steuer-id", "steuerid", "steuerliche identifikationsnummer",
    "steuerliche identifikation", "persönliche identifikationsnummer", "steuer identifikation", "idnr",
    "steuer-idnr", "steuernummer", "bzst"};
}  // namespace

std::vector<CountryRecognizer> germany() {
  static const std::shared_ptr<const re2::RE2> tax_id = compile_pattern(R"(\b[1-9][0-9]{10}\b)");
  return {{tax_id, cue_list(kSteuerCues), "de-tax-id", ignore_date<steuer_id_valid>, nullptr, PiiKind::TaxNumber}};
}
}  // namespace countries

}  // namespace corvanelle::masking
